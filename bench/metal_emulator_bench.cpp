// Dispatch speed of the emulated GPU: one 256 x 256 two-dimensional transform
// (rows then columns, one threadgroup of 128 lanes per line, nine barriers
// each), reported as lanes and barriers per second, against the same
// transform written as plain loops on one thread in the same run.
#include "metal/Binding.h"
#include "metal/emulator/Emulator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

extern const unsigned char metalBenchProgram[];
extern const std::size_t metalBenchProgramSize;

namespace {

using namespace brenit;
constexpr int n = 256, bits = 8;

std::vector<std::complex<float>> input() {
    std::vector<std::complex<float>> data(n * n);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (auto& v : data) v = {uniform(random), uniform(random)};
    return data;
}

std::vector<std::complex<float>> roots() {
    std::vector<std::complex<float>> r(n / 2);
    for (int k = 0; k < n / 2; ++k) r[k] = std::complex<float>(std::polar(1.0, -2.0 * 3.14159265358979323846 * k / n));
    return r;
}

void emulatedTransform(benchmark::State& state) {
    emu::Settings settings;
    settings.workerThreads = unsigned(state.range(0));
    emu::configure(settings);
    mtl::AutoreleasePool pool;
    const mtl::Device device = mtl::createSystemDefaultDevice();
    const mtl::Queue queue = mtl::newCommandQueue(device);
    const std::string_view text(reinterpret_cast<const char*>(metalBenchProgram), metalBenchProgramSize);
    const mtl::Library library = mtl::newLibraryWithSource(device, text, {}).object;
    const mtl::Pipeline pipeline = mtl::newComputePipeline(device, mtl::newFunction(library, "fftLines")).object;
    const auto data = input();
    const auto table = roots();
    const mtl::Buffer buffer = mtl::newSharedBufferWithBytes(device, data.data(), data.size() * 8);
    const mtl::Buffer twiddles = mtl::newSharedBufferWithBytes(device, table.data(), table.size() * 8);
    const emu::Statistics before = emu::statistics();
    for (auto _ : state) {
        mtl::AutoreleasePool each;
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(queue);
        for (int axis = 0; axis < 2; ++axis) {
            const int shape[4] = {n, bits, axis, n};
            const mtl::Encoder encoder = mtl::newComputeEncoder(commands);
            mtl::setPipeline(encoder, pipeline);
            mtl::setBuffer(encoder, buffer, 0, 0);
            mtl::setBuffer(encoder, twiddles, 0, 1);
            mtl::setBytes(encoder, shape, sizeof shape, 2);
            mtl::setThreadgroupMemoryLength(encoder, n * 8, 0);
            mtl::dispatchThreadgroups(encoder, {n, 1, 1}, {128, 1, 1});
            mtl::endEncoding(encoder);
        }
        mtl::commit(commands);
        mtl::waitUntilCompleted(commands);
    }
    const emu::Statistics after = emu::statistics();
    state.counters["lanes/s"] = benchmark::Counter(double(after.lanes - before.lanes), benchmark::Counter::kIsRate);
    state.counters["barriers/s"] =
        benchmark::Counter(double(after.barriers - before.barriers), benchmark::Counter::kIsRate);
}
BENCHMARK(emulatedTransform)->Arg(1)->Arg(0)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same butterflies as plain loops.
void plainTransform(benchmark::State& state) {
    auto data = input();
    const auto table = roots();
    std::vector<std::complex<float>> line(n);
    for (auto _ : state) {
        for (int axis = 0; axis < 2; ++axis)
            for (int l = 0; l < n; ++l) {
                const int stride = axis == 0 ? 1 : n, start = axis == 0 ? l * n : l;
                for (int i = 0; i < n; ++i) {
                    unsigned r = 0, v = unsigned(i);
                    for (int b = 0; b < bits; ++b, v >>= 1) r = (r << 1) | (v & 1u);
                    line[r] = data[start + i * stride];
                }
                for (int step = 2; step <= n; step *= 2)
                    for (int j = 0; j < n / 2; ++j) {
                        const int span = step / 2, k = j % span, lo = (j / span) * step + k;
                        const std::complex<float> u = line[lo], v = line[lo + span] * table[k * (n / step)];
                        line[lo] = u + v;
                        line[lo + span] = u - v;
                    }
                for (int i = 0; i < n; ++i) data[start + i * stride] = line[i];
            }
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(plainTransform)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
