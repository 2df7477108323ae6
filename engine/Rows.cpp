// Row versions of the model's transfer curves. The float arithmetic around
// pow, exp2 and log2 is the model's, operation for operation, so only those
// three differ: here they are evaluated in double and rounded once.
#include "Rows.h"
#include "Shared.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Wider vectors where the processor has them; no FMA, so every clone rounds alike.
#define BRENIT_ROW_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BRENIT_ROW_CLONES
#endif
#define BRENIT_ROW_INLINE inline __attribute__((always_inline))
// Every helper is inlined, so no vector crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brenit {

namespace {

// Eight lanes: one AVX-512 register of doubles, two of AVX2, four of SSE2.
typedef float f4 __attribute__((vector_size(32)));
typedef std::int32_t m4 __attribute__((vector_size(32)));
typedef double d4 __attribute__((vector_size(64)));
typedef std::int64_t i4 __attribute__((vector_size(64)));
typedef std::uint64_t u4 __attribute__((vector_size(64)));

constexpr double infinity = std::numeric_limits<double>::infinity();

BRENIT_ROW_INLINE f4 splat(float v) { return f4{v, v, v, v, v, v, v, v}; }
BRENIT_ROW_INLINE d4 splat(double v) { return d4{v, v, v, v, v, v, v, v}; }

BRENIT_ROW_INLINE f4 absolute(f4 x) { return reinterpret_cast<f4>(reinterpret_cast<m4>(x) & 0x7fffffff); }

// Negates the lanes where `negative` is set, as the model's odd curves do.
BRENIT_ROW_INLINE f4 withSign(m4 negative, f4 v) { return negative ? -v : v; }

// log2 of positive doubles: x = 2^e * m with m in [sqrt(1/2), sqrt(2)), and
// ln m = 2 atanh(t), t = (m - 1) / (m + 1), |t| < 0.172, from its series.
BRENIT_ROW_INLINE d4 log2Of(d4 x) {
    // Integer and double conversions go through the bits, as the processor
    // has no vector instruction for them below AVX-512.
    const u4 bits = reinterpret_cast<u4>(x);
    const d4 exponent =
        reinterpret_cast<d4>(((bits >> 52) & 0x7ff) | 0x4330000000000000ULL) - (4503599627370496.0 + 1023.0);
    d4 m = reinterpret_cast<d4>((bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL);
    const i4 above = m > 1.4142135623730951;
    m = above ? m * 0.5 : m;
    const d4 e = above ? exponent + 1.0 : exponent;
    const d4 t = (m - 1.0) / (m + 1.0);
    const d4 t2 = t * t;
    // Series to t^10 (truncation below 1e-10), by Estrin's scheme for a short dependency chain.
    const d4 t4 = t2 * t2;
    const d4 s =
        (1.0 + t2 * (1.0 / 3.0)) + t4 * ((1.0 / 5.0 + t2 * (1.0 / 7.0)) + t4 * (1.0 / 9.0 + t2 * (1.0 / 11.0)));
    d4 r = e + (2.0 * 1.4426950408889634) * t * s;
    r = x == 0.0 ? splat(-infinity) : r;
    r = x == infinity ? splat(infinity) : r;
    return x < 0.0 || x != x ? splat(std::numeric_limits<double>::quiet_NaN()) : r;
}

// 2^y = 2^n * e^(f ln 2), n the nearest integer, |f| <= 1/2, from the Taylor
// series; below -1022 the result is zero in float anyway.
BRENIT_ROW_INLINE d4 exp2Of(d4 y) {
    d4 c = y < -1022.0 ? splat(-1022.0) : y;
    c = c > 1023.0 ? splat(1023.0) : c;
    c = c != c ? splat(0.0) : c;
    // Adding 1.5 * 2^52 rounds to an integer n and leaves n in the low bits.
    const d4 shifted = c + 6755399441055744.0;
    const d4 n = shifted - 6755399441055744.0;
    const d4 z = (c - n) * 0.6931471805599453;
    // Taylor series to z^9 (truncation below 1e-11), by Estrin's scheme.
    const d4 z2 = z * z;
    const d4 z4 = z2 * z2;
    const d4 low = ((1.0 + z) + z2 * (0.5 + z * (1.0 / 6.0))) +
                   z4 * ((1.0 / 24.0 + z * (1.0 / 120.0)) + z2 * (1.0 / 720.0 + z * (1.0 / 5040.0)));
    const d4 s = low + (z4 * z4) * (1.0 / 40320.0 + z * (1.0 / 362880.0));
    const u4 scale = (reinterpret_cast<u4>(shifted) + 1023) << 52;
    d4 r = s * reinterpret_cast<d4>(scale);
    r = y < -1022.0 ? splat(0.0) : r;
    r = y > 1023.0 ? splat(infinity) : r;
    return y != y ? y : r;
}

BRENIT_ROW_INLINE f4 pow4(f4 x, float p) {
    const d4 v = __builtin_convertvector(x, d4);
    return __builtin_convertvector(exp2Of(static_cast<double>(p) * log2Of(v)), f4);
}

BRENIT_ROW_INLINE f4 exp24(f4 y) { return __builtin_convertvector(exp2Of(__builtin_convertvector(y, d4)), f4); }
BRENIT_ROW_INLINE f4 log24(f4 x) { return __builtin_convertvector(log2Of(__builtin_convertvector(x, d4)), f4); }

// minf(limit, x): NaN stays NaN.
BRENIT_ROW_INLINE f4 below(float limit, f4 x) { return splat(limit) < x ? splat(limit) : x; }

struct DecodeRec709 {
    static BRENIT_ROW_INLINE f4 apply(f4 x) { return withSign(x < 0.0f, pow4(absolute(x), 2.4f)); }
};
struct DecodeSrgb {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const f4 a = absolute(x);
        const f4 v = a <= 0.04045f ? a / 12.92f : pow4((a + 0.055f) / 1.055f, 2.4f);
        return withSign(x < 0.0f, v);
    }
};
struct DecodeDavinci {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        return x <= 0.02740668f ? x / 10.44426855f : exp24(below(80.0f, x / 0.07329248f - 7.0f)) - 0.0075f;
    }
};
struct DecodeAcescct {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        return x <= 0.155251141552511f ? (x - 0.0729055341958355f) / 10.5402377416545f
                                       : exp24(below(80.0f, x * 17.52f - 9.72f));
    }
};
struct EncodeRec709 {
    static BRENIT_ROW_INLINE f4 apply(f4 x) { return withSign(x < 0.0f, pow4(absolute(x), 1.0f / 2.4f)); }
};
struct EncodeSrgb {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const f4 a = absolute(x);
        const f4 v = a <= 0.0031308f ? a * 12.92f : 1.055f * pow4(a, 1.0f / 2.4f) - 0.055f;
        return withSign(x < 0.0f, v);
    }
};
struct EncodeDavinci {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        return x <= 0.00262409f ? x * 10.44426855f : (log24(x + 0.0075f) + 7.0f) * 0.07329248f;
    }
};
struct EncodeAcescct {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        return x <= 0.0078125f ? x * 10.5402377416545f + 0.0729055341958355f : (log24(x) + 9.72f) / 17.52f;
    }
};
struct Stops {
    static BRENIT_ROW_INLINE f4 apply(f4 level) { return log24((level > 1e-12f ? level : splat(1e-12f)) / 0.18f); }
};

