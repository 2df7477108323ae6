// The extreme corners of kernel preparation: the smallest and largest radii,
// size, bloom radius and tail, on frames from one pixel to thin strips, at
// proxy scales, every quality and anamorphic stretch. Shared by the kernel
// tests (which check each result) and the kernel benchmark (which times them).
#pragma once

#include "engine/Engine.h"
#include "mode_sweep.h"

#include <string>
#include <vector>

namespace brenit::corners {

struct Frame {
    const char* name;
    int width, height; // render pixels
    float scale;       // host render scale
};

struct Look {
    const char* name;
    float size, coreRadius, tailRatio, character, bloom, bloomRadius;
};

struct Corner {
    std::string name;
    Geometry geometry;
    Params params;
};

// Frames whose width or height is far below the halo's reach, where kernels fold.
inline const Frame smallFrames[] = {
    {"1x1", 1, 1, 1.0f},
    {"300x16", 300, 16, 1.0f},
    {"16x300", 16, 300, 1.0f},
    {"HD at 0.25", 480, 270, 0.25f},
    {"UHD at 0.1", 384, 216, 0.1f},
    {"line 2048x1 at 0.5", 2048, 1, 0.5f},
    {"column 1x1080 at 0.25", 1, 1080, 0.25f},
};

// Frames where the windows reach the 64 MiB channel budget.
inline const Frame largeFrames[] = {
    {"2048x2048", 2048, 2048, 1.0f},
    {"UHD", 3840, 2160, 1.0f},
    {"4K DCI at 0.5", 2048, 1080, 0.5f},
};

inline const Look looks[] = {
    {"smallest radii, largest size and bloom", 8.0f, 0.25f, 1.0f, 0.32f, 4.0f, 200.0f},
    {"small base under a wide bloom", 2.0f, 0.5f, 4.0f, 0.32f, 1.0f, 200.0f},
    {"base 1 under a wide bloom", 1.0f, 1.0f, 4.0f, 0.32f, 1.0f, 200.0f},
    {"largest tail", 8.0f, 24.0f, 12.0f, 1.0f, 0.0f, 36.0f},
    {"smallest everything", 0.1f, 0.25f, 1.0f, 0.5f, 4.0f, 1.0f},
    {"bloom at the 2048 budget", 2.74f, 4.0f, 4.0f, 0.32f, 1.0f, 200.0f},
    {"tail at the UHD budget", 7.99f, 4.0f, 4.0f, 1.0f, 0.0f, 36.0f},
};

inline const float squeezes[] = {0.25f, 1.0f, 4.0f};

// Every frame of the list x look x squeeze x quality (Standard runs High's
// code with fewer nodes).
template <std::size_t N> std::vector<Corner> cornersOf(const Frame (&frames)[N]) {
    std::vector<Corner> out;
    for (const Frame& f : frames)
        for (const Look& l : looks)
            for (float squeeze : squeezes)
                for (Quality quality : {qualityDraft, qualityHigh, qualityPrecise}) {
                    Corner c;
                    c.name = std::string(f.name) + ", " + l.name + ", squeeze " + std::to_string(squeeze) +
                             ", quality " + test::nameOf(quality);
                    c.geometry.frame = Rect{0, 0, f.width, f.height};
                    c.geometry.scaleX = c.geometry.scaleY = f.scale;
                    c.params.size = l.size;
                    c.params.coreRadius = l.coreRadius;
                    c.params.tailRatio = l.tailRatio;
                    c.params.character = l.character;
                    c.params.bloom = l.bloom;
                    c.params.bloomRadius = l.bloomRadius;
                    c.params.squeeze = squeeze;
                    c.params.quality = quality;
                    out.push_back(c);
                }
    return out;
}

} // namespace brenit::corners
