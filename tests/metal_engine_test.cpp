// The Metal engine on the emulated GPU: its plans, and its renders against
// the CPU engine.
#include "emulated_fixture.h"
#include "engine/Engine.h"
#include "engine/Fft.h"
#include "engine/Grain.h"
#include "engine/Transport.h"
#include "metal/Launch.h"
#include "metal/MetalEngine.h"
#include "mode_sweep.h"
#include "model_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brenit;
using brenit::test::failure;

// A tile gives up the kernel radius on each side, so a 2048 transform yields 2048 - 2 * 257 = 1534
// useful pixels along each axis. 3840 / 1534 rounds up to 3 across and 2160 / 1534 rounds up to 2
// down, hence six transforms.
TEST(MetalPlan, The4kRedChannelTakesSixTransformsOf2048Squared) {
    const TilePlan plan = planChannel(3840, 2160, 257, 257);
    EXPECT_EQ(plan.tileWidth, 2048);
    EXPECT_EQ(plan.tileHeight, 2048);
    EXPECT_EQ(plan.across, 3);
    EXPECT_EQ(plan.down, 2);
}

// The cases imply a budget of 16777216 evaluations per command buffer. At 4096 evaluations a pixel
// that is 4096 pixels: one row of 3840, or four rows of 1000. At 100 a pixel the whole 64 x 48
// frame fits. At twice the budget a single pixel is already too much, so the strip stops shrinking
// at 1 x 1.
TEST(MetalPlan, PerPixelGrainBoundsEachFinishingCommandBuffer) {
    const struct {
        int width, height;
        // Evaluations of the grain model per pixel.
        double cost;
        int stripWidth, stripHeight, commandBuffers;
    } cases[] = {
        {3840, 2160, 4096.0, 3840, 1, 2160}, // 4096 pixels a command buffer: one row
        {1000, 500, 4096.0, 1000, 4, 125},     {64, 48, 100.0, 64, 48, 1},
        {3840, 2160, 0.0, 3840, 2160, 1}, // no per-pixel grain: one submission
        {100, 10, 16777216.0 * 2, 1, 1, 1000},
    };
    for (const auto& c : cases) {
        const StripSize strip = finishStrips(c.width, c.height, c.cost);
        EXPECT_EQ(strip.width, c.stripWidth) << c.width << " x " << c.height << " cost " << c.cost;
        EXPECT_EQ(strip.height, c.stripHeight) << c.width << " x " << c.height << " cost " << c.cost;
        // Both divisions round up because the last strip across or down may be partial. For 1000 x
        // 500 in strips of 1000 x 4 this gives 1 * 125.
        const int buffers = (c.width + strip.width - 1) / strip.width * ((c.height + strip.height - 1) / strip.height);
        EXPECT_EQ(buffers, c.commandBuffers);
    }
}

// A frame with a few bright sources on a dim ground, straight alpha below one
// in places, and a matte.
struct Frame {
    int width, height;
    std::vector<Pixel> source, matte;
    // The seed is the pixel count, so a given size gives the same frame each time it is built, and
    // two frames of one size are interchangeable.
    Frame(int width, int height) : width(width), height(height) {
        std::mt19937 random(unsigned(width * height));
        std::uniform_real_distribution<float> dim(0.0f, 0.4f), unit(0.0f, 1.0f);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // 7 and 41 share no factor, so hot pixels lie exactly 41 columns apart within a
                // row, and the row term shifts them from line to line. A frame narrower than that
                // has rows without one.
                const bool hot = (x * 7 + y * 3) % 41 == 0;
                const float k = hot ? 30.0f : 1.0f;
                // Braces evaluate their elements left to right, so the draws go to red, green,
                // blue and alpha in that order. Hot pixels reach almost 12, well above one, while
                // alpha stays between 0.6 and 1.
                source.push_back({k * dim(random), k * dim(random), k * dim(random), 0.6f + 0.4f * unit(random)});
                // Red and alpha ramp up from left to right, green ramps down and blue is noise, so
                // reading green or blue where red or alpha was asked for gives a different matte.
                const float m = float(x) / float(width);
                matte.push_back({m, 1.0f - m, unit(random), m});
            }
    }
};

