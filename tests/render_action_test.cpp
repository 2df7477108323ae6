// The render action and the region, identity and clip-preference actions,
// through the real bundle, compared with the engine called directly.
#include "engine/Engine.h"
#include "host/Host.h"
#include "mode_sweep.h"
#include "process_threads.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
// Stops windows.h from defining min and max as macros, which would break std::min and std::max in
// the headers that follow.
#define NOMINMAX 1
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace brenit::host;

namespace {

// Size of the default images and of the default render window. direct(), pixels() and
// Fixture::untouched() all walk this W by H area from the origin, so an image handed to them has
// to cover it.
constexpr int W = 48, H = 32;

// A small HDR scene: a graded background, two bright points and an edge.
std::array<float, 4> scene(int x, int y) {
    // The ramp climbs from 0.05 at x = 0 to 0.05 + 0.4 * 40 / 48 = 0.383 at x = 40. Columns 41 to
    // 47 are then overwritten with 3.0, which makes the edge.
    float v = 0.05f + 0.4f * float(x) / W;
    if ((x == 12 && y == 10) || (x == 35 && y == 20)) v = 40.0f;
    if (x > 40) v = 3.0f;
    // Alpha is 1 throughout, so the premultiplied and unpremultiplied readings of this scene
    // agree. A test that must tell them apart has to replace the alpha.
    return {v, 0.8f * v, 0.6f * v, 1.0f};
}

// One loaded bundle with one instance and an image on both clips. The shared pointers keep a
// reference beside the clip's own, so the tests can alter the source before a render and read the
// output after it.
struct Fixture {
    Host host;
    Plugin* plugin = nullptr;
    Instance* inst = nullptr;
    std::shared_ptr<Image> source, output;

    // configure runs before the bundle is loaded, so whatever it sets on the host is already there
    // when the plug-in first looks. The General context is used by tests that disconnect Source or
    // work with the Mask clip.
    explicit Fixture(const std::function<void(Host&)>& configure = {}, Context context = Context::Filter) {
        if (configure) configure(host);
        plugin = &host.load(BRENIT_BUNDLE_PATH);
        inst = &plugin->createInstance(context);
        // A constructor cannot use ASSERT_EQ, which returns from the enclosing function. A failed
        // creation is therefore recorded and the setup carries on.
        EXPECT_EQ(inst->createStatus(), kOfxStatOK);
        source = inst->clip("Source").setImage(Image({0, 0, W, H}));
        source->fill(scene);
        output = inst->clip("Output").setImage(Image({0, 0, W, H}));
        // The marker for "not written": the scene has no negative value inside the frame and a
        // cleared pixel is 0, so -7 shows that a render left the pixel alone.
        output->fill({-7.0f, -7.0f, -7.0f, -7.0f});
    }
    // Hands back the status alone; the message of a failure is read afterwards through error().
    OfxStatus render(double time = 0.0, OfxRectI window = {0, 0, W, H}, OfxPointD scale = {1.0, 1.0}) {
        return inst->render(time, window, scale).status;
    }
    // Gives an empty string when no persistent message is posted, so comparing with "" checks that
    // an earlier error has been cleared.
    std::string error() const {
        const auto m = inst->persistentMessage();
        return m ? m->text : std::string();
    }
    // Looks at the first channel of the output image the fixture installed. A test that puts
    // another image on the Output clip must check that image itself.
    bool untouched() const {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (output->pixel(x, y)[0] != -7.0f) return false;
        return true;
    }
};

// Describes the host image's own memory to the engine without copying it: direct() renders through
// such a view and then reads the result from the image. The image must outlive the view, and its
// samples must be floats.
brenit::Image view(Image& image) {
    const OfxRectI b = image.bounds();
    return {static_cast<float*>(image.data()), {b.x1, b.y1, b.x2, b.y2}, image.rowBytes(), image.components()};
}

// The engine's result for the same inputs, computed without the plug-in.
std::vector<float> direct(Image& source, brenit::Params params, float aspect = 1.0f) {
    // The frame is fixed at W by H from the origin with both scales at 1, so the result is a valid
    // reference just for plug-in renders with that same frame. The pixels come out row by row,
    // four floats each, in the order pixels() uses.
    Image out({0, 0, W, H});
    brenit::renderCPU(view(source), view(out), nullptr, {0, 0, W, H}, {{0, 0, W, H}, 1.0f, 1.0f, aspect}, params, {});
    std::vector<float> pixels;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) pixels.insert(pixels.end(), out.pixel(x, y), out.pixel(x, y) + 4);
    return pixels;
}

// Copies the W by H area at the origin whatever the bounds of the image, giving 48 * 32 * 4 = 6144
// floats. Larger images are compared over that area.
std::vector<float> pixels(Image& image) {
    std::vector<float> out;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) out.insert(out.end(), image.pixel(x, y), image.pixel(x, y) + 4);
    return out;
}

