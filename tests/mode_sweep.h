// Sweeps over the stored values of the modes, with each case named in the
// failure messages by its mode names rather than by its numbers.
#pragma once

#include "engine/Modes.h"

#include <gtest/gtest.h>

#include <string>

namespace brenit::test {

inline const char* nameOf(Encoding encoding) {
    switch (encoding) {
    case encodingRec709:
        return "Rec.709";
    case encodingSrgb:
        return "sRGB";
    case encodingLinear709:
        return "linear Rec.709";
    case encodingDavinci:
        return "DaVinci Intermediate";
    case encodingAcescct:
        return "ACEScct";
    case encodingAcescg:
        return "ACEScg";
    case encodingLinear2020:
        return "linear Rec.2020";
    case encodingAuto:
        return "auto";
    }
    return "unknown encoding";
}

inline const char* nameOf(View view) {
    switch (view) {
    case viewResult:
        return "result";
    case viewContribution:
        return "contribution";
    case viewSources:
        return "sources";
    case viewDifference:
        return "difference";
    case viewCompare:
        return "compare";
    case viewTransported:
        return "transported";
    }
    return "unknown view";
}

inline const char* nameOf(Mode mode) { return mode == modeAdditive ? "additive" : "balanced"; }

inline const char* nameOf(MaskRole role) {
    switch (role) {
    case maskReceiving:
        return "receiving";
    case maskSources:
        return "sources";
    case maskBoth:
        return "both";
    }
    return "unknown role";
}

inline const char* nameOf(MaskChannel channel) {
    switch (channel) {
    case maskAlpha:
        return "alpha";
    case maskRed:
        return "red";
    case maskLuminance:
        return "luminance";
    }
    return "unknown channel";
}

inline const char* nameOf(Quality quality) {
    switch (quality) {
    case qualityDraft:
        return "draft";
    case qualityStandard:
        return "standard";
    case qualityHigh:
        return "high";
    case qualityPrecise:
        return "precise";
    }
    return "unknown quality";
}

// Calls f(encoding, view) for every encoding and view a render can use; a
// failure inside names the pair.
template <class F> void forEachEncodingAndView(F&& f) {
    for (Encoding encoding : allEncodings)
        for (View view : allViews) {
            SCOPED_TRACE(std::string("case: encoding ") + nameOf(encoding) + ", view " + nameOf(view));
            f(encoding, view);
        }
}

} // namespace brenit::test
