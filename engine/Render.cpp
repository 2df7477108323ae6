// The CPU render pipeline. Every stage works on frame-sized buffers owned by
// the call; the host's output is written only in the last step, so a failure
// or an abort anywhere leaves it as the host supplied it.
#include "Render.h"
#include "Grain.h"
#include "Memory.h"
#include "Transport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brenit {

namespace {

template <class T> std::unique_ptr<T[]> frameBuffer(std::size_t count) {
    std::unique_ptr<T[]> buffer(new T[count]); // every entry is written before it is read
    preferHugePages(buffer.get(), count * sizeof(T));
    return buffer;
}

// A plane of `count` zeros for the convolution's own vectors.
void framePlane(std::vector<float>& plane, std::size_t count) {
    plane.reserve(count);
    preferHugePages(plane.data(), count * sizeof(float));
    plane.resize(count);
}

// A pixel of a four-component image known to hold (x, y).
Pixel loadPixel(const float* p) { return Pixel{p[0], p[1], p[2], p[3]}; }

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

    // Source pixels (no transport) or analysed pixels (transport); the
    // finishing pass overwrites the window's entries with output pixels.
    std::unique_ptr<Pixel[]> pixels;
    std::unique_ptr<float[]> matteValues; // absent without a matte: 1 everywhere
    std::vector<float> emitted[3];        // per channel, transport only
    std::vector<float> transported[3];
    V3 gains{0.0f, 0.0f, 0.0f};

    Job(const Image& source, const Image* matte) : source(source), matte(matte) {}

    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y - frame.y1) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x - frame.x1);
    }
};

// The grain lattice rows one output row reaches, hashed once per row rather
// than once per pixel and footprint. It holds grainCoefficient's own values,
// so the noise is bit for bit that of grainAt.
// The row weights are the same for every pixel of the row, so they are
// computed once too.
struct LatticeRows {
    int x0 = 0;
    int y0 = 0;
    int width = 0;
    int j0 = 0; // first lattice row, relative to the row's cell
    const float* values = nullptr;
    const float* weights = nullptr;
    float at(int x, int y) const {
        return values[static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(width) + (x - x0)];
    }
    float rowWeight(float, int j, float) const { return weights[j - j0]; }
};

// Per row and octave: the table covering pixels x1 to x2 - 1 (frame-relative)
// of the row whose centre is yy, for the pixel footprint (dx, dy).
LatticeRows latticeRows(std::vector<float>& store, int x1, int x2, float step, float yy, float dx, float dy,
                        GrainOctave octave, brenit_uint seed) {
    const float left = grainCentre(x1, step) * octave.scale + octave.offsetX;
    const float right = grainCentre(x2 - 1, step) * octave.scale + octave.offsetX;
    const float y = yy * octave.scale + octave.offsetY;
    dx = dx * octave.scale;
    dy = dy * octave.scale;
    const float iy = floor(y);
    LatticeRows rows;
    // Cells beyond any footprint's reach, with a cell to spare on each side.
    rows.x0 = int(floor(left)) + int(floor(-0.5f * dx - 2.0f)) - 1;
    const int xEnd = int(floor(right)) + int(floor(1.0f + 0.5f * dx + 2.0f)) + 1;
    const float fy = y - iy;
    rows.j0 = grainFirstCell(fy, dy);
    const int jEnd = grainLastCell(fy, dy);
    rows.y0 = int(iy) + rows.j0;
    const int yEnd = int(iy) + jEnd;
    rows.width = xEnd - rows.x0 + 1;
    const std::size_t cells = static_cast<std::size_t>(rows.width) * static_cast<std::size_t>(yEnd - rows.y0 + 1);
    store.resize(cells + static_cast<std::size_t>(jEnd - rows.j0 + 1));
    float* out = store.data();
    for (int ly = rows.y0; ly <= yEnd; ++ly)
        for (int lx = rows.x0; lx <= xEnd; ++lx) *out++ = grainCoefficient(lx, ly, seed);
    for (int j = rows.j0; j <= jEnd; ++j) *out++ = grainWeight(fy - float(j), dy);
    rows.values = store.data();
    rows.weights = store.data() + cells;
    return rows;
}

// Grain of one output row, computed per pixel from lattice tables built on
// first use.
class RowGrain {
public:
    RowGrain(const Job& job, int y, int x1, int x2) : job(job), y(y), x1(x1), x2(x2) {}

    float at(int x) {
        const grain::Prepared& p = job.prepared;
        if (p.enabled) {
            if (x < p.area.x1 || x >= p.area.x2 || y < p.area.y1 || y >= p.area.y2) return 0.0f;
            return p.values[static_cast<std::size_t>(y - p.area.y1) * static_cast<std::size_t>(p.area.x2 - p.area.x1) +
                            static_cast<std::size_t>(x - p.area.x1)];
        }
        if (!built) build();
        return grainAtOf(x - job.frame.x1, y - job.frame.y1, job.step.dx, job.step.dy, first, second);
    }

private:
    void build() {
        const float dx = job.step.dx, dy = job.step.dy;
        const int fx1 = x1 - job.frame.x1, fx2 = x2 - job.frame.x1;
        const float yy = grainCentre(y - job.frame.y1, dy);
        const brenit_uint seed = grainSeedOf(job.params);
        first = latticeRows(coarse, fx1, fx2, dx, yy, dx, dy, grainFine, seed);
        second = latticeRows(fine, fx1, fx2, dx, yy, dx, dy, grainCoarse, seed ^ grainOctaveSalt);
        built = true;
    }

