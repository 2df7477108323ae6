/*
 * Builds the compute pipelines and runs the overlap-save convolution of one colour channel on the
 * GPU. transportChannel leads: it fixes the tile size, transforms the convolution kernel once into
 * the filter buffer, then takes one tile after another through packing, forward transform,
 * multiplication, inverse transform and extraction. The tiles reuse one set of buffers, so
 * finishCommands has to end a tile before the CPU prepares the next.
 */
#include "metal/Launch.h"

#include "engine/Fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace brenit {

namespace {

// Threads of the kernels that share threadgroup memory.
std::size_t sharedGroupThreads(mtl::Ref<mtl::Kind::Pipeline> pipeline) {
    return std::min<std::size_t>(mtl::maxTotalThreadsPerThreadgroup(pipeline), 256);
}

void bindRecords(mtl::Ref<mtl::Kind::Encoder> encoder, mtl::Ref<mtl::Kind::Pipeline> pipeline, const Layout& layout,
                 const Params& params) {
    mtl::setPipeline(encoder, pipeline);
    mtl::setBytes(encoder, &layout, sizeof layout, slotLayout);
    mtl::setBytes(encoder, &params, sizeof params, slotParams);
}

// One launch in its own encoder, with `array` as the array to transform.
template <class Launch>
void launch(mtl::Ref<mtl::Kind::CommandBuffer> commands, const EncoderMaker& encoder, mtl::Ref<mtl::Kind::Buffer> array,
            const Launch& body) {
    const mtl::Encoder made = encoder(commands);
    if (!made) throw std::bad_alloc();
    // Replaces the image binding made by the encoder maker, which lets the same transform kernels
    // work on the filter, the image or the product.
    mtl::setBuffer(made, array, 0, slotImage);
    body(made.ref());
    // Metal allows one open encoder per command buffer, so this one must close before the next
    // launch opens its own.
    mtl::endEncoding(made);
}

} // namespace

Pipelines compilePipelines(mtl::Ref<mtl::Kind::Device> device) {
    const mtl::CompileOptions options = mtl::newSafeMathCompileOptions();
    const auto library = mtl::newLibraryWithSource(device, gpuProgram(), options);
    if (!library.object) throw std::runtime_error("Metal compilation failed: " + library.error);
    Pipelines made;
    for (const KernelEntry& kernel : gpuKernels) {
        const mtl::Function function = mtl::newFunction(library.object, kernel.name);
        auto pipeline = mtl::newComputePipeline(device, function);
        if (!pipeline.object) throw std::runtime_error("Metal pipeline failed: " + pipeline.error);
        made.*kernel.pipeline = std::move(pipeline.object);
    }
    return made;
}

void dispatch(mtl::Ref<mtl::Kind::Encoder> encoder, mtl::Ref<mtl::Kind::Pipeline> pipeline, int width, int height,
              const Layout& layout, const Params& params) {
    bindRecords(encoder, pipeline, layout, params);
    const std::size_t across = mtl::threadExecutionWidth(pipeline);
    const std::size_t rows = std::min<std::size_t>(mtl::maxTotalThreadsPerThreadgroup(pipeline) / across, 8);
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // Group counts round up, so the threads can overrun the grid: 100 x 100 with groups of 32 x 8
    // launches 4 x 13 groups, which is 128 x 104 threads.
    mtl::dispatchThreadgroups(encoder, {(w + across - 1) / across, (h + rows - 1) / rows, 1}, {across, rows, 1});
}

std::vector<float> twiddleRoots(int n) {
    // Half the circle is stored, n / 2 pairs, and at least one pair so that the writes to entry 0
    // below stay in range for n below 2.
    std::vector<float> roots(static_cast<std::size_t>(std::max(n / 2, 1)) * 2);
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < n / 2; ++k) {
        const double angle = -2.0 * pi * k / n;
        roots[2 * k] = static_cast<float>(std::cos(angle));
        roots[2 * k + 1] = static_cast<float>(std::sin(angle));
    }
    // For k = 0 the angle is -0.0 and so is its sine; this stores a positive zero, and also fills
    // the entry when n is below 2 and the loop did not run.
    roots[0] = 1.0f;
    roots[1] = 0.0f;
    if (n >= 4) roots[2 * (n / 4)] = 0.0f; // cos(-pi/2) rounds to 6e-17 in double
    return roots;
}