// Compares bit patterns with no tolerance: 0.0 and -0.0 count as different, and NaNs with the same
// bits count as equal. The sizes are checked first so that memcmp cannot read past the shorter
// vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(RenderAction, EqualsTheEngineAndPostsNothing) {
    Fixture f;
    f.inst->param("grain").setDouble(0.2);
    ASSERT_EQ(f.render(3.0), kOfxStatOK);
    brenit::Params params;
    params.grain = 0.2f;
    // The render time becomes the grain's frame number: rendering at 3.0 has to match the engine
    // at frame 3. Without it the grain pattern would not line up.
    params.grainFrame = 3;
    EXPECT_TRUE(sameBits(pixels(*f.output), direct(*f.source, params)));
    for (const Message& m : f.host.messages()) EXPECT_NE(m.kind, Message::Kind::Persistent) << m.text;
    // The two owners are the fixture and the clip. A third would mean that something still holds
    // the source after the render action returned.
    EXPECT_EQ(f.source.use_count(), 2);
    EXPECT_EQ(f.inst->clip("Source").imagesOutstanding(), 0);
    EXPECT_EQ(f.inst->clip("Output").imagesOutstanding(), 0);
}

// An image's own premultiplication wins over its clip's; without one the
// clip's counts.
TEST(RenderAction, TheImagesPremultiplicationWinsOverTheClips) {
    // premult is the flag the engine should receive: 1 where the deciding token is premultiplied,
    // 0 where it is unpremultiplied. In the first case the clip says opaque but the image says
    // premultiplied, so 1 is expected.
    struct Case {
        const char* clip;
        const char* image; // null: the image says nothing
        int premult;
    } cases[] = {
        {kOfxImageOpaque, kOfxImagePreMultiplied, 1},
        {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied, 0},
        {kOfxImagePreMultiplied, nullptr, 1},
        {kOfxImageUnPreMultiplied, nullptr, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Partly transparent light, so the two readings differ.
        f.source->fill([](int x, int y) {
            std::array<float, 4> p = scene(x, y);
            // The left half gets alpha 0.25 and the right half stays opaque, so the
            // premultiplication flag has something to act on in columns 0 to 23.
            p[3] = x < W / 2 ? 0.25f : 1.0f;
            return p;
        });
        f.inst->clip("Source").setPremultiplication(c.clip);
        if (c.image != nullptr) f.source->premultiplication = c.image;
        ASSERT_EQ(f.render(), kOfxStatOK) << "case: " << c.clip << " / " << (c.image ? c.image : "none");
        brenit::Params params;
        params.premult = c.premult;
        EXPECT_TRUE(sameBits(pixels(*f.output), direct(*f.source, params)))
            << "case: " << c.clip << " / " << (c.image ? c.image : "none");
        // Flips the flag, 1 to 0 or 0 to 1, and expects a mismatch. Without this check the
        // comparison above would also pass on a scene where the flag has no effect.
        params.premult = 1 - c.premult;
        EXPECT_FALSE(sameBits(pixels(*f.output), direct(*f.source, params))) << "case: the readings must differ";
    }
}

TEST(RenderAction, MetalFailsWithTheEngineTextUntilTheNextGoodRender) {
    Fixture f;
    f.inst->param("processing").setInt(brenit::processingMetal);
    EXPECT_EQ(f.render(), kOfxStatFailed);
    EXPECT_EQ(f.error(), "No Metal device available in this process");
    EXPECT_TRUE(f.untouched());
    // Switching back to CPU gives a render that succeeds, and that success must also take down the
    // message left by the failed one.
    f.inst->param("processing").setInt(brenit::processingCpu);
    EXPECT_EQ(f.render(), kOfxStatOK);
    EXPECT_EQ(f.error(), "");
    // A host asking for a Metal render of host memory is refused.
    EXPECT_EQ(f.inst->render(0.0, {0, 0, W, H}, {1, 1}, 1).status, kOfxStatErrUnsupported);
}

TEST(RenderAction, UnconnectedSourceAndWindowsOutsideTheOutput) {
    {
        Fixture f;
        f.inst->clip("Source").setConnected(false);
        // The window overlaps the output in {0, 0, 10, 6}, and with no source that part is cleared
        // to zero. The upper edges are exclusive: (9, 5) is the last cleared pixel, while (10, 5)
        // and (9, 6) keep the marker.
        EXPECT_EQ(f.render(0.0, {-4, -4, 10, 6}), kOfxStatOK);
        EXPECT_EQ(f.output->pixel(9, 5)[3], 0.0f);
        EXPECT_EQ(f.output->pixel(0, 0)[0], 0.0f);
        EXPECT_EQ(f.output->pixel(10, 5)[0], -7.0f);
        EXPECT_EQ(f.output->pixel(9, 6)[0], -7.0f);
    }
    {
        Fixture f;
        // Here the source is connected, so this takes the ordinary render path with a window from
        // x = 53 to 57, wholly to the right of the 48 pixel wide output.
        EXPECT_EQ(f.render(0.0, {W + 5, 0, W + 9, H}), kOfxStatOK);
        EXPECT_TRUE(f.untouched());
    }
    // Windows beside the output, or empty, clear nothing.
    for (const OfxRectI window : {OfxRectI{W + 5, 0, W + 9, H}, OfxRectI{-9, 0, -5, H}, OfxRectI{3, 0, 3, H}}) {
        Fixture f({}, Context::General);
        // Disconnecting the source selects the clearing path, which must clip the window before
        // writing: two of the windows miss the output on either side, and {3, 0, 3, H} has zero
        // width.
        f.inst->clip("Source").setConnected(false);
        EXPECT_EQ(f.render(0.0, window), kOfxStatOK) << window.x1;
        EXPECT_TRUE(f.untouched()) << window.x1;
    }
}

// Pins the calling thread, and so every render it makes, to one CPU: the
// engine then runs its loops inline and the host sees the same polls each time.
// Windows pins the process, the engine reading the process's mask there.
#if defined(_WIN32)
struct OneCpu {
    // Holds the mask found on entry, which the destructor puts back. The object has to stay in
    // scope for as long as renders are to be pinned.
    DWORD_PTR old = 0;
    OneCpu() {
        DWORD_PTR system = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &old, &system);
        // Keeps the lowest set bit, using ~old + 1 as the two's complement negation: for 0b1100
        // the negation ends in 0100, and the AND leaves 0b0100. The chosen CPU is therefore one
        // the process may already use.
        SetProcessAffinityMask(GetCurrentProcess(), old & (~old + 1));
    }
    ~OneCpu() { SetProcessAffinityMask(GetCurrentProcess(), old); }
};
#else
struct OneCpu {
    cpu_set_t old;
    OneCpu() {
        // A pid of 0 means the calling thread. Threads it starts while pinned inherit the mask, so
        // the pin reaches them too.
        sched_getaffinity(0, sizeof old, &old);
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the first CPU in the present mask instead of assuming CPU 0, which a container or
        // a taskset may have excluded; asking for a CPU that is not permitted would fail and leave
        // the thread unpinned.
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &old)) {
                CPU_SET(c, &one);
                break;
            }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCpu() { sched_setaffinity(0, sizeof old, &old); }
};
#endif

