#include "Engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace brenit {

void validate(const Image& image) {
    const auto fail = [] { throw std::invalid_argument("Unsupported or invalid float image layout"); };
    if (image.data == nullptr) fail();
    const std::int64_t width = std::int64_t{image.bounds.x2} - image.bounds.x1;
    const std::int64_t height = std::int64_t{image.bounds.y2} - image.bounds.y1;
    if (width < 1 || width > 32768 || height < 1 || height > 32768) fail();
    if (image.components != 4 && image.components != 1) fail();
    if (image.rowBytes == std::numeric_limits<std::int64_t>::min()) fail();
    const std::int64_t magnitude = image.rowBytes < 0 ? -image.rowBytes : image.rowBytes;
    if (magnitude < width * image.components * 4) fail();
    if (image.rowBytes % 4 != 0) fail();
}

const FloatRange floatRanges[23] = {
    {&Params::amount, 0.0f, 4.0f},        {&Params::size, 0.1f, 8.0f},          {&Params::character, 0.0f, 1.0f},
    {&Params::warmth, 0.0f, 1.0f},        {&Params::highlights, 0.0f, 1.0f},    {&Params::bloom, 0.0f, 4.0f},
    {&Params::bloomRadius, 1.0f, 200.0f}, {&Params::grain, 0.0f, 1.0f},         {&Params::grainSize, 0.5f, 4.0f},
    {&Params::coreRadius, 0.25f, 24.0f},  {&Params::tailRatio, 1.0f, 12.0f},    {&Params::greenSpread, 0.2f, 1.5f},
    {&Params::blueResponse, 0.0f, 0.3f},  {&Params::squeeze, 0.25f, 4.0f},      {&Params::threshold, -8.0f, 12.0f},
    {&Params::knee, 0.1f, 12.0f},         {&Params::sourceColor, 0.0f, 1.0f},   {&Params::coreProtect, 0.0f, 1.0f},
    {&Params::skinProtect, 0.0f, 1.0f},   {&Params::shadowProtect, 0.0f, 1.0f}, {&Params::shadowStop, -12.0f, 2.0f},
    {&Params::mix, 0.0f, 1.0f},           {&Params::split, 0.0f, 1.0f},
};

const IntRange intRanges[11] = {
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

const FloatRange& rangeOf(float Params::*field) {
    for (const FloatRange& r : floatRanges)
        if (r.field == field) return r;
    throw std::invalid_argument("Not a ranged setting");
}

const IntRange& rangeOf(int Params::*field) {
    for (const IntRange& r : intRanges)
        if (r.field == field) return r;
    throw std::invalid_argument("Not a ranged setting");
}

// Non-finite values take the default; flags are any non-zero value.
Params sanitize(Params p) {
    const Params d;
    for (const FloatRange& r : floatRanges) {
        const float v = p.*r.field;
        p.*r.field = std::isfinite(v) ? std::min(std::max(v, r.minimum), r.maximum) : d.*r.field;
    }
    for (const IntRange& r : intRanges) {
        const int v = p.*r.field;
        p.*r.field = r.flag ? (v != 0 ? 1 : 0) : std::min(std::max(v, r.minimum), r.maximum);
    }
    return p;
}

bool isIdentity(const Params& p) {
    if (p.view != 0 && p.view != 4) return false;
    return p.mix == 0.0f || (p.amount == 0.0f && p.bloom == 0.0f && p.grain == 0.0f);
}

} // namespace brenit
