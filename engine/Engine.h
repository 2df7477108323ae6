// CPU engine interface: image views, frame geometry and the guards that every
// stage relies on.
#pragma once

#include "Shared.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace brenit {

static_assert(offsetof(Params, space) == 0);
static_assert(offsetof(Params, maskChannel) == 32);
static_assert(offsetof(Params, amount) == 36);
static_assert(offsetof(Params, split) == 112);
static_assert(offsetof(Params, mix) == 116);
static_assert(offsetof(Params, grain) == 120);
static_assert(offsetof(Params, grainSize) == 124);
static_assert(offsetof(Params, grainSeed) == 128);
static_assert(offsetof(Params, grainAnimate) == 132);
static_assert(offsetof(Params, grainFrame) == 136);

// Thrown by value when the host asks a render to stop; never an error. Its type
// information is exported so that hosts and tests can catch it by type.
class __attribute__((visibility("default"))) Cancelled {};

// Half-open integer pixel rectangle, y growing upward.
struct Rect {
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
};

inline Rect intersection(Rect a, Rect b) {
    return Rect{a.x1 > b.x1 ? a.x1 : b.x1, a.y1 > b.y1 ? a.y1 : b.y1, a.x2 < b.x2 ? a.x2 : b.x2,
                a.y2 < b.y2 ? a.y2 : b.y2};
}
inline bool isEmpty(Rect r) { return r.x2 <= r.x1 || r.y2 <= r.y1; }
inline bool contains(Rect outer, Rect inner) {
    return inner.x1 >= outer.x1 && inner.y1 >= outer.y1 && inner.x2 <= outer.x2 && inner.y2 <= outer.y2;
}

// Borrowed view of host pixel memory; valid for one render.
struct Image {
    float* data = nullptr; // pixel (bounds.x1, bounds.y1)
    Rect bounds;
    std::int64_t rowBytes = 0;   // may be negative
    std::int32_t components = 4; // 4 RGBA, 1 single channel
};

struct Geometry {
    Rect frame;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float pixelAspect = 1.0f;
};

// The largest frame side in pixels: of every image, window and transform.
inline constexpr int maxFrameExtent = 32768;

// The development memory budget: the most pixels one frame-sized working
// buffer may hold.
inline constexpr std::int64_t budgetPixels = 134217728;

// Throws std::invalid_argument when the layout is unusable.
void validate(const Image& image);

// The model's ranges, the one place they are written: sanitize clamps to them
// and the plug-in describes its controls with them. Defaults are Params{}.
struct FloatRange {
    float Params::*field;
    float minimum;
    float maximum;
};
struct IntRange {
    int Params::*field;
    int minimum;
    int maximum;
    bool flag; // any non-zero value means 1
};
inline constexpr FloatRange floatRanges[] = {
    {&Params::amount, 0.0f, 4.0f},        {&Params::size, 0.1f, 8.0f},          {&Params::character, 0.0f, 1.0f},
    {&Params::warmth, 0.0f, 1.0f},        {&Params::highlights, 0.0f, 1.0f},    {&Params::bloom, 0.0f, 4.0f},
    {&Params::bloomRadius, 1.0f, 200.0f}, {&Params::grain, 0.0f, 1.0f},         {&Params::grainSize, 0.5f, 4.0f},
    {&Params::coreRadius, 0.25f, 24.0f},  {&Params::tailRatio, 1.0f, 12.0f},    {&Params::greenSpread, 0.2f, 1.5f},
    {&Params::blueResponse, 0.0f, 0.3f},  {&Params::squeeze, 0.25f, 4.0f},      {&Params::threshold, -8.0f, 12.0f},
    {&Params::knee, 0.1f, 12.0f},         {&Params::sourceColor, 0.0f, 1.0f},   {&Params::coreProtect, 0.0f, 1.0f},
    {&Params::skinProtect, 0.0f, 1.0f},   {&Params::shadowProtect, 0.0f, 1.0f}, {&Params::shadowStop, -12.0f, 2.0f},
    {&Params::mix, 0.0f, 1.0f},           {&Params::split, 0.0f, 1.0f},
};

inline constexpr IntRange intRanges[] = {
    {&Params::space, encodingRec709, encodingLinear2020, false},
    {&Params::view, viewResult, viewTransported, false},
    {&Params::mode, modeBalanced, modeAdditive, false},
    {&Params::premult, 0, 1, true},
    {&Params::boundary, boundaryExtend, boundaryBlack, false},
    {&Params::invertMask, 0, 1, true},
    {&Params::maskRole, maskReceiving, maskBoth, false},
    {&Params::quality, qualityDraft, qualityPrecise, false},
    {&Params::maskChannel, maskAlpha, maskLuminance, false},
    {&Params::grainSeed, 0, 1000000, false},
    {&Params::grainAnimate, 0, 1, true},
};

const FloatRange& rangeOf(float Params::*field);
const IntRange& rangeOf(int Params::*field);
Params sanitize(Params params);
bool isIdentity(const Params& params);

// Light moves: the transport kernels carry weight.
inline bool needsTransport(const Params& params) { return params.amount > 0.0f || params.bloom > 0.0f; }

// A render adds grain somewhere; an identity render returns the source as is.
inline bool grainShows(const Params& params) { return grainInView(params) && !isIdentity(params); }

// Starting points: the defaults with the look fields of one of five looks;
// indices outside 1 to 4 give the first.
Params preset(int index);

// The grain frame number of a render time: floor(time) modulo 2^32, 0 when the
// time is not finite.
std::uint32_t frameSeed(double time);

// Polled on the calling thread; true asks the render to stop. May be empty.
// Passed by reference everywhere.
using Abort = std::function<bool()>;

// Throws Cancelled when the abort callback asks to stop.
void poll(const Abort& abort);

// Joins the worker threads that the engine keeps parked between renders; the
// next render starts new ones. For the plug-in's unload, before the host may
// unload the library's code.
void releaseWorkers();

// Renders the window of one output frame on the CPU. The output is written only
// once everything has succeeded, so a failure or an abort leaves it untouched.
void renderCPU(const Image& source, const Image& output, const Image* matte, Rect window, Geometry geometry,
               Params params, const Abort& abort);

// Image read rule: outside the bounds a pixel is zero; a one-component image
// supplies its value as alpha.
inline Pixel readPixel(const Image& image, int x, int y) {
    if (x < image.bounds.x1 || x >= image.bounds.x2 || y < image.bounds.y1 || y >= image.bounds.y2)
        return Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    const char* row =
        reinterpret_cast<const char*>(image.data) + static_cast<std::int64_t>(y - image.bounds.y1) * image.rowBytes;
    const float* p =
        reinterpret_cast<const float*>(row) + static_cast<std::int64_t>(x - image.bounds.x1) * image.components;
    if (image.components == 1) return Pixel{0.0f, 0.0f, 0.0f, p[0]};
    return Pixel{p[0], p[1], p[2], p[3]};
}

inline float* pixelAddress(const Image& image, int x, int y) {
    char* row = reinterpret_cast<char*>(image.data) + static_cast<std::int64_t>(y - image.bounds.y1) * image.rowBytes;
    return reinterpret_cast<float*>(row) + static_cast<std::int64_t>(x - image.bounds.x1) * image.components;
}

} // namespace brenit
