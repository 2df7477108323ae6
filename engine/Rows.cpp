// Row versions of the model's transfer curves. The float arithmetic around
// pow, exp2 and log2 is the model's, operation for operation, so only those
// three differ: here they are evaluated in double and rounded once.
#include "Rows.h"
#include "Shared.h"

#include <cstdint>
#include <cstring>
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

BRENIT_ROW_INLINE f4 splat(float v) { return f4{v, v, v, v, v, v, v, v}; }
BRENIT_ROW_INLINE d4 splat(double v) { return d4{v, v, v, v, v, v, v, v}; }

// Lane selects as bit operations, which every clone compiles to a few
// instructions.
BRENIT_ROW_INLINE f4 pick(m4 mask, f4 a, f4 b) {
    return reinterpret_cast<f4>((mask & reinterpret_cast<m4>(a)) | (~mask & reinterpret_cast<m4>(b)));
}
BRENIT_ROW_INLINE d4 pick(i4 mask, d4 a, d4 b) {
    return reinterpret_cast<d4>((mask & reinterpret_cast<i4>(a)) | (~mask & reinterpret_cast<i4>(b)));
}

BRENIT_ROW_INLINE bool any(m4 mask) {
    std::uint64_t words[4];
    std::memcpy(words, &mask, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) != 0;
}

BRENIT_ROW_INLINE f4 absolute(f4 x) { return reinterpret_cast<f4>(reinterpret_cast<m4>(x) & 0x7fffffff); }

// Negates the lanes where x < 0, as the model's odd curves do (not -0).
BRENIT_ROW_INLINE f4 signOf(f4 x, f4 v) {
    return reinterpret_cast<f4>(reinterpret_cast<m4>(v) ^ ((x < 0.0f) & INT32_MIN));
}

// log2 of finite doubles >= 0 (zero gives about -1023): x = 2^e m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(t), t = (m - 1) / (m + 1), |t| < 0.172,
// from its series to t^11 (truncation below 1e-10) by Estrin's scheme.
BRENIT_ROW_INLINE d4 log2Of(d4 x) {
    // Integer and double conversions go through the bits, as the processor
    // has no vector instruction for them below AVX-512.
    const i4 bits = reinterpret_cast<i4>(x);
    const i4 one = reinterpret_cast<i4>(splat(1.0));
    i4 mantissa = (bits & 0x000fffffffffffffLL) | one;
    const i4 above = mantissa > 0x3ff6a09e667f3bcdLL; // the bits of sqrt(2): doubles in [1, 2) order as integers
    mantissa -= above & 0x0010000000000000LL;         // halves m
    const d4 m = reinterpret_cast<d4>(mantissa);
    const i4 exponent = reinterpret_cast<i4>((reinterpret_cast<u4>(bits) >> 52) & 0x7ff);
    const d4 e = reinterpret_cast<d4>(exponent | 0x4330000000000000LL) - (4503599627370496.0 + 1023.0) +
                 reinterpret_cast<d4>(above & one);
    const d4 t = (m - 1.0) / (m + 1.0);
    const d4 t2 = t * t;
    const d4 t4 = t2 * t2;
    const d4 s =
        (1.0 + t2 * (1.0 / 3.0)) + t4 * ((1.0 / 5.0 + t2 * (1.0 / 7.0)) + t4 * (1.0 / 9.0 + t2 * (1.0 / 11.0)));
    return e + (2.0 * 1.4426950408889634) * t * s;
}

// 2^y for y in [-1022, 1023]: 2^n e^(f ln 2), n the nearest integer,
// |f| <= 1/2, from the Taylor series to z^9 (truncation below 1e-11).
BRENIT_ROW_INLINE d4 exp2Of(d4 y) {
    // Adding 1.5 * 2^52 rounds to an integer n and leaves n in the low bits.
    const d4 shifted = y + 6755399441055744.0;
    const d4 n = shifted - 6755399441055744.0;
    const d4 z = (y - n) * 0.6931471805599453;
    const d4 z2 = z * z;
    const d4 z4 = z2 * z2;
    const d4 low = ((1.0 + z) + z2 * (0.5 + z * (1.0 / 6.0))) +
                   z4 * ((1.0 / 24.0 + z * (1.0 / 120.0)) + z2 * (1.0 / 720.0 + z * (1.0 / 5040.0)));
    const d4 s = low + (z4 * z4) * (1.0 / 40320.0 + z * (1.0 / 362880.0));
    return s * reinterpret_cast<d4>((reinterpret_cast<u4>(shifted) + 1023) << 52);
}

