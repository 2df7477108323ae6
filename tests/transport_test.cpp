/*
 * Exercises the engine from the bottom up: the threaded loop, the halo kernels, the Fourier
 * transforms and the tiled convolution built on them. Fast code is held against slow independent
 * references, such as direct sums in long double, fine midpoint integrals or a larger unfolded
 * kernel, and the one-sequence transform, once checked against direct sums, becomes the reference
 * for the interleaved and two-dimensional ones. Random input comes from fixed seeds. The kernel
 * cache and the parked worker threads are state shared by the whole process, so tests that depend
 * on them clear or release them first. An empty Abort stands for a call that is not cancelled.
 */
#include "engine/Engine.h"
#include "engine/FftReference.h"
#include "engine/FftSteps.h"
#include "isa_variants.h"
#include "kernel_corners.h"
#include "mode_sweep.h"
#include "process_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

using namespace brenit;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until done() holds, giving up after a generous bound so a broken
// implementation fails instead of hanging.
template <typename F> bool waitFor(F done) {
    // The condition is tested before the clock on each round, so a condition that already holds
    // succeeds however late the call comes. A timeout returns false rather than failing the test,
    // which leaves the verdict to the caller.
    const auto give = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > give) return false;
        std::this_thread::yield();
    }
    return true;
}

// Equal seeds give equal values within one build, but the standard leaves the distribution's
// algorithm to the library. Tests therefore compare with references computed on the spot and not
// with stored numbers.
std::vector<double> randomValues(std::size_t n, unsigned seed, double lo = -1.0, double hi = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(n);
    for (double& x : v) x = d(rng);
    return v;
}

// The frame starts at the origin, so x2 and y2 are also its width and height. Tests that need
// unequal scales or another pixel aspect change the fields afterwards.
Geometry frameOf(int w, int h, float scale = 1.0f) {
    Geometry g;
    g.frame = Rect{0, 0, w, h};
    g.scaleX = g.scaleY = scale;
    return g;
}

// Width of the kernel in taps, odd so that the centre tap sits at index rx of a row: a half-extent
// of 257 gives 515. Rows of Kernel::values are this long.
int window(const Kernel& k) { return 2 * k.rx + 1; }

} // namespace

// ---------------------------------------------------------------- parallel

TEST(Parallel, RunsEveryIndexOnceWithinTheThreadBudget) {
    struct Case {
        int count;
        unsigned hardware;
        int threads; // expected distinct threads
    };
    // 31 items stay on one thread where 32 items use all eight, so the pair pins the size at which
    // threading begins. Sixteen processors still give eight threads, an unknown count of 0 acts as
    // one, and zero items run on no thread, not even the caller's.
    const Case cases[] = {{31, 8, 1}, {32, 8, 8}, {100, 16, 8}, {100, 2, 2}, {100, 1, 1}, {100, 0, 1}, {0, 8, 0}};
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.count));
        std::mutex lock;
        std::set<std::thread::id> ids;
        std::vector<int> order;
        std::atomic<int> arrived{0};
        bool allArrived = true;
        // The second field of ThreadEnvironment, -1 here, asks for no failing thread start.
        // FailedThreadStartJoinsTheStartedWorkers passes 0 and 3 there to provoke one.
        parallel(
            c.count,
            [&](int i) {
                hits[static_cast<std::size_t>(i)]++;
                bool first = false;
                {
                    // The lock guards ids and order and is released at the end of this block,
                    // before the wait below. If it were held while waiting, the other threads
                    // could not register, and the wait would run into its time limit.
                    std::lock_guard<std::mutex> guard(lock);
                    order.push_back(i);
                    first = ids.insert(std::this_thread::get_id()).second;
                }
                // Each thread's first item waits for the others, proving they all run at once.
                if (first && c.threads > 1) {
                    arrived++;
                    if (!waitFor([&] { return arrived.load() >= c.threads; })) allArrived = false;
                }
            },
            Abort{}, ThreadEnvironment{c.hardware, -1});
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << "count " << c.count;
        EXPECT_EQ(static_cast<int>(ids.size()), c.threads) << "count " << c.count << " hw " << c.hardware;
        EXPECT_TRUE(allArrived) << "count " << c.count << " hw " << c.hardware;
        // With one expected thread, the items must run on the calling thread itself and in
        // ascending order. Threaded runs promise no order, so order is read in this case alone.
        if (c.threads == 1) {
            EXPECT_EQ(*ids.begin(), std::this_thread::get_id());
            for (int i = 0; i < c.count; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST(Parallel, AbortStopsEveryPathWithWorkersJoined) {
    for (unsigned hardware : {1u, 4u}) {
        std::atomic<int> polls{0}, active{0}, ran{0};
        // True from the first poll on, because the counter is raised before it is compared. The
        // counter also lets the test see whether a call polled at all.
        const Abort stopNow = [&] { return ++polls > 0; };
        // The sleep keeps an item open for a while between the two changes of active. A worker
        // still running after parallel has thrown would then probably be seen as a count above
        // zero.
        const auto body = [&](int) {
            active++;
            ran++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            active--;
        };
        EXPECT_THROW(parallel(1000, body, stopNow, ThreadEnvironment{hardware, -1}), Cancelled) << hardware;
        EXPECT_EQ(active.load(), 0) << "a worker outlived the call, hw " << hardware;
        // Workers may finish some items before they notice the stop, so a threaded run is only
        // required to fall short of 1000. A serial run polls ahead of its first item and must
        // therefore have run none, which the next check demands.
        EXPECT_LT(ran.load(), 1000) << hardware;
        if (hardware == 1) {
            EXPECT_EQ(ran.load(), 0);
        }

        // With no items the call has to return without consulting the callback. A single poll here
        // would answer true, and the resulting Cancelled would end the test.
        polls = 0;
        parallel(0, body, stopNow, ThreadEnvironment{hardware, -1});
        EXPECT_EQ(polls.load(), 0) << "count 0 polls, hw " << hardware;

        // An empty callback never cancels.
        ran = 0;
        parallel(64, body, Abort{}, ThreadEnvironment{hardware, -1});
        EXPECT_EQ(ran.load(), 64);
    }
}

TEST(Parallel, AbortDuringTheLastItems) {
    // Threaded runs report it through their final poll; serial runs leave it to the caller's next poll.
    for (unsigned hardware : {1u, 4u}) {
        std::atomic<bool> late{false};
        const Abort abort = [&] { return late.load(); };
        // Item 63 is the last of 64, so the flag rises when no item is left to start. The serial
        // loop polled before that item, saw false and does not poll again, while the threaded call
        // polls once more after the items and throws.
        const auto body = [&](int i) {
            if (i == 63) late = true;
        };
        if (hardware == 1)
            EXPECT_NO_THROW(parallel(64, body, abort, ThreadEnvironment{hardware, -1}));
        else
            EXPECT_THROW(parallel(64, body, abort, ThreadEnvironment{hardware, -1}), Cancelled);
    }
}

// One item throws while an abort follows some 50 ms later. The call must pass on the original
// exception, with its type and text, and not replace it by Cancelled, whether the loop is serial
// or threaded.
TEST(Parallel, FirstFailureReachesTheCallerUnchanged) {
    for (unsigned hardware : {1u, 2u, 8u}) {
        // The abort comes well after the failure has been recorded, however
        // slowly the threads run (sanitizers).
        std::atomic<bool> thrown{false};
        std::chrono::steady_clock::time_point when;
        // The test of thrown comes first, and the short circuit keeps when from being read before
        // the failing item has written it.
        const Abort laterAbort = [&] {
            return thrown.load() && std::chrono::steady_clock::now() - when > std::chrono::milliseconds(50);
        };
        try {
            parallel(
                200,
                [&](int i) {
                    if (i == 40) {
                        // The time must be stored before the flag. The atomic store to thrown
                        // publishes it, so a thread that sees the flag also sees this value; in
                        // the other order laterAbort could read when during the write.
                        when = std::chrono::steady_clock::now();
                        thrown = true;
                        throw std::out_of_range("row 40 failed");
                    }
                },
                laterAbort, ThreadEnvironment{hardware, -1});
            ADD_FAILURE() << "no failure, hw " << hardware;
        } catch (const std::out_of_range& e) {
            // Catching the derived type proves that the exception was carried over whole. A copy
            // made through std::exception would have lost both the type and the text, and would
            // land in the handler below.
            EXPECT_STREQ(e.what(), "row 40 failed") << hardware;
        } catch (...) {
            ADD_FAILURE() << "wrong exception, hw " << hardware;
        }
    }
}

TEST(Parallel, CallerKeepsPollingWhileWorkersAreBusy) {
    // The worker's item only ends after the caller has polled several more times.
    std::atomic<int> polls{0};
    // Starts as true and is cleared by a worker whose wait timed out, so the final check also
    // holds if the caller happens to take every item.
    std::atomic<bool> released{true};
    const auto caller = std::this_thread::get_id();
    parallel(
        32,
        [&](int) {
            // Items taken by the caller end at once, which sends it back to its loop or to waiting
            // for the worker. The budget of two leaves one worker, and 32 items are just enough
            // for the call to use threads.
            if (std::this_thread::get_id() == caller) return;
            const int seen = polls.load();
            // Five polls beyond the count seen at the start of the item cannot come from polls
            // made earlier. If the caller slept in a plain join while the worker was busy, the
            // count would stand still and the wait would expire.
            if (!waitFor([&] { return polls.load() >= seen + 5; })) released = false;
        },
        [&] {
            polls++;
            return false;
        },
        ThreadEnvironment{2, -1});
    EXPECT_TRUE(released.load());
}

TEST(Parallel, FailedThreadStartJoinsTheStartedWorkers) {
    // For both values the call must report the failed start as an exception. Workers that did
    // start are inside their short sleeps at that time, so the count of active items shows whether
    // the call waited for them before throwing.
    for (int failing : {0, 3}) {
        std::atomic<int> active{0};
        try {
            parallel(
                5000,
                [&](int) {
                    active++;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    active--;
                },
                Abort{}, ThreadEnvironment{8, failing});
            ADD_FAILURE() << "started anyway, failing " << failing;
        } catch (const std::system_error& e) {
            // The library is free to add the text of the error code to the message given to
            // std::system_error, so the text is searched for and not compared as a whole.
            EXPECT_NE(std::string(e.what()).find("thread constructor failed"), std::string::npos);
        }
        EXPECT_EQ(active.load(), 0) << failing;
    }
}

namespace {

// The threads that ran a threaded parallel call over 64 items; each item
// waits until every thread of the budget has taken one.
std::set<std::thread::id> threadsOfOneRun(unsigned hardware) {
    std::mutex lock;
    std::set<std::thread::id> ids;
    // Takes the lock itself, so it may be called only where the calling thread does not hold it.
    // std::mutex is not recursive, which is why the insertion in the item body has a block of its
    // own.
    const auto seen = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return ids.size();
    };
    parallel(
        64,
        [&](int) {
            {
                std::lock_guard<std::mutex> guard(lock);
                ids.insert(std::this_thread::get_id());
            }
            // The result of the wait is not needed: if a thread of the budget never turns up, the
            // items time out and the returned set is too small, which the callers check.
            waitFor([&] { return seen() >= hardware; });
        },
        Abort{}, ThreadEnvironment{hardware, -1});
    return ids;
}

} // namespace

TEST(Parallel, WorkersServeLaterCallsAndAreJoinedWhenReleased) {
    // Workers parked by earlier tests would be counted in before and spoil the later arithmetic.
    // Releasing them first makes before the count without any of the pool's workers.
    releaseWorkers();
    const int before = processThreads();
    const std::set<std::thread::id> first = threadsOfOneRun(4);
    const std::set<std::thread::id> second = threadsOfOneRun(4);
    EXPECT_EQ(first.size(), 4u);
    EXPECT_EQ(first, second) << "a later call started threads of its own";
    // The checks on the number of threads run only where processThreads gave a positive count; the
    // comparisons of thread ids hold everywhere.
    if (before > 0) {
        // The caller is one of the four threads of the budget, so three parked workers remain
        // between calls. Thread ids alone would not prove this, since the id of a finished thread
        // can be given to a new one.
        EXPECT_EQ(processThreads(), before + 3) << "workers parked between calls";
    }
    releaseWorkers();
    if (before > 0) {
        EXPECT_EQ(processThreadsSettledAt(before), before) << "a worker outlived the release";
    }
    // Releasing the workers does not close the pool: the next call must be able to start a full
    // set again.
    EXPECT_EQ(threadsOfOneRun(4).size(), 4u) << "no workers after a release";
}

#if defined(__linux__)
// Linux binds a thread, and not the whole process, to a set of processors. Workers parked from an
// earlier call keep the set they were started with unless parallel hands them the caller's, and
// that is what this checks.
TEST(Parallel, WorkersRunOnTheCallersProcessors) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor";
    threadsOfOneRun(4); // workers started on every processor
    // Takes the lowest processor the process may use, which need not be number 0, for instance
    // inside a container. The loop ends because at least two are known to be set.
    int only = 0;
    while (!CPU_ISSET(only, &all)) ++only;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(only, &one);
    // A first argument of 0 means the calling thread, so the workers parked by the call above are
    // not touched by this line.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::atomic<int> elsewhere{0};
    parallel(
        64, [&](int) { elsewhere += sched_getcpu() != only; }, Abort{}, ThreadEnvironment{4, -1});
    // The full set is restored before the verdict, since later tests run on this same thread and
    // would otherwise be confined to one processor.
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(elsewhere.load(), 0) << "items ran outside the caller's processors";
}
#endif

