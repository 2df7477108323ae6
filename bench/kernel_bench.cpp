// Kernel preparation at the extreme corners of the controls, the worst whole
// renders and the abort latency. Each measurement runs in a child process
// that is killed at a time limit, so that a build that takes minutes reports
// "over the limit" instead of stalling the run. The closing summary gives the
// worst cases and each figure against a reference measured in the same run
// (a fixed amount of arithmetic that no engine change touches).
//
//   kernel_bench [--limit=SECONDS] [--sweep-limit=SECONDS] [--abort-from=SECONDS]
//                [--sweep=small|large|none] [benchmark flags]
#include "engine/Engine.h"
#include "engine/Render.h"
#include "engine/Transport.h"
#include "tests/kernel_corners.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace brenit;

namespace {

using Clock = std::chrono::steady_clock;

double limitSeconds = 60.0;
double sweepLimitSeconds = -1.0; // the limit unless given
double abortFrom = 0.05;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs fn in a child process; its result in seconds, or a negative value when
// the child was still running at the limit (and was killed) or failed.
double isolated(const std::function<double()>& fn, double limit = limitSeconds) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -2.0;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        const double seconds = fn();
        const ssize_t written = write(pipeEnds[1], &seconds, sizeof seconds);
        _exit(written == sizeof seconds ? 0 : 1);
    }
    close(pipeEnds[1]);
    double seconds = -1.0;
    pollfd wait{pipeEnds[0], POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(limit * 1000.0)) == 1) {
        if (read(pipeEnds[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -2.0;
    } else {
        kill(child, SIGKILL);
    }
    close(pipeEnds[0]);
    waitpid(child, nullptr, 0);
    return seconds;
}

// The time of one preparation from an empty cache (a refusal counts, as the
// time it took to refuse).
double preparation(const Geometry& geometry, const Params& params) {
    clearKernelCache();
    const Clock::time_point start = Clock::now();
    try {
        prepareKernels(geometry, params, Abort{});
    } catch (const std::exception&) {
    }
    return since(start);
}

// The same work whatever the engine: 2^24 exponentials on one thread.
double reference() {
    const Clock::time_point start = Clock::now();
    double sum = 0.0;
    for (int i = 0; i < (1 << 24); ++i) sum += std::exp(-1e-6 * i);
    benchmark::DoNotOptimize(sum);
    return since(start);
}

struct Figure {
    std::string name;
    double seconds; // negative: over the limit
};

std::vector<Figure> figures;
double referenceSeconds = 0.0;

void report(benchmark::State& state, const std::string& name, double seconds) {
    state.SetIterationTime(seconds < 0.0 ? limitSeconds : seconds);
    state.counters["over_limit"] = seconds < 0.0 ? 1.0 : 0.0;
    if (referenceSeconds > 0.0 && seconds >= 0.0) state.counters["x_reference"] = seconds / referenceSeconds;
    figures.push_back(Figure{name, seconds});
}

void referenceCase(benchmark::State& state) {
    for (auto _ : state) {
        referenceSeconds = isolated(reference);
        state.SetIterationTime(std::max(referenceSeconds, 0.0));
    }
}

void sweep(benchmark::State& state, const std::vector<corners::Corner>& cases) {
    for (auto _ : state) {
        Figure worst{"", 0.0};
        int over = 0;
        double total = 0.0;
        for (const corners::Corner& c : cases) {
            const double s = isolated([&] { return preparation(c.geometry, c.params); }, sweepLimitSeconds);
            if (s < 0.0) {
                ++over;
                std::printf("  over %g s: %s\n", sweepLimitSeconds, c.name.c_str());
                worst = Figure{c.name, -1.0};
                continue;
            }
            total += s;
            if (worst.seconds >= 0.0 && s > worst.seconds) worst = Figure{c.name, s};
        }
        state.counters["cases"] = static_cast<double>(cases.size());
        state.counters["over_limit"] = over;
        state.SetIterationTime(total + over * sweepLimitSeconds);
        std::printf("  worst: %s (%s)\n", worst.name.c_str(),
                    worst.seconds < 0.0 ? "over the limit" : (std::to_string(worst.seconds) + " s").c_str());
        figures.push_back(Figure{"sweep worst: " + worst.name, worst.seconds});
    }
}

struct Named {
    const char* name;
    corners::Frame frame;
    corners::Look look;
    float squeeze;
    int quality;
};

// The worst cases found by the fuzz run and by the sweep.
const Named worstCases[] = {
    {"HD at 0.25, size 2, bloom 1 r200, base 0.5", {"", 480, 270, 0.25f}, corners::looks[1], 1.0f, qualityHigh},
    {"300x16, bloom 1 r200, base 1", {"", 300, 16, 1.0f}, corners::looks[2], 1.0f, qualityHigh},
    {"2048x2048, bloom at the budget, High", {"", 2048, 2048, 1.0f}, corners::looks[5], 1.0f, qualityHigh},
    {"2048x2048, bloom at the budget, Precise", {"", 2048, 2048, 1.0f}, corners::looks[5], 1.0f, qualityPrecise},
    {"UHD, tail at the budget, High", {"", 3840, 2160, 1.0f}, corners::looks[6], 1.0f, qualityHigh},
    {"UHD, tail at the budget, Precise", {"", 3840, 2160, 1.0f}, corners::looks[6], 1.0f, qualityPrecise},
};

corners::Corner cornerOf(const Named& n) {
    corners::Corner c;
    c.name = n.name;
    c.geometry.frame = Rect{0, 0, n.frame.width, n.frame.height};
    c.geometry.scaleX = c.geometry.scaleY = n.frame.scale;
    c.params.size = n.look.size;
    c.params.coreRadius = n.look.coreRadius;
    c.params.tailRatio = n.look.tailRatio;
    c.params.character = n.look.character;
    c.params.bloom = n.look.bloom;
    c.params.bloomRadius = n.look.bloomRadius;
    c.params.squeeze = n.squeeze;
    c.params.quality = n.quality;
    return c;
}

void worstPreparation(benchmark::State& state, const Named& n) {
    const corners::Corner c = cornerOf(n);
    for (auto _ : state)
        report(state, std::string("prepare: ") + n.name, isolated([&] { return preparation(c.geometry, c.params); }));
}

enum class Measure { total, abortLatency, pollGap };

// A whole CPU render of a frame of scattered lights: its time; with
// abortLatency, the time from abortFrom, when the abort starts answering yes,
// until the render returns (0 when it finished before); with pollGap, the
// longest time the render went without polling the abort.
double render(const corners::Corner& c, Measure measure, double abortFrom) {
    clearKernelCache();
    const int w = c.geometry.frame.x2, h = c.geometry.frame.y2;
    std::vector<float> pixels(static_cast<std::size_t>(w) * h * 4, 0.2f), out(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); i += 97 * 4) pixels[i] = 8.0f;
    const Image source{pixels.data(), c.geometry.frame, std::int64_t{w} * 16, 4};
    const Image output{out.data(), c.geometry.frame, std::int64_t{w} * 16, 4};
    const Clock::time_point start = Clock::now();
    double last = 0.0, gap = 0.0;
    const Abort abort = [&] {
        const double now = since(start);
        gap = std::max(gap, now - last);
        last = now;
        return measure == Measure::abortLatency && now >= abortFrom;
    };
    try {
        renderCPU(source, output, nullptr, c.geometry.frame, c.geometry, c.params, abort, nullptr);
    } catch (const Cancelled&) {
    } catch (const std::exception&) {
    }
    const double end = since(start);
    if (measure == Measure::pollGap) return std::max(gap, end - last);
    if (measure == Measure::abortLatency) return std::max(end - abortFrom, 0.0);
    return end;
}

void worstRender(benchmark::State& state, const Named& n, Measure measure, double abortFrom, const std::string& what) {
    const corners::Corner c = cornerOf(n);
    for (auto _ : state) report(state, what + n.name, isolated([&] { return render(c, measure, abortFrom); }));
}

} // namespace

