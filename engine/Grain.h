// Film grain on the engine side: the pixel footprint of a render, and grain
// precomputed once per render when footprints are too large to evaluate per
// pixel inside the finishing pass.
#pragma once

#include "Engine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brenit {

// Footprint of one render pixel in grain lattice units.
struct GrainSampling {
    float dx = 0.0f;
    float dy = 0.0f;
};

// Throws std::invalid_argument for an unusable geometry or footprint.
GrainSampling grainSampling(Geometry geometry, Params params);

// Coefficient evaluations per pixel of both octaves, roughly; above
// preparedGrainCost the grain is prepared once per render instead of computed
// per pixel.
double footprintCost(GrainSampling s);
constexpr double preparedGrainCost = 4096.0;

namespace grain {

struct Prepared {
    bool enabled = false;      // false: grain is computed per pixel by grainAt
    Rect area;                 // the window clipped to the frame
    std::vector<float> values; // row-major over area
};

// The noise of a span of one frame row, computed at once: per octave, the
// lattice rows the row's footprint reaches are collapsed with their weights
// into one sum per lattice column, and the cubic B-spline with those sums as
// coefficients is averaged over each pixel's footprint. That is grainAtOf's double sum
// taken in the other order, so values differ from grainAt by rounding only,
// at most rowGrainBound(dx).
class Row {
public:
    // Frame-relative pixels x1 to x2 - 1 of frame-relative row y; seed is
    // grainSeedOf's. Polls the abort, when given, before each lattice row.
    Row(GrainSampling s, brenit_uint seed, int y, int x1, int x2, const Abort* abort = nullptr);

    // Frame-relative x inside the span.
    float at(int x) const { return values[static_cast<std::size_t>(x - x1)]; }
    // The span's values, from x1 on.
    const float* data() const { return values.data(); }

private:
    int x1;
    std::vector<float> values;
};

// Largest difference between Row::at and grainAt for a footprint dx wide.
double rowGrainBound(float dx);

// Precomputes grain over the window when its per-pixel cost is high; runs on
// the calling thread only. The matte may be null.
Prepared prepare(const Image& source, const Image* matte, Rect window, Geometry geometry, Params params,
                 const Abort& abort);

} // namespace grain
} // namespace brenit
