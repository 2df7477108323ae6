// Negotiation of the input encoding with host colour management.
#include "plugin/Shell.h"
#include "plugin/Vocabulary.h"

#include <cstring>

namespace shell {

namespace {

bool raw(const std::string& colourspace) {
    return colourspace.empty() || colourspace == "Raw" || colourspace == "ofx_raw";
}

std::string read(OfxPropertySetHandle set, const char* name) { return getStr(set, name, ""); }

std::string sourceTag(const Instance& inst) {
    OfxPropertySetHandle clip = nullptr;
    check(effect->clipGetPropertySet(inst.sourceClip, &clip));
    return read(clip, kOfxImageClipPropColourspace);
}

} // namespace

// The host's available configurations, up to index 73, list the native one.
bool hostOffersNativeConfig() {
    for (int index = 0; index <= 73; ++index) {
        char* config = nullptr;
        if (prop->propGetString(host->host, kOfxImageEffectPropColourManagementAvailableConfigs, index, &config) !=
            kOfxStatOK)
            return false;
        if (config != nullptr && std::strcmp(config, kOfxConfigIdentifier) == 0) return true;
    }
    return false;
}

std::string hostStyle() { return normalizedStyle(getStr(host->host, kOfxImageEffectPropColourManagementStyle, "")); }

bool nativeColourStyle(const std::string& style) {
    const std::string s = normalizedStyle(style);
    return s == kOfxImageEffectColourManagementBasic || s == kOfxImageEffectColourManagementCore ||
           s == kOfxImageEffectColourManagementFull;
}

// The core style carries every native encoding but DaVinci Intermediate.
bool coreCarries(int encoding) { return encoding != brenit::encodingDavinci; }

TimelineEncoding fallbackEncoding(const std::string& colourspace) {
    std::string text = "Unreported input";
    if (!colourspace.empty()) text += " (" + colourspace + ")";
    return {brenit::encodingRec709, text + ". Rec.709 / Gamma 2.4 fallback."};
}

TimelineEncoding timelineEncodingState(const Instance& inst) {
    const OfxPropertySetHandle set = properties(inst.effectHandle);
    const std::string style = normalizedStyle(read(set, kOfxImageEffectPropColourManagementStyle));
    const std::string config = read(set, kOfxImageEffectPropColourManagementConfig);
    const std::string tag = sourceTag(inst);
    const bool native = config == kOfxConfigIdentifier;
    if ((style.empty() || style == kOfxImageEffectColourManagementNone) && raw(tag) && (config.empty() || native))
        return fallbackEncoding(tag);
    if (!nativeColourStyle(style))
        return {-1, "This host has not supplied native timeline color management. Choose the encoding entering "
                    "this node."};
    if (config.empty() && raw(tag)) return fallbackEncoding(tag);
    if (!native) return {-1, "The host color configuration is not supported. Choose the encoding entering this node."};
    const int e = encodingOfToken(tag);
    if (e >= 0 && (style == kOfxImageEffectColourManagementFull ||
                   (style == kOfxImageEffectColourManagementCore && coreCarries(e))))
        return {e, std::string("Host input: ") + encodingLabels[e]};
    if (raw(tag)) return fallbackEncoding(tag);
    return {-1, "Unsupported Source encoding: " + tag.substr(0, 160) +
                    ". Choose a supported encoding or use a host color transform."};
}

void preferredSourceEncoding(const Instance& inst, OfxPropertySetHandle outArgs) {
    int space = 0;
    check(parameter->paramGetValue(inst.at("space"), &space));
    if (space != brenit::encodingAuto) return;
    const OfxPropertySetHandle set = properties(inst.effectHandle);
    std::string style = normalizedStyle(read(set, kOfxImageEffectPropColourManagementStyle));
    std::string config = read(set, kOfxImageEffectPropColourManagementConfig);
    if (style.empty()) {
        const std::string offered = hostStyle();
        if (offered == kOfxImageEffectColourManagementFull || offered == kOfxImageEffectColourManagementOCIO)
            style = kOfxImageEffectColourManagementFull;
        else if (offered == kOfxImageEffectColourManagementCore)
            style = kOfxImageEffectColourManagementCore;
    }
    if (config.empty() && hostOffersNativeConfig()) config = kOfxConfigIdentifier;
    const bool full = style == kOfxImageEffectColourManagementFull;
    if ((!full && style != kOfxImageEffectColourManagementCore) || config != kOfxConfigIdentifier) return;
    const int m = encodingOfToken(sourceTag(inst));
    static constexpr const char* name = "OfxImageClipPropPreferredColourspaces_Source";
    int n = 0;
    if (m >= 0 && (full || coreCarries(m))) str(outArgs, name, encodingTokens[m], n++);
    for (const int e :
         {brenit::encodingAcescg, brenit::encodingDavinci, brenit::encodingAcescct, brenit::encodingLinear709,
          brenit::encodingLinear2020, brenit::encodingRec709, brenit::encodingSrgb}) {
        if (e == m || (!full && !coreCarries(e))) continue;
        str(outArgs, name, encodingTokens[e], n++);
    }
}

} // namespace shell
