// Randomised hostile-host renders through the real bundle. Every case draws
// controls, images, geometry, windows, a matte, aborts and host failures from
// one seed and checks what must hold whatever the input:
//  - a status comes back (never a crash);
//  - on failure or abort the output is untouched;
//  - nothing is written outside window ∩ output, nor into row padding;
//  - a written pixel outside the source frame is zero;
//  - a finite source pixel gives a finite output pixel;
//  - a render the plug-in calls an identity is an exact copy of the source;
//  - every fetched image is released, refused ones included.
// BRENIT_FUZZ_SEED=N replays case N alone; BRENIT_FUZZ_CASES=N runs N cases.
#include "host/Host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace brenit::host;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long defaultCases = 150;
#else
constexpr long defaultCases = 600;
#endif

constexpr float guard = -1234.5f; // the output's fill before a render

struct Rng {
    std::mt19937_64 engine;
    explicit Rng(std::uint64_t seed) : engine(seed * 0x9e3779b97f4a7c15ull + 1) {}
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(engine); }
    bool chance(double p) { return real(0.0, 1.0) < p; }
    template <class T> const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(between(0, static_cast<int>(v.size()) - 1))];
    }
};

float pixelValue(Rng& rng) {
    const float inf = std::numeric_limits<float>::infinity();
    switch (rng.between(0, 12)) {
    case 0:
        return std::numeric_limits<float>::quiet_NaN();
    case 1:
        return rng.chance(0.5) ? inf : -inf;
    case 2:
        return rng.chance(0.5) ? 3.4e38f : -3.4e38f;
    case 3:
        return std::numeric_limits<float>::denorm_min();
    case 4:
        return -static_cast<float>(rng.real(0.0, 2.0));
    case 5:
        return static_cast<float>(rng.real(10.0, 5000.0));
    default:
        return static_cast<float>(rng.real(0.0, 1.2));
    }
}

// Rows top-down or bottom-up, packed or padded.
int rowBytesFor(Rng& rng, int width, int components) {
    const int packed = width * components * 4;
    const int padded = packed + 4 * rng.between(1, 5);
    switch (rng.between(0, 3)) {
    case 0:
        return -packed;
    case 1:
        return padded;
    case 2:
        return -padded;
    default:
        return 0;
    }
}

void randomControls(Rng& rng, Instance& inst, bool extreme) {
    for (const auto& param : inst.params().params()) {
        if (!rng.chance(extreme ? 0.5 : 0.25)) continue;
        PropertySet& p = param->properties();
        const std::string& type = param->type();
        if (type == kOfxParamTypeDouble) {
            const double lo = p.has(kOfxParamPropMin) ? p.getDouble(kOfxParamPropMin) : -10.0;
            const double hi = p.has(kOfxParamPropMax) ? p.getDouble(kOfxParamPropMax) : 10.0;
            double v = rng.real(std::max(lo, -1e6), std::min(hi, 1e6));
            if (rng.chance(0.15)) v = rng.chance(0.5) ? lo : hi;
            if (extreme && rng.chance(0.05)) v = std::numeric_limits<double>::quiet_NaN();
            param->setDouble(v);
        } else if (type == kOfxParamTypeChoice) {
            const int options = p.dimension(kOfxParamPropChoiceOption);
            if (options > 0) param->setInt(rng.between(0, options - 1));
        } else if (type == kOfxParamTypeBoolean) {
            param->setInt(rng.between(0, 1));
        } else if (type == kOfxParamTypeInteger) {
            const int lo = p.has(kOfxParamPropMin) ? p.getInt(kOfxParamPropMin) : 0;
            const int hi = p.has(kOfxParamPropMax) ? p.getInt(kOfxParamPropMax) : 1000;
            param->setInt(rng.between(lo, hi));
        }
    }
    // Processing Metal fails here by design; keep most renders on the CPU paths.
    if (inst.params().find("processing") && rng.chance(0.8)) inst.param("processing").setInt(rng.between(0, 1));
    // Keep kernels cheap enough for a fast suite.
    if (inst.params().find("size") && rng.chance(0.8)) inst.param("size").setDouble(rng.real(0.1, 2.0));
}

