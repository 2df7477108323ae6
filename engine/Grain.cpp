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

// Coefficient evaluations per pixel of both octaves, roughly.
double footprintCost(GrainSampling s) {
    const auto cells = [](float dx, float dy) {
        return (static_cast<double>(std::ceil(dx)) + 5.0) * (static_cast<double>(std::ceil(dy)) + 5.0);
    };
    return cells(s.dx, s.dy) + cells(0.53f * s.dx, 0.53f * s.dy);
}

} // namespace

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

float field(float x, float y, float dx, float dy, std::uint32_t seed, const Abort& abort) {
    const float ix = std::floor(x);
    const float iy = std::floor(y);
    const float fx = x - ix;
    const float fy = y - iy;
    float sum = 0.0f;
    const int last = grainLastCell(fy, dy);
    for (int j = grainFirstCell(fy, dy); j <= last; ++j) {
        poll(abort);
        const float wy = grainWeight(fy - float(j), dy);
        if (wy != 0.0f) sum = sum + wy * grainRow(fx, int(ix), int(iy), j, dx, seed);
    }
    return sum * 2.0860927f;
}

Prepared prepare(const Image& source, const Image* matte, Rect window, Geometry geometry, Params params,
                 const Abort& abort) {
    Prepared prepared;
    if (!isResultView(params) || isIdentity(params) || params.grain <= 0.0f) return prepared;
    const GrainSampling s = grainSampling(geometry, params);
    if (footprintCost(s) <= 4096.0) return prepared;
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

    const std::uint32_t seed1 = grainSeedOf(params);
    const std::uint32_t seed2 = seed1 ^ grainOctaveSalt;
    const bool matteShapes = matte != nullptr && (params.maskRole == maskReceiving || params.maskRole == maskBoth);
    for (int y = area.y1; y < area.y2; ++y) {
        poll(abort);
        const float yy = grainCentre(y - frame.y1, s.dy);
        float* out = prepared.values.data() + static_cast<std::size_t>(y - area.y1) * areaWidth;
        for (int x = area.x1; x < area.x2; ++x) {
            const Pixel original = readPixel(source, x, y);
            const float destination =
                matteShapes ? matteValue(readPixel(*matte, x, y), matte->components, params) : 1.0f;
            const float u = framePosition(x, frame.x1, static_cast<int>(width));
            if (!finite4(original) || destination == 0.0f || sat(original.a) <= 1e-7f ||
                (params.view == viewCompare && u < params.split))
                continue;
            const float xx = grainCentre(x - frame.x1, s.dx);
            out[x - area.x1] =
                grainOctaves(field(xx + 0.371f, yy + 0.719f, s.dx, s.dy, seed1, abort),
                             field(xx * 0.53f + 0.193f, yy * 0.53f + 0.431f, s.dx * 0.53f, s.dy * 0.53f, seed2, abort));
        }
    }
    poll(abort);
    return prepared;
}

} // namespace grain
} // namespace brenit
