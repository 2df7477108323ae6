// The per-pixel model shared by the CPU engine and the GPU program. This text
// is compiled as C++ and, unchanged, as the first section of the Metal
// program, so it stays inside the subset both languages accept.
#ifndef BRENIT_SHARED_H
#define BRENIT_SHARED_H

// ---- CPU / Metal differences: every one of them lives here ----
#ifdef __METAL_VERSION__
#include <metal_stdlib>
using namespace metal;
#define BRENIT_INLINE inline
#define BRENIT_LANES inline
#define BRENIT_CONSTANT constant
typedef uint brenit_uint;
#else
#include <cmath>
#include <cstdint>
#define BRENIT_INLINE inline
// Lane functions compile into each vector variant that calls them.
#define BRENIT_LANES inline __attribute__((always_inline))
#define BRENIT_CONSTANT static constexpr
typedef std::uint32_t brenit_uint;
// The maths functions of the model, under the names Metal gives them.
namespace brenit {
using std::abs;
using std::atan2;
using std::exp;
using std::exp2;
using std::floor;
using std::isfinite;
using std::log2;
using std::pow;
using std::sqrt;
} // namespace brenit
#endif

namespace brenit {
// The mask and records of each lane type the model is written over.
template <class L> struct LaneTypes;
} // namespace brenit

#ifndef __METAL_VERSION__
#include "Lanes.h" // the CPU's eight-lane type
#endif

