// Row versions of the model's transfer curves. The float arithmetic around
// pow, exp2 and log2 is the model's, operation for operation, so only those
// three differ: here they are evaluated in double and rounded once.
#include "Rows.h"
#include "Isa.h"
#include "Shared.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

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

BRENIT_ALWAYS_INLINE f4 splat(float v) { return f4{v, v, v, v, v, v, v, v}; }
BRENIT_ALWAYS_INLINE d4 splat(double v) { return d4{v, v, v, v, v, v, v, v}; }

// Lane selects as bit operations, which every variant compiles to a few
// instructions.
BRENIT_ALWAYS_INLINE f4 pick(m4 mask, f4 a, f4 b) {
    return reinterpret_cast<f4>((mask & reinterpret_cast<m4>(a)) | (~mask & reinterpret_cast<m4>(b)));
}

BRENIT_ALWAYS_INLINE bool any(m4 mask) {
    std::uint64_t words[4];
    std::memcpy(words, &mask, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) != 0;
}

BRENIT_ALWAYS_INLINE f4 absolute(f4 x) { return reinterpret_cast<f4>(reinterpret_cast<m4>(x) & 0x7fffffff); }

// Negates the lanes where x < 0, as the model's odd curves do (not -0).
BRENIT_ALWAYS_INLINE f4 signOf(f4 x, f4 v) {
    return reinterpret_cast<f4>(reinterpret_cast<m4>(v) ^ ((x < 0.0f) & INT32_MIN));
}

// log2 of finite doubles >= 0 (zero gives about -1023): x = 2^e m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(t), t = (m - 1) / (m + 1), |t| < 0.172,
// from its series to t^11 (truncation below 1e-10) by Estrin's scheme.
BRENIT_ALWAYS_INLINE d4 log2Of(d4 x) {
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
BRENIT_ALWAYS_INLINE d4 exp2Of(d4 y) {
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

BRENIT_ALWAYS_INLINE d4 wide(f4 x) { return __builtin_convertvector(x, d4); }
BRENIT_ALWAYS_INLINE f4 narrow(d4 x) { return __builtin_convertvector(x, f4); }

// Lanes outside the fast path's domain (NaN, infinities, negatives) are rare:
// they take the model's own float function, lane by lane.
template <class Scalar> BRENIT_ALWAYS_INLINE f4 patch(f4 r, m4 outside, f4 x, Scalar scalar) {
    if (!any(outside)) return r;
    for (int l = 0; l < 8; ++l)
        if (outside[l]) r[l] = scalar(x[l]);
    return r;
}

BRENIT_ALWAYS_INLINE f4 pow4(f4 x, float p) {
    const m4 outside = ~((x >= 0.0f) & (x < splat(std::numeric_limits<float>::infinity())));
    f4 v = pick(outside, splat(1.0f), x);
    // Keeps 2^(p log2 v) in the double range; for p > 1 anything below
    // 1e-30 still gives zero in float.
    if (p > 1.0f) v = pick(v < 1e-30f, splat(1e-30f), v);
    return patch(narrow(exp2Of(static_cast<double>(p) * log2Of(wide(v)))), outside, x,
                 [p](float u) { return pow(u, p); });
}

BRENIT_ALWAYS_INLINE f4 exp24(f4 y) {
    const m4 outside = ~((y > -1000.0f) & (y < 1000.0f));
    return patch(narrow(exp2Of(wide(pick(outside, splat(0.0f), y)))), outside, y, [](float v) { return exp2(v); });
}

BRENIT_ALWAYS_INLINE f4 log24(f4 x) {
    const m4 outside = ~((x > 0.0f) & (x < splat(std::numeric_limits<float>::infinity())));
    return patch(narrow(log2Of(wide(pick(outside, splat(1.0f), x)))), outside, x, [](float v) { return log2(v); });
}

// minf(limit, x): NaN stays NaN.
BRENIT_ALWAYS_INLINE f4 below(float limit, f4 x) { return pick(splat(limit) < x, splat(limit), x); }

// The curves below pass the transcendental functions only the lanes whose
// segment uses them; the others get a harmless 1 (or 0 for exp2) so they
// never leave the fast path.
struct DecodeRec709 {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) { return signOf(x, pow4(absolute(x), 2.4f)); }
};
struct DecodeSrgb {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) {
        const f4 a = absolute(x);
        const m4 linear = a <= 0.04045f;
        return signOf(x, pick(linear, a / 12.92f, pow4(pick(linear, splat(1.0f), (a + 0.055f) / 1.055f), 2.4f)));
    }
};
struct DecodeDavinci {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.02740668f;
        return pick(linear, x / 10.44426855f,
                    exp24(pick(linear, splat(0.0f), below(80.0f, x / 0.07329248f - 7.0f))) - 0.0075f);
    }
};
struct DecodeAcescct {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.155251141552511f;
        return pick(linear, (x - 0.0729055341958355f) / 10.5402377416545f,
                    exp24(pick(linear, splat(0.0f), below(80.0f, x * 17.52f - 9.72f))));
    }
};
struct EncodeRec709 {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) { return signOf(x, pow4(absolute(x), 1.0f / 2.4f)); }
};
struct EncodeSrgb {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) {
        const f4 a = absolute(x);
        const m4 linear = a <= 0.0031308f;
        return signOf(x, pick(linear, a * 12.92f, 1.055f * pow4(pick(linear, splat(1.0f), a), 1.0f / 2.4f) - 0.055f));
    }
};
struct EncodeDavinci {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.00262409f;
        return pick(linear, x * 10.44426855f, (log24(pick(linear, splat(1.0f), x + 0.0075f)) + 7.0f) * 0.07329248f);
    }
};
struct EncodeAcescct {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) {
        const m4 linear = x <= 0.0078125f;
        return pick(linear, x * 10.5402377416545f + 0.0729055341958355f,
                    (log24(pick(linear, splat(1.0f), x)) + 9.72f) / 17.52f);
    }
};
struct Stops {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 level) { return log24(pick(level > 1e-12f, level, splat(1e-12f)) / 0.18f); }
};

