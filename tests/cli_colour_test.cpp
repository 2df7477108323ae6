// brenit-render with an OpenColorIO config, as a subprocess: names resolved
// through the config, plates converted to the plug-in's preferred colour space
// and back, display transforms of 8-bit outputs, all checked against OCIO's
// own processors and renders through host/ in this process.
#include "cli_helpers.h"

#include <OpenColorIO/OpenColorIO.h>

#include <cmath>
#include <cstdlib>

namespace {

using namespace brenit::clitest;
namespace OCIO = OCIO_NAMESPACE;

const std::string config = BRENIT_OCIO_CONFIG;

OCIO::ConstConfigRcPtr ocio() {
    static const OCIO::ConstConfigRcPtr loaded = OCIO::Config::CreateFromFile(BRENIT_OCIO_CONFIG);
    return loaded;
}

void convertAll(Pixels& pixels, const OCIO::ConstProcessorRcPtr& processor) {
    OCIO::PackedImageDesc image(pixels.values.data(), pixels.width, pixels.height, pixels.channels);
    processor->getDefaultCPUProcessor()->apply(image);
}

// The test frame with a tag and, left of x = 8, half cover (premultiplied).
void writePlate(const std::string& path, const std::string& tag, bool partialAlpha = false) {
    writeImage(
        path, W, H, 4, OIIO::TypeDesc::FLOAT,
        [&](int x, int y, int c) {
            const float a = partialAlpha && x < 8 ? 0.5f : 1.0f;
            return c == 3 ? a : a * hdr(x, y, c);
        },
        [&](OIIO::ImageSpec& spec) {
            if (!tag.empty()) spec.attribute("colorInteropID", tag);
        });
}

const auto look = [](Instance& i) {
    i.param("amount").setDouble(1.5);
    i.param("grain").setDouble(0.3);
};
const std::vector<std::string> lookArgs = {"--frames", "3", "--set", "amount=1.5", "--set", "grain=0.3"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(CliColour, AcesPlateEqualsHandConversionThroughAcescg) {
    Scratch s;
    writePlate(s / "aces.exr", "ACES2065-1");
    // Two frames: the first is converted before the sequence, the next as read.
    const Outcome run = render({s / "aces.exr", "-o", s / "out.#.exr", "--colour-config", config, "--frames", "3-4",
                                "--set", "amount=1.5", "--set", "grain=0.3"},
                               s);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const int frame : {3, 4}) {
        // By hand: to ACEScg, rendered with encoding ACEScg, back to ACES2065-1.
        Pixels plate = readImage(s / "aces.exr");
        convertAll(plate, ocio()->getProcessor("ACES2065-1", "ACEScg"));
        Pixels expected = direct(plate, frame, look, "ACEScg");
        convertAll(expected, ocio()->getProcessor("ACEScg", "ACES2065-1"));
        // Tolerance 0: the same processors on the same floats.
        const std::string out = s / ("out." + std::to_string(frame) + ".exr");
        EXPECT_TRUE(same(readImage(out), expected)) << frame;
        EXPECT_EQ(colourTag(out), "ACES2065-1");
        // Not the plate rendered as if it were ACEScg.
        EXPECT_FALSE(same(readImage(out), direct(readImage(s / "aces.exr"), frame, look, "ACEScg")));
    }

    const Outcome settings = render({s / "aces.exr", "--colour-config", config, "--print-settings"}, s);
    EXPECT_NE(settings.out.find("# input colourspace: ACES2065-1 (from the file's tag \"ACES2065-1\")\n"),
              std::string::npos)
        << settings.out;
    EXPECT_NE(settings.out.find("# rendered in: ACEScg as the plug-in's ACEScg (converted from the input)\n"),
              std::string::npos)
        << settings.out;
    // The # lines go back through --set with the others.
    std::vector<std::string> again = {s / "aces.exr", "--colour-config", config, "--print-settings"};
    for (const std::string& line : lines(settings.out)) again.insert(again.end(), {"--set", line});
    EXPECT_EQ(render(again, s).out, settings.out);
}

TEST(CliColour, AcescgPlateRendersBitIdenticallyWithAndWithoutTheConfig) {
    Scratch s;
    writePlate(s / "cg.exr", "ACEScg", true);
    ASSERT_EQ(render(with({s / "cg.exr", "-o", s / "plain.exr"}, lookArgs), s).status, 0);
    ASSERT_EQ(render(with({s / "cg.exr", "-o", s / "given.exr", "--colour-config", config}, lookArgs), s).status, 0);
    setenv("OCIO", config.c_str(), 1);
    const Outcome environment = render(with({s / "cg.exr", "-o", s / "env.exr"}, lookArgs), s);
    const Outcome settings = render({s / "cg.exr", "--print-settings"}, s);
    unsetenv("OCIO");
    ASSERT_EQ(environment.status, 0) << environment.err;
    const Pixels plain = readImage(s / "plain.exr");
    EXPECT_TRUE(same(plain, direct(readImage(s / "cg.exr"), 3.0, look, "ACEScg")));
    EXPECT_TRUE(same(readImage(s / "given.exr"), plain));
    EXPECT_TRUE(same(readImage(s / "env.exr"), plain));
    EXPECT_NE(settings.out.find("# colour config: " + config + "\n"), std::string::npos) << settings.out;
    EXPECT_NE(settings.out.find("(the input as it is)"), std::string::npos) << settings.out;
}

// How the plate's colour space is found: the option, the file's tag by name,
// alias or role, then the config's file rules.
TEST(CliColour, InputNamesResolveThroughNamesAliasesAndFileRules) {
    Scratch s;
    struct Case {
        std::string file, tag;
        std::vector<std::string> args;
        std::string input, rendered;
    };
    const std::vector<Case> cases = {
        {"a.exr", "ACEScg", {}, "ACEScg (from the file's tag \"ACEScg\")", "ACEScg as the plug-in's ACEScg (the input"},
        {"b.exr", "ACES - ACEScct", {}, "ACEScct (from the file's tag", "ACEScct as the plug-in's ACEScct (the input"},
        {"c.exr", "lin_srgb", {}, "Linear Rec.709 (sRGB) (from", "as the plug-in's lin_rec709_srgb (the input"},
        {"d.exr", "scene_linear", {}, "ACEScg (from the file's tag \"scene_linear\")", "ACEScg (the input"},
        {"plate_logc3_0001.exr", "", {}, "ARRI LogC3 (EI800) (from the config's file rules)", "ACEScg (converted"},
        {"e.exr", "no such space", {}, "ACES2065-1 (from the config's file rules)", "ACEScg (converted"},
        {"f.exr", "ACEScg", {"--input-colourspace", "aces"}, "ACES2065-1 (from --input-colourspace)", "(converted"},
        {"g.exr", "ACEScg", {"--encoding", "ACEScct / AP1"}, "ACEScct (from --encoding)", "ACEScct (the input"},
    };
    for (const Case& c : cases) {
        writePlate(s / c.file, c.tag);
        const Outcome run = render(with({s / c.file, "--colour-config", config, "--print-settings"}, c.args), s);
        ASSERT_EQ(run.status, 0) << "case: " << c.file << "\n" << run.err;
        EXPECT_NE(run.out.find("# input colourspace: " + c.input), std::string::npos) << "case: " << c.file << "\n"
                                                                                      << run.out;
        ASSERT_NE(run.out.find("# rendered in: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.substr(run.out.find("# rendered in: ")).find(c.rendered), std::string::npos)
            << "case: " << c.file << "\n"
            << run.out;
    }
}

TEST(CliColour, UnknownNamesAndBadConfigsAreOneLineErrors) {
    Scratch s;
    writePlate(s / "in.exr", "ACEScg");
    std::ofstream(s / "broken.ocio") << "ocio_profile_version: 2\nroles: [\n";
    std::ofstream(s / "dangling.ocio") << "ocio_profile_version: 2\nroles: {default: lin, scene_linear: nowhere}\n"
                                          "file_rules: [!<Rule> {name: Default, colorspace: default}]\n"
                                          "colorspaces: [!<ColorSpace> {name: lin}]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--input-colourspace", "ACES2065"},
         2,
         "--input-colourspace: the colour config has no colour space \"ACES2065\"; nearest: ACES2065-1"},
        {{"--output-colourspace", "acecg"}, 2, "no colour space \"acecg\"; nearest: ACEScg, aces, ACEScct"},
        {{"--display", "sRBG"}, 2, "--display: the colour config has no display \"sRBG\"; nearest: sRGB"},
        {{"--view", "Lgo"}, 2, "--view: the colour config has no view of sRGB \"Lgo\"; nearest: Log, Standard"},
        {{"--colour-config", s / "broken.ocio"}, 1, "cannot load the colour config " + s / "broken.ocio" + ": "},
        {{"--colour-config", s / "dangling.ocio"}, 1, "nowhere"},
        {{"--colour-config", s / "none.ocio"}, 1, "cannot load the colour config " + s / "none.ocio"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {s / "in.exr", "-o", s / "out.exr"};
        if (c.args[0] != "--colour-config") args.insert(args.end(), {"--colour-config", config});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = render(args, s);
        EXPECT_EQ(run.status, c.status) << "case: " << joined(args) << "\n" << run.err;
        ASSERT_EQ(lines(run.err).size(), 1u) << "case: " << joined(args) << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << "case: " << joined(args) << "\n" << run.err;
        EXPECT_FALSE(fs::exists(s / "out.exr")) << "case: " << joined(args);
    }
    // OCIO's own reason, not only ours.
    const Outcome broken = render({s / "in.exr", "-o", s / "out.exr", "--colour-config", s / "broken.ocio"}, s);
    EXPECT_GT(broken.err.size(),
              ("brenit-render: cannot load the colour config " + s / "broken.ocio" + ": ").size() + 8)
        << broken.err;
    // Colour spaces need a config.
    const Outcome none = render({s / "in.exr", "-o", s / "out.exr", "--input-colourspace", "ACEScg"}, s);
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("need a colour config"), std::string::npos) << none.err;
}

