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

// Tables of radix r for every span m: cos and sin of w^(j exponent(e)) for
// e = 1 .. r - 1, w = exp(-2 pi i / rm), j < m; 2 (r - 1) arrays of m doubles.
std::vector<double> twiddleTables(int r, int (*exponent)(int)) {
    const int maxSpan = (1 << maxFftLog2) / r, per = 2 * (r - 1);
    std::vector<double> t(static_cast<std::size_t>(per * (2 * maxSpan - 1)));
    for (int m = 1; m <= maxSpan; m *= 2) {
        double* at = t.data() + per * (m - 1);
        for (int j = 0; j < m; ++j)
            for (int e = 1; e < r; ++e) {
                // Long double angles keep the tables correctly rounded in practice.
                const long double angle = -2.0L * 3.141592653589793238462643383279503L * (exponent(e) * j) /
                                          (static_cast<long double>(r) * m);
                at[(2 * e - 2) * m + j] = static_cast<double>(std::cos(angle));
                at[(2 * e - 1) * m + j] = static_cast<double>(std::sin(angle));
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