template <class Curve> BRENIT_ALWAYS_INLINE void overRow(float* values, int count) {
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

// ---- pixels, eight at a time ----

struct Lanes {
    f4 r, g, b, a;
};
struct Colour {
    f4 r, g, b;
};

BRENIT_ALWAYS_INLINE f4 load8(const float* p) {
    f4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
BRENIT_ALWAYS_INLINE void store8(float* p, f4 v) { std::memcpy(p, &v, sizeof v); }

// Eight interleaved RGBA pixels to one vector per component, and back: the
// same two shuffles each way.
BRENIT_ALWAYS_INLINE f4 pairs0(f4 a, f4 b) { return __builtin_shufflevector(a, b, 0, 4, 8, 12, 1, 5, 9, 13); }
BRENIT_ALWAYS_INLINE f4 pairs1(f4 a, f4 b) { return __builtin_shufflevector(a, b, 2, 6, 10, 14, 3, 7, 11, 15); }
BRENIT_ALWAYS_INLINE f4 halves0(f4 a, f4 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11); }
BRENIT_ALWAYS_INLINE f4 halves1(f4 a, f4 b) { return __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15); }

BRENIT_ALWAYS_INLINE Lanes loadPixels(const float* p) {
    const f4 v0 = load8(p), v1 = load8(p + 8), v2 = load8(p + 16), v3 = load8(p + 24);
    const f4 rg0 = pairs0(v0, v1), ba0 = pairs1(v0, v1);
    const f4 rg1 = pairs0(v2, v3), ba1 = pairs1(v2, v3);
    return Lanes{halves0(rg0, rg1), halves1(rg0, rg1), halves0(ba0, ba1), halves1(ba0, ba1)};
}

BRENIT_ALWAYS_INLINE void storePixels(float* p, Lanes v) {
    const f4 rg0 = halves0(v.r, v.g), rg1 = halves1(v.r, v.g);
    const f4 ba0 = halves0(v.b, v.a), ba1 = halves1(v.b, v.a);
    store8(p, pairs0(rg0, ba0));
    store8(p + 8, pairs1(rg0, ba0));
    store8(p + 16, pairs0(rg1, ba1));
    store8(p + 24, pairs1(rg1, ba1));
}

