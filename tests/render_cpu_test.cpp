// The CPU render pipeline: paths, windows, mattes, failures and aborts that
// leave the host's pixels alone, determinism across thread counts, and a
// golden scene that notices any change to the look.
//
// Regenerate the golden images after an intended look change with
//   BRENIT_UPDATE_GOLDEN=1 ./render_cpu_test --gtest_filter='Golden*'
// and commit tests/golden/render_cpu.exr with the change.
#include "engine/Grain.h"
#include "engine/Transport.h"
#include "golden_scene.h"
#include "isa_variants.h"
#include "mode_sweep.h"
#include "model_bound.h"
#include "origins.h"
#include "pixel_bits.h"

#include <gtest/gtest.h>

#if BRENIT_GOLDEN_WRITER
#include <OpenImageIO/imageio.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
// windows.h otherwise defines min and max as macros, which would break the std::max and
// std::numeric_limits calls below.
#define NOMINMAX 1
#include <windows.h>

#include <bit>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace brenit;

namespace {

using LD = long double;

// Used both as pixel data that must survive a copy and as a geometry factor that must be refused.
// NaN compares unequal to itself, so tests that may meet it compare bits or call std::isnan.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::Plate;

using test::sameBits;
using test::show;

// The tests below rely on this frame being 48 pixels wide: one indexes its rows with a literal 48,
// and the matte test splits it at column 34.
const Rect kFrame = test::goldenFrame;

// Every geometry here starts with its three factors at 1; a case that needs a bad or stretched one
// changes pixelAspect or scaleY afterwards.
Geometry geometryOf(Rect frame) { return Geometry{frame, 1.0f, 1.0f, 1.0f}; }

// The golden scene (golden_scene.h) in host-like memory.
Plate scene(Rect frame = kFrame, bool topDown = false) {
    // Four components per pixel. The painter only calls back with coordinates and a colour, so the
    // plate alone decides how rows are stored, and the same picture can be had either way up.
    Plate p(frame, 4, topDown);
    test::paintScene(frame, [&p](int x, int y, Pixel v) { p.set(x, y, v); });
    return p;
}

// Halos big enough to see in a 48-pixel frame.
Params visible() {
    Params p;
    p.size = 8.0f;
    return p;
}

// Output plate filled by poison() before the render. Tests copy output.store at that point, so
// that a pixel the render should have left alone can be compared with what was there before.
struct Render {
    Plate output;
    explicit Render(Rect bounds) : output(bounds) { output.poison(); }
};

// Copies r row by row with y rising, going through readPixel. The result therefore doesn't depend
// on the image's row order or origin, and two renders stored differently can be compared directly.
std::vector<Pixel> pixelsOf(const Image& image, Rect r) {
    std::vector<Pixel> out;
    for (int y = r.y1; y < r.y2; ++y)
        for (int x = r.x1; x < r.x2; ++x) out.push_back(readPixel(image, x, y));
    return out;
}

// Compares bytes rather than floats: a NaN equals a NaN with the same bits, and 0.0 differs from
// -0.0. Float equality would answer the other way in both cases. The size test comes first so that
// memcmp can't run past the shorter vector.
bool samePixels(const std::vector<Pixel>& a, const std::vector<Pixel>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Pixel)) == 0;
}

// The window and the geometry's frame are both `frame`, so the whole output is rendered. Tests of
// smaller windows call renderCPU themselves. With the empty abort, the render can't be cancelled.
Plate renderOf(const Plate& source, const Image* matte, Params params, Rect frame = kFrame) {
    Render r(frame);
    renderCPU(source.image, r.output.image, matte, frame, geometryOf(frame), params, {});
    // The move has to be spelled out: output is a member of the local r, and a return statement
    // moves implicitly only from a whole local object.
    return std::move(r.output);
}

// The processors the engine counts as its thread budget: this thread's (and
// so its workers') on Linux, the process's on Windows.
#if defined(__linux__)
using Processors = cpu_set_t;
bool getProcessors(Processors& set) { return sched_getaffinity(0, sizeof set, &set) == 0; }
bool setProcessors(const Processors& set) { return sched_setaffinity(0, sizeof set, &set) == 0; }
int countOf(const Processors& set) { return CPU_COUNT(&set); }
// Takes the lowest-numbered processors of the allowed set. With 2, 3 and 5 allowed and a count of
// 2, the result is {2, 3}. Starting from `all` matters, because processor 0 may not be open to
// this thread.
Processors firstOf(const Processors& all, int count) {
    Processors some;
    CPU_ZERO(&some);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < count; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            ++taken;
        }
    return some;
}
#elif defined(_WIN32)
using Processors = DWORD_PTR;
bool getProcessors(Processors& set) {
    // The call fills two masks and needs a place for both; the system-wide one is not used.
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &set, &system) != 0;
}
bool setProcessors(const Processors& set) { return SetProcessAffinityMask(GetCurrentProcess(), set) != 0; }
int countOf(const Processors& set) { return std::popcount(std::uint64_t(set)); }
Processors firstOf(Processors all, int count) {
    Processors some = 0;
    // `~all + 1` is the two's complement negation, so the & leaves just the lowest set bit, and
    // `all &= all - 1` then clears it for the next round. With all = 1100 in binary, the first
    // round adds 0100 and leaves 1000.
    for (; count > 0 && all != 0; --count, all &= all - 1) some |= all & (~all + 1); // the lowest one left
    return some;
}
#endif

#if defined(__linux__) || defined(_WIN32)
// Runs fn with the engine limited to `count` processors.
bool withProcessors(int count, const std::function<void()>& fn) {
    Processors all;
    // A false return means that fn never ran, so a caller has to check it before trusting results
    // that fn was to produce. A return of true says only that fn ran: an ASSERT that fails inside
    // fn just leaves fn.
    if (!getProcessors(all) || countOf(all) < count) return false;
    if (!setProcessors(firstOf(all, count))) return false;
    try {
        fn();
    } catch (...) {
        // The full mask has to come back on this path as well, or a throwing fn would leave the
        // later tests in this process confined to the reduced set.
        setProcessors(all);
        throw;
    }
    setProcessors(all);
    return true;
}

// An unreadable mask counts as one processor, which makes the thread-count test skip instead of
// failing.
int processors() {
    Processors all;
    return getProcessors(all) ? countOf(all) : 1;
}
#else
// On other platforms fn is not run at all. The abort test then skips on the false result, and the
// thread-count test skips earlier because processors() is 1.
bool withProcessors(int, const std::function<void()>&) { return false; }
int processors() { return 1; }
#endif

} // namespace