// A device of its own per test, so that the process-wide pipeline cache
// starts empty for it.
emu::Settings deviceWithId(std::uint64_t id) {
    emu::DeviceConfig device;
    device.registryId = id;
    emu::Settings settings;
    // Replaces the default device list, leaving this as the only device.
    settings.devices = {device};
    return settings;
}

class MetalEngine : public brenit::test::Emulated {
protected:
    void SetUp() override {
        static std::uint64_t next = 1000;
        emu::configure(deviceWithId(++next));
    }
    void TearDown() override {
        EXPECT_EQ(emu::takeFaults(), std::vector<std::string>{});
        // The process keeps the pipelines of every device it compiled for,
        // and with them what they were made from.
        EXPECT_EQ(brenit::test::liveObjectsBut({"MTLComputePipelineState", "MTLDevice", "MTLLibrary", "MTLFunction"}),
                  std::vector<std::string>{});
    }
};

// The GPU path against the CPU engine. In linear light the output is the
// source plus terms linear in the transported light, so it inherits the
// transforms' error: the forward and inverse single-precision transforms of
// a tile round log2(fw) + log2(fh) times each, every time by a few ulps of
// values bounded by the largest output. Encoded outputs would magnify that
// where a transfer curve is steep near black. Where no transported light
// reaches the output the bits are the CPU's.
void expectParity(const Frame& frame, Params params, bool withMatte) {
    std::vector<Pixel> gpu;
    renderMetalForTest(frame.source, gpu, frame.width, frame.height, params, {}, withMatte ? &frame.matte : nullptr);
    std::vector<Pixel> in = frame.source, matte = frame.matte, cpu(in.size(), Pixel{-1, -1, -1, -1});
    const Rect bounds{0, 0, frame.width, frame.height};
    const Image source{&in[0].r, bounds, frame.width * 16, 4}, output{&cpu[0].r, bounds, frame.width * 16, 4},
        matteImage{&matte[0].r, bounds, frame.width * 16, 4};
    const Geometry geometry{bounds, 1.0f, 1.0f, 1.0f};
    renderCPU(source, output, withMatte ? &matteImage : nullptr, bounds, geometry, params, {});
    ASSERT_EQ(gpu.size(), cpu.size());
    params = sanitize(params);
    if (params.mix == 0.0f || params.view == viewSources) {
        EXPECT_EQ(std::memcmp(gpu.data(), cpu.data(), cpu.size() * sizeof(Pixel)), 0);
        return;
    }
    int stages = 0;
    const std::shared_ptr<const KernelSet> kernels = prepareKernels(geometry, params, {});
    for (const Kernel& k : kernels->channels) {
        const TilePlan plan = planChannel(frame.width, frame.height, k.rx, k.ry);
        stages = std::max(stages, 2 * (log2Of(plan.tileWidth) + log2Of(plan.tileHeight)));
    }
    // Grain computed per pixel adds the difference of the CPU's row noise.
    const bool perPixelGrain = params.grain > 0.0f && isResultView(params) &&
                               footprintCost(grainSampling(geometry, params)) <= preparedGrainCost;
    const float dx = perPixelGrain ? grainSampling(geometry, params).dx : 0.0f;
    double largest = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        const float* a = &gpu[i].r;
        const float* b = &cpu[i].r;
        for (int k = 0; k < 4; ++k) {
            largest = std::max<double>(largest, std::abs(b[k]));
            double error = std::abs(double(a[k]) - b[k]);
            if (perPixelGrain) error = std::max(0.0, error - brenit::test::grainParity(b[k], params, dx));
            if (!(error <= worst)) worst = error;
        }
    }
    EXPECT_LE(worst, 4.0 * 0x1p-24 * stages * largest);
}