// ---------------------------------------------------------------- kernels

namespace {

// Checks the layout, symmetry and total of a kernel. Equality under a flip in y and under a flip
// in x is exact, so the four quadrants hold the same bits. ASSERT leaves only this helper, not the
// calling test, which carries on with its next kernel.
void expectSymmetricWithSum(const Kernel& k, const std::string& name) {
    // The size is settled first because the loops below index the taps by the half-extents.
    ASSERT_EQ(k.values.size(), static_cast<std::size_t>(window(k)) * (2 * k.ry + 1)) << name;
    const int w = window(k);
    long double sum = 0;
    for (int dy = -k.ry; dy <= k.ry; ++dy)
        for (int dx = -k.rx; dx <= k.rx; ++dx) {
            const float v = k.values[static_cast<std::size_t>((dy + k.ry) * w + dx + k.rx)];
            sum += v;
            ASSERT_EQ(v, k.values[static_cast<std::size_t>((-dy + k.ry) * w + dx + k.rx)]) << name;
            ASSERT_EQ(v, k.values[static_cast<std::size_t>((dy + k.ry) * w - dx + k.rx)]) << name;
        }
    // The gain is a float and the taps are rounded one by one, so their sum can match only to
    // about a millionth. The constant keeps the limit above zero for a kernel whose gain is 0.
    EXPECT_NEAR(static_cast<double>(sum), k.gain, 1e-6 * k.gain + 1e-12) << name;
}

} // namespace

TEST(Kernels, UhdSettings) {
    struct Case {
        const char* name;
        float amount, bloom, character;
        int windows[3];
        double gains[3];
    };
    // The red gain without bloom: 0.65 x 0.24 = 0.156. The two rows that use it give green and
    // blue as fractions of it.
    const double e = 0.65f * 0.24;
    // Green and blue run linearly between the two character rows. At 0.32 green is 0.375 - 0.32 x
    // 0.285 = 0.2838 of red, and 0.2838 x 0.156 gives the 0.0442728 of the first row. Full bloom
    // adds 0.2 to all three gains and widens the windows of green and blue to 507, while red keeps
    // its wider 515.
    const Case cases[] = {
        {"default", 0.65f, 0.0f, 0.32f, {515, 311, 233}, {0.156, 0.0442728, 0.00133286}},
        {"bloom", 0.65f, 1.0f, 0.32f, {515, 507, 507}, {0.356, 0.2442728, 0.20133286}},
        {"nothing", 0.0f, 0.0f, 0.32f, {1, 1, 1}, {0, 0, 0}},
        {"character 0", 0.65f, 0.0f, 0.0f, {131, 79, 61}, {e, e * 0.375, e * 0.012}},
        {"character 1", 0.65f, 0.0f, 1.0f, {515, 311, 233}, {e, e * 0.09, e * 0.0012}},
    };
    for (const Case& c : cases) {
        // The cache is emptied so that the taps examined are built for this case.
        clearKernelCache();
        Params p;
        p.quality = qualityDraft;
        p.amount = c.amount;
        p.bloom = c.bloom;
        p.character = c.character;
        const auto set = prepareKernels(frameOf(3840, 2160), p, Abort{});
        int largest = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const Kernel& k = set->channels[ch];
            const std::string name = std::string(c.name) + " channel " + std::to_string(ch);
            EXPECT_EQ(window(k), c.windows[ch]) << name;
            EXPECT_EQ(k.rx, k.ry) << name;
            EXPECT_NEAR(k.gain, c.gains[ch], 1e-6) << name;
            expectSymmetricWithSum(k, name);
            // Each window reaches no farther than its widest part carries light.
            if (c.amount > 0.0f) {
                // A strictly positive minimum means that even the corner taps hold light, so no
                // row or column of the window is wasted. With amount 0 the kernel is a single zero
                // tap and the check does not apply.
                EXPECT_GT(*std::min_element(k.values.begin(), k.values.end()), 0.0f) << name;
            }
            largest = std::max(largest, k.rx);
        }
        // The set's own half-extents must be the largest of its channels, so that one margin
        // around the frame serves all three.
        EXPECT_EQ(set->rx, largest) << c.name;
        EXPECT_EQ(set->ry, largest) << c.name;
        EXPECT_EQ(set->gains.x, set->channels[0].gain) << c.name;
        EXPECT_EQ(set->gains.z, set->channels[2].gain) << c.name;
        if (c.amount == 0.0f) {
            // A halo without light still has a valid kernel of one tap with value zero, and not an
            // empty vector.
            EXPECT_EQ(set->channels[0].values, std::vector<float>{0.0f});
        }
    }
    clearKernelCache();
}

TEST(Kernels, SizeLimitsAndErrors) {
    // Gives an empty string when the expected message was thrown and otherwise the text that did
    // arrive, so a failed comparison with "" prints the actual message.
    const auto fails = [](Geometry g, Params p, const std::string& text) {
        try {
            prepareKernels(g, p, Abort{});
            return std::string("no error");
        } catch (const std::exception& e) {
            return std::string(e.what()) == text ? std::string() : std::string(e.what());
        }
    };
    Params p;
    p.quality = qualityDraft;
    // This refusal is about the memory of one channel. The wider radii set below, added to the
    // same size, run into a different limit with its own message.
    p.size = 8.0f;
    EXPECT_EQ(fails(frameOf(3840, 2160), p, "Transport kernel exceeds the 64 MiB channel budget. Reduce the radius."),
              "");
    p.coreRadius = 24.0f;
    p.tailRatio = 12.0f;
    EXPECT_EQ(fails(frameOf(3840, 2160), p,
                    "Requested halo is too large for this development build. Reduce Size or the advanced radii."),
              "");
    Geometry bad = frameOf(3840, 2160);
    bad.scaleX = 0.0f;
    EXPECT_EQ(fails(bad, Params{}, "Invalid image geometry"), "");
    bad = frameOf(3840, 2160);
    // NaN makes ordered comparisons false, so a check written as "zero or less" would let it
    // through. This case makes sure it is refused like a zero scale.
    bad.pixelAspect = NAN;
    EXPECT_EQ(fails(bad, Params{}, "Invalid image geometry"), "");
    EXPECT_EQ(fails(frameOf(0, 2160), Params{}, "Invalid image geometry"), "");

    // Just below the budget: the red tail alone (character 1) keeps the test quick.
    Params big;
    big.quality = qualityDraft;
    big.size = 7.99f;
    big.character = 1.0f;
    const auto set = prepareKernels(frameOf(3840, 2160), big, Abort{});
    // 4093 x 4093 floats take 67,010,596 bytes, just under the 67,108,864 of 64 MiB. Size 8.0
    // above is refused, so the pair of tests encloses the limit.
    EXPECT_EQ(window(set->channels[0]), 4093);
    clearKernelCache();
}

TEST(Kernels, SubPixelCoreStaysInItsPixel) {
    Params p;
    p.size = 0.1f;
    p.coreRadius = 0.25f; // 0.025 render pixels
    p.character = 0.0f;
    for (Quality quality : {qualityDraft, qualityStandard, qualityHigh}) {
        p.quality = quality;
        // The returned pointer is a temporary, so the reference relies on the cache keeping the
        // set. The cache must not be cleared before the last use of red.
        const Kernel& red = prepareKernels(frameOf(3840, 2160), p, Abort{})->channels[0];
        // Nine taps are a 3 x 3 window and index 4 is its centre. All of the gain must be there
        // and the eight neighbours must be exactly zero, whichever rule integrates the core.
        ASSERT_EQ(red.values.size(), 9u) << test::nameOf(quality);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(red.values[i], i == 4 ? red.gain : 0.0f) << "quality " << test::nameOf(quality);
    }
    clearKernelCache();
}

TEST(Kernels, CacheHitsAndInsertionOrderEviction) {
    clearKernelCache();
    const auto make = [](float amount) {
        Params p;
        p.quality = qualityDraft;
        p.amount = amount;
        return prepareKernels(frameOf(960, 540), p, Abort{});
    };
    // The three pointers stay alive to the end of the test, so their addresses cannot be handed to
    // new sets. Equal pointers therefore mean a real cache hit.
    const auto a = make(0.5f), b = make(0.6f), c = make(0.7f);
    EXPECT_EQ(make(0.5f), a) << "hit";
    // Neither frame height, mode nor boundary enters the key.
    Params p;
    p.quality = qualityDraft;
    p.amount = 0.5f;
    p.mode = modeAdditive;
    p.boundary = boundaryBlack;
    EXPECT_EQ(prepareKernels(frameOf(960, 100), p, Abort{}), a);
    // The fourth different set pushes one out, which shows that three are kept. The set for 0.5
    // was used last, by the two hits above, but was inserted first, so it is the one to go while
    // the other two still hit.
    const auto d = make(0.8f);
    EXPECT_EQ(make(0.8f), d);
    EXPECT_EQ(make(0.7f), c);
    EXPECT_EQ(make(0.6f), b);
    EXPECT_NE(make(0.5f), a) << "the oldest entry goes even though it was used";

    // 150 MB of Gaussian taps (cheap to build): returned, never cached.
    Params bloom;
    bloom.quality = qualityDraft;
    bloom.amount = 0.0f;
    bloom.bloom = 1.0f;
    bloom.size = 7.0f;
    auto huge = prepareKernels(frameOf(3840, 2160), bloom, Abort{});
    // Three channels of 3531 x 3531 floats come to 149,615,532 bytes. The set is given to the
    // caller but is too large for the cache to keep.
    EXPECT_EQ(window(huge->channels[0]), 3531);
    // A weak pointer does not own the set. Once huge is reset, it expires only if nobody else
    // holds the set, so it reveals a reference left in the cache.
    const std::weak_ptr<const KernelSet> watch = huge;
    huge.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(make(0.8f), d) << "an uncached set evicts nothing";
    clearKernelCache();
}

