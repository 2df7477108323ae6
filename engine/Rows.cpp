// The per-pixel model over rows, eight pixels at a time: the loads, stores
// and batching around the model's own lane functions, and the lanes' pow,
// exp2 and log2, which are evaluated in double and rounded once.

// Every helper is inlined, so no vector crosses a call boundary; set before
// the model's text, whose lane functions are instantiated here.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "Rows.h"
#include "Isa.h"
#include "Shared.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace brenit {

namespace {

// Eight doubles: one AVX-512 register, two of AVX2, four of SSE2.
typedef double d4 __attribute__((vector_size(64)));
typedef std::int64_t i4 __attribute__((vector_size(64)));
typedef std::uint64_t u4 __attribute__((vector_size(64)));

BRENIT_ALWAYS_INLINE d4 splat(double v) { return d4{v, v, v, v, v, v, v, v}; }

BRENIT_ALWAYS_INLINE bool any(Mask8 mask) {
    std::uint64_t words[4];
    std::memcpy(words, &mask, sizeof words);
    return (words[0] | words[1] | words[2] | words[3]) != 0;
}

// log2 of finite doubles >= 0 (zero gives about -1023): x = 2^e m with m in
// [sqrt(1/2), sqrt(2)), ln m = 2 atanh(t), t = (m - 1) / (m + 1), |t| < 0.172,
// from its series to t^11 (truncation below 1e-10) by Estrin's scheme.
BRENIT_ALWAYS_INLINE d4 log2Double(d4 x) {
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
BRENIT_ALWAYS_INLINE d4 exp2Double(d4 y) {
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

BRENIT_ALWAYS_INLINE d4 wide(Lanes8 x) { return __builtin_convertvector(x, d4); }
BRENIT_ALWAYS_INLINE Lanes8 narrow(d4 x) { return __builtin_convertvector(x, Lanes8); }

// Lanes outside the fast path's domain (NaN, infinities, negatives) are rare:
// they take the float function, lane by lane.
template <class Scalar> BRENIT_ALWAYS_INLINE Lanes8 patch(Lanes8 r, Mask8 outside, Lanes8 x, Scalar scalar) {
    if (!any(outside)) return r;
    for (int l = 0; l < 8; ++l)
        if (outside[l]) r[l] = scalar(x[l]);
    return r;
}

} // namespace

BRENIT_LANES Lanes8 pow(Lanes8 x, float p) {
    const Mask8 outside = ~((x >= 0.0f) & (x < lanes8(std::numeric_limits<float>::infinity())));
    Lanes8 v = pick(outside, 1.0f, x);
    // Keeps 2^(p log2 v) in the double range; for p > 1 anything below
    // 1e-30 still gives zero in float.
    if (p > 1.0f) v = pick(v < 1e-30f, 1e-30f, v);
    return patch(narrow(exp2Double(static_cast<double>(p) * log2Double(wide(v)))), outside, x,
                 [p](float u) { return std::pow(u, p); });
}

BRENIT_LANES Lanes8 exp2(Lanes8 y) {
    const Mask8 outside = ~((y > -1000.0f) & (y < 1000.0f));
    return patch(narrow(exp2Double(wide(pick(outside, 0.0f, y)))), outside, y, [](float v) { return std::exp2(v); });
}

BRENIT_LANES Lanes8 log2(Lanes8 x) {
    const Mask8 outside = ~((x > 0.0f) & (x < lanes8(std::numeric_limits<float>::infinity())));
    return patch(narrow(log2Double(wide(pick(outside, 1.0f, x)))), outside, x, [](float v) { return std::log2(v); });
}

namespace {

// A curve applied to every value of a row, eight at a time.
template <class Curve> BRENIT_ALWAYS_INLINE void overRow(float* values, int count) {
    constexpr int lanes = sizeof(Lanes8) / sizeof(float);
    int i = 0;
    for (; i + lanes <= count; i += lanes) {
        Lanes8 x;
        std::memcpy(&x, values + i, sizeof x);
        x = Curve::apply(x);
        std::memcpy(values + i, &x, sizeof x);
    }
    if (i == count) return;
    Lanes8 x = lanes8(0.0f);
    const std::size_t bytes = static_cast<std::size_t>(count - i) * sizeof(float);
    std::memcpy(&x, values + i, bytes);
    x = Curve::apply(x);
    std::memcpy(values + i, &x, bytes);
}

// ---- pixels, eight at a time ----

BRENIT_ALWAYS_INLINE Lanes8 load8(const float* p) {
    Lanes8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
BRENIT_ALWAYS_INLINE void store8(float* p, Lanes8 v) { std::memcpy(p, &v, sizeof v); }

// Eight interleaved RGBA pixels to one vector per component, and back: the
// same two shuffles each way.
BRENIT_ALWAYS_INLINE Lanes8 pairs0(Lanes8 a, Lanes8 b) {
    return __builtin_shufflevector(a, b, 0, 4, 8, 12, 1, 5, 9, 13);
}
BRENIT_ALWAYS_INLINE Lanes8 pairs1(Lanes8 a, Lanes8 b) {
    return __builtin_shufflevector(a, b, 2, 6, 10, 14, 3, 7, 11, 15);
}
BRENIT_ALWAYS_INLINE Lanes8 halves0(Lanes8 a, Lanes8 b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
}
BRENIT_ALWAYS_INLINE Lanes8 halves1(Lanes8 a, Lanes8 b) {
    return __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
}

BRENIT_ALWAYS_INLINE Pixel8 loadPixels(const float* p) {
    const Lanes8 v0 = load8(p), v1 = load8(p + 8), v2 = load8(p + 16), v3 = load8(p + 24);
    const Lanes8 rg0 = pairs0(v0, v1), ba0 = pairs1(v0, v1);
    const Lanes8 rg1 = pairs0(v2, v3), ba1 = pairs1(v2, v3);
    return Pixel8{halves0(rg0, rg1), halves1(rg0, rg1), halves0(ba0, ba1), halves1(ba0, ba1)};
}

BRENIT_ALWAYS_INLINE void storePixels(float* p, Pixel8 v) {
    const Lanes8 rg0 = halves0(v.r, v.g), rg1 = halves1(v.r, v.g);
    const Lanes8 ba0 = halves0(v.b, v.a), ba1 = halves1(v.b, v.a);
    store8(p, pairs0(rg0, ba0));
    store8(p + 8, pairs1(rg0, ba0));
    store8(p + 16, pairs0(rg1, ba1));
    store8(p + 24, pairs1(rg1, ba1));
}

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

// analyze, and with `emitted` emission, in the model's steps around the
// decoding curve and the stops.
template <int Space>
BRENIT_ALWAYS_INLINE void analyzeSpanOf(const float* source, int count, const Params& params, Pixel* linear,
                                        const float* mattes, float* const* emitted) {
    float* out = &linear[0].r;
    // Zeroed once: only the last group copies into them.
    float from[32] = {}, matte[8] = {}, to[32], e[3][8];
    Lanes8 r[batchGroups], g[batchGroups], b[batchGroups], a[batchGroups], stops[batchGroups];
    for (int first = 0; first < count; first += 8 * batchGroups) {
        const int groups = groupsFrom(count, first);
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k;
            const Colour8 c = straightColour<Lanes8>(loadPixels(groupAt(from, source, 4, i, sizeOf(count, i))), params);
            r[k] = c.x, g[k] = c.y, b[k] = c.z;
        }
        for (int k = 0; k < groups; ++k) r[k] = decode(r[k], Space);
        for (int k = 0; k < groups; ++k) g[k] = decode(g[k], Space);
        for (int k = 0; k < groups; ++k) b[k] = decode(b[k], Space);
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(count, i);
            const Pixel8 p =
                analyzed<Lanes8>(loadPixels(groupAt(from, source, 4, i, n)), Colour8{r[k], g[k], b[k]}, Space);
            r[k] = p.r, g[k] = p.g, b[k] = p.b, a[k] = p.a;
            if (emitted) {
                stops[k] = emissionLevel<Lanes8>(p);
                continue;
            }
            storePixels(groupOut(to, out, 4, i, n), p);
            copyOut(out, to, 4, i, n);
        }
        if (!emitted) continue;
        for (int k = 0; k < groups; ++k) stops[k] = stopsOf(stops[k]);
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(count, i);
            const Lanes8 mask =
                mattes && matteShapesSources(params) ? load8(groupAt(matte, mattes, 1, i, n)) : lanes8(1.0f);
            const Pixel8 p{r[k], g[k], b[k], a[k]};
            const Lanes8 weight = emissionWeight<Lanes8>(p.a, stops[k], mask, params);
            // The weight takes the alpha's place; finishing reads the alpha from the source.
            storePixels(groupOut(to, out, 4, i, n), Pixel8{p.r, p.g, p.b, weight});
            copyOut(out, to, 4, i, n);
            const Colour8 light = emittedLight<Lanes8>(p, weight, params);
            const Lanes8 planes[3] = {light.x, light.y, light.z};
            for (int c = 0; c < 3; ++c) {
                store8(groupOut(e[c], emitted[c], 1, i, n), planes[c]);
                copyOut(emitted[c], e[c], 1, i, n);
            }
        }
    }
}

// finishPixel, in the model's steps around the shadow stops and the
// encoding curve.
template <int Space> BRENIT_ALWAYS_INLINE void finishSpanOf(const FinishSpan& span, const Params& params, Pixel* out) {
    const Lanes8 zero = lanes8(0.0f), one = lanes8(1.0f);
    const bool transport = span.halo[0] != nullptr;
    const bool shadows = params.shadowProtect != 0.0f; // else any stops give the same pixel
    const float* linearIn = &span.linear[0].r;
    float* to = &out[0].r;
    float source[32] = {}, lin[32] = {}, halo[3][8] = {}, mattes[8] = {}, noise[8] = {}, skin[8] = {}, done[32];
    Lanes8 shadowStops[batchGroups];
    Composed<Lanes8> composed[batchGroups];
    for (int first = 0; first < span.count; first += 8 * batchGroups) {
        const int groups = groupsFrom(span.count, first);
        if (shadows) {
            for (int k = 0; k < groups; ++k) {
                const int i = first + 8 * k;
                const Pixel8 linear = loadPixels(groupAt(lin, linearIn, 4, i, sizeOf(span.count, i)));
                shadowStops[k] = stopsOf(luminance<Lanes8>(colourOf<Lanes8>(linear)));
            }
        }
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(span.count, i);
            FinishingOf<Lanes8> f;
            f.original = loadPixels(groupAt(source, span.source, 4, i, n));
            const Pixel8 stored = loadPixels(groupAt(lin, linearIn, 4, i, n));
            f.linear = Pixel8{stored.r, stored.g, stored.b, analyzedAlpha<Lanes8>(f.original)};
            const Lanes8 matte = span.mattes ? load8(groupAt(mattes, span.mattes, 1, i, n)) : one;
            f.destination = matteShapesReceiving(params) ? matte : one;
            f.source = f.halo = Colour8{zero, zero, zero};
            if (transport) {
                f.source = emittedLight<Lanes8>(f.linear, stored.a, params);
                f.halo = Colour8{load8(groupAt(halo[0], span.halo[0], 1, i, n)),
                                 load8(groupAt(halo[1], span.halo[1], 1, i, n)),
                                 load8(groupAt(halo[2], span.halo[2], 1, i, n))};
            }
            f.gains = span.gains;
            const Mask8 column = Mask8{0, 1, 2, 3, 4, 5, 6, 7} + (span.x + i);
            f.u = framePositionOf<Lanes8>(__builtin_convertvector(column, Lanes8), span.frameWidth);
            f.noise = span.noise ? load8(groupAt(noise, span.noise, 1, i, n)) : zero;
            const Lanes8 protect = protectionOf<Lanes8>(span.skin ? load8(groupAt(skin, span.skin, 1, i, n)) : one,
                                                        shadows ? shadowStops[k] : zero, params);
            composed[k] = finishLinear<Lanes8>(f, protect, params);
        }
        for (int k = 0; k < groups; ++k) composed[k].v.x = encode(composed[k].v.x, Space);
        for (int k = 0; k < groups; ++k) composed[k].v.y = encode(composed[k].v.y, Space);
        for (int k = 0; k < groups; ++k) composed[k].v.z = encode(composed[k].v.z, Space);
        for (int k = 0; k < groups; ++k) {
            const int i = first + 8 * k, n = sizeOf(span.count, i);
            const Pixel8 original = loadPixels(groupAt(source, span.source, 4, i, n));
            storePixels(groupOut(done, to, 4, i, n), composeEncoded<Lanes8>(composed[k], original, params));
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
    static BRENIT_ALWAYS_INLINE Lanes8 apply(Lanes8 x) { return decode(x, Space); }
    static BRENIT_ALWAYS_INLINE void run(float* values, int count) { overRow<DecodeOver>(values, count); }
};
template <int Space> struct EncodeOver {
    static BRENIT_ALWAYS_INLINE Lanes8 apply(Lanes8 x) { return encode(x, Space); }
    static BRENIT_ALWAYS_INLINE void run(float* values, int count) { overRow<EncodeOver>(values, count); }
};
struct StopsOver {
    static BRENIT_ALWAYS_INLINE Lanes8 apply(Lanes8 x) { return stopsOf(x); }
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
BRENIT_ALWAYS_INLINE void stopsBody(float* values, int count) { overRow<StopsOver>(values, count); }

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