// The model's small functions over lanes, with its NaN behaviour: maxf and
// minf give b when a is NaN.
BRENIT_ALWAYS_INLINE f4 maxOf(f4 a, f4 b) { return pick(a > b, a, b); }
BRENIT_ALWAYS_INLINE f4 minOf(f4 a, f4 b) { return pick(a < b, a, b); }
BRENIT_ALWAYS_INLINE f4 satOf(f4 x) { return minOf(maxOf(x, splat(0.0f)), splat(1.0f)); }
BRENIT_ALWAYS_INLINE m4 finiteOf(f4 x) { return absolute(x) < splat(std::numeric_limits<float>::infinity()); }
BRENIT_ALWAYS_INLINE f4 smoothOf(float a, float b, f4 x) {
    const f4 t = satOf((x - a) / maxf(1e-8f, b - a));
    return t * t * (3.0f - 2.0f * t);
}
BRENIT_ALWAYS_INLINE f4 luminanceOf(Colour v) { return 0.262700212f * v.r + 0.677998072f * v.g + 0.059301716f * v.b; }
BRENIT_ALWAYS_INLINE f4 rootOf(f4 x) {
    for (int l = 0; l < 8; ++l) x[l] = sqrt(x[l]);
    return x;
}
BRENIT_ALWAYS_INLINE Colour pickColour(m4 mask, Colour a, Colour b) {
    return Colour{pick(mask, a.r, b.r), pick(mask, a.g, b.g), pick(mask, a.b, b.b)};
}

BRENIT_ALWAYS_INLINE Colour times(M3 m, Colour v) {
    return Colour{m.r0.x * v.r + m.r0.y * v.g + m.r0.z * v.b, m.r1.x * v.r + m.r1.y * v.g + m.r1.z * v.b,
                  m.r2.x * v.r + m.r2.y * v.g + m.r2.z * v.b};
}

// One encoding's curves and gamut, fixed at compile time.
template <int Space> struct Encoded {
    static BRENIT_ALWAYS_INLINE f4 decode(f4 x) {
        if constexpr (Space == encodingRec709) return DecodeRec709::apply(x);
        if constexpr (Space == encodingSrgb) return DecodeSrgb::apply(x);
        if constexpr (Space == encodingDavinci) return DecodeDavinci::apply(x);
        if constexpr (Space == encodingAcescct) return DecodeAcescct::apply(x);
        return x;
    }
    static BRENIT_ALWAYS_INLINE f4 encode(f4 x) {
        if constexpr (Space == encodingRec709) return EncodeRec709::apply(x);
        if constexpr (Space == encodingSrgb) return EncodeSrgb::apply(x);
        if constexpr (Space == encodingDavinci) return EncodeDavinci::apply(x);
        if constexpr (Space == encodingAcescct) return EncodeAcescct::apply(x);
        return x;
    }
    static BRENIT_ALWAYS_INLINE Colour toRec2020(Colour v) {
        if constexpr (Space == encodingLinear2020) return v;
        return times(gamutToRec2020(Space), v);
    }
    static BRENIT_ALWAYS_INLINE Colour fromRec2020(Colour v) {
        if constexpr (Space == encodingLinear2020) return v;
        return times(gamutFromRec2020(Space), v);
    }
};

BRENIT_ALWAYS_INLINE m4 finitePixels(Lanes p) { return finiteOf(p.r) & finiteOf(p.g) & finiteOf(p.b) & finiteOf(p.a); }

// The analysed alpha of source pixels.
BRENIT_ALWAYS_INLINE f4 alphaOf(Lanes p) { return pick(finitePixels(p), satOf(p.a), splat(0.0f)); }

// analyze in two steps around the decoding curve: the colour it decodes
// (zero for a non-finite pixel, which keeps it off the curves' slow lanes),
// then the analysed pixel from the decoded colour.
BRENIT_ALWAYS_INLINE Colour straightOf(Lanes p, const Params& params) {
    const f4 zero = splat(0.0f);
    Colour c{p.r, p.g, p.b};
    if (params.premult == 1) {
        const f4 alpha = satOf(p.a);
        const f4 inverse = 1.0f / alpha;
        c = pickColour(alpha > 1e-7f, Colour{c.r * inverse, c.g * inverse, c.b * inverse}, Colour{zero, zero, zero});
    }
    return pickColour(finitePixels(p), c, Colour{zero, zero, zero});
}

