// The reference FFT workspace: one-dimensional transforms in natural order
// and a threaded two-dimensional workspace. Tests and benchmarks measure the
// product's steps with it; the plug-in does not link it.
#include "FftReference.h"

#include "FftSteps.h"
#include "Memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#if BRENIT_STREAMS
#include <immintrin.h>
#endif

namespace brenit {

namespace {

// The bit-reversal permutation of 2^k indices at offset 2^k - 1, and the pairs
// (i, r) with i < r that it swaps, per length: a branch-free loop instead of a
// test on every index.
struct Reversals {
    std::vector<int> reversal;
    std::vector<int> swaps;
    int swapStart[maxFftLog2 + 2] = {};

    Reversals() {
        reversal.resize(static_cast<std::size_t>(2 << maxFftLog2) - 1);
        for (int k = 0; k <= maxFftLog2; ++k) {
            int* r = reversal.data() + (1 << k) - 1;
            for (int i = 0; i < (1 << k); ++i) {
                int v = 0;
                for (int b = 0; b < k; ++b) v |= ((i >> b) & 1) << (k - 1 - b);
                r[i] = v;
            }
        }
        for (int k = 0; k <= maxFftLog2; ++k) {
            swapStart[k] = static_cast<int>(swaps.size());
            const int* r = reversal.data() + (1 << k) - 1;
            for (int i = 0; i < (1 << k); ++i)
                if (i < r[i]) {
                    swaps.push_back(i);
                    swaps.push_back(r[i]);
                }
        }
        swapStart[maxFftLog2 + 1] = static_cast<int>(swaps.size());
    }
};

const Reversals& reversals() {
    static const Reversals shared;
    return shared;
}

} // namespace

void fftDif16(double* real, double* imag, int log2n) { variant<steps::dif<16>>(real, imag, log2n); }
void fftDif32(double* real, double* imag, int log2n) { variant<steps::dif<32>>(real, imag, log2n); }

namespace {

// Rows of lanes columns from data, one after another in out, and back with
// row y from in's row order[y]: wide moves where the processor has them.
// A lane count known to the compiler makes each row a few vector moves.
template <int L>
BRENIT_ALWAYS_INLINE void gatherColumnsOf(const double* data, std::ptrdiff_t stride, int rows, int lanes, double* out) {
    const int n = L > 0 ? L : lanes;
    // The rows are pages apart, beyond the prefetchers: ask for them some rows ahead.
    constexpr int ahead = 8;
    for (int y = 0; y < rows; ++y) {
        if (y + ahead < rows)
            for (int l = 0; l < n; l += 8) __builtin_prefetch(data + (y + ahead) * stride + l);
        std::memcpy(out + y * n, data + y * stride, n * sizeof(double));
    }
}

BRENIT_ALWAYS_INLINE void gatherAnyColumns(const double* data, std::ptrdiff_t stride, int rows, int lanes,
                                           double* out) {
    if (lanes == 32) return gatherColumnsOf<32>(data, stride, rows, lanes, out);
    if (lanes == 16) return gatherColumnsOf<16>(data, stride, rows, lanes, out);
    if (lanes == 8) return gatherColumnsOf<8>(data, stride, rows, lanes, out);
    gatherColumnsOf<0>(data, stride, rows, lanes, out);
}

void gatherColumns(const double* data, std::ptrdiff_t stride, int rows, int lanes, double* out) {
    variant<gatherAnyColumns>(data, stride, rows, lanes, out);
}

template <int L>
BRENIT_ALWAYS_INLINE void scatterColumnsOf(const double* in, const int* order, int rows, int lanes, double* data,
                                           std::ptrdiff_t stride) {
    const int n = L > 0 ? L : lanes;
    for (int y = 0; y < rows; ++y) {
        std::memcpy(data + y * stride, in + order[y] * n, n * sizeof(double));
    }
}

BRENIT_ALWAYS_INLINE void scatterAnyColumns(const double* in, const int* order, int rows, int lanes, double* data,
                                            std::ptrdiff_t stride) {
    if (lanes == 32) return scatterColumnsOf<32>(in, order, rows, lanes, data, stride);
    if (lanes == 16) return scatterColumnsOf<16>(in, order, rows, lanes, data, stride);
    if (lanes == 8) return scatterColumnsOf<8>(in, order, rows, lanes, data, stride);
    scatterColumnsOf<0>(in, order, rows, lanes, data, stride);
}

void scatterColumnsCached(const double* in, const int* order, int rows, int lanes, double* data,
                          std::ptrdiff_t stride) {
    variant<scatterAnyColumns>(in, order, rows, lanes, data, stride);
}

#if BRENIT_STREAMS
__attribute__((target("avx512f"))) void scatterColumnsStreamed(const double* in, const int* order, int rows, int lanes,
                                                               double* data, std::ptrdiff_t stride) {
    for (int y = 0; y < rows; ++y)
        for (int l = 0; l < lanes; l += 8)
            _mm512_stream_pd(data + y * stride + l, _mm512_loadu_pd(in + order[y] * lanes + l));
    _mm_sfence();
}
#endif

// Whole lines of every row with stores that bypass the caches where the
// processor has them: the rows are far apart and written once.
void scatterColumns(const double* in, const int* order, int rows, int lanes, double* data, std::ptrdiff_t stride) {
#if BRENIT_STREAMS
    if (activeIsa() == Isa::avx512 && lanes % 8 == 0 && stride % 8 == 0 &&
        reinterpret_cast<std::uintptr_t>(data) % 64 == 0)
        return scatterColumnsStreamed(in, order, rows, lanes, data, stride);
#endif
    scatterColumnsCached(in, order, rows, lanes, data, stride);
}

// Eight rows of n (a multiple of eight) doubles, stride apart, as the lanes
// of out, and back from lanes in the given order: 8 x 8 squares at a time.
BRENIT_ALWAYS_INLINE void gatherRowsOf(const double* data, std::ptrdiff_t stride, int n, double* out) {
    for (int b = 0; b < n; b += 8)
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) out[(b + r) * 8 + c] = data[c * stride + b + r];
}

BRENIT_ALWAYS_INLINE void scatterRowsOf(const double* in, const int* order, int n, double* data,
                                        std::ptrdiff_t stride) {
    for (int b = 0; b < n; b += 8) {
        // The square's lines first, so that the transpose is one of whole vectors.
        double square[64];
        for (int c = 0; c < 8; ++c) std::memcpy(square + c * 8, in + order[b + c] * 8, 8 * sizeof(double));
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) data[r * stride + b + c] = square[c * 8 + r];
    }
}

