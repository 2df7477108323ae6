// Linear convolution of a float plane with a transport kernel by tiled FFT
// (overlap-save). Transport kernels are point-symmetric, so their spectrum is
// real and two real tiles share one complex transform: one in the real part,
// one in the imaginary part. Forward transforms leave bit-reversed order and
// inverse ones take it, so no permutation is ever made, and the forward
// column transform, the spectrum product and the inverse column transform run
// on one contiguous column block while it is in cache.
#include "Engine.h"
#include "Fft.h"
#include "Memory.h"
#include "Probes.h"
#include "Transport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace brenit {

namespace {

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

struct Tile {
    int x0 = 0;
    int y0 = 0;
    int vW = 0; // output columns
    int vH = 0; // output rows
};

struct Box {
    int minX = 0;
    int minY = 0;
    int maxX = -1;
    int maxY = -1;
    bool finite = true;
};

bool allFinite(const float* values, int n) {
    // Exponent bits all set: infinity or NaN. Counted without branches so that
    // the loop vectorises.
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        bad += (bits & 0x7f800000u) == 0x7f800000u;
    }
    return bad == 0;
}

// The non-zero samples of one row: [first, last], none when first > last.
struct RowExtent {
    int first = 1;
    int last = 0;
    bool finite = true;
};

RowExtent rowExtent(const float* row, int w) {
    RowExtent e;
    int first = 0;
    while (first < w && row[first] == 0.0f) ++first;
    if (first == w) return e;
    int last = w - 1;
    while (row[last] == 0.0f) --last;
    return RowExtent{first, last, allFinite(row + first, last - first + 1)};
}

// Bounding box of the non-zero samples (NaN counts as non-zero): rows in
// parallel, then combined in order.
Box nonZeroBox(const float* source, int w, int h, const Abort& abort) {
    std::vector<RowExtent> rows(static_cast<std::size_t>(h));
    forRows(
        h, [&](int y) { rows[static_cast<std::size_t>(y)] = rowExtent(source + static_cast<std::size_t>(y) * w, w); },
        abort);
    Box box{w, h, -1, -1, true};
    for (int y = 0; y < h; ++y) {
        const RowExtent& e = rows[static_cast<std::size_t>(y)];
        if (e.first > e.last) continue;
        box.finite = box.finite && e.finite;
        box.minX = std::min(box.minX, e.first);
        box.maxX = std::max(box.maxX, e.last);
        box.minY = std::min(box.minY, y);
        box.maxY = y;
    }
    return box;
}

// The symmetry checks poll once a row: a window at the budget has 16M taps.
bool pointSymmetric(const Kernel& kernel, const Abort& abort) {
    const std::size_t n = kernel.values.size(), w = 2 * static_cast<std::size_t>(kernel.rx) + 1;
    for (std::size_t row = 0; row * w < n / 2; ++row) {
        poll(abort);
        for (std::size_t i = row * w; i < std::min((row + 1) * w, n / 2); ++i)
            if (!(kernel.values[i] == kernel.values[n - 1 - i])) return false;
    }
    return true;
}

// Every row even in x and every column even in y, as radial kernels are.
bool mirrorSymmetric(const Kernel& kernel, const Abort& abort) {
    const int w = 2 * kernel.rx + 1, h = 2 * kernel.ry + 1;
    const float* v = kernel.values.data();
    for (int y = 0; y < h; ++y) {
        poll(abort);
        for (int x = 0; x < w; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * w;
            if (!(v[at + x] == v[at + w - 1 - x]) || !(v[at + x] == v[static_cast<std::size_t>(h - 1 - y) * w + x]))
                return false;
        }
    }
    return true;
}

// FFT workspace: allocated without zeroing and first touched by the threads
// that fill it. A buffer large enough already is kept: its pages are mapped.
using Buffer = AlignedDoubles;

void allocate(Buffer& buffer, std::size_t count) {
    if (buffer.size() >= count) return;
    buffer = Buffer(); // freed before the larger one is mapped
    buffer.resize(count);
}