// A cached set serves other settings only if every dimension its taps depend
// on is in the key: each case changes one dimension of a cached base, and the
// set returned must be the one built afresh, which differs from the base's.
// The base's bloom is folded to the frame's height.
TEST(Kernels, CacheKeyHoldsEveryDimensionTheTapsDependOn) {
    // Compares extents, gains and taps bit for bit. A tolerance could let taps from a neighbouring
    // setting pass as equal.
    const auto same = [](const KernelSet& a, const KernelSet& b) {
        for (int c = 0; c < 3; ++c) {
            const Kernel &ka = a.channels[c], &kb = b.channels[c];
            if (ka.rx != kb.rx || ka.ry != kb.ry || ka.gain != kb.gain || ka.values != kb.values) return false;
        }
        return true;
    };
    // The bloom's sigma here is 36 x 2 x 320 / 3840 = 6 pixels and its half-extent ceil(7 x 6 +
    // 0.5) = 43, more than the 40 rows of the frame. The taps thus depend on the height as well,
    // which the height case needs.
    Geometry base = frameOf(320, 40);
    Params look;
    look.quality = qualityDraft;
    look.size = 2.0f;
    look.bloom = 0.5f;
    struct Case {
        const char* name;
        std::function<void(Geometry&, Params&)> change;
    } cases[] = {
        {"frame width", [](Geometry& g, Params&) { g.frame.x2 = 352; }},
        {"frame height, the kernel folded to both", [](Geometry& g, Params&) { g.frame.y2 = 34; }},
        {"render scale", [](Geometry& g, Params&) { g.scaleX = 0.5f; }},
        {"pixel aspect", [](Geometry& g, Params&) { g.pixelAspect = 2.0f; }},
        {"size", [](Geometry&, Params& p) { p.size = 2.5f; }},
        {"squeeze", [](Geometry&, Params& p) { p.squeeze = 1.5f; }},
        {"amount", [](Geometry&, Params& p) { p.amount = 0.9f; }},
        {"character", [](Geometry&, Params& p) { p.character = 0.6f; }},
        {"warmth", [](Geometry&, Params& p) { p.warmth = 0.8f; }},
        {"bloom", [](Geometry&, Params& p) { p.bloom = 0.7f; }},
        {"core radius", [](Geometry&, Params& p) { p.coreRadius = 5.0f; }},
        {"tail ratio", [](Geometry&, Params& p) { p.tailRatio = 5.0f; }},
        {"bloom radius", [](Geometry&, Params& p) { p.bloomRadius = 30.0f; }},
        {"green spread", [](Geometry&, Params& p) { p.greenSpread = 0.9f; }},
        {"blue response", [](Geometry&, Params& p) { p.blueResponse = 0.2f; }},
        {"quality", [](Geometry&, Params& p) { p.quality = qualityStandard; }},
    };
    for (const Case& c : cases) {
        Geometry g = base;
        Params p = look;
        c.change(g, p);
        clearKernelCache();
        // The base is put into the cache immediately before the changed request. If the key lacked
        // the changed dimension, the next call would hit this entry and return its taps.
        const auto before = prepareKernels(base, look, Abort{});
        const auto got = prepareKernels(g, p, Abort{});
        // Emptied again so that fresh is computed and cannot be a copy of what the cache just
        // returned. The sets already fetched live on through their pointers.
        clearKernelCache();
        const auto fresh = prepareKernels(g, p, Abort{});
        // Guards the test itself: if the change left the taps as they were, a wrong cache hit
        // could not be told from a right one.
        ASSERT_FALSE(same(*fresh, *before)) << c.name << " changes nothing";
        EXPECT_TRUE(same(*got, *fresh)) << c.name << ": the cache returned another set's taps";
    }
    clearKernelCache();
}

TEST(Kernels, CancelledPreparationLeavesTheCacheUnchanged) {
    for (Quality quality : {qualityDraft, qualityPrecise}) {
        clearKernelCache();
        Params p;
        p.quality = quality;
        int calls = 0;
        // The fifth poll answers true, so the build is broken off after it has begun.
        EXPECT_THROW(prepareKernels(frameOf(1920, 1080), p, [&] { return ++calls > 4; }), Cancelled)
            << test::nameOf(quality);
        int fresh = 0;
        // Same settings again, now without a stop, counting polls through the comma expression.
        // More than four polls mean that the kernels were built once more, so the broken build
        // left nothing behind to be found.
        prepareKernels(frameOf(1920, 1080), p, [&] { return ++fresh, false; });
        EXPECT_GT(fresh, 4) << "a cancelled build must not be cached, quality " << test::nameOf(quality);
    }
    clearKernelCache();
}

namespace {

// exp(-r) averaged over each pixel square by a fine midpoint rule, normalised to sum 1.
std::vector<long double> referenceExponential(double rx, double ry, int kx, int ky) {
    // The number of sub-samples along each side of a pixel. Large kernels have many pixels but a
    // smooth profile at that scale, so 12 suffices there; small ones need up to 128 because the
    // sharp point at the centre fills much of a pixel.
    const int s = kx > 20 ? 12 : kx > 8 ? 64 : 128; // finer where the cusp dominates
    std::vector<long double> out;
    long double sum = 0;
    for (int y = -ky; y <= ky; ++y)
        for (int x = -kx; x <= kx; ++x) {
            long double v = 0;
            for (int a = 0; a < s; ++a)
                for (int b = 0; b < s; ++b) {
                    // Sub-samples lie at the midpoints of their cells. With an even count none of
                    // them falls on the centre of the pixel, so the tip of the profile is
                    // approached from all sides but not sampled. Dividing by rx and ry turns the
                    // circle into an ellipse.
                    const long double u = (x - 0.5L + (b + 0.5L) / s) / rx, o = (y - 0.5L + (a + 0.5L) / s) / ry;
                    v += std::exp(-std::sqrt(u * u + o * o));
                }
            out.push_back(v);
            sum += v;
        }
    // Dividing by the total removes the number of sub-samples and the light lost outside the
    // window. The result is a share of the gain, in the same row order as Kernel::values.
    for (long double& v : out) v /= sum;
    return out;
}

// The largest absolute difference as a share of the gain, not relative to the single tap, so faint
// outer taps weigh little. The kernel must have at least as many taps as the reference.
double worstError(const Kernel& k, const std::vector<long double>& reference) {
    double worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(k.values[i] / k.gain - reference[i])));
    return worst;
}

} // namespace

TEST(Kernels, PreciseAgreesWithHighOnLargeHalosAndWinsOnSmallOnes) {
    struct Case {
        const char* name;
        float scale, coreRadius, squeeze;
        bool small;
    };
    const Case cases[] = {
        {"large", 1.0f, 3.0f, 1.0f, false},
        {"small", 1.0f, 0.3f, 1.0f, true},
        {"stretched", 1.0f, 0.6f, 4.0f, true},
        {"proxy", 0.5f, 0.5f, 1.0f, true},
    };
    for (const Case& c : cases) {
        clearKernelCache();
        Params p;
        p.character = 0.0f; // red is its core alone
        p.coreRadius = c.coreRadius;
        p.squeeze = c.squeeze;
        p.quality = qualityHigh;
        const auto high = prepareKernels(frameOf(static_cast<int>(3840 * c.scale), 2160, c.scale), p, Abort{});
        p.quality = qualityPrecise;
        const auto precise = prepareKernels(frameOf(static_cast<int>(3840 * c.scale), 2160, c.scale), p, Abort{});
        const Kernel& h = high->channels[0];
        const Kernel& q = precise->channels[0];
        // Both qualities must choose the same window, since one reference, sized from the Precise
        // kernel, serves both comparisons.
        ASSERT_EQ(h.values.size(), q.values.size()) << c.name;
        expectSymmetricWithSum(q, c.name);
        // Squeeze widens the halo across and narrows it down by the same factor, leaving its area
        // unchanged. In the stretched case a radius of 0.6 with squeeze 4 becomes 1.2 across and
        // 0.3 down.
        const double sx = c.coreRadius * c.scale * std::sqrt(c.squeeze),
                     sy = c.coreRadius * c.scale / std::sqrt(c.squeeze);
        const auto reference = referenceExponential(sx, sy, q.rx, q.ry);
        const double highError = worstError(h, reference), preciseError = worstError(q, reference);
        EXPECT_LT(preciseError, 3e-5) << c.name;
        // On small halos High must be clearly worse, by more than five times, or Precise would
        // have no purpose. On large ones High has to reach the same limit by itself.
        if (c.small)
            EXPECT_GT(highError, 5 * preciseError) << c.name;
        else
            EXPECT_LT(highError, 3e-5) << c.name;
    }
    clearKernelCache();
}