template <int Space> BRENIT_ALWAYS_INLINE Lanes analyzedOf(Lanes p, Colour decoded) {
    const f4 zero = splat(0.0f);
    const m4 finite = finitePixels(p);
    const Colour linear = Encoded<Space>::toRec2020(decoded);
    const m4 kept = finite & finiteOf(linear.r) & finiteOf(linear.g) & finiteOf(linear.b);
    return Lanes{pick(kept, linear.r, zero), pick(kept, linear.g, zero), pick(kept, linear.b, zero), alphaOf(p)};
}

// emission in steps: the level whose stops gate it, the weight gate * alpha
// * mask, and the light.
BRENIT_ALWAYS_INLINE Colour clampedOf(Lanes linear) {
    const f4 zero = splat(0.0f);
    return Colour{maxOf(linear.r, zero), maxOf(linear.g, zero), maxOf(linear.b, zero)};
}
BRENIT_ALWAYS_INLINE f4 peakOf(Colour v) { return maxOf(v.r, maxOf(v.g, v.b)); }
BRENIT_ALWAYS_INLINE f4 emissionLevelOf(Lanes linear) {
    const Colour v = clampedOf(linear);
    return 0.5f * peakOf(v) + 0.5f * maxOf(splat(0.0f), luminanceOf(v));
}
BRENIT_ALWAYS_INLINE f4 emissionWeightOf(f4 alpha, f4 stops, f4 mask, const Params& params) {
    const f4 gate =
        (1.0f - params.highlights) + params.highlights * smoothOf(params.threshold - 0.5f * params.knee,
                                                                  params.threshold + 0.5f * params.knee, stops);
    return gate * alpha * mask;
}
BRENIT_ALWAYS_INLINE Colour emissionOf(Lanes linear, f4 weight, const Params& params) {
    const Colour v = clampedOf(linear);
    const f4 peak = peakOf(v);
    const float t = params.sourceColor;
    return Colour{(v.r + (peak - v.r) * t) * weight, (v.g + (peak - v.g) * t) * weight,
                  (v.b + (peak - v.b) * t) * weight};
}

BRENIT_ALWAYS_INLINE f4 contributionOf(f4 halo, f4 source, float gain, const Params& params) {
    halo = maxOf(halo, splat(0.0f));
    if (params.mode == modeAdditive) return halo;
    const f4 d = (halo - gain * source) / (1.0f + gain);
    return pick(d < 0.0f, d * (1.0f - params.coreProtect), d);
}

BRENIT_ALWAYS_INLINE bool receives(const Params& p) { return p.maskRole == maskReceiving || p.maskRole == maskBoth; }
BRENIT_ALWAYS_INLINE bool emits(const Params& p) { return p.maskRole == maskSources || p.maskRole == maskBoth; }

// Rows are taken in batches of eight groups of eight pixels, one step of the
// model at a time over the batch: each step's loop is short, so the
// processor overlaps the long dependency chains of the curves across groups.
constexpr int batchGroups = 8;

// n values of p from i on: in place for a whole group, else through a
// zero-padded local copy.
BRENIT_ALWAYS_INLINE const float* groupAt(float* local, const float* p, int per, int i, int n) {
    if (!p || n == 8) return p ? p + per * i : nullptr;
    std::memcpy(local, p + per * i, sizeof(float) * per * n);
    return local;
}

// Where a group's results go: in place for a whole group, else to a local
// array copied out afterwards.
BRENIT_ALWAYS_INLINE float* groupOut(float* local, float* p, int per, int i, int n) {
    return n == 8 ? p + per * i : local;
}
BRENIT_ALWAYS_INLINE void copyOut(float* p, const float* local, int per, int i, int n) {
    if (n < 8) std::memcpy(p + per * i, local, sizeof(float) * per * n);
}

