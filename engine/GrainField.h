// grainField that can be cancelled, for tests only: the plug-in does not
// link it.
#pragma once

#include "Engine.h"

#include <cstdint>

namespace brenit::grain {

// grainField, polling the abort callback before each lattice row it reads.
float field(float x, float y, float dx, float dy, std::uint32_t seed, const Abort& abort);

} // namespace brenit::grain
