// The reference FFT workspace, for tests and benchmarks only: the plug-in
// does not link it.
#pragma once

#include "Engine.h"
#include "Fft.h"
#include "Memory.h"
#include "Transport.h"

#include <cstdint>

namespace brenit {

// Wider interleaved column steps and the bit-reversal permutation of 2^log2n
// indices (shared, read-only).
void fftDif16(double* real, double* imag, int log2n);
void fftDif32(double* real, double* imag, int log2n);
const int* bitReversal(int log2n);
void bitReverse(double* real, double* imag, int log2n);

// In-place unscaled complex DFT of n = 2^k points (0 <= k <= 15) in split
// arrays; forward uses exp(-2 pi i jk / n), inverse exp(+2 pi i jk / n).
void fft(double* real, double* imag, int n, bool inverse);

// Complex two-dimensional workspace, row-major, zero after construction.
struct FFT {
    std::int32_t width = 0;
    std::int32_t height = 0;
    AlignedDoubles real; // cache-line aligned: threads own whole lines of a row
    AlignedDoubles imag;

    FFT(int width, int height);
    // In place; the inverse includes the 1 / (width * height) scaling.
    void transform(bool inverse, const Abort& abort);
};

} // namespace brenit