// ---- failures and aborts ----

TEST(RenderCPU, FailuresLeaveTheOutputUntouched) {
    Plate source = scene();
    // Gives the huge images below a non-null address, since a null one is refused as an invalid
    // layout. Four floats are enough only because both of those cases must fail before any pixel
    // is read.
    float dummy[4] = {};
    struct Case {
        const char* name;
        // Each setup spoils the arguments of an otherwise valid call, taken in the order source,
        // output, matte, geometry, parameters, abort. The message is compared as a whole, so
        // rewording an error in the engine means changing it here too.
        std::function<void(Image& source, Image& output, Image& matte, Geometry& g, Params& p, Abort& a)> setup;
        const char* message; // null: Cancelled
    } cases[] = {
        {"null source", [](Image& s, Image&, Image&, Geometry&, Params&, Abort&) { s.data = nullptr; },
         "Unsupported or invalid float image layout"},
        {"short output rows", [](Image&, Image& o, Image&, Geometry&, Params&, Abort&) { o.rowBytes -= 4; },
         "Unsupported or invalid float image layout"},
        {"three-component matte", [](Image&, Image&, Image& m, Geometry&, Params&, Abort&) { m.components = 3; },
         "Unsupported or invalid float image layout"},
        {"one-component source", [](Image& s, Image&, Image&, Geometry&, Params&, Abort&) { s.components = 1; },
         "Source and output must be float RGBA"},
        {"one-component output", [](Image&, Image& o, Image&, Geometry&, Params&, Abort&) { o.components = 1; },
         "Source and output must be float RGBA"},
        {"frame beyond the source", [](Image&, Image&, Image&, Geometry& g, Params&, Abort&) { g.frame.x2 += 1; },
         "Host supplied an incomplete source region; full-frame transport requires the whole source."},
        {"empty frame", [](Image&, Image&, Image&, Geometry& g, Params&, Abort&) { g.frame.y2 = g.frame.y1; },
         "Host supplied an incomplete source region; full-frame transport requires the whole source."},
        {"grain geometry",
         [](Image&, Image&, Image&, Geometry& g, Params& p, Abort&) {
             // Grain is switched on because the expected message belongs to the grain footprint.
             // The next case leaves grain at its default and expects the kernel's message for its
             // bad scale.
             g.pixelAspect = kNaN;
             p.grain = 0.3f;
         },
         "Invalid grain geometry"},
        {"kernel geometry", [](Image&, Image&, Image&, Geometry& g, Params&, Abort&) { g.scaleY = 0.0f; },
         "Invalid image geometry"},
        {"2^27 pixels pass the budget",
         [&](Image& s, Image&, Image&, Geometry& g, Params& p, Abort&) {
             // Never read: the grain footprint fails right after the budget.
             s = Image{dummy, Rect{0, 0, 16384, 8192}, 16384 * 16, 4};
             // 16384 x 8192 is 2^14 x 2^13 = 2^27 pixels. The frame is set to the new bounds so
             // that the source region counts as complete, and the NaN makes the grain check stop
             // the render once the budget has been passed.
             g = Geometry{s.bounds, kNaN, 1.0f, 1.0f};
             p.grain = 0.3f;
         },
         "Invalid grain geometry"},
        {"one row more fails it",
         [&](Image& s, Image&, Image&, Geometry& g, Params&, Abort&) {
             // One more row gives 2^27 + 16384 pixels. The geometry is valid this time, which
             // leaves the budget as the reason to fail.
             s = Image{dummy, Rect{0, 0, 16384, 8193}, 16384 * 16, 4};
             g = Geometry{s.bounds, 1.0f, 1.0f, 1.0f};
         },
         "Image exceeds the development memory budget"},
        {"abort at once", [](Image&, Image&, Image&, Geometry&, Params&, Abort& a) { a = [] { return true; }; },
         nullptr},
        {"abort on identity",
         [](Image&, Image&, Image&, Geometry&, Params& p, Abort& a) {
             // A mix of 0 takes the path that just copies the source. The abort lets two polls
             // pass and answers true on the third, keeping its count inside the lambda, hence
             // `mutable`. The copying path must therefore poll at least three times, or the render
             // completes and the case fails.
             p.mix = 0.0f;
             a = [n = 0]() mutable { return ++n == 3; };
         },
         nullptr},
    };
    for (const Case& c : cases) {
        Render r(kFrame);
        // Snapshot of the whole store, not only of the pixels in the frame. The later == compares
        // floats, so it could never succeed if poison() filled the store with NaN.
        const std::vector<float> before = r.output.store;
        Plate matte(kFrame, 1);
        // These are copies of the image descriptors, while the pixels stay shared with the plates.
        // A setup can thus null a pointer or change a stride without spoiling the next case.
        Image s = source.image, o = r.output.image, m = matte.image;
        Geometry g = geometryOf(kFrame);
        Params p = visible();
        Abort a;
        c.setup(s, o, m, g, p, a);
        try {
            renderCPU(s, o, &m, kFrame, g, p, a);
            ADD_FAILURE() << "case: " << c.name << " rendered";
        } catch (const Cancelled&) {
            // A null message in the table stands for a cancellation, so a case that expected an
            // error text fails here.
            EXPECT_EQ(c.message, nullptr) << "case: " << c.name << " was cancelled";
        } catch (const std::exception& e) {
            // When a case expected a cancellation but got an error, its null message is replaced
            // by "(cancelled)", so the failure shows both sides as text.
            EXPECT_STREQ(e.what(), c.message ? c.message : "(cancelled)") << "case: " << c.name;
        }
        EXPECT_TRUE(r.output.store == before) << "case: " << c.name << " wrote to the output";
    }
}

