// Measurement hooks for benchmarks. None is installed in the bundle, where a
// mark costs one relaxed load and a branch per stage, never per pixel.
#pragma once

#include <atomic>

namespace brenit {

// Stages in the order a transport frame runs them; the transport ones come
// once per channel and tile pass.
enum class Stage : int {
    grain,
    kernels,  // kernel cache lookup or build
    buffers,  // frame buffers allocated (pages are touched later)
    analysis, // source read, analysed, light emitted into three planes
    box,      // bounding box of the lit samples of one plane
    spectrum, // the kernel's transform
    forward,  // tile packing and forward row transforms
    columns,  // forward column transforms, spectrum product, inverse column transforms
    inverse,  // inverse row transforms and extraction into the output plane
    channel,  // one channel's convolution done: the stages above since the last one were its own
    finish,
    write,
    count
};

struct Probes {
    void (*stage)(Stage stage, int channel) = nullptr; // at the end of each stage, on the calling thread
    void (*run)(int count, int threads) = nullptr;     // once per parallel call, on the calling thread
    void (*started)() = nullptr;                       // a worker thread was created
};

extern std::atomic<const Probes*> probes;

inline void mark(Stage stage, int channel = -1) {
    if (const Probes* p = probes.load(std::memory_order_relaxed); p && p->stage) p->stage(stage, channel);
}

} // namespace brenit
