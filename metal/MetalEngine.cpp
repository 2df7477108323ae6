// The GPU engine's entry points. The render logic up to the device check is
// shared by every platform; where the binding has no Metal runtime there is no
// device, so the check fails and Auto processing renders on the CPU.
#include "metal/MetalEngine.h"

#include "engine/Engine.h"
#include "engine/Grain.h"
#include "metal/Binding.h"
#include "metal/Launch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace brenit {

namespace {

using BufferRef = mtl::Ref<mtl::Kind::Buffer>;

// Serialises GPU renders from host memory; waiting renders keep polling the
// host's abort so a cancelled frame does not queue behind another.
std::timed_mutex& jobs() {
    static std::timed_mutex mutex;
    return mutex;
}

// The system default device; none exists where Metal does not.
mtl::Device systemDevice() { return mtl::createSystemDefaultDevice(); }

// Compiled once per device and process; held through a first compilation so
// that threads starting together compile once. A failure caches nothing.
std::shared_ptr<const Pipelines> pipelines(mtl::Ref<mtl::Kind::Device> device) {
    static std::mutex pipelineMutex;
    static std::unordered_map<std::uint64_t, std::shared_ptr<const Pipelines>> pipelineCache;
    std::lock_guard<std::mutex> lock(pipelineMutex);
    // The key is the registry id and not the pointer, so another object for the same device finds
    // the same entry.
    const std::uint64_t id = mtl::registryId(device);
    if (auto found = pipelineCache.find(id); found != pipelineCache.end()) return found->second;
    auto made = std::make_shared<const Pipelines>(compilePipelines(device));
    pipelineCache.emplace(id, made);
    return made;
}

// For the GPU path image.data holds the Metal buffer object and not the address of pixels, so it
// must not be read or offset on the CPU.
BufferRef bufferOf(const Image& image) { return mtl::borrowed<mtl::Kind::Buffer>(image.data); }

void checkBuffer(BufferRef buffer, const Image& image) {
    if (image.rowBytes < 1) throw std::invalid_argument("Metal requires positive row strides");
    const std::int64_t width = std::int64_t{image.bounds.x2} - image.bounds.x1;
    const std::int64_t height = std::int64_t{image.bounds.y2} - image.bounds.y1;
    // The last row needs its pixels but not the padding after them: 1920 x 1080 RGBA with a stride
    // of 32768 needs 32768 * 1079 + 30720 = 35387392 bytes. Bounds are widened to 64 bits before
    // subtracting.
    const std::int64_t needed = image.rowBytes * (height - 1) + std::int64_t{image.components} * width * 4;
    if (!buffer || static_cast<std::int64_t>(mtl::length(buffer)) < needed)
        throw std::invalid_argument("Host Metal buffer is smaller than its image bounds");
}

mtl::Buffer sharedCopy(mtl::Ref<mtl::Kind::Device> device, const void* bytes, std::size_t length) {
    mtl::Buffer buffer = mtl::newSharedBufferWithBytes(device, bytes, length);
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

// Renders the window from Metal buffers into a Metal buffer in two phases: the halo of the whole
// frame, one channel at a time, then the finish kernel over the window in strips. It returns after
// the last strip has completed. With prepared null or disabled, grain is left to the GPU pixel by
// pixel; otherwise the values made on the CPU are uploaded and bound.
void renderMetalPrepared(mtl::Ref<mtl::Kind::Queue> queue, const Image& source, const Image& output, const Image* matte,
                         Rect window, Geometry geometry, Params params, const Abort& abort,
                         const grain::Prepared* prepared) {
    validate(source);
    validate(output);
    if (matte != nullptr) validate(*matte);
    if (source.components != 4 || output.components != 4) throw std::invalid_argument("Metal requires float RGBA");
    if (!queue) throw std::invalid_argument("Host did not provide a Metal command queue");
    poll(abort);
    // Comes before the first read of params, because the flags, the grain cost and the kernels all
    // derive from them.
    params = sanitize(params);
    const mtl::Device device = mtl::deviceOf(queue);
    checkBuffer(bufferOf(source), source);
    checkBuffer(bufferOf(output), output);
    if (matte != nullptr) checkBuffer(bufferOf(*matte), *matte);
    const Rect win = intersection(window, output.bounds);
    if (isEmpty(win)) return;

    Layout layout;
    layout.sx = source.bounds.x1;
    layout.sy = source.bounds.y1;
    layout.sw = source.bounds.x2 - source.bounds.x1;
    layout.sh = source.bounds.y2 - source.bounds.y1;
    // Strides go to the GPU counted in floats: 1920 tightly packed RGBA pixels are 30720 bytes, so
    // 7680.
    layout.ss = static_cast<std::int32_t>(source.rowBytes / 4);
    layout.dx = output.bounds.x1;
    layout.dy = output.bounds.y1;
    layout.dw = output.bounds.x2 - output.bounds.x1;
    layout.dh = output.bounds.y2 - output.bounds.y1;
    layout.ds = static_cast<std::int32_t>(output.rowBytes / 4);
    if (matte != nullptr) {
        layout.mx = matte->bounds.x1;
        layout.my = matte->bounds.y1;
        layout.mw = matte->bounds.x2 - matte->bounds.x1;
        layout.mh = matte->bounds.y2 - matte->bounds.y1;
        layout.ms = static_cast<std::int32_t>(matte->rowBytes / 4);
        layout.mc = matte->components;
        layout.hasMask = 1;
    }
    const Rect frame = geometry.frame;
    layout.fx = frame.x1;
    layout.fy = frame.y1;
    layout.w = frame.x2 - frame.x1;
    layout.h = frame.y2 - frame.y1;
    layout.wx1 = win.x1;
    layout.wy1 = win.y1;
    layout.wx2 = win.x2;
    layout.wy2 = win.y2;
    layout.identity = isIdentity(params) ? 1 : 0;
    layout.transport = needsTransport(params) ? 1 : 0;

    const bool preparedGrain = prepared != nullptr && prepared->enabled;
    double cost = 0.0;
    const bool withGrain = grainShows(params);
    const bool perPixelGrain = withGrain && !preparedGrain;
    if (withGrain) {
        const GrainSampling step = grainSampling(geometry, params);
        layout.grainDx = step.dx;
        layout.grainDy = step.dy;
        cost = footprintCost(step);
        // Above this limit grain is not evaluated per pixel: the render fails and leaves such a
        // footprint to the path that prepares grain on the CPU. Prepared grain passes at any cost.
        if (cost > preparedGrainCost && !preparedGrain)
            throw std::runtime_error("Large grain footprints require exact CPU preparation; native GPU buffer "
                                     "bridge is unsupported for this footprint");
    }
    mtl::Buffer grainBuffer;
    if (preparedGrain) {
        layout.preparedGrain = 1;
        layout.gx = prepared->area.x1;
        layout.gy = prepared->area.y1;
        layout.gw = prepared->area.x2 - prepared->area.x1;
        if (!prepared->values.empty()) {
            const std::size_t bytes = prepared->values.size() * sizeof(float);
            if (bytes > mtl::maxBufferLength(device))
                throw std::runtime_error("Prepared grain exceeds this GPU's buffer limit");
            grainBuffer = sharedCopy(device, prepared->values.data(), bytes);
        }
    }
    // Holding the shared pointer keeps the pipelines alive for the whole render, independent of
    // the cache.
    const std::shared_ptr<const Pipelines> compiled = pipelines(device);

    const BufferRef sourceBuffer = bufferOf(source);
    const BufferRef matteBuffer = matte != nullptr ? bufferOf(*matte) : sourceBuffer;
    mtl::Buffer halo;
    if (!layout.identity) {
        // Transport works on the whole frame, so the source has to cover all of it and not just
        // the window. An identity render skips this demand along with the halo.
        if (layout.w < 1 || layout.h < 1 || !contains(source.bounds, frame))
            throw std::runtime_error("Metal received an incomplete source region");
        if (layout.transport) {
            const std::shared_ptr<const KernelSet> kernels = prepareKernels(geometry, params, abort);
            layout.gainR = kernels->gains.x;
            layout.gainG = kernels->gains.y;
            layout.gainB = kernels->gains.z;
            halo = privateBuffer(device, static_cast<std::size_t>(layout.w) * static_cast<std::size_t>(layout.h) *
                                             sizeof(Pixel));
            // Channel 0 has to run first, and each call waits for its GPU work, so the halo is
            // complete when the loop ends.
            for (int channel = 0; channel < 3; ++channel)
                transportChannel({queue, sourceBuffer, matteBuffer, halo}, *compiled, layout, params,
                                 kernels->channels[channel], channel, abort);
        }
    }
    poll(abort);

    // Without per-pixel grain the cost passed is 0 and one strip covers the window. At a cost of
    // 64 a window of 3840 x 2160 splits into 32 strips of 68 rows, the last with 52.
    const StripSize strip = finishStrips(win.x2 - win.x1, win.y2 - win.y1, perPixelGrain ? cost : 0.0);
    for (int y0 = win.y1; y0 < win.y2; y0 += strip.height)
        for (int x0 = win.x1; x0 < win.x2; x0 += strip.width) {
            // The loop looks at the abort only when a prepared record is passed, where both
            // callers render into a buffer of their own. From renderMetal the strips go straight
            // into the host's output, and once begun they are not stopped by an abort.
            if (prepared != nullptr) poll(abort);
            Layout part = layout;
            part.wx1 = x0;
            part.wy1 = y0;
            part.wx2 = std::min(x0 + strip.width, win.x2);
            part.wy2 = std::min(y0 + strip.height, win.y2);
            const mtl::CommandBuffer commands = mtl::newCommandBuffer(queue);
            if (!commands) throw std::bad_alloc();
            mtl::setLabel(commands, "Brenit Halation · bounded finish");
            const mtl::Encoder encoder = mtl::newComputeEncoder(commands);
            if (!encoder) throw std::bad_alloc();
            mtl::setBuffer(encoder, sourceBuffer, 0, slotSource);
            mtl::setBuffer(encoder, bufferOf(output), 0, slotOutput);
            mtl::setBuffer(encoder, matteBuffer, 0, slotMatte);
            // An absent halo or grain buffer is replaced by the source buffer, so that neither
            // slot stays unbound.
            mtl::setBuffer(encoder, halo ? halo.ref() : sourceBuffer, 0, slotHalo);
            mtl::setBuffer(encoder, grainBuffer ? grainBuffer.ref() : sourceBuffer, 0, slotGrain);
            dispatch(encoder, compiled->finish, part.wx2 - part.wx1, part.wy2 - part.wy1, part, params);
            mtl::endEncoding(encoder);
            finishCommands(commands);
        }
}

// Uploads the rows of a host image into one tightly packed shared buffer.
mtl::Buffer upload(mtl::Ref<mtl::Kind::Device> device, const Image& image, const Abort& abort) {
    const std::size_t width = static_cast<std::size_t>(image.bounds.x2 - image.bounds.x1);
    const std::size_t rows = static_cast<std::size_t>(image.bounds.y2 - image.bounds.y1);
    const std::size_t rowBytes = width * static_cast<std::size_t>(image.components) * 4;
    if (rows * rowBytes > mtl::maxBufferLength(device))
        throw std::runtime_error("Image exceeds this GPU's buffer limit");
    // At least one byte is requested, so an empty image does not end as a failed allocation.
    mtl::Buffer buffer = mtl::newSharedBuffer(device, std::max<std::size_t>(rows * rowBytes, 1));
    if (!buffer) throw std::bad_alloc();
    auto* to = static_cast<unsigned char*>(mtl::contents(buffer));
    for (std::size_t y = 0; y < rows; ++y) {
        poll(abort);
        // The offset is computed in signed 64 bits, so a negative stride walks backwards from
        // data. The copy drops row padding, which is why renderMetalCPU later describes the buffer
        // with a stride derived from the width.
        const auto* from =
            reinterpret_cast<const unsigned char*>(image.data) + static_cast<std::int64_t>(y) * image.rowBytes;
        std::memcpy(to + y * rowBytes, from, rowBytes);
    }
    return buffer;
}

} // namespace

bool metalAvailable() { return bool(systemDevice()); }

void renderMetal(void* queue, const Image& source, const Image& output, const Image* matte, Rect window,
                 Geometry geometry, Params params, const Abort& abort) {
    mtl::AutoreleasePool pool;
    const Abort copy = abort;
    // The queue stays the host's: it is borrowed and not retained. A null for prepared means that
    // no grain values are uploaded.
    renderMetalPrepared(mtl::borrowed<mtl::Kind::Queue>(queue), source, output, matte, window, geometry, params, copy,
                        nullptr);
}

// Renders images in host memory: it uploads source and matte, renders into a shared buffer of its
// own and copies the effective window back. One render at a time holds the lock, from grain
// preparation to the last copied row.
void renderMetalCPU(const Image& source, const Image& output, const Image* matte, Rect window, Geometry geometry,
                    Params params, const Abort& abort) {
    validate(source);
    validate(output);
    if (matte != nullptr) validate(*matte);
    if (source.components != 4 || output.components != 4)
        throw std::invalid_argument("Metal bridge requires float RGBA");
    // Sanitised here as well, since grain::prepare receives the parameters before
    // renderMetalPrepared does its own pass.
    params = sanitize(params);
    const Rect effective = intersection(window, output.bounds);
    if (isEmpty(effective)) return;

    std::unique_lock<std::timed_mutex> lock(jobs(), std::defer_lock);
    // The system clock maps onto pthread_mutex_timedlock, which thread checkers
    // understand; a clock jump only stretches one 20 ms wait.
    while (!lock.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(20))) poll(abort);
    poll(abort);
    const grain::Prepared prepared = grain::prepare(source, matte, effective, geometry, params, abort);
    mtl::AutoreleasePool pool;
    // Made by the first render that gets here and kept for the process. An empty result is kept
    // too, so later calls throw without asking the system again.
    static const mtl::Device device = systemDevice();
    static const mtl::Queue queue = device ? mtl::newCommandQueue(device) : mtl::Queue();
    if (!device) throw std::runtime_error("No Metal device available in this process");
    if (!queue) throw std::bad_alloc();

