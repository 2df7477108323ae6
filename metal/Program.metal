
// ---- GPU section, after the launch record ----
// Pixel readers and the eight kernels of the GPU engine. The transform arrays
// are float2 (real, imaginary); packed arrays and spectral products are written
// in bit-reversed order so that no permutation pass is ever needed.
using namespace brenit;

// Outside the source rectangle a pixel reads as transparent black.
inline Pixel readSource(device const float* source, int x, int y, Layout layout) {
    if (x < layout.sx || y < layout.sy || x >= layout.sx + layout.sw || y >= layout.sy + layout.sh)
        return Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    int at = (y - layout.sy) * layout.ss + (x - layout.sx) * 4;
    return Pixel{source[at], source[at + 1], source[at + 2], source[at + 3]};
}

// The matte value at (x, y); a one-component matte fills all four channels.
inline float readMask(device const float* matte, int x, int y, Layout layout, Params params) {
    if (layout.hasMask == 0) return 1.0f;
    Pixel p = Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    if (x >= layout.mx && y >= layout.my && x < layout.mx + layout.mw && y < layout.my + layout.mh) {
        int at = (y - layout.my) * layout.ms + (x - layout.mx) * layout.mc;
        if (layout.mc == 4) {
            p = Pixel{matte[at], matte[at + 1], matte[at + 2], matte[at + 3]};
        } else {
            float v = matte[at];
            p = Pixel{v, v, v, v};
        }
    }
    return matteValue(p, layout.mc, params);
}

// v with its low `bits` bits reversed.
inline uint reverseN(uint v, int bits) { return bits == 0 ? 0u : reverse_bits(v) >> uint(32 - bits); }

inline float2 cmul(float2 a, float2 b) { return float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }

inline int reversedIndex(int x, int y, Layout layout) {
    return int(reverseN(uint(y), layout.bitsY)) * layout.fw + int(reverseN(uint(x), layout.bitsX));
}

inline float2 twiddle(constant float2* roots, int k, int step, Layout layout) {
    float2 t = roots[k * (max(layout.w, layout.h) / step)];
    return layout.inverse == 1 ? float2(t.x, -t.y) : t;
}

// One colour of the tile's emitted light, padded by the kernel radius, and
// the bounds of the pixels that emit.
kernel void packImage(device const float* source [[buffer(0)]], device const float* matte [[buffer(2)]],
                      device float2* image [[buffer(3)]], device atomic_int* bounds [[buffer(8)]],
                      constant Layout& layout [[buffer(10)]], constant Params& params [[buffer(11)]],
                      uint2 pos [[thread_position_in_grid]]) {
    if (int(pos.x) >= layout.fw || int(pos.y) >= layout.fh) return;
    int x = layout.tx + int(pos.x) - layout.rx;
    int y = layout.ty + int(pos.y) - layout.ry;
    float value = 0.0f;
    int cx = layout.w;
    int cy = layout.h;
    bool used = int(pos.x) < layout.tw + 2 * layout.rx && int(pos.y) < layout.th + 2 * layout.ry;
    bool inside = x >= 0 && y >= 0 && x < layout.w && y < layout.h;
    if (used && (params.boundary == boundaryExtend || inside)) {
        cx = clamp(x, 0, layout.w - 1);
        cy = clamp(y, 0, layout.h - 1);
        int ix = cx + layout.fx;
        int iy = cy + layout.fy;
        float m = sourceMask(readMask(matte, ix, iy, layout, params), params);
        V3 s = emission(analyze(readSource(source, ix, iy, layout), params), params, m);
        value = layout.channel == 0 ? s.x : layout.channel == 1 ? s.y : s.z;
    }
    bool lit = value != 0.0f;
    int lowX = simd_min(lit ? cx : layout.w);
    int lowY = simd_min(lit ? cy : layout.h);
    int highX = simd_max(lit ? cx : -1);
    int highY = simd_max(lit ? cy : -1);
    if (highX >= 0 && simd_is_first()) {
        atomic_fetch_min_explicit(&bounds[0], lowX, memory_order_relaxed);
        atomic_fetch_min_explicit(&bounds[1], lowY, memory_order_relaxed);
        atomic_fetch_max_explicit(&bounds[2], highX, memory_order_relaxed);
        atomic_fetch_max_explicit(&bounds[3], highY, memory_order_relaxed);
    }
    image[reversedIndex(int(pos.x), int(pos.y), layout)] = float2(value, 0.0f);
}

