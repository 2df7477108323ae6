// The GPU engine's entry points, exported from the bundle. Where no Metal
// device exists they fail with a standard exception, so callers can fall back
// to renderCPU.
#pragma once

#include "engine/Engine.h"

namespace brenit {

__attribute__((visibility("default"))) bool metalAvailable();
__attribute__((visibility("default"))) void renderMetalCPU(const Image& source, const Image& output, const Image* matte,
                                                           Rect window, Geometry geometry, Params params,
                                                           const Abort& abort);

} // namespace brenit