OfxRectI randomWindow(Rng& rng, OfxRectI out) {
    const int w = out.x2 - out.x1, h = out.y2 - out.y1;
    switch (rng.between(0, 9)) {
    case 0:
        return {out.x1 - 1000000, out.y1 - 1000000, out.x2 + 1000000, out.y2 + 1000000}; // huge
    case 1:
        return {out.x2 + 3, out.y1, out.x2 + 9, out.y2}; // beside
    case 2:
        return {out.x1 - 9, out.y1 - 2, out.x1 - 1, out.y2 + 2}; // other side
    case 3:
        return {out.x1, out.y2 + 1, out.x2, out.y2 + 5}; // above
    case 4:
        return {out.x1 + w / 2, out.y1, out.x1 + w / 2, out.y2}; // empty
    case 5:
        return {out.x1 + w / 2 + 1, out.y1, out.x1 + w / 2, out.y2}; // inverted
    case 6:
        return out;
    default: {
        const int x1 = out.x1 + rng.between(-4, w), y1 = out.y1 + rng.between(-4, h);
        return {x1, y1, x1 + rng.between(1, w + 6), y1 + rng.between(1, h + 6)};
    }
    }
}

bool inside(OfxRectI r, int x, int y) { return x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2; }

// Now and then an image the plug-in must refuse after fetching it: every
// refusal must still give the image back.
void maybeRefused(Rng& rng, Image& image) {
    if (!rng.chance(0.04)) return;
    switch (rng.between(0, 5)) {
    case 0:
        image.pixelDepth = rng.chance(0.5) ? kOfxBitDepthByte : kOfxBitDepthShort;
        break;
    case 1:
        image.componentsToken = kOfxImageComponentRGB;
        break;
    case 2:
        image.field = kOfxImageFieldUpper;
        break;
    case 3:
        image.rodMode = Image::Rod::Malformed;
        break;
    case 4:
        image.rodMode = Image::Rod::Custom;
        image.rod = {image.bounds().x2, image.bounds().y1, image.bounds().x1, image.bounds().y2}; // reversed
        break;
    default:
        image.rodMode = Image::Rod::Fail;
        image.rodStatus = kOfxStatErrMemory;
        break;
    }
}

struct Outcome {
    OfxStatus status = kOfxStatOK;
    bool aborted = false;
};