    const mtl::Buffer sourceBuffer = upload(device, source, abort);
    const mtl::Buffer matteBuffer = matte != nullptr ? upload(device, *matte, abort) : mtl::Buffer();
    const std::size_t outputWidth = static_cast<std::size_t>(output.bounds.x2 - output.bounds.x1);
    // The buffer spans the whole output bounds, 16 bytes a pixel, though just the window is
    // rendered, because the layout describes the output from its own origin.
    const std::size_t outputBytes = outputWidth * 16 * static_cast<std::size_t>(output.bounds.y2 - output.bounds.y1);
    if (outputBytes > mtl::maxBufferLength(device)) throw std::runtime_error("Output exceeds this GPU's buffer limit");
    const mtl::Buffer outputBuffer = mtl::newSharedBuffer(device, std::max<std::size_t>(outputBytes, 1));
    if (!outputBuffer) throw std::bad_alloc();

    // Wraps a buffer object as an Image with the tight stride that upload writes: 1920 RGBA pixels
    // give 30720 bytes. The data field carries the object itself, which bufferOf turns back into a
    // reference.
    const auto describe = [](const mtl::Buffer& buffer, const Image& image) {
        return Image{static_cast<float*>(static_cast<void*>(buffer.get())), image.bounds,
                     std::int64_t{image.bounds.x2 - image.bounds.x1} * image.components * 4, image.components};
    };
    const Image gpuSource = describe(sourceBuffer, source), gpuOutput = describe(outputBuffer, output);
    const Image gpuMatte = matte != nullptr ? describe(matteBuffer, *matte) : Image{};
    renderMetalPrepared(queue, gpuSource, gpuOutput, matte != nullptr ? &gpuMatte : nullptr, effective, geometry,
                        params, abort, &prepared);
    // The last chance to abort; from here on host memory is written.
    poll(abort);
    const auto* from = static_cast<const unsigned char*>(mtl::contents(outputBuffer));
    const std::size_t bytes = static_cast<std::size_t>(effective.x2 - effective.x1) * 16;
    // Buffer rows are addressed from the output's origin and host rows through pixelAddress. With
    // outputWidth = 1920 and a window that starts 100 pixels across and 10 rows in, the first byte
    // is (10 * 1920 + 100) * 16 = 308800. The buffer outside the window was never initialised, so
    // just the window is copied and the host keeps its other pixels.
    for (int y = effective.y1; y < effective.y2; ++y)
        std::memcpy(pixelAddress(output, effective.x1, y),
                    from + (static_cast<std::size_t>(y - output.bounds.y1) * outputWidth +
                            static_cast<std::size_t>(effective.x1 - output.bounds.x1)) *
                               16,
                    bytes);
}

