// Iterative radix-4 FFT over split complex arrays (a radix-2 step when the
// exponent is odd), with twiddles precomputed once for every length.
#include "FftSteps.h"

#include <cmath>
#include <vector>

namespace brenit {

namespace steps {

const double* fftTwiddles(int m) {
    static const std::vector<double> table = [] {
        const int maxSpan = 1 << (maxFftLog2 - 2);
        std::vector<double> t(static_cast<std::size_t>(6 * (2 * maxSpan - 1)));
        for (int m = 1; m <= maxSpan; m *= 2) {
            double* at = t.data() + 6 * (m - 1);
            for (int j = 0; j < m; ++j)
                for (int p = 1; p <= 3; ++p) {
                    // Long double angles keep the tables correctly rounded in practice.
                    const long double angle = -2.0L * 3.141592653589793238462643383279503L * (p * j) / (4.0L * m);
                    at[(2 * p - 2) * m + j] = static_cast<double>(std::cos(angle));
                    at[(2 * p - 1) * m + j] = static_cast<double>(std::sin(angle));
                }
        }
        return t;
    }();
    return table.data() + 6 * (m - 1);
}

const double* fftTwiddles8(int m) {
    static const std::vector<double> table = [] {
        const int maxSpan = 1 << (maxFftLog2 - 3);
        std::vector<double> t(static_cast<std::size_t>(14 * (2 * maxSpan - 1)));
        for (int m = 1; m <= maxSpan; m *= 2) {
            double* at = t.data() + 14 * (m - 1);
            for (int j = 0; j < m; ++j)
                for (int p = 1; p < 8; ++p) {
                    const int k = ((p & 1) << 2) | (p & 2) | (p >> 2);
                    const long double angle = -2.0L * 3.141592653589793238462643383279503L * (k * j) / (8.0L * m);
                    at[(2 * p - 2) * m + j] = static_cast<double>(std::cos(angle));
                    at[(2 * p - 1) * m + j] = static_cast<double>(std::sin(angle));
                }
        }
        return t;
    }();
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