// A kernel reaching past a small frame is built only out to the frame's size,
// its outer taps holding the light beyond; it matches the full kernel folded
// the same way, at High and Precise.
TEST(Kernels, KernelsLargerThanTheFrameAreFolded) {
    struct Case {
        const char* name;
        int w, h;
        float size, squeeze;
    };
    const Case cases[] = {
        {"folded rows", 64, 6, 5.0f, 1.0f},
        {"folded columns", 40, 40, 8.0f, 4.0f},
    };
    for (const Case& c : cases) {
        clearKernelCache();
        Params p;
        p.character = 0.0f; // red is its core alone
        p.coreRadius = 24.0f;
        p.size = c.size;
        p.squeeze = c.squeeze;
        // The radius in pixels follows size and frame width: 24 x 5 x 64 / 3840 = 2 for the first
        // case, and 24 x 8 x 40 / 3840 = 2 for the second.
        const double r = 24.0 * c.size * c.w / 3840.0;
        const double sx = r * std::sqrt(c.squeeze), sy = r / std::sqrt(c.squeeze);
        // The unfolded half-extents, 16 radii plus half a pixel, rounded up. The first case gives
        // 33 both ways against 6 rows; the second, with radii 4 and 1, gives 65 across against 40
        // columns and 17 down, which fits.
        const int kx = static_cast<int>(std::ceil(16 * sx + 0.5)), ky = static_cast<int>(std::ceil(16 * sy + 0.5));
        // Makes sure that the case folds at all. Without this, a changed default could turn the
        // test into a plain comparison unnoticed.
        ASSERT_TRUE(kx > c.w || ky > c.h) << c.name;
        // The full reference, folded onto the kept extents.
        const auto full = referenceExponential(sx, sy, kx, ky);
        const int fx = std::min(kx, c.w), fy = std::min(ky, c.h);
        std::vector<long double> folded(static_cast<std::size_t>(2 * fx + 1) * (2 * fy + 1), 0.0L);
        // Clamping sends a tap outside the kept window to the nearest outer one. With fy = 6, rows
        // -33 to -6 all add up in row -6, so no light is lost.
        for (int y = -ky; y <= ky; ++y)
            for (int x = -kx; x <= kx; ++x)
                folded[static_cast<std::size_t>((std::clamp(y, -fy, fy) + fy) * (2 * fx + 1) + std::clamp(x, -fx, fx) +
                                                fx)] +=
                    full[static_cast<std::size_t>((y + ky) * (2 * kx + 1) + x + kx)];
        for (Quality quality : {qualityHigh, qualityPrecise}) {
            p.quality = quality;
            const Kernel& k = prepareKernels(frameOf(c.w, c.h), p, Abort{})->channels[0];
            EXPECT_EQ(k.rx, fx) << c.name;
            EXPECT_EQ(k.ry, fy) << c.name;
            expectSymmetricWithSum(k, c.name);
            EXPECT_LT(worstError(k, folded), 3e-5) << c.name << " quality " << test::nameOf(quality);
        }
    }
    clearKernelCache();
}

// At extreme render scales or pixel aspects a halo can be far narrower than a
// pixel along one axis only: it stays in one row (or column) with the profile
// of the whole halo across it, and every kernel still carries its gain.
TEST(Kernels, HalosNarrowerThanAPixelAlongOneAxis) {
    // The cases set the two scales and the pixel aspect independently, which frameOf alone cannot
    // do. The height defaults to 32, and only the last case replaces it with 300.
    struct Case {
        const char* name;
        float scaleX, scaleY, aspect, coreRadius;
        bool row; // light stays in the centre row, else the centre column
        int height = 32;
    };
    const Case cases[] = {
        {"anamorphic proxy", 4.0f, 0.01f, 0.25f, 4.0f, true},
        {"flattened", 1.0f, 0.0002f, 1.0f, 4.0f, true},
        {"thin column", 0.001f, 1.0f, 1.0f, 0.25f, false},
        {"tall thin column", 0.001f, 1.0f, 1.0f, 0.25f, false, 300},
    };
    for (const Case& c : cases) {
        clearKernelCache();
        Geometry g = frameOf(48, c.height);
        g.scaleX = c.scaleX;
        g.scaleY = c.scaleY;
        g.pixelAspect = c.aspect;
        // One profile per quality, indexed by the value of the enumeration. It collects the taps
        // on the line that keeps the light, in order of position.
        std::vector<float> line[4];
        for (Quality quality : allQualities) {
            Params p;
            p.quality = quality;
            p.coreRadius = c.coreRadius;
            std::shared_ptr<const KernelSet> set;
            // The set is declared outside the macro because the assignment happens inside it. An
            // exception here is a failure too: a very thin halo must not be refused.
            ASSERT_NO_THROW(set = prepareKernels(g, p, Abort{})) << c.name << " quality " << test::nameOf(quality);
            for (const Kernel& k : set->channels) expectSymmetricWithSum(k, c.name);
            const Kernel& red = set->channels[0];
            const int w = window(red);
            // Sums the light found off the expected row or column. The limit is a millionth of the
            // red gain, about the rounding of float taps, so in effect nothing may leak into
            // neighbouring lines.
            double off = 0;
            for (int dy = -red.ry; dy <= red.ry; ++dy)
                for (int dx = -red.rx; dx <= red.rx; ++dx) {
                    const float v = red.values[static_cast<std::size_t>((dy + red.ry) * w + dx + red.rx)];
                    if (c.row ? dy == 0 : dx == 0)
                        line[quality].push_back(v / red.gain);
                    else
                        off += v;
                }
            EXPECT_LT(off, 1e-6 * red.gain) << c.name << " quality " << test::nameOf(quality);
        }
        // The profile along the line agrees between the quadrature and Precise.
        ASSERT_EQ(line[2].size(), line[3].size()) << c.name;
        // The allowed difference is a thousandth of the highest tap on the line, so the limit
        // follows how concentrated the halo is.
        float worst = 0, peak = 0;
        for (std::size_t i = 0; i < line[3].size(); ++i) {
            worst = std::max(worst, std::fabs(line[2][i] - line[3][i]));
            peak = std::max(peak, line[3][i]);
        }
        EXPECT_LT(worst, 1e-3f * peak) << c.name;
    }
    clearKernelCache();
}

namespace {

// The share of a normal distribution of this sigma on [i - 0.5, hi], from
// the positive side; hi is i + 0.5 unless given.
long double normalShareOf(int i, double sigma, long double hi = -1) {
    // The error function takes its argument in units of sigma times the root of 2. The distances
    // use the absolute index, as both sides of the distribution are alike.
    const long double s = sigma * std::sqrt(2.0L), a = (std::abs(i) - 0.5L) / s;
    const long double b = (hi < 0 ? std::abs(i) + 0.5L : hi) / s;
    // The centre pixel reaches equally far to both sides, and erf already covers both halves. The
    // general formula would start from a negative edge here.
    if (i == 0) return std::erfl(b);
    // Far out both values of erf are so close to 1 that their difference would lose its digits.
    // erfc holds the small remainders themselves, so the subtraction stays accurate, which a
    // relative comparison of faint taps needs.
    return 0.5L * (std::erfcl(a) - std::erfcl(b));
}

} // namespace

// A folded kernel is the kernel of a frame large enough to need no fold, with
// the taps beyond the small frame summed onto its outer ones, tap for tap and
// to float resolution, far below the peak too. The large frame keeps the
// scales: height does not enter them, and width times size is the same.
TEST(Kernels, FoldedTapsHoldTheUnfoldedTapsBeyond) {
    struct Case {
        const char* name;
        int w, h;
        float size, squeeze;
        int wideW, wideH;
        float wideSize;
    };
    // Width times size agrees within each row: 40 x 8 = 320 x 1, 24 x 8 = 192 x 1 and 1 x 8 = 8 x
    // 1. The halo thus has the same radius in pixels in both frames, and only the room around it
    // differs.
    const Case cases[] = {
        {"rows", 64, 6, 5.0f, 1.0f, 64, 600, 5.0f},
        {"columns", 40, 40, 8.0f, 4.0f, 320, 40, 1.0f},
        {"both, thin base", 24, 4, 8.0f, 4.0f, 192, 400, 1.0f},
        {"one row", 64, 1, 5.0f, 1.0f, 64, 600, 5.0f},
        {"one column", 1, 64, 8.0f, 4.0f, 8, 64, 1.0f},
    };
    // Draft's and Standard's pixel rules are coarser near the centre than the
    // integral of a folded tap, so the unfolded taps are the reference only at
    // High and Precise.
    for (const Case& c : cases)
        for (Quality quality : {qualityHigh, qualityPrecise}) {
            clearKernelCache();
            Params p;
            p.coreRadius = 2.0f;
            p.tailRatio = 12.0f;
            p.squeeze = c.squeeze;
            p.quality = quality;
            p.size = c.size;
            // Taken as a copy, so it is independent of the cache when the second set is prepared.
            const Kernel folded = prepareKernels(frameOf(c.w, c.h), p, Abort{})->channels[0];
            p.size = c.wideSize;
            const Kernel& full = prepareKernels(frameOf(c.wideW, c.wideH), p, Abort{})->channels[0];
            const std::string name = std::string(c.name) + " quality " + test::nameOf(quality);
            // The small frame must really shorten the kernel along at least one axis, or the sums
            // below would compare a kernel with itself.
            ASSERT_TRUE(folded.rx < full.rx || folded.ry < full.ry) << name;
            std::vector<long double> want(folded.values.size(), 0.0L);
            for (int y = -full.ry; y <= full.ry; ++y)
                for (int x = -full.rx; x <= full.rx; ++x)
                    want[static_cast<std::size_t>((std::clamp(y, -folded.ry, folded.ry) + folded.ry) * window(folded) +
                                                  std::clamp(x, -folded.rx, folded.rx) + folded.rx)] +=
                        full.values[static_cast<std::size_t>((y + full.ry) * window(full) + x + full.rx)];
            double worst = 0;
            // The error is relative to the tap, so faint outer taps count as much as the peak.
            // Taps below 1e-20 of the gain are left out, where a quotient of such tiny values
            // would say little.
            for (std::size_t i = 0; i < want.size(); ++i)
                if (want[i] > 1e-20L * full.gain)
                    worst = std::max(worst, static_cast<double>(std::fabs(folded.values[i] - want[i]) / want[i]));
            EXPECT_LT(worst, 1e-5) << name;
        }
    clearKernelCache();
}

// The bloom is exact whatever the quality: every tap out to the window's edge,
// and a folded outer tap, is the normal integral over its footprint, far below
// the peak too.
TEST(Kernels, BloomTapsAreTheNormalIntegralOutToTheEdge) {
    struct Case {
        const char* name;
        int w, h;
        float squeeze, aspect; // the bloom's sigmas: 36 sqrt(squeeze) across, 36 aspect / sqrt(squeeze) down
        int rx, ry;            // unfolded half-extents
    };
    // The listed half-extents are 7 sigma plus half a pixel, rounded up: sigma 36 gives 253, 72
    // gives 505 and 18 gives 127. In the folded case the frame's 150 rows cut the 253 short.
    const Case cases[] = {{"whole", 3840, 2160, 1.0f, 1.0f, 253, 253},
                          {"folded", 3840, 150, 1.0f, 1.0f, 253, 253},
                          {"squeezed", 3840, 2160, 4.0f, 1.0f, 505, 127},
                          {"wide pixels", 3840, 2160, 1.0f, 2.0f, 253, 505}};
    for (const Case& c : cases)
        for (Quality quality : allQualities) {
            clearKernelCache();
            Params p;
            // Without amount, the bloom is the only light in the kernel, so the taps can be
            // compared with a pure normal distribution.
            p.amount = 0.0f;
            p.bloom = 1.0f;
            p.quality = quality;
            p.squeeze = c.squeeze;
            Geometry g = frameOf(c.w, c.h);
            g.pixelAspect = c.aspect;
            const Kernel& k = prepareKernels(g, p, Abort{})->channels[1];
            const std::string name = std::string(c.name) + " quality " + test::nameOf(quality);
            ASSERT_EQ(k.rx, c.rx) << name;
            ASSERT_EQ(k.ry, std::min(c.ry, c.h)) << name;
            const double across = 36.0 * std::sqrt(double(c.squeeze)), down = 36.0 * c.aspect / std::sqrt(c.squeeze);
            // A folded outer tap holds the rows out to the unfolded extent.
            std::vector<long double> shareX, shareY;
            // A normal distribution in two dimensions is the product of one across and one down.
            // Two short lists of shares for non-negative offsets are enough to predict all taps.
            for (int i = 0; i <= k.rx; ++i) shareX.push_back(normalShareOf(i, across));
            // Only the outermost row of a folded kernel has a different upper end. With 150 rows
            // kept of 253 it covers 149.5 to 253.5 and not 149.5 to 150.5.
            for (int i = 0; i <= k.ry; ++i)
                shareY.push_back(normalShareOf(i, down, i == k.ry && k.ry < c.ry ? c.ry + 0.5L : -1));
            double worst = 0;
            for (int dy = -k.ry; dy <= k.ry; ++dy)
                for (int dx = -k.rx; dx <= k.rx; ++dx) {
                    const long double want =
                        shareX[static_cast<std::size_t>(std::abs(dx))] * shareY[static_cast<std::size_t>(std::abs(dy))];
                    const float v = k.values[static_cast<std::size_t>((dy + k.ry) * window(k) + dx + k.rx)] / k.gain;
                    // Divided by the expected value, so a tap near the edge, many orders of
                    // magnitude below the centre, must be right to five digits as well.
                    worst = std::max(worst, static_cast<double>(std::fabs(v - want) / want));
                }
            EXPECT_LT(worst, 1e-5) << name;
        }
    clearKernelCache();
}

