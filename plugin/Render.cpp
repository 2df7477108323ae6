// The render action: controls, images and geometry for one frame.
#include "plugin/Shell.h"

#include <stdexcept>

namespace shell {

brenit::Params readParams(const Instance&, double) { return brenit::Params{}; }

void render(OfxImageEffectHandle handle, OfxPropertySetHandle) {
    instance(handle);
    throw std::runtime_error("Rendering is not available in this build");
}

} // namespace shell