BRENIT_ROW_INLINE d4 wide(f4 x) { return __builtin_convertvector(x, d4); }
BRENIT_ROW_INLINE f4 narrow(d4 x) { return __builtin_convertvector(x, f4); }

// Lanes outside the fast path's domain (NaN, infinities, negatives) are rare:
// they take the model's own float function, lane by lane.
template <class Scalar> BRENIT_ROW_INLINE f4 patch(f4 r, m4 outside, f4 x, Scalar scalar) {
    if (!any(outside)) return r;
    for (int l = 0; l < 8; ++l)
        if (outside[l]) r[l] = scalar(x[l]);
    return r;
}

BRENIT_ROW_INLINE f4 pow4(f4 x, float p) {
    const m4 outside = ~((x >= 0.0f) & (x < splat(std::numeric_limits<float>::infinity())));
    f4 v = pick(outside, splat(1.0f), x);
    // Keeps 2^(p log2 v) in the double range; for p > 1 anything below
    // 1e-30 still gives zero in float.
    if (p > 1.0f) v = pick(v < 1e-30f, splat(1e-30f), v);
    return patch(narrow(exp2Of(static_cast<double>(p) * log2Of(wide(v)))), outside, x,
                 [p](float u) { return pow(u, p); });
}

BRENIT_ROW_INLINE f4 exp24(f4 y) {
    const m4 outside = ~((y > -1000.0f) & (y < 1000.0f));
    return patch(narrow(exp2Of(wide(pick(outside, splat(0.0f), y)))), outside, y, [](float v) { return exp2(v); });
}

BRENIT_ROW_INLINE f4 log24(f4 x) {
    const m4 outside = ~((x > 0.0f) & (x < splat(std::numeric_limits<float>::infinity())));
    return patch(narrow(log2Of(wide(pick(outside, splat(1.0f), x)))), outside, x, [](float v) { return log2(v); });
}

// minf(limit, x): NaN stays NaN.
BRENIT_ROW_INLINE f4 below(float limit, f4 x) { return pick(splat(limit) < x, splat(limit), x); }

// The curves below pass the transcendental functions only the lanes whose
// segment uses them; the others get a harmless 1 (or 0 for exp2) so they
// never leave the fast path.
struct DecodeRec709 {
    static BRENIT_ROW_INLINE f4 apply(f4 x) { return signOf(x, pow4(absolute(x), 2.4f)); }
};
struct DecodeSrgb {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const f4 a = absolute(x);
        const m4 linear = a <= 0.04045f;
        return signOf(x, pick(linear, a / 12.92f, pow4(pick(linear, splat(1.0f), (a + 0.055f) / 1.055f), 2.4f)));
    }
};
struct DecodeDavinci {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.02740668f;
        return pick(linear, x / 10.44426855f,
                    exp24(pick(linear, splat(0.0f), below(80.0f, x / 0.07329248f - 7.0f))) - 0.0075f);
    }
};
struct DecodeAcescct {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.155251141552511f;
        return pick(linear, (x - 0.0729055341958355f) / 10.5402377416545f,
                    exp24(pick(linear, splat(0.0f), below(80.0f, x * 17.52f - 9.72f))));
    }
};
struct EncodeRec709 {
    static BRENIT_ROW_INLINE f4 apply(f4 x) { return signOf(x, pow4(absolute(x), 1.0f / 2.4f)); }
};
struct EncodeSrgb {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const f4 a = absolute(x);
        const m4 linear = a <= 0.0031308f;
        return signOf(x, pick(linear, a * 12.92f, 1.055f * pow4(pick(linear, splat(1.0f), a), 1.0f / 2.4f) - 0.055f));
    }
};
struct EncodeDavinci {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.00262409f;
        return pick(linear, x * 10.44426855f, (log24(pick(linear, splat(1.0f), x + 0.0075f)) + 7.0f) * 0.07329248f);
    }
};
struct EncodeAcescct {
    static BRENIT_ROW_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.0078125f;
        return pick(linear, x * 10.5402377416545f + 0.0729055341958355f,
                    (log24(pick(linear, splat(1.0f), x)) + 9.72f) / 17.52f);
    }
};
struct Stops {
    static BRENIT_ROW_INLINE f4 apply(f4 level) { return log24(pick(level > 1e-12f, level, splat(1e-12f)) / 0.18f); }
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