// abortPolls() is a running count over the instance's renders, so one render's share is the
// difference taken around it. The render has to succeed for the number to mean a full pass.
long pollsOfOneRender(Fixture& f, double time = 0.0) {
    const long start = f.inst->abortPolls();
    EXPECT_EQ(f.render(time), kOfxStatOK);
    return f.inst->abortPolls() - start;
}

// An abort at any poll of a render, counted from that render's start (the
// first in the plug-in, the last just before the output is written), stops it
// quietly: status OK, the output untouched, an earlier error kept.
TEST(RenderAction, AbortKeepsTheOutputAndAnEarlierError) {
    const OneCpu pinned;
    for (const float grain : {0.0f, 0.3f}) {
        long total = 0;
        {
            // A separate fixture does the counting, so its finished frames do not overwrite the
            // marker in the output that the abort loop checks.
            Fixture count;
            count.inst->param("grain").setDouble(grain);
            count.inst->param("processing").setInt(brenit::processingCpu);
            pollsOfOneRender(count); // kernels cached from here on
            total = pollsOfOneRender(count);
            // Makes sure there is a real range of polls to abort at. With a total near zero the
            // loop below would prove next to nothing.
            ASSERT_GT(total, 8);
        }
        Fixture f;
        f.inst->param("grain").setDouble(grain);
        f.inst->param("processing").setInt(brenit::processingMetal);
        // Plants the error that the aborted renders must leave in place. It also leaves the output
        // unwritten, which the untouched() checks rely on.
        ASSERT_EQ(f.render(), kOfxStatFailed);
        f.inst->param("processing").setInt(brenit::processingCpu);
        // The plain flag has the host report an abort from the first poll on. It is cleared again
        // before the loop takes over with callbacks.
        f.inst->setAborted(true);
        EXPECT_EQ(f.render(), kOfxStatOK);
        EXPECT_TRUE(f.untouched());
        f.inst->setAborted(false);
        // Tries each of the first 48 polls, then every seventh, then single steps near the end.
        // With a total of 100 it goes 1 to 48, 55, 62 and so on to 97, then 98, 99 and 100. A step
        // of 7 is taken just when it lands below total, so the last poll is always tried.
        for (long after = 1; after <= total; after += after < 48 || after + 7 >= total ? 1 : 7) {
            // Read anew for each render, because the counter keeps growing. The callback turns
            // true at poll number after and stays true for later polls of that render.
            const long start = f.inst->abortPolls();
            f.inst->setAbortCallback([start, after](long polls) { return polls - start >= after; });
            EXPECT_EQ(f.render(), kOfxStatOK) << after << " of " << total;
            // An ASSERT, since a frame once written would make the remaining rounds fail for the
            // same reason.
            ASSERT_TRUE(f.untouched()) << after << " of " << total;
            EXPECT_EQ(f.error(), "No Metal device available in this process") << after;
        }
        const long start = f.inst->abortPolls();
        // With > in place of >= a render of exactly total polls runs to its end, and one more poll
        // would abort it. The written frame thus also confirms the count taken by the other
        // fixture, and the success clears the planted error.
        f.inst->setAbortCallback([start, total](long polls) { return polls - start > total; });
        EXPECT_EQ(f.render(), kOfxStatOK);
        EXPECT_FALSE(f.untouched()) << "no abort before the end: the frame is written";
        EXPECT_EQ(f.error(), "");
    }
}