TEST(RenderCPU, AbortAtAnyPollLeavesTheOutputUntouched) {
    // One processor makes the number of polls repeatable.
    Plate source = scene();
    Plate wide = scene(Rect{0, 0, 40, 3});
    struct Case {
        const char* name;
        const Plate& source;
        Rect frame;
        Params params;
    };
    // Sends light and adds grain, so the polls of both stages are among those tried below.
    Params transport = visible();
    transport.grain = 0.4f;
    transport.grainSize = 4.0f;
    // An amount of 0 drops the transport stage and leaves grain as the effect, which gives the
    // render a different sequence of polls.
    Params plain;
    plain.amount = 0.0f;
    plain.grain = 0.4f;
    Params precomputed; // 40 pixels wide: footprints of 60 cells are precomputed
    precomputed.grain = 0.4f;
    const Case cases[] = {{"transport", source, kFrame, transport},
                          {"no transport", source, kFrame, plain},
                          {"precomputed grain", wide, Rect{0, 0, 40, 3}, precomputed}};
    for (const Case& c : cases) {
        const bool ran = withProcessors(1, [&] {
            Render warm(c.frame); // kernels cached, so every run polls alike
            renderCPU(c.source.image, warm.output.image, nullptr, c.frame, geometryOf(c.frame), c.params, {});
            int total = 0;
            Render counted(c.frame);
            // The abort only counts: total rises from 1, so `++total < 0` is never true and the
            // render completes. That count is the range of polls from which the stops below are
            // chosen.
            renderCPU(c.source.image, counted.output.image, nullptr, c.frame, geometryOf(c.frame), c.params,
                      [&] { return ++total < 0; });
            // A fatal assertion here leaves only the lambda. withProcessors still returns true,
            // and the loop goes on to the next case.
            ASSERT_GT(total, 3) << "case: " << c.name;
            std::vector<int> stops;
            // Spreads about 40 stops over the run instead of trying every poll. With total = 200
            // the step is 5, giving 1, 6, ... 196; below 80 polls the step is 1 and each poll is
            // tried.
            for (int s = 1; s <= total; s += std::max(1, total / 40)) stops.push_back(s);
            // The last three polls are added whatever the step, since a render that began writing
            // its output too early would be caught there. Repeating a stop already in the list
            // does no harm.
            for (int s = std::max(1, total - 2); s <= total; ++s) stops.push_back(s);
            for (const int stopAt : stops) {
                Render r(c.frame);
                const std::vector<float> before = r.output.store;
                int calls = 0;
                // The abort keeps answering true once stopAt is reached, so a later poll can't
                // contradict the first. Since stopAt also takes the value total, even the final
                // poll must come before the first write to the output.
                EXPECT_THROW(renderCPU(c.source.image, r.output.image, nullptr, c.frame, geometryOf(c.frame), c.params,
                                       [&] { return ++calls >= stopAt; }),
                             Cancelled)
                    << "case: " << c.name << " stop at poll " << stopAt << " of " << total;
                EXPECT_TRUE(r.output.store == before) << "case: " << c.name << " stop at poll " << stopAt;
            }
        });
        if (!ran) GTEST_SKIP() << "cannot limit the processors of this thread";
    }
}

// ---- paths and windows ----

TEST(RenderCPU, IdentityCopiesTheWindowBitForBit) {
    // The source covers only part of the frame and is stored top-down; the
    // identity path needs neither the frame nor the budget.
    const Rect partial{20, 10, 50, 30};
    Plate source(partial, 4, true, 3);
    // Values that arithmetic would disturb: a NaN green, a negative blue, and an alpha of 0 or
    // 1.5. At (20, 10) the sum 30 divides by 3, so the pixel is (5, NaN, -10, 0). Anything but a
    // plain copy would be likely to show.
    for (int y = partial.y1; y < partial.y2; ++y)
        for (int x = partial.x1; x < partial.x2; ++x)
            source.set(x, y, Pixel{float(x) * 0.25f, kNaN, -float(y), (x + y) % 3 == 0 ? 0.0f : 1.5f});
    Params params = visible();
    params.mix = 0.0f;
    // Grain is requested although mix is 0: the identity path has to win, and no noise may reach
    // the output.
    params.grain = 0.8f;
    const Rect outputBounds{0, 0, 64, 48};
    const Rect window{15, 8, 70, 33}; // beyond the source and the output
    Render r(outputBounds);
    const std::vector<float> before = r.output.store;
    renderCPU(source.image, r.output.image, nullptr, window, Geometry{Rect{0, 0, 64, 48}, 1, 1, 1}, params, {});
    for (int y = outputBounds.y1; y < outputBounds.y2; ++y)
        for (int x = outputBounds.x1; x < outputBounds.x2; ++x) {
            const bool inWindow = x >= window.x1 && x < window.x2 && y >= window.y1 && y < window.y2;
            const Pixel got = readPixel(r.output.image, x, y);
            // The index into the saved store holds because this output starts at (0, 0), is 64
            // wide, has no row padding and stores y rising. Pixel (2, 1) is number 66, so its
            // floats start at 264.
            const std::size_t i = static_cast<std::size_t>(y * 64 + x) * 4;
            const Pixel untouched{before[i], before[i + 1], before[i + 2], before[i + 3]};
            // The window also covers columns 15 to 19 and other places that the source lacks. The
            // expected value there is whatever readPixel returns out of bounds, so the copy must
            // write that rather than skip the pixel.
            const Pixel want = inWindow ? readPixel(source.image, x, y) : untouched;
            EXPECT_TRUE(sameBits(got, want)) << "case: " << x << ", " << y << " got " << show(got);
        }
}

