// Bit-exact comparisons of floats and pixels, and a pixel's text for the
// failure messages.
#pragma once

#include "engine/Shared.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace brenit::test {

inline std::uint32_t bitsOf(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline bool sameBits(Pixel a, Pixel b) { return std::memcmp(&a, &b, sizeof(Pixel)) == 0; }

inline std::string show(Pixel p) {
    std::ostringstream s;
    s.precision(9);
    s << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
    return s.str();
}

} // namespace brenit::test
