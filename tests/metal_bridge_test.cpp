// The GPU bridges on the emulated GPU: renderMetalCPU from and into host
// memory, and renderMetal on the caller's queue and buffers. renderMetalCPU
// keeps one device and queue for the process, so these tests live apart.
#include "emulated_fixture.h"
#include "engine/Engine.h"
#include "engine/Grain.h"
#include "metal/Binding.h"
#include "metal/Launch.h"
#include "metal/MetalEngine.h"
#include "origins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brenit;
using brenit::test::failure;

// Holds the emulator to one configured device for the suite and audits each test. Any Metal object
// a test leaves alive, other than the kinds the process keeps, fails that test in TearDown, as
// does a fault recorded while it ran.
class Bridge : public ::testing::Test {
protected:
    // One device for the whole process, the one renderMetalCPU keeps: made
    // once, so that caller-made objects belong to the same device.
    static void SetUpTestSuite() {
        // Must be configured before the first renderMetalCPU call, because the bridge keeps the
        // device it gets then for the rest of the process. The 1 << 20 limit is 1,048,576 bytes
        // per buffer, which the last test depends on.
        emu::DeviceConfig device;
        device.registryId = 900;
        device.maxBufferLength = 1 << 20;
        emu::Settings settings;
        settings.devices = {device};
        emu::configure(settings);
    }
    // Drops faults recorded earlier, so that what TearDown finds belongs to this test.
    void SetUp() override { emu::takeFaults(); }
    void TearDown() override {
        // Runs after the test body's locals are destroyed, so buffers and views made in a test are
        // already gone here unless something still holds them.
        EXPECT_EQ(emu::takeFaults(), std::vector<std::string>{});
        // What the process keeps: renderMetalCPU's device and queue, and the
        // pipelines with what they were made from.
        EXPECT_EQ(brenit::test::liveObjectsBut(
                      {"MTLComputePipelineState", "MTLDevice", "MTLLibrary", "MTLFunction", "MTLCommandQueue"}),
                  std::vector<std::string>{});
    }
};

// Host images: the source bounds are the frame, the output's reach past it.
struct Host {
    // The frame is 48 by 32 pixels and the output 56 by 30. The output has two columns left of the
    // frame, six right of it and one row above it, but ends three rows before the frame does.
    Rect frame{2, 1, 50, 33};
    Rect outputBounds{0, 0, 56, 30};
    std::vector<float> source, output, matte;
    Host() {
        std::mt19937 random(9);
        std::uniform_real_distribution<float> dim(0.0f, 0.3f), unit(0.0f, 1.0f);
        for (int i = 0; i < area(frame); ++i) {
            // Every 37th pixel is up to 40 times brighter, so colour reaches 12 instead of 0.3
            // there. As 37 does not divide the row width of 48, the bright pixels shift from row
            // to row.
            const float k = i % 37 == 0 ? 40.0f : 1.0f;
            for (int c = 0; c < 3; ++c) source.push_back(k * dim(random));
            source.push_back(0.5f + 0.5f * unit(random));
            matte.push_back(unit(random));
        }
        // Minus three marks pixels that no render has written; the tests recognise untouched
        // memory by it.
        output.assign(std::size_t(area(outputBounds)) * 4, -3.0f);
    }
    static int area(Rect r) { return (r.x2 - r.x1) * (r.y2 - r.y1); }
    // The Image only borrows the vector, so the Host must outlive it. Strides are in bytes: 48
    // pixels of four floats make 768.
    Image in() { return {source.data(), frame, (frame.x2 - frame.x1) * 16, 4}; }
    Image out(std::vector<float>& pixels) {
        return {pixels.data(), outputBounds, (outputBounds.x2 - outputBounds.x1) * 16, 4};
    }
    // One float per pixel, so a row is 48 * 4 = 192 bytes over the same bounds as the source.
    Image mask() { return {matte.data(), frame, (frame.x2 - frame.x1) * 4, 1}; }
};