template <class Curve> BRENIT_ROW_INLINE void overRow(float* values, int count) {
    constexpr int lanes = sizeof(f4) / sizeof(float);
    int i = 0;
    for (; i + lanes <= count; i += lanes) {
        f4 x;
        std::memcpy(&x, values + i, sizeof x);
        x = Curve::apply(x);
        std::memcpy(values + i, &x, sizeof x);
    }
    if (i == count) return;
    f4 x = splat(0.0f);
    const std::size_t bytes = static_cast<std::size_t>(count - i) * sizeof(float);
    std::memcpy(&x, values + i, bytes);
    x = Curve::apply(x);
    std::memcpy(values + i, &x, bytes);
}

} // namespace

BRENIT_ROW_CLONES void decodeRow(float* values, int count, int space) {
    switch (space) {
    case encodingRec709:
        return overRow<DecodeRec709>(values, count);
    case encodingSrgb:
        return overRow<DecodeSrgb>(values, count);
    case encodingDavinci:
        return overRow<DecodeDavinci>(values, count);
    case encodingAcescct:
        return overRow<DecodeAcescct>(values, count);
    default:
        return;
    }
}

BRENIT_ROW_CLONES void encodeRow(float* values, int count, int space) {
    switch (space) {
    case encodingRec709:
        return overRow<EncodeRec709>(values, count);
    case encodingSrgb:
        return overRow<EncodeSrgb>(values, count);
    case encodingDavinci:
        return overRow<EncodeDavinci>(values, count);
    case encodingAcescct:
        return overRow<EncodeAcescct>(values, count);
    default:
        return;
    }
}

BRENIT_ROW_CLONES void stopsRow(float* values, int count) { overRow<Stops>(values, count); }

} // namespace brenit