TEST_F(MetalEngine, RendersAsTheCpuEngineDoes) {
    const Frame frame(64, 48);
    const struct {
        const char* name;
        // Applied to fresh default parameters, so a case lists only what it changes and nothing
        // carries over from the case before.
        std::function<void(Params&)> set;
        bool matte;
    } cases[] = {
        {"default look", [](Params&) {}, false},
        {"additive, black boundary",
         [](Params& p) {
             p.mode = modeAdditive;
             p.boundary = boundaryBlack;
         },
         false},
        {"bloom alone",
         [](Params& p) {
             p.amount = 0.0f;
             p.bloom = 0.6f;
         },
         false},
        {"contribution view", [](Params& p) { p.view = viewContribution; }, false},
        {"sources view", [](Params& p) { p.view = viewSources; }, false},
        {"difference view", [](Params& p) { p.view = viewDifference; }, false},
        {"compare view", [](Params& p) { p.view = viewCompare; }, false},
        {"transported view", [](Params& p) { p.view = viewTransported; }, false},
        {"premultiplied", [](Params& p) { p.premult = 1; }, false},
        {"matte on the sources", [](Params& p) { p.maskRole = maskSources; }, true},
        {"matte on both, red",
         [](Params& p) {
             p.maskRole = maskBoth;
             p.maskChannel = maskRed;
         },
         true},
        {"grain per pixel",
         [](Params& p) {
             p.grain = 0.6f;
             p.grainSize = 4.0f;
         },
         false},
        {"grain prepared", [](Params& p) { p.grain = 0.6f; }, false},
        {"identity", [](Params& p) { p.mix = 0.0f; }, false},
        {"contribution view without light",
         [](Params& p) {
             p.view = viewContribution;
             p.amount = 0.0f;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Params params;
        // Set for every case because the bound in expectParity holds for linear output only.
        params.space = encodingLinear2020;
        c.set(params);
        expectParity(frame, params, c.matte);
    }
}

// Every view with grain off, computed per pixel and prepared, under every
// matte role: each branch of the GPU's finishing (diagnostic views that
// ignore the receiving matte, grain read back or computed, mattes that cut
// or weight the light) against the CPU's.
TEST_F(MetalEngine, EveryViewGrainAndMatteRoleRendersAsTheCpuEngineDoes) {
    const Frame frame(40, 24);
    const Geometry geometry{{0, 0, frame.width, frame.height}, 1.0f, 1.0f, 1.0f};
    const struct {
        const char* name;
        float grain, grainSize;
        bool prepared;
    } grains[] = {
        {"no grain", 0.0f, 1.0f, false}, {"grain per pixel", 0.6f, 4.0f, false}, {"grain prepared", 0.6f, 1.0f, true}};
    std::vector<std::optional<MaskRole>> roles{std::nullopt}; // no matte, then a matte in each role
    roles.insert(roles.end(), std::begin(allMaskRoles), std::end(allMaskRoles));
    for (View view : allViews)
        for (const auto& g : grains)
            for (const std::optional<MaskRole>& role : roles) {
                SCOPED_TRACE(testing::Message() << "view " << test::nameOf(view) << ", " << g.name << ", matte role "
                                                << (role ? test::nameOf(*role) : "none"));
                Params params;
                params.space = encodingLinear2020;
                params.view = view;
                params.split = 0.4f;
                params.grain = g.grain;
                params.grainSize = g.grainSize;
                params.maskRole = role.value_or(maskReceiving);
                if (g.grain > 0.0f) {
                    ASSERT_EQ(footprintCost(grainSampling(geometry, params)) > preparedGrainCost, g.prepared);
                }
                expectParity(frame, params, role.has_value());
            }
}

TEST_F(MetalEngine, LargerAndOddFramesRenderAsTheCpuEngineDoes) {
    const struct {
        int width, height;
        Mode mode;
        Boundary boundary;
        View view;
    } cases[] = {
        {300, 200, modeBalanced, boundaryExtend, viewResult},
        {151, 97, modeAdditive, boundaryBlack, viewCompare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        Params params;
        params.space = encodingLinear2020;
        params.mode = c.mode;
        params.boundary = c.boundary;
        params.view = c.view;
        expectParity(Frame(c.width, c.height), params, false);
    }
}

// Counts attempts, failed ones included, which the retry test below relies on.
std::size_t compilationsOn(std::uint64_t device) {
    std::size_t n = 0;
    for (const emu::Compilation& c : emu::compilations()) n += c.device == device;
    return n;
}

TEST_F(MetalEngine, PipelinesAreCompiledOncePerDevice) {
    const Frame frame(16, 8);
    std::vector<Pixel> out;
    emu::configure(deviceWithId(101));
    renderMetalForTest(frame.source, out, frame.width, frame.height, {}, {}, nullptr);
    renderMetalForTest(frame.source, out, frame.width, frame.height, {}, {}, nullptr);
    EXPECT_EQ(compilationsOn(101), 1u);
    emu::configure(deviceWithId(102)); // another device compiles its own
    renderMetalForTest(frame.source, out, frame.width, frame.height, {}, {}, nullptr);
    EXPECT_EQ(compilationsOn(102), 1u);

    // Four renders start at once on a device that has no pipelines yet. A single compilation means
    // the others took the result of the first instead of compiling their own. They share only the
    // constant frame; each thread writes its own output.
    emu::configure(deviceWithId(103));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            std::vector<Pixel> mine;
            renderMetalForTest(frame.source, mine, frame.width, frame.height, {}, {}, nullptr);
        });
    // Joining comes before the count, so every render has finished by then.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(compilationsOn(103), 1u);
}

TEST_F(MetalEngine, AFailedCompilationIsRetriedByTheNextRender) {
    const Frame frame(16, 8);
    std::vector<Pixel> out;
    emu::configure(deviceWithId(104));
    emu::failCompilation("program_source:12: expected ';'");
    EXPECT_EQ(failure([&] { renderMetalForTest(frame.source, out, frame.width, frame.height, {}, {}, nullptr); }),
              "Metal compilation failed: program_source:12: expected ';'");
    EXPECT_EQ(failure([&] { renderMetalForTest(frame.source, out, frame.width, frame.height, {}, {}, nullptr); }), "");
    // Both attempts count: the one made to fail and the successful one after it. A total of 1
    // would mean the failure had been cached.
    EXPECT_EQ(compilationsOn(104), 2u);

    // Device 104 now has its pipelines cached and would not build them again, so provoking a
    // pipeline failure takes a new device.
    emu::configure(deviceWithId(105));
    emu::failPipeline("fftColumnBlocks", "too many registers");
    EXPECT_EQ(failure([&] { renderMetalForTest(frame.source, out, frame.width, frame.height, {}, {}, nullptr); }),
              "Metal pipeline failed: too many registers");
}

// Each device keeps its own pipelines whatever the order of renders: back on
// a device, a render compiles nothing and uses that device's pipelines only
// (the emulator faults a pipeline of another device).
TEST_F(MetalEngine, PipelinesStayCachedForEachDeviceAcrossAlternatingRenders) {
    emu::DeviceConfig first, second;
    first.registryId = 111;
    second.registryId = 112;
    second.simdWidth = 16;
    emu::Settings settings;
    settings.devices = {first, second};
    emu::configure(settings);
    const Frame frame(16, 8);
    const Rect bounds{0, 0, frame.width, frame.height};
    const std::size_t bytes = frame.source.size() * sizeof(Pixel);
    const auto renderOn = [&](std::size_t index) {
        mtl::AutoreleasePool pool;
        const mtl::Ref<mtl::Kind::Device> device{emu::device(index)};
        const mtl::Queue queue = mtl::newCommandQueue(device);
        const mtl::Buffer in = mtl::newSharedBufferWithBytes(device, frame.source.data(), bytes);
        const mtl::Buffer out = mtl::newSharedBuffer(device, bytes);
        const auto image = [&](const mtl::Buffer& buffer) {
            return Image{static_cast<float*>(static_cast<void*>(buffer.get())), bounds, frame.width * 16, 4};
        };
        renderMetal(queue.get(), image(in), image(out), nullptr, bounds, {bounds, 1.0f, 1.0f, 1.0f}, {}, {});
        std::vector<Pixel> pixels(frame.source.size());
        std::memcpy(pixels.data(), mtl::contents(out), bytes);
        return pixels;
    };
    const std::vector<Pixel> want = renderOn(0);
    for (std::size_t index : {1, 0, 1, 0}) {
        const std::vector<Pixel> got = renderOn(index);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), bytes), 0) << "device " << index;
    }
    EXPECT_EQ(compilationsOn(111), 1u);
    EXPECT_EQ(compilationsOn(112), 1u);
}