TEST(RenderCPU, WindowsPartlyOutsideTheFrameOrTheOutput) {
    Plate source = scene();
    Params transport = visible();
    Params plain;
    plain.amount = 0.0f;
    plain.grain = 0.5f;
    plain.grainSize = 4.0f;
    const Rect outputBounds{0, 0, 70, 45}; // larger than the frame on every side
    // Runs both sets because rendering with transport and rendering without it are separate
    // routes, and each has to clip its window in the same way.
    for (const Params& params : {transport, plain}) {
        // The reference is a render whose window is exactly the frame. Partial windows must
        // reproduce its bits, so neither the halo nor the grain may depend on where a window
        // starts.
        const std::vector<Pixel> full = pixelsOf(renderOf(source, nullptr, params).image, kFrame);
        // In turn: the whole output, a window running past its high corner, one starting at
        // negative coordinates, and a strip 5 columns wide inside it.
        const Rect windows[] = {{0, 0, 70, 45}, {30, 20, 90, 60}, {-10, -10, 20, 12}, {40, 1, 45, 44}};
        for (const Rect w : windows) {
            Render r(outputBounds);
            const std::vector<float> before = r.output.store;
            renderCPU(source.image, r.output.image, nullptr, w, geometryOf(kFrame), params, {});
            for (int y = outputBounds.y1; y < outputBounds.y2; ++y)
                for (int x = outputBounds.x1; x < outputBounds.x2; ++x) {
                    const bool inWindow = x >= w.x1 && x < w.x2 && y >= w.y1 && y < w.y2;
                    const bool inFrame = x >= kFrame.x1 && x < kFrame.x2 && y >= kFrame.y1 && y < kFrame.y2;
                    const std::size_t i = static_cast<std::size_t>(y * 70 + x) * 4;
                    Pixel want{before[i], before[i + 1], before[i + 2], before[i + 3]};
                    // There are three outcomes. Outside the window the saved value stays; inside
                    // both window and frame the full render's pixel is expected; inside the window
                    // but outside the frame the render must write transparent black. `full` starts
                    // at the frame's corner, so (kFrame.x1, kFrame.y1) is its element 0.
                    if (inWindow)
                        want = inFrame ? full[static_cast<std::size_t>(y - kFrame.y1) * 48 + (x - kFrame.x1)]
                                       : Pixel{0.0f, 0.0f, 0.0f, 0.0f};
                    const Pixel got = readPixel(r.output.image, x, y);
                    ASSERT_TRUE(sameBits(got, want))
                        << "case: amount " << params.amount << " window " << w.x1 << "," << w.y1 << "," << w.x2 << ","
                        << w.y2 << " at " << x << ", " << y << " got " << show(got) << " want " << show(want);
                }
        }
    }
    // A window that misses the output writes nothing, and fails nothing.
    Render r(kFrame);
    const std::vector<float> before = r.output.store;
    // This call also passes a default Geometry in place of the frame's, so the exit for an empty
    // overlap can't count on being given a matching frame.
    renderCPU(source.image, r.output.image, nullptr, Rect{100, 100, 120, 120}, Geometry{}, visible(), {});
    EXPECT_TRUE(r.output.store == before);
}

namespace {

// The result definition, from the shared per-pixel model and direct sums
// in long double: emission, transport with the boundary rule, finishing.
std::vector<Pixel> referenceRender(const Image& source, const Image* matte, Rect frame, Params params) {
    // Parameters are sanitized once, before any decision is taken from them, so that the flags
    // below and the per-pixel functions all work from the same values.
    params = sanitize(params);
    const Geometry geometry = geometryOf(frame);
    const int w = frame.x2 - frame.x1, h = frame.y2 - frame.y1;
    const bool result = isResultView(params);
    // An amount and bloom of 0 switch transport off for result views only. The other views display
    // emitted or transported light itself, so they still need emission and kernels at zero
    // strength.
    const bool transport = !(params.amount == 0.0f && params.bloom == 0.0f && result);
    std::vector<Pixel> linear(w * h);
    std::vector<V3> emitted(w * h, V3{0, 0, 0}), halo(w * h, V3{0, 0, 0});
    // Without a matte every pixel counts as fully selected. The same value later feeds both
    // sourceMask and destinationMask, which apply the parameters' mask role.
    std::vector<float> mattes(w * h, 1.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int k = y * w + x;
            if (matte) mattes[k] = matteValue(readPixel(*matte, frame.x1 + x, frame.y1 + y), matte->components, params);
            linear[k] = analyze(readPixel(source, frame.x1 + x, frame.y1 + y), params);
            if (transport) emitted[k] = emission(linear[k], params, sourceMask(mattes[k], params));
        }
    V3 gains{0, 0, 0};
    if (transport) {
        // Kernels and gains come from the engine's own prepareKernels. Comparing against this
        // reference therefore checks how kernels are applied and how pixels are finished; an error
        // in the kernel values themselves would appear on both sides and go unnoticed.
        const auto kernels = prepareKernels(geometry, params, {});
        gains = kernels->gains;
        for (int c = 0; c < 3; ++c) {
            const Kernel& kernel = kernels->channels[c];
            const auto channel = [c](V3 v) { return c == 0 ? v.x : c == 1 ? v.y : v.z; };
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Terms are summed in long double and rounded to float once, after the last
                    // one, which keeps the rounding of the reference small beside the tolerances
                    // used by the tests.
                    LD sum = 0;
                    for (int dy = -kernel.ry; dy <= kernel.ry; ++dy)
                        for (int dx = -kernel.rx; dx <= kernel.rx; ++dx) {
                            // A convolution: kernel cell (dx, dy) carries light from (x - dx, y -
                            // dy) to (x, y). The values are stored by rows, 2 * rx + 1 to a row.
                            // With rx = 2 and ry = 1 a row has 5 cells, and the centre is number 1
                            // * 5 + 2 = 7.
                            int sx = x - dx, sy = y - dy;
                            // Extended edges clamp to the nearest frame pixel, so an edge pixel
                            // can be counted many times; otherwise outside cells add nothing. At x
                            // = 1 with dx = 3, sx is -2: extending reads column 0, and the black
                            // boundary skips the cell.
                            if (params.boundary == boundaryExtend) {
                                sx = std::clamp(sx, 0, w - 1);
                                sy = std::clamp(sy, 0, h - 1);
                            } else if (sx < 0 || sy < 0 || sx >= w || sy >= h) {
                                continue;
                            }
                            V3 e = emitted[sy * w + sx];
                            sum +=
                                LD(kernel.values[(dy + kernel.ry) * (2 * kernel.rx + 1) + dx + kernel.rx]) * channel(e);
                        }
                    V3& out = halo[y * w + x];
                    (c == 0 ? out.x : c == 1 ? out.y : out.z) = float(sum);
                }
        }
    }
    GrainSampling step;
    // Sampling steps are worked out only for a result view with grain. In other cases step keeps
    // its default values, and the noise passed on is 0 wherever needsGrain says no.
    if (result && params.grain > 0.0f) step = grainSampling(geometry, params);
    std::vector<Pixel> out(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int k = y * w + x;
            const Pixel original = readPixel(source, frame.x1 + x, frame.y1 + y);
            // Two coordinate systems meet here. Pixels are read at absolute positions, while
            // grainAt below takes positions counted from the frame's corner, so moving the frame
            // does not change the noise.
            const float u = framePosition(frame.x1 + x, frame.x1, w);
            const float noise =
                needsGrain(original, linear[k], u, params) ? grainAt(x, y, step.dx, step.dy, params) : 0.0f;
            out[k] = finishPixel(Finishing{original, linear[k], emitted[k], halo[k], gains,
                                           destinationMask(mattes[k], params), u, noise},
                                 params);
        }
    return out;
}

} // namespace

