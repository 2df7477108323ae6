// The CPU render pipeline. Every stage works on frame-sized buffers owned by
// the call; the host's output is written only in the last step, so a failure
// or an abort anywhere leaves it as the host supplied it.
#include "Render.h"
#include "Grain.h"
#include "Memory.h"
#include "Probes.h"
#include "Rows.h"
#include "Transport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace brenit {

namespace {

template <class T> std::unique_ptr<T[]> frameBuffer(std::size_t count) {
    std::unique_ptr<T[]> buffer(new T[count]); // every entry is written before it is read
    preferHugePages(buffer.get(), count * sizeof(T));
    return buffer;
}

void storePixel(float* p, Pixel v) {
    p[0] = v.r;
    p[1] = v.g;
    p[2] = v.b;
    p[3] = v.a;
}

// Output row y from x1 to x2, taking pixels inside [inside1, inside2) from
// values (indexed from inside1) and zero elsewhere.
void writeRow(const Image& output, int y, int x1, int x2, int inside1, int inside2, const Pixel* values) {
    float* out = pixelAddress(output, x1, y);
    for (int x = x1; x < x2; ++x, out += 4)
        storePixel(out, x >= inside1 && x < inside2 ? values[x - inside1] : Pixel{0.0f, 0.0f, 0.0f, 0.0f});
}

// The window copied from the source by the read rule, through a buffer so
// that source and output may share memory and an abort writes nothing.
void renderIdentity(const Image& source, const Image& output, Rect window, const Abort& abort) {
    const int width = window.x2 - window.x1;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(window.y2 - window.y1);
    std::unique_ptr<Pixel[]> buffer(new Pixel[count]);
    for (int y = window.y1; y < window.y2; ++y) {
        poll(abort);
        Pixel* row = buffer.get() + static_cast<std::size_t>(y - window.y1) * width;
        for (int x = window.x1; x < window.x2; ++x) row[x - window.x1] = readPixel(source, x, y);
    }
    poll(abort);
    for (int y = window.y1; y < window.y2; ++y)
        writeRow(output, y, window.x1, window.x2, window.x1, window.x2,
                 buffer.get() + static_cast<std::size_t>(y - window.y1) * width);
}

// One render's inputs and frame-sized working buffers. Entries are indexed
// (y - frame.y1) * width + (x - frame.x1).
struct Job {
    const Image& source;
    const Image* matte;
    Rect window; // clipped to the output
    Rect frame;
    int width = 0;
    int height = 0;
    Params params;
    bool transport = false;
    GrainSampling step;
    grain::Prepared prepared;

    // On the transport path, analysed colours with their emission weights;
    // on either path, the finishing pass writes the window's entries with
    // output pixels.
    std::unique_ptr<Pixel[]> pixels;
    std::unique_ptr<float[]> matteValues; // absent without a matte: 1 everywhere
    // Transport only: four planes, three receiving the emitted light per
    // channel; each convolution writes into the plane left free before it.
    std::unique_ptr<float[]> planes[4];
    float* emitted[3] = {nullptr, nullptr, nullptr};
    float* transported[3] = {nullptr, nullptr, nullptr};
    V3 gains{0.0f, 0.0f, 0.0f};

    Job(const Image& source, const Image* matte) : source(source), matte(matte) {}

    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y - frame.y1) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x - frame.x1);
    }
};

// One frame row: matte values and, on the transport path, analysed pixels
// and emitted light.
void readRow(Job& job, int y) {
    const Params params = job.params;
    const float* source = pixelAddress(job.source, job.frame.x1, y);
    const std::size_t k0 = job.index(job.frame.x1, y);
    Pixel* pixels = job.pixels.get() + k0;
    float* mattes = job.matteValues ? job.matteValues.get() + k0 : nullptr;
    if (job.matte)
        for (int i = 0; i < job.width; ++i)
            mattes[i] = matteValue(readPixel(*job.matte, job.frame.x1 + i, y), job.matte->components, params);
    if (!job.transport) return; // finishing analyses the source itself
    float* emitted[3] = {job.emitted[0] + k0, job.emitted[1] + k0, job.emitted[2] + k0};
    analyzeSpan(source, job.width, params, pixels, mattes, emitted);
}

// The window's part of one frame row, by the shared finishing rule, eight
// pixels at a time.
void finishRow(Job& job, int y, int x1, int x2) {
    const Params params = job.params;
    const int count = x2 - x1;
    const float* source = pixelAddress(job.source, x1, y);
    const std::size_t k = job.index(x1, y);
    Pixel* entries = job.pixels.get() + k;
    // Without transport nothing was analysed before; analyse the row here.
    std::vector<Pixel> analysed;
    if (!job.transport) {
        analysed.resize(static_cast<std::size_t>(count));
        analyzeSpan(source, count, params, analysed.data(), nullptr, nullptr);
    }
    FinishSpan span;
    span.source = source;
    span.linear = job.transport ? entries : analysed.data();
    span.count = count;
    span.x = x1 - job.frame.x1;
    span.frameWidth = job.width;
    span.gains = job.gains;
    if (job.matteValues) span.mattes = job.matteValues.get() + k;
    if (job.transport)
        for (int c = 0; c < 3; ++c) span.halo[c] = job.transported[c] + k;
    // Grain: the prepared values or the row's noise. Finishing reads it only
    // where needsGrain holds, so other entries may hold anything.
    std::optional<grain::Row> noise;
    if (grainShows(params)) {
        const grain::Prepared& p = job.prepared;
        if (p.enabled) {
            span.noise = p.values.data() +
                         static_cast<std::size_t>(y - p.area.y1) * static_cast<std::size_t>(p.area.x2 - p.area.x1) +
                         static_cast<std::size_t>(x1 - p.area.x1);
        } else {
            noise.emplace(job.step, grainSeedOf(params), y - job.frame.y1, x1 - job.frame.x1, x2 - job.frame.x1);
            span.noise = noise->data();
        }
    }
    // The skin weight stays per pixel: its hue angle has no row version.
    std::vector<float> skin;
    if (params.skinProtect > 0.0f) {
        skin.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) skin[i] = skinFactor(rgb(span.linear[i]), params);
        span.skin = skin.data();
    }
    finishSpan(span, params, entries);
}

