#include "Grain.h"
#include "Isa.h"

#include <algorithm>
#include <cmath>
#include <optional>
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

// Hashing the lattice takes much of a row's time, and AVX2's 32-bit
// multiplies (which SSE2 lacks) help it most. Every variant does the same
// operations in the same order, without fused multiply-adds, so they give the
// same bits. (The span loop gains nothing: AVX2's gathers are slow.)
// sums[n] += wy * the coefficient of lattice column x0 + n in lattice row y.
BRENIT_ALWAYS_INLINE void accumulateLoop(float* sums, int count, int x0, int y, float wy, brenit_uint seed) {
    for (int n = 0; n < count; ++n) sums[n] = sums[n] + wy * grainCoefficient(x0 + n, y, seed);
}

void accumulate(float* sums, int count, int x0, int y, float wy, brenit_uint seed) {
    variant<accumulateLoop>(sums, count, x0, y, wy, seed);
}

// floor for values well inside the int range, without a library call.
int floorOf(float f) {
    const int i = int(f);
    return i - (float(i) > f);
}

// The cubics of a row's lattice cells, in powers of the offset u from each
// cell's left column; four planes, which loops over pixels gather from.
struct Cubics {
    const float* c0;
    const float* c1;
    const float* c2;
    const float* c3;

    // Integral of cell n's cubic over a length centred at m: the mean of a
    // cubic over an interval is its value at the centre plus length^2 / 24
    // times its second derivative there, free of cancellation for short
    // lengths.
    float piece(int n, float m, float length) const {
        const float value = c0[n] + m * (c1[n] + m * (c2[n] + m * c3[n]));
        const float curvature = c2[n] * (1.0f / 12.0f) + m * c3[n] * 0.25f;
        return length * (value + length * length * curvature);
    }
};

// Footprints under one cell, from the cubics of the cell of each footprint's
// upper end. Two cubics of the spline differ by a multiple of the cube of the
// offset from their common knot (the spline has two continuous derivatives),
// so the footprint's mean is that of the upper cell's cubic carried past the
// knot, less jump * v^4 for the length v it reaches below the knot. The mean
// of a cubic is itself a cubic in the footprint's centre m (value plus
// extent^2 / 24 times the second derivative), tabulated per cell as mean0 to
// mean3. No branches, so that the loop vectorises; cell n of the tables is
// lattice cell n - base.
void narrowSpan(float* out, const float* const mean[4], const float* jump, int base, int x1, int x2, float dx,
                float scale, float offset) {
    const float extent = dx * scale, half = 0.5f * extent;
    const float *m0 = mean[0], *m1 = mean[1], *m2 = mean[2], *m3 = mean[3];
    for (int x = x1; x < x2; ++x) {
        const float position = grainCentre(x, dx) * scale + offset;
        const int ix = floorOf(position);
        const float fx = position - float(ix);
        const float hi = fx + half;
        const int cell = int(hi); // hi >= 0
        const int n = ix + cell + base;
        const float upper = hi - float(cell);
        const float m = upper - half;
        const float reach = extent - upper;
        const float v = 0.5f * (reach + abs(reach)); // max(reach, 0), exactly
        const float v2 = v * v;
        out[x - x1] = m0[n] + m * (m1[n] + m * (m2[n] + m * m3[n])) - jump[n] * (v2 * v2);
    }
}