TEST_F(Bridge, RendersAsTheCpuEngineDoes) {
    const struct {
        const char* name;
        std::function<void(Params&)> set;
        float scale;
    } cases[] = {
        {"default look, half scale", [](Params& p) { p.space = encodingLinear2020; }, 0.5f},
        {"one-component matte on the receiving area, grain prepared",
         [](Params& p) {
             p.space = encodingLinear2020;
             p.grain = 0.5f;
         },
         1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        Params params;
        c.set(params);
        const Geometry geometry{host.frame, c.scale, c.scale, 1.0f};
        // Clipped to the output this covers rows 4 to 25 at full width: rows 0 to 3 and 26 to 29
        // must keep their -3, while columns 0, 1 and 50 to 55 are inside the window but outside
        // the frame.
        const Rect window{-3, 4, 60, 26}; // reaches past the output and the frame
        // Both start as copies of the same marked output, so a pixel that neither render writes
        // compares equal.
        std::vector<float> cpu = host.output, gpu = host.output;
        const Image matte = host.mask();
        renderCPU(host.in(), host.out(cpu), &matte, window, geometry, params, {});
        renderMetalCPU(host.in(), host.out(gpu), &matte, window, geometry, params, {});
        double largest = 0.0, worst = 0.0;
        for (std::size_t i = 0; i < cpu.size(); ++i) {
            largest = std::max<double>(largest, std::abs(cpu[i]));
            const double error = std::abs(double(gpu[i]) - cpu[i]);
            if (!(error <= worst)) worst = error;
            if (cpu[i] == -3.0f || cpu[i] == 0.0f) { // untouched, or outside the frame
                EXPECT_EQ(gpu[i], cpu[i]) << i;
            }
        }
        // The bound scales with the largest output value and not with each pixel's own, so a dark
        // pixel near a bright one may be off by more than its own rounding.
        EXPECT_LE(worst, 4.0 * 0x1p-24 * 26 * largest);
    }
}

// Every per-row and per-column lookup of the GPU path (source, matte,
// prepared and computed grain, transport, output) against the CPU's, in
// frames at odd and negative origins, with source, matte and output bounds
// that start elsewhere and windows that do not start where the frame does
// (the CPU's own test holds it to the frame at the origin). Pixels outside
// the window stay the host's.
TEST_F(Bridge, FramesAndWindowsAtAnyOriginRenderAsOnTheCpu) {
    const int w = 30, h = 22;
    for (const test::WindowLook& look : test::windowLooks()) {
        Params params;
        look.edit(params);
        // Set after the look's edit, so it holds whatever space the look chose.
        params.space = encodingLinear2020;
        int index = 0;
        for (const test::Origin o : test::frameOrigins) {
            const Rect frame = test::placed({0, 0, w, h}, o);
            const Geometry geometry{frame, 1.0f, 1.0f, 1.0f};
            // The transforms' error, as the engine test derives it, and grain
            // computed per pixel as the CPU's row noise differs from it.
            int stages = 0;
            // The channel with the largest tile sets the bound for all of them. Trailing zeros
            // give the base-two logarithm of a power-of-two side: a 64 by 32 tile counts 2 * (6 +
            // 5) = 22.
            for (const Kernel& k : prepareKernels(geometry, params, {})->channels) {
                const TilePlan plan = planChannel(w, h, k.rx, k.ry);
                stages = std::max(stages, 2 * (std::countr_zero(unsigned(plan.tileWidth)) +
                                               std::countr_zero(unsigned(plan.tileHeight))));
            }
            // Only grain that is not prepared gets the wider allowance below; looks without grain
            // and looks with prepared grain are held to the tighter model bound.
            const bool rowGrain = params.grain > 0.0f && !look.prepared;
            const float dx = grainSampling(geometry, params).dx;
            for (const Rect relative : test::windowsOf(w, h)) {
                // The increment belongs to this call alone. The next line reuses the same index,
                // so both sides get identical images, and the flag alternates from one window to
                // the next.
                test::Images cpu = test::imagesAt(w, h, o, look.matteComponents, ++index % 2 == 0);
                test::Images gpu = test::imagesAt(w, h, o, look.matteComponents, index % 2 == 0);
                const Image* cpuMatte = look.matteComponents ? &cpu.matte.image : nullptr;
                const Image* gpuMatte = look.matteComponents ? &gpu.matte.image : nullptr;
                const Rect window = test::placed(relative, o);
                renderCPU(cpu.source.image, cpu.output.image, cpuMatte, window, geometry, params, {});
                renderMetalCPU(gpu.source.image, gpu.output.image, gpuMatte, window, geometry, params, {});
                const Rect all = gpu.output.image.bounds;
                // Taken from the CPU's pixels inside the window only, in a pass of its own, since
                // every pixel's tolerance below needs the final value.
                double largest = 0.0;
                for (int y = all.y1; y < all.y2; ++y)
                    for (int x = all.x1; x < all.x2; ++x)
                        if (x >= window.x1 && x < window.x2 && y >= window.y1 && y < window.y2) {
                            const Pixel p = readPixel(cpu.output.image, x, y);
                            largest = std::max({largest, double(std::abs(p.r)), double(std::abs(p.g)),
                                                double(std::abs(p.b)), double(std::abs(p.a))});
                        }
                int mismatches = 0;
                for (int y = all.y1; y < all.y2; ++y)
                    for (int x = all.x1; x < all.x2; ++x) {
                        const bool inside = x >= window.x1 && x < window.x2 && y >= window.y1 && y < window.y2;
                        const Pixel want = readPixel(cpu.output.image, x, y), got = readPixel(gpu.output.image, x, y);
                        // Steps through the channels from r onwards, which relies on Pixel keeping
                        // r, g, b and a next to each other in that order.
                        for (int k = 0; k < 4; ++k) {
                            const float a = (&got.r)[k], b = (&want.r)[k];
                            // Outside the window nothing is allowed, so the host's value must
                            // survive exactly. Inside, the transform error is added to a model
                            // error that is absolute for values up to 1 and relative above: at 8
                            // it is eight times modelBound.
                            const double allowed =
                                !inside ? 0.0
                                        : 4.0 * 0x1p-24 * stages * largest +
                                              (rowGrain ? test::grainParity(b, params, dx)
                                                        : test::modelBound * std::max(1.0, std::abs(double(b))));
                            // Written as a negated comparison so that a NaN counts as a mismatch.
                            // Only the first three mismatches of a window are printed, which keeps
                            // a broad failure readable.
                            if (!(std::abs(double(a) - b) <= allowed) && ++mismatches <= 3)
                                ADD_FAILURE()
                                    << look.name << ": frame at " << o.x << ", " << o.y << ", window " << relative.x1
                                    << "," << relative.y1 << "," << relative.x2 << "," << relative.y2 << " at " << x
                                    << ", " << y << " channel " << k << ": " << a << " want " << b;
                        }
                    }
            }
        }
    }
}

TEST_F(Bridge, LargeGrainNeedsThePreparationOnlyTheHostMemoryBridgeMakes) {
    Host host;
    Params params;
    params.grain = 0.5f;
    params.grainSize = 0.95f;
    const Geometry geometry{host.frame, 1.0f, 1.0f, 1.1f};
    // An ASSERT, because the rejection expected further down means nothing if the footprint is not
    // just past the limit.
    ASSERT_EQ(footprintCost(grainSampling(geometry, params)), 4097.0); // one above what the GPU computes per pixel
    std::vector<float> gpu = host.output;
    EXPECT_EQ(failure([&] { renderMetalCPU(host.in(), host.out(gpu), nullptr, host.frame, geometry, params, {}); }),
              "");

    // Declared ahead of the Metal objects and so destroyed after them, yet still before TearDown
    // looks for live objects.
    mtl::AutoreleasePool pool;
    const mtl::Device device = mtl::createSystemDefaultDevice();
    const mtl::Queue queue = mtl::newCommandQueue(device);
    const mtl::Buffer source = mtl::newSharedBufferWithBytes(device, host.source.data(), host.source.size() * 4);
    const mtl::Buffer output = mtl::newSharedBuffer(device, host.output.size() * 4);
    auto image = [](const mtl::Buffer& buffer, const Image& like) {
        Image view = like;
        // renderMetal takes the buffer object itself in the data field, not the address of its
        // pixels, so this pointer must never be read through here. The view does not own the
        // buffer, which has to outlive it.
        view.data = static_cast<float*>(static_cast<void*>(buffer.get()));
        return view;
    };
    std::vector<float> unused;
    const Image in = image(source, host.in()), out = image(output, host.out(host.output));
    EXPECT_EQ(failure([&] { renderMetal(queue.get(), in, out, nullptr, host.frame, geometry, params, {}); }),
              "Large grain footprints require exact CPU preparation; native GPU buffer bridge is unsupported for "
              "this footprint");
    // From here on the calls use default Params, so the grain refusal cannot hide the argument
    // being tested.
    EXPECT_EQ(failure([&] { renderMetal(nullptr, in, out, nullptr, host.frame, geometry, {}, {}); }),
              "Host did not provide a Metal command queue");
    // Room for four RGBA pixels, where the output bounds need 56 * 30 * 16 = 26,880 bytes.
    const mtl::Buffer small = mtl::newSharedBuffer(device, 64);
    EXPECT_EQ(failure([&] { renderMetal(queue.get(), in, image(small, out), nullptr, host.frame, geometry, {}, {}); }),
              "Host Metal buffer is smaller than its image bounds");
    Image alpha = out;
    alpha.components = 1;
    // The stride is reduced to match one component, 56 * 4 = 224 bytes, so that the component
    // count is the only thing to object to.
    alpha.rowBytes = (host.outputBounds.x2 - host.outputBounds.x1) * 4;
    EXPECT_EQ(failure([&] { renderMetal(queue.get(), in, alpha, nullptr, host.frame, geometry, {}, {}); }),
              "Metal requires float RGBA");
    Image upward = out; // rows stored top down
    upward.rowBytes = -upward.rowBytes;
    EXPECT_EQ(failure([&] { renderMetal(queue.get(), in, upward, nullptr, host.frame, geometry, {}, {}); }),
              "Metal requires positive row strides");
    // The window still lies wholly inside the source; it is the frame, starting at 0, 0 while the
    // source starts at 2, 1, that lacks pixels.
    const Geometry beyond{{0, 0, 50, 33}, 1.0f, 1.0f, 1.0f}; // two columns left of the source
    EXPECT_EQ(failure([&] { renderMetal(queue.get(), in, out, nullptr, host.frame, beyond, {}, {}); }),
              "Metal received an incomplete source region");
    // The same queue and images succeed once nothing is altered, which shows that each refusal
    // above came from its one changed argument.
    EXPECT_EQ(failure([&] { renderMetal(queue.get(), in, out, nullptr, host.frame, geometry, {}, {}); }), "");
}

TEST_F(Bridge, AFailedRenderLeavesTheHostOutputUntouched) {
    Host host;
    std::vector<float> gpu = host.output;
    emu::failCommandBuffer(2, "Caused GPU Hang Error");
    EXPECT_EQ(failure([&] {
                  renderMetalCPU(host.in(), host.out(gpu), nullptr, host.frame, {host.frame, 1.0f, 1.0f, 1.0f}, {}, {});
              }),
              "Metal render failed: Caused GPU Hang Error");
    // Still -3 everywhere: not even some of the rows may reach the host when the command buffer
    // fails.
    EXPECT_EQ(gpu, host.output);
}

// A render waiting for another's turn stays cancellable.
TEST_F(Bridge, CancelWhileAnotherRenderHoldsTheGpu) {
    Host host;
    // Separate outputs, so the cancelled render can be checked for writes while the other one
    // completes into its own.
    std::vector<float> first = host.output, second = host.output;
    std::atomic<bool> holding{false}, release{false};
    std::thread owner([&] {
        // Called once the lock is held: keeps it until released.
        const Abort hold = [&] {
            holding = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // False lets the owner's render carry on to its end. Later calls return at once, since
            // release stays true.
            return false;
        };
        renderMetalCPU(host.in(), host.out(first), nullptr, host.frame, {host.frame, 1.0f, 1.0f, 1.0f}, {}, hold);
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    // The owner lets go only after this call returns, so a wait that ignored the abort callback
    // would hang here. It is an EXPECT and not an ASSERT because leaving the test early would
    // destroy a thread that has not been joined, which terminates the process.
    EXPECT_THROW(renderMetalCPU(host.in(), host.out(second), nullptr, host.frame, {host.frame, 1.0f, 1.0f, 1.0f}, {},
                                [] { return true; }),
                 Cancelled);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must come before the join: the owner loops in its callback until it sees this.
    release = true;
    owner.join();
    EXPECT_LT(waited, 0.5); // one 20 ms slice, with room for a loaded machine
    RecordProperty("cancelledAfterMs", int(waited * 1000));
    EXPECT_EQ(second, host.output);
}

// The device takes buffers of at most 1 MiB.
TEST_F(Bridge, HostImagesAboveTheDeviceLimit) {
    // The large image takes 260 * 260 * 16 = 1,081,600 bytes, just over the limit of 1,048,576;
    // the small one takes 4,096.
    const Rect large{0, 0, 260, 260}, small{0, 0, 16, 16};
    std::vector<float> big(std::size_t(260) * 260 * 4, 0.5f), little(16 * 16 * 4, 0.5f);
    const Image bigImage{big.data(), large, 260 * 16, 4}, littleImage{little.data(), small, 16 * 16, 4};
    EXPECT_EQ(failure([&] {
                  renderMetalCPU(bigImage, littleImage, nullptr, small, {small, 1.0f, 1.0f, 1.0f}, {}, {});
              }),
              "Image exceeds this GPU's buffer limit");
    // With the roles swapped the output is refused by its own message. The window is 16 by 16 in
    // both calls, so the size that counts is that of the whole image and not of the part rendered.
    EXPECT_EQ(failure([&] {
                  renderMetalCPU(littleImage, bigImage, nullptr, small, {small, 1.0f, 1.0f, 1.0f}, {}, {});
              }),
              "Output exceeds this GPU's buffer limit");
}

} // namespace