namespace brenit {

struct V3 {
    float x;
    float y;
    float z;
};

// One pixel of a host float RGBA image.
struct Pixel {
    float r;
    float g;
    float b;
    float a;
};

// ---- named modes: the integers stored in Params and in saved projects ----
enum Encoding : int {
    encodingRec709 = 0,     // Rec.709 / Gamma 2.4
    encodingSrgb = 1,       // sRGB
    encodingLinear709 = 2,  // Linear / Rec.709
    encodingDavinci = 3,    // DaVinci Wide Gamut / Intermediate
    encodingAcescct = 4,    // ACEScct / AP1
    encodingAcescg = 5,     // ACEScg / linear AP1
    encodingLinear2020 = 6, // Linear / Rec.2020
    encodingAuto = 7,       // the control only: settled from the host before a render
};
enum View : int {
    viewResult = 0,
    viewContribution = 1,
    viewSources = 2,
    viewDifference = 3,
    viewCompare = 4,
    viewTransported = 5,
};
enum Mode : int { modeBalanced = 0, modeAdditive = 1 };
enum Boundary : int { boundaryExtend = 0, boundaryBlack = 1 };
enum Quality : int { qualityDraft = 0, qualityStandard = 1, qualityHigh = 2, qualityPrecise = 3 };
enum MaskRole : int { maskReceiving = 0, maskSources = 1, maskBoth = 2 };
enum MaskChannel : int { maskAlpha = 0, maskRed = 1, maskLuminance = 2 };
enum Processing : int { processingCpu = 0, processingAuto = 1, processingMetal = 2 };

// Look settings of one render; copied byte for byte into the GPU's constant
// buffer, so the order and widths of the fields are binding.
struct Params {
    int space = 0;
    int view = 0;
    int mode = 0;
    int premult = 0;
    int boundary = 0;
    int invertMask = 0;
    int maskRole = 0;
    int quality = qualityHigh;
    int maskChannel = 0;
    float amount = 0.65f;
    float size = 1.0f;
    float character = 0.32f;
    float warmth = 0.5f;
    float highlights = 0.35f;
    float bloom = 0.0f;
    float coreRadius = 4.0f;
    float tailRatio = 4.0f;
    float bloomRadius = 36.0f;
    float threshold = 1.0f;
    float knee = 3.0f;
    float sourceColor = 0.25f;
    float greenSpread = 0.6f;
    float blueResponse = 0.012f;
    float coreProtect = 0.65f;
    float skinProtect = 0.0f;
    float shadowProtect = 0.0f;
    float shadowStop = -5.0f;
    float squeeze = 1.0f;
    float split = 0.5f;
    float mix = 1.0f;
    float grain = 0.0f;
    float grainSize = 1.0f;
    int grainSeed = 17;
    int grainAnimate = 1;
    brenit_uint grainFrame = 0;
};

static_assert(sizeof(V3) == 12, "V3 is three floats");
static_assert(sizeof(Pixel) == 16, "Pixel matches one host RGBA float pixel");
static_assert(sizeof(Params) == 140, "Params is shared byte for byte with the GPU");

// ---- lanes ----
// The model below is written once over a lane type L: float in the GPU
// program and in the functions of one pixel, eight pixels at a time on the
// CPU. Per-pixel decisions are masks and selects, so every lane runs the same
// operations; decisions on the settings alone stay branches.
template <> struct LaneTypes<float> {
    typedef bool Mask;
    typedef V3 Colour;
    typedef Pixel Rgba;
};
template <class L> using MaskOf = typename LaneTypes<L>::Mask;
template <class L> using ColourOf = typename LaneTypes<L>::Colour;
template <class L> using RgbaOf = typename LaneTypes<L>::Rgba;

BRENIT_INLINE float pick(bool m, float a, float b) { return m ? a : b; }
BRENIT_INLINE bool both(bool a, bool b) { return a && b; }
BRENIT_INLINE bool either(bool a, bool b) { return a || b; }
BRENIT_INLINE bool invert(bool a) { return !a; }

// ---- small functions ----

// Written out so both targets treat NaN alike: a NaN first argument yields b.
BRENIT_INLINE float minf(float a, float b) { return a < b ? a : b; }
BRENIT_INLINE float maxf(float a, float b) { return a > b ? a : b; }

template <class L> BRENIT_LANES L sat(L x) { return minf(maxf(x, 0.0f), 1.0f); }
BRENIT_INLINE float sat(float x) { return sat<float>(x); }

template <class L> BRENIT_LANES L smooth(float a, float b, L x) {
    L t = sat((x - a) / maxf(1e-8f, b - a));
    return t * t * (3.0f - 2.0f * t);
}
BRENIT_INLINE float smooth(float a, float b, float x) { return smooth<float>(a, b, x); }

template <class L> BRENIT_LANES ColourOf<L> mix3(ColourOf<L> a, ColourOf<L> b, float t) {
    return ColourOf<L>{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}
BRENIT_INLINE V3 mix3(V3 a, V3 b, float t) { return mix3<float>(a, b, t); }

template <class L> BRENIT_LANES ColourOf<L> scale3(ColourOf<L> v, L k) {
    return ColourOf<L>{v.x * k, v.y * k, v.z * k};
}
BRENIT_INLINE V3 scale3(V3 v, float k) { return scale3<float>(v, k); }

// Each channel of a where m holds, else of b.
template <class L> BRENIT_LANES ColourOf<L> pick3(MaskOf<L> m, ColourOf<L> a, ColourOf<L> b) {
    return ColourOf<L>{pick(m, a.x, b.x), pick(m, a.y, b.y), pick(m, a.z, b.z)};
}
template <class L> BRENIT_LANES ColourOf<L> keptOrBlack(MaskOf<L> m, ColourOf<L> c) {
    return ColourOf<L>{pick(m, c.x, 0.0f), pick(m, c.y, 0.0f), pick(m, c.z, 0.0f)};
}

// Power that keeps the sign, for odd transfer curves and the OKLab cube root.
template <class L> BRENIT_LANES L spow(L x, float p) {
    L r = pow(abs(x), p);
    return pick(x < 0.0f, -r, r);
}
BRENIT_INLINE float spow(float x, float p) { return spow<float>(x, p); }

template <class L> BRENIT_LANES ColourOf<L> colourOf(RgbaOf<L> p) { return ColourOf<L>{p.r, p.g, p.b}; }
BRENIT_INLINE V3 rgb(Pixel p) { return colourOf<float>(p); }

template <class L> BRENIT_LANES MaskOf<L> finite3(ColourOf<L> v) {
    return both(both(isfinite(v.x), isfinite(v.y)), isfinite(v.z));
}
BRENIT_INLINE bool finite3(V3 v) { return finite3<float>(v); }
template <class L> BRENIT_LANES MaskOf<L> finite4(RgbaOf<L> p) {
    return both(both(isfinite(p.r), isfinite(p.g)), both(isfinite(p.b), isfinite(p.a)));
}
BRENIT_INLINE bool finite4(Pixel p) { return finite4<float>(p); }

// ---- encodings ----
// A segment the curve does not take gets a harmless argument (1, or 0 for
// exp2), so no lane leaves the domain of its pow, exp2 or log2.

template <class L> BRENIT_LANES L decode(L x, int space) {
    switch (space) {
    case encodingRec709:
        return spow(x, 2.4f);
    case encodingSrgb: {
        L a = abs(x);
        MaskOf<L> linear = a <= 0.04045f;
        L v = pick(linear, a / 12.92f, pow(pick(linear, 1.0f, (a + 0.055f) / 1.055f), 2.4f));
        return pick(x < 0.0f, -v, v);
    }
    case encodingDavinci: { // the exponent clamp keeps a finite input finite
        MaskOf<L> linear = x <= 0.02740668f;
        return pick(linear, x / 10.44426855f, exp2(pick(linear, 0.0f, minf(80.0f, x / 0.07329248f - 7.0f))) - 0.0075f);
    }
    case encodingAcescct: {
        MaskOf<L> linear = x <= 0.155251141552511f;
        return pick(linear, (x - 0.0729055341958355f) / 10.5402377416545f,
                    exp2(pick(linear, 0.0f, minf(80.0f, x * 17.52f - 9.72f))));
    }
    default:
        return x;
    }
}
BRENIT_INLINE float decode(float x, int space) { return decode<float>(x, space); }

template <class L> BRENIT_LANES L encode(L x, int space) {
    switch (space) {
    case encodingRec709:
        return spow(x, 1.0f / 2.4f);
    case encodingSrgb: {
        L a = abs(x);
        MaskOf<L> linear = a <= 0.0031308f;
        L v = pick(linear, a * 12.92f, 1.055f * pow(pick(linear, 1.0f, a), 1.0f / 2.4f) - 0.055f);
        return pick(x < 0.0f, -v, v);
    }
    case encodingDavinci: { // negatives stay on the linear segment, so log2 never sees x <= 0
        MaskOf<L> linear = x <= 0.00262409f;
        return pick(linear, x * 10.44426855f, (log2(pick(linear, 1.0f, x + 0.0075f)) + 7.0f) * 0.07329248f);
    }
    case encodingAcescct: {
        MaskOf<L> linear = x <= 0.0078125f;
        return pick(linear, x * 10.5402377416545f + 0.0729055341958355f,
                    (log2(pick(linear, 1.0f, x)) + 9.72f) / 17.52f);
    }
    default:
        return x;
    }
}
BRENIT_INLINE float encode(float x, int space) { return encode<float>(x, space); }

// ---- gamut ----

// Three rows; applied as three dot products.
struct M3 {
    V3 r0;
    V3 r1;
    V3 r2;
};

template <class L> BRENIT_LANES ColourOf<L> mul(M3 m, ColourOf<L> v) {
    return ColourOf<L>{m.r0.x * v.x + m.r0.y * v.y + m.r0.z * v.z, m.r1.x * v.x + m.r1.y * v.y + m.r1.z * v.z,
                       m.r2.x * v.x + m.r2.y * v.y + m.r2.z * v.z};
}
BRENIT_INLINE V3 mul(M3 m, V3 v) { return mul<float>(m, v); }

BRENIT_INLINE M3 identityM3() { return M3{V3{1.0f, 0.0f, 0.0f}, V3{0.0f, 1.0f, 0.0f}, V3{0.0f, 0.0f, 1.0f}}; }

BRENIT_INLINE M3 gamutToRec2020(int space) {
    switch (space) {
    case encodingRec709:
    case encodingSrgb:
    case encodingLinear709: // Rec.709
        return M3{V3{0.62740389593f, 0.32928303838f, 0.04331306569f},
                  V3{0.06909728936f, 0.91954039508f, 0.01136231557f},
                  V3{0.01639143888f, 0.08801330788f, 0.89559525325f}};
    case encodingDavinci: // DaVinci Wide Gamut
        return M3{V3{1.13030218132f, -0.02039285231f, -0.10990932901f},
                  V3{-0.02554705708f, 1.31084931757f, -0.28530226049f},
                  V3{-0.09259860681f, -0.16465302158f, 1.25725162839f}};
    case encodingAcescct:
    case encodingAcescg: // AP1, ACES white adapted to D65 (Bradford)
        return M3{V3{1.02582474767f, -0.02005319084f, -0.00577155683f},
                  V3{-0.00223436952f, 1.00458650189f, -0.00235213237f},
                  V3{-0.00501335147f, -0.02529007181f, 1.03030342328f}};
    default:
        return identityM3();
    }
}

BRENIT_INLINE M3 gamutFromRec2020(int space) {
    switch (space) {
    case encodingRec709:
    case encodingSrgb:
    case encodingLinear709:
        return M3{V3{1.66049100211f, -0.58764113879f, -0.07284986332f},
                  V3{-0.12455047452f, 1.13289989713f, -0.00834942260f},
                  V3{-0.01815076335f, -0.10057889801f, 1.11872966136f}};
    case encodingDavinci:
        return M3{V3{0.89211212095f, 0.02436917587f, 0.08351870318f},
                  V3{0.03261660176f, 0.78613751690f, 0.18124588133f},
                  V3{0.06997705119f, 0.10474949190f, 0.82527345691f}};
    case encodingAcescct:
    case encodingAcescg:
        return M3{V3{0.97489497792f, 0.01959910864f, 0.00550591344f},
                  V3{0.00217956280f, 0.99553546889f, 0.00228496831f},
                  V3{0.00479723968f, 0.02453201663f, 0.97067074368f}};
    default:
        return identityM3();
    }
}

// Rec.2020 itself skips the product, so its values pass bit for bit.
template <class L> BRENIT_LANES ColourOf<L> toRec2020(ColourOf<L> v, int space) {
    return space == encodingLinear2020 ? v : mul<L>(gamutToRec2020(space), v);
}
BRENIT_INLINE V3 toRec2020(V3 v, int space) { return toRec2020<float>(v, space); }
template <class L> BRENIT_LANES ColourOf<L> fromRec2020(ColourOf<L> v, int space) {
    return space == encodingLinear2020 ? v : mul<L>(gamutFromRec2020(space), v);
}
BRENIT_INLINE V3 fromRec2020(V3 v, int space) { return fromRec2020<float>(v, space); }

BRENIT_INLINE V3 toLinear(V3 v, int space) {
    return toRec2020(V3{decode(v.x, space), decode(v.y, space), decode(v.z, space)}, space);
}

BRENIT_INLINE V3 fromLinear(V3 v, int space) {
    V3 g = fromRec2020(v, space);
    return V3{encode(g.x, space), encode(g.y, space), encode(g.z, space)};
}

// ---- analysis and emission ----

template <class L> BRENIT_LANES L luminance(ColourOf<L> v) {
    return 0.262700212f * v.x + 0.677998072f * v.y + 0.059301716f * v.z;
}
BRENIT_INLINE float luminance(V3 v) { return luminance<float>(v); }

// Stops above 18 percent grey; the floor keeps log2 finite for black.
template <class L> BRENIT_LANES L stopsOf(L level) { return log2(maxf(level, 1e-12f) / 0.18f); }
BRENIT_INLINE float stopsOf(float level) { return stopsOf<float>(level); }

BRENIT_INLINE bool isResultView(Params params) { return params.view == viewResult || params.view == viewCompare; }

// analyze runs in two steps around the decoding curve, which the CPU takes a
// row at a time. First the straight colour to decode: zero for a non-finite
// pixel, and for a transparent one when unpremultiplying.
template <class L> BRENIT_LANES ColourOf<L> straightColour(RgbaOf<L> p, Params params) {
    ColourOf<L> c = colourOf<L>(p);
    if (params.premult == 1) {
        L alpha = sat(p.a);
        c = keptOrBlack<L>(alpha > 1e-7f, scale3<L>(c, 1.0f / alpha));
    }
    return keptOrBlack<L>(finite4<L>(p), c);
}

// The clamped alpha of a source pixel; zero when any component is not finite.
template <class L> BRENIT_LANES L analyzedAlpha(RgbaOf<L> p) { return pick(finite4<L>(p), sat(p.a), 0.0f); }

// Then the analysed pixel from the decoded colour: linear Rec.2020, zero
// where it is not finite.
template <class L> BRENIT_LANES RgbaOf<L> analyzed(RgbaOf<L> p, ColourOf<L> decoded, int space) {
    ColourOf<L> c = toRec2020<L>(decoded, space);
    c = keptOrBlack<L>(both(finite4<L>(p), finite3<L>(c)), c);
    return RgbaOf<L>{c.x, c.y, c.z, analyzedAlpha<L>(p)};
}

// Linear Rec.2020 straight colour and clamped alpha.
BRENIT_INLINE Pixel analyze(Pixel p, Params params) {
    V3 c = straightColour<float>(p, params);
    return analyzed<float>(p, V3{decode(c.x, params.space), decode(c.y, params.space), decode(c.z, params.space)},
                           params.space);
}

// emission runs in steps around the stops: the level whose stops gate the
// light, the weight of the light (gate, alpha and matte), and the light.
template <class L> BRENIT_LANES ColourOf<L> emittingColour(RgbaOf<L> linear) {
    return ColourOf<L>{maxf(linear.r, 0.0f), maxf(linear.g, 0.0f), maxf(linear.b, 0.0f)};
}
template <class L> BRENIT_LANES L peakOf(ColourOf<L> v) { return maxf(v.x, maxf(v.y, v.z)); }

template <class L> BRENIT_LANES L emissionLevel(RgbaOf<L> linear) {
    ColourOf<L> v = emittingColour<L>(linear);
    return 0.5f * peakOf<L>(v) + 0.5f * maxf(0.0f, luminance<L>(v));
}

template <class L> BRENIT_LANES L emissionWeight(L alpha, L stops, L mask, Params params) {
    L gate = (1.0f - params.highlights) + params.highlights * smooth(params.threshold - 0.5f * params.knee,
                                                                     params.threshold + 0.5f * params.knee, stops);
    return gate * alpha * mask;
}

template <class L> BRENIT_LANES ColourOf<L> emittedLight(RgbaOf<L> linear, L weight, Params params) {
    ColourOf<L> v = emittingColour<L>(linear);
    L peak = peakOf<L>(v);
    return scale3<L>(mix3<L>(v, ColourOf<L>{peak, peak, peak}, params.sourceColor), weight);
}

BRENIT_INLINE V3 emission(Pixel linear, Params params, float mask) {
    float weight = emissionWeight<float>(linear.a, stopsOf(emissionLevel<float>(linear)), mask, params);
    return emittedLight<float>(linear, weight, params);
}

// ---- matte ----

// Mattes are data: never decoded or unpremultiplied.
BRENIT_INLINE float matteValue(Pixel p, int components, Params params) {
    float v = p.a;
    if (components != 1 && params.maskChannel == maskRed) {
        v = p.r;
    } else if (components != 1 && params.maskChannel == maskLuminance) {
        v = 0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b;
    }
    v = isfinite(v) ? sat(v) : 0.0f;
    return params.invertMask == 1 ? 1.0f - v : v;
}

// Which of emission and reception the matte shapes.
BRENIT_INLINE bool matteShapesSources(Params params) {
    return params.maskRole == maskSources || params.maskRole == maskBoth;
}
BRENIT_INLINE bool matteShapesReceiving(Params params) {
    return params.maskRole == maskReceiving || params.maskRole == maskBoth;
}

BRENIT_INLINE float sourceMask(float matte, Params params) { return matteShapesSources(params) ? matte : 1.0f; }

BRENIT_INLINE float destinationMask(float matte, Params params) { return matteShapesReceiving(params) ? matte : 1.0f; }

// ---- protections ----

// OKLab of a linear Rec.709 colour.
BRENIT_INLINE V3 oklab(V3 rec709) {
    M3 m1 = M3{V3{0.4122214708f, 0.5363325363f, 0.0514459929f}, V3{0.2119034982f, 0.6806995451f, 0.1073969566f},
               V3{0.0883024619f, 0.2817188376f, 0.6299787005f}};
    M3 m2 = M3{V3{0.2104542553f, 0.793617785f, -0.0040720468f}, V3{1.9779984951f, -2.428592205f, 0.4505937099f},
               V3{0.0259040371f, 0.7827717662f, -0.808675766f}};
    V3 lms = mul(m1, rec709);
    float third = 1.0f / 3.0f;
    return mul(m2, V3{spow(lms.x, third), spow(lms.y, third), spow(lms.z, third)});
}

// Full weight within 18 degrees of a 48-degree OKLab hue, none beyond 48
// degrees from it, faded in and out by relative chroma. Its hue angle has no
// lane version: the CPU takes it a pixel at a time.
BRENIT_INLINE float skinWeight(V3 colour) {
    V3 lab = oklab(fromRec2020(colour, encodingLinear709));
    if (abs(lab.y) + abs(lab.z) < 1e-10f) return 0.0f; // hue undefined
    float hue = atan2(lab.z, lab.y) * 57.295779513f;
    float chroma = sqrt(lab.y * lab.y + lab.z * lab.z) / maxf(0.08f, abs(lab.x));
    return (1.0f - smooth(18.0f, 48.0f, abs(hue - 48.0f))) * smooth(0.025f, 0.07f, chroma) *
           (1.0f - smooth(0.45f, 0.7f, chroma));
}

// The factor skin protection leaves of the effect on a linear colour.
BRENIT_INLINE float skinFactor(V3 colour, Params params) {
    return params.skinProtect > 0.0f ? 1.0f - params.skinProtect * skinWeight(colour) : 1.0f;
}

// The skin factor times what shadow protection leaves at these stops.
template <class L> BRENIT_LANES L protectionOf(L skin, L stops, Params params) {
    L shadow = smooth(params.shadowStop - 1.0f, params.shadowStop + 1.0f, stops);
    return skin * (1.0f - params.shadowProtect * (1.0f - shadow));
}

BRENIT_INLINE float protection(V3 colour, Params params) {
    return protectionOf<float>(skinFactor(colour, params), stopsOf(luminance(colour)), params);
}

// ---- composite ----

template <class L> BRENIT_LANES L contributionChannel(L halo, L source, float gain, Params params) {
    halo = maxf(halo, 0.0f); // rounding cannot make transported energy negative
    if (params.mode == modeAdditive) return halo;
    L d = (halo - gain * source) / (1.0f + gain);
    return pick(d < 0.0f, d * (1.0f - params.coreProtect), d);
}

// Change to add in linear light.
template <class L>
BRENIT_LANES ColourOf<L> contribution(ColourOf<L> halo, ColourOf<L> source, V3 gains, Params params) {
    return ColourOf<L>{contributionChannel(halo.x, source.x, gains.x, params),
                       contributionChannel(halo.y, source.y, gains.y, params),
                       contributionChannel(halo.z, source.z, gains.z, params)};
}
BRENIT_INLINE V3 contribution(V3 halo, V3 source, V3 gains, Params params) {
    return contribution<float>(halo, source, gains, params);
}

// What the compositing rule needs of one pixel (or lane) besides the settings.
template <class L> struct FinishingOf {
    RgbaOf<L> original; // the source pixel as stored
    RgbaOf<L> linear;   // analysed: linear Rec.2020 straight colour, clamped alpha
    ColourOf<L> source; // the light it emits
    ColourOf<L> halo;   // the light it receives
    V3 gains;           // the gains of the three channel kernels
    L destination;      // how much of the effect it receives (matte and frame)
    L u;                // horizontal position in the frame, 0..1
    L noise;            // the grain value, 0 when there is none
};
typedef FinishingOf<float> Finishing;

// What composite carries across the encoding curve.
template <class L> struct Composed {
    ColourOf<L> v;      // the shown colour in the input gamut, then encoded
    L alpha;            // the analysed alpha, for premultiplying
    MaskOf<L> original; // the result is the source pixel as stored
    MaskOf<L> cleared;  // the result is (0, 0, 0, 0)
};

// composite up to the encoding curve, with the protection of the pixel
// (protectionOf its linear colour).
template <class L> BRENIT_LANES Composed<L> composeLinear(FinishingOf<L> f, L protect, Params params) {
    ColourOf<L> lin = colourOf<L>(f.linear);
    // Hidden colour under zero alpha is kept, and none is created.
    MaskOf<L> kept = f.linear.a <= 1e-7f;
    // Left of the split Compare shows the source; nothing computed below
    // would change that.
    if (params.view == viewCompare) kept = either(kept, f.u < params.split);
    ColourOf<L> d = scale3<L>(contribution<L>(f.halo, f.source, f.gains, params), protect * f.destination);
    bool result = isResultView(params);
    if (result && params.grain == 0.0f) kept = either(kept, both(both(d.x == 0.0f, d.y == 0.0f), d.z == 0.0f));
    ColourOf<L> v = ColourOf<L>{lin.x + d.x, lin.y + d.y, lin.z + d.z};
    if (result && params.grain > 0.0f) {
        L level = maxf(0.0f, luminance<L>(v));
        L k = 1.0f + f.noise * params.grain * 0.085f * sqrt(0.18f / (level + 0.18f)) * f.destination;
        v = pick3<L>(level > 0.0f, scale3<L>(v, k), v);
    }
    if (params.view == viewContribution) {
        v = ColourOf<L>{maxf(d.x, 0.0f), maxf(d.y, 0.0f), maxf(d.z, 0.0f)};
    } else if (params.view == viewSources) {
        v = f.source;
    } else if (params.view == viewDifference) {
        v = ColourOf<L>{0.18f + 5.0f * d.x, 0.18f + 5.0f * d.y, 0.18f + 5.0f * d.z};
    } else if (params.view == viewTransported) {
        v = f.halo;
    }
    MaskOf<L> broken = invert(finite4<L>(f.original));
    return Composed<L>{fromRec2020<L>(v, params.space), f.linear.a, either(kept, broken), broken};
}

// composite after the encoding curve: one output pixel in the input encoding.
template <class L> BRENIT_LANES RgbaOf<L> composeEncoded(Composed<L> c, RgbaOf<L> original, Params params) {
    ColourOf<L> v = c.v;
    if (params.premult == 1) v = scale3<L>(v, c.alpha);
    if (isResultView(params)) v = mix3<L>(colourOf<L>(original), v, params.mix);
    // Checked last: the mix of two finite values near the float limit can overflow.
    MaskOf<L> shown = both(invert(c.original), finite3<L>(v));
    ColourOf<L> kept = keptOrBlack<L>(invert(c.cleared), colourOf<L>(original));
    L alpha = pick(c.cleared, 0.0f, original.a);
    return RgbaOf<L>{pick(shown, v.x, kept.x), pick(shown, v.y, kept.y), pick(shown, v.z, kept.z),
                     pick(shown, original.a, alpha)};
}

BRENIT_INLINE Pixel encodeComposed(Composed<float> c, Pixel original, Params params) {
    c.v = V3{encode(c.v.x, params.space), encode(c.v.y, params.space), encode(c.v.z, params.space)};
    return composeEncoded<float>(c, original, params);
}

// One output pixel in the input encoding.
BRENIT_INLINE Pixel composite(Finishing f, Params params) {
    return encodeComposed(composeLinear<float>(f, protection(rgb(f.linear), params), params), f.original, params);
}

// ---- finishing rule ----
// Both engines finish a frame pixel the same way: the caller reads `original`
// and the matte, analyses (or reuses the analysed pixel and its emission),
// asks needsGrain and fetches the noise only then, and calls finishPixel.
// Window pixels outside the frame are (0, 0, 0, 0) and never get here.

// Horizontal position of a pixel centre in the frame, 0..1, from its
// frame-relative column.
template <class L> BRENIT_LANES L framePositionOf(L column, int frameWidth) {
    return (column + 0.5f) / float(frameWidth);
}
BRENIT_INLINE float framePosition(int x, int frameX1, int frameWidth) {
    return framePositionOf<float>(float(x - frameX1), frameWidth);
}

// Grain is laid on the result views only.
BRENIT_INLINE bool grainInView(Params params) { return params.grain > 0.0f && isResultView(params); }

BRENIT_INLINE bool needsGrain(Pixel original, Pixel linear, float u, Params params) {
    return grainInView(params) && linear.a > 1e-7f && finite4(original) &&
           !(params.view == viewCompare && u < params.split);
}

// composite up to the encoding curve, where a result view outside the
// receiving matte keeps the source as stored.
template <class L> BRENIT_LANES Composed<L> finishLinear(FinishingOf<L> f, L protect, Params params) {
    Composed<L> c = composeLinear<L>(f, protect, params);
    if (isResultView(params)) {
        MaskOf<L> outside = f.destination == 0.0f;
        c.original = either(c.original, outside);
        c.cleared = both(c.cleared, invert(outside));
    }
    return c;
}

BRENIT_INLINE Pixel finishPixel(Finishing f, Params params) {
    return encodeComposed(finishLinear<float>(f, protection(rgb(f.linear), params), params), f.original, params);
}
// ---- grain ----
// A lattice of pseudo-random coefficients smoothed by a cubic B-spline and
// averaged analytically over each pixel's footprint, so fine grain does not
// alias and keeps its layout across proxy scales. composite receives grainAt
// as its noise. Lattice indices and the hash wrap around in 32-bit unsigned
// arithmetic.

BRENIT_INLINE brenit_uint grainHash(brenit_uint x) {
    x = x ^ (x >> 16);
    x = x * 0x7feb352du;
    x = x ^ (x >> 15);
    x = x * 0x846ca68bu;
    return x ^ (x >> 16);
}

// Four centred uniform bytes, scaled to a variance of about one.
BRENIT_INLINE float grainCoefficient(int x, int y, brenit_uint seed) {
    brenit_uint h = grainHash((brenit_uint(x) * 73856093u) ^ (brenit_uint(y) * 19349663u) ^ seed);
    int sum = int(h & 255u) + int((h >> 8) & 255u) + int((h >> 16) & 255u) + int(h >> 24);
    return float(sum - 510) * 0.006765875f;
}

// Integral of the cubic B-spline (support -2 to 2) up to x.
BRENIT_INLINE float grainCDF(float x) {
    float a = abs(x);
    float f = 1.0f;
    if (a < 1.0f) {
        f = 0.5f + 0.6666667f * a - a * a * a / 3.0f + a * a * a * a / 8.0f;
    } else if (a < 2.0f) {
        float t = 2.0f - a;
        f = 1.0f - t * t * t * t / 24.0f;
    }
    return x < 0.0f ? 1.0f - f : f;
}

// Mean of the B-spline over a box of width `extent` centred at `center`.
BRENIT_INLINE float grainWeight(float center, float extent) {
    return maxf((grainCDF(center + 0.5f * extent) - grainCDF(center - 0.5f * extent)) / extent, 0.0f);
}

// Lattice cells, relative to the cell of f, that a footprint of width
// `extent` around f can reach through the spline's support.
BRENIT_INLINE int grainFirstCell(float f, float extent) { return int(floor(f - 0.5f * extent - 2.0f)); }
BRENIT_INLINE int grainLastCell(float f, float extent) { return int(floor(f + 0.5f * extent + 2.0f)); }

// The coefficients as the hash gives them. The CPU may read the same values
// from a table it filled with grainCoefficient; the sums are identical.
struct GrainLattice {
    brenit_uint seed;
    float at(int x, int y) const { return grainCoefficient(x, y, seed); }
};

// Lattice row j of one field evaluation: coefficients weighted by column.
template <class Lattice> BRENIT_INLINE float grainRowOf(float fx, int ix, int iy, int j, float dx, Lattice lattice) {
    float row = 0.0f;
    int last = grainLastCell(fx, dx);
    for (int i = grainFirstCell(fx, dx); i <= last; ++i) {
        float wx = grainWeight(fx - float(i), dx);
        if (wx > 0.0f) row = row + wx * lattice.at(ix + i, iy + j);
    }
    return row;
}

// One octave averaged over a dx by dy footprint centred at (x, y). Local
// coordinates keep the precision far from the origin; 315 / 151 restores unit
// variance for a point sample, while larger footprints stay smoother. Small
// footprints compute their column weights once; the terms and their order
// are those of grainRow either way.
template <class Lattice> BRENIT_INLINE float grainFieldOf(float x, float y, float dx, float dy, Lattice lattice) {
    float ix = floor(x);
    float iy = floor(y);
    float fx = x - ix;
    float fy = y - iy;
    int first = grainFirstCell(fx, dx);
    int columns = grainLastCell(fx, dx) - first + 1;
    bool cached = columns <= 12; // footprints of up to about 7 cells
    float weights[12];
    for (int n = 0; cached && n < columns; ++n) weights[n] = grainWeight(fx - float(first + n), dx);
    float sum = 0.0f;
    int last = grainLastCell(fy, dy);
    for (int j = grainFirstCell(fy, dy); j <= last; ++j) {
        float wy = grainWeight(fy - float(j), dy);
        if (wy == 0.0f) continue;
        float row = 0.0f;
        if (cached) {
            for (int n = 0; n < columns; ++n) {
                float wx = weights[n];
                if (wx > 0.0f) row = row + wx * lattice.at(int(ix) + first + n, int(iy) + j);
            }
        } else {
            row = grainRowOf(fx, int(ix), int(iy), j, dx, lattice);
        }
        sum = sum + wy * row;
    }
    return sum * 2.0860927f;
}

BRENIT_INLINE float grainField(float x, float y, float dx, float dy, brenit_uint seed) {
    return grainFieldOf(x, y, dx, dy, GrainLattice{seed});
}

// Seed of the first octave; the second uses it XOR grainOctaveSalt.
BRENIT_INLINE brenit_uint grainSeedOf(Params params) {
    brenit_uint frame = params.grainAnimate == 1 ? params.grainFrame : 0u;
    return grainHash(brenit_uint(params.grainSeed) ^ grainHash(frame));
}

BRENIT_CONSTANT brenit_uint grainOctaveSalt = 0xa511e9b3u;

// Lattice position of the centre of frame-relative pixel x.
BRENIT_INLINE float grainCentre(int x, float step) { return (float(x) + 0.5f) * step; }

// Where an octave samples the lattice: a pixel centre (x, y) in lattice units
// maps to (x * scale + offsetX, y * scale + offsetY), its footprint to scale
// times its own. The second octave is 0.53 times as coarse.
struct GrainOctave {
    float scale;
    float offsetX;
    float offsetY;
};
BRENIT_CONSTANT GrainOctave grainFine = {1.0f, 0.371f, 0.719f};
BRENIT_CONSTANT GrainOctave grainCoarse = {0.53f, 0.193f, 0.431f};

// The two octaves mixed; 0.9^2 + 0.435889894^2 = 1.
BRENIT_INLINE float grainOctaves(float first, float second) { return 0.9f * first + 0.435889894f * second; }

// The noise of frame-relative pixel (x, y) for footprint (dx, dy), with the
// lattices of the two octaves: the one place the noise is summed. Callers
// supply the lattice (hashed, tabulated, or polling an abort).
template <class Lattice>
BRENIT_INLINE float grainAtOf(int x, int y, float dx, float dy, Lattice first, Lattice second) {
    float xx = grainCentre(x, dx);
    float yy = grainCentre(y, dy);
    GrainOctave f = grainFine;
    GrainOctave c = grainCoarse;
    return grainOctaves(
        grainFieldOf(xx * f.scale + f.offsetX, yy * f.scale + f.offsetY, dx * f.scale, dy * f.scale, first),
        grainFieldOf(xx * c.scale + c.offsetX, yy * c.scale + c.offsetY, dx * c.scale, dy * c.scale, second));
}

BRENIT_INLINE float grainAt(int x, int y, float dx, float dy, Params params) {
    brenit_uint seed = grainSeedOf(params);
    return grainAtOf(x, y, dx, dy, GrainLattice{seed}, GrainLattice{seed ^ grainOctaveSalt});
}

} // namespace brenit

#endif