// Runs the prepared path on vectors, without the lock and the cached device that renderMetalCPU
// uses. A matte must have as many pixels as the source, and output is resized to width * height.
void renderMetalForTest(const std::vector<Pixel>& source, std::vector<Pixel>& output, int width, int height,
                        Params params, Geometry geometry, const std::vector<Pixel>* matte) {
    mtl::AutoreleasePool pool;
    const mtl::Device device = systemDevice();
    if (!device) throw std::runtime_error("No Metal device available");
    const mtl::Queue queue = mtl::newCommandQueue(device);
    if (!queue) throw std::bad_alloc();
    const std::size_t count =
        static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
    // Never read beyond the caller's vector: a shorter one is padded with zeros.
    std::vector<Pixel> pixels(count, Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    std::copy_n(source.begin(), std::min(count, source.size()), pixels.begin());
    const mtl::Buffer sourceBuffer = sharedCopy(device, pixels.data(), std::max<std::size_t>(count, 1) * sizeof(Pixel));
    const mtl::Buffer outputBuffer = mtl::newSharedBuffer(device, std::max<std::size_t>(count, 1) * sizeof(Pixel));
    if (!outputBuffer) throw std::bad_alloc();
    // A frame of zero width counts as not given; the whole image then becomes the frame, with 1
    // for the three remaining values.
    if (geometry.frame.x2 == geometry.frame.x1) geometry = Geometry{{0, 0, width, height}, 1.0f, 1.0f, 1.0f};
    const Rect bounds{0, 0, width, height};
    const std::int64_t rowBytes = std::int64_t{width} * 16;
    Image in{static_cast<float*>(static_cast<void*>(sourceBuffer.get())), bounds, rowBytes, 4};
    const Image out{static_cast<float*>(static_cast<void*>(outputBuffer.get())), bounds, rowBytes, 4};
    mtl::Buffer matteBuffer;
    Image matteImage;
    if (matte != nullptr) {
        if (matte->size() != source.size()) throw std::invalid_argument("Mask test dimensions mismatch");
        std::vector<Pixel> values(count, Pixel{0.0f, 0.0f, 0.0f, 0.0f});
        std::copy_n(matte->begin(), std::min(count, matte->size()), values.begin());
        matteBuffer = sharedCopy(device, values.data(), std::max<std::size_t>(count, 1) * sizeof(Pixel));
        matteImage = Image{static_cast<float*>(static_cast<void*>(matteBuffer.get())), bounds, rowBytes, 4};
    }
    params = sanitize(params);
    // Grain is prepared from the copies the GPU reads.
    const Image hostSource{static_cast<float*>(mtl::contents(sourceBuffer)), bounds, rowBytes, 4};
    const Image hostMatte{matte != nullptr ? static_cast<float*>(mtl::contents(matteBuffer)) : nullptr, bounds,
                          rowBytes, 4};
    const grain::Prepared prepared =
        grain::prepare(hostSource, matte != nullptr ? &hostMatte : nullptr, bounds, geometry, params, {});
    renderMetalPrepared(queue, in, out, matte != nullptr ? &matteImage : nullptr, bounds, geometry, params, {},
                        &prepared);
    output.resize(count);
    // An empty vector may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (count > 0) std::memcpy(output.data(), mtl::contents(outputBuffer), count * sizeof(Pixel));
}

} // namespace brenit