// 8-bit outputs through the display and view, on the colour divided by alpha;
// a log output colour space keeps its values.
TEST(CliColour, EightBitOutputsTakeTheDisplayAndViewOfTheConfig) {
    Scratch s;
    writePlate(s / "cg.exr", "ACEScg", true);
    const Pixels rendered = direct(readImage(s / "cg.exr"), 3.0, look, "ACEScg");
    struct Case {
        std::string output;
        std::vector<std::string> args;
        std::string tag;
        std::function<OCIO::ConstProcessorRcPtr()> processor;
    };
    const auto displayView = [](const char* view) {
        return [view] {
            OCIO::DisplayViewTransformRcPtr t = OCIO::DisplayViewTransform::Create();
            t->setSrc("ACEScg");
            t->setDisplay("sRGB");
            t->setView(view);
            return ocio()->getProcessor(t);
        };
    };
    const std::vector<Case> cases = {
        {"standard.png", {}, "sRGB - Display", displayView("Standard")},
        {"log.png", {"--view", "Log"}, "ACEScct", displayView("Log")},
        {"log16.tif", {"--depth", "16", "--display", "sRGB", "--view", "Log"}, "ACEScct", displayView("Log")},
        {"cct.png",
         {"--output-colourspace", "ACEScct"},
         "ACEScct",
         [] { return ocio()->getProcessor("ACEScg", "ACEScct"); }},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> args =
            with(with({s / "cg.exr", "-o", s / c.output, "--colour-config", config}, lookArgs), c.args);
        const Outcome run = render(args, s);
        ASSERT_EQ(run.status, 0) << "case: " << joined(args) << "\n" << run.err;
        EXPECT_EQ(colourTag(s / c.output), c.tag) << "case: " << joined(args);
        Pixels expected = rendered;
        for (std::size_t i = 0; i < expected.values.size(); i += 4)
            for (int k = 0; k < 3; ++k) expected.values[i + k] /= expected.values[i + 3];
        convertAll(expected, c.processor());
        const Pixels out = readImage(s / c.output, true);
        ASSERT_EQ(out.values.size(), expected.values.size()) << "case: " << joined(args);
        const float step = c.output.find("16") != std::string::npos ? 1.0f / 65535 : 1.0f / 255;
        for (std::size_t i = 0; i < out.values.size(); ++i)
            ASSERT_NEAR(out.values[i], std::clamp(expected.values[i], 0.0f, 1.0f), 0.51f * step + 1e-6f)
                << "case: " << joined(args) << " at " << i;
    }

    // The contact sheet too: its background, ACEScg 0.02, through the default view.
    ASSERT_EQ(render({s / "cg.exr", "--contact-sheet", s / "sheet.png", "--colour-config", config}, s).status, 0);
    float grey[3] = {0.02f, 0.02f, 0.02f};
    displayView("Standard")()->getDefaultCPUProcessor()->applyRGB(grey);
    EXPECT_NEAR(readImage(s / "sheet.png").at(0, 0)[1], grey[1], 0.51f / 255);
    EXPECT_EQ(colourTag(s / "sheet.png"), "sRGB - Display");
}

} // namespace
