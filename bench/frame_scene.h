// The 3840 x 2160 frame the CPU benchmarks render: an encoded HDR ramp, a
// bright window and scattered point lights.
#pragma once

#include "engine/Engine.h"

#include <cstdint>
#include <random>
#include <vector>

namespace bench {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

struct Scene {
    std::vector<float> pixels;
    brenit::Image image;

    Scene() : pixels(static_cast<std::size_t>(kWidth) * kHeight * 4) {
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> px(0, kWidth - 1), py(0, kHeight - 1);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                float* p = &pixels[(static_cast<std::size_t>(y) * kWidth + x) * 4];
                const bool window = x > 2600 && x < 3400 && y > 1200 && y < 1900;
                const float v = window ? 2.5f : 0.1f + 0.5f * float(x) / kWidth;
                p[0] = v;
                p[1] = window ? 2.4f : 0.15f + 0.3f * float(y) / kHeight;
                p[2] = window ? 2.2f : 0.2f;
                p[3] = 1.0f;
            }
        for (int i = 0; i < 400; ++i) {
            float* p = &pixels[(static_cast<std::size_t>(py(rng)) * kWidth + px(rng)) * 4];
            p[0] = 6.0f;
            p[1] = 5.0f;
            p[2] = 4.5f;
        }
        image = brenit::Image{pixels.data(), brenit::Rect{0, 0, kWidth, kHeight}, std::int64_t{kWidth} * 16, 4};
    }
};

inline Scene& scene() {
    static Scene s;
    return s;
}

struct Output {
    std::vector<float> pixels = std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight * 4);
    brenit::Image image{pixels.data(), brenit::Rect{0, 0, kWidth, kHeight}, std::int64_t{kWidth} * 16, 4};
};

inline brenit::Geometry frameGeometry() {
    return brenit::Geometry{brenit::Rect{0, 0, kWidth, kHeight}, 1.0f, 1.0f, 1.0f};
}

} // namespace bench
