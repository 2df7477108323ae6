// Building blocks of our FFT, shared by the workspace transform and the
// convolution. Sequences are split complex; an 8-lane sequence interleaves
// eight sequences, element k of lane l at index k * 8 + l, so that columns
// gathered in blocks of eight are transformed together with vector loads.
#pragma once

#include "Engine.h"
#include "Memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace brenit {

// The exponent of the smallest power of two >= n, for n >= 1.
constexpr int log2Of(int n) {
    int e = 0;
    while ((1 << e) < n) ++e;
    return e;
}

// No transform is longer than the largest frame side.
constexpr int maxFftLog2 = log2Of(maxFrameExtent);
static_assert(1 << maxFftLog2 == maxFrameExtent);

// Forward transforms; the inverse is the same call with real and imaginary
// arrays swapped. Dif takes natural order and leaves bit-reversed order; Dit
// takes bit-reversed order and leaves natural order.
void fftDif(double* real, double* imag, int log2n);
void fftDit(double* real, double* imag, int log2n);
void fftDif8(double* real, double* imag, int log2n);
void fftDit8(double* real, double* imag, int log2n);

// Transposes count 8 x 8 squares of doubles stored row after row: square b
// from in + b * inStride to out + b * outStride.
void transpose8(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride, int count);

// The same with stores that bypass the caches where the processor has them,
// for output that is not read again soon; out 64-byte aligned.
void transpose8Stream(const double* in, std::ptrdiff_t inStride, double* out, std::ptrdiff_t outStride, int count);

// out[8i + l] = rows[l][offset + i] for i < count and l < 8.
void interleave8(const float* const* rows, std::ptrdiff_t offset, int count, double* out);

// Split arrays place the real part on a 4 KiB boundary and the imaginary
// part half a page further: the spans of one step are a power of two apart,
// so otherwise all sixteen of a radix-8 step would compete for one set of the
// first-level cache. splitPlace gives the real part within storage of
// splitDoubles(n) doubles (cache-line aligned), imagAt the distance to the
// imaginary part.
constexpr std::ptrdiff_t pageDoubles = 512;
inline std::ptrdiff_t imagAt(std::ptrdiff_t n) { return (n + pageDoubles - 1) / pageDoubles * pageDoubles + 256; }
inline std::size_t splitDoubles(std::ptrdiff_t n) { return static_cast<std::size_t>(pageDoubles + imagAt(n) + n); }
inline double* splitPlace(double* storage) {
    const std::uintptr_t page = 8 * pageDoubles;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(storage);
    return storage + ((page - at % page) % page) / sizeof(double);
}

// Split scratch arrays of n complex values handed out to parallel items and
// taken back, so that passes do not allocate per item.
class ScratchPool {
public:
    // At most eight threads hold a block at once, so give never reallocates.
    explicit ScratchPool(std::ptrdiff_t n) : size(n) { free.reserve(16); }

    std::ptrdiff_t complexes() const { return size; }

    AlignedDoubles take() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!free.empty()) {
                AlignedDoubles block = std::move(free.back());
                free.pop_back();
                return block;
            }
        }
        AlignedDoubles block;
        block.resize(splitDoubles(size));
        return block;
    }

    void give(AlignedDoubles block) {
        std::lock_guard<std::mutex> guard(lock);
        free.push_back(std::move(block));
    }

private:
    std::ptrdiff_t size;
    std::mutex lock;
    std::vector<AlignedDoubles> free;
};

// Borrows one scratch array for the life of a parallel item.
struct Scratch {
    ScratchPool& pool;
    AlignedDoubles block;
    double* re;
    double* im;
    explicit Scratch(ScratchPool& p)
        : pool(p), block(p.take()), re(splitPlace(block.data())), im(re + imagAt(p.complexes())) {}
    ~Scratch() { pool.give(std::move(block)); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

} // namespace brenit
