// The radix-4 steps of our FFT, shared by the product's transforms and the
// reference workspace that tests and benchmarks use. Private to the engine.
#pragma once

#include "Fft.h"
#include "Isa.h"

#include <cstddef>

// Non-temporal stores of whole AVX-512 lines, where the processor has them.
#define BRENIT_STREAMS BRENIT_X86_VARIANTS

namespace brenit::steps {

// Twiddles of a radix-4 step of span m: cos and sin of w^j, w^2j, w^3j with
// w = exp(-2 pi i / 4m), j < m, six arrays of m doubles.
const double* fftTwiddles(int m);

// Twiddles of a radix-8 step of span m: cos and sin of w^(j rev(p)) for the
// outputs p = 1..7 of each butterfly, rev reversing three bits and
// w = exp(-2 pi i / 8m), j < m; fourteen arrays of m doubles.
const double* fftTwiddles8(int m);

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

// Two-point butterflies of both halves of a radix-8 step, with the four-point
// transforms' own factors of -i: (u0, u1, u2, u3) in natural order to the
// transform in bit-reversed order (Dif), or back (Dit).
template <bool Dit>
BRENIT_ALWAYS_INLINE void four(double& r0, double& r1, double& r2, double& r3, double& i0, double& i1, double& i2,
                               double& i3) {
    const double pr = Dit ? r0 + r1 : r0 + r2, pi = Dit ? i0 + i1 : i0 + i2;
    const double qr = Dit ? r0 - r1 : r0 - r2, qi = Dit ? i0 - i1 : i0 - i2;
    const double ur = Dit ? r2 + r3 : r1 + r3, ui = Dit ? i2 + i3 : i1 + i3;
    const double vr = Dit ? r2 - r3 : r1 - r3, vi = Dit ? i2 - i3 : i1 - i3;
    // q - i v goes to 1 (Dit) or 2 (Dif), p - u to the other.
    const double a0r = pr + ur, a0i = pi + ui, amr = pr - ur, ami = pi - ui;
    const double aqr = qr + vi, aqi = qi - vr, a3r = qr - vi, a3i = qi + vr;
    r0 = a0r;
    i0 = a0i;
    r1 = Dit ? aqr : amr;
    i1 = Dit ? aqi : ami;
    r2 = Dit ? amr : aqr;
    i2 = Dit ? ami : aqi;
    r3 = a3r;
    i3 = a3i;
}

// (r, i) times exp(-2 pi i q / 8) for q = 1, 2, 3.
template <int Q> BRENIT_ALWAYS_INLINE void eighth(double& r, double& i) {
    constexpr double h = 0.70710678118654752440; // sqrt(1/2)
    const double a = r, b = i;
    if constexpr (Q == 1) {
        r = (a + b) * h;
        i = (b - a) * h;
    } else if constexpr (Q == 2) {
        r = b;
        i = -a;
    } else {
        r = (b - a) * h;
        i = -(a + b) * h;
    }
}

BRENIT_ALWAYS_INLINE void twiddle(double& r, double& i, double c, double s) {
    const double a = r, b = i;
    r = a * c - b * s;
    i = a * s + b * c;
}

// One radix-8 step on eight spans of m elements (L lanes each): three
// radix-2 steps in one pass over memory, outputs in bit-reversed order as the
// radix-2 steps leave them. Separate pointers tell the compiler that the
// spans do not overlap.
template <int L, bool Dit>
BRENIT_ALWAYS_INLINE void eightSpan(double* __restrict r0, double* __restrict r1, double* __restrict r2,
                                    double* __restrict r3, double* __restrict r4, double* __restrict r5,
                                    double* __restrict r6, double* __restrict r7, double* __restrict i0,
                                    double* __restrict i1, double* __restrict i2, double* __restrict i3,
                                    double* __restrict i4, double* __restrict i5, double* __restrict i6,
                                    double* __restrict i7, const double* __restrict t, int m) {
    for (int j = 0; j < m; ++j) {
        double c[7], s[7];
        for (int p = 0; p < 7; ++p) {
            c[p] = t[2 * p * m + j];
            s[p] = t[(2 * p + 1) * m + j];
        }
        for (int l = 0; l < L; ++l) {
            const int k = j * L + l;
            double xr[8] = {r0[k], r1[k], r2[k], r3[k], r4[k], r5[k], r6[k], r7[k]};
            double xi[8] = {i0[k], i1[k], i2[k], i3[k], i4[k], i5[k], i6[k], i7[k]};
            if (Dit) {
                for (int p = 1; p < 8; ++p) twiddle(xr[p], xi[p], c[p - 1], s[p - 1]);
                four<true>(xr[0], xr[1], xr[2], xr[3], xi[0], xi[1], xi[2], xi[3]);
                four<true>(xr[4], xr[5], xr[6], xr[7], xi[4], xi[5], xi[6], xi[7]);
                eighth<1>(xr[5], xi[5]);
                eighth<2>(xr[6], xi[6]);
                eighth<3>(xr[7], xi[7]);
            }
            for (int q = 0; q < 4; ++q) {
                const double ar = xr[q], ai = xi[q], br = xr[q + 4], bi = xi[q + 4];
                xr[q] = ar + br;
                xi[q] = ai + bi;
                xr[q + 4] = ar - br;
                xi[q + 4] = ai - bi;
            }
            if (!Dit) {
                eighth<1>(xr[5], xi[5]);
                eighth<2>(xr[6], xi[6]);
                eighth<3>(xr[7], xi[7]);
                four<false>(xr[0], xr[1], xr[2], xr[3], xi[0], xi[1], xi[2], xi[3]);
                four<false>(xr[4], xr[5], xr[6], xr[7], xi[4], xi[5], xi[6], xi[7]);
                for (int p = 1; p < 8; ++p) twiddle(xr[p], xi[p], c[p - 1], s[p - 1]);
            }
            r0[k] = xr[0], r1[k] = xr[1], r2[k] = xr[2], r3[k] = xr[3];
            r4[k] = xr[4], r5[k] = xr[5], r6[k] = xr[6], r7[k] = xr[7];
            i0[k] = xi[0], i1[k] = xi[1], i2[k] = xi[2], i3[k] = xi[3];
            i4[k] = xi[4], i5[k] = xi[5], i6[k] = xi[6], i7[k] = xi[7];
        }
    }
}

template <int L, bool Dit> BRENIT_ALWAYS_INLINE void radix8(double* re, double* im, int n, int m) {
    const double* t = fftTwiddles8(m);
    const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(m) * L;
    for (int b = 0; b < n; b += 8 * m) {
        double* r = re + static_cast<std::ptrdiff_t>(b) * L;
        double* i = im + static_cast<std::ptrdiff_t>(b) * L;
        eightSpan<L, Dit>(r, r + d, r + 2 * d, r + 3 * d, r + 4 * d, r + 5 * d, r + 6 * d, r + 7 * d, i, i + d,
                          i + 2 * d, i + 3 * d, i + 4 * d, i + 5 * d, i + 6 * d, i + 7 * d, t, m);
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

// In cache: radix-4 steps and at most one radix-2 step, except that five
// bits take a radix-8 and a radix-4 step, one pass fewer; Dit takes the same
// steps in reverse.
template <int L> BRENIT_ALWAYS_INLINE void difInCache(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = log2n;
    if (s == 5) {
        radix8<L, false>(re, im, n, 1 << (s - 3));
        s -= 3;
    }
    for (; s >= 2; s -= 2) radix4<L, false>(re, im, n, 1 << (s - 2));
    if (s == 1) pairStep<L>(re, im, n);
}

template <int L> BRENIT_ALWAYS_INLINE void ditInCache(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    const bool eight = log2n == 5;
    const int top = eight ? log2n - 3 : log2n;
    int s = 2;
    if (top % 2 == 1) {
        pairStep<L>(re, im, n);
        s = 3;
    }
    for (; s <= top; s += 2) radix4<L, true>(re, im, n, 1 << (s - 2));
    if (eight) radix8<L, true>(re, im, n, 1 << (log2n - 3));
}

// Longer sequences take radix-8 outer steps over the whole length (fewer
// passes through the second-level cache) and then finish each block of 2^s
// while it stays in the first.
template <int L> BRENIT_ALWAYS_INLINE void dif(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = log2n;
    for (; s > fitLog2<L>; s -= 3) radix8<L, false>(re, im, n, 1 << (s - 3));
    const std::ptrdiff_t block = (std::ptrdiff_t{1} << s) * L;
    for (int b = 0; b < n >> s; ++b) difInCache<L>(re + b * block, im + b * block, s);
}

template <int L> BRENIT_ALWAYS_INLINE void dit(double* re, double* im, int log2n) {
    const int n = 1 << log2n;
    int s = log2n;
    while (s > fitLog2<L>) s -= 3;
    const std::ptrdiff_t block = (std::ptrdiff_t{1} << s) * L;
    for (int b = 0; b < n >> s; ++b) ditInCache<L>(re + b * block, im + b * block, s);
    for (s += 3; s <= log2n; s += 3) radix8<L, true>(re, im, n, 1 << (s - 3));
}

} // namespace brenit::steps
