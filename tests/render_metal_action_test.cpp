// The render action with the plug-in's GPU engine on the emulated runtime,
// the plug-in linked into this process: Metal renders on the emulated device,
// Auto falls back to the CPU quietly, Metal reports the engine's text.
#include "engine/Engine.h"
#include "host/Host.h"
#include "metal/emulator/Emulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" OfxPlugin* OfxGetPlugin(int index);

using namespace brenit::host;
namespace emu = brenit::emu;

namespace {

constexpr int W = 48, H = 32;

// Attaches the plug-in in this process, loads it and gives one Filter instance a source and an
// output image. The plain pointers come from host, so host has to outlive their use.
struct Fixture {
    Host host;
    Plugin* plugin = nullptr;
    Instance* inst = nullptr;
    std::shared_ptr<Image> source, output;

    Fixture() {
        plugin = &host.attach(*OfxGetPlugin(0));
        plugin->setHost();
        EXPECT_EQ(plugin->load(), kOfxStatOK);
        inst = &plugin->createInstance(Context::Filter);
        source = inst->clip("Source").setImage(Image({0, 0, W, H}));
        source->fill([](int x, int y) {
            // The ramp runs from 0.05 to about 0.44, so the two pixels at 40 stand far above
            // everything around them.
            const float v = (x == 12 && y == 10) || (x == 35 && y == 20) ? 40.0f : 0.05f + 0.4f * float(x) / W;
            return std::array<float, 4>{v, 0.8f * v, 0.6f * v, 1.0f};
        });
        output = inst->clip("Output").setImage(Image({0, 0, W, H}));
        // The value -7 marks pixels that no render has written; CancelEndsQuietly relies on
        // finding it again.
        output->fill({-7.0f, -7.0f, -7.0f, -7.0f});
    }
    // Checks the status itself and returns a copy of the output, row by row with four floats per
    // pixel, so a result can still be compared after the next render overwrites the image.
    std::vector<float> render(int processing, OfxStatus want = kOfxStatOK) {
        inst->param("processing").setInt(processing);
        EXPECT_EQ(inst->render(0.0, {0, 0, W, H}, {1.0, 1.0}).status, want);
        std::vector<float> values;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) values.insert(values.end(), output->pixel(x, y), output->pixel(x, y) + 4);
        return values;
    }
    std::string error() const {
        const auto m = inst->persistentMessage();
        return m ? m->text : std::string();
    }
};

class RenderMetalAction : public ::testing::Test {
protected:
    // renderMetalCPU keeps the first device it finds for the process.
    static void SetUpTestSuite() { emu::configure({}); }
    void TearDown() override { EXPECT_EQ(emu::takeFaults(), std::vector<std::string>{}); }
};

TEST_F(RenderMetalAction, MetalRendersOnTheEmulatedDevice) {
    Fixture f;
    f.inst->param("space").setInt(brenit::encodingLinear2020);
    const std::vector<float> cpu = f.render(brenit::processingCpu);
    // Only a rise in this count shows that the device did the work, since matching pixels could
    // come from the CPU as well.
    const std::size_t before = emu::committed().size();
    const std::vector<float> gpu = f.render(brenit::processingMetal);
    EXPECT_GT(emu::committed().size(), before);
    EXPECT_EQ(f.error(), "");
    double largest = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        largest = std::max<double>(largest, std::abs(cpu[i]));
        worst = std::max<double>(worst, std::abs(double(gpu[i]) - cpu[i]));
    }
    // The factors come to about 6.2e-6 of the largest CPU value, one absolute limit for every
    // float in the frame.
    EXPECT_LE(worst, 4.0 * 0x1p-24 * 26 * largest); // tiles of at most 128 x 64 on this frame
}

TEST_F(RenderMetalAction, AFailingDeviceFallsBackUnderAutoAndReportsUnderMetal) {
    Fixture f;
    const std::vector<float> cpu = f.render(brenit::processingCpu);
    emu::failCommandBuffer(1, "Caused GPU Hang Error");
    EXPECT_EQ(f.render(brenit::processingAuto), cpu);
    EXPECT_EQ(f.error(), "");
    // The failure is set again so that the Metal render meets one too. The fallback above had to
    // equal the CPU pixels exactly, not just closely.
    emu::failCommandBuffer(1, "Caused GPU Hang Error");
    f.render(brenit::processingMetal, kOfxStatFailed);
    EXPECT_EQ(f.error(), "Metal render failed: Caused GPU Hang Error");
}

TEST_F(RenderMetalAction, CancelEndsQuietly) {
    Fixture f;
    for (int processing : {brenit::processingAuto, brenit::processingMetal}) {
        f.output->fill({-7.0f, -7.0f, -7.0f, -7.0f});
        f.inst->setAborted(true);
        // render expects kOfxStatOK unless told otherwise, so a cancelled render must still report
        // success.
        const std::vector<float> out = f.render(processing);
        f.inst->setAborted(false);
        EXPECT_EQ(f.error(), "") << processing;
        EXPECT_EQ(out, std::vector<float>(out.size(), -7.0f)) << processing;
    }
}

} // namespace