int main(int argc, char** argv) {
    std::string sweepKind = "small";
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--limit=", 8) == 0)
            limitSeconds = std::atof(argv[i] + 8);
        else if (std::strncmp(argv[i], "--sweep-limit=", 14) == 0)
            sweepLimitSeconds = std::atof(argv[i] + 14);
        else if (std::strncmp(argv[i], "--abort-from=", 13) == 0)
            abortFrom = std::atof(argv[i] + 13);
        else if (std::strncmp(argv[i], "--sweep=", 8) == 0)
            sweepKind = argv[i] + 8;
        else
            rest.push_back(argv[i]);
    }
    if (sweepLimitSeconds < 0.0) sweepLimitSeconds = limitSeconds;
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    const auto once = [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    once(benchmark::RegisterBenchmark("reference: 2^24 exponentials", referenceCase));
    if (sweepKind == "small" || sweepKind == "large") {
        const auto cases =
            sweepKind == "small" ? corners::cornersOf(corners::smallFrames) : corners::cornersOf(corners::largeFrames);
        once(benchmark::RegisterBenchmark(("sweep: " + sweepKind + " frames").c_str(),
                                          [cases](benchmark::State& s) { sweep(s, cases); }));
    }
    for (const Named& n : worstCases)
        once(benchmark::RegisterBenchmark((std::string("prepare: ") + n.name).c_str(),
                                          [&n](benchmark::State& s) { worstPreparation(s, n); }));
    const auto renders = [&](Measure measure, double abortFrom, const std::string& what) {
        for (const Named& n : worstCases)
            once(benchmark::RegisterBenchmark(
                (what + n.name).c_str(),
                [&n, measure, abortFrom, what](benchmark::State& s) { worstRender(s, n, measure, abortFrom, what); }));
    };
    renders(Measure::total, 0.0, "render: ");
    renders(Measure::pollGap, 0.0, "longest time without a poll: ");
    char from[64];
    std::snprintf(from, sizeof from, "abort latency, yes from %g s: ", abortFrom);
    renders(Measure::abortLatency, abortFrom, from);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nSummary (reference %.3f s; negative = over the %.0f s limit):\n", referenceSeconds, limitSeconds);
    for (const Figure& f : figures)
        if (f.seconds < 0.0)
            std::printf("  %-90s over the limit\n", f.name.c_str());
        else
            std::printf("  %-90s %9.3f s  %8.1f x reference\n", f.name.c_str(), f.seconds,
                        referenceSeconds > 0.0 ? f.seconds / referenceSeconds : 0.0);
    return 0;
}