// Every corner of the controls on frames far smaller than the halo: each
// preparation ends (or refuses with its message) and gives folded kernels that
// fit the frame, are four-fold symmetric and carry their gain. Before the
// folded taps were integrated only out to the part's reach, some of these took
// minutes.
TEST(Kernels, ExtremeCornersOnSmallFramesFinishWithSoundKernels) {
    const std::string refusals[] = {
        "Requested halo is too large for this development build. Reduce Size or the advanced radii.",
        "Transport kernel exceeds the 64 MiB channel budget. Reduce the radius."};
    int built = 0;
    for (const corners::Corner& c : corners::cornersOf(corners::smallFrames)) {
        clearKernelCache();
        std::shared_ptr<const KernelSet> set;
        try {
            // Refusing a corner is a valid outcome, but only with one of the two known messages.
            // An exception not derived from std::runtime_error leaves the handler unused and fails
            // the test.
            set = prepareKernels(c.geometry, c.params, Abort{});
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(e.what() == refusals[0] || e.what() == refusals[1]) << c.name << ": " << e.what();
            continue;
        }
        ++built;
        // The lower corner of the frame is taken as the origin, so x2 and y2 serve as width and
        // height. A kernel may reach at most that far to each side.
        const int w = c.geometry.frame.x2, h = c.geometry.frame.y2;
        for (const Kernel& k : set->channels) {
            EXPECT_LE(k.rx, w) << c.name;
            EXPECT_LE(k.ry, h) << c.name;
            // Finiteness is tested before the sum, since a single NaN would only show up there as
            // an unexplained mismatch. Negative taps would take light away.
            for (float v : k.values) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f) << c.name;
            expectSymmetricWithSum(k, c.name);
        }
    }
    // Without a minimum the test would also pass if all corners were refused.
    EXPECT_GT(built, 100) << "most corners are legal looks";
    clearKernelCache();
}

TEST(Kernels, ExponentialMarginalIsTwoUK1) {
    // The product u K1(u) tends to 1 as u goes to 0, though K1 itself grows without bound, so zero
    // needs a value of its own. At 800 the result is of the order of exp(-800), far below the
    // smallest double, and must be exactly 0.
    EXPECT_EQ(integrated::exponentialMarginal(0.0), 2.0);
    EXPECT_EQ(integrated::exponentialMarginal(800.0), 0.0);
#if defined(__GLIBCXX__)
    // Both of our methods, the series up to 2 and the trapezoid rule beyond,
    // over the whole range that reaches a kernel.
    for (double u = 1e-12; u < 700.0; u *= 1.01) {
        const double want = 2.0 * u * std::cyl_bessel_k(1.0, u);
        EXPECT_NEAR(integrated::exponentialMarginal(u), want, 1e-14 * want) << "u " << u;
        // The marginal depends on the distance alone, so the sign must not change even the last
        // bit.
        EXPECT_EQ(integrated::exponentialMarginal(-u), integrated::exponentialMarginal(u)) << "u " << u;
    }
#endif
}

TEST(Kernels, MaxwellRule) {
    const auto rule = integrated::maxwellRule(128);
    ASSERT_EQ(rule.size(), 128u);
    long double mass = 0, second = 0;
    // Each entry is a position and its weight. The positions must rise strictly from above zero,
    // and the weights are tested through two moments: their total is 1, and the mean square is 3,
    // one for each of three independent unit normals.
    for (std::size_t i = 0; i < rule.size(); ++i) {
        mass += rule[i].second;
        second += rule[i].second * rule[i].first * rule[i].first;
        EXPECT_GT(rule[i].first, i ? rule[i - 1].first : 0.0);
        EXPECT_LT(rule[i].first, 12.0);
    }
    EXPECT_NEAR(static_cast<double>(mass), 1.0, 1e-12);
    EXPECT_NEAR(static_cast<double>(second), 3.0, 1e-10) << "the Maxwell density has mean square 3";
}

TEST(Kernels, FftExtent) {
    // The extent is the next power of two that holds n, and a power of two stays as it is. 32768
    // is the largest permitted, so 32769 is refused along with zero and negative sizes.
    const std::pair<int, int> good[] = {{1, 1}, {2, 2}, {3, 4}, {257, 512}, {3840, 4096}, {32768, 32768}};
    for (const auto& [n, extent] : good) EXPECT_EQ(fftExtent(n), extent) << n;
    for (int n : {0, -5, 32769})
        EXPECT_THROW(
            {
                try {
                    // The inner handler compares the text and throws the same exception on, so
                    // that EXPECT_THROW can still check its type.
                    fftExtent(n);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Requested halo exceeds the supported render extent. Reduce Size or the "
                                           "advanced radii.");
                    throw;
                }
            },
            std::runtime_error)
            << n;
}

// ---------------------------------------------------------------- FFT

namespace {

using Complex = std::complex<long double>;

// Direct DFT in long double; sign -1 forward, +1 inverse, unscaled.
std::vector<Complex> directDft(const std::vector<Complex>& x, int sign) {
    const std::size_t n = x.size();
    std::vector<Complex> roots(n), out(n);
    const long double pi = 3.141592653589793238462643383279503L;
    // Each root is computed from its own angle and not by repeated multiplication, which would
    // pile up rounding errors along the table.
    for (std::size_t k = 0; k < n; ++k) roots[k] = std::polar(1.0L, sign * 2 * pi * k / n);
    for (std::size_t k = 0; k < n; ++k) {
        Complex s = 0;
        // The roots repeat after n steps, so the product of the two indices is reduced modulo n
        // and one table serves all bins. The work grows with n squared, and callers use this only
        // up to 4096 points.
        for (std::size_t j = 0; j < n; ++j) s += x[j] * roots[(j * k) % n];
        out[k] = s;
    }
    return out;
}

// Relative L2 error of (re, im) against the reference.
double relativeError(const std::vector<double>& re, const std::vector<double>& im, const std::vector<Complex>& ref) {
    long double err = 0, norm = 0;
    // Errors and reference are summed over the whole transform before the division, so single bins
    // near zero do no harm. The reference must not be zero throughout.
    for (std::size_t i = 0; i < ref.size(); ++i) {
        err += std::norm(Complex(re[i], im[i]) - ref[i]);
        norm += std::norm(ref[i]);
    }
    return static_cast<double>(std::sqrt(err / norm));
}

} // namespace

TEST(Fft, MatchesDirectDftAndRoundTrips) {
    for (int e = 0; e <= 15; ++e) {
        const int n = 1 << e;
        const std::vector<double> re0 = randomValues(n, 10 + e), im0 = randomValues(n, 50 + e);
        std::vector<Complex> x(n);
        for (int i = 0; i < n; ++i) x[i] = Complex(re0[i], im0[i]);
        // Rounding errors grow with the number of stages, which is the logarithm of the length.
        // For 1024 points the bound is 2e-16 x 12 = 2.4e-15.
        const double bound = 2e-16 * (e + 2);
        for (bool inverse : {false, true}) {
            std::vector<double> re = re0, im = im0;
            fft(re.data(), im.data(), n, inverse);
            if (n <= 4096) {
                EXPECT_LT(relativeError(re, im, directDft(x, inverse ? 1 : -1)), bound) << "n " << n << " " << inverse;
            } else {
                // Spot checks of single bins keep the large lengths cheap.
                const long double pi = 3.141592653589793238462643383279503L;
                for (int k : {0, 1, 3, n / 2 - 1, n / 2, n - 7}) {
                    Complex s = 0;
                    for (int j = 0; j < n; ++j)
                        s += x[j] *
                             std::polar(1.0L, (inverse ? 2 : -2) * pi * ((static_cast<long long>(j) * k) % n) / n);
                    // One bin adds up n random terms, so its typical size and its error grow with
                    // the root of n. The bound is absolute and is scaled accordingly.
                    EXPECT_LT(std::abs(Complex(re[k], im[k]) - s), bound * std::sqrt(n) * 4) << "n " << n << " k " << k;
                }
            }
            // Neither direction of fft scales its result, so forward and inverse together return n
            // times the input. The comparison divides by n.
            fft(re.data(), im.data(), n, !inverse);
            double worst = 0;
            for (int i = 0; i < n; ++i)
                worst = std::max({worst, std::fabs(re[i] / n - re0[i]), std::fabs(im[i] / n - im0[i])});
            EXPECT_LT(worst, 4 * bound) << "round trip n " << n;
        }
    }
    double x = 0;
    // The buffer is a single double, so the refusal of a length that is no power of two has to
    // come before the data is touched.
    EXPECT_THROW(fft(&x, &x, 3, false), std::invalid_argument);
}

