// One 3840 x 2160 frame of the default look on the CPU: the first frame
// (kernels built) and repeated frames (kernels cached), each stage's time and
// the peak memory, without grain and with grain 0.3. The closing summary
// gives the ratios against the frame's own essential work measured in the
// same run: its three channel convolutions alone (run between the frames)
// plus its per-pixel passes.
#include "bench/frame_scene.h"
#include "engine/Engine.h"
#include "engine/Render.h"
#include "engine/Transport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

using namespace brenit;

namespace {

using bench::frameGeometry;
using bench::kHeight;
using bench::kWidth;
using bench::Output;
using bench::scene;

Params look(int grainPercent) {
    Params p;
    p.grain = float(grainPercent) / 100.0f;
    return p;
}

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Restarts the kernel's record of the peak resident size (Linux).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The emitted light of the default look, one plane per channel.
const std::vector<float>* emittedPlanes() {
    static const std::vector<std::vector<float>> planes = [] {
        const Params params = sanitize(look(0));
        std::vector<std::vector<float>> e(3, std::vector<float>(static_cast<std::size_t>(kWidth) * kHeight));
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const std::size_t k = static_cast<std::size_t>(y) * kWidth + x;
                const V3 v = emission(analyze(readPixel(scene().image, x, y), params), params, 1.0f);
                e[0][k] = v.x;
                e[1][k] = v.y;
                e[2][k] = v.z;
            }
        return e;
    }();
    return planes.data();
}

// The frame's three channel convolutions called directly, in seconds.
double convolutionsAlone() {
    const auto kernels = prepareKernels(frameGeometry(), look(0), {});
    std::vector<float> out;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < 3; ++c) convolveFFT(emittedPlanes()[c], out, kWidth, kHeight, kernels->channels[c], 0, {});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Figures {
    RenderTimes stages;
    double total = 0.0;
    double cpu = 0.0;     // process CPU seconds of the frames
    double alone = 0.0;   // the convolutions alone, run between cached frames
    double peakMiB = 0.0; // above what the process held before the render
    double heldMiB = 0.0; // still held after it
    int frames = 0;
};

std::map<std::string, Figures> figures;

std::string frameKey(bool cached, int grainPercent) {
    return std::string(cached ? "cached" : "first") + "/" + std::to_string(grainPercent);
}

void frame(benchmark::State& state) {
    const bool cached = state.range(0) != 0;
    const int grainPercent = static_cast<int>(state.range(1));
    Output out;
    const Params params = look(grainPercent);
    scene();
    if (cached) {
        emittedPlanes();
        renderCPU(scene().image, out.image, nullptr, out.image.bounds, frameGeometry(), params, {});
    }
    Figures f;
    for (auto _ : state) {
        if (!cached) {
            state.PauseTiming();
            clearKernelCache();
            state.ResumeTiming();
        }
        RenderTimes t;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processSeconds();
        renderCPU(scene().image, out.image, nullptr, out.image.bounds, frameGeometry(), params, {}, &t);
        f.cpu += processSeconds() - cpuStart;
        f.total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.stages.grain += t.grain;
        f.stages.kernels += t.kernels;
        f.stages.analysis += t.analysis;
        for (int c = 0; c < 3; ++c) f.stages.convolve[c] += t.convolve[c];
        f.stages.finish += t.finish;
        f.stages.write += t.write;
        ++f.frames;
        if (cached) {
            // Side by side with the frame, so both see the same machine load.
            state.PauseTiming();
            f.alone += convolutionsAlone();
            state.ResumeTiming();
        }
    }
    // Memory, from one more frame after the timed ones: the allocator first
    // returns what it keeps from earlier frames, so the peak counts every
    // page the frame needs, and what the process holds after it is measured.
    if (!cached) clearKernelCache();
    malloc_trim(0);
    const long before = statusKiB("VmRSS:");
    resetPeak();
    renderCPU(scene().image, out.image, nullptr, out.image.bounds, frameGeometry(), params, {});
    f.peakMiB = double(statusKiB("VmHWM:") - before) / 1024.0;
    f.heldMiB = double(statusKiB("VmRSS:") - before) / 1024.0;
    const double n = f.frames;
    state.counters["kernels_ms"] = 1e3 * f.stages.kernels / n;
    state.counters["analysis_ms"] = 1e3 * f.stages.analysis / n;
    state.counters["red_ms"] = 1e3 * f.stages.convolve[0] / n;
    state.counters["green_ms"] = 1e3 * f.stages.convolve[1] / n;
    state.counters["blue_ms"] = 1e3 * f.stages.convolve[2] / n;
    state.counters["finish_ms"] = 1e3 * f.stages.finish / n;
    state.counters["write_ms"] = 1e3 * f.stages.write / n;
    state.counters["peak_MiB"] = f.peakMiB;
    state.counters["held_MiB"] = f.heldMiB;
    figures[frameKey(cached, grainPercent)] = f;
}

BENCHMARK(frame)
    ->ArgNames({"cached", "grain%"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 30})
    ->Args({1, 30})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void summary() {
    const auto get = [](const std::string& name) -> const Figures* {
        auto it = figures.find(name);
        return it == figures.end() || it->second.frames == 0 ? nullptr : &it->second;
    };
    const double pixels = double(kWidth) * kHeight;
    for (int grain : {0, 30}) {
        const Figures* first = get(frameKey(false, grain));
        const Figures* cached = get(frameKey(true, grain));
        if (!cached) continue;
        const double n = cached->frames;
        const RenderTimes& s = cached->stages;
        const double frameTime = cached->total / n;
        const double inFrameConv = (s.convolve[0] + s.convolve[1] + s.convolve[2]) / n;
        const double perPixel = (s.analysis + s.finish) / n;
        std::printf("\ngrain %.2f, cached kernels: frame %.0f ms (%.2f cores busy); analysis %.0f ms (%.1f Mpixel/s), "
                    "finishing %.0f ms "
                    "(%.1f Mpixel/s), convolutions %.0f ms, write %.0f ms, peak +%.0f MiB, held after +%.0f MiB\n",
                    grain / 100.0, 1e3 * frameTime, cached->cpu / cached->total, 1e3 * s.analysis / n,
                    pixels / (s.analysis / n) / 1e6, 1e3 * s.finish / n, pixels / (s.finish / n) / 1e6,
                    1e3 * inFrameConv, 1e3 * s.write / n, cached->peakMiB, cached->heldMiB);
        std::printf("  frame / (three convolutions alone + per-pixel passes): %.3fx (target at most 1.15x)\n",
                    frameTime / (cached->alone / n + perPixel));
        std::printf("  frame / (its own convolution and per-pixel stages): %.3fx\n",
                    frameTime / (inFrameConv + perPixel));
        if (first)
            std::printf("  first frame %.0f ms (kernels %.0f ms), %.2fx the cached frame, peak +%.0f MiB (target at "
                        "most 600 MB)\n",
                        1e3 * first->total / first->frames, 1e3 * first->stages.kernels / first->frames,
                        (first->total / first->frames) / frameTime, first->peakMiB);
    }
}

} // namespace

// One frame of another look before anything is measured, so the first
// figures do not carry the process's own start (its first heap, the first
// huge pages the kernel assembles) and "first frame" means kernels built.
void warmUp() {
    Output out;
    Params other = look(0);
    other.size = 0.5f;
    renderCPU(scene().image, out.image, nullptr, out.image.bounds, frameGeometry(), other, {});
    clearKernelCache();
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    warmUp();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
}
