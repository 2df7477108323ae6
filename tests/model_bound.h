// How closely the CPU engine follows the per-pixel model. The engine takes
// the model's pow, exp2 and log2 a row at a time in double precision, rounded
// once, where the model calls the float functions (within 0.82 units in the
// last place): each result is within one unit of the model's. The model's own
// cancellations (the log curves near their linear segments) and the matrices
// after them can turn that unit into a few units of a smaller value, so the
// bound is 2^-20 of max(1, |value|): eight units at 1.0, about a thousandth
// of the golden renders' 1e-3 threshold.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace brenit::test {

constexpr double modelBound = 1.0 / (1 << 20);

// Largest |got - want| / max(1, |want|); infinite where exactly one side is
// not finite or non-finite values differ.
inline double largestModelMiss(const float* got, const float* want, std::size_t count) {
    double worst = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::memcmp(got + i, want + i, sizeof(float)) == 0) continue;
        if (!std::isfinite(got[i]) || !std::isfinite(want[i])) return std::numeric_limits<double>::infinity();
        const double miss = std::fabs(double(got[i]) - double(want[i])) / std::max(1.0, std::fabs(double(want[i])));
        worst = std::max(worst, miss);
    }
    return worst;
}

} // namespace brenit::test
