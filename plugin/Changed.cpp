// Instance changes: control and clip edits, the plug-in's buttons.
#include "plugin/Shell.h"

#include <cstring>

namespace shell {

void applyPreset(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs);

namespace {

// Edits of these can change the render, so they retire a stale render error.
bool retiresRenderError(const std::string& name) {
    // Clips are reported through the same name property as controls, so the two input clips are
    // matched before the control table is searched.
    if (name == "Source" || name == "Mask") return true;
    const Control* row = control(name);
    return row != nullptr && (row->flags & shell::affectsRender) != 0;
}

} // namespace

// Answers a change of one control or clip. Availability is refreshed first, whatever changed, and
// the name then selects the remaining work. A handle without an instance gets the default reply
// instead of an error.
OfxStatus changed(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs) {
    if (findInstance(handle) == nullptr) return kOfxStatReplyDefault;
    const std::string name = getStr(inArgs, kOfxPropName, "");
    const std::string reason = getStr(inArgs, kOfxPropChangeReason, "");
    refreshControlAvailability(instance(handle));
    // Changes caused by moving through time are not edits, so scrubbing does not wipe a render
    // error.
    const bool edit = reason == kOfxChangeUserEdited || reason == kOfxChangePluginEdited;
    if (edit && retiresRenderError(name)) clearRenderError(handle);
    // The button takes a snapshot of the host metadata, while a new Source or encoding choice
    // drops the earlier snapshot because it may no longer apply.
    if (name == "space" || name == "Source" || name == "refreshEncoding") {
        const bool snapshot = name == "refreshEncoding";
        refreshEncodingStatus(instance(handle),
                              snapshot ? EncodingStatusRefresh::snapshot : EncodingStatusRefresh::reset);
        if (!snapshot) return kOfxStatReplyDefault;
        clearRenderError(handle);
        return kOfxStatOK;
    }
    if (name == "details") return kOfxStatOK;
    // Requiring a user edit keeps values written by the plug-in itself from applying a preset
    // again.
    if (name == "apply" && reason == kOfxChangeUserEdited) {
        applyPreset(handle, inArgs);
        return kOfxStatOK;
    }
    return kOfxStatReplyDefault;
}

} // namespace shell
