#include "Engine.h"
#include "Probes.h"
#include "Transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
    int count = 0;
    const std::function<void(int)>* body = nullptr;
#if defined(__linux__)
    // The caller's processors, which its borrowed workers take on: a thread
    // narrowed after they started still keeps the run on its own.
    cpu_set_t processors;
    bool known = false;
#endif
};

void record(Run& run) {
    std::lock_guard<std::mutex> guard(run.lock);
    if (!run.error) run.error = std::current_exception();
    run.stop.exchange(true);
}

void claim(Run& run) {
    while (!run.stop.load()) {
        const int i = run.next.fetch_add(1);
        if (i >= run.count) break;
        try {
            (*run.body)(i);
        } catch (...) {
            record(run);
            break;
        }
    }
}

// Briefly busy-waits, as a worker does between the back-to-back calls of one
// render before it parks.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A worker thread that outlives the calls it serves: between them it spins a
// little, then parks on its own condition variable; the pool joins it when
// the engine's workers are released or the library goes away.
struct Worker {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<Run*> run{nullptr}; // the run it is lent to, set by the caller
    bool quit = false;
    std::thread thread;

    static constexpr auto spinFor = std::chrono::microseconds(50);

    Run* waitForRun() {
        Run* r = nullptr;
        const auto until = std::chrono::steady_clock::now() + spinFor;
        for (int i = 1; !(r = run.load(std::memory_order_acquire)); ++i) {
            relax();
            if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
        }
        if (r) return r;
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [&] { return (r = run.load(std::memory_order_acquire)) != nullptr || quit; });
        return r;
    }

    void serve() {
        while (Run* current = waitForRun()) {
            follow(*current);
            claim(*current);
            run.store(nullptr, std::memory_order_release); // free again before the caller can see it finished
            // Counted and signalled under the run's lock: the caller cannot
            // return, and end the run, before this thread lets go of it.
            std::lock_guard<std::mutex> done(current->lock);
            current->finished.fetch_add(1);
            current->wake.notify_one();
        }
    }

#if defined(__linux__)
    cpu_set_t processors;
    bool placed = false;

    void follow(const Run& r) {
        if (!r.known || (placed && CPU_EQUAL(&processors, &r.processors))) return;
        processors = r.processors;
        placed = sched_setaffinity(0, sizeof processors, &processors) == 0;
    }
#else
    void follow(const Run&) {}
#endif

    void lend(Run& r) {
        run.store(&r, std::memory_order_release);
        { std::lock_guard<std::mutex> guard(lock); } // a worker about to park sees the run or gets the signal
        wake.notify_one();
    }
};

// Parked workers, shared by every call: a call borrows up to seven and gives
// them back, and starts a thread only when none is parked, so concurrent
// renders never wait for each other's workers.
class Pool {
public:
    // When the library goes away. A worker still lent to a run (a render in
    // flight while the process exits) is left to finish on its own. On
    // Windows this runs under the loader lock, where no thread can exit, so
    // nothing is joined there: the unload action has joined the workers
    // already, and at process exit the system has ended them.
    ~Pool() {
#if !defined(_WIN32)
        release();
#endif
        for (auto& w : all) {
            w->thread.detach();
            w.release();
        }
    }

    // A parked worker, or a new one; throws the thread library's error.
    Worker* borrow() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!parked.empty()) {
                Worker* w = parked.back();
                parked.pop_back();
                return w;
            }
        }
        auto w = std::make_unique<Worker>();
        w->thread = std::thread(&Worker::serve, w.get());
        if (const Probes* p = probes.load(std::memory_order_relaxed); p && p->started) p->started();
        std::lock_guard<std::mutex> guard(lock);
        all.push_back(std::move(w));
        return all.back().get();
    }

    void giveBack(const std::vector<Worker*>& workers) {
        std::lock_guard<std::mutex> guard(lock);
        parked.insert(parked.end(), workers.begin(), workers.end());
    }

    // Joins every parked worker; workers lent to a run are left to it.
    void release() {
        std::vector<std::unique_ptr<Worker>> leaving;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (Worker* w : parked) {
                const auto at = std::find_if(all.begin(), all.end(), [w](const auto& u) { return u.get() == w; });
                leaving.push_back(std::move(*at));
                all.erase(at);
            }
            parked.clear();
        }
        for (const auto& w : leaving) {
            {
                std::lock_guard<std::mutex> guard(w->lock);
                w->quit = true;
            }
            w->wake.notify_one();
            w->thread.join();
        }
    }

private:
    std::mutex lock;
    std::vector<std::unique_ptr<Worker>> all;
    std::vector<Worker*> parked;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

// Waits until the lent workers have left the run, polling the abort callback
// every 2 ms when there is one. A worker's last item usually ends within
// moments, so the caller spins a little before it sleeps.
void await(Run& run, int lent, const Abort* abort) {
    const auto until = std::chrono::steady_clock::now() + Worker::spinFor;
    for (int i = 1; run.finished.load() < lent; ++i) {
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    while (run.finished.load() < lent) {
        if (abort) poll(*abort);
        std::unique_lock<std::mutex> guard(run.lock);
        if (run.finished.load() < lent) run.wake.wait_for(guard, std::chrono::milliseconds(2));
    }
    // The last worker's signal is over once its lock is free.
    std::lock_guard<std::mutex> guard(run.lock);
}

} // namespace

void releaseWorkers() { pool().release(); }

void parallel(int count, const std::function<void(int)>& body, const Abort& abort, ThreadEnvironment environment) {
    if (count <= 0) return;
    const int budget =
        environment.hardwareThreads < 2 || count < 32 ? 1 : static_cast<int>(std::min(environment.hardwareThreads, 8u));
    if (const Probes* p = probes.load(std::memory_order_relaxed); p && p->run) p->run(count, budget);
    if (budget == 1) {
        for (int i = 0; i < count; ++i) {
            poll(abort);
            body(i);
        }
        return;
    }
    Run run;
    run.count = count;
    run.body = &body;
#if defined(__linux__)
    run.known = sched_getaffinity(0, sizeof run.processors, &run.processors) == 0;
#endif
    std::vector<Worker*> workers;
    workers.reserve(static_cast<std::size_t>(budget - 1));
    try {
        for (int w = 0; w < budget - 1; ++w) {
            if (w == environment.failingStart)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread constructor failed");
            workers.push_back(pool().borrow());
            workers.back()->lend(run);
        }
    } catch (...) {
        run.stop.exchange(true);
        await(run, static_cast<int>(workers.size()), nullptr);
        pool().giveBack(workers);
        throw;
    }
    const int lent = static_cast<int>(workers.size());
    try {
        while (!run.stop.load()) {
            poll(abort);
            const int i = run.next.fetch_add(1);
            if (i >= count) break;
            body(i);
        }
        await(run, lent, &abort);
    } catch (...) {
        record(run);
    }
    run.stop.exchange(true);
    // After an abort or a failure the workers still finish their items.
    await(run, lent, nullptr);
    pool().giveBack(workers);
    if (run.error) std::rethrow_exception(run.error);
    poll(abort);
}

void forRows(int rows, const std::function<void(int)>& row, const Abort& abort) {
    constexpr int block = 16;
    parallel((rows + block - 1) / block,
             [&](int b) {
                 for (int y = b * block; y < std::min(rows, (b + 1) * block); ++y) row(y);
             },
             abort);
}

} // namespace brenit
