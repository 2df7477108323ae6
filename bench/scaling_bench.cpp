// Where the cores go in one 4K default frame with cached kernels: each stage
// with one and with two threads, frames of both counts alternating in the
// same run, against the memory bandwidth measured here with a triad. Then a
// model of the frame on 4 to 32 cores from each stage's serial and parallel
// time and the bytes it moves. Run it on two processors:
//   taskset -c 13,14 scaling_bench [--rounds=N] [--core-gbs=G] [--memory-gbs=G]
#include "bench/frame_scene.h"
#include "bench/processors.h"
#include "engine/Engine.h"
#include "engine/Probes.h"
#include "engine/Render.h"
#include "engine/Transport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace brenit;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int stages = static_cast<int>(Stage::count);

// Stage rows of the table: frame stages once, channel stages per channel.
struct Row {
    const char* name;
    Stage stage;
    int channel; // -1: a frame stage
};

const char* const channelNames[3] = {"red", "green", "blue"};

std::vector<Row> rows() {
    std::vector<Row> r{
        {"kernels (cached)", Stage::kernels, -1}, {"buffers", Stage::buffers, -1}, {"analysis", Stage::analysis, -1}};
    const struct {
        const char* name;
        Stage stage;
    } inner[] = {{"box", Stage::box},
                 {"kernel spectrum", Stage::spectrum},
                 {"pack + rows", Stage::forward},
                 {"columns x K", Stage::columns},
                 {"inverse rows + extract", Stage::inverse}};
    for (int c = 0; c < 3; ++c)
        for (const auto& s : inner) r.push_back({s.name, s.stage, c});
    r.push_back({"finish", Stage::finish, -1});
    r.push_back({"write", Stage::write, -1});
    return r;
}

// What one stage of one frame cost.
struct Cost {
    double seconds = 0.0;
    long faults = 0;        // minor page faults
    int calls = 0;          // parallel calls
    int serial = 0;         // of which below the threading threshold or on one thread
    int fewest = 0;         // smallest item count of a threaded call
    int threads = 0;        // threads created
    std::vector<int> items; // item counts of the threaded calls
    void add(const Cost& o) {
        items.insert(items.end(), o.items.begin(), o.items.end());
        seconds += o.seconds;
        faults += o.faults;
        calls += o.calls;
        serial += o.serial;
        threads += o.threads;
        if (o.fewest && (!fewest || o.fewest < fewest)) fewest = o.fewest;
    }
};

struct FrameCosts {
    Cost frame[stages];      // frame stages
    Cost channel[3][stages]; // convolution stages per channel
    double total = 0.0;
};

// The probes' state: one render at a time, on the thread that installed them.
struct Recorder {
    Clock::time_point last;
    long lastFaults = 0;
    Cost open;            // since the last mark
    Cost pending[stages]; // convolution stages of the channel in progress
    FrameCosts* out = nullptr;
} recorder;

std::atomic<int> threadsStarted{0};

long minorFaults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

void onStage(Stage stage, int channel) {
    Recorder& r = recorder;
    const Clock::time_point now = Clock::now();
    const long faults = minorFaults();
    r.open.seconds = std::chrono::duration<double>(now - r.last).count();
    r.open.faults = faults - r.lastFaults;
    r.open.threads = threadsStarted.exchange(0);
    const int s = static_cast<int>(stage);
    if (stage == Stage::channel) {
        for (int i = 0; i < stages; ++i) r.out->channel[channel][i].add(r.pending[i]);
        for (Cost& c : r.pending) c = Cost{};
    } else if (stage >= Stage::box && stage <= Stage::inverse) {
        r.pending[s].add(r.open);
    } else {
        r.out->frame[s].add(r.open);
    }
    r.open = Cost{};
    r.last = Clock::now();
    r.lastFaults = faults;
}

void onRun(int count, int threads) {
    Cost& c = recorder.open;
    ++c.calls;
    if (threads < 2) {
        ++c.serial;
        return;
    }
    c.items.push_back(count);
    if (!c.fewest || count < c.fewest) c.fewest = count;
}

void onStart() { threadsStarted.fetch_add(1, std::memory_order_relaxed); }

const Probes installed{onStage, onRun, onStart};

