// The golden test scene and its looks, shared by the engine's golden test
// (render_cpu_test) and the same renders through the bundle
// (render_golden_test), so that both compare against tests/golden/render_cpu.exr.
#pragma once

#include "engine/Engine.h"

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenit::test {

constexpr Rect goldenFrame{10, 5, 58, 37}; // 48 x 32, away from the origin

// Encoded (gamma 2.4) test scene, laid out in fractions of the frame: a dim
// ramp, point lights, a bright window with a hard edge, a skin patch, deep
// shadows, transparent and half transparent corners with hidden colour, and
// one non-finite pixel. set(x, y, pixel) receives every pixel of the frame,
// some twice (the later one counts).
inline void paintScene(Rect frame, const std::function<void(int x, int y, Pixel v)>& set) {
    const int w = frame.x2 - frame.x1, h = frame.y2 - frame.y1;
    const auto put = [&](float fx, float fy, Pixel v) {
        set(frame.x1 + int(fx * float(w)), frame.y1 + int(fy * float(h)), v);
    };
    for (int y = frame.y1; y < frame.y2; ++y)
        for (int x = frame.x1; x < frame.x2; ++x) {
            const float fx = float(x - frame.x1) / float(w), fy = float(y - frame.y1) / float(h);
            Pixel v{0.18f + 0.3f * fx, 0.2f + 0.25f * fx, 0.22f + 0.1f * fy, 1.0f};
            if (fx >= 0.7f && fy >= 0.68f) v = Pixel{2.6f, 2.5f, 2.3f, 1.0f};                                 // window
            if (fx >= 0.42f && fx < 0.58f && fy >= 0.19f && fy < 0.44f) v = Pixel{0.82f, 0.58f, 0.46f, 1.0f}; // skin
            if (fx < 0.3f && fy >= 0.62f) v = Pixel{0.02f, 0.018f, 0.025f, 1.0f};                             // shadows
            if (fx < 0.1f && fy < 0.15f) v = Pixel{0.7f, 0.1f, 0.9f, 0.0f};                // hidden colour
            if (fx >= 0.1f && fx < 0.19f && fy < 0.15f) v = Pixel{0.5f, 0.4f, 0.3f, 0.5f}; // half transparent
            set(x, y, v);
        }
    const Pixel light{6.0f, 5.2f, 4.6f, 1.0f};
    const float lights[][2] = {{0.33f, 0.62f}, {0.62f, 0.12f}, {0.25f, 0.87f}};
    for (const auto& l : lights) put(l[0], l[1], light);
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
            set(frame.x1 + int(0.83f * float(w)) + dx, frame.y1 + int(0.37f * float(h)) + dy, light);
    put(0.04f, 0.94f, Pixel{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 1.0f});
}

// A look: controls of the plug-in (named as the engine's parameters) and the
// frame rendered, which seeds the grain.
struct Look {
    struct Setting {
        const char* control;
        double value;
    };
    const char* name;
    std::vector<Setting> settings;
    double time = 0.0;
};

inline const std::vector<Look>& goldenLooks() {
    static const std::vector<Look> all = {
        {"default", {}},
        {"size 8", {{"size", 8}}},
        {"additive", {{"size", 8}, {"mode", 1}}},
        {"bloom", {{"size", 8}, {"bloom", 1.5}, {"bloomRadius", 150}}},
        {"grain", {{"size", 8}, {"grain", 0.6}, {"grainSize", 4}}, 3.0},
        {"grain only", {{"amount", 0}, {"grain", 1}, {"grainSize", 4}}},
        {"protections", {{"size", 8}, {"skinProtect", 1}, {"shadowProtect", 1}}},
        {"positive contribution", {{"size", 8}, {"view", 1}}},
        {"selected light sources", {{"size", 8}, {"view", 2}}},
        {"difference", {{"size", 8}, {"view", 3}}},
        {"compare", {{"size", 8}, {"view", 4}, {"split", 0.4}, {"grain", 0.3}}},
        {"transported light", {{"size", 8}, {"view", 5}}},
    };
    return all;
}

// The engine's parameters of a look, as the plug-in reads its controls.
inline Params lookParams(const Look& look) {
    struct Member {
        const char* name;
        float Params::*real;
        int Params::*whole;
    };
    static const Member members[] = {
        {"amount", &Params::amount, nullptr},
        {"size", &Params::size, nullptr},
        {"bloom", &Params::bloom, nullptr},
        {"bloomRadius", &Params::bloomRadius, nullptr},
        {"grain", &Params::grain, nullptr},
        {"grainSize", &Params::grainSize, nullptr},
        {"skinProtect", &Params::skinProtect, nullptr},
        {"shadowProtect", &Params::shadowProtect, nullptr},
        {"split", &Params::split, nullptr},
        {"mode", nullptr, &Params::mode},
        {"view", nullptr, &Params::view},
    };
    Params p;
    for (const Look::Setting& s : look.settings) {
        const Member* m = nullptr;
        for (const Member& candidate : members)
            if (std::string(candidate.name) == s.control) m = &candidate;
        if (m == nullptr) throw std::logic_error(std::string("no parameter ") + s.control);
        if (m->real != nullptr)
            p.*m->real = static_cast<float>(s.value);
        else
            p.*m->whole = static_cast<int>(s.value);
    }
    p.grainFrame = frameSeed(look.time);
    return p;
}

} // namespace brenit::test
