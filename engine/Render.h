// The CPU pipeline with its stage times, for measurement.
#pragma once

#include "Engine.h"

namespace brenit {

// Seconds spent in each stage of one renderCPU call.
struct RenderTimes {
    double grain = 0.0;    // grain precomputation
    double kernels = 0.0;  // kernel preparation or cache lookup
    double analysis = 0.0; // reading (and on the transport path analysing) the frame
    double convolve[3] = {0.0, 0.0, 0.0};
    double finish = 0.0;
    double write = 0.0;
};

// renderCPU, filling times (when not null) once the render has succeeded.
void renderCPU(const Image& source, const Image& output, const Image* matte, Rect window, Geometry geometry,
               Params params, const Abort& abort, RenderTimes* times);

} // namespace brenit
