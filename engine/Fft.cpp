// Iterative radix-4 FFT over split complex arrays (a radix-2 step when the
// exponent is odd), with twiddles precomputed once for every length.
#include "Fft.h"

#include "Engine.h"
#include "Memory.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Wider vectors when the processor has them; the default clone runs anywhere.
#define BRENIT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BRENIT_CLONES
#endif
#define BRENIT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace brenit {

namespace {

// Twiddles of a radix-4 step of span m: cos and sin of w^j, w^2j, w^3j with
// w = exp(-2 pi i / 4m), j < m, six arrays of m doubles at offset 6(m - 1).
struct Setup {
    std::vector<double> twiddles;
    std::vector<int> reversal; // permutation of 2^k indices at offset 2^k - 1
    // The pairs (i, r) with i < r that the permutation swaps, per length: a
    // branch-free loop instead of a test on every index.
    std::vector<int> swaps;
    int swapStart[maxFftLog2 + 2] = {};

    Setup() {
        const int maxSpan = 1 << (maxFftLog2 - 2);
        twiddles.resize(static_cast<std::size_t>(6 * (2 * maxSpan - 1)));
        for (int m = 1; m <= maxSpan; m *= 2) {
            double* t = twiddles.data() + 6 * (m - 1);
            for (int j = 0; j < m; ++j)
                for (int p = 1; p <= 3; ++p) {
                    // Long double angles keep the tables correctly rounded in practice.
                    const long double angle = -2.0L * 3.141592653589793238462643383279503L * (p * j) / (4.0L * m);
                    t[(2 * p - 2) * m + j] = static_cast<double>(std::cos(angle));
                    t[(2 * p - 1) * m + j] = static_cast<double>(std::sin(angle));
                }
        }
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

const Setup& setup() {
    static const Setup shared;
    return shared;
}

const double* twiddles(int m) { return setup().twiddles.data() + 6 * (m - 1); }

// One radix-4 step on four spans of m elements (L lanes each).
template <int L>
BRENIT_ALWAYS_INLINE void difSpan(double* __restrict r0, double* __restrict r1, double* __restrict r2,
                                  double* __restrict r3, double* __restrict i0, double* __restrict i1,
                                  double* __restrict i2, double* __restrict i3, const double* __restrict t, int m) {
    const double* c1 = t;
    const double* s1 = t + m;
    const double* c2 = t + 2 * m;
    const double* s2 = t + 3 * m;
    const double* c3 = t + 4 * m;
    const double* s3 = t + 5 * m;
    for (int j = 0; j < m; ++j) {
        const double wc1 = c1[j], ws1 = s1[j], wc2 = c2[j], ws2 = s2[j], wc3 = c3[j], ws3 = s3[j];
        for (int l = 0; l < L; ++l) {
            const int k = j * L + l;
            const double s02r = r0[k] + r2[k], s02i = i0[k] + i2[k];
            const double d02r = r0[k] - r2[k], d02i = i0[k] - i2[k];
            const double s13r = r1[k] + r3[k], s13i = i1[k] + i3[k];
            const double d13r = r1[k] - r3[k], d13i = i1[k] - i3[k];
            r0[k] = s02r + s13r;
            i0[k] = s02i + s13i;
            const double ar = s02r - s13r, ai = s02i - s13i;
            r1[k] = ar * wc2 - ai * ws2;
            i1[k] = ar * ws2 + ai * wc2;
            const double br = d02r + d13i, bi = d02i - d13r; // d02 - i d13
            r2[k] = br * wc1 - bi * ws1;
            i2[k] = br * ws1 + bi * wc1;
            const double cr = d02r - d13i, ci = d02i + d13r; // d02 + i d13
            r3[k] = cr * wc3 - ci * ws3;
            i3[k] = cr * ws3 + ci * wc3;
        }
    }
}

template <int L>
BRENIT_ALWAYS_INLINE void ditSpan(double* __restrict r0, double* __restrict r1, double* __restrict r2,
                                  double* __restrict r3, double* __restrict i0, double* __restrict i1,
                                  double* __restrict i2, double* __restrict i3, const double* __restrict t, int m) {
    const double* c1 = t;
    const double* s1 = t + m;
    const double* c2 = t + 2 * m;
    const double* s2 = t + 3 * m;
    const double* c3 = t + 4 * m;
    const double* s3 = t + 5 * m;
    for (int j = 0; j < m; ++j) {
        const double wc1 = c1[j], ws1 = s1[j], wc2 = c2[j], ws2 = s2[j], wc3 = c3[j], ws3 = s3[j];
        for (int l = 0; l < L; ++l) {
            const int k = j * L + l;
            const double t1r = r1[k] * wc2 - i1[k] * ws2, t1i = r1[k] * ws2 + i1[k] * wc2;
            const double t2r = r2[k] * wc1 - i2[k] * ws1, t2i = r2[k] * ws1 + i2[k] * wc1;
            const double t3r = r3[k] * wc3 - i3[k] * ws3, t3i = r3[k] * ws3 + i3[k] * wc3;
            const double s01r = r0[k] + t1r, s01i = i0[k] + t1i;
            const double d01r = r0[k] - t1r, d01i = i0[k] - t1i;
            const double s23r = t2r + t3r, s23i = t2i + t3i;
            const double d23r = t2r - t3r, d23i = t2i - t3i;
            r0[k] = s01r + s23r;
            i0[k] = s01i + s23i;
            r2[k] = s01r - s23r;
            i2[k] = s01i - s23i;
            r1[k] = d01r + d23i; // d01 - i d23
            i1[k] = d01i - d23r;
            r3[k] = d01r - d23i; // d01 + i d23
            i3[k] = d01i + d23r;
        }
    }
}

// Radix-4 step of span 1 (all twiddles 1) over every block of four.
template <int L, bool Dit> BRENIT_ALWAYS_INLINE void quadStep(double* __restrict re, double* __restrict im, int n) {
    for (int b = 0; b < n; b += 4) {
        for (int l = 0; l < L; ++l) {
            const int k = b * L + l;
            const double a0r = re[k], a1r = re[k + L], a2r = re[k + 2 * L], a3r = re[k + 3 * L];
            const double a0i = im[k], a1i = im[k + L], a2i = im[k + 2 * L], a3i = im[k + 3 * L];
            // Dit pairs (0,1) and (2,3) first; Dif pairs (0,2) and (1,3).
            const double pr = Dit ? a0r + a1r : a0r + a2r, pi = Dit ? a0i + a1i : a0i + a2i;
            const double qr = Dit ? a0r - a1r : a0r - a2r, qi = Dit ? a0i - a1i : a0i - a2i;
            const double ur = Dit ? a2r + a3r : a1r + a3r, ui = Dit ? a2i + a3i : a1i + a3i;
            const double vr = Dit ? a2r - a3r : a1r - a3r, vi = Dit ? a2i - a3i : a1i - a3i;
            const int k1 = Dit ? k + L : k + 2 * L; // where q - i v goes
            const int k2 = Dit ? k + 2 * L : k + L; // where p - u goes
            re[k] = pr + ur;
            im[k] = pi + ui;
            re[k2] = pr - ur;
            im[k2] = pi - ui;
            re[k1] = qr + vi;
            im[k1] = qi - vr;
            re[k + 3 * L] = qr - vi;
            im[k + 3 * L] = qi + vr;
        }
    }
}

template <int L> BRENIT_ALWAYS_INLINE void pairStep(double* __restrict re, double* __restrict im, int n) {
    for (int b = 0; b < n; b += 2)
        for (int l = 0; l < L; ++l) {
            const int k = b * L + l;
            const double ar = re[k], ai = im[k], br = re[k + L], bi = im[k + L];
            re[k] = ar + br;
            im[k] = ai + bi;
            re[k + L] = ar - br;
            im[k + L] = ai - bi;
        }
}

template <int L, bool Dit> BRENIT_ALWAYS_INLINE void radix4(double* re, double* im, int n, int m) {
    if (m == 1) {
        quadStep<L, Dit>(re, im, n);
        return;
    }
    const double* t = twiddles(m);
    const int span = m * L;
    for (int b = 0; b < n; b += 4 * m) {
        double* r = re + static_cast<std::ptrdiff_t>(b) * L;
        double* i = im + static_cast<std::ptrdiff_t>(b) * L;
        if (Dit)
            ditSpan<L>(r, r + span, r + 2 * span, r + 3 * span, i, i + span, i + 2 * span, i + 3 * span, t, m);
        else
            difSpan<L>(r, r + span, r + 2 * span, r + 3 * span, i, i + span, i + 2 * span, i + 3 * span, t, m);
    }
}

template <int L> BRENIT_ALWAYS_INLINE void dif(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = log2n;
    for (; s >= 2; s -= 2) radix4<L, false>(re, im, n, 1 << (s - 2));
    if (s == 1) pairStep<L>(re, im, n);
}

template <int L> BRENIT_ALWAYS_INLINE void dit(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = 2;
    if (log2n % 2 == 1) {
        pairStep<L>(re, im, n);
        s = 3;
    }
    for (; s <= log2n; s += 2) radix4<L, true>(re, im, n, 1 << (s - 2));
}

} // namespace

BRENIT_CLONES void fftDif(double* real, double* imag, int log2n) { dif<1>(real, imag, log2n); }
BRENIT_CLONES void fftDit(double* real, double* imag, int log2n) { dit<1>(real, imag, log2n); }
BRENIT_CLONES void fftDif8(double* real, double* imag, int log2n) { dif<8>(real, imag, log2n); }
BRENIT_CLONES void fftDit8(double* real, double* imag, int log2n) { dit<8>(real, imag, log2n); }
BRENIT_CLONES void fftDit16(double* real, double* imag, int log2n) { dit<16>(real, imag, log2n); }
BRENIT_CLONES void fftDit32(double* real, double* imag, int log2n) { dit<32>(real, imag, log2n); }

const int* bitReversal(int log2n) { return setup().reversal.data() + (1 << log2n) - 1; }

void bitReverse(double* real, double* imag, int log2n) {
    const Setup& s = setup();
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
    setup();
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
// row, and several in flight for the strided reads); the inverse runs the
// forward code on swapped arrays.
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
    run(h, [&](int y) {
        double* r = re + static_cast<std::ptrdiff_t>(y) * w;
        double* i = im + static_cast<std::ptrdiff_t>(y) * w;
        fftDif(r, i, ew);
        bitReverse(r, i, ew);
    });
    const int lanes = w >= 1024 ? 32 : w >= 512 ? 16 : w >= 256 ? 8 : 1;
    ScratchPool pool(static_cast<std::size_t>(2) * lanes * h);
    const int* rev = bitReversal(eh);
    run((w + lanes - 1) / lanes, [&](int b) {
        Scratch scratch(pool);
        double* sr = scratch.get();
        double* si = sr + static_cast<std::ptrdiff_t>(lanes) * h;
        const std::ptrdiff_t c0 = static_cast<std::ptrdiff_t>(b) * lanes;
        for (int y = 0; y < h; ++y) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(rev[y]) * w + c0;
            for (int l = 0; l < lanes; ++l) {
                sr[y * lanes + l] = re[at + l];
                si[y * lanes + l] = im[at + l];
            }
        }
        if (lanes == 32)
            fftDit32(sr, si, eh);
        else if (lanes == 16)
            fftDit16(sr, si, eh);
        else if (lanes == 8)
            fftDit8(sr, si, eh);
        else
            fftDit(sr, si, eh);
        for (int y = 0; y < h; ++y) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * w + c0;
            for (int l = 0; l < lanes; ++l) {
                re[at + l] = sr[y * lanes + l];
                im[at + l] = si[y * lanes + l];
            }
        }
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
