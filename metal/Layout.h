// The GPU program as every bundle carries it, and the launch record its
// kernels receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The shared per-pixel model followed by the GPU section, joined by the build.
extern const unsigned char brenitGpuProgram[];
extern const std::size_t brenitGpuProgramSize;

namespace brenit {

inline std::string_view gpuProgram() { return {reinterpret_cast<const char*>(brenitGpuProgram), brenitGpuProgramSize}; }

// Byte for byte the program's own Layout: 53 four-byte fields in its order.
struct Layout {
    std::int32_t sx = 0;
    std::int32_t sy = 0;
    std::int32_t sw = 0;
    std::int32_t sh = 0;
    std::int32_t ss = 0;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t dw = 0;
    std::int32_t dh = 0;
    std::int32_t ds = 0;
    std::int32_t mx = 0;
    std::int32_t my = 0;
    std::int32_t mw = 0;
    std::int32_t mh = 0;
    std::int32_t ms = 0;
    std::int32_t mc = 0;
    std::int32_t hasMask = 0;
    std::int32_t fx = 0;
    std::int32_t fy = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::int32_t wx1 = 0;
    std::int32_t wy1 = 0;
    std::int32_t wx2 = 0;
    std::int32_t wy2 = 0;
    std::int32_t fw = 0;
    std::int32_t fh = 0;
    std::int32_t rx = 0;
    std::int32_t ry = 0;
    std::int32_t kw = 0;
    std::int32_t kh = 0;
    std::int32_t channel = 0;
    std::int32_t step = 0;
    std::int32_t axis = 0;
    std::int32_t inverse = 0;
    std::int32_t both = 0;
    std::int32_t bitsX = 0;
    std::int32_t bitsY = 0;
    std::int32_t identity = 0;
    float gainR = 0.0f;
    float gainG = 0.0f;
    float gainB = 0.0f;
    float grainDx = 0.0f;
    float grainDy = 0.0f;
    std::int32_t transport = 0;
    std::int32_t tx = 0;
    std::int32_t ty = 0;
    std::int32_t tw = 0;
    std::int32_t th = 0;
    std::int32_t preparedGrain = 0;
    std::int32_t gx = 0;
    std::int32_t gy = 0;
    std::int32_t gw = 0;
};

static_assert(sizeof(Layout) == 212, "Layout is 53 four-byte fields");
static_assert(offsetof(Layout, identity) == 38 * 4 && offsetof(Layout, gainR) == 39 * 4 &&
                  offsetof(Layout, grainDy) == 43 * 4 && offsetof(Layout, gw) == 52 * 4,
              "Layout keeps the program's order");

// Buffer slots of the program.
enum Slot : std::size_t {
    slotSource = 0,
    slotOutput = 1,
    slotMatte = 2,
    slotImage = 3,
    slotFilter = 4,
    slotProduct = 5,
    slotHalo = 6,
    slotTaps = 7,
    slotBounds = 8,
    slotRoots = 9,
    slotLayout = 10,
    slotParams = 11,
    slotGrain = 12,
};

} // namespace brenit