// Every twiddle is the correctly rounded cos or sin of its angle: within half
// a unit of a long double reference, give or take the reference's own error
// (below 16 long double units of 1; with 80 or 128 bits far below a double's
// unit). So the tables are the same whatever libm or long double a platform has.
TEST(Fft, TwiddlesAreCorrectlyRounded) {
    using LD = long double;
    constexpr int n = 1 << maxFftLog2;
    const LD pi = 3.141592653589793238462643383279503L, slack = 16 * std::numeric_limits<LD>::epsilon();
    // The reference covers one full turn in n steps, the finest division of any table. Coarser
    // tables pick their angles from it with a stride.
    std::vector<LD> cosine(n), sine(n); // of -2 pi k / n
    for (int k = 0; k < n; ++k) {
        cosine[k] = std::cos(-2 * pi * k / n);
        sine[k] = std::sin(-2 * pi * k / n);
    }
    const auto rounded = [&](double got, LD want) {
        // The distance from the value to the next larger double. A correctly rounded result is at
        // most half of it away from the true one.
        const double unit = std::nextafter(std::fabs(got), INFINITY) - std::fabs(got);
        return std::fabs(LD(got) - want) <= LD(unit) / 2 + slack;
    };
    // Describes one set of tables: the radix, how to fetch the table of a span, and which multiple
    // of the base angle belongs to each output.
    struct Table {
        const char* name;
        int radix;
        const double* (*of)(int);
        int (*exponent)(int);
    };
    const Table tables[] = {
        {"radix 4", 4, steps::fftTwiddles, [](int e) { return e; }},
        {"radix 8", 8, steps::fftTwiddles8, [](int e) { return ((e & 1) << 2) | (e & 2) | (e >> 2); }}};
    for (const Table& t : tables) {
        int misses = 0;
        // The span doubles from 1 until radix times span reaches n, which visits all tables that a
        // transform of the largest size can ask for.
        for (int m = 1; m <= n / t.radix; m *= 2) {
            const double* at = t.of(m);
            // Output 0 is not multiplied and has no entry, so counting starts at 1. The limit on
            // misses stops a broken table from flooding the log.
            for (int e = 1; e < t.radix; ++e)
                for (int j = 0; j < m && misses < 5; ++j) {
                    // The step n / (radix x span) converts the angle to an index into the
                    // reference. For radix 8, span 2, output 1 and j = 1 the exponent is 4, since
                    // radix 8 outputs come bit-reversed, and k = 4 x n / 16 = n / 4, a quarter
                    // turn.
                    const int k = t.exponent(e) * j * (n / (t.radix * m));
                    // For each output the table holds a run of m cosines followed by a run of m
                    // sines. Output 1 thus begins at 0 and m, output 2 at 2m and 3m.
                    const double c = at[(2 * e - 2) * m + j], s = at[(2 * e - 1) * m + j];
                    if (rounded(c, cosine[k]) && rounded(s, sine[k])) continue;
                    ++misses;
                    ADD_FAILURE() << t.name << " span " << m << " output " << e << " j " << j << ": " << c << ", " << s
                                  << " vs " << double(cosine[k]) << ", " << double(sine[k]);
                }
        }
    }
}

// The interleaved transforms (outer radix-8 steps from 2^9 points with eight
// lanes, 2^8 with sixteen, 2^7 with thirty-two) against the one-sequence
// transform, itself checked against direct sums: every lane of a Dif gives
// the forward transform in bit-reversed order, and a Dit takes that order.
TEST(Fft, InterleavedTransformsMatchOneSequenceAtATime) {
    struct Variant {
        const char* name;
        int lanes;
        void (*transform)(double*, double*, int);
        bool dit;
    };
    // The flag tells which side is in bit-reversed order: the output of a Dif, the input of a Dit.
    const Variant variants[] = {{"dif8", 8, fftDif8, false},
                                {"dit8", 8, fftDit8, true},
                                {"dif16", 16, fftDif16, false},
                                {"dif32", 32, fftDif32, false}};
    for (const Variant& v : variants)
        for (int e = 0; e <= 13; ++e) {
            const int n = 1 << e, lanes = v.lanes;
            const int* rev = bitReversal(e);
            std::vector<double> re = randomValues(static_cast<std::size_t>(n) * lanes, 60 + e),
                                im = randomValues(static_cast<std::size_t>(n) * lanes, 70 + e);
            // Each lane's sequence in natural order, transformed alone.
            std::vector<std::vector<double>> wantRe(lanes), wantIm(lanes);
            for (int l = 0; l < lanes; ++l) {
                wantRe[l].resize(n);
                wantIm[l].resize(n);
                for (int k = 0; k < n; ++k) {
                    // Sample k of lane l sits at k x lanes + l. For a Dit the sequence is gathered
                    // through the reversal table, so the reference transform receives it in
                    // natural order.
                    const int at = (v.dit ? rev[k] : k) * lanes + l;
                    wantRe[l][k] = re[at];
                    wantIm[l][k] = im[at];
                }
                fft(wantRe[l].data(), wantIm[l].data(), n, false);
            }
            v.transform(re.data(), im.data(), e);
            long double err = 0, norm = 0;
            for (int l = 0; l < lanes; ++l)
                for (int k = 0; k < n; ++k) {
                    // The mirror image of the gathering above: here a Dif needs the table. With 8
                    // points and 8 lanes, bin 1 of lane 3 is found at 4 x 8 + 3 = 35, because 1
                    // reversed in three bits is 4.
                    const int at = (v.dit ? k : rev[k]) * lanes + l;
                    const double dr = re[at] - wantRe[l][k], di = im[at] - wantIm[l][k];
                    err += dr * dr + di * di;
                    norm += wantRe[l][k] * wantRe[l][k] + wantIm[l][k] * wantIm[l][k];
                }
            // Both within the bound of the one-sequence test of the truth.
            EXPECT_LT(static_cast<double>(std::sqrt(err / norm)), 2 * 2e-16 * (e + 2)) << v.name << " n " << n;
        }
}

// The streaming transpose (aligned output on processors with wide vectors)
// and the fallback (any other output) move every square like transpose8.
TEST(Fft, StreamedTransposesMatchThePlainOnes) {
    struct Case {
        int count;
        std::ptrdiff_t inStride, outStride, outShift; // shift in doubles off a 64-byte boundary
    };
    // Shift 3 starts the output off a 64-byte boundary, and a stride of 68 doubles is 8.5 such
    // units, so only every second row could be aligned. These two take the fallback; a count of 0
    // must write nothing.
    const Case cases[] = {{0, 64, 64, 0},  {1, 64, 64, 0}, {3, 64, 72, 0},
                          {5, 128, 64, 0}, {4, 64, 64, 3}, {2, 64, 68, 0}};
    for (const Case& c : cases) {
        const std::vector<double> in = randomValues(static_cast<std::size_t>(c.inStride) * 6 + 64, 90);
        // Both buffers start filled with -1, and the whole of them is compared, so a write outside
        // the squares shows up too.
        AlignedDoubles streamed(static_cast<std::size_t>(c.outStride) * 6 + 72, -1.0), plain = streamed;
        transpose8Stream(in.data(), c.inStride, streamed.data() + c.outShift, c.outStride, c.count);
        transpose8(in.data(), c.inStride, plain.data() + c.outShift, c.outStride, c.count);
        EXPECT_EQ(std::vector<double>(streamed.begin(), streamed.end()),
                  std::vector<double>(plain.begin(), plain.end()))
            << c.count << " squares, strides " << c.inStride << " " << c.outStride << " shift " << c.outShift;
        if (c.count > 0) {
            // Ties the plain version to the definition of a transpose. Without it, two routines
            // sharing one mistake would agree with each other.
            EXPECT_EQ(plain[c.outShift + 8 * 2 + 5], in[8 * 5 + 2]) << "row 2 is column 2";
        }
    }
}

// Every vector variant gives the baseline's bits: the steps, the interleaved
// and streamed moves, and the threaded workspace built on them.
TEST(Fft, EveryVectorVariantGivesTheBaselineBits) {
    // Runs all the vectorised routines on fixed input and strings their results into one vector,
    // so that a single comparison covers them for each instruction set.
    const auto outputs = [] {
        std::vector<double> all;
        const auto append = [&all](const double* v, std::size_t n) { all.insert(all.end(), v, v + n); };
        struct Step {
            int lanes;
            void (*transform)(double*, double*, int);
        };
        for (const Step& step : {Step{1, fftDif}, Step{1, fftDit}, Step{8, fftDif8}, Step{8, fftDit8},
                                 Step{16, fftDif16}, Step{32, fftDif32}})
            for (int e : {0, 1, 3, 4, 7, 8, 9, 12}) {
                const std::size_t n = std::size_t{1} << e;
                std::vector<double> re = randomValues(n * step.lanes, 3 + e), im = randomValues(n * step.lanes, 4);
                step.transform(re.data(), im.data(), e);
                append(re.data(), re.size());
                append(im.data(), im.size());
            }
        const std::vector<double> in = randomValues(64 * 9, 5);
        AlignedDoubles moved(64 * 9, 0.0);
        transpose8Stream(in.data(), 64, moved.data(), 64, 9);
        append(moved.data(), moved.size());
        std::vector<std::vector<float>> rows(8, std::vector<float>(37));
        // Multiples of a quarter are exact in float and all differ, so a sample that lands in the
        // wrong lane or place changes the output.
        for (int l = 0; l < 8; ++l)
            for (int i = 0; i < 37; ++i) rows[l][i] = float(l * 37 + i) * 0.25f;
        const float* rowStarts[8];
        for (int l = 0; l < 8; ++l) rowStarts[l] = rows[l].data();
        std::vector<double> lanes(8 * 36);
        interleave8(rowStarts, 1, 36, lanes.data());
        append(lanes.data(), lanes.size());
        // A width of 1024 brings in the widest column blocks of the workspace, 32 at a time, on
        // top of the row steps.
        FFT f(1024, 64);
        const std::vector<double> re = randomValues(1024 * 64, 6), im = randomValues(1024 * 64, 7);
        f.real.assign(re.begin(), re.end());
        f.imag.assign(im.begin(), im.end());
        f.transform(false, Abort{});
        append(f.real.data(), f.real.size());
        append(f.imag.data(), f.imag.size());
        return all;
    };
    // The baseline is computed once, and the others must equal it without tolerance. Results
    // thereby do not depend on the processor a render happens to run on.
    const std::vector<double> baseline = test::withIsa(Isa::baseline, outputs);
    for (const Isa isa : test::supportedIsas()) EXPECT_TRUE(test::withIsa(isa, outputs) == baseline) << isaName(isa);
}

TEST(Fft, WorkspaceTransforms) {
    struct Shape {
        int w, h;
    };
    // Small ones take the single-thread path, the rest the threaded row and column passes.
    // Widths of 256, 512 and 1024 or more take the 8-, 16- and 32-column blocks.
    const Shape shapes[] = {{1, 1},     {8, 1},     {1, 16},   {16, 8},    {32, 64},
                            {256, 512}, {64, 2048}, {512, 32}, {1024, 16}, {4096, 4}};
    for (const Shape& s : shapes) {
        const std::size_t n = static_cast<std::size_t>(s.w) * s.h;
        FFT f(s.w, s.h);
        // A new workspace must be filled with zeros, as callers may write only a part of it.
        EXPECT_EQ(std::vector<double>(f.real.begin(), f.real.end()), std::vector<double>(n, 0.0));
        const std::vector<double> re0 = randomValues(n, 7), im0 = randomValues(n, 8);
        f.real.assign(re0.begin(), re0.end());
        f.imag.assign(im0.begin(), im0.end());
        f.transform(false, Abort{});
        // Reference: one-dimensional transforms, already checked against direct sums.
        std::vector<double> re = re0, im = im0, cr(s.h), ci(s.h);
        // The reference transforms the rows first and then the columns, copying a column to a
        // scratch vector and back because fft expects its samples side by side.
        for (int y = 0; y < s.h; ++y) fft(re.data() + y * s.w, im.data() + y * s.w, s.w, false);
        for (int x = 0; x < s.w; ++x) {
            for (int y = 0; y < s.h; ++y) cr[y] = re[y * s.w + x], ci[y] = im[y * s.w + x];
            fft(cr.data(), ci.data(), s.h, false);
            for (int y = 0; y < s.h; ++y) re[y * s.w + x] = cr[y], im[y * s.w + x] = ci[y];
        }
        double worst = 0, scale = 0;
        for (std::size_t i = 0; i < n; ++i) {
            worst = std::max({worst, std::fabs(f.real[i] - re[i]), std::fabs(f.imag[i] - im[i])});
            scale = std::max({scale, std::fabs(re[i]), std::fabs(im[i])});
        }
        EXPECT_LT(worst, 1e-14 * scale) << s.w << "x" << s.h;
        // Unlike fft, the workspace's inverse already divides by the number of samples, so the
        // values are compared with the input directly.
        f.transform(true, Abort{});
        worst = 0;
        for (std::size_t i = 0; i < n; ++i)
            worst = std::max({worst, std::fabs(f.real[i] - re0[i]), std::fabs(f.imag[i] - im0[i])});
        EXPECT_LT(worst, 1e-14) << "round trip " << s.w << "x" << s.h;
    }
    // A malformed size is a wrong argument, not a lack of memory.
    EXPECT_THROW(FFT(3, 4), std::invalid_argument);
}