struct Plane {
    const float* data;
    int width;
    int height;
    bool extend; // beyond the plane: nearest edge sample, else black
};

// One padded tile row, every stride-th double from out: columns [0, vW + 2rx)
// from the source, zeros after.
void packRow(double* out, int stride, int tw, const Plane& p, const Tile& t, int rx, int ry, int a) {
    const int used = t.vW + 2 * rx;
    const int sy = t.y0 - ry + a;
    const int x0 = t.x0 - rx;
    if (!p.extend && (sy < 0 || sy >= p.height)) {
        for (int i = 0; i < tw; ++i) out[i * stride] = 0.0;
        return;
    }
    const float* row = p.data + static_cast<std::size_t>(std::clamp(sy, 0, p.height - 1)) * p.width;
    // Columns [lo, hi) read inside the plane; the rest is edge or black.
    const int lo = std::clamp(-x0, 0, used), hi = std::clamp(p.width - x0, lo, used);
    const double left = p.extend ? row[0] : 0.0, right = p.extend ? row[p.width - 1] : 0.0;
    for (int i = 0; i < lo; ++i) out[i * stride] = left;
    for (int i = lo; i < hi; ++i) out[i * stride] = row[x0 + i];
    for (int i = hi; i < used; ++i) out[i * stride] = right;
    for (int i = used; i < tw; ++i) out[i * stride] = 0.0;
}

// Eight padded tile rows from y0 as the lanes of out, as packRow gives them;
// rows at or beyond rowsIn are zero.
void packGroup(double* out, int tw, const Plane& p, const Tile& t, int rx, int ry, int y0, int rowsIn) {
    const float* rows[8];
    double left[8], right[8];
    for (int l = 0; l < 8; ++l) {
        const int sy = t.y0 - ry + y0 + l;
        if (y0 + l >= rowsIn || (!p.extend && (sy < 0 || sy >= p.height))) {
            // Zero lanes: rare, so the lane by lane path.
            for (int m = 0; m < 8; ++m)
                if (y0 + m < rowsIn)
                    packRow(out + m, 8, tw, p, t, rx, ry, y0 + m);
                else
                    for (int i = 0; i < tw; ++i) out[i * 8 + m] = 0.0;
            return;
        }
        rows[l] = p.data + static_cast<std::size_t>(std::clamp(sy, 0, p.height - 1)) * p.width;
        left[l] = p.extend ? rows[l][0] : 0.0;
        right[l] = p.extend ? rows[l][p.width - 1] : 0.0;
    }
    const int used = t.vW + 2 * rx;
    const int x0 = t.x0 - rx;
    const int lo = std::clamp(-x0, 0, used), hi = std::clamp(p.width - x0, lo, used);
    for (int i = 0; i < lo; ++i) std::copy(left, left + 8, out + i * 8);
    interleave8(rows, x0 + lo, hi - lo, out + static_cast<std::ptrdiff_t>(lo) * 8);
    for (int i = hi; i < used; ++i) std::copy(right, right + 8, out + i * 8);
    std::fill(out + static_cast<std::ptrdiff_t>(used) * 8, out + static_cast<std::ptrdiff_t>(tw) * 8, 0.0);
}

} // namespace

struct ConvolutionWorkspace::Buffers {
    Buffer tile;                   // real and imaginary parts, placed as splitPlace does
    Buffer kernelReal, kernelImag; // spectrum, in the workspace's layout, on 4 KiB boundaries
    std::unique_ptr<ScratchPool> pool;
};

ConvolutionWorkspace::ConvolutionWorkspace() : buffers(std::make_unique<Buffers>()) {}
ConvolutionWorkspace::~ConvolutionWorkspace() = default;

