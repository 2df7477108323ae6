// Frames away from the origin and render windows that do not start where the
// frame starts, shared by the CPU and GPU tests of every per-row and
// per-column lookup: each image (source, matte, output) has bounds of its own
// that start elsewhere than the frame, so a lookup that counts rows or
// columns from another image's origin reads the wrong pixel.
#pragma once

#include "engine/Engine.h"
#include "golden_scene.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace brenit::test {

// Host-like image memory: any bounds, 4 or 1 components, rows stored bottom-up
// or top-down (negative row stride), optional padding at row ends.
struct Plate {
    std::vector<float> store;
    Image image;

    Plate(Rect bounds, int components = 4, bool topDown = false, int padFloats = 0) {
        const int w = bounds.x2 - bounds.x1, h = bounds.y2 - bounds.y1;
        const int stride = w * components + padFloats;
        store.assign(static_cast<std::size_t>(stride) * h, 0.0f);
        float* first = topDown ? store.data() + static_cast<std::size_t>(stride) * (h - 1) : store.data();
        image = Image{first, bounds, (topDown ? -1 : 1) * std::int64_t{stride} * 4, components};
    }

    float* at(int x, int y) { return pixelAddress(image, x, y); }
    void set(int x, int y, Pixel p) {
        float* q = at(x, y);
        if (image.components == 1) {
            q[0] = p.a;
            return;
        }
        q[0] = p.r;
        q[1] = p.g;
        q[2] = p.b;
        q[3] = p.a;
    }
    // A pattern no render produces, to see what was written.
    void poison() {
        for (std::size_t i = 0; i < store.size(); ++i) store[i] = -1000.0f - float(i % 977);
    }
};

struct Origin {
    int x, y;
};

// The origin itself, then odd, negative and mixed origins.
inline constexpr Origin frameOrigins[] = {{0, 0}, {-7, -3}, {5, 11}, {-13, 9}};

inline Rect placed(Rect relative, Origin o) {
    return Rect{relative.x1 + o.x, relative.y1 + o.y, relative.x2 + o.x, relative.y2 + o.y};
}

// Windows relative to a w x h frame: the whole frame, one inside it at odd
// offsets, one across three of its edges, its last row, its last column and
// beyond, and a corner below and left of it.
inline std::vector<Rect> windowsOf(int w, int h) {
    return {{0, 0, w, h},         {3, 5, w - 4, h - 1},      {-2, 7, w + 3, h + 4},
            {1, h - 1, w - 2, h}, {w - 1, -3, w + 2, h - 6}, {-5, -5, 4, 3}};
}

// Image bounds relative to a w x h frame: the source reaches past the frame
// on every side, the matte covers it only in part (it reads zero elsewhere),
// and the output holds every window.
inline Rect sourceAround(int w, int h) { return {-2, -1, w + 3, h + 4}; }
inline Rect matteAround(int w, int h) { return {-3, 2, w - 1, h + 5}; }
inline Rect outputAround(int w, int h) { return {-6, -6, w + 4, h + 5}; }

// The pixels of each image as functions of the frame-relative position:
// the golden scene inside the frame and, outside it, bright light that no
// render may read.
inline void paintRelative(int w, int h, const std::function<void(int x, int y, Pixel v)>& set) {
    for (int y = -1; y < h + 4; ++y)
        for (int x = -2; x < w + 3; ++x) set(x, y, Pixel{40.0f, 30.0f, 20.0f, 1.0f});
    paintScene(Rect{0, 0, w, h}, set);
}
inline Pixel matteRelative(int x, int y) {
    const float v = float(((x + 40) * 3 + (y + 40) * 5) % 7) / 6.0f;
    return Pixel{v, 1.0f - v, 0.5f * v, v};
}

// Looks that reach every lookup: transport with halos big enough to see in a
// frame of some 30 pixels, mattes of one and four components in each role,
// grain prepared and computed a row at a time, a view that reads the column.
struct WindowLook {
    const char* name;
    std::function<void(Params&)> edit;
    int matteComponents; // 0: no matte
    bool prepared;       // grain prepared once per render, else a row at a time
};
inline std::vector<WindowLook> windowLooks() {
    return {
        {"transport, row grain, matte on both",
         [](Params& p) { p.size = 8.0f, p.maskRole = maskBoth, p.grain = 0.6f, p.grainSize = 4.0f; }, 4, false},
        {"prepared grain, one-component matte on the receivers",
         [](Params& p) { p.size = 8.0f, p.amount = 0.0f, p.grain = 0.7f; }, 1, true},
        {"bloom, black edges, compare view",
         [](Params& p) {
             p.size = 8.0f, p.bloom = 0.8f, p.boundary = boundaryBlack, p.view = viewCompare, p.split = 0.45f;
         },
         0, false},
        {"transport, prepared grain, matte on the sources",
         [](Params& p) { p.size = 8.0f, p.maskRole = maskSources, p.grain = 0.5f, p.grainFrame = 3; }, 1, true},
        {"transported light, one-component matte on the sources",
         [](Params& p) { p.size = 8.0f, p.view = viewTransported, p.maskRole = maskSources; }, 1, false},
    };
}

// A w x h frame's images placed at an origin, rows stored either way up (the
// output the other way from the rest), the output poisoned; matteComponents
// 0 leaves the matte unused.
struct Images {
    Plate source, matte, output;
};
inline Images imagesAt(int w, int h, Origin o, int matteComponents, bool topDown) {
    Images images{Plate(placed(sourceAround(w, h), o), 4, topDown, 4 * topDown),
                  Plate(placed(matteAround(w, h), o), matteComponents ? matteComponents : 1, topDown),
                  Plate(placed(outputAround(w, h), o), 4, !topDown, 8)};
    paintRelative(w, h, [&](int x, int y, Pixel v) { images.source.set(x + o.x, y + o.y, v); });
    const Rect m = matteAround(w, h);
    for (int y = m.y1; y < m.y2; ++y)
        for (int x = m.x1; x < m.x2; ++x) images.matte.set(x + o.x, y + o.y, matteRelative(x, y));
    images.output.poison();
    return images;
}

} // namespace brenit::test
