// Light transport speed, as ratios against FFTW measured in the same run.
// Thread counts are set through the process's processor affinity, which both
// our workers and FFTW's planner respect.
#include "bench/processors.h"
#include "engine/Engine.h"
#include "engine/FftReference.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using namespace brenit;

namespace {

using Processors = bench::Processors;

void fftwThreads(int n) {
#ifdef BRENIT_FFTW_THREADS
    static const int ready = fftw_init_threads();
    (void)ready;
    fftw_plan_with_nthreads(n);
#else
    (void)n;
#endif
}

std::vector<float> emissionPlane(int w, int h) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(w) * h);
    for (float& x : v) x = d(rng) < 0.2f ? d(rng) : 0.0f;
    return v;
}

const Kernel& redKernel() {
    static const std::shared_ptr<const KernelSet> set = [] {
        Geometry g;
        g.frame = Rect{0, 0, 3840, 2160};
        return prepareKernels(g, Params{}, Abort{});
    }();
    return set->channels[0];
}

// ---- two-dimensional transform, 2048 x 2048 ----

void ours2d(benchmark::State& state) {
    const Processors cpus(static_cast<int>(state.range(0)));
    FFT f(2048, 2048);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (double& v : f.real) v = d(rng);
    for (auto _ : state) f.transform(false, Abort{});
}

void fftw2d(benchmark::State& state) {
    const Processors cpus(static_cast<int>(state.range(0)));
    fftwThreads(static_cast<int>(state.range(0)));
    fftw_complex* data = fftw_alloc_complex(2048 * 2048);
    const fftw_plan plan = fftw_plan_dft_2d(2048, 2048, data, data, FFTW_FORWARD, FFTW_MEASURE);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int i = 0; i < 2048 * 2048; ++i) data[i][0] = d(rng), data[i][1] = 0.0;
    for (auto _ : state) fftw_execute(plan);
    fftw_destroy_plan(plan);
    fftw_free(data);
}

// ---- one 4K channel with the default red kernel ----

void oursConvolve(benchmark::State& state) {
    const Processors cpus(static_cast<int>(state.range(0)));
    const std::vector<float> source = emissionPlane(3840, 2160);
    std::vector<float> out;
    const Kernel& k = redKernel();
    for (auto _ : state) convolveFFT(source, out, 3840, 2160, k, 0, Abort{});
}

// Overlap-save with the same 2048 x 2048 tiles, one complex transform per tile.
void fftwConvolve(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const Processors cpus(threads);
    fftwThreads(threads);
    const int w = 3840, h = 2160, t = 2048;
    const Kernel& k = redKernel();
    const int rx = k.rx, ry = k.ry, step = t - 2 * rx;
    const std::vector<float> source = emissionPlane(w, h);
    std::vector<float> out(source.size());
    fftw_complex* a = fftw_alloc_complex(t * t);
    fftw_complex* kspec = fftw_alloc_complex(t * t);
    const fftw_plan forward = fftw_plan_dft_2d(t, t, a, a, FFTW_FORWARD, FFTW_MEASURE);
    const fftw_plan inverse = fftw_plan_dft_2d(t, t, a, a, FFTW_BACKWARD, FFTW_MEASURE);
    const fftw_plan kernelPlan = fftw_plan_dft_2d(t, t, kspec, kspec, FFTW_FORWARD, FFTW_MEASURE);
    for (auto _ : state) {
        std::fill(&kspec[0][0], &kspec[0][0] + 2 * t * t, 0.0);
        for (int dy = -ry; dy <= ry; ++dy)
            for (int dx = -rx; dx <= rx; ++dx)
                kspec[((dy + t) % t) * t + (dx + t) % t][0] = k.values[(dy + ry) * (2 * rx + 1) + dx + rx];
        fftw_execute(kernelPlan);
        for (int y0 = 0; y0 < h; y0 += step)
            for (int x0 = 0; x0 < w; x0 += step) {
                const int vw = std::min(step, w - x0), vh = std::min(step, h - y0);
                parallel(
                    t,
                    [&](int row) {
                        fftw_complex* r = a + static_cast<std::size_t>(row) * t;
                        const int sy = std::clamp(y0 - ry + row, 0, h - 1);
                        for (int i = 0; i < t; ++i) {
                            const bool used = row < vh + 2 * ry && i < vw + 2 * rx;
                            r[i][0] = used
                                          ? source[static_cast<std::size_t>(sy) * w + std::clamp(x0 - rx + i, 0, w - 1)]
                                          : 0.0;
                            r[i][1] = 0.0;
                        }
                    },
                    Abort{});
                fftw_execute(forward);
                parallel(
                    t,
                    [&](int row) {
                        for (int i = row * t; i < (row + 1) * t; ++i) {
                            const double ar = a[i][0], ai = a[i][1], kr = kspec[i][0], ki = kspec[i][1];
                            a[i][0] = ar * kr - ai * ki;
                            a[i][1] = ar * ki + ai * kr;
                        }
                    },
                    Abort{});
                fftw_execute(inverse);
                const double s = 1.0 / (static_cast<double>(t) * t);
                parallel(
                    vh,
                    [&](int r) {
                        for (int c = 0; c < vw; ++c)
                            out[static_cast<std::size_t>(y0 + r) * w + x0 + c] =
                                static_cast<float>(a[(r + ry) * t + c + rx][0] * s);
                    },
                    Abort{});
            }
        benchmark::DoNotOptimize(out.data());
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_destroy_plan(kernelPlan);
    fftw_free(a);
    fftw_free(kspec);
}

// ---- kernel preparation for the default 4K look ----

void kernels(benchmark::State& state) {
    Geometry g;
    g.frame = Rect{0, 0, 3840, 2160};
    Params p;
    p.quality = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    clearKernelCache();
    prepareKernels(g, p, Abort{});
    for (auto _ : state) {
        if (cold) clearKernelCache();
        benchmark::DoNotOptimize(prepareKernels(g, p, Abort{}));
    }
}

BENCHMARK(ours2d)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(fftw2d)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(oursConvolve)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(fftwConvolve)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(kernels)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Prints the ratios of the targets after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto ratio = [&](const std::string& ours, const std::string& theirs, double target) {
            if (!times.count(ours) || !times.count(theirs)) return;
            // Process CPU time is the steadier figure on a shared machine.
            std::printf("%-40s real %5.2fx  cpu %5.2fx  (target at most %.2fx)\n", (ours + " / " + theirs).c_str(),
                        times[ours].first / times[theirs].first, times[ours].second / times[theirs].second, target);
        };
        for (const char* n : {"1", "2"}) {
            ratio(std::string("ours2d/") + n + "/process_time/real_time",
                  std::string("fftw2d/") + n + "/process_time/real_time", 1.5);
            ratio(std::string("oursConvolve/") + n + "/process_time/real_time",
                  std::string("fftwConvolve/") + n + "/process_time/real_time", 0.8);
        }
    }

private:
    std::map<std::string, std::pair<double, double>> times; // real, process CPU
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