// One octave of the noise over frame-relative pixels x1 to x2 - 1 of row y,
// into out.
void octaveRow(float* out, GrainSampling s, GrainOctave octave, brenit_uint seed, int y, int x1, int x2,
               const Abort* abort) {
    // Positions, footprints and row weights exactly as grainAtOf finds them.
    const float dx = s.dx, scale = octave.scale, offset = octave.offsetX;
    const float extent = dx * scale, half = 0.5f * extent, inverse = 1.0f / extent;
    const float dy = s.dy * scale;
    const float ly = grainCentre(y, s.dy) * scale + octave.offsetY;
    const float iy = floor(ly);
    const float fy = ly - iy;
    // Every footprint lies within the cells from the first pixel's lower
    // reach to the last one's upper reach; a cell to spare each side.
    const int first = floorOf(grainCentre(x1, dx) * scale + offset) + std::min(floorOf(-half), -1) - 1;
    const int last = floorOf(grainCentre(x2 - 1, dx) * scale + offset) + floorOf(1.0f + half) + 1;
    const int cells = last - first + 1;

    // Sums over lattice columns first - 1 to last + 2: the four that shape
    // each cell's cubic.
    std::vector<float> sums(static_cast<std::size_t>(cells) + 3, 0.0f);
    const int jEnd = grainLastCell(fy, dy);
    for (int j = grainFirstCell(fy, dy); j <= jEnd; ++j) {
        if (abort) poll(*abort);
        const float wy = grainWeight(fy - float(j), dy);
        if (wy != 0.0f) accumulate(sums.data(), cells + 3, first - 1, int(iy) + j, wy, seed);
    }

    // The uniform cubic B-spline with the sums as coefficients, times
    // grainFieldOf's 315 / 151.
    const float unit = 2.0860927f;
    std::vector<float> planes(4 * static_cast<std::size_t>(cells));
    float* c0 = planes.data();
    float *c1 = c0 + cells, *c2 = c1 + cells, *c3 = c2 + cells;
    for (int n = 0; n < cells; ++n) {
        const float s0 = sums[n], s1 = sums[n + 1], s2 = sums[n + 2], s3 = sums[n + 3];
        c0[n] = (s0 + 4.0f * s1 + s2) * (unit / 6.0f);
        c1[n] = (s2 - s0) * (unit / 2.0f);
        c2[n] = (0.5f * (s0 + s2) - s1) * unit;
        c3[n] = ((s3 - s0) + 3.0f * (s1 - s2)) * (unit / 6.0f);
    }
    // Cell numbers below are relative to the first.
    const Cubics cubics{c0, c1, c2, c3};
    const int base = -first;

    if (extent < 1.0f) {
        std::vector<float> jump(static_cast<std::size_t>(cells), 0.0f);
        const float square = extent * extent, quarter = 0.25f * inverse;
        for (int n = 1; n < cells; ++n) jump[n] = (c3[n - 1] - c3[n]) * quarter;
        // Cubic means in place of the cubics' lowest two powers.
        for (int n = 0; n < cells; ++n) {
            c0[n] = c0[n] + c2[n] * (square * (1.0f / 12.0f));
            c1[n] = c1[n] + c3[n] * (square * 0.25f);
        }
        const float* const mean[4] = {c0, c1, c2, c3};
        narrowSpan(out, mean, jump.data(), base, x1, x2, dx, scale, offset);
        return;
    }
    // Wider footprints: the partial cells at both ends and every whole cell
    // between.
    for (int x = x1; x < x2; ++x) {
        const float position = grainCentre(x, dx) * scale + offset;
        const int ix = floorOf(position);
        const float fx = position - float(ix);
        const float lo = fx - half, hi = fx + half;
        const int low = floorOf(lo), high = floorOf(hi);
        const int n = ix + high + base;
        float sum;
        if (low == high) {
            sum = cubics.piece(n, fx - float(low), extent);
        } else {
            const float lower = lo - float(low), upper = hi - float(high);
            sum = cubics.piece(n - (high - low), 0.5f * (1.0f + lower), 1.0f - lower);
            for (int k = high - low - 1; k > 0; --k) sum = sum + cubics.piece(n - k, 0.5f, 1.0f);
            sum = sum + cubics.piece(n, 0.5f * upper, upper);
        }
        out[x - x1] = sum * inverse;
    }
}

} // namespace

Row::Row(GrainSampling s, brenit_uint seed, int y, int x1, int x2, const Abort* abort)
    : x1(x1), values(static_cast<std::size_t>(x2 - x1)) {
    std::vector<float> coarse(values.size());
    octaveRow(values.data(), s, grainFine, seed, y, x1, x2, abort);
    octaveRow(coarse.data(), s, grainCoarse, seed ^ grainOctaveSalt, y, x1, x2, abort);
    for (std::size_t n = 0; n < values.size(); ++n) values[n] = grainOctaves(values[n], coarse[n]);
}

// Both sums round a dozen or so terms of at most a few units per octave, in
// different orders: if every rounding fell the same way, some 1.4e-5, and
// about 1e-6 as measured. grainAt's column weights are differences of two
// CDF values near 1, each within about 2e-7, divided by the footprint's width;
// the row noise takes no such difference, so that error of grainAt's own is
// the rest: up to some 1e-5 / dx if all aligned, under 1.2e-6 / dx as
// measured over a million pixels of footprints from 0.002 to 80 cells.
double rowGrainBound(float dx) { return 2e-5 + 3e-6 / dx; }

Prepared prepare(const Image& source, const Image* matte, Rect window, Geometry geometry, Params params,
                 const Abort& abort) {
    Prepared prepared;
    if (!grainShows(params)) return prepared;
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
    if (count > budgetPixels) throw std::runtime_error("Prepared grain exceeds the development memory budget");
    prepared.area = area;
    prepared.values.assign(static_cast<std::size_t>(count), 0.0f);

    const brenit_uint seed = grainSeedOf(params);
    for (int y = area.y1; y < area.y2; ++y) {
        poll(abort);
        float* out = prepared.values.data() + static_cast<std::size_t>(y - area.y1) * areaWidth;
        std::optional<Row> row; // built for the first pixel that shows grain
        for (int x = area.x1; x < area.x2; ++x) {
            const Pixel original = readPixel(source, x, y);
            const float matteHere =
                matte != nullptr ? matteValue(readPixel(*matte, x, y), matte->components, params) : 1.0f;
            const float u = framePosition(x, frame.x1, static_cast<int>(width));
            if (destinationMask(matteHere, params) == 0.0f ||
                !needsGrain(original, analyze(original, params), u, params))
                continue;
            if (!row) row.emplace(s, seed, y - frame.y1, area.x1 - frame.x1, area.x2 - frame.x1, &abort);
            out[x - area.x1] = row->at(x - frame.x1);
        }
    }
    poll(abort);
    return prepared;
}

} // namespace grain
} // namespace brenit
