#include "Engine.h"

namespace brenit {

const char* const encodingNames[7] = {
    "Rec.709 / Gamma 2.4",
    "sRGB",
    "Linear / Rec.709",
    "DaVinci Wide Gamut / Intermediate",
    "ACEScct / AP1",
    "ACEScg / linear AP1",
    "Linear / Rec.2020",
};

const char* const encodingTokens[7] = {
    "rec1886_rec709_display",
    "srgb_display",
    "lin_rec709_srgb",
    "davinci_intermediate_widegamut",
    "ACEScct",
    "ACEScg",
    "lin_rec2020",
};

} // namespace brenit
