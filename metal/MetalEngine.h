// The GPU engine's entry points, exported from the bundle. Where no Metal
// device exists they fail with a standard exception, so callers can fall back
// to renderCPU.
#pragma once

#include "engine/Engine.h"

#include <vector>

namespace brenit {

__attribute__((visibility("default"))) bool metalAvailable();
__attribute__((visibility("default"))) void renderMetalCPU(const Image& source, const Image& output, const Image* matte,
                                                           Rect window, Geometry geometry, Params params,
                                                           const Abort& abort);
// The images' data are the caller's Metal buffers, rendered with its command queue.
__attribute__((visibility("default"))) void renderMetal(void* queue, const Image& source, const Image& output,
                                                        const Image* matte, Rect window, Geometry geometry,
                                                        Params params, const Abort& abort);
// An in-memory width x height image through the whole GPU path.
__attribute__((visibility("default"))) void renderMetalForTest(const std::vector<Pixel>& source,
                                                               std::vector<Pixel>& output, int width, int height,
                                                               Params params, Geometry geometry,
                                                               const std::vector<Pixel>* matte);

} // namespace brenit
