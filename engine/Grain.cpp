#include "Engine.h"

#include <cmath>

namespace brenit {

std::uint32_t frameSeed(double time) {
    if (!std::isfinite(time)) return 0;
    const double frame = std::floor(time);
    double wrapped = std::fmod(frame, 4294967296.0); // exact
    if (wrapped < 0.0) wrapped += 4294967296.0;
    return static_cast<std::uint32_t>(wrapped);
}

} // namespace brenit
