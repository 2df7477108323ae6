// ---- GPU section: follows the shared per-pixel model in the same text ----
// The launch record every kernel receives by value at buffer(10). This text is
// compiled as C++ by the engine that fills it and, unchanged, as the start of
// the GPU section, right after the shared model whose compatibility block it
// relies on; so it stays inside the subset both languages accept.
#ifndef BRENIT_LAYOUT_H
#define BRENIT_LAYOUT_H

#ifndef BRENIT_SHARED_H // in the program text the shared model precedes this
#include "engine/Shared.h"
#endif

namespace brenit {

// 53 four-byte fields in this order, all int except the six floats.
struct Layout {
    int sx = 0;
    int sy = 0;
    int sw = 0;
    int sh = 0;
    int ss = 0;
    int dx = 0;
    int dy = 0;
    int dw = 0;
    int dh = 0;
    int ds = 0;
    int mx = 0;
    int my = 0;
    int mw = 0;
    int mh = 0;
    int ms = 0;
    int mc = 0;
    int hasMask = 0;
    int fx = 0;
    int fy = 0;
    int w = 0;
    int h = 0;
    int wx1 = 0;
    int wy1 = 0;
    int wx2 = 0;
    int wy2 = 0;
    int fw = 0;
    int fh = 0;
    int rx = 0;
    int ry = 0;
    int kw = 0;
    int kh = 0;
    int channel = 0;
    int step = 0;
    int axis = 0;
    int inverse = 0;
    int both = 0;
    int bitsX = 0;
    int bitsY = 0;
    int identity = 0;
    float gainR = 0.0f;
    float gainG = 0.0f;
    float gainB = 0.0f;
    float grainDx = 0.0f;
    float grainDy = 0.0f;
    int transport = 0;
    int tx = 0;
    int ty = 0;
    int tw = 0;
    int th = 0;
    int preparedGrain = 0;
    int gx = 0;
    int gy = 0;
    int gw = 0;
};

static_assert(sizeof(Layout) == 212, "Layout is 53 four-byte fields");

} // namespace brenit

#endif