// The GPU's transport of each channel against convolveFFT with flat kernels,
// whose outermost taps weigh as much as the centre: every pixel up to and
// including the last column and row the halo reaches, and beyond. The frame
// starts away from the origin inside a larger source.
TEST_F(MetalEngine, FlatKernelsReachTheirLastColumnAndRowAsOnTheCpu) {
    const struct {
        const char* name;
        int w, h, rx, ry, boundary;
        bool apart; // only the first and last light, tiles apart
    } cases[] = {
        {"one tile", 40, 30, 6, 4, boundaryBlack, false},
        {"several tiles", 150, 70, 9, 5, boundaryExtend, false},
        {"wide and flat, light in a corner", 61, 23, 14, 3, boundaryExtend, false},
        {"two lights tiles apart", 150, 70, 9, 5, boundaryBlack, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect frame{3, -2, 3 + c.w, -2 + c.h};
        const Rect bounds{frame.x1 - 3, frame.y1 - 1, frame.x2 + 2, frame.y2 + 4};
        const int sw = bounds.x2 - bounds.x1, sh = bounds.y2 - bounds.y1;
        std::vector<Pixel> pixels(std::size_t(sw) * std::size_t(sh), Pixel{0.0f, 0.0f, 0.0f, 1.0f});
        // Frame-relative lights, the first and the last far enough inside
        // that their halos end inside the frame; with extended edges, one
        // more in a corner.
        std::vector<std::pair<int, int>> lights = {
            {c.rx + 2, c.ry + 1}, {c.w / 2, c.h / 2}, {c.w - c.rx - 3, c.h - c.ry - 2}};
        if (c.apart) lights.erase(lights.begin() + 1);
        if (c.boundary == boundaryExtend) lights.push_back({0, c.h - 1});
        for (const auto& [x, y] : lights)
            pixels[std::size_t(y + frame.y1 - bounds.y1) * sw + std::size_t(x + frame.x1 - bounds.x1)] =
                Pixel{8.0f + x, 5.0f, 3.0f + y, 1.0f};
        Params params;
        params.space = encodingLinear2020;
        params.boundary = c.boundary;
        Kernel box;
        box.rx = c.rx;
        box.ry = c.ry;
        box.values.assign(std::size_t(2 * c.rx + 1) * std::size_t(2 * c.ry + 1),
                          1.0f / float((2 * c.rx + 1) * (2 * c.ry + 1)));
        box.gain = 1.0f;

        const Layout layout{.sx = bounds.x1,
                            .sy = bounds.y1,
                            .sw = sw,
                            .sh = sh,
                            .ss = sw * 4,
                            .fx = frame.x1,
                            .fy = frame.y1,
                            .w = c.w,
                            .h = c.h};
        mtl::AutoreleasePool pool;
        const mtl::Device device = mtl::createSystemDefaultDevice();
        const mtl::Queue queue = mtl::newCommandQueue(device);
        const Pipelines pipelines = compilePipelines(device);
        const mtl::Buffer source = mtl::newSharedBufferWithBytes(device, pixels.data(), pixels.size() * sizeof(Pixel));
        const std::size_t planeSize = std::size_t(c.w) * std::size_t(c.h);
        const mtl::Buffer halo = mtl::newSharedBuffer(device, planeSize * sizeof(Pixel));
        for (int channel = 0; channel < 3; ++channel)
            transportChannel({queue, source, source, halo}, pipelines, layout, params, box, channel, {});
        const Pixel* gpu = static_cast<const Pixel*>(mtl::contents(halo));

        const TilePlan plan = planChannel(c.w, c.h, c.rx, c.ry);
        const int stages = 2 * (log2Of(plan.tileWidth) + log2Of(plan.tileHeight));
        const Image image{&pixels[0].r, bounds, std::int64_t{sw} * 16, 4};
        for (int channel = 0; channel < 3; ++channel) {
            std::vector<float> emitted(planeSize), cpu;
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    const V3 e = emission(analyze(readPixel(image, frame.x1 + x, frame.y1 + y), params), params, 1.0f);
                    emitted[std::size_t(y) * c.w + x] = channel == 0 ? e.x : channel == 1 ? e.y : e.z;
                }
            convolveFFT(emitted, cpu, c.w, c.h, box, c.boundary, {});
            const float largest = *std::max_element(cpu.begin(), cpu.end());
            const double bound = 4.0 * 0x1p-24 * stages * largest;
            // The last light's reach: its last column on its row, its last row on its column.
            const std::size_t lastColumn = std::size_t(c.h - c.ry - 2) * c.w + (c.w - 3),
                              lastRow = std::size_t(c.h - 2) * c.w + (c.w - c.rx - 3);
            int worse = 0;
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    const std::size_t i = std::size_t(y) * c.w + x;
                    const float got = (&gpu[i].r)[channel];
                    if (std::abs(double(got) - cpu[i]) > bound && ++worse <= 3)
                        ADD_FAILURE() << "channel " << channel << " at " << x << ", " << y << ": " << got << " want "
                                      << cpu[i];
                    // Each tile keeps exact zeros beyond the reach of its own lights.
                    const bool reached = std::any_of(lights.begin(), lights.end(), [&](const auto& l) {
                        return std::abs(x - l.first) <= c.rx && std::abs(y - l.second) <= c.ry;
                    });
                    if (c.apart && !reached && got != 0.0f && ++worse <= 3)
                        ADD_FAILURE() << "channel " << channel << " at " << x << ", " << y << ": " << got
                                      << " beyond every light's reach";
                }
            EXPECT_GT(std::min(cpu[lastColumn], cpu[lastRow]), 1e3 * bound) << "the halo reaches both";
        }
    }
}

