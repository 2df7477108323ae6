#include "Grain.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace brenit {

std::uint32_t frameSeed(double time) {
    if (!std::isfinite(time)) return 0;
    const double frame = std::floor(time);
    double wrapped = std::fmod(frame, 4294967296.0); // exact
    if (wrapped < 0.0) wrapped += 4294967296.0;
    return static_cast<std::uint32_t>(wrapped);
}

namespace {

bool usableScale(float s) { return std::isfinite(s) && s > 0.0f; }

bool usableStep(float s) { return std::isfinite(s) && s >= 1e-4f && s <= 16384.0f; }

std::int64_t widthOf(Rect r) { return std::int64_t{r.x2} - r.x1; }
std::int64_t heightOf(Rect r) { return std::int64_t{r.y2} - r.y1; }

} // namespace

double footprintCost(GrainSampling s) {
    const auto cells = [](float dx, float dy) {
        return (static_cast<double>(std::ceil(dx)) + 5.0) * (static_cast<double>(std::ceil(dy)) + 5.0);
    };
    return cells(s.dx, s.dy) + cells(0.53f * s.dx, 0.53f * s.dy);
}

GrainSampling grainSampling(Geometry geometry, Params params) {
    const std::int64_t width = widthOf(geometry.frame);
    if (width <= 0 || !usableScale(geometry.scaleX) || !usableScale(geometry.scaleY) ||
        !usableScale(geometry.pixelAspect))
        throw std::invalid_argument("Invalid grain geometry");
    GrainSampling s;
    s.dx = 3840.0f / (static_cast<float>(width) * params.grainSize * 1.6f);
    s.dy = geometry.scaleX * s.dx / (geometry.scaleY * geometry.pixelAspect);
    if (!usableStep(s.dx) || !usableStep(s.dy)) throw std::invalid_argument("Unsupported grain sampling scale");
    return s;
}

namespace grain {

namespace {

// The hashed lattice, polling the abort once per lattice row: one large
// footprint can take long.
struct PollingLattice {
    brenit_uint seed;
    const Abort* abort;
    float at(int x, int y) const { return grainCoefficient(x, y, seed); }
    float rowWeight(float fy, int j, float dy) const {
        poll(*abort);
        return grainWeight(fy - float(j), dy);
    }
};

} // namespace

float field(float x, float y, float dx, float dy, std::uint32_t seed, const Abort& abort) {
    return grainFieldOf(x, y, dx, dy, PollingLattice{seed, &abort});
}

Prepared prepare(const Image& source, const Image* matte, Rect window, Geometry geometry, Params params,
                 const Abort& abort) {
    Prepared prepared;
    if (!isResultView(params) || isIdentity(params) || params.grain <= 0.0f) return prepared;
    const GrainSampling s = grainSampling(geometry, params);
    if (footprintCost(s) <= preparedGrainCost) return prepared;
    prepared.enabled = true;
    poll(abort);

    const Rect frame = geometry.frame;
    const std::int64_t width = widthOf(frame);
    if (width <= 0 || heightOf(frame) <= 0 || !contains(source.bounds, frame))
        throw std::runtime_error("Prepared grain requires a complete valid source region");
    const Rect area = intersection(window, frame);
    if (area.x2 <= area.x1 || area.y2 <= area.y1) {
        prepared.area = Rect{};
        return prepared;
    }
    const std::int64_t areaWidth = widthOf(area);
    const std::int64_t count = areaWidth * heightOf(area);
    if (count > 134217728) throw std::runtime_error("Prepared grain exceeds the development memory budget");
    prepared.area = area;
    prepared.values.assign(static_cast<std::size_t>(count), 0.0f);

    const brenit_uint seed = grainSeedOf(params);
    const PollingLattice first{seed, &abort}, second{seed ^ grainOctaveSalt, &abort};
    for (int y = area.y1; y < area.y2; ++y) {
        poll(abort);
        float* out = prepared.values.data() + static_cast<std::size_t>(y - area.y1) * areaWidth;
        for (int x = area.x1; x < area.x2; ++x) {
            const Pixel original = readPixel(source, x, y);
            const float matteHere =
                matte != nullptr ? matteValue(readPixel(*matte, x, y), matte->components, params) : 1.0f;
            const float u = framePosition(x, frame.x1, static_cast<int>(width));
            if (destinationMask(matteHere, params) == 0.0f ||
                !needsGrain(original, analyze(original, params), u, params))
                continue;
            out[x - area.x1] = grainAtOf(x - frame.x1, y - frame.y1, s.dx, s.dy, first, second);
        }
    }
    poll(abort);
    return prepared;
}

} // namespace grain
} // namespace brenit
