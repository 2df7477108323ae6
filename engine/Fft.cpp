// Iterative radix-4 FFT over split complex arrays (a radix-2 step when the
// exponent is odd; radix-8 outer steps for long transforms), with twiddles
// precomputed once for every length.
#include "FftSteps.h"

#include <cmath>
#include <vector>

#if BRENIT_STREAMS
#include <immintrin.h>
#endif

namespace brenit {

namespace steps {

namespace {

// Double-double arithmetic (Dekker, Knuth): value hi + lo, exact products
// and sums from plain IEEE operations, so every platform computes the same.
struct Dd {
    double hi, lo;
};

Dd twoSum(double a, double b) {
    const double s = a + b, v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}

Dd twoProduct(double a, double b) {
    const auto split = [](double x) {
        const double t = 134217729.0 * x; // 2^27 + 1
        const double high = t - (t - x);
        return Dd{high, x - high};
    };
    const Dd x = split(a), y = split(b);
    const double p = a * b;
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Dd add(Dd a, Dd b) {
    const Dd s = twoSum(a.hi, b.hi);
    return twoSum(s.hi, s.lo + a.lo + b.lo);
}

Dd multiply(Dd a, Dd b) {
    const Dd p = twoProduct(a.hi, b.hi);
    return twoSum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Dd divide(Dd a, double d) {
    const double q = a.hi / d;
    const Dd back = twoProduct(q, d);
    return twoSum(q, ((a.hi - back.hi) - back.lo + a.lo) / d);
}

constexpr int circleLog2 = maxFftLog2, eighth = 1 << (circleLog2 - 3);

// cos and sin of 2 pi t / 2^15 for t = 0 .. 2^12 (the first eighth of the
// circle), from their Taylor series in double-double (terms below 1e-33
// dropped), each rounded once. Other angles are these by symmetry, so the
// tables depend neither on libm nor on the width of long double.
struct CosSin {
    double c, s;
};

const std::vector<CosSin>& firstEighth() {
    static const std::vector<CosSin> table = [] {
        std::vector<CosSin> t(eighth + 1);
        const Dd pi{3.141592653589793116, 1.2246467991473532e-16};
        for (int i = 0; i <= eighth; ++i) {
            // 2 pi i / 2^15 to about 1e-32; the power of two is exact.
            const Dd p = multiply(pi, Dd{double(i), 0.0});
            const Dd angle{std::ldexp(p.hi, 1 - circleLog2), std::ldexp(p.lo, 1 - circleLog2)};
            const Dd square = multiply(angle, angle);
            Dd term{1.0, 0.0}, cosine{1.0, 0.0}, sine = angle, odd = angle;
            for (int n = 2; n <= 30; n += 2) { // angle <= pi / 4: the terms fall below 1e-33 by n = 28
                term = divide(multiply(term, square), -double(n * (n - 1)));
                odd = divide(multiply(odd, square), -double(n * (n + 1)));
                cosine = add(cosine, term);
                sine = add(sine, odd);
            }
            t[static_cast<std::size_t>(i)] = {twoSum(cosine.hi, cosine.lo).hi, twoSum(sine.hi, sine.lo).hi};
        }
        return t;
    }();
    return table;
}

// cos and sin of 2 pi k / 2^15 for any k >= 0, by exact symmetries.
CosSin unitRoot(int k) {
    const std::vector<CosSin>& t = firstEighth();
    const int quadrant = (k >> (circleLog2 - 2)) & 3, in = k & (2 * eighth - 1);
    const CosSin r = in <= eighth ? t[std::size_t(in)]
                                  : CosSin{t[std::size_t(2 * eighth - in)].s, t[std::size_t(2 * eighth - in)].c};
    switch (quadrant) { // a quarter turn maps (c, s) to (-s, c)
    case 0:
        return r;
    case 1:
        return {-r.s, r.c};
    case 2:
        return {-r.c, -r.s};
    default:
        return {r.s, -r.c};
    }
}

// Tables of radix r for every span m: cos and sin of w^(j exponent(e)) for
// e = 1 .. r - 1, w = exp(-2 pi i / rm), j < m; 2 (r - 1) arrays of m doubles.
std::vector<double> twiddleTables(int r, int (*exponent)(int)) {
    const int maxSpan = (1 << maxFftLog2) / r, per = 2 * (r - 1);
    std::vector<double> t(static_cast<std::size_t>(per * (2 * maxSpan - 1)));
    for (int m = 1; m <= maxSpan; m *= 2) {
        double* at = t.data() + per * (m - 1);
        for (int j = 0; j < m; ++j)
            for (int e = 1; e < r; ++e) {
                // exponent(e) j / rm of the circle, in units of 2^-15 (rm is a power of two)
                const CosSin w = unitRoot(exponent(e) * j * ((1 << circleLog2) / (r * m)));
                at[(2 * e - 2) * m + j] = w.c;
                at[(2 * e - 1) * m + j] = -w.s; // w is a negative angle
            }
    }
    return t;
}

} // namespace

const double* fftTwiddles(int m) {
    static const std::vector<double> table = twiddleTables(4, [](int e) { return e; });
    return table.data() + 6 * (m - 1);
}

const double* fftTwiddles8(int m) {
    // Output e of a radix-8 butterfly holds frequency e with its three bits reversed.
    static const std::vector<double> table =
        twiddleTables(8, [](int e) { return ((e & 1) << 2) | (e & 2) | (e >> 2); });
    return table.data() + 14 * (m - 1);
}

} // namespace steps

void fftDif(double* real, double* imag, int log2n) { variant<steps::dif<1>>(real, imag, log2n); }
void fftDit(double* real, double* imag, int log2n) { variant<steps::dit<1>>(real, imag, log2n); }
void fftDif8(double* real, double* imag, int log2n) { variant<steps::dif<8>>(real, imag, log2n); }
void fftDit8(double* real, double* imag, int log2n) { variant<steps::dit<8>>(real, imag, log2n); }

namespace {

BRENIT_ALWAYS_INLINE void transpose8Of(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride,
                                       int count) {
    for (int b = 0; b < count; ++b) {
        const double* __restrict s = in + b * inStride;
        double* __restrict d = out + b * outStride;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) d[r * 8 + c] = s[c * 8 + r];
    }
}

BRENIT_ALWAYS_INLINE void interleave8Of(const float* const* rows, std::ptrdiff_t offset, int count, double* out) {
    const float* __restrict r[8];
    for (int l = 0; l < 8; ++l) r[l] = rows[l] + offset;
    for (int i = 0; i < count; ++i)
        for (int l = 0; l < 8; ++l) out[i * 8 + l] = r[l][i];
}

} // namespace

void transpose8(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride, int count) {
    variant<transpose8Of>(in, inStride, out, outStride, count);
}

void interleave8(const float* const* rows, std::ptrdiff_t offset, int count, double* out) {
    variant<interleave8Of>(rows, offset, count, out);
}

#if BRENIT_STREAMS
namespace {

// GCC 12 takes the intrinsics' deliberately undefined operands for uninitialised ones.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx512f"))) void transpose8Streamed(const double* in, std::ptrdiff_t inStride, double* out,
                                                           std::ptrdiff_t outStride, int count) {
    for (int b = 0; b < count; ++b) {
        const double* s = in + b * inStride;
        double* d = out + b * outStride;
        __m512d r[8], a[8], c[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm512_loadu_pd(s + 8 * i);
        for (int i = 0; i < 8; i += 2) {
            a[i] = _mm512_unpacklo_pd(r[i], r[i + 1]);
            a[i + 1] = _mm512_unpackhi_pd(r[i], r[i + 1]);
        }
        const __m512i lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0),
                      hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
        for (int h = 0; h < 8; h += 4)
            for (int i = 0; i < 2; ++i) {
                c[h + i] = _mm512_permutex2var_pd(a[h + i], lo, a[h + i + 2]);
                c[h + i + 2] = _mm512_permutex2var_pd(a[h + i], hi, a[h + i + 2]);
            }
        for (int i = 0; i < 4; ++i) {
            _mm512_stream_pd(d + 8 * i, _mm512_shuffle_f64x2(c[i], c[i + 4], 0x44));
            _mm512_stream_pd(d + 8 * (i + 4), _mm512_shuffle_f64x2(c[i], c[i + 4], 0xee));
        }
    }
    _mm_sfence();
}

#pragma GCC diagnostic pop

} // namespace
#endif

void transpose8Stream(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride, int count) {
#if BRENIT_STREAMS
    if (activeIsa() == Isa::avx512 && reinterpret_cast<std::uintptr_t>(out) % 64 == 0 && outStride % 8 == 0)
        return transpose8Streamed(in, inStride, out, outStride, count);
#endif
    transpose8(in, inStride, out, outStride, count);
}

} // namespace brenit
