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
#define BRENIT_CONSTANT constant
typedef uint brenit_uint;
#else
#include <cmath>
#include <cstdint>
#define BRENIT_INLINE inline
#define BRENIT_CONSTANT static constexpr
typedef std::uint32_t brenit_uint;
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
    int quality = 2;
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

} // namespace brenit

#endif