// Each failure the emulated runtime can provoke, with its text; the fixture
// checks that nothing outlives the failed render.
TEST_F(MetalEngine, FailuresReportTheirTexts) {
    const Frame frame(40, 24);
    const struct {
        const char* name;
        // Runs after the case's device has been configured, so that a case may also replace the
        // whole configuration, as the one without a device does.
        std::function<void()> provoke;
        std::function<void(std::vector<Pixel>&, std::vector<Pixel>&)> change; // source and matte
        const char* text;
    } cases[] = {
        {"command buffer in error", [] { emu::failCommandBuffer(2, "Caused GPU Hang Error"); }, nullptr,
         "Metal render failed: Caused GPU Hang Error"},
        {"no queue", [] { emu::failCreation(emu::Creation::Queue, 1); }, nullptr, "bad_alloc"},
        {"no buffer", [] { emu::failCreation(emu::Creation::Buffer, 4); }, nullptr, "bad_alloc"},
        {"no command buffer", [] { emu::failCreation(emu::Creation::CommandBuffer, 3); }, nullptr, "bad_alloc"},
        {"no encoder", [] { emu::failCreation(emu::Creation::Encoder, 5); }, nullptr, "bad_alloc"},
        {"no device",
         [] {
             emu::configure({{}, true, 0});
         },
         nullptr, "No Metal device available"},
        {"matte of another size", [] {}, [](auto&, auto& matte) { matte.pop_back(); }, "Mask test dimensions mismatch"},
        {"transform arrays above the buffer limit",
         [] {
             emu::DeviceConfig device;
             device.registryId = 299;
             // 15360 bytes is exactly one 40 x 24 image of four floats. At 8 bytes per complex
             // value it holds only 1920 of them.
             device.maxBufferLength = 40 * 24 * 16; // the images fit, no transform array does
             emu::Settings settings;
             settings.devices = {device};
             emu::configure(settings);
         },
         nullptr, "FFT buffer exceeds this GPU's allocation limit. Reduce Size or image resolution."},
    };
    std::uint64_t id = 200;
    for (const auto& c : cases) {
        // A new id per case, so that no case finds pipelines cached by an earlier one.
        emu::configure(deviceWithId(++id));
        // Copies, because a case may alter them, as the one that shortens the matte does.
        std::vector<Pixel> source = frame.source, matte = frame.matte, out;
        if (c.change) c.change(source, matte);
        c.provoke();
        EXPECT_EQ(failure([&] { renderMetalForTest(source, out, frame.width, frame.height, {}, {}, &matte); }), c.text)
            << c.name;
    }
}