namespace {

// The workspace's scratch pool, replaced when its arrays are too small.
ScratchPool& scratchPool(std::unique_ptr<ScratchPool>& pool, std::ptrdiff_t n) {
    if (!pool || pool->complexes() < n) pool = std::make_unique<ScratchPool>(n);
    return *pool;
}

// The workspace holds column blocks of eight: block b keeps columns
// [8b, 8b + 8) of every row, row after row. A column pass then transforms one
// contiguous block in place, and a row pass moves 8 x 8 squares between the
// blocks and eight rows transformed together, so neither pass strides across
// rows of the whole tile.
class Convolver {
public:
    static constexpr int lanes = 8;

    // Tiles narrower than eight transform at eight: more zero padding, same result.
    Convolver(const Plane& plane, const Kernel& kernel, const TilePlan& plan, const Box& box, bool symmetric,
              bool mirrored, ConvolutionWorkspace::Buffers& buffers, const Abort& abort)
        : p(plane), k(kernel), tw(std::max(plan.tileWidth, lanes)), th(std::max(plan.tileHeight, lanes)),
          ew(log2Of(tw)), eh(log2Of(th)), box(box), symmetric(symmetric), mirrored(mirrored), abort(abort),
          buffers(buffers), pool(scratchPool(buffers.pool, static_cast<std::ptrdiff_t>(lanes) * tw)) {
        allocate(buffers.tile, splitDoubles(area()));
        re = splitPlace(buffers.tile.data());
        im = re + imagAt(area());
    }

    void prepareKernel() {
        allocate(buffers.kernelReal, area() + pageDoubles);
        kr = splitPlace(buffers.kernelReal.data());
        if (mirrored) return prepareMirroredKernel();
        // A symmetric kernel's spectrum is real: its imaginary part goes to the
        // tile workspace and is overwritten there.
        ki = im;
        if (!symmetric) {
            allocate(buffers.kernelImag, area() + pageDoubles + 256);
            ki = splitPlace(buffers.kernelImag.data()) + 256;
        }
        forwardRows(th / lanes, kr, ki, [&](double* sr, double* si, int y0) {
            std::fill(si, si + lanes * tw, 0.0);
            return packKernelGroup(sr, y0);
        });
        parallel(
            tw / lanes, [&](int b) { fftDif8(kr + blockAt(b), ki + blockAt(b), eh); }, abort);
        poll(abort);
    }

    // A mirror-symmetric kernel has real, even row spectra and real, even
    // column spectra: two rows (then two columns) share one complex
    // transform, one as the real part and one as the imaginary part, and each
    // comes out as the real or imaginary part of the result. Rows pair from
    // both ends, where the taps are.
    void prepareMirroredKernel() {
        const int groups = th / lanes, blocks = tw / lanes;
        parallel(
            std::max(groups / 2, 1),
            [&](int g) {
                Scratch s(pool);
                const int other = groups - 1 - g;
                bool any = packKernelGroup(s.re, g * lanes);
                if (other != g)
                    any = packKernelGroup(s.im, other * lanes) || any;
                else
                    std::fill(s.im, s.im + lanes * tw, 0.0);
                if (any) fftDif8(s.re, s.im, ew);
                transpose8Stream(s.re, lanes * lanes, kr + blockRow(g), blockSize(), blocks);
                if (other != g) transpose8Stream(s.im, lanes * lanes, kr + blockRow(other), blockSize(), blocks);
            },
            abort);
        poll(abort);
        parallel(
            std::max(blocks / 2, 1),
            [&](int b) {
                if (blocks == 1) {
                    // A lone block pairs with zeros, in the tile workspace.
                    std::fill(im, im + blockSize(), 0.0);
                    fftDif8(kr, im, eh);
                } else {
                    fftDif8(kr + blockAt(b), kr + blockAt(b + blocks / 2), eh);
                }
            },
            abort);
        poll(abort);
    }

