// Iterative radix-4 FFT over split complex arrays (a radix-2 step when the
// exponent is odd; radix-8 outer steps for long transforms), with twiddles
// precomputed once for every length.
#include "FftSteps.h"

#include <cmath>
#include <vector>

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

BRENIT_CLONES void fftDif(double* real, double* imag, int log2n) { steps::dif<1>(real, imag, log2n); }
BRENIT_CLONES void fftDit(double* real, double* imag, int log2n) { steps::dit<1>(real, imag, log2n); }
BRENIT_CLONES void fftDif8(double* real, double* imag, int log2n) { steps::dif<8>(real, imag, log2n); }
BRENIT_CLONES void fftDit8(double* real, double* imag, int log2n) { steps::dit<8>(real, imag, log2n); }

BRENIT_CLONES void transpose8(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride,
                              int count) {
    for (int b = 0; b < count; ++b) {
        const double* __restrict s = in + b * inStride;
        double* __restrict d = out + b * outStride;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) d[r * 8 + c] = s[c * 8 + r];
    }
}

BRENIT_CLONES void interleave8(const float* const* rows, std::ptrdiff_t offset, int count, double* out) {
    const float* __restrict r[8];
    for (int l = 0; l < 8; ++l) r[l] = rows[l] + offset;
    for (int i = 0; i < count; ++i)
        for (int l = 0; l < 8; ++l) out[i * 8 + l] = r[l][i];
}

} // namespace brenit
