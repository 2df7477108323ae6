// The effect description: clips, groups, the page and the forty controls.
// Control names, types, option orders and defaults are saved in projects.
#include "plugin/Shell.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace shell {

const std::array<Field, 23> fields = {{
    {"amount", "Amount", "look", &brenit::Params::amount, 0.0, 4.0,
     "Strength of the halation transport. Bloom and Grain are independent; Mix blends all three.", true},
    {"size", "Size", "look", &brenit::Params::size, 0.1, 8.0,
     "Scales halo and Bloom together. Use this for ordinary halo sizing; Base radius is a specialist adjustment. "
     "Automatically follows resolution and proxy scale.",
     true},
    {"character", "Tail amount", "look", &brenit::Params::character, 0.0, 1.0,
     "Moves halation strength from the tight core into the broad red tail. Tail width separately controls how far that "
     "tail spreads.",
     true},
    {"warmth", "Warmth", "look", &brenit::Params::warmth, 0.0, 1.0,
     "Red-to-amber balance. The outer halo remains redder than the core.", true},
    {"highlights", "Highlight isolation", "look", &brenit::Params::highlights, 0.0, 1.0,
     "Favors brighter sources through a smooth exposure selection. Zero transports all light.", true},
    {"bloom", "Bloom", "grainDetails", &brenit::Params::bloom, 0.0, 4.0,
     "Independent neutral Gaussian light diffusion in the same linear-light transport.", true},
    {"bloomRadius", "Bloom radius", "grainDetails", &brenit::Params::bloomRadius, 1.0, 200.0,
     "Width of neutral diffusion, before Size. Enable Bloom to see it. Values scale automatically from a 3840-pixel "
     "reference width.",
     true},
    {"grain", "Grain", "grainDetails", &brenit::Params::grain, 0.0, 1.0,
     "Optional monochrome film-style texture after halation. Zero disables it. Brightness-dependent and repeatable for "
     "each frame.",
     false},
    {"grainSize", "Grain size", "grainDetails", &brenit::Params::grainSize, 0.5, 4.0,
     "Texture scale at a 3840-pixel reference width. Pixel-area filtering preserves the pattern across proxy scales.",
     false},
    {"coreRadius", "Base radius", "shape", &brenit::Params::coreRadius, 0.25, 24.0,
     "Width of the tight inner halo, before the overall Size control. Values use a 3840-pixel reference width and "
     "scale automatically with the image.",
     true},
    {"tailRatio", "Tail width", "shape", &brenit::Params::tailRatio, 1.0, 12.0,
     "Width of the outer tail relative to the base halo. Tail amount separately controls its strength.", true},
    {"greenSpread", "Green spread", "shape", &brenit::Params::greenSpread, 0.2, 1.5,
     "Spatial extent of green relative to red. Controls how amber transitions into red.", true},
    {"blueResponse", "Blue response", "shape", &brenit::Params::blueResponse, 0.0, 0.3,
     "Small blue contribution to the inner halo; use sparingly.", true},
    {"squeeze", "Horizontal stretch", "shape", &brenit::Params::squeeze, 0.25, 4.0,
     "Area-preserving ellipse: horizontal scale is sqrt(stretch), vertical its reciprocal.", true},
    {"threshold", "Highlight threshold", "source", &brenit::Params::threshold, -8.0, 12.0,
     "Center of highlight selection in stops above 18 percent gray. Not clipping detection.", true},
    {"knee", "Highlight softness", "source", &brenit::Params::knee, 0.1, 12.0,
     "Smooth width of the source selection in stops. Avoid narrow transitions in motion.", true},
    {"sourceColor", "Neutralize sources", "source", &brenit::Params::sourceColor, 0.0, 1.0,
     "Zero retains source color; one uses the strongest positive channel for all layers.", true},
    {"coreProtect", "Preserve highlight cores", "protect", &brenit::Params::coreProtect, 0.0, 1.0,
     "Reduces local energy removal in Balanced mode while retaining outward spread.", true},
    {"skinProtect", "Protect skin colors", "protect", &brenit::Params::skinProtect, 0.0, 1.0,
     "Restrains the received effect in a broad warm hue range. This is not face recognition.", true},
    {"shadowProtect", "Protect deep shadows", "protect", &brenit::Params::shadowProtect, 0.0, 1.0,
     "Restrains the received halo in deep shadows. Zero allows natural spill into black.", true},
    {"shadowStop", "Shadow threshold", "protect", &brenit::Params::shadowStop, -12.0, 2.0,
     "Shadow protection transition in stops above 18 percent gray.", true},
    {"mix", "Mix", "finish", &brenit::Params::mix, 0.0, 1.0,
     "Blend the complete result with the original in Result and Compare views. Diagnostic views ignore Mix. Zero "
     "bypasses the image effect.",
     false},
    {"split", "Compare position", "finish", &brenit::Params::split, 0.0, 1.0,
     "Original appears left of this position in Compare view.", false},
}};

double defaultValue(float value) {
    const double v = value;
    const double r = std::round(v * 1000000.0) / 1000000.0;
    return static_cast<float>(r) == value ? r : v;
}

} // namespace shell