// The kernel's taps centred on the origin with circular wrap-around.
kernel void packKernel(device float2* filter [[buffer(4)]], device const float* taps [[buffer(7)]],
                       constant Layout& layout [[buffer(10)]], uint2 pos [[thread_position_in_grid]]) {
    if (int(pos.x) >= layout.fw || int(pos.y) >= layout.fh) return;
    int x = int(pos.x) <= layout.fw / 2 ? int(pos.x) : int(pos.x) - layout.fw;
    int y = int(pos.y) <= layout.fh / 2 ? int(pos.y) : int(pos.y) - layout.fh;
    float tap = 0.0f;
    if (abs(x) <= layout.rx && abs(y) <= layout.ry) tap = taps[(y + layout.ry) * layout.kw + x + layout.rx];
    filter[reversedIndex(int(pos.x), int(pos.y), layout)] = float2(tap, 0.0f);
}

// One radix-2 stage along rows (axis 0) or columns (axis 1), one butterfly per thread.
kernel void fftStep(device float2* a [[buffer(3)]], device float2* b [[buffer(4)]],
                    constant float2* roots [[buffer(9)]], constant Layout& layout [[buffer(10)]],
                    uint2 pos [[thread_position_in_grid]]) {
    int j = layout.axis == 1 ? int(pos.y) : int(pos.x);
    int line = layout.axis == 1 ? int(pos.x) : int(pos.y);
    if (j >= (layout.axis == 1 ? layout.h : layout.w) / 2 || line >= (layout.axis == 1 ? layout.w : layout.h))
        return;
    int span = layout.step / 2;
    int k = j % span;
    int lo = (j / span) * layout.step + k;
    int hi = lo + span;
    int first = layout.axis == 1 ? lo * layout.w + line : line * layout.w + lo;
    int second = layout.axis == 1 ? hi * layout.w + line : line * layout.w + hi;
    float2 t = twiddle(roots, k, layout.step, layout);
    float2 u = a[first];
    float2 v = cmul(a[second], t);
    a[first] = u + v;
    a[second] = u - v;
    if (layout.both == 1) {
        u = b[first];
        v = cmul(b[second], t);
        b[first] = u + v;
        b[second] = u - v;
    }
}

