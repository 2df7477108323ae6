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

namespace {

int clampInt(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

float clampFloat(float v, float fallback, float lo, float hi) {
    if (!std::isfinite(v)) return fallback;
    return std::min(std::max(v, lo), hi);
}

} // namespace

Params sanitize(Params p) {
    const Params d;
    p.space = clampInt(p.space, 0, 6);
    p.view = clampInt(p.view, 0, 5);
    p.mode = p.mode > 0 ? 1 : 0;
    p.premult = p.premult != 0 ? 1 : 0;
    p.boundary = p.boundary > 0 ? 1 : 0;
    p.invertMask = p.invertMask != 0 ? 1 : 0;
    p.maskRole = clampInt(p.maskRole, 0, 2);
    p.quality = clampInt(p.quality, 0, 3);
    p.maskChannel = clampInt(p.maskChannel, 0, 2);
    p.amount = clampFloat(p.amount, d.amount, 0.0f, 4.0f);
    p.size = clampFloat(p.size, d.size, 0.1f, 8.0f);
    p.character = clampFloat(p.character, d.character, 0.0f, 1.0f);
    p.warmth = clampFloat(p.warmth, d.warmth, 0.0f, 1.0f);
    p.highlights = clampFloat(p.highlights, d.highlights, 0.0f, 1.0f);
    p.bloom = clampFloat(p.bloom, d.bloom, 0.0f, 4.0f);
    p.coreRadius = clampFloat(p.coreRadius, d.coreRadius, 0.25f, 24.0f);
    p.tailRatio = clampFloat(p.tailRatio, d.tailRatio, 1.0f, 12.0f);
    p.bloomRadius = clampFloat(p.bloomRadius, d.bloomRadius, 1.0f, 200.0f);
    p.threshold = clampFloat(p.threshold, d.threshold, -8.0f, 12.0f);
    p.knee = clampFloat(p.knee, d.knee, 0.1f, 12.0f);
    p.sourceColor = clampFloat(p.sourceColor, d.sourceColor, 0.0f, 1.0f);
    p.greenSpread = clampFloat(p.greenSpread, d.greenSpread, 0.2f, 1.5f);
    p.blueResponse = clampFloat(p.blueResponse, d.blueResponse, 0.0f, 0.3f);
    p.coreProtect = clampFloat(p.coreProtect, d.coreProtect, 0.0f, 1.0f);
    p.skinProtect = clampFloat(p.skinProtect, d.skinProtect, 0.0f, 1.0f);
    p.shadowProtect = clampFloat(p.shadowProtect, d.shadowProtect, 0.0f, 1.0f);
    p.shadowStop = clampFloat(p.shadowStop, d.shadowStop, -12.0f, 2.0f);
    p.squeeze = clampFloat(p.squeeze, d.squeeze, 0.25f, 4.0f);
    p.split = clampFloat(p.split, d.split, 0.0f, 1.0f);
    p.mix = clampFloat(p.mix, d.mix, 0.0f, 1.0f);
    p.grain = clampFloat(p.grain, d.grain, 0.0f, 1.0f);
    p.grainSize = clampFloat(p.grainSize, d.grainSize, 0.5f, 4.0f);
    p.grainSeed = clampInt(p.grainSeed, 0, 1000000);
    p.grainAnimate = p.grainAnimate != 0 ? 1 : 0;
    return p;
}

bool isIdentity(const Params& p) {
    if (p.view != 0 && p.view != 4) return false;
    return p.mix == 0.0f || (p.amount == 0.0f && p.bloom == 0.0f && p.grain == 0.0f);
}

} // namespace brenit