void encodeTransform(mtl::Ref<mtl::Kind::CommandBuffer> commands, const Pipelines& pipelines,
                     mtl::Ref<mtl::Kind::Device> device, const EncoderMaker& encoder, mtl::Ref<mtl::Kind::Buffer> array,
                     Layout layout, bool inverse, const Params& params) {
    const int fw = layout.fw, fh = layout.fh;
    layout.w = fw;
    layout.h = fh;
    layout.inverse = inverse ? 1 : 0;
    layout.both = 0;
    layout.bitsX = log2Of(fw);
    layout.bitsY = log2Of(fh);
    const std::size_t memory = mtl::maxThreadgroupMemoryLength(device);
    // One launch per stage, with step doubling: 2, 4, 8 for 8 points. A stage pairs its points, so
    // the grid is halved along the transformed axis. Nothing is launched when from exceeds to.
    const auto steps = [&](int axis, int from, int to) {
        for (int step = from; step <= to; step *= 2) {
            Layout stage = layout;
            stage.axis = axis;
            stage.step = step;
            launch(commands, encoder, array, [&](mtl::Ref<mtl::Kind::Encoder> e) {
                dispatch(e, pipelines.fftStep, axis == 0 ? fw / 2 : fw, axis == 0 ? fh : fh / 2, stage, params);
            });
        }
    };

    // Rows: every stage of a row in threadgroup memory when it fits.
    const std::size_t rowBytes = 8 * static_cast<std::size_t>(fw);
    // A value is two floats, 8 bytes, so a row of 1024 needs 8192 bytes of threadgroup memory;
    // rows that do not fit, or are shorter than 32, go stage by stage.
    if (fw >= 32 && memory >= rowBytes) {
        launch(commands, encoder, array, [&](mtl::Ref<mtl::Kind::Encoder> e) {
            bindRecords(e, pipelines.fftRows, layout, params);
            mtl::setThreadgroupMemoryLength(e, rowBytes, 0);
            mtl::dispatchThreadgroups(e, {static_cast<std::size_t>(fh), 1, 1},
                                      {sharedGroupThreads(pipelines.fftRows), 1, 1});
        });
    } else {
        steps(0, 2, fw);
    }

    // Columns: the first stages inside blocks of 32 columns, the rest one launch each.
    int next = 2;
    if (fw >= 32 && fh >= 2) {
        // A block of 32 columns takes 256 bytes a row: 128 rows need 32768 bytes, and with 16384
        // available the loop halves the block to 64.
        int block = std::min(fh, 128);
        while (block >= 2 && memory < 256 * static_cast<std::size_t>(block)) block /= 2;
        if (block >= 2) {
            Layout blocks = layout;
            blocks.step = block;
            launch(commands, encoder, array, [&](mtl::Ref<mtl::Kind::Encoder> e) {
                bindRecords(e, pipelines.fftColumnBlocks, blocks, params);
                mtl::setThreadgroupMemoryLength(e, 256 * static_cast<std::size_t>(block), 0);
                mtl::dispatchThreadgroups(e,
                                          {static_cast<std::size_t>(fw / 32), static_cast<std::size_t>(fh / block), 1},
                                          {sharedGroupThreads(pipelines.fftColumnBlocks), 1, 1});
            });
            // The blocks have done the stages up to step = block. For fh = 1024 and a block of 128
            // the launches left are 256, 512 and 1024; for fh = 128 none is left.
            next = 2 * block;
        }
    }
    steps(1, next, fh);
}

void finishCommands(mtl::Ref<mtl::Kind::CommandBuffer> commands) {
    mtl::commit(commands);
    mtl::waitUntilCompleted(commands);
    if (mtl::status(commands) == mtl::CommandStatus::Error)
        throw std::runtime_error("Metal render failed: " + mtl::errorText(commands));
}

mtl::Buffer privateBuffer(mtl::Ref<mtl::Kind::Device> device, std::size_t length) {
    if (length > mtl::maxBufferLength(device))
        throw std::runtime_error("FFT buffer exceeds this GPU's allocation limit. Reduce Size or image resolution.");
    mtl::Buffer buffer = mtl::newPrivateBuffer(device, length);
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

TilePlan planChannel(int width, int height, int rx, int ry) { return planTiles(width, height, rx, ry); }

StripSize finishStrips(int width, int height, double cost) {
    if (cost <= 0.0) return {width, height};
    // A cost of 64 allows 262144 pixels, which at a width of 3840 is 68 full rows; a cost of 16384
    // allows 1024 pixels, a strip of 1024 x 1. The floor of 1 keeps the caller's loops moving,
    // since they advance by these sizes. The width must be at least 1, because the height is found
    // by dividing by the strip's width.
    const std::int64_t pixels = std::max<std::int64_t>(1, static_cast<std::int64_t>(16777216.0 / cost));
    const int stripWidth = static_cast<int>(std::min<std::int64_t>(pixels, width));
    const int stripHeight =
        static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(1, pixels / stripWidth), height));
    return {stripWidth, stripHeight};
}