// Groups of the batch from pixel first on, and the pixels of group i.
BRENIT_ALWAYS_INLINE int groupsFrom(int count, int first) {
    const int groups = (count - first + 7) / 8;
    return groups < batchGroups ? groups : batchGroups;
}
BRENIT_ALWAYS_INLINE int sizeOf(int count, int i) { return count - i < 8 ? count - i : 8; }

template <int Space>
BRENIT_ALWAYS_INLINE void analyzeSpanOf(const float* source, int count, const Params& params, Pixel* linear,
                                        const float* mattes, float* const* emitted) {
    using E = Encoded<Space>;
    float* out = &linear[0].r;
    // Zeroed once: only the last group copies into them.
    float from[32] = {}, matte[8] = {}, to[32], e[3][8];
    f4 r[batchGroups], g[batchGroups], b[batchGroups], a[batchGroups], stops[batchGroups];
    for (int first = 0; first < count; first += 8 * batchGroups) {
        const int groups = groupsFrom(count, first);
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k;
            const Colour c = straightOf(loadPixels(groupAt(from, source, 4, i, sizeOf(count, i))), params);
            r[k] = c.r, g[k] = c.g, b[k] = c.b;
        }
        for (int k = 0; k < groups; ++k) r[k] = E::decode(r[k]);
        for (int k = 0; k < groups; ++k) g[k] = E::decode(g[k]);
        for (int k = 0; k < groups; ++k) b[k] = E::decode(b[k]);
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(count, i);
            const Lanes p = analyzedOf<Space>(loadPixels(groupAt(from, source, 4, i, n)), Colour{r[k], g[k], b[k]});
            r[k] = p.r, g[k] = p.g, b[k] = p.b, a[k] = p.a;
            if (emitted) {
                stops[k] = emissionLevelOf(p);
                continue;
            }
            storePixels(groupOut(to, out, 4, i, n), p);
            copyOut(out, to, 4, i, n);
        }
        if (!emitted) continue;
        for (int k = 0; k < groups; ++k) stops[k] = Stops::apply(stops[k]);
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(count, i);
            const f4 mask = mattes && emits(params) ? load8(groupAt(matte, mattes, 1, i, n)) : splat(1.0f);
            const Lanes p{r[k], g[k], b[k], a[k]};
            const f4 weight = emissionWeightOf(p.a, stops[k], mask, params);
            // The weight takes the alpha's place; finishing reads the alpha from the source.
            storePixels(groupOut(to, out, 4, i, n), Lanes{p.r, p.g, p.b, weight});
            copyOut(out, to, 4, i, n);
            const Colour light = emissionOf(p, weight, params);
            const f4 planes[3] = {light.r, light.g, light.b};
            for (int c = 0; c < 3; ++c) {
                store8(groupOut(e[c], emitted[c], 1, i, n), planes[c]);
                copyOut(emitted[c], e[c], 1, i, n);
            }
        }
    }
}

