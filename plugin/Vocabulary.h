// Words the plug-in shows hosts and users: the encodings' labels and OFX
// colourspace tokens, and the starting points' names. Header-only so tests can
// check them without reaching into the bundle.
#pragma once

#include "engine/Shared.h"

namespace shell {

// Options of Input encoding, indexed by brenit::Encoding (Auto last).
inline constexpr const char* encodingLabels[8] = {
    "Rec.709 / Gamma 2.4", "sRGB",
    "Linear / Rec.709",    "DaVinci Wide Gamut / Intermediate",
    "ACEScct / AP1",       "ACEScg / linear AP1",
    "Linear / Rec.2020",   "Auto",
};
static_assert(brenit::encodingAuto == 7);

// The OFX colourspace token of each encoding but Auto.
inline constexpr const char* encodingTokens[7] = {
    "rec1886_rec709_display",
    "srgb_display",
    "lin_rec709_srgb",
    "davinci_intermediate_widegamut",
    "ACEScct",
    "ACEScg",
    "lin_rec2020",
};

// Starting points: the options of the control, and the looks' long names.
inline constexpr const char* presetLabels[5] = {"Subtle", "Fine", "Expressive", "Warm portrait", "Broad red"};
inline constexpr const char* presetNames[5] = {"Subtle 35", "Fine 65", "Expressive 16", "Warm Portrait", "Broad Red"};

} // namespace shell