TEST(RenderCPU, EqualsTheDirectDefinition) {
    const Rect frame{3, -2, 27, 14}; // 24 x 16 keeps the direct sums small
    Plate source = scene(frame);
    Plate matte(Rect{0, 0, 20, 10}, 1); // partly outside the frame: reads 0 there
    // Matte alphas run through 0, 0.3, 0.6 and 0.9 along each row, covering unselected and partly
    // selected pixels.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) matte.set(x, y, Pixel{0, 0, 0, (x % 4) * 0.3f});
    struct Case {
        const char* name;
        std::function<void(Params&)> edit;
        const Image* matte;
    } cases[] = {
        {"balanced, extended edges", [](Params&) {}, nullptr},
        {"black edges", [](Params& p) { p.boundary = boundaryBlack; }, nullptr},
        {"additive with bloom", [](Params& p) { p.mode = modeAdditive, p.bloom = 1.0f, p.bloomRadius = 60.0f; },
         nullptr},
        {"stretched, premultiplied linear",
         [](Params& p) { p.squeeze = 3.0f, p.premult = 1, p.space = encodingLinear2020; }, nullptr},
        {"matte on sources and receivers", [](Params& p) { p.maskRole = maskBoth; }, &matte.image},
        {"selected sources without transport strength", [](Params& p) { p.view = viewSources, p.amount = 0.0f; },
         nullptr},
        {"transported light", [](Params& p) { p.view = viewTransported; }, nullptr},
        {"no transport, grain only", [](Params& p) { p.amount = 0.0f, p.grain = 0.7f, p.grainSize = 4.0f; },
         &matte.image},
        {"precomputed grain (footprint of 100 cells)", [](Params& p) { p.grain = 0.7f, p.grainFrame = 9; },
         &matte.image},
        {"grain with transport, compare", [](Params& p) { p.view = viewCompare, p.grain = 0.7f, p.split = 0.3f; },
         nullptr},
    };
    for (const Case& c : cases) {
        Params params = visible();
        // Each edit starts from a fresh visible(), so a case lists only what it changes and
        // nothing carries over from the one before.
        c.edit(params);
        const std::vector<Pixel> want = referenceRender(source.image, c.matte, frame, params);
        const Plate out = renderOf(source, c.matte, params, frame);
        const std::vector<Pixel> got = pixelsOf(out.image, frame);
        // Counts the pixels that differ from the source. A look that did nothing would match its
        // reference trivially, so the check after the loop asks for more than 10.
        int changed = 0;
        for (std::size_t k = 0; k < want.size(); ++k) {
            const Pixel g = got[k], e = want[k];
            // Walks the four channels as an array, which relies on r, g, b and a being consecutive
            // floats in Pixel.
            const float* gv = &g.r;
            const float* ev = &e.r;
            for (int ch = 0; ch < 4; ++ch) {
                if (std::isnan(ev[ch])) { // a non-finite source pixel under a zero destination
                    EXPECT_TRUE(std::isnan(gv[ch])) << "case: " << c.name << " pixel " << k;
                    continue;
                }
                // The tolerance has an absolute and a relative part: an expected 1 allows 4e-5,
                // and an expected 100 allows about 2e-3. The absolute part keeps dark values near
                // 0 from demanding an exact match.
                EXPECT_NEAR(gv[ch], ev[ch], 2e-5f + 2e-5f * std::fabs(ev[ch]))
                    << "case: " << c.name << " pixel " << k << " channel " << ch;
            }
            // Turns the running index back into a position, with the frame's width of 24 written
            // out. Index 50 is column 2 of row 2, which is the source pixel (5, 0).
            changed += !sameBits(g, readPixel(source.image, frame.x1 + int(k) % 24, frame.y1 + int(k) / 24));
        }
        EXPECT_GT(changed, 10) << "case: " << c.name << " changed almost nothing";
    }
}

// The transfer curves run a row at a time; every encoding, view, mode and
// alpha rule must still give the model's pixels within the model bound, for
// extreme and non-finite inputs too. No light is sent (the halo is exactly
// zero), so the curves are the only difference; grain makes the result views
// reach the encoding curve.
TEST(RenderCPU, RowCurvesFollowTheModelOverEveryEncodingAndView) {
    const Rect frame{-5, 2, 16, 15}; // 21 wide: rows end in a partial vector
    // The list includes both zeros, a subnormal, values close to the largest float with either
    // sign, and the non-finite ones, so the row code has to agree with the scalar model where
    // shortcuts usually differ.
    const float values[] = {0.0f,     -0.0f, 1e-45f,   1e-30f,    0.001f,      0.0031308f, 0.04045f, 0.0274f, 0.155251f,
                            0.18f,    0.5f,  1.0f,     2.5f,      100.0f,      65504.f,    1e30f,    3.4e38f, -0.5f,
                            -3.4e38f, kNaN,  INFINITY, -INFINITY, 0.00262409f, 0.0078125f, 7.5f};
    const float alphas[] = {1.0f, 0.5f, 1e-8f, 0.0f, 2.0f, -1.0f, 0.03f};
    const int n = int(std::size(values)), na = int(std::size(alphas));
    Plate source(frame);
    // One counter runs on across the rows. The steps 7 and 13 share no factor with the 25 values,
    // so each channel visits all of them, and the 7 alphas pair with the 25 values in 175 pixels,
    // fewer than the 273 here. Pixel 1 gets -0.0, 0.5 and -3.4e38 with alpha 0.5.
    int i = 0;
    for (int y = frame.y1; y < frame.y2; ++y)
        for (int x = frame.x1; x < frame.x2; ++x, ++i)
            source.set(x, y, Pixel{values[i % n], values[(i * 7 + 3) % n], values[(i * 13 + 5) % n], alphas[i % na]});
    test::forEachEncodingAndView([&](Encoding encoding, View view) {
        for (Mode mode : allModes)
            for (int premult : {0, 1}) {
                Params params;
                params.amount = 0.0f;
                params.bloom = 0.0f;
                params.space = encoding;
                params.view = view;
                params.mode = mode;
                params.premult = premult;
                params.shadowProtect = 0.5f;
                params.grain = 0.6f;
                params.grainSize = 4.0f;
                params.split = 0.4f;
                const std::vector<Pixel> want = referenceRender(source.image, nullptr, frame, params);
                const std::vector<Pixel> got = pixelsOf(renderOf(source, nullptr, params, frame).image, frame);
                // Both vectors are passed as flat float arrays, four per pixel, so alpha is held
                // to the same bound as the colours.
                EXPECT_LE(brenit::test::largestModelMiss(&got[0].r, &want[0].r, 4 * want.size()),
                          brenit::test::modelBound)
                    << "case: mode " << test::nameOf(mode) << " premult " << premult;
            }
    });
}