// finishPixel, with composite's steps split around the stops and the
// encoding curve.
template <int Space> BRENIT_ALWAYS_INLINE void finishSpanOf(const FinishSpan& span, const Params& params, Pixel* out) {
    using E = Encoded<Space>;
    const f4 zero = splat(0.0f), one = splat(1.0f);
    const bool result = isResultView(params);
    const bool transport = span.halo[0] != nullptr;
    const bool shadows = params.shadowProtect != 0.0f; // else any stops give the same pixel
    const float* linearIn = &span.linear[0].r;
    float* to = &out[0].r;
    float source[32] = {}, lin[32] = {}, halo[3][8] = {}, mattes[8] = {}, noise[8] = {}, skin[8] = {}, done[32];
    f4 shadowStops[batchGroups], r[batchGroups], g[batchGroups], b[batchGroups];
    m4 kept[batchGroups], cleared[batchGroups];
    for (int first = 0; first < span.count; first += 8 * batchGroups) {
        const int groups = groupsFrom(span.count, first);
        if (shadows) {
            for (int k = 0; k < groups; ++k) {
                const int i = first + 8 * k;
                const Lanes linear = loadPixels(groupAt(lin, linearIn, 4, i, sizeOf(span.count, i)));
                shadowStops[k] = Stops::apply(luminanceOf(Colour{linear.r, linear.g, linear.b}));
            }
        }

        // composite up to the encoding curve
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(span.count, i);
            const Lanes original = loadPixels(groupAt(source, span.source, 4, i, n));
            const Lanes stored = loadPixels(groupAt(lin, linearIn, 4, i, n));
            const Lanes linear{stored.r, stored.g, stored.b, alphaOf(original)};
            const f4 matte = span.mattes ? load8(groupAt(mattes, span.mattes, 1, i, n)) : one;
            const f4 destination = receives(params) ? matte : one;
            Colour emitted{zero, zero, zero};
            Colour received{zero, zero, zero};
            if (transport) {
                emitted = emissionOf(linear, stored.a, params);
                received = Colour{load8(groupAt(halo[0], span.halo[0], 1, i, n)),
                                  load8(groupAt(halo[1], span.halo[1], 1, i, n)),
                                  load8(groupAt(halo[2], span.halo[2], 1, i, n))};
            }
            const m4 column = m4{0, 1, 2, 3, 4, 5, 6, 7} + (span.x + i);
            const f4 u = (__builtin_convertvector(column, f4) + 0.5f) / float(span.frameWidth);
            m4 keep = linear.a <= 1e-7f;
            if (params.view == viewCompare) keep |= u < params.split;
            Colour d{contributionOf(received.r, emitted.r, span.gains.x, params),
                     contributionOf(received.g, emitted.g, span.gains.y, params),
                     contributionOf(received.b, emitted.b, span.gains.z, params)};
            const f4 shadow =
                smoothOf(params.shadowStop - 1.0f, params.shadowStop + 1.0f, shadows ? shadowStops[k] : zero);
            const f4 protect = span.skin ? load8(groupAt(skin, span.skin, 1, i, n)) : one;
            const f4 weight = protect * (1.0f - params.shadowProtect * (1.0f - shadow)) * destination;
            d = Colour{d.r * weight, d.g * weight, d.b * weight};
            if (result && params.grain == 0.0f) keep |= (d.r == 0.0f) & (d.g == 0.0f) & (d.b == 0.0f);
            Colour v{linear.r + d.r, linear.g + d.g, linear.b + d.b};
            if (result && params.grain > 0.0f) {
                const f4 level = maxOf(zero, luminanceOf(v));
                const f4 grain = span.noise ? load8(groupAt(noise, span.noise, 1, i, n)) : zero;
                const f4 f = 1.0f + grain * params.grain * 0.085f * rootOf(0.18f / (level + 0.18f)) * destination;
                v = pickColour(level > 0.0f, Colour{v.r * f, v.g * f, v.b * f}, v);
            }
            if (params.view == viewContribution) {
                v = Colour{maxOf(d.r, zero), maxOf(d.g, zero), maxOf(d.b, zero)};
            } else if (params.view == viewSources) {
                v = emitted;
            } else if (params.view == viewDifference) {
                v = Colour{0.18f + 5.0f * d.r, 0.18f + 5.0f * d.g, 0.18f + 5.0f * d.b};
            } else if (params.view == viewTransported) {
                v = received;
            }
            v = E::fromRec2020(v);
            r[k] = v.r, g[k] = v.g, b[k] = v.b;
            // finishPixel's and composite's early results keep the
            // original (a non-finite one is cleared below).
            const m4 cut = result ? destination == 0.0f : m4{};
            const m4 finite = finitePixels(original);
            kept[k] = cut | keep | ~finite;
            cleared[k] = ~cut & ~finite;
        }
        for (int k = 0; k < groups; ++k) r[k] = E::encode(r[k]);
        for (int k = 0; k < groups; ++k) g[k] = E::encode(g[k]);
        for (int k = 0; k < groups; ++k) b[k] = E::encode(b[k]);

        // composite after the encoding curve
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(span.count, i);
            const Lanes original = loadPixels(groupAt(source, span.source, 4, i, n));
            const f4 alpha = alphaOf(original);
            Colour v{r[k], g[k], b[k]};
            if (params.premult == 1) v = Colour{v.r * alpha, v.g * alpha, v.b * alpha};
            if (result) {
                const float t = params.mix;
                v = Colour{original.r + (v.r - original.r) * t, original.g + (v.g - original.g) * t,
                           original.b + (v.b - original.b) * t};
            }
            const m4 encoded = ~kept[k] & finiteOf(v.r) & finiteOf(v.g) & finiteOf(v.b);
            const m4 clear = cleared[k];
            const Lanes keep{pick(clear, zero, original.r), pick(clear, zero, original.g),
                             pick(clear, zero, original.b), pick(clear, zero, original.a)};
            storePixels(groupOut(done, to, 4, i, n),
                        Lanes{pick(encoded, v.r, keep.r), pick(encoded, v.g, keep.g), pick(encoded, v.b, keep.b),
                              pick(encoded, original.a, keep.a)});
            copyOut(to, done, 4, i, n);
        }
    }
}

