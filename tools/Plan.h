// The job a run renders, planned and checked before the first render.
#pragma once

#include "tools/Tool.h"

#include <string>
#include <vector>

namespace brenit::render {

struct Job {
    Options options;
    std::vector<int> frames; // to render
    int listed = 0;          // frames asked for
    std::string input(int frame) const { return framePath(options.input, frame); }
    std::string matte(int frame) const { return framePath(options.matte, frame); }
    std::string output(int frame) const { return framePath(options.output, frame); }
};

std::string findBundle(const std::string& given);

// Everything that can be known wrong before the first render.
Job plan(const Options& o);

} // namespace brenit::render
