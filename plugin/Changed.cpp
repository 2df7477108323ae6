// Instance changes: control and clip edits.
#include "plugin/Shell.h"

namespace shell {

OfxStatus changed(OfxImageEffectHandle handle, OfxPropertySetHandle) {
    instance(handle);
    return kOfxStatOK;
}

} // namespace shell