TEST(Fft, ConcurrentTransformsShareOneSetup) {
    const auto work = [](unsigned seed) {
        std::vector<double> all;
        // Goes through all lengths up to 8192, with odd exponents inverse, so that threads
        // starting together are likely to need the same tables at the same time.
        for (int e = 0; e <= 13; ++e) {
            std::vector<double> re = randomValues(1u << e, seed + e), im = randomValues(1u << e, seed + 99 + e);
            fft(re.data(), im.data(), 1 << e, e % 2 == 1);
            all.insert(all.end(), re.begin(), re.end());
            all.insert(all.end(), im.begin(), im.end());
        }
        return all;
    };
    // Sized before the threads start, so each of them writes to its own slot and the vector does
    // not move beneath them.
    std::vector<std::vector<double>> results(4);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = work(t * 1000); });
    for (std::thread& t : threads) t.join();
    // The same work is repeated on one thread and must match exactly; a table read before it was
    // complete would show as a difference.
    for (unsigned t = 0; t < 4; ++t) EXPECT_EQ(results[t], work(t * 1000)) << "thread " << t;
}

// ---------------------------------------------------------------- convolution

namespace {

Kernel makeKernel(int rx, int ry, unsigned seed, bool symmetric) {
    Kernel k;
    k.rx = rx;
    k.ry = ry;
    const int w = 2 * rx + 1, h = 2 * ry + 1;
    const std::vector<double> r = randomValues(static_cast<std::size_t>(w) * h, seed, 0.0, 1.0);
    k.values.resize(r.size());
    // Symmetric here means unchanged by a half turn: tap i equals the tap as far from the end. In
    // a 3 x 3 kernel, taps 0 and 8 are equal, but 0 and 2 generally are not, so this does not
    // reach the shortcut for mirrored kernels.
    for (std::size_t i = 0; i < r.size(); ++i)
        k.values[i] = static_cast<float>(symmetric ? r[std::min(i, r.size() - 1 - i)] : r[i]);
    double sum = 0;
    for (float v : k.values) sum += v;
    k.gain = static_cast<float>(sum);
    return k;
}

std::vector<float> directConvolution(const std::vector<float>& s, int w, int h, const Kernel& k, Boundary boundary) {
    std::vector<float> out(s.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            long double sum = 0;
            for (int dy = -k.ry; dy <= k.ry; ++dy)
                for (int dx = -k.rx; dx <= k.rx; ++dx) {
                    // The offsets are subtracted, as convolution demands. Adding them would give a
                    // correlation, which differs as soon as the kernel lacks symmetry.
                    int sx = x - dx, sy = y - dy;
                    // Extending repeats the nearest edge sample by clamping. The other boundary is
                    // black, where a position outside adds nothing.
                    if (boundary == boundaryExtend) {
                        sx = std::clamp(sx, 0, w - 1);
                        sy = std::clamp(sy, 0, h - 1);
                    } else if (sx < 0 || sx >= w || sy < 0 || sy >= h) {
                        continue;
                    }
                    sum += static_cast<long double>(k.values[(dy + k.ry) * (2 * k.rx + 1) + dx + k.rx]) *
                           s[static_cast<std::size_t>(sy) * w + sx];
                }
            out[static_cast<std::size_t>(y) * w + x] = static_cast<float>(sum);
        }
    return out;
}

std::vector<float> randomPlane(int w, int h, unsigned seed) {
    const std::vector<double> r = randomValues(static_cast<std::size_t>(w) * h, seed, 0.0, 1.0);
    return std::vector<float>(r.begin(), r.end());
}

// Convolves source with `used` through the transforms and expects what direct
// sums with `reference` give, within 4e-7 of the peak, at either boundary.
void expectDirectSums(const std::vector<float>& source, int w, int h, const Kernel& used, const Kernel& reference,
                      const std::string& name) {
    // The used kernel and the reference may differ, which lets the folding test compare a small
    // kernel with the large one it stands for.
    for (Boundary boundary : allBoundaries) {
        std::vector<float> out;
        convolveFFT(source, out, w, h, used, boundary, Abort{});
        const std::vector<float> ref = directConvolution(source, w, h, reference, boundary);
        ASSERT_EQ(out.size(), ref.size()) << name;
        float worst = 0, peak = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            worst = std::max(worst, std::fabs(out[i] - ref[i]));
            peak = std::max(peak, std::fabs(ref[i]));
        }
        EXPECT_LT(worst, 4e-7f * peak) << name << ", boundary " << test::nameOf(boundary);
    }
}

} // namespace

TEST(Convolve, TilePlans) {
    struct Case {
        int w, h, r, tw, th, across, down;
    };
    // A tile yields its size less twice the radius. For radius 257 that is 2048 - 514 = 1534, so
    // 3840 needs 3 tiles and 2160 needs 2. For 116 a width of 4096 leaves 3864 and covers the
    // plane in one.
    const Case cases[] = {
        {3840, 2160, 257, 2048, 2048, 3, 2}, {3840, 2160, 155, 1024, 1024, 6, 4}, {3840, 2160, 116, 4096, 1024, 1, 3},
        {1920, 1080, 129, 1024, 1024, 3, 2}, {100, 100, 3, 128, 128, 1, 1},       {7680, 4320, 257, 2048, 2048, 6, 3},
        {300, 200, 5, 128, 128, 3, 2},
    };
    for (const Case& c : cases) {
        const TilePlan plan = planTiles(c.w, c.h, c.r, c.r);
        EXPECT_EQ(plan.tileWidth, c.tw) << c.w << "x" << c.h << " r " << c.r;
        EXPECT_EQ(plan.tileHeight, c.th) << c.w << "x" << c.h << " r " << c.r;
        EXPECT_EQ(plan.across, c.across) << c.w << "x" << c.h << " r " << c.r;
        EXPECT_EQ(plan.down, c.down) << c.w << "x" << c.h << " r " << c.r;
    }
    // At 16352 the two margins take 32704 and leave 64 of the largest extent, 32768. One more
    // sample of radius would leave 62, and the plan is refused.
    EXPECT_THROW(planTiles(100, 100, 16353, 3), std::runtime_error) << "smallest tile above 32768";
    EXPECT_NO_THROW(planTiles(100, 100, 16352, 3));
}

TEST(Convolve, MatchesDirectSums) {
    struct Case {
        const char* name;
        int w, h, rx, ry;
        bool symmetric;
    };
    // Tiles are transformed two at a time, so both parities matter: 300 x 200 with radius 5 is cut
    // into 3 x 2 tiles, which pair up, while the next case leaves one without a partner.
    const Case cases[] = {
        {"one tile", 37, 23, 3, 2, true},
        {"kernel wider than plane", 10, 7, 12, 9, true},
        {"tiles in pairs", 300, 200, 5, 5, true},
        {"odd tile count", 300, 110, 5, 4, true},
        {"asymmetric kernel", 150, 90, 4, 6, false},
        {"one row", 70, 1, 6, 0, true},
    };
    for (const Case& c : cases) {
        const Kernel k = makeKernel(c.rx, c.ry, 4, c.symmetric);
        expectDirectSums(randomPlane(c.w, c.h, 3), c.w, c.h, k, k, c.name);
    }
}

// Kernels even in x and in y, as radial ones are, take the shortcut that
// transforms two kernel rows, then two columns, in one complex transform;
// sizes down to a tile of eight (a lone row group and a lone column block).
TEST(Convolve, MirroredKernelsMatchDirectSums) {
    struct Case {
        const char* name;
        int w, h, rx, ry;
    };
    const Case cases[] = {
        {"one sample", 1, 1, 0, 0},         {"smallest tile", 5, 3, 1, 1},
        {"one tile", 37, 23, 3, 2},         {"kernel wider than plane", 10, 7, 12, 9},
        {"tiles in pairs", 300, 200, 5, 5}, {"odd tile count", 300, 110, 5, 4},
        {"one row", 70, 1, 6, 0},           {"one column", 1, 90, 0, 7},
        {"wide and flat", 130, 9, 11, 1},
    };
    for (const Case& c : cases) {
        Kernel k;
        k.rx = c.rx;
        k.ry = c.ry;
        const int kw = 2 * c.rx + 1;
        // Only one quadrant is random, indexed by the absolute offsets, so the kernel is even in x
        // and in y to the last bit. That is stricter than the half-turn symmetry of makeKernel.
        const std::vector<double> r = randomValues(static_cast<std::size_t>(c.rx + 1) * (c.ry + 1), 12, 0.0, 1.0);
        k.values.resize(static_cast<std::size_t>(kw) * (2 * c.ry + 1));
        for (int y = -c.ry; y <= c.ry; ++y)
            for (int x = -c.rx; x <= c.rx; ++x)
                k.values[static_cast<std::size_t>(y + c.ry) * kw + x + c.rx] =
                    static_cast<float>(r[static_cast<std::size_t>(std::abs(y)) * (c.rx + 1) + std::abs(x)]);
        // The taps do not add up to 1, but the comparison uses the taps alone. What counts is that
        // the gain is not zero, for which convolveFFT returns zeros.
        k.gain = 1.0f;
        expectDirectSums(randomPlane(c.w, c.h, 13), c.w, c.h, k, k, c.name);
    }
}

// Taps beyond the plane's size gather only edge samples (or black): folded
// onto the last kept tap they give the same convolution with a far smaller
// kernel. This is how kernels larger than a small frame are built.
Kernel foldKernel(const Kernel& k, int fx, int fy) {
    Kernel out;
    out.rx = std::min(k.rx, fx);
    out.ry = std::min(k.ry, fy);
    out.gain = k.gain;
    out.values.assign(static_cast<std::size_t>(2 * out.rx + 1) * (2 * out.ry + 1), 0.0f);
    for (int dy = -k.ry; dy <= k.ry; ++dy)
        for (int dx = -k.rx; dx <= k.rx; ++dx) {
            // Callers pass the plane's size as the limit, and w is the smallest that works: an
            // offset of w or more leaves the plane from every x. Folding onto w - 1 would hit
            // sample 0 from the last column, which is wrong with a black surround.
            const int x = std::clamp(dx, -out.rx, out.rx), y = std::clamp(dy, -out.ry, out.ry);
            out.values[static_cast<std::size_t>((y + out.ry) * (2 * out.rx + 1) + x + out.rx)] +=
                k.values[static_cast<std::size_t>((dy + k.ry) * (2 * k.rx + 1) + dx + k.rx)];
        }
    return out;
}