// A footprint of 4049 evaluations per pixel (just under the limit for grain
// computed on the GPU) on a 96 x 64 frame: 4143 pixels per command buffer,
// so two strips of 96 x 43 and 96 x 21. No light is transported, so the
// result is the CPU's up to the CPU's row noise and the model bound.
TEST_F(MetalEngine, PerPixelGrainIsFinishedInBoundedStrips) {
    const Frame frame(96, 64);
    Params params;
    params.amount = 0.0f;
    params.grain = 0.8f;
    params.grainSize = 0.5f;
    const Rect bounds{0, 0, frame.width, frame.height};
    const Geometry geometry{bounds, 1.0f, 1.0f, 1.0f};
    // The strip sizes follow from this number: 16777216 / 4049 is 4143 whole pixels, which is 43
    // full rows of 96. Checking it first makes a change in the sampling fail here and not as a
    // puzzling strip count.
    ASSERT_EQ(footprintCost(grainSampling(geometry, params)), 4049.0);
    std::vector<Pixel> gpu;
    renderMetalForTest(frame.source, gpu, frame.width, frame.height, params, {}, nullptr);
    std::vector<std::string> labels;
    for (const emu::CommandBufferRecord& record : emu::committed()) {
        labels.push_back(record.label);
        // Also guards the access to the first launch below.
        ASSERT_EQ(record.launches.size(), 1u);
        EXPECT_EQ(record.launches[0].kernel, "finish");
    }
    // Exactly two command buffers in the whole render, which also shows that none was spent on
    // transport.
    EXPECT_EQ(labels, std::vector<std::string>(2, "Brenit Halation · bounded finish"));

    std::vector<Pixel> in = frame.source, cpu(in.size());
    renderCPU({&in[0].r, bounds, frame.width * 16, 4}, {&cpu[0].r, bounds, frame.width * 16, 4}, nullptr, bounds,
              geometry, params, {});
    const float dx = grainSampling(geometry, params).dx;
    for (std::size_t i = 0; i < cpu.size(); ++i)
        for (int k = 0; k < 4; ++k) {
            const float want = (&cpu[i].r)[k];
            // The tolerance is worked out for each value from the CPU's result and the grain step,
            // since the error allowed depends on the value itself.
            EXPECT_LE(std::abs((&gpu[i].r)[k] - want), brenit::test::grainParity(want, params, dx))
                << "pixel " << i << " channel " << k;
        }
}

} // namespace
