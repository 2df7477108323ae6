// How the engine launches the GPU program: the pipelines of one device, the
// launch rule every kernel goes through, and the launch sequence of one
// two-dimensional transform.
#pragma once

#include "engine/Shared.h"
#include "engine/Transport.h"
#include "metal/Binding.h"
#include "metal/Layout.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

// The shared per-pixel model followed by the GPU section, joined by the build.
extern const unsigned char brenitGpuProgram[];
extern const std::size_t brenitGpuProgramSize;

namespace brenit {

inline std::string_view gpuProgram() { return {reinterpret_cast<const char*>(brenitGpuProgram), brenitGpuProgramSize}; }

// The record's byte layout is fixed: the first field of each group at its place.
static_assert(offsetof(Layout, sx) == 0 && offsetof(Layout, dx) == 5 * 4 && offsetof(Layout, mx) == 10 * 4 &&
                  offsetof(Layout, fx) == 17 * 4 && offsetof(Layout, wx1) == 21 * 4 && offsetof(Layout, fw) == 25 * 4 &&
                  offsetof(Layout, rx) == 27 * 4 && offsetof(Layout, channel) == 31 * 4 &&
                  offsetof(Layout, identity) == 38 * 4 && offsetof(Layout, gainR) == 39 * 4 &&
                  offsetof(Layout, grainDx) == 42 * 4 && offsetof(Layout, transport) == 44 * 4 &&
                  offsetof(Layout, tx) == 45 * 4 && offsetof(Layout, preparedGrain) == 49 * 4 &&
                  offsetof(Layout, gw) == 52 * 4,
              "Layout keeps the program's order");

// Buffer slots of the program.
enum Slot : std::size_t {
    slotSource = 0,
    slotOutput = 1,
    slotMatte = 2,
    slotImage = 3,
    slotFilter = 4,
    slotProduct = 5,
    slotHalo = 6,
    slotTaps = 7,
    slotBounds = 8,
    slotRoots = 9,
    slotLayout = 10,
    slotParams = 11,
    slotGrain = 12,
};

// The program's kernels, in the order their pipelines are made.
#define BRENIT_KERNELS(kernel)                                                                                         \
    kernel(packImage) kernel(packKernel) kernel(fftStep) kernel(fftRows) kernel(fftColumnBlocks)                       \
        kernel(multiplyReorder) kernel(extract) kernel(finish)

// The compute pipelines of one device, one for each kernel.
struct Pipelines {
#define BRENIT_PIPELINE(name) mtl::Pipeline name;
    BRENIT_KERNELS(BRENIT_PIPELINE)
#undef BRENIT_PIPELINE
};

// Each kernel's name in the program and its pipeline.
struct KernelEntry {
    const char* name;
    mtl::Pipeline Pipelines::*pipeline;
};
#define BRENIT_KERNEL_ENTRY(name) KernelEntry{#name, &Pipelines::name},
inline constexpr KernelEntry gpuKernels[] = {BRENIT_KERNELS(BRENIT_KERNEL_ENTRY)};
#undef BRENIT_KERNEL_ENTRY

// Compiles the GPU program for the device; throws with the compiler's or the
// pipeline's description.
Pipelines compilePipelines(mtl::Ref<mtl::Kind::Device> device);

// Binds the pipeline, the layout and the parameters and launches a width x
// height grid in threadgroups of one SIMD width by at most eight rows.
void dispatch(mtl::Ref<mtl::Kind::Encoder> encoder, mtl::Ref<mtl::Kind::Pipeline> pipeline, int width, int height,
              const Layout& layout, const Params& params);

// Twiddle roots for transforms of up to n points: entry k is exp(-2 pi i k / n),
// computed in double, as float pairs.
std::vector<float> twiddleRoots(int n);

// A new encoder with the standard buffer bindings; null raises std::bad_alloc.
using EncoderMaker = std::function<mtl::Encoder(mtl::Ref<mtl::Kind::CommandBuffer>)>;

// Encodes the forward or inverse transform of `array` (layout.fw x layout.fh
// values in bit-reversed order) into the command buffer; the result is in
// natural order and unscaled.
void encodeTransform(mtl::Ref<mtl::Kind::CommandBuffer> commands, const Pipelines& pipelines,
                     mtl::Ref<mtl::Kind::Device> device, const EncoderMaker& encoder, mtl::Ref<mtl::Kind::Buffer> array,
                     Layout layout, bool inverse, const Params& params);

// Commits the command buffer and waits; a command buffer ended in error
// raises "Metal render failed: " with its description.
void finishCommands(mtl::Ref<mtl::Kind::CommandBuffer> commands);

// A GPU-only buffer; above the device's limit a runtime error, null std::bad_alloc.
mtl::Buffer privateBuffer(mtl::Ref<mtl::Kind::Device> device, std::size_t length);

// The transform size of one channel: the CPU's tile plan, under its cap of
// 2^23 points, computed in 64 bits.
TilePlan planChannel(int width, int height, int rx, int ry);

// Pixels per finishing command buffer: with per-pixel grain of this cost
// (coefficient evaluations per pixel) about 2^24 evaluations; without, the window.
struct StripSize {
    int width = 0;
    int height = 0;
};
StripSize finishStrips(int width, int height, double cost);

// What the transport of one channel reads and writes.
struct TransportTarget {
    mtl::Ref<mtl::Kind::Queue> queue;
    mtl::Ref<mtl::Kind::Buffer> source;
    mtl::Ref<mtl::Kind::Buffer> matte; // the source when there is none
    mtl::Ref<mtl::Kind::Buffer> halo;  // w x h pixels of the frame
};

// Convolves one colour of the frame's emitted light with its kernel by
// overlap-save tiles and writes it into the halo; red must come first.
// `layout` describes the source, the matte and the frame.
void transportChannel(const TransportTarget& target, const Pipelines& pipelines, Layout layout, const Params& params,
                      const Kernel& kernel, int channel, const Abort& abort);

} // namespace brenit
