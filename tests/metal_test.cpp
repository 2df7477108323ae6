// The GPU bridge where no Metal device exists: validation, the window clip and
// cancellation happen before the device check, whose text Auto relies on.
#include "engine/Engine.h"
#include "metal/MetalEngine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Calls renderMetalCPU where there is no Metal device and looks at the exception text that comes
// out. The tests build their own Frame, whose Image views point into its two vectors: 8 by 8 RGBA
// floats, 16 bytes a pixel. Copying a Frame would leave the copy's views on the old buffers. The
// output starts at -1, so a test can see that nothing was written.
struct Frame {
    std::vector<float> source = std::vector<float>(8 * 8 * 4, 0.25f);
    std::vector<float> output = std::vector<float>(8 * 8 * 4, -1.0f);
    brenit::Image in{source.data(), {0, 0, 8, 8}, 8 * 16, 4};
    brenit::Image out{output.data(), {0, 0, 8, 8}, 8 * 16, 4};
    brenit::Geometry geometry{{0, 0, 8, 8}, 1.0f, 1.0f, 1.0f};
};

std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached only when run returned normally, so comparing with "" asserts that nothing was
    // thrown.
    return "";
}

TEST(MetalBridge, FailsAtTheDeviceCheckAfterValidation) {
    EXPECT_FALSE(brenit::metalAvailable());
    Frame f;
    EXPECT_EQ(failure([&] {
                  brenit::renderMetalCPU(f.in, f.out, nullptr, {0, 0, 8, 8}, f.geometry, {}, {});
              }),
              "No Metal device available in this process");
    brenit::Image alpha = f.in;
    alpha.components = 1;
    // Eight one-float pixels fill 32 bytes, so the stride is valid and just the component count
    // can be refused.
    alpha.rowBytes = 32;
    EXPECT_EQ(failure([&] {
                  brenit::renderMetalCPU(alpha, f.out, nullptr, {0, 0, 8, 8}, f.geometry, {}, {});
              }),
              "Metal bridge requires float RGBA");
    brenit::Image broken = f.in;
    broken.rowBytes = 6;
    EXPECT_EQ(failure([&] {
                  brenit::renderMetalCPU(broken, f.out, nullptr, {0, 0, 8, 8}, f.geometry, {}, {});
              }),
              "Unsupported or invalid float image layout");
    // An empty effective window returns before the device is needed.
    EXPECT_EQ(failure([&] { brenit::renderMetalCPU(f.in, f.out, nullptr, {9, 0, 12, 8}, f.geometry, {}, {}); }), "");
    EXPECT_EQ(f.output[0], -1.0f);
}

TEST(MetalBridge, AbortBeforeTheDeviceCheck) {
    Frame f;
    EXPECT_THROW(brenit::renderMetalCPU(f.in, f.out, nullptr, {0, 0, 8, 8}, f.geometry, {}, [] { return true; }),
                 brenit::Cancelled);
    EXPECT_EQ(f.output[0], -1.0f);
}

} // namespace