using Clock = std::chrono::steady_clock;

// Charges the time since the previous lap to one stage.
struct Laps {
    RenderTimes times;
    Clock::time_point last = Clock::now();

    void lap(double& stage) {
        const Clock::time_point now = Clock::now();
        stage += std::chrono::duration<double>(now - last).count();
        last = now;
    }
};

void renderFrame(Job& job, Geometry geometry, const Abort& abort, Laps& laps) {
    const Params params = job.params;
    job.prepared = grain::prepare(job.source, job.matte, job.window, geometry, params, abort);
    laps.lap(laps.times.grain);
    mark(Stage::grain);

    std::shared_ptr<const KernelSet> kernels;
    if (job.transport) {
        kernels = prepareKernels(geometry, params, abort);
        job.gains = kernels->gains;
    }
    laps.lap(laps.times.kernels);
    mark(Stage::kernels);

    const std::size_t count = static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.height);
    job.pixels = frameBuffer<Pixel>(count);
    if (job.matte) job.matteValues = frameBuffer<float>(count);
    if (job.transport) {
        for (std::unique_ptr<float[]>& plane : job.planes) plane = frameBuffer<float>(count);
        for (int c = 0; c < 3; ++c) job.emitted[c] = job.planes[c].get();
    }
    mark(Stage::buffers);
    parallel(
        job.height, [&](int r) { readRow(job, job.frame.y1 + r); }, abort);
    laps.lap(laps.times.analysis);
    mark(Stage::analysis);

    if (job.transport) {
        ConvolutionWorkspace workspace;
        float* free = job.planes[3].get();
        for (int c = 0; c < 3; ++c) {
            poll(abort);
            convolveFFT(job.emitted[c], free, job.width, job.height, kernels->channels[c], params.boundary, abort,
                        &workspace);
            job.transported[c] = free;
            free = job.emitted[c]; // finishing rebuilds the light from the stored weight
            job.emitted[c] = nullptr;
            laps.lap(laps.times.convolve[c]);
            mark(Stage::channel, c);
        }
        poll(abort);
    }

    const Rect inner = intersection(job.window, job.frame);
    if (!isEmpty(inner))
        parallel(
            inner.y2 - inner.y1, [&](int r) { finishRow(job, inner.y1 + r, inner.x1, inner.x2); }, abort);
    laps.lap(laps.times.finish);
    mark(Stage::finish);
}

} // namespace

void renderCPU(const Image& source, const Image& output, const Image* matte, Rect window, Geometry geometry,
               Params params, const Abort& abort, RenderTimes* times) {
    Laps laps;
    validate(source);
    validate(output);
    if (matte) validate(*matte);
    if (source.components != 4 || output.components != 4)
        throw std::invalid_argument("Source and output must be float RGBA");
    params = sanitize(params);
    poll(abort);

    window = intersection(window, output.bounds);
    if (isEmpty(window)) return;
    if (isIdentity(params)) {
        renderIdentity(source, output, window, abort);
        if (times) *times = laps.times;
        return;
    }

    const Rect frame = geometry.frame;
    const std::int64_t width = std::int64_t{frame.x2} - frame.x1;
    const std::int64_t height = std::int64_t{frame.y2} - frame.y1;
    if (width < 1 || height < 1 || !contains(source.bounds, frame))
        throw std::runtime_error(
            "Host supplied an incomplete source region; full-frame transport requires the whole source.");
    if (width * height > budgetPixels) throw std::runtime_error("Image exceeds the development memory budget");

    Job job(source, matte);
    job.window = window;
    job.frame = frame;
    job.width = static_cast<int>(width);
    job.height = static_cast<int>(height);
    job.params = params;
    if (grainShows(params)) job.step = grainSampling(geometry, params);
    // The other views show the emitted light, which only the transport path
    // keeps, even when none of it moves.
    job.transport = needsTransport(params) || !isResultView(params);
    renderFrame(job, geometry, abort, laps);

    poll(abort);
    const Rect inner = intersection(window, frame);
    const auto write = [&](int r) {
        const int y = window.y1 + r;
        const bool rowInside = y >= frame.y1 && y < frame.y2 && !isEmpty(inner);
        writeRow(output, y, window.x1, window.x2, rowInside ? inner.x1 : window.x1, rowInside ? inner.x2 : window.x1,
                 rowInside ? job.pixels.get() + job.index(inner.x1, y) : nullptr);
    };
    // Past the last poll the write must finish: no abort is passed, and if
    // the workers cannot start, the rows are written again on this thread.
    try {
        parallel(window.y2 - window.y1, write, Abort{});
    } catch (const std::system_error&) {
        for (int r = 0; r < window.y2 - window.y1; ++r) write(r);
    }
    laps.lap(laps.times.write);
    mark(Stage::write);
    if (times) *times = laps.times;
}

void renderCPU(const Image& source, const Image& output, const Image* matte, Rect window, Geometry geometry,
               Params params, const Abort& abort) {
    renderCPU(source, output, matte, window, geometry, params, abort, nullptr);
}

} // namespace brenit
