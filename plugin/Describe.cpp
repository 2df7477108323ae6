// The effect description: clips, groups, the page and the forty controls.
// Control names, types, option orders and defaults are saved in projects.
#include "plugin/Shell.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

namespace shell {

double defaultValue(float value) {
    const double v = value;
    const double r = std::round(v * 1000000.0) / 1000000.0;
    return static_cast<float>(r) == value ? r : v;
}

} // namespace shell

namespace {

using namespace shell;

bool managedStyle(const std::string& style, bool basicCounts) {
    return style == kOfxImageEffectColourManagementFull || style == kOfxImageEffectColourManagementCore ||
           style == kOfxImageEffectColourManagementOCIO ||
           (basicCounts && style == kOfxImageEffectColourManagementBasic);
}

// Writes an optional property: some statuses mean "this host does not know it".
void tolerant(OfxPropertySetHandle set, const char* name, int value) {
    const OfxStatus status = prop->propSetInt(set, name, 0, value);
    if (status != kOfxStatOK && status != kOfxStatErrUnknown && status != kOfxStatErrUnsupported)
        throw StatusError{status};
}

OfxPropertySetHandle define(OfxParamSetHandle params, const char* type, const char* name, const char* label,
                            const char* parent, const char* hint) {
    OfxPropertySetHandle set = nullptr;
    check(parameter->paramDefine(params, type, name, &set));
    str(set, kOfxPropLabel, label);
    if (parent != nullptr) str(set, kOfxParamPropParent, parent);
    if (hint != nullptr) str(set, kOfxParamPropHint, hint);
    return set;
}

void clip(OfxImageEffectHandle descriptor, const char* name, bool matte) {
    OfxPropertySetHandle set = nullptr;
    check(effect->clipDefine(descriptor, name, &set));
    if (matte) {
        str(set, kOfxImageEffectPropSupportedComponents, kOfxImageComponentAlpha, 0);
        str(set, kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGBA, 1);
        num(set, kOfxImageClipPropOptional, 1);
        num(set, kOfxImageClipPropIsMask, 1);
    } else {
        str(set, kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGBA);
    }
    num(set, kOfxImageEffectPropSupportsTiles, 0);
}

// Auto becomes the default only where the host offers the native configuration
// with a style that can name our encodings.
int spaceDefault() {
    return hostOffersNativeConfig() && managedStyle(hostStyle(), false) ? brenit::encodingAuto : brenit::encodingRec709;
}

void defineGroups(OfxParamSetHandle params) {
    const std::pair<const char*, const char*> groups[] = {
        {"setup", "Starting point"},       {"look", "Halation"},
        {"finish", "Compare & finish"},    {"shape", "Halo shape"},
        {"source", "Highlight selection"}, {"protect", "Protection"},
        {"grainDetails", "Bloom & grain"}, {"matte", "External matte"},
        {"advanced", "Color & processing"}};
    for (const auto& [name, label] : groups) {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeGroup, name, label, nullptr, nullptr);
        const bool open =
            std::strcmp(name, "setup") == 0 || std::strcmp(name, "look") == 0 || std::strcmp(name, "finish") == 0;
        num(set, kOfxParamPropGroupOpen, open ? 1 : 0);
        if (std::strcmp(name, "setup") == 0) num(set, kOfxParamPropSecret, 1);
    }
}

void defineControl(OfxParamSetHandle params, const Control& c) {
    switch (c.kind) {
    case Kind::Double: {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeDouble, c.name, c.label, c.parent, c.hint);
        const brenit::FloatRange& range = brenit::rangeOf(c.real);
        const double minimum = defaultValue(range.minimum), maximum = defaultValue(range.maximum);
        real(set, kOfxParamPropDefault, defaultValue(brenit::Params{}.*c.real));
        real(set, kOfxParamPropMin, minimum);
        real(set, kOfxParamPropMax, maximum);
        real(set, kOfxParamPropDisplayMin, minimum);
        real(set, kOfxParamPropDisplayMax, maximum);
        real(set, kOfxParamPropIncrement, maximum - minimum <= 10.0 ? 0.01 : 1.0);
        num(set, kOfxParamPropDigits, 2);
        num(set, kOfxParamPropAnimates, 1);
        return;
    }
    case Kind::Integer: {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeInteger, c.name, c.label, c.parent, c.hint);
        const brenit::IntRange& range = brenit::rangeOf(c.whole);
        num(set, kOfxParamPropDefault, integerDefault(c));
        num(set, kOfxParamPropMin, range.minimum);
        num(set, kOfxParamPropMax, range.maximum);
        num(set, kOfxParamPropDisplayMin, range.minimum);
        num(set, kOfxParamPropDisplayMax, range.maximum);
        num(set, kOfxParamPropAnimates, 0);
        return;
    }
    case Kind::Boolean: {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeBoolean, c.name, c.label, c.parent, c.hint);
        num(set, kOfxParamPropDefault, integerDefault(c));
        if (c.flags & fixed) num(set, kOfxParamPropAnimates, 0);
        if (c.flags & presentation) {
            num(set, kOfxParamPropPersistant, 1);
            num(set, kOfxParamPropEvaluateOnChange, 1);
            tolerant(set, kOfxParamPropCanUndo, 0);
        }
        return;
    }
    case Kind::Choice: {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeChoice, c.name, c.label, c.parent, c.hint);
        num(set, kOfxParamPropDefault, c.whole == &brenit::Params::space ? spaceDefault() : integerDefault(c));
        num(set, kOfxParamPropAnimates, 0);
        int index = 0;
        for (const char* option : c.options) str(set, kOfxParamPropChoiceOption, option, index++);
        return;
    }
    case Kind::Button:
        define(params, kOfxParamTypePushButton, c.name, c.label, c.parent, c.hint);
        return;
    case Kind::Status: {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeString, c.name, c.label, c.parent, c.hint);
        str(set, kOfxParamPropDefault, c.text);
        str(set, kOfxParamPropStringMode, kOfxParamStringIsMultiLine);
        num(set, kOfxParamPropEnabled, 0);
        num(set, kOfxParamPropAnimates, 0);
        num(set, kOfxParamPropEvaluateOnChange, 0);
        num(set, kOfxParamPropPersistant, 0);
        tolerant(set, kOfxParamPropCanUndo, 0);
        return;
    }
    }
}

