// The golden test scene, its looks and the golden file, shared by the engine's
// golden test (render_cpu_test) and the same renders through the bundle
// (render_golden_test), so that both compare against tests/golden/render_cpu.exr
// (BRENIT_GOLDEN_DIR) at the same thresholds.
#pragma once

#include "engine/Engine.h"
#include "exr_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
        {"additive", {{"size", 8}, {"mode", modeAdditive}}},
        {"bloom", {{"size", 8}, {"bloom", 1.5}, {"bloomRadius", 150}}},
        {"grain", {{"size", 8}, {"grain", 0.6}, {"grainSize", 4}}, 3.0},
        {"grain only", {{"amount", 0}, {"grain", 1}, {"grainSize", 4}}},
        {"protections", {{"size", 8}, {"skinProtect", 1}, {"shadowProtect", 1}}},
        {"positive contribution", {{"size", 8}, {"view", viewContribution}}},
        {"selected light sources", {{"size", 8}, {"view", viewSources}}},
        {"difference", {{"size", 8}, {"view", viewDifference}}},
        {"compare", {{"size", 8}, {"view", viewCompare}, {"split", 0.4}, {"grain", 0.3}}},
        {"transported light", {{"size", 8}, {"view", viewTransported}}},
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

// ---- the golden file ----

// One EXR, tests/golden/render_cpu.exr: the frame's colour under every look as
// half-float channels "<look>.R", ".G", ".B" (alpha passes through and is
// checked apart), top row first as image tools show it.
inline std::string goldenPath() { return std::string(BRENIT_GOLDEN_DIR) + "/render_cpu.exr"; }

struct Golden {
    std::vector<std::string> names;
    std::vector<std::vector<float>> colours; // per look: rgb of every frame pixel, rows upward
};

constexpr int goldenWidth = 48, goldenHeight = 32;

// Frame-relative pixel (x, y), rows upward, in the interleaved EXR layout.
inline std::size_t exrIndex(int x, int y, int channel, int channels) {
    return (static_cast<std::size_t>(goldenHeight - 1 - y) * goldenWidth + x) * channels + channel;
}

// EXR keeps channels sorted by name, so looks are found by their layer name.
inline Golden readGolden() {
    Golden g;
    const test::ExrImage image = readExr(goldenPath());
    if (image.width != goldenWidth || image.height != goldenHeight) return g;
    const auto index = [&](const std::string& channel) {
        const auto at = std::find(image.channels.begin(), image.channels.end(), channel);
        return at == image.channels.end() ? -1 : int(at - image.channels.begin());
    };
    const int count = int(image.channels.size());
    for (const std::string& channel : image.channels) {
        if (channel.size() < 3 || channel.compare(channel.size() - 2, 2, ".R") != 0) continue;
        const std::string name = channel.substr(0, channel.size() - 2);
        std::vector<float> colour(static_cast<std::size_t>(goldenWidth) * goldenHeight * 3);
        for (int c = 0; c < 3; ++c) {
            const int at = index(name + (c == 0 ? ".R" : c == 1 ? ".G" : ".B"));
            if (at < 0) return Golden{};
            for (int y = 0; y < goldenHeight; ++y)
                for (int x = 0; x < goldenWidth; ++x)
                    colour[(static_cast<std::size_t>(y) * goldenWidth + x) * 3 + c] =
                        image.values[exrIndex(x, y, at, count)];
        }
        g.names.push_back(name);
        g.colours.push_back(std::move(colour));
    }
    return g;
}

inline std::uint16_t toHalf(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t magnitude = x & 0x7fffffffu;
    if (magnitude > 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7e00u);
    const int exponent = int(magnitude >> 23) - 127 + 15;
    std::uint32_t mantissa = magnitude & 0x7fffffu;
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    int shift = 13;
    std::uint32_t base = std::uint32_t(exponent) << 10;
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        shift = 14 - exponent;
        base = 0;
    }
    std::uint32_t h = base + (mantissa >> shift);
    const std::uint32_t rest = mantissa & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1u))) ++h; // a carry moves into the exponent, as it should
    return static_cast<std::uint16_t>(sign | h);
}

// What the stored half floats hold of a value.
inline float asStored(float v) { return halfToFloat(toHalf(v)); }

// A render's colours as the golden file stores them: rgb of every frame pixel,
// rows upward, rounded to half floats.
inline std::vector<float> storedColours(const std::function<Pixel(int x, int y)>& at) {
    std::vector<float> colour;
    for (int y = goldenFrame.y1; y < goldenFrame.y2; ++y)
        for (int x = goldenFrame.x1; x < goldenFrame.x2; ++x) {
            const Pixel p = at(x, y);
            colour.insert(colour.end(), {asStored(p.r), asStored(p.g), asStored(p.b)});
        }
    return colour;
}

// BRENIT_DUMP_DIR=dir keeps each look's floats (frame pixels, rows upward), to
// compare platforms and bundles bit for bit.
inline void dumpLook(const std::string& look, const std::function<Pixel(int x, int y)>& at) {
    const char* dir = std::getenv("BRENIT_DUMP_DIR");
    if (dir == nullptr) return;
    std::vector<Pixel> pixels;
    for (int y = goldenFrame.y1; y < goldenFrame.y2; ++y)
        for (int x = goldenFrame.x1; x < goldenFrame.x2; ++x) pixels.push_back(at(x, y));
    std::ofstream(std::string(dir) + "/" + look + ".f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size() * sizeof(Pixel)));
}

// Alpha always passes through; the non-finite pixel becomes zero.
inline void expectAlphaPassesThrough(const std::string& look, const std::function<Pixel(int x, int y)>& source,
                                     const std::function<Pixel(int x, int y)>& output) {
    for (int y = goldenFrame.y1; y < goldenFrame.y2; ++y)
        for (int x = goldenFrame.x1; x < goldenFrame.x2; ++x) {
            const Pixel s = source(x, y);
            EXPECT_EQ(output(x, y).a, std::isfinite(s.r) ? s.a : 0.0f)
                << "case: " << look << " alpha at " << x << ", " << y;
        }
}

// Thresholds, derived in tests/golden/README.md: no value may miss by more
// than 1%; at most 0.5% of values may miss by more than 0.1%.
inline void expectMatchesGolden(const Golden& stored, const std::string& look, const std::vector<float>& colour) {
    const auto found = std::find(stored.names.begin(), stored.names.end(), look);
    if (found == stored.names.end()) {
        ADD_FAILURE() << "case: " << look << " is not in " << goldenPath();
        return;
    }
    const std::vector<float>& want = stored.colours[static_cast<std::size_t>(found - stored.names.begin())];
    ASSERT_EQ(colour.size(), want.size()) << "case: " << look;
    int over = 0;
    double worst = 0;
    for (std::size_t k = 0; k < colour.size(); ++k) {
        const double miss = std::fabs(double(colour[k]) - want[k]) / (1.0 + std::fabs(want[k]));
        worst = std::max(worst, miss);
        over += miss > 1e-3;
    }
    EXPECT_LE(worst, 1e-2) << "case: " << look;
    EXPECT_LE(over, int(0.005 * colour.size())) << "case: " << look;
}

} // namespace brenit::test