// Body<space>::run(args...) with the encoding as a compile-time constant;
// sanitised settings hold 0 to 6.
template <template <int> class Body, class... Args> BRENIT_ALWAYS_INLINE void withEncoding(int space, Args... args) {
    switch (space) {
    case encodingRec709:
        return Body<encodingRec709>::run(args...);
    case encodingSrgb:
        return Body<encodingSrgb>::run(args...);
    case encodingLinear709:
        return Body<encodingLinear709>::run(args...);
    case encodingDavinci:
        return Body<encodingDavinci>::run(args...);
    case encodingAcescct:
        return Body<encodingAcescct>::run(args...);
    case encodingAcescg:
        return Body<encodingAcescg>::run(args...);
    default:
        return Body<encodingLinear2020>::run(args...);
    }
}

template <int Space> struct DecodeOver {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) { return Encoded<Space>::decode(x); }
    static BRENIT_ALWAYS_INLINE void run(float* values, int count) { overRow<DecodeOver>(values, count); }
};
template <int Space> struct EncodeOver {
    static BRENIT_ALWAYS_INLINE f4 apply(f4 x) { return Encoded<Space>::encode(x); }
    static BRENIT_ALWAYS_INLINE void run(float* values, int count) { overRow<EncodeOver>(values, count); }
};
template <int Space> struct AnalyzeOver {
    static BRENIT_ALWAYS_INLINE void run(const float* source, int count, const Params* params, Pixel* linear,
                                         const float* mattes, float* const* emitted) {
        analyzeSpanOf<Space>(source, count, *params, linear, mattes, emitted);
    }
};
template <int Space> struct FinishOver {
    static BRENIT_ALWAYS_INLINE void run(const FinishSpan* span, const Params* params, Pixel* out) {
        finishSpanOf<Space>(*span, *params, out);
    }
};

// The settings and span as local copies, which stores through float
// pointers cannot change.
BRENIT_ALWAYS_INLINE void analyzeBody(const float* source, int count, const Params* params, Pixel* linear,
                                      const float* mattes, float* const* emitted) {
    const Params p = *params;
    withEncoding<AnalyzeOver>(p.space, source, count, &p, linear, mattes, emitted);
}

BRENIT_ALWAYS_INLINE void finishBody(const FinishSpan* span, const Params* params, Pixel* out) {
    const Params p = *params;
    const FinishSpan s = *span;
    withEncoding<FinishOver>(p.space, &s, &p, out);
}

BRENIT_ALWAYS_INLINE void decodeBody(float* values, int count, int space) {
    withEncoding<DecodeOver>(space, values, count);
}
BRENIT_ALWAYS_INLINE void encodeBody(float* values, int count, int space) {
    withEncoding<EncodeOver>(space, values, count);
}
BRENIT_ALWAYS_INLINE void stopsBody(float* values, int count) { overRow<Stops>(values, count); }

} // namespace

void decodeRow(float* values, int count, int space) { variant<decodeBody>(values, count, space); }

void encodeRow(float* values, int count, int space) { variant<encodeBody>(values, count, space); }

void stopsRow(float* values, int count) { variant<stopsBody>(values, count); }

void analyzeSpan(const float* source, int count, const Params& params, Pixel* linear, const float* mattes,
                 float* const* emitted) {
    variant<analyzeBody>(source, count, &params, linear, mattes, emitted);
}

void finishSpan(const FinishSpan& span, const Params& params, Pixel* out) { variant<finishBody>(&span, &params, out); }

} // namespace brenit
