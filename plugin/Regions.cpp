// Regions, identity, clip preferences and output colourspace. The transport
// works on the whole frame, so the effect always reads the whole source and
// produces exactly its extent.
#include "plugin/Shell.h"

namespace shell {

namespace {

// Answers the host's questions about extent, identity, clip preferences and colourspace without
// touching pixels. Both region handlers pass a clip's region of definition through regionOf and
// setRect unchanged, whatever region the host asked about. Identity is judged from the controls as
// readParams samples them at the action's time. A failed region query or write leaves as a
// StatusError.
OfxRectD regionOf(OfxImageClipHandle clip, double time) {
    OfxRectD rod{};
    check(effect->clipGetRegionOfDefinition(clip, time, &rod));
    return rod;
}

// Writes the edges in the order x1, y1, x2, y2. The status is tested here and not through check,
// so that the property's name can be reported before the throw.
void setRect(OfxPropertySetHandle set, const char* name, const OfxRectD& r) {
    const double values[4] = {r.x1, r.y1, r.x2, r.y2};
    const OfxStatus status = prop->propSetDoubleN(set, name, 4, values);
    if (status != kOfxStatOK) {
        diagnostic(name, status);
        throw StatusError{status};
    }
}

} // namespace

OfxStatus isIdentity(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    const Instance& inst = instance(handle);
    const double time = timeOf(inArgs);
    // The default reply makes the host render as usual; the OK reply further down makes it pass on
    // the source frame at the same time.
    if (!brenit::isIdentity(readParams(inst, time))) return kOfxStatReplyDefault;
    str(outArgs, kOfxPropName, "Source");
    real(outArgs, kOfxPropTime, time);
    return kOfxStatOK;
}

OfxStatus regionOfDefinition(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    const Instance& inst = instance(handle);
    setRect(outArgs, kOfxImageEffectPropRegionOfDefinition, regionOf(inst.sourceClip, timeOf(inArgs)));
    return kOfxStatOK;
}

OfxStatus regionsOfInterest(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    const Instance& inst = instance(handle);
    const double time = timeOf(inArgs);
    setRect(outArgs, "OfxImageClipPropRoI_Source", regionOf(inst.sourceClip, time));
    // The mask is optional, so its region is only queried and set when something is connected.
    if (connected(inst.maskClip)) setRect(outArgs, "OfxImageClipPropRoI_Mask", regionOf(inst.maskClip, time));
    return kOfxStatOK;
}

OfxStatus clipPreferences(OfxImageEffectHandle handle, OfxPropertySetHandle outArgs) {
    const Instance& inst = instance(handle);
    OfxPropertySetHandle source = nullptr;
    check(effect->clipGetPropertySet(inst.sourceClip, &source));
    int animate = 0;
    check(parameter->paramGetValue(inst.at("grainAnimate"), &animate));
    // Animated grain changes the picture even over a still source, so the host must not reuse one
    // frame for the others.
    num(outArgs, kOfxImageEffectFrameVarying, animate != 0 ? 1 : 0);
    str(outArgs, "OfxImageClipPropComponents_Output", kOfxImageComponentRGBA);
    // The output takes over the source's alpha state, with opaque as the fallback.
    const std::string premult = getStr(source, kOfxImageEffectPropPreMultiplication, kOfxImageOpaque);
    str(outArgs, kOfxImageEffectPropPreMultiplication, premult.c_str());
    preferredSourceEncoding(inst, outArgs);
    return kOfxStatOK;
}

// Names the Source clip instead of a fixed colourspace, so the output follows whatever the source
// is in.
OfxStatus outputColourspace(OfxPropertySetHandle outArgs) {
    str(outArgs, kOfxImageClipPropColourspace, "OfxColourspace_Source");
    return kOfxStatOK;
}

} // namespace shell
