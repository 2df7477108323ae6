// Building blocks of our FFT, shared by the workspace transform and the
// convolution. Sequences are split complex; an 8-lane sequence interleaves
// eight sequences, element k of lane l at index k * 8 + l, so that columns
// gathered in blocks of eight are transformed together with vector loads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace brenit {

constexpr int maxFftLog2 = 15;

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

// out[8i + l] = rows[l][offset + i] for i < count and l < 8.
void interleave8(const float* const* rows, std::ptrdiff_t offset, int count, double* out);

inline int log2Of(int n) {
    int e = 0;
    while ((1 << e) < n) ++e;
    return e;
}

// Scratch arrays handed out to parallel items and taken back, so that column
// passes do not allocate per item.
class ScratchPool {
public:
    // At most eight threads hold a block at once, so give never reallocates.
    explicit ScratchPool(std::size_t doubles) : size(doubles) { free.reserve(16); }

    std::size_t doubles() const { return size; }

    std::unique_ptr<double[]> take() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!free.empty()) {
                std::unique_ptr<double[]> block = std::move(free.back());
                free.pop_back();
                return block;
            }
        }
        return std::unique_ptr<double[]>(new double[size]);
    }

    void give(std::unique_ptr<double[]> block) {
        std::lock_guard<std::mutex> guard(lock);
        free.push_back(std::move(block));
    }

private:
    std::size_t size;
    std::mutex lock;
    std::vector<std::unique_ptr<double[]>> free;
};

// Borrows one scratch array for the life of a parallel item.
struct Scratch {
    ScratchPool& pool;
    std::unique_ptr<double[]> block;
    explicit Scratch(ScratchPool& p) : pool(p), block(p.take()) {}
    ~Scratch() { pool.give(std::move(block)); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    double* get() const { return block.get(); }
};

} // namespace brenit
