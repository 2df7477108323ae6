// The radix-4 steps of our FFT, shared by the product's transforms and the
// reference workspace that tests and benchmarks use. Private to the engine.
#pragma once

#include "Fft.h"

#include <cstddef>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Wider vectors when the processor has them (eight lanes fill one AVX-512
// register); the default clone runs anywhere.
#define BRENIT_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define BRENIT_CLONES
#endif
#define BRENIT_ALWAYS_INLINE inline __attribute__((always_inline))

namespace brenit::steps {

// Twiddles of a radix-4 step of span m: cos and sin of w^j, w^2j, w^3j with
// w = exp(-2 pi i / 4m), j < m, six arrays of m doubles.
const double* fftTwiddles(int m);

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
    const double* t = fftTwiddles(m);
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

// Lengths up to 2^fitLog2<L> keep both arrays of an L-lane sequence within
// 32 KiB, inside the first-level cache.
template <int L> constexpr int fitLog2 = L >= 32 ? 6 : L >= 16 ? 7 : L >= 8 ? 8 : 11;

template <int L> BRENIT_ALWAYS_INLINE void difInCache(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = log2n;
    for (; s >= 2; s -= 2) radix4<L, false>(re, im, n, 1 << (s - 2));
    if (s == 1) pairStep<L>(re, im, n);
}

template <int L> BRENIT_ALWAYS_INLINE void ditInCache(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = 2;
    if (log2n % 2 == 1) {
        pairStep<L>(re, im, n);
        s = 3;
    }
    for (; s <= log2n; s += 2) radix4<L, true>(re, im, n, 1 << (s - 2));
}

// Longer sequences take their outer steps over the whole length and then
// finish each block of 2^s while it stays in cache: every element sees the
// same operations in the same order as step by step over the whole length.
template <int L> BRENIT_ALWAYS_INLINE void dif(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = log2n;
    for (; s > fitLog2<L>; s -= 2) radix4<L, false>(re, im, n, 1 << (s - 2));
    const std::ptrdiff_t block = (std::ptrdiff_t{1} << s) * L;
    for (int b = 0; b < n >> s; ++b) difInCache<L>(re + b * block, im + b * block, s);
}

template <int L> BRENIT_ALWAYS_INLINE void dit(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = log2n;
    while (s > fitLog2<L>) s -= 2;
    const std::ptrdiff_t block = (std::ptrdiff_t{1} << s) * L;
    for (int b = 0; b < n >> s; ++b) ditInCache<L>(re + b * block, im + b * block, s);
    for (s += 2; s <= log2n; s += 2) radix4<L, true>(re, im, n, 1 << (s - 2));
}

} // namespace brenit::steps