    // Transforms one tile, or two sharing the transform, and writes their output blocks.
    void run(const Tile* first, const Tile* second, float* destination) {
        poll(abort);
        const int rx = k.rx, ry = k.ry;
        const int rowsUsed = std::max(first->vH, second ? second->vH : 0) + 2 * ry;
        const int rowsOut = rowsUsed - 2 * ry;
        const int groupsIn = (rowsUsed + lanes - 1) / lanes;
        forwardRows(groupsIn, re, im, [&](double* sr, double* si, int y0) {
            packGroup(sr, tw, p, *first, rx, ry, y0, first->vH + 2 * ry);
            if (second)
                packGroup(si, tw, p, *second, rx, ry, y0, second->vH + 2 * ry);
            else
                std::fill(si, si + lanes * tw, 0.0);
            return true;
        });
        mark(Stage::forward);
        poll(abort);
        parallel(
            tw / lanes, [&](int b) { filterColumns(b, groupsIn * lanes); }, abort);
        mark(Stage::columns);
        poll(abort);
        const double scale = 1.0 / (static_cast<double>(tw) * th);
        // Whole groups of eight rows covering the output rows [ry, ry + rowsOut).
        const int firstGroup = ry / lanes, endGroup = (ry + rowsOut + lanes - 1) / lanes;
        parallel(
            endGroup - firstGroup,
            [&](int g) {
                Scratch s(pool);
                double* sr = s.re;
                double* si = s.im;
                const int y0 = (firstGroup + g) * lanes;
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y0) * lanes;
                transpose8(re + at, blockSize(), sr, lanes * lanes, tw / lanes);
                transpose8(im + at, blockSize(), si, lanes * lanes, tw / lanes);
                fftDit8(si, sr, ew);
                for (int l = 0; l < lanes; ++l) {
                    const int r = y0 + l - ry;
                    if (r < 0 || r >= rowsOut) continue;
                    if (r < first->vH) extract(sr + l, *first, r, scale, destination);
                    if (second && r < second->vH) extract(si + l, *second, r, scale, destination);
                }
            },
            abort);
        mark(Stage::inverse);
        poll(abort);
    }

private:
    std::size_t area() const { return static_cast<std::size_t>(tw) * th; }
    std::ptrdiff_t blockRow(int group) const { return static_cast<std::ptrdiff_t>(group) * lanes * lanes; }

    // The kernel rows y0 .. y0 + 7, centred on row and column 0 with
    // wrap-around, as the lanes of out; says whether any is non-zero.
    bool packKernelGroup(double* out, int y0) const {
        const int rx = k.rx, ry = k.ry;
        std::fill(out, out + lanes * tw, 0.0);
        bool any = false;
        for (int l = 0; l < lanes; ++l) {
            const int y = y0 + l;
            if (y > ry && y < th - ry) continue;
            const int dy = y <= ry ? y : y - th;
            const float* taps = k.values.data() + static_cast<std::size_t>(dy + ry) * (2 * rx + 1);
            for (int dx = -rx; dx <= rx; ++dx) out[((dx + tw) % tw) * lanes + l] = taps[dx + rx];
            any = true;
        }
        return any;
    }
    std::ptrdiff_t blockSize() const { return static_cast<std::ptrdiff_t>(lanes) * th; }
    std::ptrdiff_t blockAt(int b) const { return b * blockSize(); }