    const Job& job;
    const int y, x1, x2;
    bool built = false;
    std::vector<float> coarse, fine;
    LatticeRows first, second;
};

// One frame row: source or analysed pixels, matte values and, on the
// transport path, emitted light.
void readRow(Job& job, int y) {
    const Params params = job.params;
    const float* source = pixelAddress(job.source, job.frame.x1, y);
    const std::size_t k0 = job.index(job.frame.x1, y);
    Pixel* pixels = job.pixels.get() + k0;
    float* mattes = job.matteValues ? job.matteValues.get() + k0 : nullptr;
    for (int i = 0; i < job.width; ++i) {
        const Pixel original = loadPixel(source + 4 * static_cast<std::size_t>(i));
        float m = 1.0f;
        if (job.matte) {
            m = matteValue(readPixel(*job.matte, job.frame.x1 + i, y), job.matte->components, params);
            mattes[i] = m;
        }
        if (!job.transport) {
            pixels[i] = original;
            continue;
        }
        const Pixel linear = analyze(original, params);
        pixels[i] = linear;
        const V3 e = emission(linear, params, sourceMask(m, params));
        job.emitted[0][k0 + i] = e.x;
        job.emitted[1][k0 + i] = e.y;
        job.emitted[2][k0 + i] = e.z;
    }
}

// The window's part of one frame row, by the shared finishing rule.
void finishRow(Job& job, int y, int x1, int x2) {
    const Params params = job.params;
    const bool result = isResultView(params);
    const V3 none{0.0f, 0.0f, 0.0f};
    const float* source = pixelAddress(job.source, x1, y);
    RowGrain grain(job, y, x1, x2);
    for (int x = x1; x < x2; ++x, source += 4) {
        const std::size_t k = job.index(x, y);
        const float destination = destinationMask(job.matteValues ? job.matteValues[k] : 1.0f, params);
        Pixel& entry = job.pixels[k];
        if (destination == 0.0f && result) {
            if (job.transport) entry = loadPixel(source);
            continue;
        }
        const Pixel original = job.transport ? loadPixel(source) : entry;
        const Pixel linear = job.transport ? entry : analyze(original, params);
        V3 emitted = none;
        V3 halo = none;
        if (job.transport) {
            emitted = V3{job.emitted[0][k], job.emitted[1][k], job.emitted[2][k]};
            halo = V3{job.transported[0][k], job.transported[1][k], job.transported[2][k]};
        }
        const float u = framePosition(x, job.frame.x1, job.width);
        const float noise = needsGrain(original, linear, u, params) ? grain.at(x) : 0.0f;
        entry = finishPixel(Finishing{original, linear, emitted, halo, job.gains, destination, u, noise}, params);
    }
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

    std::shared_ptr<const KernelSet> kernels;
    if (job.transport) {
        kernels = prepareKernels(geometry, params, abort);
        job.gains = kernels->gains;
    }
    laps.lap(laps.times.kernels);

    const std::size_t count = static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.height);
    job.pixels = frameBuffer<Pixel>(count);
    if (job.matte) job.matteValues = frameBuffer<float>(count);
    if (job.transport) {
        for (std::vector<float>& plane : job.emitted) framePlane(plane, count);
        for (std::vector<float>& plane : job.transported) framePlane(plane, count);
    }
    parallel(
        job.height, [&](int r) { readRow(job, job.frame.y1 + r); }, abort);
    laps.lap(laps.times.analysis);

    if (job.transport) {
        ConvolutionWorkspace workspace;
        for (int c = 0; c < 3; ++c) {
            poll(abort);
            convolveFFT(job.emitted[c], job.transported[c], job.width, job.height, kernels->channels[c],
                        params.boundary, abort, &workspace);
            laps.lap(laps.times.convolve[c]);
        }
        poll(abort);
    }

    const Rect inner = intersection(job.window, job.frame);
    if (!isEmpty(inner))
        parallel(
            inner.y2 - inner.y1, [&](int r) { finishRow(job, inner.y1 + r, inner.x1, inner.x2); }, abort);
    laps.lap(laps.times.finish);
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
    if (width * height > 134217728) throw std::runtime_error("Image exceeds the development memory budget");

    Job job(source, matte);
    job.window = window;
    job.frame = frame;
    job.width = static_cast<int>(width);
    job.height = static_cast<int>(height);
    job.params = params;
    if (isResultView(params) && params.grain > 0.0f) job.step = grainSampling(geometry, params);
    job.transport = !(params.amount == 0.0f && params.bloom == 0.0f && isResultView(params));
    renderFrame(job, geometry, abort, laps);

    poll(abort);
    const Rect inner = intersection(window, frame);
    for (int y = window.y1; y < window.y2; ++y) {
        const bool rowInside = y >= frame.y1 && y < frame.y2 && !isEmpty(inner);
        writeRow(output, y, window.x1, window.x2, rowInside ? inner.x1 : window.x1, rowInside ? inner.x2 : window.x1,
                 rowInside ? job.pixels.get() + job.index(inner.x1, y) : nullptr);
    }
    laps.lap(laps.times.write);
    if (times) *times = laps.times;
}

void renderCPU(const Image& source, const Image& output, const Image* matte, Rect window, Geometry geometry,
               Params params, const Abort& abort) {
    renderCPU(source, output, matte, window, geometry, params, abort, nullptr);
}

} // namespace brenit