// Auto without a device renders exactly as Processing CPU does, with no work
// of the GPU bridge before it (the host sees the same polls).
TEST(RenderAction, AutoWithoutADeviceCostsNothingOverCpu) {
    const OneCpu pinned;
    // Both arrays are indexed by the enum value itself, so processingCpu and processingAuto must
    // have the values 0 and 1 between them.
    std::vector<float> results[2];
    long polls[2] = {0, 0};
    for (brenit::Processing processing : {brenit::processingCpu, brenit::processingAuto}) {
        Fixture f;
        f.inst->param("grain").setDouble(0.3);
        f.inst->param("processing").setInt(processing);
        // The first render fills the kernel cache, which changes the number of polls; the second
        // one is measured. Both use time 2.0, so the animated grain is the same for the two
        // settings.
        pollsOfOneRender(f, 2.0);
        polls[processing] = pollsOfOneRender(f, 2.0);
        results[processing] = pixels(*f.output);
        EXPECT_EQ(f.error(), "");
        for (const Message& m : f.host.messages()) EXPECT_NE(m.kind, Message::Kind::Persistent) << m.text;
    }
    EXPECT_EQ(polls[1], polls[0]);
    EXPECT_TRUE(sameBits(results[1], results[0]));
}

// Extreme but legal anisotropy: a kernel narrower than a pixel along one axis
// still carries its light, at every quality.
TEST(RenderAction, ExtremeRenderScalesAndPixelAspects) {
    // The first case combines a large horizontal scale, a tiny vertical one and a narrow pixel;
    // the second keeps square pixels and shrinks the vertical scale alone.
    struct Case {
        OfxPointD scale;
        double aspect;
    };
    for (const Case c : {Case{{4.0, 0.01}, 0.25}, Case{{1.0, 0.0002}, 1.0}})
        for (brenit::Quality quality : brenit::allQualities) {
            Fixture f;
            f.source->pixelAspect = c.aspect;
            f.inst->param("quality").setInt(quality);
            EXPECT_EQ(f.render(0.0, {0, 0, W, H}, c.scale), kOfxStatOK)
                << c.scale.x << " " << c.scale.y << " " << brenit::test::nameOf(quality);
            EXPECT_EQ(f.error(), "");
            // A kernel width that collapses to zero would show up as NaN or infinity. Folding the
            // samples into one flag reports one failure per render instead of up to 6144.
            bool finite = true;
            for (const float v : pixels(*f.output)) finite = finite && std::isfinite(v);
            EXPECT_TRUE(finite);
        }
}

// A proxy frame whose edges the host derived from its region of definition is
// accepted wherever a 32-bit image can sit, not only near the origin.
TEST(RenderAction, ProxyFramesFarFromTheOrigin) {
    // At a scale of 0.1 an edge at 999000 corresponds to 9990000 in the clip's region. Dividing
    // and multiplying by 0.1 can miss the whole number by a rounding error that grows with the
    // distance, and rounding such an edge outward would put the frame one pixel beyond the image.
    for (const int y0 : {20000, 70000, 999000, -999000}) {
        Fixture f;
        const OfxRectI bounds{-3000, y0, -3000 + W, y0 + H};
        auto source = f.inst->clip("Source").setImage(Image(bounds));
        source->fill(scene);
        // With no region on the image the plug-in has to derive the frame from the clip's region
        // set below, which is the calculation under test.
        source->rodMode = Image::Rod::Unsupported;
        auto output = f.inst->clip("Output").setImage(Image(bounds));
        f.inst->clip("Source").setRegionOfDefinition(
            {bounds.x1 / 0.1, bounds.y1 / 0.1, bounds.x2 / 0.1, bounds.y2 / 0.1});
        EXPECT_EQ(f.inst->render(0.0, bounds, {0.1, 0.1}).status, kOfxStatOK) << y0;
        EXPECT_EQ(f.error(), "") << y0;
    }
}

// Without an image region of definition the frame is the clip's region scaled
// and divided by the pixel aspect, as hosts compute it.
TEST(RenderAction, FrameFromTheClipRegionWithNonSquarePixels) {
    Fixture f;
    f.source->rodMode = Image::Rod::Unsupported;
    f.source->pixelAspect = 2.0;
    f.inst->clip("Source").setPixelAspect(2.0);
    // The region is 2 * 48 = 96 units wide; divided by the pixel aspect of 2 it gives back the 48
    // pixels of the image. Leaving out the division would yield a frame twice as wide as the
    // source.
    f.inst->clip("Source").setRegionOfDefinition({0, 0, 2.0 * W, H});
    ASSERT_EQ(f.render(), kOfxStatOK) << f.error();
    EXPECT_TRUE(sameBits(pixels(*f.output), direct(*f.source, brenit::Params{}, 2.0f)));
}

TEST(RenderAction, RefusedImageFormats) {
    // bend changes just the description of the source. The samples stay floats, so the refusal has
    // to come from the declared depth or components.
    struct Case {
        const char* label;
        std::function<void(Image&)> bend;
    };
    const Case cases[] = {
        {"8-bit", [](Image& i) { i.pixelDepth = "OfxBitDepthByte"; }},
        {"16-bit", [](Image& i) { i.pixelDepth = "OfxBitDepthShort"; }},
        {"unknown components", [](Image& i) { i.componentsToken = "OfxImageComponentRGB"; }},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.bend(*f.source);
        EXPECT_EQ(f.render(), kOfxStatErrImageFormat) << c.label;
        // An unsuitable format is reported by the status alone, with no message of any kind,
        // unlike the failures that post a persistent text.
        EXPECT_TRUE(f.host.messages().empty()) << c.label;
        EXPECT_TRUE(f.untouched()) << c.label;
    }
    Fixture alpha;
    // The one-component case needs a new image rather than a changed token, because the component
    // count belongs to the image's layout.
    alpha.inst->clip("Source").setImage(Image({0, 0, W, H}, 1));
    EXPECT_EQ(alpha.render(), kOfxStatErrImageFormat);
    EXPECT_TRUE(alpha.host.messages().empty());
}