namespace {

using namespace shell;

// Hints of the controls that are not rows of fields.
const std::pair<const char*, const char*> otherHints[] = {
    {"space",
     "Auto uses supported host metadata for this node. If input is unreported (including Raw), it assumes Rec.709 / "
     "Gamma 2.4 so the effect stays usable. For untagged log or HDR, choose the actual input encoding or transform it "
     "first. Explicit unsupported tags still require a supported encoding. Manual choices override interpretation."},
    {"encodingStatus", "Auto policy, or the last explicitly requested metadata snapshot. This is not a live readout. "
                       "Refresh after changing color management. Every render reads current metadata independently; "
                       "unreported input uses the disclosed Rec.709 / Gamma 2.4 fallback."},
    {"refreshEncoding", "Take an input metadata snapshot after the viewer has updated. Repeat after a timeline or "
                        "project color change. Does not change the selected encoding or project."},
    {"recipe", "Creative format-inspired models, not measured film stocks. Click Apply to write editable controls. "
               "Input encoding, grain settings, quality, masks, views and Mix are preserved."},
    {"apply", "Writes the look controls at the current time, retaining existing animation elsewhere."},
    {"presetStatus", "Result of the last preset action in this session. Informational only; does not describe "
                     "subsequent edits and is not stored in the project."},
    {"processing",
     "Auto uses Metal on supported Macs and falls back to CPU if unavailable. On Windows and Linux, Auto uses CPU. CPU "
     "forces software processing. Metal requires macOS and reports GPU errors instead of falling back."},
    {"mode", "Balanced redistributes selected light and keeps uniform fields unchanged. Additive can raise exposure "
             "and warm highlights."},
    {"boundary", "Extending edges avoids darkening uniform images. Black treats light outside the frame as zero. "
                 "Neither mode invents mirrored sources."},
    {"quality",
     "Accuracy of the halo shape calculation, not image resolution or sharpness. High is the normal finishing setting. "
     "Draft and Standard trade accuracy for speed. Precise integrates pixel footprints for small or stretched halos, "
     "especially at proxy scales, and can cost more time. All choices process the full image resolution."},
    {"maskRole", "An optional matte is available in hosts with a General context. Source mattes change which pixels "
                 "emit a halo; receiving mattes restrict the final effect."},
    {"maskChannel", "Choose the stored channel of an RGBA matte. Grayscale images commonly have opaque alpha; choose "
                    "Red or Luminance for their picture values. Scalar masks always use their sole channel. Matte "
                    "values are data: no input color transform or unpremultiplication is applied."},
    {"view",
     "Compare places the original on the left. Difference shows signed change at 5x around 18 percent gray. Diagnostic "
     "views exclude grain, retain alpha and use the selected input encoding. Return to Result for export."},
    {"grainAnimate", "New texture each frame; disable to freeze the pattern. Revisiting a frame is deterministic."},
    {"grainSeed", "Changes the repeatable grain pattern."},
    {"details", "Show specialist shape, highlight-selection and processing settings. Edited or animated specialist "
                "settings remain visible when this is off. This switch never changes the look."},
};

const char* hintFor(const char* name) {
    for (const auto& [control, hint] : otherHints)
        if (std::strcmp(control, name) == 0) return hint;
    return nullptr;
}

constexpr const char* spaceOptions[] = {"Rec.709 / Gamma 2.4", "sRGB",
                                        "Linear / Rec.709",    "DaVinci Wide Gamut / Intermediate",
                                        "ACEScct / AP1",       "ACEScg / linear AP1",
                                        "Linear / Rec.2020",   "Auto"};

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

OfxPropertySetHandle choice(OfxParamSetHandle params, const char* name, const char* label, const char* parent,
                            std::initializer_list<const char*> options, const char* hint) {
    const OfxPropertySetHandle set = define(params, kOfxParamTypeChoice, name, label, parent, hint);
    num(set, kOfxParamPropDefault, 0);
    num(set, kOfxParamPropAnimates, 0);
    int index = 0;
    for (const char* option : options) str(set, kOfxParamPropChoiceOption, option, index++);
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
int spaceDefault() { return hostOffersNativeConfig() && managedStyle(hostStyle(), false) ? 7 : 0; }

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

void statusText(OfxParamSetHandle params, const char* name, const char* label, const char* parent, const char* text) {
    const OfxPropertySetHandle set = define(params, kOfxParamTypeString, name, label, parent, hintFor(name));
    str(set, kOfxParamPropDefault, text);
    str(set, kOfxParamPropStringMode, kOfxParamStringIsMultiLine);
    num(set, kOfxParamPropEnabled, 0);
    num(set, kOfxParamPropAnimates, 0);
    num(set, kOfxParamPropEvaluateOnChange, 0);
    num(set, kOfxParamPropPersistant, 0);
    tolerant(set, kOfxParamPropCanUndo, 0);
}

void fixedChoice(OfxParamSetHandle params, const char* name, const char* label, const char* parent,
                 std::initializer_list<const char*> options, int defaultIndex) {
    const OfxPropertySetHandle set = choice(params, name, label, parent, options, hintFor(name));
    if (defaultIndex != 0) num(set, kOfxParamPropDefault, defaultIndex);
    num(set, kOfxParamPropAnimates, 0);
}

void defineDouble(OfxParamSetHandle params, const Field& row) {
    const OfxPropertySetHandle set = define(params, kOfxParamTypeDouble, row.name, row.label, row.parent, row.hint);
    real(set, kOfxParamPropDefault, defaultValue(brenit::Params{}.*row.field));
    real(set, kOfxParamPropMin, row.minimum);
    real(set, kOfxParamPropMax, row.maximum);
    real(set, kOfxParamPropDisplayMin, row.minimum);
    real(set, kOfxParamPropDisplayMax, row.maximum);
    real(set, kOfxParamPropIncrement, row.maximum - row.minimum <= 10.0 ? 0.01 : 1.0);
    num(set, kOfxParamPropDigits, 2);
    num(set, kOfxParamPropAnimates, 1);
}

void defineControls(OfxParamSetHandle params) {
    {
        const OfxPropertySetHandle set = choice(params, "space", "Input encoding", "advanced",
                                                {spaceOptions[0], spaceOptions[1], spaceOptions[2], spaceOptions[3],
                                                 spaceOptions[4], spaceOptions[5], spaceOptions[6], spaceOptions[7]},
                                                hintFor("space"));
        const int automatic = spaceDefault();
        if (automatic != 0) num(set, kOfxParamPropDefault, automatic);
        num(set, kOfxParamPropAnimates, 0);
    }
    statusText(params, "encodingStatus", "Input check", "advanced",
               "Auto uses host input. Unreported input: Rec.709 / Gamma 2.4 fallback.");
    define(params, kOfxParamTypePushButton, "refreshEncoding", "Refresh input", "advanced", hintFor("refreshEncoding"));
    fixedChoice(params, "recipe", "Starting point", "look",
                {"Subtle", "Fine", "Expressive", "Warm portrait", "Broad red"}, 0);
    define(params, kOfxParamTypePushButton, "apply", "Apply starting point", "look", hintFor("apply"));
    statusText(params, "presetStatus", "Preset feedback", "look", "No preset action in this session.");
    fixedChoice(params, "processing", "Processing", "advanced", {"CPU", "Auto", "Metal"}, 1);
    fixedChoice(params, "mode", "Light balance", "shape", {"Balanced", "Additive"}, 0);
    fixedChoice(params, "boundary", "Frame edges", "shape", {"Extend edge pixels", "Black outside image"}, 0);
    fixedChoice(params, "quality", "Halo quality", "advanced", {"Draft", "Standard", "High", "Precise"}, 2);
    fixedChoice(params, "maskRole", "Matte affects", "matte",
                {"Receiving area", "Light sources", "Sources and receiving area"}, 0);
    fixedChoice(params, "maskChannel", "Channel", "matte",
                {"Alpha / scalar mask", "Red / grayscale image", "Luminance / grayscale image"}, 0);
    {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeBoolean, "invertMask", "Invert", "matte", nullptr);
        num(set, kOfxParamPropDefault, 0);
    }
    fixedChoice(
        params, "view", "View", "finish",
        {"Result", "Positive contribution", "Selected light sources", "Difference", "Compare", "Transported light"}, 0);
    for (const Field& row : fields) defineDouble(params, row);
    {
        const OfxPropertySetHandle set = define(params, kOfxParamTypeBoolean, "grainAnimate", "Animate grain",
                                                "grainDetails", hintFor("grainAnimate"));
        num(set, kOfxParamPropDefault, 1);
        num(set, kOfxParamPropAnimates, 0);
    }
    {
        const OfxPropertySetHandle set =
            define(params, kOfxParamTypeInteger, "grainSeed", "Grain seed", "grainDetails", hintFor("grainSeed"));
        num(set, kOfxParamPropDefault, 17);
        num(set, kOfxParamPropMin, 0);
        num(set, kOfxParamPropMax, 1000000);
        num(set, kOfxParamPropDisplayMin, 0);
        num(set, kOfxParamPropDisplayMax, 1000000);
        num(set, kOfxParamPropAnimates, 0);
    }
    {
        const OfxPropertySetHandle set =
            define(params, kOfxParamTypeBoolean, "details", "Advanced controls", "finish", hintFor("details"));
        num(set, kOfxParamPropDefault, 0);
        num(set, kOfxParamPropAnimates, 0);
        num(set, kOfxParamPropPersistant, 1);
        num(set, kOfxParamPropEvaluateOnChange, 1);
        tolerant(set, kOfxParamPropCanUndo, 0);
    }
}

void definePage(OfxParamSetHandle params) {
    const OfxPropertySetHandle set = define(params, kOfxParamTypePage, "controls", "Brenit Halation", nullptr, nullptr);
    const char* children[] = {"look", "finish", "shape", "source", "protect", "grainDetails", "matte", "advanced"};
    for (int index = 0; index < 8; ++index) str(set, kOfxParamPropPageChild, children[index], index);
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
    defineControls(params);
    definePage(params);
    return kOfxStatOK;
}

} // namespace shell