    // Forward transforms of the row groups [0, groups) into the blocks of
    // (dr, di); fill packs a group's eight rows as lanes and says whether any
    // is non-zero (zeros transform to zeros).
    template <class Fill> void forwardRows(int groups, double* dr, double* di, const Fill& fill) {
        parallel(
            groups,
            [&](int g) {
                Scratch s(pool);
                double* sr = s.re;
                double* si = s.im;
                const int y0 = g * lanes;
                if (fill(sr, si, y0)) fftDif8(sr, si, ew);
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y0) * lanes;
                transpose8Stream(sr, lanes * lanes, dr + at, blockSize(), tw / lanes);
                transpose8Stream(si, lanes * lanes, di + at, blockSize(), tw / lanes);
            },
            abort);
    }

    // Forward column transform of block b, product with the kernel spectrum
    // and inverse column transform, in place; rows from rowsIn on are zero.
    void filterColumns(int b, int rowsIn) {
        double* sr = re + blockAt(b);
        double* si = im + blockAt(b);
        std::fill(sr + static_cast<std::ptrdiff_t>(rowsIn) * lanes, sr + blockSize(), 0.0);
        std::fill(si + static_cast<std::ptrdiff_t>(rowsIn) * lanes, si + blockSize(), 0.0);
        fftDif8(sr, si, eh);
        const double* kb = kr + blockAt(b);
        const int n = lanes * th;
        if (symmetric) {
            for (int j = 0; j < n; ++j) {
                sr[j] *= kb[j];
                si[j] *= kb[j];
            }
        } else {
            const double* kc = ki + blockAt(b);
            for (int j = 0; j < n; ++j) {
                const double ar = sr[j], ai = si[j];
                sr[j] = ar * kb[j] - ai * kc[j];
                si[j] = ar * kc[j] + ai * kb[j];
            }
        }
        fftDit8(si, sr, eh);
    }

    // Output row r of a tile from a row transform held every lanes-th double;
    // zero where no light can arrive.
    void extract(const double* values, const Tile& t, int r, double scale, float* destination) const {
        const int y = t.y0 + r;
        float* out = destination + static_cast<std::size_t>(y) * p.width + t.x0;
        const bool rowLit = y >= box.minY - k.ry && y <= box.maxY + k.ry;
        const int lo = rowLit ? std::clamp(box.minX - k.rx - t.x0, 0, t.vW) : 0;
        const int hi = rowLit ? std::clamp(box.maxX + k.rx - t.x0 + 1, lo, t.vW) : 0;
        std::fill(out, out + lo, 0.0f);
        for (int c = lo; c < hi; ++c) out[c] = static_cast<float>(values[(k.rx + c) * lanes] * scale);
        std::fill(out + hi, out + t.vW, 0.0f);
    }

    const Plane& p;
    const Kernel& k;
    const int tw, th, ew, eh;
    const Box box;
    const bool symmetric;
    const bool mirrored;
    const Abort& abort;
    ConvolutionWorkspace::Buffers& buffers;
    ScratchPool& pool;
    double *re = nullptr, *im = nullptr; // tile spectrum
    double *kr = nullptr, *ki = nullptr; // kernel spectrum; ki is im for a symmetric kernel
};

} // namespace

int fftExtent(std::int64_t n) {
    if (n < 1 || n > maxFrameExtent)
        throw std::runtime_error(
            "Requested halo exceeds the supported render extent. Reduce Size or the advanced radii.");
    return 1 << log2Of(static_cast<int>(n));
}

TilePlan planTiles(int width, int height, int rx, int ry) {
    if (width < 1 || height < 1 || rx < 0 || ry < 0) throw std::invalid_argument("Invalid convolution input");
    const std::int64_t W = width, H = height, RX = rx, RY = ry;
    const int fw = fftExtent(std::min<std::int64_t>(W + 2 * RX, maxFrameExtent));
    const int fh = fftExtent(std::min<std::int64_t>(H + 2 * RY, maxFrameExtent));
    const int tw0 = fftExtent(2 * RX + std::min<std::int64_t>(W, 64));
    const int th0 = fftExtent(2 * RY + std::min<std::int64_t>(H, 64));
    TilePlan plan{tw0, th0, 0, 0};
    if (tw0 <= fw) {
        // 64-bit: the largest candidate costs more than 2^32 at 8K.
        std::uint64_t best = 0;
        bool found = false;
        for (std::int64_t tw = tw0; tw <= fw; tw *= 2)
            for (std::int64_t th = th0; th <= fh; th *= 2) {
                if (tw * th > 8388608) continue;
                const std::uint64_t tiles =
                    static_cast<std::uint64_t>(ceilDiv(W, tw - 2 * RX) * ceilDiv(H, th - 2 * RY));
                const std::uint64_t cost =
                    (2 * tiles + 1) *
                    static_cast<std::uint64_t>(log2Of(static_cast<int>(tw)) + log2Of(static_cast<int>(th))) *
                    static_cast<std::uint64_t>(tw * th);
                if (!found || cost < best) {
                    best = cost;
                    found = true;
                    plan.tileWidth = static_cast<int>(tw);
                    plan.tileHeight = static_cast<int>(th);
                }
            }
    }
    plan.across = static_cast<int>(ceilDiv(W, plan.tileWidth - 2 * RX));
    plan.down = static_cast<int>(ceilDiv(H, plan.tileHeight - 2 * RY));
    return plan;
}

