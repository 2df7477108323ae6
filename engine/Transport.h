// Light transport: worker threads and cancellation, transport kernels and
// their cache, and FFT convolution.
#pragma once

#include "Engine.h"
#include "Memory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace brenit {

// ---- worker threads and cancellation ----

// What parallel assumes about the machine; tests substitute their own.
struct ThreadEnvironment {
    unsigned hardwareThreads = 0;
    int failingStart = -1; // worker whose start fails as if the thread library refused it
};

ThreadEnvironment hostThreads();

// Runs body(i) for i in [0, count) on the calling thread and up to seven
// workers, all of which have left the run before it returns; rethrows the
// first failure. Only the calling thread polls the abort callback. Workers
// are parked between calls (see releaseWorkers).
void parallel(int count, const std::function<void(int)>& body, const Abort& abort);
void parallel(int count, const std::function<void(int)>& body, const Abort& abort, ThreadEnvironment environment);

// Runs row(y) for y in [0, rows) through parallel, sixteen rows to an item:
// passes that cost little per row start threads only for planes large enough
// to repay them, and threads writing per-row results share no cache line.
void forRows(int rows, const std::function<void(int)>& row, const Abort& abort);

// ---- transport kernels ----

struct Kernel {
    std::int32_t rx = 0;
    std::int32_t ry = 0;
    std::vector<float> values{0.0f}; // (2ry + 1) rows of (2rx + 1) taps
    float gain = 0.0f;
};

struct KernelSet {
    Kernel channels[3]; // red, green, blue
    std::int32_t rx = 0;
    std::int32_t ry = 0;
    V3 gains{0.0f, 0.0f, 0.0f};
};

// The three channel kernels for these settings, from the process-wide cache
// or newly built (and cached when small enough).
std::shared_ptr<const KernelSet> prepareKernels(Geometry geometry, Params params, const Abort& abort);

// Drops every cached kernel set (sets in use stay valid).
void clearKernelCache();

// Smallest power of two >= n for 1 <= n <= maxFrameExtent; throws otherwise.
int fftExtent(std::int64_t n);

namespace integrated {

// Pixel-integrated profile over the window of half-extents (kx, ky), unnormalised:
// a Gaussian, or exp(-r) as a Maxwell mixture of Gaussians. With fx < kx (or
// fy < ky) the result keeps half-extent fx and its outer taps hold everything
// beyond; negative means no folding.
std::vector<double> radial(double rx, double ry, int kx, int ky, bool gaussian, int nodes, const Abort& abort,
                           int fx = -1, int fy = -1);

// Integral over all t of exp(-sqrt(u^2 + t^2)), 2|u|K1(|u|) (within 3e-15
// relative): the profile of an exponential part whose other axis is narrower
// than a pixel.
double exponentialMarginal(double u);

// (scale, weight) pairs of the Maxwell scale mixture, scales increasing.
std::vector<std::pair<double, double>> maxwellRule(int n);

} // namespace integrated

// ---- convolution ----

struct TilePlan {
    int tileWidth = 0;
    int tileHeight = 0;
    int across = 0; // tiles per row
    int down = 0;   // tile rows
};

// The tile transform size for a width x height plane and a kernel of half-extents (rx, ry).
TilePlan planTiles(int width, int height, int rx, int ry);

// FFT buffers that the convolutions of one render share, so that each channel
// reuses memory the previous one already touched; freed with the owner.
class ConvolutionWorkspace {
public:
    ConvolutionWorkspace();
    ~ConvolutionWorkspace();
    ConvolutionWorkspace(const ConvolutionWorkspace&) = delete;
    ConvolutionWorkspace& operator=(const ConvolutionWorkspace&) = delete;

    struct Buffers;
    std::unique_ptr<Buffers> buffers;
};

// destination = source convolved with kernel, beyond the plane either the
// nearest edge sample (boundary 0) or black; source and destination may alias.
// Without a workspace the call allocates and frees its own.
void convolveFFT(const std::vector<float>& source, std::vector<float>& destination, int width, int height,
                 const Kernel& kernel, int boundary, const Abort& abort, ConvolutionWorkspace* workspace = nullptr);

// The same on planes of width x height floats that the caller owns; they must
// not overlap, and every entry of the destination is written.
void convolveFFT(const float* source, float* destination, int width, int height, const Kernel& kernel, int boundary,
                 const Abort& abort, ConvolutionWorkspace* workspace = nullptr);

} // namespace brenit