// Per-pixel grain in the finishing pass is computed a row at a time; the
// noise must be the row noise to the bit, for any window and for anamorphic
// footprints, and so within the row noise's bound of grainAt. The pixels
// follow the model within its bound.
TEST(RenderCPU, FinishingGrainIsTheRowNoise) {
    const Plate source = scene();
    struct Case {
        const char* name;
        Rect window;
        float scaleY;
        float grainSize;
    } cases[] = {
        {"whole frame", kFrame, 1.0f, 4.0f},
        {"window inside", Rect{kFrame.x1 + 7, kFrame.y1 + 3, kFrame.x2 - 9, kFrame.y2 - 4}, 1.0f, 4.0f},
        {"anamorphic", Rect{kFrame.x1 + 1, kFrame.y1, kFrame.x2, kFrame.y2 - 1}, 0.5f, 3.0f},
    };
    for (const Case& c : cases) {
        Params params;
        params.amount = 0.0f; // no transport: finishing sees the source itself
        params.grain = 0.7f;
        params.grainSize = c.grainSize;
        params.grainFrame = 5;
        Geometry geometry = geometryOf(kFrame);
        geometry.scaleY = c.scaleY;
        const GrainSampling step = grainSampling(geometry, params);
        // Confirms that this window and grain size do not select precomputed grain. If they did,
        // the render would take its noise from elsewhere and the comparison would no longer
        // exercise the finishing pass.
        ASSERT_FALSE(grain::prepare(source.image, nullptr, c.window, geometry, params, {}).enabled) << c.name;
        Render r(kFrame);
        renderCPU(source.image, r.output.image, nullptr, c.window, geometry, params, {});
        const int w = kFrame.x2 - kFrame.x1;
        int grained = 0;
        for (int y = c.window.y1; y < c.window.y2; ++y)
            for (int x = c.window.x1; x < c.window.x2; ++x) {
                const Pixel original = readPixel(source.image, x, y);
                const Pixel linear = analyze(original, params);
                const float u = framePosition(x, kFrame.x1, w);
                const bool needs = needsGrain(original, linear, u, params);
                const int fx = x - kFrame.x1, fy = y - kFrame.y1;
                // Builds a row holding just this one pixel, whereas the render may cover a whole
                // window row at once. The two agree only if the noise at a position doesn't depend
                // on where the row starts, which is what lets windows be rendered separately.
                const float noise = needs ? grain::Row(step, grainSeedOf(params), fy, fx, fx + 1).at(fx) : 0.0f;
                if (needs) {
                    EXPECT_NEAR(noise, grainAt(fx, fy, step.dx, step.dy, params), grain::rowGrainBound(step.dx))
                        << c.name << " at " << x << ", " << y;
                }
                // Stands in for emission, halo and gains, which are all zero without transport;
                // the 1.0f passed after them is the destination mask of a render with no matte.
                const V3 zero{0.0f, 0.0f, 0.0f};
                const Pixel want = finishPixel(Finishing{original, linear, zero, zero, zero, 1.0f, u, noise}, params);
                grained += needs;
                const Pixel got = readPixel(r.output.image, x, y);
                EXPECT_LE(brenit::test::largestModelMiss(&got.r, &want.r, 4), brenit::test::modelBound)
                    << c.name << " at " << x << ", " << y;
            }
        // Guards against a scene or parameter change after which needsGrain is false nearly
        // everywhere, leaving the comparison with little noise to check.
        EXPECT_GT(grained, 100) << c.name;
    }
}

// Every per-row and per-column lookup (source, matte, prepared and row grain,
// transport, output) counts from its own image's origin: the same picture in
// frames at odd and negative origins, with source, matte and output bounds
// that start elsewhere and rows stored either way up, renders in every window
// to the bits of the whole frame at the origin.
TEST(RenderCPU, FramesAndWindowsAtAnyOrigin) {
    const int w = 30, h = 22;
    for (const test::WindowLook& look : test::windowLooks()) {
        Params params;
        look.edit(params);
        const Rect frame0{0, 0, w, h}, all0 = test::outputAround(w, h);
        test::Images ref = test::imagesAt(w, h, {0, 0}, look.matteComponents, false);
        const Image* refMatte = look.matteComponents ? &ref.matte.image : nullptr;
        // Each look states whether it should use precomputed grain. Checking this first keeps both
        // grain routes covered if the engine's choice between them changes.
        ASSERT_EQ(grain::prepare(ref.source.image, refMatte, frame0, geometryOf(frame0), params, {}).enabled,
                  look.prepared)
            << look.name;
        // The reference window is the whole area around the frame, so expected values also exist
        // for positions that a test window covers outside the frame.
        renderCPU(ref.source.image, ref.output.image, refMatte, all0, geometryOf(frame0), params, {});
        int index = 0;
        for (const test::Origin o : test::frameOrigins)
            for (const Rect relative : test::windowsOf(w, h)) {
                // The counter moves on here and only here, so the row order alternates from one
                // render to the next. The untouched copy below uses the same count and so gets the
                // same layout.
                test::Images at = test::imagesAt(w, h, o, look.matteComponents, ++index % 2 == 0);
                const Rect frame = test::placed(frame0, o), window = test::placed(relative, o);
                renderCPU(at.source.image, at.output.image, look.matteComponents ? &at.matte.image : nullptr, window,
                          geometryOf(frame), params, {});
                // A second, unrendered set of images shows what the output held at the start.
                // Positions outside the window are compared with it.
                test::Images untouched = test::imagesAt(w, h, o, look.matteComponents, index % 2 == 0);
                int mismatches = 0;
                // Loops over positions relative to the frame and adds the origin only when reading
                // the moved images, so each position is compared with its counterpart in the
                // unmoved reference.
                for (int y = all0.y1; y < all0.y2; ++y)
                    for (int x = all0.x1; x < all0.x2; ++x) {
                        const bool inside = x >= relative.x1 && x < relative.x2 && y >= relative.y1 && y < relative.y2;
                        const Pixel want = inside ? readPixel(ref.output.image, x, y)
                                                  : readPixel(untouched.output.image, x + o.x, y + o.y);
                        const Pixel got = readPixel(at.output.image, x + o.x, y + o.y);
                        // The count rises only for a real mismatch, because && stops at equal
                        // pixels. Only the first three per render are reported, which keeps a
                        // broken lookup from printing every pixel.
                        if (!sameBits(got, want) && ++mismatches <= 3)
                            ADD_FAILURE()
                                << look.name << ": frame at " << o.x << ", " << o.y << ", window " << relative.x1 << ","
                                << relative.y1 << "," << relative.x2 << "," << relative.y2 << " at frame position " << x
                                << ", " << y << ": got " << show(got) << " want " << show(want);
                    }
            }
    }
}