TEST(RenderAction, ImageBoundsAndRegionsOfDefinition) {
    {
        Fixture f;
        f.inst->clip("Source").setImage(Image({0, 0, 32769, 1}));
        // Oversized bounds are answered with kOfxStatErrValue, whereas the bad regions of
        // definition below give kOfxStatFailed together with a message.
        EXPECT_EQ(f.render(), kOfxStatErrValue);
    }
    // rod is what the host reports when mode is Custom; the malformed case leaves it at zeros. The
    // last case has x1 equal to x2, which counts as empty.
    struct Case {
        Image::Rod mode;
        OfxRectI rod;
        const char* error;
    };
    const Case cases[] = {
        {Image::Rod::Malformed, {}, "Malformed image pixel region of definition: four integers required"},
        {Image::Rod::Custom, {0, 0, 2000000, H}, "Image pixel region of definition exceeds supported coordinates"},
        {Image::Rod::Custom, {5, 0, 5, H}, "Image pixel region of definition is empty or reversed"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.source->rodMode = c.mode;
        f.source->rod = c.rod;
        EXPECT_EQ(f.render(), kOfxStatFailed) << c.error;
        EXPECT_EQ(f.error(), c.error);
    }
}

// Without an image region of definition the frame comes from the clip's,
// scaled and snapped before its edges are rounded outward; a frame beyond the
// source is refused by the engine.
TEST(RenderAction, FrameSnappingAtHalfScale) {
    // At half scale 96.0000001 becomes 48.00000005 and snaps to 48, and 95.8 becomes 47.9 and
    // rounds out to 48, so both fit. 96.01 becomes 48.005, too far to snap, and rounds out to 49.
    // On the low side 0.6 gives 0.3 and rounds down to 0, while -0.01 gives -0.005 and ends at -1.
    struct Case {
        OfxRectD rod;
        bool fits;
    };
    const Case cases[] = {
        {{0, 0, 96.0000001, 64}, true}, {{0, 0, 95.8, 64}, true},   {{-0.0000001, 0, 96, 64}, true},
        {{0.6, 0, 96, 64}, true},       {{0, 0, 96.01, 64}, false}, {{-0.01, 0, 96, 64}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.source->rodMode = Image::Rod::Unsupported;
        f.inst->clip("Source").setRegionOfDefinition(c.rod);
        const OfxStatus status = f.render(0.0, {0, 0, W, H}, {0.5, 0.5});
        EXPECT_EQ(status, c.fits ? kOfxStatOK : kOfxStatFailed) << c.rod.x1 << " " << c.rod.x2;
        if (!c.fits) {
            EXPECT_EQ(f.error(),
                      "Host supplied an incomplete source region; full-frame transport requires the whole source.");
        }
    }
}

// Memory exhaustion inside the engine reaches the host as kOfxStatErrMemory,
// with the output untouched. The child process runs with its address space
// capped just above what it already uses (Linux only: /proc and RLIMIT_AS).
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(RenderActionDeathTest, ExhaustedMemoryIsReported) {
    // In this style the child runs the test binary anew instead of going on from a bare fork, so
    // threads already running in the parent cannot leave it with held locks. The setup up to
    // EXPECT_EXIT is repeated in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture f;
    // One such image takes 2048 * 2048 * 16 bytes = 64 MiB, as much as the whole headroom granted
    // below. Both images are allocated before the cap applies, so the shortage falls on the
    // render.
    constexpr int side = 2048;
    auto source = f.inst->clip("Source").setImage(Image({0, 0, side, side}));
    source->fill({2.0f, 1.0f, 0.5f, 1.0f});
    auto output = f.inst->clip("Output").setImage(Image({0, 0, side, side}));
    output->fill({-7.0f, -7.0f, -7.0f, -7.0f});
    f.inst->param("processing").setInt(brenit::processingCpu);
    // The cap is set inside the child, so the parent keeps its limit. Exit code 0 means the right
    // status and an unwritten sample, 1 means either was wrong, and 3 means the present size could
    // not be read. std::_Exit skips destructors and exit handlers, which would otherwise run under
    // the cap.
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            FILE* status = std::fopen("/proc/self/statm", "r");
            long pages = 0;
            if (status == nullptr || std::fscanf(status, "%ld", &pages) != 1) std::_Exit(3);
            std::fclose(status);
            limit.rlim_cur = rlim_t(pages) * 4096 + (64u << 20);
            setrlimit(RLIMIT_AS, &limit);
            const OfxStatus result = f.inst->render(0.0, {0, 0, side, side}).status;
            std::_Exit(result == kOfxStatErrMemory && output->pixel(7, 7)[0] == -7.0f ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

// ----------------------------------------------------------- Auto encoding

TEST(RenderAction, AutoEncoding) {
    // The cases store c_str() pointers into this string and the next, so both must outlive the
    // table.
    const std::string native = kOfxConfigIdentifier;
    // Longer than the message may quote: 200 characters go in and the expected text holds the
    // first 160.
    const std::string longTag(200, 'x');
    // encoding has two roles: a concrete value is what the direct render is given for comparison,
    // while encodingAuto marks a case that must fail with the text in error.
    struct Case {
        const char* label;
        const char* style;         // instance style; null: none
        const char* config;        // instance config; null: none
        const char* tag;           // source colourspace; null: none
        brenit::Encoding encoding; // what Auto settles on; encodingAuto: the render fails
        std::string error;
    };
    const Case cases[] = {
        {"no colour management", nullptr, nullptr, nullptr, brenit::encodingRec709, ""},
        {"Full, ACEScct", kOfxImageEffectColourManagementFull, native.c_str(), "ACEScct", brenit::encodingAcescct, ""},
        {"early spelling, Full", "OfxImageEffectPropColourManagementFull", native.c_str(), "ACEScg",
         brenit::encodingAcescg, ""},
        {"Core refuses DaVinci", kOfxImageEffectColourManagementCore, native.c_str(), "davinci_intermediate_widegamut",
         brenit::encodingAuto,
         "Auto from host: Unsupported Source encoding: davinci_intermediate_widegamut. Choose a supported encoding "
         "or use a host color transform."},
        {"Raw falls back", kOfxImageEffectColourManagementFull, native.c_str(), "Raw", brenit::encodingRec709, ""},
        {"OCIO instance style", kOfxImageEffectColourManagementOCIO, native.c_str(), "ACEScg", brenit::encodingAuto,
         "Auto from host: This host has not supplied native timeline color management. Choose the encoding entering "
         "this node."},
        {"foreign configuration", kOfxImageEffectColourManagementFull, "studio", "ACEScg", brenit::encodingAuto,
         "Auto from host: The host color configuration is not supported. Choose the encoding entering this node."},
        {"long tag", kOfxImageEffectColourManagementFull, native.c_str(), longTag.c_str(), brenit::encodingAuto,
         "Auto from host: Unsupported Source encoding: " + longTag.substr(0, 160) +
             ". Choose a supported encoding or use a host color transform."},
    };
    for (const Case& c : cases) {
        Fixture f;
        // A null entry leaves the property unset rather than setting an empty string, so the first
        // case shows an instance that carries no colour management at all.
        if (c.style) f.inst->properties().setString(kOfxImageEffectPropColourManagementStyle, c.style);
        if (c.config) f.inst->properties().setString(kOfxImageEffectPropColourManagementConfig, c.config);
        if (c.tag) f.inst->clip("Source").setColourspace(c.tag);
        f.inst->param("space").setInt(brenit::encodingAuto);
        const OfxStatus status = f.render();
        if (c.encoding == brenit::encodingAuto) {
            EXPECT_EQ(status, kOfxStatFailed) << c.label;
            EXPECT_EQ(f.error(), c.error) << c.label;
            EXPECT_TRUE(f.untouched()) << c.label;
            // An identity render never asks the host.
            f.inst->param("mix").setDouble(0.0);
            // The instance still has the unusable colour setup that has just failed. With Mix at 0
            // the same render succeeds, so the encoding must not be resolved before the identity
            // check.
            EXPECT_EQ(f.render(), kOfxStatOK) << c.label;
            continue;
        }
        ASSERT_EQ(status, kOfxStatOK) << c.label << ": " << f.error();
        brenit::Params params;
        // The reference gets the concrete encoding, not Auto, so equal bits prove which encoding
        // the plug-in chose.
        params.space = c.encoding;
        EXPECT_TRUE(sameBits(pixels(*f.output), direct(*f.source, params))) << c.label;
    }
}

// ------------------------------------------------- regions and preferences

TEST(Regions, DefinitionInterestAndIdentity) {
    Fixture f({}, Context::General);
    // Deliberately unlike the 48 by 32 image, so the expected numbers can come from the clip's
    // region and not from the image bounds.
    f.inst->clip("Source").setRegionOfDefinition({0, 0, 1920, 1080});
    Result rod = f.inst->regionOfDefinition(0.0);
    ASSERT_EQ(rod.status, kOfxStatOK);
    EXPECT_EQ(rod.out().getDoubles(kOfxImageEffectPropRegionOfDefinition), (std::vector<double>{0, 0, 1920, 1080}));

    f.inst->clip("Mask").setConnected(false);
    Result roi = f.inst->regionsOfInterest(0.0, {0, 0, 64, 64});
    ASSERT_EQ(roi.status, kOfxStatOK);
    // The host asks for 64 by 64, yet the whole source region is requested. The engine refuses an
    // incomplete source, so passing on the small window would make renders fail.
    EXPECT_EQ(roi.out().getDoubles("OfxImageClipPropRoI_Source"), (std::vector<double>{0, 0, 1920, 1080}));
    // An unconnected mask must get no entry at all; once connected, it is requested with its own
    // full region, as the source is.
    EXPECT_FALSE(roi.out().writtenByPlugin("OfxImageClipPropRoI_Mask"));
    f.inst->clip("Mask").setConnected(true).setRegionOfDefinition({10, 20, 500, 400});
    roi = f.inst->regionsOfInterest(0.0, {0, 0, 64, 64});
    EXPECT_EQ(roi.out().getDoubles("OfxImageClipPropRoI_Mask"), (std::vector<double>{10, 20, 500, 400}));

    // Amount keyed to 0 at frame 10: identity there, not at frame 9.
    f.inst->param("amount").setKey(9.0, 0.65);
    f.inst->param("amount").setKey(10.0, 0.0);
    Result at10 = f.inst->isIdentity(10.0, {0, 0, W, H});
    EXPECT_EQ(at10.status, kOfxStatOK);
    EXPECT_EQ(at10.out().getString(kOfxPropName), "Source");
    // The identity reply names both clip and time, and the time must be the frame asked about, so
    // the host fetches the matching source frame.
    EXPECT_EQ(at10.out().getDouble(kOfxPropTime), 10.0);
    EXPECT_EQ(f.inst->isIdentity(9.0, {0, 0, W, H}).status, kOfxStatReplyDefault);
    // Amount is still 0 at frame 10, but the difference view does not show the source itself, so
    // passing the source through would be wrong and the action has to decline.
    f.inst->param("view").setInt(brenit::viewDifference);
    EXPECT_EQ(f.inst->isIdentity(10.0, {0, 0, W, H}).status, kOfxStatReplyDefault);
}

TEST(Regions, ClipPreferences) {
    Fixture f;
    Result prefs = f.inst->clipPreferences();
    ASSERT_EQ(prefs.status, kOfxStatOK);
    EXPECT_EQ(prefs.out().getInt(kOfxImageEffectFrameVarying), 1); // Animate grain, even with Grain 0
    EXPECT_EQ(prefs.out().getString("OfxImageClipPropComponents_Output"), kOfxImageComponentRGBA);
    EXPECT_EQ(prefs.out().getString(kOfxImageEffectPropPreMultiplication), kOfxImageOpaque);
    // Space has not been set to Auto here, and no host colour management was configured, so no
    // colourspace preference may be written.
    EXPECT_FALSE(prefs.out().writtenByPlugin("OfxImageClipPropPreferredColourspaces_Source"));
    f.inst->param("grainAnimate").setInt(0);
    f.inst->clip("Source").setPremultiplication(kOfxImagePreMultiplied);
    prefs = f.inst->clipPreferences();
    EXPECT_EQ(prefs.out().getInt(kOfxImageEffectFrameVarying), 0);
    // The output's premultiplication follows the Source clip: opaque in the first query,
    // premultiplied after the change above.
    EXPECT_EQ(prefs.out().getString(kOfxImageEffectPropPreMultiplication), kOfxImagePreMultiplied);
    // The answer refers to the Source clip instead of naming a fixed colourspace, so the output
    // follows whatever the source is tagged with.
    EXPECT_EQ(f.inst->outputColourspace().out().getString(kOfxImageClipPropColourspace), "OfxColourspace_Source");
}

TEST(Regions, PreferredSourceColourspaces) {
    const std::string native = kOfxConfigIdentifier;
    // expected is compared as an ordered list, so a change of order fails too. Core lacks
    // davinci_intermediate_widegamut, an unset instance style falls back on the host's, and an
    // empty list means that the property must not be written.
    struct Case {
        const char* label;
        const char* hostStyle;
        const char* instanceStyle;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Full",
         kOfxImageEffectColourManagementFull,
         kOfxImageEffectColourManagementFull,
         {"lin_rec709_srgb", "ACEScg", "davinci_intermediate_widegamut", "ACEScct", "lin_rec2020",
          "rec1886_rec709_display", "srgb_display"}},
        {"Core",
         kOfxImageEffectColourManagementCore,
         kOfxImageEffectColourManagementCore,
         {"lin_rec709_srgb", "ACEScg", "ACEScct", "lin_rec2020", "rec1886_rec709_display", "srgb_display"}},
        {"instance style empty, host Full",
         kOfxImageEffectColourManagementFull,
         nullptr,
         {"lin_rec709_srgb", "ACEScg", "davinci_intermediate_widegamut", "ACEScct", "lin_rec2020",
          "rec1886_rec709_display", "srgb_display"}},
        {"Basic", kOfxImageEffectColourManagementBasic, kOfxImageEffectColourManagementBasic, {}},
    };
    for (const Case& c : cases) {
        // The host style has to be set through configure, before the bundle loads. The lambda may
        // capture by reference because the constructor runs it before returning.
        Fixture f([&](Host& h) { h.setColourManagement(c.hostStyle, {native}); });
        if (c.instanceStyle) f.inst->properties().setString(kOfxImageEffectPropColourManagementStyle, c.instanceStyle);
        f.inst->clip("Source").setColourspace("lin_rec709_srgb");
        f.inst->param("space").setInt(brenit::encodingAuto);
        Result prefs = f.inst->clipPreferences();
        ASSERT_EQ(prefs.status, kOfxStatOK) << c.label;
        if (c.expected.empty())
            EXPECT_FALSE(prefs.out().writtenByPlugin("OfxImageClipPropPreferredColourspaces_Source")) << c.label;
        else
            EXPECT_EQ(prefs.out().getStrings("OfxImageClipPropPreferredColourspaces_Source"), c.expected) << c.label;
        // With a fixed encoding chosen there is nothing to ask of the host, so the same instance
        // must drop the preference on the next query.
        f.inst->param("space").setInt(brenit::encodingAcescct);
        EXPECT_FALSE(f.inst->clipPreferences().out().writtenByPlugin("OfxImageClipPropPreferredColourspaces_Source"))
            << c.label;
    }
}

// ---------------------------------------------------------------- threads

// Renders of one instance on several threads at once give exactly the pixels
// of serial renders.
TEST(RenderAction, ConcurrentRendersMatchSerialOnes) {
    Fixture f;
    f.inst->param("grain").setDouble(0.3);
    f.inst->param("bloom").setDouble(0.5);
    constexpr int frames = 4;
    std::vector<std::shared_ptr<Image>> serial, parallel;
    for (int t = 0; t < frames; ++t) {
        // The image is installed for one time, so four renders write to four images. Keeping the
        // pointer in the vector preserves the serial result when the next loop puts new images at
        // the same times.
        serial.push_back(f.inst->clip("Output").setImage(double(t), Image({0, 0, W, H})));
        ASSERT_EQ(f.render(double(t)), kOfxStatOK);
    }
    for (int t = 0; t < frames; ++t)
        parallel.push_back(f.inst->clip("Output").setImage(double(t), Image({0, 0, W, H})));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated under it. The start value -1 keeps a status that was not stored from passing as
    // OK.
    std::vector<OfxStatus> statuses(frames, -1);
    // t is captured by value because the loop goes on changing it while the threads run.
    for (int t = 0; t < frames; ++t) threads.emplace_back([&, t] { statuses[t] = f.render(double(t)); });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < frames; ++t) {
        EXPECT_EQ(statuses[t], kOfxStatOK) << t;
        EXPECT_TRUE(sameBits(pixels(*serial[t]), pixels(*parallel[t]))) << t;
    }
    // Guards the comparison above: if all frames were alike, a render that mixed up its time or
    // its output image would go unnoticed.
    EXPECT_FALSE(sameBits(pixels(*serial[0]), pixels(*serial[1]))) << "animated grain changes per frame";
}

#if defined(__linux__)
// The worker threads the bundle keeps between renders are joined by the
// unload action, before a host may unload the bundle's code.
TEST(RenderAction, UnloadJoinsTheWorkerThreads) {
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    // With one processor the engine runs its loops inline and keeps no workers, so the growth
    // expected below would not occur.
    if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one processor: no workers";
    // Counted before the fixture loads the bundle, so the threads gained by the render stand out
    // and the same number is the target after unloading.
    const int before = processThreads();
    Fixture f;
    f.inst->param("bloom").setDouble(0.5);
    ASSERT_EQ(f.render(), kOfxStatOK);
    EXPECT_GT(processThreads(), before) << "no workers parked after a render";
    // Called by hand while the fixture is still in scope, so the thread count can be checked after
    // the action but before the fixture's own teardown.
    EXPECT_EQ(f.plugin->unload(), kOfxStatOK);
    EXPECT_EQ(processThreadsSettledAt(before), before) << "a worker outlived the unload action";
}
#endif

// Two instances with frames of different sizes rendering at once, as a host
// with two nodes does: each must get what it gets alone.
TEST(RenderAction, ConcurrentInstancesOfDifferentSizes) {
    Fixture f;
    f.inst->param("grain").setDouble(0.3);
    Instance& other = f.plugin->createInstance(Context::Filter);
    ASSERT_EQ(other.createStatus(), kOfxStatOK);
    other.param("bloom").setDouble(0.5);
    // Spans 160 by 69 pixels and begins left of the origin, so it differs from the other instance
    // in size and offset. Buffers shared between the two renders by mistake would not fit both.
    const OfxRectI big{-16, 0, 3 * W, 2 * H + 5};
    other.clip("Source").setImage(Image(big))->fill(scene);
    const auto renderOther = [&] { return other.render(0.0, big, {1.0, 1.0}).status; };
    std::vector<std::shared_ptr<Image>> alone, together;
    // Round 0 renders the two instances one after the other as the reference; round 1 repeats the
    // same renders on two threads. Fresh output images in each round keep the reference from being
    // overwritten.
    for (int round = 0; round < 2; ++round) {
        auto& images = round == 0 ? alone : together;
        images.push_back(f.inst->clip("Output").setImage(Image({0, 0, W, H})));
        images.push_back(other.clip("Output").setImage(Image(big)));
        if (round == 0) {
            ASSERT_EQ(f.render(), kOfxStatOK);
            ASSERT_EQ(renderOther(), kOfxStatOK);
            continue;
        }
        // The threads store their statuses in these locals, which are read after both joins; -1
        // stands for a render that has not reported.
        OfxStatus first = -1, second = -1;
        std::thread a([&] { first = f.render(); }), b([&] { second = renderOther(); });
        a.join();
        b.join();
        EXPECT_EQ(first, kOfxStatOK);
        EXPECT_EQ(second, kOfxStatOK);
    }
    // Index 0 is the fixture's instance and 1 the larger one, following the order of the push_back
    // calls.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(sameBits(pixels(*alone[i]), pixels(*together[i]))) << i;
}

} // namespace
