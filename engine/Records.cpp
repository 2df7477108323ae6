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
    if (width < 1 || width > maxFrameExtent || height < 1 || height > maxFrameExtent) fail();
    if (image.components != 4 && image.components != 1) fail();
    if (image.rowBytes == std::numeric_limits<std::int64_t>::min()) fail();
    const std::int64_t magnitude = image.rowBytes < 0 ? -image.rowBytes : image.rowBytes;
    if (magnitude < width * image.components * 4) fail();
    if (image.rowBytes % 4 != 0) fail();
}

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
    if (!isResultView(p)) return false;
    return p.mix == 0.0f || (p.amount == 0.0f && p.bloom == 0.0f && p.grain == 0.0f);
}

} // namespace brenit