FrameCosts measuredFrame(int threads, const Params& params, bench::Output& out) {
    const bench::Processors cpus(threads, true);
    FrameCosts f;
    recorder.out = &f;
    for (Cost& c : recorder.pending) c = Cost{};
    recorder.open = Cost{};
    threadsStarted = 0;
    probes.store(&installed);
    const Clock::time_point start = Clock::now();
    recorder.last = start;
    recorder.lastFaults = minorFaults();
    renderCPU(bench::scene().image, out.image, nullptr, out.image.bounds, bench::frameGeometry(), params, {});
    f.total = std::chrono::duration<double>(Clock::now() - start).count();
    probes.store(nullptr);
    return f;
}

// ---- bytes each stage moves (read plus written, as STREAM counts) ----

struct Traffic {
    double frame[stages] = {};
    double channel[3][stages] = {};
};

// The passes of the convolution as the engine runs them: tiles in raster
// order, two sharing one complex transform, rows in groups of eight.
void channelTraffic(const Kernel& k, double* bytes) {
    const int w = bench::kWidth, h = bench::kHeight;
    const TilePlan plan = planTiles(w, h, k.rx, k.ry);
    const double tw = std::max(plan.tileWidth, 8), th = std::max(plan.tileHeight, 8);
    const int stepX = plan.tileWidth - 2 * k.rx, stepY = plan.tileHeight - 2 * k.ry;
    std::vector<std::pair<int, int>> tiles; // output columns and rows
    for (int y0 = 0; y0 < h; y0 += stepY)
        for (int x0 = 0; x0 < w; x0 += stepX) tiles.push_back({std::min(stepX, w - x0), std::min(stepY, h - y0)});
    bytes[static_cast<int>(Stage::box)] = 4.0 * w * h;
    bytes[static_cast<int>(Stage::spectrum)] = 24.0 * tw * th;
    for (std::size_t t = 0; t < tiles.size(); t += 2) {
        const bool two = t + 1 < tiles.size();
        const int vH = std::max(tiles[t].second, two ? tiles[t + 1].second : 0);
        const int rowsIn = (vH + 2 * k.ry + 7) / 8 * 8;
        const int rowsOut = ((k.ry + vH + 7) / 8 - k.ry / 8) * 8;
        double source = (tiles[t].first + 2.0 * k.rx) * (tiles[t].second + 2.0 * k.ry);
        double output = double(tiles[t].first) * tiles[t].second;
        if (two) {
            source += (tiles[t + 1].first + 2.0 * k.rx) * (tiles[t + 1].second + 2.0 * k.ry);
            output += double(tiles[t + 1].first) * tiles[t + 1].second;
        }
        bytes[static_cast<int>(Stage::forward)] += 4.0 * source + 16.0 * rowsIn * tw;
        bytes[static_cast<int>(Stage::columns)] += 40.0 * tw * th;
        bytes[static_cast<int>(Stage::inverse)] += 16.0 * rowsOut * tw + 4.0 * output;
    }
}

Traffic frameTraffic(const KernelSet& kernels) {
    Traffic t;
    const double n = double(bench::kWidth) * bench::kHeight;
    t.frame[static_cast<int>(Stage::analysis)] = 44.0 * n; // source in; pixels and three planes out
    t.frame[static_cast<int>(Stage::finish)] = 60.0 * n;   // source, pixels, three planes in; pixels out
    t.frame[static_cast<int>(Stage::write)] = 32.0 * n;    // pixels in, output out
    for (int c = 0; c < 3; ++c) channelTraffic(kernels.channels[c], t.channel[c]);
    return t;
}

// ---- memory bandwidth: a triad over arrays far beyond the caches ----

double triadGBs(int threads) {
    const bench::Processors cpus(threads, true);
    constexpr std::size_t n = std::size_t{1} << 24, blocks = 256, per = n / blocks;
    static std::vector<double> a(n, 1.0), b(n, 2.0), c(n, 0.5);
    double best = 0.0;
    for (int repeat = 0; repeat < 5; ++repeat) {
        const Clock::time_point start = Clock::now();
        parallel(
            static_cast<int>(blocks),
            [&](int i) {
                for (std::size_t j = i * per; j < (i + 1) * per; ++j) a[j] = b[j] + 3.0 * c[j];
            },
            Abort{});
        benchmark::DoNotOptimize(a.data());
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, 24.0 * n / s / 1e9);
    }
    return best;
}

