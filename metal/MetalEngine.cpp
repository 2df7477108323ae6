// The GPU engine's entry points. This build has no Metal: the device check
// fails, so Auto processing renders on the CPU.
#include "engine/Engine.h"

#include <stdexcept>

namespace brenit {

bool metalAvailable() { return false; }

void renderMetalCPU(const Image&, const Image&, const Image*, Rect, Geometry, Params, Abort) {
    throw std::runtime_error("No Metal device available in this process");
}

} // namespace brenit