// Every stage of one row in threadgroup memory; one threadgroup per row,
// rows along the grid's x axis.
kernel void fftRows(device float2* a [[buffer(3)]], constant float2* roots [[buffer(9)]],
                    constant Layout& layout [[buffer(10)]], threadgroup float2* line [[threadgroup(0)]],
                    uint group [[threadgroup_position_in_grid]], uint lane [[thread_index_in_threadgroup]],
                    uint size [[threads_per_threadgroup]]) {
    int n = layout.w;
    int start = int(group) * n;
    for (int i = int(lane); i < n; i += int(size)) line[i] = a[start + i];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int step = 2; step <= n; step *= 2) {
        int span = step / 2;
        for (int j = int(lane); j < n / 2; j += int(size)) {
            int k = j % span;
            int lo = (j / span) * step + k;
            float2 u = line[lo];
            float2 v = cmul(line[lo + span], twiddle(roots, k, step, layout));
            line[lo] = u + v;
            line[lo + span] = u - v;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    for (int i = int(lane); i < n; i += int(size)) a[start + i] = line[i];
}

// The first log2(step) column stages of a block of 32 columns and `step`
// rows; in bit-reversed order those stages never leave the block.
kernel void fftColumnBlocks(device float2* a [[buffer(3)]], constant float2* roots [[buffer(9)]],
                            constant Layout& layout [[buffer(10)]], threadgroup float2* tile [[threadgroup(0)]],
                            uint2 group [[threadgroup_position_in_grid]], uint lane [[thread_index_in_threadgroup]],
                            uint size [[threads_per_threadgroup]]) {
    int rows = layout.step;
    int x0 = int(group.x) * 32;
    int y0 = int(group.y) * rows;
    for (int i = int(lane); i < rows * 32; i += int(size)) tile[i] = a[(y0 + i / 32) * layout.w + x0 + i % 32];
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (int s = 2; s <= rows; s *= 2) {
        int span = s / 2;
        for (int q = int(lane); q < (rows / 2) * 32; q += int(size)) {
            int j = q / 32;
            int col = q % 32;
            int k = j % span;
            int lo = ((j / span) * s + k) * 32 + col;
            int hi = lo + span * 32;
            float2 u = tile[lo];
            float2 v = cmul(tile[hi], twiddle(roots, k, s, layout));
            tile[lo] = u + v;
            tile[hi] = u - v;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    for (int i = int(lane); i < rows * 32; i += int(size)) a[(y0 + i / 32) * layout.w + x0 + i % 32] = tile[i];
}

// The spectral product, written bit-reversed for the inverse transform.
kernel void multiplyReorder(device const float2* image [[buffer(3)]], device const float2* filter [[buffer(4)]],
                            device float2* product [[buffer(5)]], constant Layout& layout [[buffer(10)]],
                            uint2 pos [[thread_position_in_grid]]) {
    if (int(pos.x) >= layout.fw || int(pos.y) >= layout.fh) return;
    int i = int(pos.y) * layout.fw + int(pos.x);
    product[reversedIndex(int(pos.x), int(pos.y), layout)] = cmul(image[i], filter[i]);
}

// The tile's output part of one colour of transported light. Outside the
// reach of the emitting pixels it is exactly zero, so round-off of the
// transform never spreads over dark areas.
kernel void extract(device const float2* product [[buffer(5)]], device Pixel* halo [[buffer(6)]],
                    device const int* bounds [[buffer(8)]], constant Layout& layout [[buffer(10)]],
                    uint2 pos [[thread_position_in_grid]]) {
    if (int(pos.x) >= layout.tw || int(pos.y) >= layout.th) return;
    int x = layout.tx + int(pos.x);
    int y = layout.ty + int(pos.y);
    float v = product[(int(pos.y) + layout.ry) * layout.fw + int(pos.x) + layout.rx].x /
              (float(layout.fw) * float(layout.fh));
    if (bounds[2] < 0 || x < bounds[0] - layout.rx || x > bounds[2] + layout.rx || y < bounds[1] - layout.ry ||
        y > bounds[3] + layout.ry)
        v = 0.0f;
    int at = y * layout.w + x;
    if (layout.channel == 0) {
        halo[at] = Pixel{v, 0.0f, 0.0f, 0.0f};
    } else if (layout.channel == 1) {
        halo[at].g = v;
    } else {
        halo[at].b = v;
    }
}

// One output pixel of the window by the shared finishing rule.
kernel void finish(device const float* source [[buffer(0)]], device float* output [[buffer(1)]],
                   device const float* matte [[buffer(2)]], device const Pixel* halo [[buffer(6)]],
                   device const float* grain [[buffer(12)]], constant Layout& layout [[buffer(10)]],
                   constant Params& params [[buffer(11)]], uint2 pos [[thread_position_in_grid]]) {
    int x = layout.wx1 + int(pos.x);
    int y = layout.wy1 + int(pos.y);
    if (x >= layout.wx2 || y >= layout.wy2) return;
    Pixel src = readSource(source, x, y, layout);
    Pixel result = src;
    if (layout.identity == 0) {
        if (x < layout.fx || y < layout.fy || x >= layout.fx + layout.w || y >= layout.fy + layout.h) {
            result = Pixel{0.0f, 0.0f, 0.0f, 0.0f};
        } else {
            Pixel linear = analyze(src, params);
            float m = readMask(matte, x, y, layout, params);
            V3 s = emission(linear, params, sourceMask(m, params));
            float destination = destinationMask(m, params);
            if (destination != 0.0f || !isResultView(params)) {
                float u = framePosition(x, layout.fx, layout.w);
                float noise = 0.0f;
                if (needsGrain(src, linear, u, params)) {
                    noise = layout.preparedGrain == 1
                                ? grain[(y - layout.gy) * layout.gw + x - layout.gx]
                                : grainAt(x - layout.fx, y - layout.fy, layout.grainDx, layout.grainDy, params);
                }
                V3 transported = V3{0.0f, 0.0f, 0.0f};
                if (layout.transport == 1) transported = rgb(halo[(y - layout.fy) * layout.w + x - layout.fx]);
                V3 gains = V3{layout.gainR, layout.gainG, layout.gainB};
                result = finishPixel(Finishing{src, linear, s, transported, gains, destination, u, noise}, params);
            }
        }
    }
    int at = (y - layout.dy) * layout.ds + (x - layout.dx) * 4;
    output[at] = result.r;
    output[at + 1] = result.g;
    output[at + 2] = result.b;
    output[at + 3] = result.a;
}