void gatherRows(const double* data, std::ptrdiff_t stride, int n, double* out) {
    variant<gatherRowsOf>(data, stride, n, out);
}

void scatterRows(const double* in, const int* order, int n, double* data, std::ptrdiff_t stride) {
    variant<scatterRowsOf>(in, order, n, data, stride);
}

} // namespace

const int* bitReversal(int log2n) { return reversals().reversal.data() + (1 << log2n) - 1; }

void bitReverse(double* real, double* imag, int log2n) {
    const Reversals& s = reversals();
    const int* pair = s.swaps.data() + s.swapStart[log2n];
    const int* end = s.swaps.data() + s.swapStart[log2n + 1];
    for (; pair != end; pair += 2) {
        std::swap(real[pair[0]], real[pair[1]]);
        std::swap(imag[pair[0]], imag[pair[1]]);
    }
}

void fft(double* real, double* imag, int n, bool inverse) {
    const int e = log2Of(n);
    if (n < 1 || e > maxFftLog2 || (1 << e) != n) throw std::invalid_argument("FFT length must be a power of two");
    if (inverse) {
        bitReverse(imag, real, e);
        fftDit(imag, real, e);
    } else {
        fftDif(real, imag, e);
        bitReverse(real, imag, e);
    }
}

FFT::FFT(int w, int h) : width(w), height(h) {
    const int ew = log2Of(w), eh = log2Of(h);
    if (w < 1 || h < 1 || ew > maxFftLog2 || eh > maxFftLog2 || (1 << ew) != w || (1 << eh) != h)
        throw std::invalid_argument("Invalid FFT size");
    // Column passes stride across every row: huge pages spare the TLB.
    const std::size_t n = static_cast<std::size_t>(w) * h;
    real.resize(n);
    imag.resize(n);
    preferHugePages(real.data(), n * sizeof(double));
    preferHugePages(imag.data(), n * sizeof(double));
    std::fill(real.begin(), real.end(), 0.0);
    std::fill(imag.begin(), imag.end(), 0.0);
}