void definePage(OfxParamSetHandle params) {
    const OfxPropertySetHandle set = define(params, kOfxParamTypePage, "controls", "Brenit Halation", nullptr, nullptr);
    const char* children[] = {"look", "finish", "shape", "source", "protect", "grainDetails", "matte", "advanced"};
    for (int index = 0; index < int(std::size(children)); ++index)
        str(set, kOfxParamPropPageChild, children[index], index);
}

} // namespace

namespace shell {

OfxStatus describe(OfxImageEffectHandle descriptor) {
    const OfxPropertySetHandle set = properties(descriptor);
    if (managedStyle(hostStyle(), true)) {
        prop->propSetString(set, kOfxImageEffectPropColourManagementStyle, 0, kOfxImageEffectColourManagementFull);
        prop->propSetString(set, kOfxImageEffectPropColourManagementAvailableConfigs, 0, kOfxConfigIdentifier);
    }
    const int version[] = {1, 0, 2};
    prop->propSetIntN(set, kOfxPropVersion, 3, version);
    prop->propSetString(set, kOfxPropVersionLabel, 0, "1.0.2");
    str(set, kOfxPropLabel, "Brenit Halation");
    str(set, kOfxImageEffectPluginPropGrouping, "Brenit Tessmire / Film");
    const OfxStatus described = prop->propSetString(
        set, kOfxPropPluginDescription, 0,
        "Brenit Halation 1.0.2 private macOS release candidate. Full-resolution radial light transport with "
        "inner/outer color response, independent bloom and grain, ACES and DaVinci Wide Gamut. CPU and Metal "
        "processing; cache for playback. Match Input encoding to this node. Starting points are creative models, "
        "not calibrated film stocks.");
    if (described != kOfxStatOK && described != kOfxStatErrUnknown && described != kOfxStatErrUnsupported)
        throw StatusError{described};
    str(set, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextFilter, 0);
    str(set, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextGeneral, 1);
    str(set, kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthFloat);
    str(set, kOfxImageEffectPluginRenderThreadSafety, kOfxImageEffectRenderFullySafe);
    num(set, kOfxImageEffectPluginPropHostFrameThreading, 0);
    num(set, kOfxImageEffectPropSupportsTiles, 0);
    num(set, kOfxImageEffectPropSupportsMultiResolution, 1);
    num(set, kOfxImageEffectPropTemporalClipAccess, 0);
    str(set, kOfxImageEffectPropClipPreferencesSlaveParam, "grainAnimate", 0);
    str(set, kOfxImageEffectPropClipPreferencesSlaveParam, "space", 1);
    num(set, kOfxImageEffectPropSupportsMultipleClipDepths, 0);
    num(set, kOfxImageEffectPropSupportsMultipleClipPARs, 0);
    return kOfxStatOK;
}

OfxStatus describeContext(OfxImageEffectHandle descriptor, OfxPropertySetHandle inArgs) {
    clip(descriptor, "Source", false);
    clip(descriptor, "Output", false);
    if (inArgs != nullptr && getStr(inArgs, kOfxImageEffectPropContext, "") == kOfxImageEffectContextGeneral)
        clip(descriptor, "Mask", true);
    OfxParamSetHandle params = nullptr;
    check(effect->getParamSet(descriptor, &params));
    defineGroups(params);
    for (const Control& c : controls) defineControl(params, c);
    definePage(params);
    return kOfxStatOK;
}

} // namespace shell
