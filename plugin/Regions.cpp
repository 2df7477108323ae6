// Regions, identity, clip preferences and output colourspace.
#include "plugin/Shell.h"

namespace shell {

OfxStatus isIdentity(OfxImageEffectHandle handle, OfxPropertySetHandle, OfxPropertySetHandle) {
    instance(handle);
    return kOfxStatReplyDefault;
}
OfxStatus regionOfDefinition(OfxImageEffectHandle handle, OfxPropertySetHandle, OfxPropertySetHandle) {
    instance(handle);
    return kOfxStatReplyDefault;
}
OfxStatus regionsOfInterest(OfxImageEffectHandle handle, OfxPropertySetHandle, OfxPropertySetHandle) {
    instance(handle);
    return kOfxStatReplyDefault;
}
OfxStatus clipPreferences(OfxImageEffectHandle handle, OfxPropertySetHandle) {
    instance(handle);
    return kOfxStatReplyDefault;
}
OfxStatus outputColourspace(OfxPropertySetHandle outArgs) {
    str(outArgs, kOfxImageClipPropColourspace, "OfxColourspace_Source");
    return kOfxStatOK;
}

} // namespace shell