namespace {

// Rows, then columns gathered in blocks of up to 32 (whole cache lines per
// row, and several in flight for the strided reads) and put back from
// bit-reversed order; the inverse runs the forward code on swapped arrays.
void transform2d(FFT& f, bool inverse, bool threaded, const Abort& abort) {
    const int w = f.width, h = f.height;
    const int ew = log2Of(w), eh = log2Of(h);
    double* re = inverse ? f.imag.data() : f.real.data();
    double* im = inverse ? f.real.data() : f.imag.data();
    const auto run = [&](int count, const std::function<void(int)>& body) {
        if (threaded) {
            parallel(count, body, abort);
        } else {
            for (int i = 0; i < count; ++i) body(i);
        }
    };
    if (w >= 8 && h >= 8) {
        // Eight rows at a time as the lanes of one transform: whole vectors
        // in every step, and the bit reversal folded into the move back.
        ScratchPool rowPool(static_cast<std::ptrdiff_t>(8) * w);
        const int* order = bitReversal(ew);
        run(h / 8, [&](int g) {
            Scratch scratch(rowPool);
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(g) * 8 * w;
            gatherRows(re + at, w, w, scratch.re);
            gatherRows(im + at, w, w, scratch.im);
            fftDif8(scratch.re, scratch.im, ew);
            scatterRows(scratch.re, order, w, re + at, w);
            scatterRows(scratch.im, order, w, im + at, w);
        });
    } else {
        run(h, [&](int y) {
            double* r = re + static_cast<std::ptrdiff_t>(y) * w;
            double* i = im + static_cast<std::ptrdiff_t>(y) * w;
            fftDif(r, i, ew);
            bitReverse(r, i, ew);
        });
    }
    const int lanes = w >= 1024 ? 32 : w >= 512 ? 16 : w >= 256 ? 8 : 1;
    ScratchPool pool(static_cast<std::ptrdiff_t>(lanes) * h);
    const int* rev = bitReversal(eh);
    run((w + lanes - 1) / lanes, [&](int b) {
        Scratch scratch(pool);
        double* sr = scratch.re;
        double* si = scratch.im;
        const std::ptrdiff_t c0 = static_cast<std::ptrdiff_t>(b) * lanes;
        gatherColumns(re + c0, w, h, lanes, sr);
        gatherColumns(im + c0, w, h, lanes, si);
        if (lanes == 32)
            fftDif32(sr, si, eh);
        else if (lanes == 16)
            fftDif16(sr, si, eh);
        else if (lanes == 8)
            fftDif8(sr, si, eh);
        else
            fftDif(sr, si, eh);
        scatterColumns(sr, rev, h, lanes, re + c0, w);
        scatterColumns(si, rev, h, lanes, im + c0, w);
    });
}

} // namespace

void FFT::transform(bool inverse, const Abort& abort) {
    poll(abort);
    const bool threaded = static_cast<std::int64_t>(width) * height > 65535;
    transform2d(*this, inverse, threaded, abort);
    poll(abort);
    if (!inverse) return;
    const double s = 1.0 / (static_cast<double>(height) * width);
    const auto scale = [&](int y) {
        double* r = real.data() + static_cast<std::ptrdiff_t>(y) * width;
        double* i = imag.data() + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            r[x] *= s;
            i[x] *= s;
        }
    };
    parallel(height, scale, abort);
}

} // namespace brenit