// Microseconds one parallel call of 32 empty items costs with two threads.
double dispatchMicros() {
    const bench::Processors cpus(2, true);
    constexpr int calls = 2000;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i)
        parallel(
            32, [](int) {}, Abort{});
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// Median seconds of building the default look's kernels for the 4K frame
// (cache cleared before each), on this many threads.
double kernelBuildSeconds(int threads) {
    const bench::Processors cpus(threads, true);
    std::vector<double> times;
    for (int repeat = 0; repeat < 5; ++repeat) {
        clearKernelCache();
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(prepareKernels(bench::frameGeometry(), Params{}, {}));
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    clearKernelCache();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// ---- the run ----

struct Options {
    int rounds = 9;
    double coreGBs = 30.0;    // what one core of the modelled workstation streams
    double memoryGBs = 100.0; // what all of them stream together
};

Options options;
std::vector<FrameCosts> measured[2]; // one and two threads
int differing = 0;                   // frames whose output differs from the first one's
std::uint64_t outputDigest = 0;

// A digest of the output's bits (no copy: a second frame-sized buffer would
// change how the allocator serves the render's own).
std::uint64_t digest(const std::vector<float>& pixels) {
    std::uint64_t h = 1469598103934665603ull;
    for (float v : pixels) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        h = (h ^ bits) * 1099511628211ull;
    }
    return h;
}

void frames(benchmark::State& state) {
    const Params params;
    bench::Output out;
    bench::scene();
    for (int threads : {1, 2}) measuredFrame(threads, params, out); // kernels cached, pages warm
    const std::uint64_t first = outputDigest = digest(out.pixels);
    for (auto _ : state) {
        for (int r = 0; r < options.rounds; ++r)
            for (int i = 0; i < 2; ++i) {
                const int threads = (r + i) % 2 + 1; // the order alternates
                measured[threads - 1].push_back(measuredFrame(threads, params, out));
                differing += digest(out.pixels) != first;
            }
    }
}

BENCHMARK(frames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class F> double median(const std::vector<FrameCosts>& v, F get) {
    std::vector<double> x;
    for (const FrameCosts& f : v) x.push_back(get(f));
    if (x.empty()) return 0.0;
    std::sort(x.begin(), x.end());
    return x.size() % 2 ? x[x.size() / 2] : 0.5 * (x[x.size() / 2 - 1] + x[x.size() / 2]);
}

const Cost& costOf(const FrameCosts& f, const Row& row) {
    const int s = static_cast<int>(row.stage);
    return row.channel < 0 ? f.frame[s] : f.channel[row.channel][s];
}

double bandwidthAt(int cores) { return std::min(cores * options.coreGBs, options.memoryGBs); }

// One stage split into serial and parallel time from its one- and
// two-thread medians: t1 = s + p, t2 = s + p / 2. On n threads a call of k
// equal items takes ceil(k / n) rounds of them, so the parallel time is
// shared evenly among the stage's calls and each stretched by its rounds.
struct Split {
    double serial, parallel, bytes;
    std::vector<int> items;
    double at(int cores, int cap) const {
        const int n = std::min(cores, cap);
        double spread = parallel / n;
        if (!items.empty()) {
            spread = 0.0;
            for (int k : items) spread += parallel / double(items.size()) * std::ceil(double(k) / n) / k;
        }
        return std::max(serial + spread, bytes / (bandwidthAt(cores) * 1e9));
    }
};

void report() {
    if (measured[0].empty() || measured[1].empty()) return;
    const auto kernels = prepareKernels(bench::frameGeometry(), Params{}, {});
    const Traffic traffic = frameTraffic(*kernels);
    const double triad1 = triadGBs(1), triad2 = triadGBs(2), dispatch = dispatchMicros();
    const double t1 = median(measured[0], [](const FrameCosts& f) { return f.total; });
    const double t2 = median(measured[1], [](const FrameCosts& f) { return f.total; });
    double loadAverage[3] = {0, 0, 0};
    if (FILE* in = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(in, "%lf %lf %lf", &loadAverage[0], &loadAverage[1], &loadAverage[2]) != 3) loadAverage[0] = -1;
        std::fclose(in);
    }
    std::printf("\n4K default frame, cached kernels, medians of %zu frames per thread count (alternating); load "
                "average %.2f %.2f %.2f\n",
                measured[0].size(), loadAverage[0], loadAverage[1], loadAverage[2]);
    const auto fastest = [](const std::vector<FrameCosts>& v) {
        double best = v.front().total;
        for (const FrameCosts& f : v) best = std::min(best, f.total);
        return best;
    };
    std::printf("frame: 1 thread %.1f ms, 2 threads %.1f ms, speedup %.3fx (fastest frames: %.1f ms, %.1f ms, "
                "%.3fx)\n",
                1e3 * t1, 1e3 * t2, t1 / t2, 1e3 * fastest(measured[0]), 1e3 * fastest(measured[1]),
                fastest(measured[0]) / fastest(measured[1]));
    std::printf("output of every frame bit-identical to the first (1 and 2 threads): %s; its digest %016llx\n",
                differing == 0 ? "yes" : "NO", static_cast<unsigned long long>(outputDigest));
    std::printf("triad bandwidth: 1 thread %.1f GB/s, 2 threads %.1f GB/s; parallel(32 empty items) on 2 threads: "
                "%.1f us a call\n",
                triad1, triad2, dispatch);
    const double build1 = kernelBuildSeconds(1), build2 = kernelBuildSeconds(2);
    std::printf("kernel build (first frame of a look, not in the table): 1 thread %.2f ms, 2 threads %.2f ms, "
                "speedup %.2fx\n\n",
                1e3 * build1, 1e3 * build2, build1 / build2);
    std::printf("%-6s %-23s %9s %9s %7s %8s %8s %7s %6s %7s %7s %7s\n", "chan", "stage", "1 thr ms", "2 thr ms",
                "speedup", "MB/frame", "GB/s @2", "%triad", "calls", "serial", "fewest", "faults");
    std::vector<Split> splits;
    double sumSerial = 0.0, sumParallel = 0.0;
    for (const Row& row : rows()) {
        const int s = static_cast<int>(row.stage);
        const auto seconds = [&](const FrameCosts& f) { return costOf(f, row).seconds; };
        const double a = median(measured[0], seconds), b = median(measured[1], seconds);
        const double bytes = row.channel < 0 ? traffic.frame[s] : traffic.channel[row.channel][s];
        const Cost& sample = costOf(measured[1].back(), row);
        std::printf("%-6s %-23s %9.2f %9.2f %7.2f %8.0f %8.1f %7.0f %6d %7d %7d %7ld\n",
                    row.channel < 0 ? "" : channelNames[row.channel], row.name, 1e3 * a, 1e3 * b, b > 0 ? a / b : 0.0,
                    bytes / 1e6, b > 0 ? bytes / b / 1e9 : 0.0, b > 0 ? 100.0 * bytes / b / 1e9 / triad2 : 0.0,
                    sample.calls, sample.serial, sample.fewest, sample.faults);
        const double serial = std::clamp(2.0 * b - a, 0.0, a);
        splits.push_back(Split{serial, a - serial, bytes, sample.items});
        sumSerial += serial;
        sumParallel += a - serial;
    }
    int threadsPerFrame = 0;
    for (const Row& row : rows()) threadsPerFrame += costOf(measured[1].back(), row).threads;
    std::printf("\nthreads created during the last 2-thread frame: %d\n", threadsPerFrame);
    std::printf("serial %.1f ms + parallel %.1f ms (one thread); the rest of the frame (%.1f ms at 2 threads) is "
                "outside the stages\n",
                1e3 * sumSerial, 1e3 * sumParallel, 1e3 * (t2 - median(measured[1], [](const FrameCosts& f) {
                                                               double s = 0;
                                                               for (const Cost& c : f.frame) s += c.seconds;
                                                               for (const auto& ch : f.channel)
                                                                   for (const Cost& c : ch) s += c.seconds;
                                                               return s;
                                                           })));
    std::printf("\nmodel: each stage max(serial + its parallel calls in rounds of items on min(cores, cap) threads, "
                "bytes / bandwidth), bandwidth min(cores x %.0f, %.0f) GB/s\n",
                options.coreGBs, options.memoryGBs);
    std::printf("%6s %12s %10s %12s %10s\n", "cores", "cap 8 ms", "speedup", "no cap ms", "speedup");
    for (int cores : {1, 2, 4, 8, 16, 32}) {
        double capped = 0.0, free = 0.0;
        for (const Split& s : splits) {
            capped += s.at(cores, 8);
            free += s.at(cores, 1 << 20);
        }
        double one = 0.0;
        for (const Split& s : splits) one += s.at(1, 8);
        std::printf("%6d %12.1f %10.2f %12.1f %10.2f\n", cores, 1e3 * capped, one / capped, 1e3 * free, one / free);
    }
}

double flag(const char* arg, const char* name, double value) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 ? std::atof(arg + n) : value;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        options.rounds = static_cast<int>(flag(argv[i], "--rounds=", options.rounds));
        options.coreGBs = flag(argv[i], "--core-gbs=", options.coreGBs);
        options.memoryGBs = flag(argv[i], "--memory-gbs=", options.memoryGBs);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report();
}