void transportChannel(const TransportTarget& target, const Pipelines& pipelines, Layout layout, const Params& params,
                      const Kernel& kernel, int channel, const Abort& abort) {
    poll(abort);
    const TilePlan plan = planChannel(layout.w, layout.h, kernel.rx, kernel.ry);
    const int fw = plan.tileWidth, fh = plan.tileHeight;
    const std::size_t points = static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh);
    if (points * 8 > (std::size_t(1) << 30)) throw std::runtime_error("FFT exceeds the development GPU memory budget");
    layout.fw = fw;
    layout.fh = fh;
    layout.bitsX = log2Of(fw);
    layout.bitsY = log2Of(fh);
    layout.rx = kernel.rx;
    layout.ry = kernel.ry;
    layout.kw = 2 * kernel.rx + 1;
    layout.kh = 2 * kernel.ry + 1;
    layout.channel = channel;

    const mtl::Device device = mtl::deviceOf(target.queue);
    const mtl::Buffer image = privateBuffer(device, points * 8), filter = privateBuffer(device, points * 8),
                      temp = privateBuffer(device, points * 8);
    const std::vector<float> table = twiddleRoots(std::max(fw, fh));
    const mtl::Buffer roots = mtl::newSharedBufferWithBytes(device, table.data(), table.size() * sizeof(float));
    const std::int32_t reset[4] = {layout.w, layout.h, -1, -1};
    const mtl::Buffer bounds = mtl::newSharedBufferWithBytes(device, reset, sizeof reset);
    const mtl::Buffer taps =
        mtl::newSharedBufferWithBytes(device, kernel.values.data(), kernel.values.size() * sizeof(float));
    if (!roots || !bounds || !taps) throw std::bad_alloc();

    // A new encoder starts without bindings, so all buffers are bound again each time. The lambda
    // captures locals by reference and must not outlive this call.
    const EncoderMaker encoder = [&](mtl::Ref<mtl::Kind::CommandBuffer> commands) {
        mtl::Encoder made = mtl::newComputeEncoder(commands);
        if (!made) throw std::bad_alloc();
        const std::pair<std::size_t, mtl::Ref<mtl::Kind::Buffer>> slots[] = {
            {slotSource, target.source}, {slotMatte, target.matte}, {slotImage, image}, {slotFilter, filter},
            {slotProduct, temp},         {slotHalo, target.halo},   {slotTaps, taps},   {slotBounds, bounds},
            {slotRoots, roots}};
        for (const auto& [slot, buffer] : slots) mtl::setBuffer(made, buffer, 0, slot);
        return made;
    };
    const auto commandBuffer = [&](const char* label) {
        mtl::CommandBuffer commands = mtl::newCommandBuffer(target.queue);
        if (!commands) throw std::bad_alloc();
        mtl::setLabel(commands, label);
        return commands;
    };
    const auto single = [&](mtl::Ref<mtl::Kind::CommandBuffer> commands, mtl::Ref<mtl::Kind::Pipeline> pipeline,
                            int width, int height, const Layout& at) {
        const mtl::Encoder made = encoder(commands);
        dispatch(made, pipeline, width, height, at, params);
        mtl::endEncoding(made);
    };

    {
        const mtl::CommandBuffer commands = commandBuffer("Brenit Halation · overlap-save kernel");
        single(commands, pipelines.packKernel, fw, fh, layout);
        encodeTransform(commands, pipelines, device, encoder, filter, layout, false, params);
        finishCommands(commands);
    }
    // Results are valid only rx and ry away from a tile's edges: with fw = 512 and rx = 40 the
    // tiles advance by 432. The plan must give tiles larger than twice the radius, or these loops
    // would not advance.
    const int stepX = fw - 2 * kernel.rx, stepY = fh - 2 * kernel.ry;
    for (int ty = 0; ty < layout.h; ty += stepY)
        for (int tx = 0; tx < layout.w; tx += stepX) {
            poll(abort);
            layout.tx = tx;
            layout.ty = ty;
            // The last tile is cut at the frame: a width of 1000 with steps of 432 has tiles at 0,
            // 432 and 864, the last 136 wide.
            layout.tw = std::min(layout.w - tx, stepX);
            layout.th = std::min(layout.h - ty, stepY);
            // A plain CPU write into shared memory, possible here because the wait at the end of
            // the previous tile left no GPU work that uses it.
            std::memcpy(mtl::contents(bounds), reset, sizeof reset);
            const mtl::CommandBuffer commands = commandBuffer("Brenit Halation · overlap-save tile");
            single(commands, pipelines.packImage, fw, fh, layout);
            encodeTransform(commands, pipelines, device, encoder, image, layout, false, params);
            single(commands, pipelines.multiplyReorder, fw, fh, layout);
            // The inverse runs on the product buffer; extract then gets an encoder with the
            // standard bindings, where that buffer sits in slotProduct.
            encodeTransform(commands, pipelines, device, encoder, temp, layout, true, params);
            single(commands, pipelines.extract, layout.tw, layout.th, layout);
            finishCommands(commands);
        }
}

} // namespace brenit
