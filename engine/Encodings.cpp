/*
 * Two parallel constant tables give each colour encoding a readable name and an identifier-style
 * token under one shared index.
 */
#include "Engine.h"

namespace brenit {

// Indexed by Params::space.
const char* const encodingNames[7] = {
    "Rec.709 / Gamma 2.4",               // 0
    "sRGB",                              // 1
    "Linear / Rec.709",                  // 2
    "DaVinci Wide Gamut / Intermediate", // 3
    "ACEScct / AP1",                     // 4
    "ACEScg / linear AP1",               // 5
    "Linear / Rec.2020",                 // 6
};

// Keep the order of encodingNames: index 3 is DaVinci in both. A dropped entry still compiles,
// shifting later tokens and leaving a null pointer last.
const char* const encodingTokens[7] = {
    "rec1886_rec709_display",         // 0
    "srgb_display",                   // 1
    "lin_rec709_srgb",                // 2
    "davinci_intermediate_widegamut", // 3
    "ACEScct",                        // 4
    "ACEScg",                         // 5
    "lin_rec2020",                    // 6
};

} // namespace brenit
