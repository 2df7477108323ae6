// Words the plug-in shows hosts and users: the encodings' labels and OFX
// colourspace tokens, and the starting points' names. Header-only so tests can
// check them without reaching into the bundle.
#pragma once

#include "engine/Modes.h"

#include <iterator>
#include <string>

namespace shell {

// Options of Input encoding, indexed by brenit::Encoding (Auto last).
inline constexpr const char* encodingLabels[] = {
    "Rec.709 / Gamma 2.4", "sRGB",
    "Linear / Rec.709",    "DaVinci Wide Gamut / Intermediate",
    "ACEScct / AP1",       "ACEScg / linear AP1",
    "Linear / Rec.2020",   "Auto",
};
static_assert(brenit::encodingAuto == std::size(brenit::allEncodings));
static_assert(std::size(encodingLabels) == brenit::encodingAuto + 1);

// The OFX colourspace token of each encoding but Auto.
inline constexpr const char* encodingTokens[] = {
    "rec1886_rec709_display",
    "srgb_display",
    "lin_rec709_srgb",
    "davinci_intermediate_widegamut",
    "ACEScct",
    "ACEScg",
    "lin_rec2020",
};
static_assert(std::size(encodingTokens) == std::size(brenit::allEncodings));

// The encoding whose token this is, or -1.
inline int encodingOfToken(const std::string& token) {
    for (const brenit::Encoding e : brenit::allEncodings)
        if (token == encodingTokens[e]) return e;
    return -1;
}

// Starting points: the options of the control, and the looks' long names.
inline constexpr const char* presetLabels[] = {"Subtle", "Fine", "Expressive", "Warm portrait", "Broad red"};
inline constexpr const char* presetNames[] = {"Subtle 35", "Fine 65", "Expressive 16", "Warm Portrait", "Broad Red"};
static_assert(std::size(presetNames) == std::size(presetLabels));

} // namespace shell