// ---- mattes and memory ----

// Every working buffer lives for one render: with the kernel cache emptied,
// frames of any size leave the heap as they found it. (The first render
// makes the process's lasting tables.)
TEST(RenderCPU, HoldsNoMemoryBetweenFrames) {
#if defined(__GLIBC__)
    const auto inUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd; // heap chunks and mapped blocks in use
    };
    // The shapes differ in width, height and origin, so a buffer kept from one frame would not
    // simply be reused by the next. The last is 709 x 86, and one float plane of it is 243896
    // bytes.
    const Rect frames[] = {{0, 0, 300, 200}, {0, 0, 64, 500}, {-9, 4, 700, 90}};
    Params params = visible();
    params.grain = 0.4f;
    {
        // The braces end this plate's life before the baseline is taken; otherwise its pixels
        // would count as memory in use at the start.
        const Plate source = scene(frames[0]);
        renderOf(source, nullptr, params, frames[0]);
    }
    clearKernelCache();
    const std::size_t before = inUse();
    for (const Rect frame : frames) {
        const Plate source = scene(frame);
        renderOf(source, nullptr, params, frame);
    }
    // Kernels cached by the loop are dropped before measuring. The check adds its slack to the
    // starting figure instead of subtracting, as an unsigned difference would wrap if the heap had
    // shrunk.
    clearKernelCache();
    // Slack for the cache's own bookkeeping; one plane of the smallest frame
    // is twice as much.
    EXPECT_LE(inUse(), before + 65536);
#else
    GTEST_SKIP() << "heap statistics need glibc";
#endif
}

TEST(RenderCPU, ZeroDestinationMatteKeepsResultPixelsButNotDiagnostics) {
    Plate source = scene();
    Plate matte(kFrame, 4);
    // Alpha is 0 left of column 34 and 1 from there on, so the hidden part still lies beside
    // pixels that may send light into it.
    for (int y = kFrame.y1; y < kFrame.y2; ++y)
        for (int x = kFrame.x1; x < kFrame.x2; ++x) matte.set(x, y, Pixel{0, 0, 0, x < 34 ? 0.0f : 1.0f});
    for (View view : allViews) {
        Params params = visible();
        params.view = view;
        params.split = 0.0f;
        params.grain = 0.5f;
        params.grainSize = 4.0f;
        const Plate matted = renderOf(source, &matte.image, params);
        const Plate open = renderOf(source, nullptr, params);
        int kept = 0, processed = 0;
        // Visits only the columns where the matte is 0. There each pixel either keeps the source's
        // bits or counts as processed, so the two counters together cover the region.
        for (int y = kFrame.y1; y < kFrame.y2; ++y)
            for (int x = kFrame.x1; x < 34; ++x) {
                const Pixel got = readPixel(matted.image, x, y), src = readPixel(source.image, x, y);
                kept += sameBits(got, src);
                processed += !sameBits(got, src);
                // Emitted and transported light ignore the receiving matte.
                if (view == viewSources || view == viewTransported) {
                    // The matted render must equal the open one to the bit. This depends on the
                    // default mask role, unchanged here, leaving the light sources unmasked.
                    EXPECT_TRUE(sameBits(got, readPixel(open.image, x, y)))
                        << "case: view " << test::nameOf(view) << " at " << x;
                }
            }
        // Result views may not alter even one hidden pixel. The others show light in place of the
        // picture, so more than half of the region must differ from the source.
        if (isResultView(params))
            EXPECT_EQ(processed, 0) << "case: view " << test::nameOf(view);
        else
            EXPECT_GT(processed, kept) << "case: view " << test::nameOf(view);
    }
}

TEST(RenderCPU, OneComponentMatteSuppliesItsValueAsAlpha) {
    Plate source = scene();
    const Rect bounds{12, 8, 50, 30}; // smaller than the frame: zero outside
    Plate single(bounds, 1), quad(bounds, 4);
    for (int y = bounds.y1; y < bounds.y2; ++y)
        for (int x = bounds.x1; x < bounds.x2; ++x) {
            // Spreads eleven levels from 0 to 1 over the matte in steps of 0.1. At (12, 8) the sum
            // is 84 + 24 = 108, which leaves 9 after division by 11, so the value is 0.9.
            const float v = float((x * 7 + y * 3) % 11) / 10.0f;
            single.set(x, y, Pixel{0, 0, 0, v});
            // The colour channels hold constants unrelated to v, so reading one of them instead of
            // alpha would change the result.
            quad.set(x, y, Pixel{0.9f, 0.1f, 0.4f, v});
        }
    for (MaskRole role : allMaskRoles)
        for (int invert = 0; invert <= 1; ++invert) {
            Params params = visible();
            params.maskRole = role;
            params.invertMask = invert;
            // Rendered before the loop below touches maskChannel, so the four-component matte is
            // read through the default channel. The one-component matte must then give these same
            // pixels whichever channel is chosen.
            const std::vector<Pixel> want = pixelsOf(renderOf(source, &quad.image, params).image, kFrame);
            for (MaskChannel channel : allMaskChannels) {
                params.maskChannel = channel;
                const std::vector<Pixel> got = pixelsOf(renderOf(source, &single.image, params).image, kFrame);
                EXPECT_TRUE(samePixels(got, want)) << "case: role " << test::nameOf(role) << " invert " << invert
                                                   << " channel " << test::nameOf(channel);
            }
        }
}

