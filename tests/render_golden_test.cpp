// The golden looks rendered through the real bundle: the host sets each look's
// controls and renders the golden scene at the look's frame; the result must
// match tests/golden/render_cpu.exr, which the engine renders directly, at the
// same thresholds. So every platform's bundle is held to the one golden file.
#include "golden_scene.h"
#include "host/Host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace brenit;

TEST(GoldenBundle, LooksMatchTheEngineGolden) {
    const test::Golden stored = test::readGolden();
    ASSERT_FALSE(stored.names.empty()) << "missing or stale " << test::goldenPath();
    host::Host host;
    host::Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    const Rect f = test::goldenFrame;
    const OfxRectI frame{f.x1, f.y1, f.x2, f.y2};
    for (const test::Look& look : test::goldenLooks()) {
        host::Instance& inst = plugin.createInstance(host::Context::Filter);
        ASSERT_EQ(inst.createStatus(), kOfxStatOK) << "case: " << look.name;
        for (const test::Look::Setting& s : look.settings) {
            host::Param& param = inst.param(s.control);
            if (param.type() == kOfxParamTypeDouble)
                param.setDouble(s.value);
            else
                param.setInt(static_cast<int>(s.value));
        }
        auto source = inst.clip("Source").setImage(host::Image(frame));
        test::paintScene(f, [&](int x, int y, Pixel v) { std::memcpy(source->pixel(x, y), &v, sizeof v); });
        auto output = inst.clip("Output").setImage(host::Image(frame));
        const host::Result result = inst.render(look.time, frame);
        ASSERT_EQ(result.status, kOfxStatOK) << "case: " << look.name;
        const auto at = [](const host::Image& image) {
            return [&image](int x, int y) {
                Pixel p;
                std::memcpy(&p, image.pixel(x, y), sizeof p);
                return p;
            };
        };
        test::dumpLook(look.name, at(*output));
        test::expectAlphaPassesThrough(look.name, at(*source), at(*output));
        test::expectMatchesGolden(stored, look.name, test::storedColours(at(*output)));
        plugin.destroyInstance(inst);
    }
}
