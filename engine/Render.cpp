#include "Engine.h"

#include <stdexcept>

namespace brenit {

void renderCPU(const Image&, const Image&, const Image*, Rect, Geometry, Params, Abort) {
    throw std::runtime_error("The CPU engine is not available in this build");
}

} // namespace brenit