namespace {

bool validInput(int width, int height, const Kernel& kernel) {
    return width > 0 && height > 0 && kernel.rx >= 0 && kernel.ry >= 0 &&
           kernel.values.size() ==
               static_cast<std::size_t>(2 * std::int64_t{kernel.rx} + 1) * (2 * std::int64_t{kernel.ry} + 1);
}

} // namespace

void convolveFFT(const std::vector<float>& source, std::vector<float>& destination, int width, int height,
                 const Kernel& kernel, int boundary, const Abort& abort, ConvolutionWorkspace* workspace) {
    if (!validInput(width, height, kernel) || source.size() != static_cast<std::size_t>(std::int64_t{width} * height))
        throw std::invalid_argument("Invalid convolution input");
    if (&source == &destination) {
        const std::vector<float> copy(source);
        convolveFFT(copy, destination, width, height, kernel, boundary, abort, workspace);
        return;
    }
    destination.resize(source.size());
    convolveFFT(source.data(), destination.data(), width, height, kernel, boundary, abort, workspace);
}

void convolveFFT(const float* source, float* destination, int width, int height, const Kernel& kernel, int boundary,
                 const Abort& abort, ConvolutionWorkspace* workspace) {
    if (!validInput(width, height, kernel) || source == destination)
        throw std::invalid_argument("Invalid convolution input");
    poll(abort);
    const auto clear = [&] { std::fill(destination, destination + std::size_t(width) * std::size_t(height), 0.0f); };
    if (kernel.gain == 0.0f) return clear();
    const Box box = nonZeroBox(source, width, height, abort);
    mark(Stage::box);
    if (box.maxX < 0) return clear();

    const TilePlan plan = planTiles(width, height, kernel.rx, kernel.ry);
    if (static_cast<std::int64_t>(plan.tileWidth) * plan.tileHeight > 67108864)
        throw std::runtime_error("FFT workspace exceeds 2 GiB. Reduce image or halo size.");

    const Plane plane{source, width, height, boundary == boundaryExtend};
    const bool symmetric = pointSymmetric(kernel, abort);
    ConvolutionWorkspace own;
    Convolver convolver(plane, kernel, plan, box, symmetric, symmetric && mirrorSymmetric(kernel, abort),
                        *(workspace ? workspace : &own)->buffers, abort);
    poll(abort);
    convolver.prepareKernel();
    mark(Stage::spectrum);

    std::vector<Tile> tiles;
    const int stepX = plan.tileWidth - 2 * kernel.rx, stepY = plan.tileHeight - 2 * kernel.ry;
    for (std::int64_t y0 = 0; y0 < height; y0 += stepY)
        for (std::int64_t x0 = 0; x0 < width; x0 += stepX)
            tiles.push_back(Tile{static_cast<int>(x0), static_cast<int>(y0),
                                 static_cast<int>(std::min<std::int64_t>(stepX, width - x0)),
                                 static_cast<int>(std::min<std::int64_t>(stepY, height - y0))});
    // Sharing a transform is exact only for a real spectrum, and keeps
    // non-finite samples of one tile out of the other.
    const std::size_t group = symmetric && box.finite ? 2 : 1;
    for (std::size_t t = 0; t < tiles.size(); t += group)
        convolver.run(&tiles[t], group == 2 && t + 1 < tiles.size() ? &tiles[t + 1] : nullptr, destination);
}

} // namespace brenit
