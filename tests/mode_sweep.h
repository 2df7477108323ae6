// Sweeps over the stored values of the modes, with each case named in the
// failure messages by its mode names rather than by its numbers.
#pragma once

#include "engine/Modes.h"
#include "plugin/Vocabulary.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>

namespace brenit::test {

// The name standing beside value, in names listed in the order of values.
template <class E, std::size_t N> const char* nameIn(E value, const E (&values)[N], const char* const (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == value) return names[i];
    return "out of range";
}

inline const char* nameOf(Encoding encoding) {
    return encoding >= 0 && std::size_t(encoding) < std::size(shell::encodingLabels) ? shell::encodingLabels[encoding]
                                                                                     : "out of range";
}

inline const char* nameOf(View view) {
    static constexpr const char* names[] = {"result",     "contribution", "sources",
                                            "difference", "compare",      "transported"};
    return nameIn(view, allViews, names);
}

inline const char* nameOf(Mode mode) {
    static constexpr const char* names[] = {"balanced", "additive"};
    return nameIn(mode, allModes, names);
}

inline const char* nameOf(MaskRole role) {
    static constexpr const char* names[] = {"receiving", "sources", "both"};
    return nameIn(role, allMaskRoles, names);
}

inline const char* nameOf(MaskChannel channel) {
    static constexpr const char* names[] = {"alpha", "red", "luminance"};
    return nameIn(channel, allMaskChannels, names);
}

inline const char* nameOf(Quality quality) {
    static constexpr const char* names[] = {"draft", "standard", "high", "precise"};
    return nameIn(quality, allQualities, names);
}

inline const char* nameOf(Boundary boundary) {
    static constexpr const char* names[] = {"extend", "black"};
    return nameIn(boundary, allBoundaries, names);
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