TEST(RenderCPU, SourceAndOutputMaySharePixels) {
    struct Case {
        const char* name;
        std::function<void(Params&)> edit;
    } cases[] = {
        {"transport", [](Params&) {}},
        {"no transport", [](Params& p) { p.amount = 0.0f, p.grain = 0.5f, p.grainSize = 4.0f; }},
        {"identity", [](Params& p) { p.mix = 0.0f; }},
    };
    for (const Case& c : cases) {
        Params params = visible();
        c.edit(params);
        // Made afresh for each case, because the in-place render below overwrites it.
        Plate source = scene(kFrame, true);
        // The expected pixels have to be taken first, into a separate output, while the source is
        // still intact. The in-place render succeeds only if no source pixel is overwritten while
        // it is still needed.
        const std::vector<Pixel> want = pixelsOf(renderOf(source, nullptr, params).image, kFrame);
        renderCPU(source.image, source.image, nullptr, kFrame, geometryOf(kFrame), params, {});
        EXPECT_TRUE(samePixels(pixelsOf(source.image, kFrame), want)) << "case: " << c.name;
    }
}

// ---- golden scene and determinism ----

namespace {

using test::Golden;
using test::goldenHeight;
using test::goldenPath;
using test::goldenWidth;
using test::Look;

#if BRENIT_GOLDEN_WRITER
void writeGolden(const test::Golden& g) {
    // All looks share one image, three channels each, named after the look. Four looks, for
    // example, would make 12 channels.
    const int channels = 3 * static_cast<int>(g.names.size());
    OIIO::ImageSpec spec(goldenWidth, goldenHeight, channels, OIIO::TypeDesc::HALF);
    // The ImageSpec constructor has already filled in default names. Without the clear, the names
    // below would be added after them instead of replacing them.
    spec.channelnames.clear();
    for (const std::string& name : g.names)
        for (const char* c : {".R", ".G", ".B"}) spec.channelnames.push_back(name + c);
    // Uncompressed, so that exr_reader.h reads it without an image library.
    spec.attribute("compression", "none");
    std::vector<float> pixels(static_cast<std::size_t>(goldenWidth) * goldenHeight * channels);
    // Each look's colours are stored as RGB triples by rows and are spread here into the positions
    // that exrIndex gives. Look l owns channels 3 * l to 3 * l + 2, in the order in which its
    // names were added.
    for (std::size_t l = 0; l < g.names.size(); ++l)
        for (int y = 0; y < goldenHeight; ++y)
            for (int x = 0; x < goldenWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    pixels[test::exrIndex(x, y, int(3 * l) + c, channels)] =
                        g.colours[l][(static_cast<std::size_t>(y) * goldenWidth + x) * 3 + c];
    auto out = OIIO::ImageOutput::create(goldenPath());
    // When create() returns null there is no object to ask, so the error text comes from the
    // library's global geterror().
    ASSERT_TRUE(out && out->open(goldenPath(), spec)) << OIIO::geterror();
    // The data is handed over as float, and the library converts it to the half format declared in
    // the spec.
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
}
#else
// In a build without the writer, asking for an update fails the test instead of passing with
// nothing written.
void writeGolden(const test::Golden&) { FAIL() << "writing the golden images needs OpenImageIO"; }
#endif

} // namespace

TEST(Golden, SceneMatchesStoredLooks) {
    Plate source = scene();
    Golden now;
    // Adapts an image to the (x, y) readers that the golden helpers take. The returned function
    // refers to the image and doesn't copy it, so the plate must outlive it.
    const auto at = [](const Image& image) { return [&image](int x, int y) { return readPixel(image, x, y); }; };
    for (const Look& look : test::goldenLooks()) {
        const Plate out = renderOf(source, nullptr, test::lookParams(look));
        test::dumpLook(look.name, at(out.image));
        // Only colours go into the stored looks, so alpha is checked here against the source.
        test::expectAlphaPassesThrough(look.name, at(source.image), at(out.image));
        now.names.push_back(look.name);
        now.colours.push_back(test::storedColours(at(out.image)));
    }
    // The value must begin with 1. An empty variable or a 0 leaves the stored file alone and runs
    // the comparison.
    if (const char* update = std::getenv("BRENIT_UPDATE_GOLDEN"); update && *update == '1') {
        writeGolden(now);
        std::cout << "wrote " << goldenPath() << "\n";
        return;
    }
    const Golden stored = test::readGolden();
    // The counts are compared first because the loop looks up only the current names; a look that
    // was removed but is still stored would otherwise pass unseen.
    ASSERT_EQ(stored.names.size(), now.names.size()) << "missing or stale " << goldenPath();
    for (std::size_t i = 0; i < now.names.size(); ++i) test::expectMatchesGolden(stored, now.names[i], now.colours[i]);
}

TEST(Determinism, SameOutputWhateverTheNumberOfThreads) {
    if (processors() < 2) GTEST_SKIP() << "one processor only";
    Plate source = scene();
    // 64 rows: enough for the row loops and the transforms to run threaded.
    const Rect tall{0, 0, 48, 64};
    Plate big = scene(tall);
    for (const Look& look : test::goldenLooks()) {
        const Params params = test::lookParams(look);
        for (const Plate* s : {&source, &big}) {
            const Rect frame = s->image.bounds;
            // Rendered under the affinity this process was started with, whereas the serial run
            // below is held to one processor. Bits must match, so work may not be split in a way
            // that changes the order of float operations.
            const std::vector<Pixel> threaded = pixelsOf(renderOf(*s, nullptr, params, frame).image, frame);
            // Declared outside the lambda so that the result outlives it. The assertion around the
            // call stops the test if the limit can't be set, before an empty vector is compared.
            std::vector<Pixel> serial;
            ASSERT_TRUE(
                withProcessors(1, [&] { serial = pixelsOf(renderOf(*s, nullptr, params, frame).image, frame); }));
            EXPECT_TRUE(samePixels(serial, threaded)) << "case: " << look.name << " height " << frame.y2;
        }
    }
}

TEST(Determinism, SameOutputWhateverTheVectorVariant) {
    const Rect tall{0, 0, 48, 64};
    Plate big = scene(tall);
    const std::vector<Isa> isas = test::supportedIsas();
    for (const Look& look : test::goldenLooks()) {
        const Params params = test::lookParams(look);
        // Renders and extracts the pixels in one step, so the whole render runs while withIsa
        // holds the chosen variant.
        const auto render = [&] { return pixelsOf(renderOf(big, nullptr, params, tall).image, tall); };
        // The baseline variant is the reference, and each supported one must match it to the bit.
        // That is stricter than the model bound used above, so a faster variant may not round
        // differently.
        const std::vector<Pixel> baseline = test::withIsa(Isa::baseline, render);
        for (const Isa isa : isas)
            EXPECT_TRUE(samePixels(test::withIsa(isa, render), baseline))
                << "case: " << look.name << " with " << isaName(isa);
    }
}