// One case; failures are reported with the seed that replays it.
void runCase(std::uint64_t seed) {
    SCOPED_TRACE("BRENIT_FUZZ_SEED=" + std::to_string(seed));
    Rng rng(seed);
    Host host;
    const bool general = rng.chance(0.5);
    if (rng.chance(0.05)) host.provideSuite(kOfxMessageSuite, 2, false);
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    Instance& inst = plugin.createInstance(general ? Context::General : Context::Filter);
    ASSERT_EQ(inst.createStatus(), kOfxStatOK);

    // Random action order before the render: edits, refreshes, presets.
    for (int n = rng.between(0, 3); n > 0; --n) {
        switch (rng.between(0, 3)) {
        case 0:
            inst.beginInstanceEdit();
            break;
        case 1:
            inst.syncPrivateData();
            break;
        case 2:
            inst.pressButton("apply");
            break;
        default:
            inst.purgeCaches();
            break;
        }
    }
    randomControls(rng, inst, rng.chance(0.3));

    const int w = rng.between(1, 40), h = rng.between(1, 40);
    const int ox = rng.chance(0.3) ? rng.between(-200000, 200000) : rng.between(-20, 20);
    const int oy = rng.chance(0.3) ? rng.between(-200000, 200000) : rng.between(-20, 20);
    const OfxRectI bounds{ox, oy, ox + w, oy + h};
    const bool connected = !general || rng.chance(0.9);
    auto source = inst.clip("Source").setImage(Image(bounds, 4, rowBytesFor(rng, w, 4)));
    source->fill([&](int, int) {
        return std::array<float, 4>{pixelValue(rng), pixelValue(rng), pixelValue(rng),
                                    rng.chance(0.8) ? 1.0f : pixelValue(rng)};
    });
    const double aspect = rng.pick(std::vector<double>{1.0, 1.0, 2.0, 0.5, 1.333, 0.25, 4.0});
    source->pixelAspect = aspect;
    inst.clip("Source").setPixelAspect(aspect);
    if (rng.chance(0.2)) source->premultiplication = kOfxImagePreMultiplied;
    if (!connected) inst.clip("Source").setConnected(false);
    maybeRefused(rng, *source);

    // The output may be offset from the source.
    const OfxRectI outBounds = rng.chance(0.7)
                                   ? bounds
                                   : OfxRectI{bounds.x1 + rng.between(-6, 6), bounds.y1 + rng.between(-6, 6),
                                              bounds.x2 + rng.between(-6, 6), bounds.y2 + rng.between(-6, 6)};
    if (outBounds.x2 <= outBounds.x1 || outBounds.y2 <= outBounds.y1) return;
    const int ow = outBounds.x2 - outBounds.x1;
    auto output = inst.clip("Output").setImage(Image(outBounds, 4, rowBytesFor(rng, ow, 4)));
    output->fill({guard, guard, guard, guard});
    maybeRefused(rng, *output);

    if (general && rng.chance(0.6)) {
        const int components = rng.chance(0.5) ? 1 : 4;
        const OfxRectI mb = rng.chance(0.6)
                                ? bounds
                                : OfxRectI{bounds.x1 + rng.between(-5, 5), bounds.y1 + rng.between(-5, 5),
                                           bounds.x1 + rng.between(1, w + 5), bounds.y1 + rng.between(1, h + 5)};
        if (mb.x2 > mb.x1 && mb.y2 > mb.y1) {
            auto matte = inst.clip("Mask").setImage(Image(mb, components, rowBytesFor(rng, mb.x2 - mb.x1, components)));
            matte->fill([&](int, int) {
                return std::array<float, 4>{pixelValue(rng), pixelValue(rng), pixelValue(rng), pixelValue(rng)};
            });
            inst.clip("Mask").setConnected(true);
            maybeRefused(rng, *matte);
        }
    }

    OfxPointD scale{1.0, 1.0};
    if (rng.chance(0.3))
        scale = {rng.pick(std::vector<double>{0.5, 0.25, 0.1, 2.0, 0.3333}),
                 rng.pick(std::vector<double>{0.5, 0.25, 0.1, 2.0, 0.3333})};
    // Hosts that refuse a call now and then.
    if (rng.chance(0.05)) host.failSuiteCall("paramGetValueAtTime", kOfxStatFailed, "grain");
    if (rng.chance(0.03)) host.failSuiteCall("clipGetImage", kOfxStatErrMemory, "Source");

    const OfxRectI window = randomWindow(rng, outBounds);
    const double time = rng.chance(0.2) ? rng.real(-1000.0, 1000.0) : 0.0;

    // Identity as the plug-in reports it, asked before the render.
    const bool identity = connected && inst.isIdentity(time, window, scale).status == kOfxStatOK;

    bool abortRaised = false;
    if (rng.chance(0.25)) {
        const long start = inst.abortPolls(), after = rng.between(1, 400);
        inst.setAbortCallback([start, after, &abortRaised](long polls) {
            const bool stop = polls - start >= after;
            abortRaised = abortRaised || stop;
            return stop;
        });
    }
    const Outcome result{inst.render(time, window, scale).status, false};
    inst.setAbortCallback({});

    EXPECT_TRUE(output->paddingIntact());
    EXPECT_EQ(inst.clip("Source").imagesOutstanding(), 0);
    EXPECT_EQ(inst.clip("Output").imagesOutstanding(), 0);
    if (general) {
        EXPECT_EQ(inst.clip("Mask").imagesOutstanding(), 0);
    }

    bool touched = false;
    for (int y = outBounds.y1; y < outBounds.y2; ++y)
        for (int x = outBounds.x1; x < outBounds.x2; ++x) {
            const float* o = output->pixel(x, y);
            const bool written = std::memcmp(o, std::array<float, 4>{guard, guard, guard, guard}.data(), 16) != 0;
            touched = touched || written;
            if (!written) continue;
            ASSERT_TRUE(inside(window, x, y)) << "write outside the window at " << x << "," << y;
            if (!inside(bounds, x, y) || !connected) {
                for (int c = 0; c < 4; ++c) ASSERT_EQ(o[c], 0.0f) << "outside the frame at " << x << "," << y;
                continue;
            }
            const float* s = source->pixel(x, y);
            if (identity) {
                ASSERT_EQ(std::memcmp(o, s, 16), 0) << "identity differs at " << x << "," << y;
            } else if (std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2]) && std::isfinite(s[3])) {
                for (int c = 0; c < 4; ++c)
                    ASSERT_TRUE(std::isfinite(o[c]))
                        << "infinite output from finite input at " << x << "," << y << " channel " << c;
            }
        }
    if (result.status != kOfxStatOK || abortRaised) {
        EXPECT_FALSE(touched) << "status " << result.status;
    }
}

long fromEnvironment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

TEST(Fuzz, HostileHostsAndExtremeInputs) {
    const long replay = fromEnvironment("BRENIT_FUZZ_SEED", -1);
    if (replay >= 0) {
        runCase(static_cast<std::uint64_t>(replay));
        return;
    }
    const long cases = fromEnvironment("BRENIT_FUZZ_CASES", defaultCases);
    for (long seed = 0; seed < cases && !testing::Test::HasFatalFailure(); ++seed) {
        runCase(static_cast<std::uint64_t>(seed));
        if (testing::Test::HasFailure()) break; // the first failing seed is the one to replay
    }
}

} // namespace
