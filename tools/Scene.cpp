#include "tools/Tool.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

namespace brenit::render {

namespace {

using Rgb = std::array<float, 3>;

struct Light {
    float u, v;   // centre, fractions of width and height from the top left
    float radius; // fraction of the height
    Rgb value;
};

struct Stroke {
    float u0, v0, u1, v1;
    Rgb value;
};

// Bright enough to pass the default highlight selection by several stops.
constexpr Light lights[] = {
    {0.12f, 0.16f, 0.006f, {60.0f, 60.0f, 60.0f}},   {0.30f, 0.09f, 0.005f, {48.0f, 36.0f, 20.0f}},
    {0.44f, 0.26f, 0.004f, {18.0f, 24.0f, 40.0f}},   {0.90f, 0.70f, 0.008f, {90.0f, 12.0f, 6.0f}},
    {0.55f, 0.64f, 0.010f, {120.0f, 110.0f, 95.0f}},
};

constexpr Stroke strokes[] = {
    {0.28f, 0.52f, 0.47f, 0.40f, {4.0f, 0.3f, 3.2f}},
    {0.28f, 0.58f, 0.47f, 0.46f, {0.2f, 3.2f, 4.0f}},
    {0.30f, 0.66f, 0.45f, 0.66f, {5.0f, 1.6f, 0.1f}},
};

bool inside(float u, float v, float u0, float v0, float u1, float v1) { return u >= u0 && u < u1 && v >= v0 && v < v1; }

// Distance from a point to a segment, in units of the height.
float segmentDistance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax, dy = by - ay;
    const float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

// pixel: one pixel in units of the height, so small frames keep every light.
std::array<float, 4> shade(float u, float v, float aspect, float pixel) {
    if (u > 0.92f && v < 0.10f) return {0.0f, 0.0f, 0.0f, 0.0f}; // transparent corner
    Rgb c = {0.03f + 0.05f * u, 0.035f + 0.05f * u, 0.045f + 0.05f * u};
    if (inside(u, v, 0.03f, 0.56f, 0.24f, 0.80f)) c = {0.002f, 0.0018f, 0.0022f}; // deep shadows
    if (inside(u, v, 0.06f, 0.28f, 0.22f, 0.50f)) {                               // skin
        const float light = 0.8f + 0.4f * (v - 0.28f) / 0.22f;
        c = {0.42f * light, 0.27f * light, 0.20f * light};
    }
    if (inside(u, v, 0.62f, 0.12f, 0.84f, 0.46f)) { // window with mullions
        const bool bar = std::fabs(u - 0.73f) < 0.006f || std::fabs(v - 0.29f) < 0.01f;
        c = bar ? Rgb{0.02f, 0.02f, 0.02f} : Rgb{6.0f, 5.6f, 5.0f};
    }
    if (inside(u, v, 0.05f, 0.86f, 0.95f, 0.95f)) { // grey ramp, -8 to +8 stops around 18 percent
        const float g = 0.18f * std::exp2((u - 0.5f) / 0.9f * 16.0f);
        c = {g, g, g};
    }
    const float x = u * aspect; // distances in units of the height
    for (const Stroke& s : strokes)
        if (segmentDistance(x, v, s.u0 * aspect, s.v0, s.u1 * aspect, s.v1) < std::max(0.004f, 0.6f * pixel))
            c = s.value;
    for (const Light& l : lights) {
        const float d = std::hypot(x - l.u * aspect, v - l.v) / std::max(l.radius, 0.75f * pixel);
        if (d < 1.0f) c = l.value;
    }
    return {c[0], c[1], c[2], 1.0f};
}

} // namespace

Picture scene(int width, int height) {
    Picture p = blankPicture(width, height);
    p.isFloat = true;
    p.hasAlpha = true;
    p.colourspace = "lin_rec709_srgb";
    const float aspect = float(width) / float(height);
    parallelRows(height, [&](int first, int last) {
        for (int y = first; y < last && !stopping(); ++y)
            for (int x = 0; x < width; ++x) {
                const auto value = shade((x + 0.5f) / width, (y + 0.5f) / height, aspect, 1.0f / height);
                std::copy(value.begin(), value.end(), p.at(x, y));
            }
    });
    if (stopping()) throw Stopped{};
    return p;
}

void parallelRows(int count, const std::function<void(int first, int last)>& fn) {
    const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 64);
    // Chunks small enough that a stop request is seen between them.
    const int chunk = std::max(1, std::min(32, count / threads + 1));
    std::atomic<int> next{0};
    const auto work = [&]() {
        for (int first; (first = next.fetch_add(chunk)) < count && !stopping();)
            fn(first, std::min(count, first + chunk));
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads && t * chunk < count; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

} // namespace brenit::render
