#include "Engine.h"
#include "Probes.h"
#include "Transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <bit>
#endif

namespace brenit {

std::atomic<const Probes*> probes{nullptr};

void poll(const Abort& abort) {
    if (abort && abort()) throw Cancelled{};
}

// The processors this process may run on, where the system can say so.
ThreadEnvironment hostThreads() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return ThreadEnvironment{static_cast<unsigned>(CPU_COUNT(&set)), -1};
#elif defined(_WIN32)
    // Only a process mask narrower than the system's counts: the masks cover
    // one processor group, while the process may run on all of them.
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0 && process != system)
        return ThreadEnvironment{static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process))), -1};
#endif
    return ThreadEnvironment{std::thread::hardware_concurrency(), -1};
}

void parallel(int count, const std::function<void(int)>& body, const Abort& abort) {
    parallel(count, body, abort, hostThreads());
}

namespace {

struct Run {
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    std::exception_ptr error;
    std::mutex lock;
    std::condition_variable wake;
};

void record(Run& run) {
    std::lock_guard<std::mutex> guard(run.lock);
    if (!run.error) run.error = std::current_exception();
    run.stop.exchange(true);
}

void work(Run& run, int count, const std::function<void(int)>& body) {
    while (!run.stop.load()) {
        const int i = run.next.fetch_add(1);
        if (i >= count) break;
        try {
            body(i);
        } catch (...) {
            record(run);
            break;
        }
    }
    {
        // Counted under the lock so the caller's bounded wait cannot miss the signal.
        std::lock_guard<std::mutex> guard(run.lock);
        run.finished.fetch_add(1);
    }
    run.wake.notify_one();
}

void joinAll(std::vector<std::thread>& workers) {
    for (std::thread& t : workers)
        if (t.joinable()) t.join();
}

} // namespace

void parallel(int count, const std::function<void(int)>& body, const Abort& abort, ThreadEnvironment environment) {
    if (count <= 0) return;
    if (const Probes* p = probes.load(std::memory_order_relaxed); p && p->run)
        p->run(count, environment.hardwareThreads < 2 || count < 32
                          ? 1
                          : static_cast<int>(std::min(environment.hardwareThreads, 8u)));
    if (environment.hardwareThreads < 2 || count < 32) {
        for (int i = 0; i < count; ++i) {
            poll(abort);
            body(i);
        }
        return;
    }
    const int budget = static_cast<int>(std::min(environment.hardwareThreads, 8u));
    Run run;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(budget - 1));
    try {
        for (int w = 0; w < budget - 1; ++w) {
            if (w == environment.failingStart)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread constructor failed");
            workers.emplace_back(work, std::ref(run), count, std::cref(body));
            if (const Probes* p = probes.load(std::memory_order_relaxed); p && p->started) p->started();
        }
    } catch (...) {
        run.stop.exchange(true);
        joinAll(workers);
        throw;
    }
    const int started = static_cast<int>(workers.size());
    try {
        while (!run.stop.load()) {
            poll(abort);
            const int i = run.next.fetch_add(1);
            if (i >= count) break;
            body(i);
        }
        while (run.finished.load() < started) {
            poll(abort);
            std::unique_lock<std::mutex> guard(run.lock);
            if (run.finished.load() < started) run.wake.wait_for(guard, std::chrono::milliseconds(2));
        }
    } catch (...) {
        record(run);
    }
    run.stop.exchange(true);
    joinAll(workers);
    if (run.error) std::rethrow_exception(run.error);
    poll(abort);
}

} // namespace brenit
