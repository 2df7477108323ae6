// Every stored value of each mode, in order: the one list sweeps, tables and
// the command-line tool iterate, so a new value is added in one place.
#pragma once

#include "Shared.h"

namespace brenit {

// The seven encodings a render can use; encodingAuto is settled before it.
inline constexpr Encoding allEncodings[] = {encodingRec709,  encodingSrgb,   encodingLinear709, encodingDavinci,
                                            encodingAcescct, encodingAcescg, encodingLinear2020};
inline constexpr View allViews[] = {viewResult,     viewContribution, viewSources,
                                    viewDifference, viewCompare,      viewTransported};
inline constexpr Mode allModes[] = {modeBalanced, modeAdditive};
inline constexpr Boundary allBoundaries[] = {boundaryExtend, boundaryBlack};
inline constexpr Quality allQualities[] = {qualityDraft, qualityStandard, qualityHigh, qualityPrecise};
inline constexpr MaskRole allMaskRoles[] = {maskReceiving, maskSources, maskBoth};
inline constexpr MaskChannel allMaskChannels[] = {maskAlpha, maskRed, maskLuminance};
inline constexpr Processing allProcessings[] = {processingCpu, processingAuto, processingMetal};

} // namespace brenit