TEST(Convolve, KernelFoldedToThePlaneSizeGivesTheSameResult) {
    const int w = 10, h = 7;
    const std::vector<float> source = randomPlane(w, h, 5);
    const Kernel k = makeKernel(23, 16, 6, true);
    // The kernel of 47 x 33 taps shrinks to 21 x 15 and must still match direct sums with the full
    // one.
    expectDirectSums(source, w, h, foldKernel(k, w, h), k, "folded 23 x 16 on 10 x 7");
}

TEST(Convolve, SingleSampleGivesTheTapsAndExactZerosBeyond) {
    // The lit box is found in blocks of rows: samples on the first and last
    // row of a block, on short planes and on planes tall enough for threads.
    struct Case {
        int w, h, x0, y0;
    };
    // Rows 15 and 511 are the last of a group of sixteen, 16 and 528 the first. The halo of 7 by 5
    // stays inside the plane in all cases, down to row 599 for the last, so both boundaries must
    // give the same picture.
    const Case cases[] = {{300, 200, 140, 90}, {300, 200, 8, 15},  {300, 200, 291, 16},
                          {64, 600, 30, 511},  {64, 600, 30, 528}, {64, 600, 30, 594}};
    const Kernel k = makeKernel(7, 5, 9, true);
    for (const Case& c : cases) {
        // The output starts with the wrong length and stale values, so the call has to resize and
        // overwrite it.
        std::vector<float> source(static_cast<std::size_t>(c.w) * c.h, 0.0f), out(5, 9.0f);
        source[static_cast<std::size_t>(c.y0) * c.w + c.x0] = 4.0f;
        for (Boundary boundary : allBoundaries) {
            convolveFFT(source, out, c.w, c.h, k, boundary, Abort{});
            ASSERT_EQ(out.size(), source.size());
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    const float v = out[static_cast<std::size_t>(y) * c.w + x];
                    const int dx = x - c.x0, dy = y - c.y0;
                    if (std::abs(dx) <= k.rx && std::abs(dy) <= k.ry) {
                        const float tap = k.values[(dy + k.ry) * (2 * k.rx + 1) + dx + k.rx];
                        ASSERT_NEAR(v, 4.0f * tap, 1e-6f) << x << "," << y << " case " << c.x0 << "," << c.y0;
                    } else {
                        // Exact zero, not merely small: rounding noise of the transforms must not
                        // show as light outside the lit box.
                        ASSERT_EQ(v, 0.0f)
                            << "light beyond the halo at " << x << "," << y << " case " << c.x0 << "," << c.y0;
                    }
                }
        }
    }
}

TEST(Convolve, EdgesAndShortcuts) {
    const int w = 40, h = 30;
    const Kernel k = makeKernel(6, 4, 5, true);
    const std::vector<float> uniform(static_cast<std::size_t>(w) * h, 0.5f);
    std::vector<float> out;
    convolveFFT(uniform, out, w, h, k, boundaryExtend, Abort{});
    for (float v : out) ASSERT_NEAR(v, 0.5f * k.gain, 1e-5f) << "extended edges keep a uniform plane uniform";
    convolveFFT(uniform, out, w, h, k, boundaryBlack, Abort{});
    // The corner is reached by 7 x 5 of the 13 x 9 taps, about 30 percent, so it falls to roughly
    // 0.15 of the gain against 0.5 inside.
    EXPECT_LT(out[0], 0.3f * k.gain) << "a black surround darkens the corner";
    // Column 20 and row 15 lie farther from the edges than the kernel reaches, so the surround has
    // no effect there.
    EXPECT_NEAR(out[15 * w + 20], 0.5f * k.gain, 1e-5f);

    // In place equals separate vectors.
    std::vector<float> plane = randomPlane(w, h, 11), separate;
    convolveFFT(plane, separate, w, h, k, boundaryExtend, Abort{});
    // With vectors, source and result may be the same object, and the outcome must equal the
    // separate one bit for bit.
    convolveFFT(plane, plane, w, h, k, boundaryExtend, Abort{});
    EXPECT_EQ(plane, separate);

    // Zero gain and an all-zero plane give zeros of the right size.
    std::vector<float> garbage(3, 7.0f);
    // A default kernel has no gain. The output of three stale values must come back at the plane's
    // size and filled with zeros.
    convolveFFT(randomPlane(w, h, 1), garbage, w, h, Kernel{}, boundaryExtend, Abort{});
    EXPECT_EQ(garbage, std::vector<float>(static_cast<std::size_t>(w) * h, 0.0f));
    garbage.assign(3, 7.0f);
    convolveFFT(std::vector<float>(static_cast<std::size_t>(w) * h, 0.0f), garbage, w, h, k, boundaryBlack, Abort{});
    EXPECT_EQ(garbage, std::vector<float>(static_cast<std::size_t>(w) * h, 0.0f));

    // Malformed input.
    std::vector<float> untouched{1.0f};
    // Case 0 passes a width of zero, case 1 a source one sample short, and case 2 a kernel lacking
    // a tap. Refusal must come before the output is changed.
    for (int bad : {0, 1, 2}) {
        Kernel broken = k;
        if (bad == 2) broken.values.pop_back();
        const std::vector<float> src(bad == 1 ? 99 : 100, 1.0f);
        EXPECT_THROW(convolveFFT(src, untouched, bad == 0 ? 0 : 10, 10, broken, boundaryExtend, Abort{}),
                     std::invalid_argument)
            << bad;
        EXPECT_EQ(untouched, std::vector<float>{1.0f}) << bad;
    }
    // Planes the caller owns are read while the result is written: one may
    // not be the other.
    std::vector<float> owned = randomPlane(w, h, 2);
    EXPECT_THROW(convolveFFT(owned.data(), owned.data(), w, h, k, boundaryExtend, Abort{}), std::invalid_argument);
}

// A non-finite sample spoils only the transform of its own tile: tiles whose
// input does not reach it are never paired with it and stay exact.
TEST(Convolve, NonFiniteSamplesStayInTheirTile) {
    const int w = 300, h = 200, x0 = 10, y0 = 12;
    const Kernel k = makeKernel(5, 5, 31, true);
    // The first tile yields 128 - 10 = 118 columns and reads 5 more, hence columns up to 122. The
    // thresholds of 118 below rest on this plan.
    ASSERT_EQ(planTiles(w, h, k.rx, k.ry).tileWidth, 128) << "the first tile's input ends at x = 122";
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        for (Boundary boundary : allBoundaries) {
            std::vector<float> source = randomPlane(w, h, 32);
            source[static_cast<std::size_t>(y0) * w + x0] = bad;
            std::vector<float> out;
            convolveFFT(source, out, w, h, k, boundary, Abort{});
            // The reference is taken with zero in place of the bad sample. It is consulted only
            // where that sample has no influence, so the substitute does not matter.
            source[static_cast<std::size_t>(y0) * w + x0] = 0.0f;
            const std::vector<float> ref = directConvolution(source, w, h, k, boundary);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float v = out[static_cast<std::size_t>(y) * w + x];
                    // Under the kernel's footprint the result must be non-finite, since hiding a
                    // bad sample would be wrong as well. The remainder of the first tile may turn
                    // out either way and is not checked.
                    if (std::abs(x - x0) <= k.rx && std::abs(y - y0) <= k.ry) {
                        ASSERT_FALSE(std::isfinite(v)) << x << "," << y << " boundary " << test::nameOf(boundary);
                    } else if (x >= 118 || y >= 118) {
                        ASSERT_NEAR(v, ref[static_cast<std::size_t>(y) * w + x], 4e-7f * k.gain)
                            << x << "," << y << " boundary " << test::nameOf(boundary);
                    }
                }
        }
}

// One workspace through a sequence of sizes, kernels and boundaries gives
// what separate calls give, whatever the previous call left in it.
TEST(Convolve, SharedWorkspaceMatchesSeparateCalls) {
    struct Case {
        int w, h, rx, ry;
        bool symmetric, nonFinite;
    };
    // Sizes shrink and grow again, and plain planes follow ones with a NaN, so leftovers of a
    // larger or spoiled run would come to light.
    const Case cases[] = {
        {300, 200, 5, 5, true, false}, {37, 23, 3, 2, true, false},   {150, 90, 4, 6, false, false},
        {300, 110, 5, 4, true, true},  {10, 7, 12, 9, true, false},   {70, 1, 6, 0, true, false},
        {300, 200, 5, 5, false, true}, {301, 199, 7, 3, true, false},
    };
    // Declared outside both loops, so it also carries its contents from one boundary to the next.
    ConvolutionWorkspace workspace;
    for (Boundary boundary : allBoundaries)
        for (const Case& c : cases) {
            std::vector<float> source = randomPlane(c.w, c.h, 41);
            if (c.nonFinite) source[source.size() / 3] = std::numeric_limits<float>::quiet_NaN();
            const Kernel k = makeKernel(c.rx, c.ry, 42, c.symmetric);
            std::vector<float> separate, shared;
            convolveFFT(source, separate, c.w, c.h, k, boundary, Abort{});
            convolveFFT(source, shared, c.w, c.h, k, boundary, Abort{}, &workspace);
            ASSERT_EQ(shared.size(), separate.size());
            // NaN does not equal itself, so a pair of NaN is accepted explicitly. Everywhere else
            // the values must be identical.
            for (std::size_t i = 0; i < shared.size(); ++i)
                ASSERT_TRUE(shared[i] == separate[i] || (std::isnan(shared[i]) && std::isnan(separate[i])))
                    << c.w << "x" << c.h << " at " << i << " boundary " << test::nameOf(boundary);
        }
}

TEST(Convolve, CancelsAtEveryPoll) {
    const int w = 300, h = 200;
    const std::vector<float> source = randomPlane(w, h, 21);
    const Kernel k = makeKernel(5, 5, 22, true);
    std::vector<float> out;
    int total = 0;
    // A first run without a stop counts the polls, so that the stops tried below are spread over
    // the length of the work.
    convolveFFT(source, out, w, h, k, boundaryExtend, [&] { return ++total, false; });
    const std::vector<float> expected = out;
    // Threaded passes poll a varying number of times, so late stops may find the work done.
    for (int stopAt = 1; stopAt <= total; stopAt += std::max(1, total / 23)) {
        int calls = 0;
        try {
            convolveFFT(source, out, w, h, k, boundaryExtend, [&] { return ++calls >= stopAt; });
            // Finishing without Cancelled is acceptable only if this run polled fewer times than
            // stopAt. That cannot happen within the first h + 1 polls, whose number does not vary.
            EXPECT_GT(stopAt, h + 1) << "the row scan alone polls this often";
            EXPECT_LT(calls, stopAt);
            EXPECT_EQ(out, expected) << stopAt;
        } catch (const Cancelled&) {
            // Once the callback has answered true it must not be asked again, so the count stands
            // exactly at the stop.
            EXPECT_EQ(calls, stopAt) << "polled again after cancelling";
        }
    }
    // After all the broken runs a complete one must still give the first result, so cancelling
    // leaves no damage in the state that is kept between calls.
    convolveFFT(source, out, w, h, k, boundaryExtend, Abort{});
    EXPECT_EQ(out, expected);
}
