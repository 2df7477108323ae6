// The row transfer curves against the model's own per-value functions, over
// a sample of every float and the values where the curves change segment.
#include "engine/Rows.h"
#include "engine/Shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace brenit;

namespace {

float fromBits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Every 4099th bit pattern (all signs, exponents, NaNs and infinities), the
// segment boundaries and their neighbours, and signed zeros.
std::vector<float> inputs() {
    std::vector<float> v;
    for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 4099) v.push_back(fromBits(std::uint32_t(b)));
    for (float edge : {0.04045f, 0.0031308f, 0.02740668f, 0.00262409f, 0.155251141552511f, 0.0078125f, 1e-12f, 1.0f})
        for (float s : {edge, -edge}) v.insert(v.end(), {std::nextafter(s, -INFINITY), s, std::nextafter(s, INFINITY)});
    v.insert(v.end(), {0.0f, -0.0f, INFINITY, -INFINITY, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::denorm_min(), 3.4028235e38f});
    return v;
}

// The pow, exp2 or log2 inside is within one unit of the model's; the
// arithmetic after it (a scale, an offset) can make that up to four units of
// the curve's value, or 2^-24 where a cancellation leaves a small value.
bool close(float got, float want) {
    if (std::isnan(want)) return std::isnan(got);
    if (!std::isfinite(want)) return got == want;
    const float unit = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
    return std::fabs(double(got) - double(want)) <= std::max(4.0 * unit, std::ldexp(1.0, -24));
}

TEST(Rows, CurvesAgreeWithTheModel) {
    const std::vector<float> in = inputs();
    struct Curve {
        const char* name;
        int space;
        void (*row)(float*, int, int);
        float (*model)(float, int);
    };
    std::vector<Curve> curves;
    for (int space = 0; space < 7; ++space) {
        curves.push_back({"decode", space, decodeRow, [](float x, int s) { return decode(x, s); }});
        curves.push_back({"encode", space, encodeRow, [](float x, int s) { return encode(x, s); }});
    }
    curves.push_back(
        {"stops", 0, [](float* v, int n, int) { stopsRow(v, n); }, [](float x, int) { return stopsOf(x); }});
    for (const Curve& c : curves) {
        std::vector<float> got = in;
        // Uneven pieces: every row length ends in a partial vector somewhere.
        for (std::size_t at = 0, piece = 1; at < got.size(); at += piece, piece = piece % 19 + 1)
            c.row(got.data() + at, int(std::min(piece, got.size() - at)), c.space);
        int misses = 0;
        for (std::size_t i = 0; i < in.size() && misses < 5; ++i) {
            const float want = c.model(in[i], c.space);
            if (close(got[i], want)) continue;
            ++misses;
            ADD_FAILURE() << c.name << " space " << c.space << " at " << in[i] << ": " << got[i] << " vs " << want;
        }
    }
}

} // namespace
