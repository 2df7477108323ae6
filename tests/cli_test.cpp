// brenit-render run as a user runs it: a subprocess with files in and out,
// checked against the same frames rendered through host/ in this process.
#include "cli_helpers.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace brenit::clitest;

// ------------------------------------------------------------------ tests

TEST(Cli, BuiltInSceneAndContactSheet) {
    Scratch s;
    // The bundle beside the program is found without --bundle.
    const Outcome run =
        finish(spawn({"--size", "48x27", "-o", s / "scene.exr", "--contact-sheet", s / "sheet.png"}, s), s);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Pixels scene = readImage(s / "scene.exr");
    ASSERT_EQ(scene.width, 48);
    ASSERT_EQ(scene.height, 27);
    ASSERT_EQ(scene.channels, 4);
    EXPECT_EQ(scene.format, "float");
    EXPECT_EQ(scene.at(47, 0)[3], 0.0f) << "the transparent corner";
    EXPECT_EQ(scene.at(0, 26)[3], 1.0f);
    float peak = 0.0f;
    for (std::size_t i = 0; i < scene.values.size(); i += 4) peak = std::max(peak, scene.values[i]);
    EXPECT_GT(peak, 20.0f) << "the scene carries HDR lights";

    // The look changed the frame: mix 0 gives the untouched scene back.
    ASSERT_EQ(render({"--size", "48x27", "-o", s / "plain.exr", "--set", "mix=0"}, s).status, 0);
    EXPECT_FALSE(same(scene, readImage(s / "plain.exr")));

    const Pixels sheet = readImage(s / "sheet.png");
    EXPECT_GT(sheet.width, 3 * 48);
    EXPECT_GT(sheet.height, 2 * 27);
    EXPECT_EQ(sheet.format, "uint8");
    EXPECT_EQ(s.files(), (std::vector<std::string>{"plain.exr", "scene.exr", "sheet.png"}));
}

TEST(Cli, ExrRoundTripEqualsTheHost) {
    Scratch s;
    writeImage(s / "in.exr", W, H, 4, OIIO::TypeDesc::FLOAT, hdr);
    const Outcome run = render({s / "in.exr", "-o", s / "out.exr", "--frames", "3", "--set", "amount=1.5", "--set",
                                "grain=0.3", "--set", "view=Result"},
                               s);
    ASSERT_EQ(run.status, 0) << run.err;
    const Pixels input = readImage(s / "in.exr");
    const Pixels expected = direct(input, 3.0, [](Instance& i) {
        i.param("amount").setDouble(1.5);
        i.param("grain").setDouble(0.3);
    });
    EXPECT_TRUE(same(readImage(s / "out.exr"), expected));
    EXPECT_FALSE(same(input, expected)) << "the look must show";

    // Half output holds the same frame to half precision.
    ASSERT_EQ(render({s / "in.exr", "-o", s / "half.exr", "--frames", "3", "--set", "amount=1.5", "--set", "grain=0.3",
                      "--depth", "half"},
                     s)
                  .status,
              0);
    const Pixels half = readImage(s / "half.exr");
    EXPECT_EQ(half.format, "half");
    ASSERT_EQ(half.values.size(), expected.values.size());
    for (std::size_t i = 0; i < half.values.size(); ++i)
        ASSERT_NEAR(half.values[i], expected.values[i], std::fabs(expected.values[i]) / 1024.0f + 1e-6f) << i;
}

TEST(Cli, PngInputIsConvertedToFloatRgbaAndRendered) {
    Scratch s;
    const auto value = [](int x, int y, int c) { return float((x * 37 + y * 11 + c * 80) % 256) / 255.0f; };
    writeImage(s / "in.png", W, H, 3, OIIO::TypeDesc::UINT8, value);
    // Mix 0 passes the source through: the conversion itself; an RGB file stays RGB.
    ASSERT_EQ(render({s / "in.png", "-o", s / "same.exr", "--set", "mix=0"}, s).status, 0);
    const Pixels same = readImage(s / "same.exr");
    ASSERT_EQ(same.channels, 3);
    ASSERT_EQ(same.width, W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_FLOAT_EQ(same.at(x, y)[c], value(x, y, c)) << x << "," << y << "," << c;

    const Outcome run = render({s / "in.png", "-o", s / "out.png", "--set", "amount=4", "--set", "threshold=-4"}, s);
    ASSERT_EQ(run.status, 0) << run.err;
    const Pixels out = readImage(s / "out.png");
    EXPECT_EQ(out.width, W);
    EXPECT_EQ(out.format, "uint8");
    const Pixels source = readImage(s / "in.png");
    bool changed = false;
    for (int y = 0; y < H && !changed; ++y)
        for (int x = 0; x < W && !changed; ++x) changed = std::fabs(out.at(x, y)[0] - source.at(x, y)[0]) > 0.01f;
    EXPECT_TRUE(changed);
}

// Grey files become RGB with the grey in every channel, and grey + alpha keeps its alpha.
TEST(Cli, GreyInputsRenderAsRgb) {
    Scratch s;
    const auto value = [](int x, int y, int c) {
        return c == 1 ? float(1 + x % 4) / 4.0f : float((x * 7 + y * 5) % 256) / 255.0f;
    };
    for (const int channels : {1, 2}) {
        const std::string in = s / ("grey" + std::to_string(channels) + ".png");
        const std::string out = s / ("grey" + std::to_string(channels) + ".exr");
        writeImage(in, W, H, channels, OIIO::TypeDesc::UINT8, value);
        const Outcome run = render({in, "-o", out, "--set", "mix=0"}, s);
        ASSERT_EQ(run.status, 0) << run.err;
        const Pixels source = readImage(in), got = readImage(out);
        ASSERT_EQ(source.channels, channels);
        ASSERT_EQ(got.channels, channels == 2 ? 4 : 3);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                for (int c = 0; c < 3; ++c)
                    ASSERT_FLOAT_EQ(got.at(x, y)[c], source.at(x, y)[0])
                        << channels << " channels at " << x << "," << y;
                if (channels == 2) {
                    ASSERT_FLOAT_EQ(got.at(x, y)[3], source.at(x, y)[1]) << "alpha at " << x << "," << y;
                }
            }
    }
}

TEST(Cli, AnimatedGrainChangesPerFrameAndFrozenGrainRepeats) {
    Scratch s;
    for (int f = 1; f <= 3; ++f)
        writeImage(s / ("in." + std::to_string(f) + ".exr"), W, H, 4, OIIO::TypeDesc::FLOAT, hdr);
    const std::vector<std::string> common = {s / "in.%d.exr", "--frames", "1-3", "--set", "grain=0.6"};
    auto run = [&](const std::string& pattern, const std::string& animate) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"-o", s / pattern, "--set", "grainAnimate=" + animate});
        return render(args, s);
    };
    const Outcome animated = run("anim.####.exr", "on");
    ASSERT_EQ(animated.status, 0) << animated.err;
    // Not a terminal: one plain progress line per frame.
    EXPECT_EQ(animated.out.find('\r'), std::string::npos);
    const auto progress = lines(animated.out);
    ASSERT_EQ(progress.size(), 3u) << animated.out;
    EXPECT_EQ(progress[2].rfind("frame 3  3/3", 0), 0u) << progress[2];

    ASSERT_EQ(run("still.%04d.exr", "off").status, 0);
    const Pixels a1 = readImage(s / "anim.0001.exr"), a2 = readImage(s / "anim.0002.exr"),
                 a3 = readImage(s / "anim.0003.exr");
    EXPECT_FALSE(same(a1, a2));
    EXPECT_FALSE(same(a2, a3));
    const Pixels f1 = readImage(s / "still.0001.exr"), f3 = readImage(s / "still.0003.exr");
    EXPECT_TRUE(same(f1, f3));
    EXPECT_TRUE(same(readImage(s / "still.0002.exr"), f3));
}

TEST(Cli, RecipeIsAppliedThroughTheApplyButton) {
    Scratch s;
    writeImage(s / "in.exr", W, H, 4, OIIO::TypeDesc::FLOAT, hdr);
    ASSERT_EQ(render({s / "in.exr", "-o", s / "warm.exr", "--recipe", "Warm portrait"}, s).status, 0);
    ASSERT_EQ(render({s / "in.exr", "-o", s / "three.exr", "--recipe", "3"}, s).status, 0);
    ASSERT_EQ(render({s / "in.exr", "-o", s / "plain.exr"}, s).status, 0);
    const Pixels expected = direct(readImage(s / "in.exr"), 0.0, [](Instance& i) {
        i.userSetInt("recipe", 3);
        EXPECT_EQ(i.pressButton("apply"), kOfxStatOK);
    });
    EXPECT_TRUE(same(readImage(s / "warm.exr"), expected));
    EXPECT_TRUE(same(readImage(s / "three.exr"), expected));
    EXPECT_FALSE(same(readImage(s / "plain.exr"), expected));
    // A control set after the recipe wins over it.
    ASSERT_EQ(render({s / "in.exr", "-o", s / "tuned.exr", "--recipe", "Warm portrait", "--set", "amount=0.65", "--set",
                      "size=1", "--set", "character=0.32", "--set", "warmth=0.5", "--set", "highlights=0.35", "--set",
                      "coreProtect=0.65", "--set", "skinProtect=0"},
                     s)
                  .status,
              0);
    EXPECT_TRUE(same(readImage(s / "tuned.exr"), readImage(s / "plain.exr")));
}

TEST(Cli, MatteProxyScaleAndPixelAspect) {
    Scratch s;
    writeImage(s / "in.exr", W, H, 4, OIIO::TypeDesc::FLOAT, hdr);
    writeImage(s / "zero.png", W, H, 1, OIIO::TypeDesc::UINT8, [](int, int, int) { return 0.0f; });
    writeImage(s / "half.png", W / 2, H, 1, OIIO::TypeDesc::UINT8, [](int, int, int) { return 1.0f; });
    ASSERT_EQ(render({s / "in.exr", "-o", s / "plain.exr", "--set", "mix=0"}, s).status, 0);
    // An empty receiving matte keeps the whole frame as it was.
    const Outcome masked = render(
        {s / "in.exr", "-o", s / "masked.exr", "--matte", s / "zero.png", "--set", "maskRole=Receiving area"}, s);
    ASSERT_EQ(masked.status, 0) << masked.err;
    EXPECT_TRUE(same(readImage(s / "masked.exr"), readImage(s / "plain.exr")));
    const Outcome sized = render({s / "in.exr", "-o", s / "m.exr", "--matte", s / "half.png"}, s);
    EXPECT_EQ(sized.status, 1);
    EXPECT_NE(sized.err.find("is 20x24 but the input is 40x24"), std::string::npos) << sized.err;

    ASSERT_EQ(render({s / "in.exr", "-o", s / "proxy.exr", "--scale", "0.5", "--pixel-aspect", "2"}, s).status, 0);
    const Pixels proxy = readImage(s / "proxy.exr");
    EXPECT_EQ(proxy.width, W / 2);
    EXPECT_EQ(proxy.height, H / 2);
}

// End to end, as a shell sees it: one line on standard error and the exit
// status, for a few failures of each kind (the full table runs in process).
TEST(Cli, ErrorsAreOneLineWithTheirExitStatus) {
    Scratch s;
    writeImage(s / "in.exr", W, H, 4, OIIO::TypeDesc::FLOAT, hdr);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{s / "missing.exr", "-o", s / "out.exr"}, 1, "cannot read " + s / "missing.exr" + ": no such file"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "amount=4.5"},
         2,
         "amount=4.5 is outside the range of amount (0 to 4)"},
        {{s / "in.exr", "-o", s / "out.exr", "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{s / "in.exr", "-o", s / "out.exr", "--processing", "Metal"},
         1,
         "frame 0: No Metal device available in this process"},
    };
    for (const Case& c : cases) {
        const Outcome run = render(c.args, s);
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(run.status, c.status) << "case: " << joined << "\n" << run.err;
        const auto text = lines(run.err);
        ASSERT_EQ(text.size(), 1u) << "case: " << joined << "\n" << run.err;
        EXPECT_EQ(text[0].rfind("brenit-render: ", 0), 0u) << "case: " << joined;
        EXPECT_NE(text[0].find(c.message), std::string::npos) << "case: " << joined << "\n" << text[0];
        EXPECT_EQ(s.files(), (std::vector<std::string>{"in.exr"})) << "case: " << joined;
    }
    const Outcome bundle = finish(spawn({"--bundle", s / "nowhere", "--list-controls"}, s), s);
    EXPECT_EQ(bundle.status, 2);
    EXPECT_EQ(bundle.err, "brenit-render: no plug-in bundle at " + s / "nowhere" + "\n");
}

TEST(Cli, ListsControlsFromThePluginsOwnDescription) {
    Scratch s;
    Outcome run = render({"--list-controls"}, s);
    ASSERT_EQ(run.status, 0) << run.err;
    run.out.insert(0, "\n");
    Host host;
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    plugin.describe();
    plugin.describeInContext(Context::General);
    int controls = 0;
    for (const auto& p : plugin.descriptor(Context::General).params().params()) {
        if (p->type() == kOfxParamTypeGroup || p->type() == kOfxParamTypePage) continue;
        ++controls;
        const std::string label = p->properties().getString(kOfxPropLabel);
        EXPECT_NE(run.out.find("\n" + p->name() + "  "), std::string::npos) << "case: " << p->name();
        EXPECT_NE(run.out.find("\"" + label + "\""), std::string::npos) << "case: " << p->name();
    }
    EXPECT_EQ(controls, 40);
    EXPECT_NE(run.out.find("amount  double  \"Amount\"  default 0.65  range 0 to 4\n"), std::string::npos);
    EXPECT_NE(run.out.find("    5: Transported light\n"), std::string::npos);
}

TEST(Cli, FailuresAndAbortsLeaveNoPartialOrReplacedFile) {
    Scratch s;
    writeImage(s / "in.exr", W, H, 4, OIIO::TypeDesc::FLOAT, hdr);
    std::ofstream(s / "good.exr") << "a good file from yesterday";
    const Outcome failed = render({s / "in.exr", "-o", s / "good.exr", "--processing", "Metal"}, s);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(slurp(s / "good.exr"), "a good file from yesterday");

    // A long sequence, interrupted once its first frame is on disk.
    std::ofstream(s / "f.099999.exr") << "a later good frame";
    const pid_t pid =
        spawn({"--bundle", BRENIT_BUNDLE_PATH, "--size", "96x54", "--frames", "1-99999", "-o", s / "f.######.exr"}, s);
    for (int i = 0; i < 6000 && !fs::exists(s / "f.000001.exr"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(s / "f.000001.exr"));
    kill(pid, SIGINT);
    const Outcome aborted = finish(pid, s);
    EXPECT_EQ(aborted.status, 130);
    EXPECT_EQ(aborted.err, "brenit-render: interrupted\n");
    EXPECT_EQ(slurp(s / "f.099999.exr"), "a later good frame");
    int frames = 0;
    for (const std::string& name : s.files()) {
        if (name == "in.exr" || name == "good.exr" || name == "f.099999.exr") continue;
        EXPECT_EQ(name.rfind("f.0", 0), 0u) << "left behind: " << name;
        EXPECT_EQ(readImage(s / name).values.size(), 96u * 54u * 4u) << "incomplete: " << name;
        ++frames;
    }
    EXPECT_GE(frames, 1);
    EXPECT_LT(frames, 99999);
}

// An uncompressed float RGB TIFF whose directory comes before its pixels, as
// many writers lay it out, so a cut file still opens.
void writeFrontLoadedTiff(const std::string& path, int width, int height) {
    std::string file = std::string("II*\0", 4);
    const auto u16 = [&](unsigned v) { file.append({char(v & 255), char(v >> 8)}); };
    const auto u32 = [&](unsigned v) { u16(v & 0xffff), u16(v >> 16); };
    const unsigned entries = 11, ifd = 8, extra = ifd + 2 + entries * 12 + 4, pixels = extra + 12;
    const unsigned bytes = unsigned(width) * height * 12;
    u32(ifd);
    u16(entries);
    const auto entry = [&](unsigned tag, unsigned type, unsigned count, unsigned value) {
        u16(tag), u16(type), u32(count), u32(value);
    };
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    entry(258, 3, 3, extra);     // 32 bits per sample
    entry(259, 3, 1, 1);         // no compression
    entry(262, 3, 1, 2);         // RGB
    entry(273, 4, 1, pixels);    // strip offset
    entry(277, 3, 1, 3);         // samples per pixel
    entry(278, 4, 1, height);    // one strip
    entry(279, 4, 1, bytes);     // strip bytes
    entry(284, 3, 1, 1);         // contiguous
    entry(339, 3, 3, extra + 6); // IEEE float
    u32(0);
    u16(32), u16(32), u16(32), u16(3), u16(3), u16(3);
    for (int i = 0; i < width * height * 3; ++i) {
        const float v = 0.25f;
        file.append(reinterpret_cast<const char*>(&v), 4);
    }
    std::ofstream(path, std::ios::binary) << file;
}

void truncate(const std::string& path, double fraction) {
    const std::string text = slurp(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, std::size_t(text.size() * fraction));
}

TEST(Cli, DamagedInputsAreRefusedWithTheReadersReason) {
    Scratch s;
    const auto noise = [](int x, int y, int c) { return float((x * 131 + y * 71 + c * 29) % 97) / 97.0f; };
    writeImage(s / "cut.jpg", 160, 120, 3, OIIO::TypeDesc::UINT8, noise);
    writeImage(s / "cut.png", 160, 120, 3, OIIO::TypeDesc::UINT8, noise);
    writeImage(s / "cut.dpx", 160, 120, 3, OIIO::TypeDesc::UINT16, noise);
    writeImage(s / "cut.exr", 160, 120, 4, OIIO::TypeDesc::HALF, noise);
    writeFrontLoadedTiff(s / "cut.tif", 160, 120);
    ASSERT_EQ(readImage(s / "cut.tif").width, 160) << "the hand-made TIFF must be readable whole";
    for (const std::string name : {"cut.jpg", "cut.png", "cut.dpx", "cut.exr", "cut.tif"}) truncate(s / name, 2.0 / 3);
    for (const std::string name : {"cut.jpg", "cut.png", "cut.dpx", "cut.exr", "cut.tif"}) {
        const Outcome run = render({s / name, "-o", s / "out.exr"}, s);
        EXPECT_EQ(run.status, 1) << "case: " << name << "\n" << run.err;
        const auto text = lines(run.err);
        ASSERT_EQ(text.size(), 1u) << "case: " << name << "\n" << run.err;
        const std::string start = "brenit-render: cannot read " + s / name + ": ";
        EXPECT_EQ(text[0].rfind(start, 0), 0u) << "case: " << name << "\n" << text[0];
        EXPECT_GT(text[0].size(), start.size() + 3) << "case: " << name << ": the reason is missing";
        EXPECT_FALSE(fs::exists(s / "out.exr")) << "case: " << name;
    }
}

TEST(Cli, RefusedWritesNeverReplaceAGoodFile) {
    Scratch s;
    for (const std::string name : {"good.png", "good.exr", "good.tif", "good.jpg", "good.dpx"}) {
        std::ofstream(s / name) << "a good file from yesterday";
        const Outcome run = render({"--size", "400x240", "-o", s / name}, s, Limits{4096});
        EXPECT_EQ(run.status, 1) << "case: " << name << "\n" << run.err;
        EXPECT_EQ(run.err.rfind("brenit-render: cannot write " + s / name + ": ", 0), 0u) << run.err;
        EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
        EXPECT_TRUE(slurp(s / name) == "a good file from yesterday") << "case: " << name;
        for (const std::string& file : s.files()) EXPECT_NE(file[0], '.') << "case: " << name << ": left " << file;
    }
    EXPECT_EQ(s.files().size(), 5u);
}

float srgb(float v) {
    v = std::clamp(v, 0.0f, 1.0f);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

TEST(Cli, ColourTagsSayWhatTheValuesAre) {
    Scratch s;
    // Values a display or log encoding can hold; mix 0 hands them back as read.
    const auto value = [](int x, int y, int c) { return 0.05f + 0.8f * float((x + 3 * y + 5 * c) % 17) / 16.0f; };
    writeImage(s / "in.exr", 17, 6, 3, OIIO::TypeDesc::FLOAT, value);
    struct Encoding {
        std::string option, token;
        const float* toRec709; // linear encodings only
    };
    static const float rec709[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    static const float ap1[9] = {1.70505f,  -0.62179f, -0.08326f, -0.13026f, 1.14080f,
                                 -0.01055f, -0.02400f, -0.12897f, 1.15297f};
    static const float rec2020[9] = {1.66049f,  -0.58764f, -0.07284f, -0.12455f, 1.13290f,
                                     -0.00835f, -0.01815f, -0.10058f, 1.11873f};
    const std::vector<Encoding> encodings = {
        {"Rec.709 / Gamma 2.4", "rec1886_rec709_display", nullptr},
        {"sRGB", "srgb_display", nullptr},
        {"Linear / Rec.709", "lin_rec709_srgb", rec709},
        {"DaVinci Wide Gamut / Intermediate", "davinci_intermediate_widegamut", nullptr},
        {"ACEScct / AP1", "ACEScct", nullptr},
        {"ACEScg / linear AP1", "ACEScg", ap1},
        {"Linear / Rec.2020", "lin_rec2020", rec2020},
    };
    struct Kind {
        std::string name;
        std::vector<std::string> args;
        bool integer;
    };
    const std::vector<Kind> kinds = {
        {"out.exr", {}, false}, {"out.tif", {}, false}, {"out.png", {}, true}, {"out16.tif", {"--depth", "16"}, true}};
    const Pixels input = readImage(s / "in.exr");
    for (const Encoding& e : encodings)
        for (const Kind& k : kinds) {
            std::vector<std::string> args = {s / "in.exr", "-o", s / k.name, "--set", "mix=0", "--encoding", e.option};
            args.insert(args.end(), k.args.begin(), k.args.end());
            const Outcome run = render(args, s);
            ASSERT_EQ(run.status, 0) << "case: " << joined(args) << "\n" << run.err;
            const bool display = k.integer && e.toRec709 != nullptr;
            EXPECT_EQ(colourTag(s / k.name), display ? "srgb_display" : e.token) << "case: " << joined(args);
            const Pixels out = readImage(s / k.name);
            ASSERT_EQ(out.values.size(), input.values.size()) << "case: " << joined(args);
            const float tolerance = k.name == "out.png" ? 0.6f / 255 : 1e-4f;
            for (std::size_t i = 0; i < input.values.size(); i += 3)
                for (int c = 0; c < 3; ++c) {
                    const float* v = &input.values[i];
                    float expected = v[c];
                    if (display) {
                        const float* m = e.toRec709 + 3 * c;
                        expected = srgb(m[0] * v[0] + m[1] * v[1] + m[2] * v[2]);
                    }
                    ASSERT_NEAR(out.values[i + c], expected, tolerance) << "case: " << joined(args) << " at " << i;
                }
        }

    // Auto: an 8-bit file renders in sRGB and a float file written from it says so.
    writeImage(s / "in8.png", 17, 6, 3, OIIO::TypeDesc::UINT8, value);
    ASSERT_EQ(render({s / "in8.png", "-o", s / "from8.exr"}, s).status, 0);
    EXPECT_EQ(colourTag(s / "from8.exr"), "srgb_display");
    ASSERT_EQ(render({s / "in8.png", "-o", s / "from8.tif"}, s).status, 0);
    EXPECT_EQ(colourTag(s / "from8.tif"), "srgb_display");
    // And the tag is read back: the float file renders as sRGB again.
    ASSERT_EQ(render({s / "from8.exr", "-o", s / "again.png", "--set", "mix=0"}, s).status, 0);
    EXPECT_TRUE(same(readImage(s / "again.png"), readImage(s / "in8.png")));
}

TEST(Cli, PartialAlphaIsEncodedAfterDividingByAlpha) {
    Scratch s;
    // Premultiplied linear 0.1 at half cover: the colour is 0.2.
    writeImage(s / "in.exr", 8, 4, 4, OIIO::TypeDesc::FLOAT,
               [](int x, int, int c) { return c == 3 ? (x < 4 ? 0.5f : 1.0f) : (x < 4 ? 0.1f : 0.2f); });
    for (const std::vector<std::string>& output : std::vector<std::vector<std::string>>{
             {"out.png"}, {"out.tif", "--depth", "16"}, {"out16.png", "--depth", "16"}, {"out.dpx"}}) {
        std::vector<std::string> args = {s / "in.exr", "--set", "mix=0", "-o", s / output[0]};
        args.insert(args.end(), output.begin() + 1, output.end());
        ASSERT_EQ(render(args, s).status, 0) << joined(args);
        // The file holds the colour itself, encoded, beside its cover.
        const Pixels out = readImage(s / output[0], true);
        ASSERT_EQ(out.channels, 4) << joined(args);
        const float step = output[0] == "out.png" ? 1.0f / 255 : 1.0f / 1023;
        EXPECT_NEAR(out.at(6, 1)[0], srgb(0.2f), step) << joined(args) << ": the opaque reference";
        EXPECT_NEAR(out.at(1, 1)[3], 0.5f, step) << joined(args);
        EXPECT_NEAR(out.at(1, 1)[0], srgb(0.2f), step) << joined(args);
    }
}

TEST(Cli, ContactSheetGetsTheDisplayTransformOfEveryLinearEncoding) {
    Scratch s;
    writeImage(s / "in.exr", W, H, 3, OIIO::TypeDesc::FLOAT, hdr);
    for (const std::string encoding : {"Linear / Rec.709", "ACEScg / linear AP1", "Linear / Rec.2020"}) {
        const Outcome run = render({s / "in.exr", "--contact-sheet", s / "sheet.png", "--encoding", encoding}, s);
        ASSERT_EQ(run.status, 0) << encoding << "\n" << run.err;
        // The sheet's background is linear grey 0.02 in every encoding.
        EXPECT_NEAR(readImage(s / "sheet.png").at(0, 0)[1], srgb(0.02f), 1.0f / 255) << encoding;
    }
}

TEST(Cli, WindowsAspectAndAttributesAreKept) {
    Scratch s;
    const auto describe = [](float aspect) {
        return [aspect](OIIO::ImageSpec& spec) {
            spec.x = 5;
            spec.y = 3;
            spec.full_width = 60;
            spec.full_height = 40;
            spec.attribute("PixelAspectRatio", aspect);
            const unsigned timecode[2] = {0x01020304u, 0u};
            spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
            spec.attribute("Scene", "plate unit");
            spec.attribute("ImageDescription", "a clean plate");
        };
    };
    writeImage(s / "wide.exr", W, H, 4, OIIO::TypeDesc::FLOAT, hdr, describe(2.0f));
    writeImage(s / "square.exr", W, H, 4, OIIO::TypeDesc::FLOAT, hdr, describe(1.0f));
    ASSERT_EQ(render({s / "wide.exr", "-o", s / "wide-out.exr", "--set", "amount=2"}, s).status, 0);
    const OIIO::ImageSpec out = readSpec(s / "wide-out.exr");
    EXPECT_EQ(out.x, 5);
    EXPECT_EQ(out.y, 3);
    EXPECT_EQ(out.width, W);
    EXPECT_EQ(out.full_width, 60);
    EXPECT_EQ(out.full_height, 40);
    EXPECT_EQ(out.get_float_attribute("PixelAspectRatio"), 2.0f);
    EXPECT_EQ(out.get_string_attribute("Scene"), "plate unit");
    EXPECT_EQ(out.get_string_attribute("ImageDescription"), "a clean plate");
    const OIIO::ParamValue* timecode = out.find_attribute("smpte:TimeCode");
    ASSERT_NE(timecode, nullptr);
    EXPECT_EQ(static_cast<const unsigned*>(timecode->data())[0], 0x01020304u);

    // The file's aspect drives the render unless --pixel-aspect overrides it.
    ASSERT_EQ(render({s / "square.exr", "-o", s / "square-out.exr", "--set", "amount=2"}, s).status, 0);
    ASSERT_EQ(render({s / "square.exr", "-o", s / "forced.exr", "--set", "amount=2", "--pixel-aspect", "2"}, s).status,
              0);
    ASSERT_EQ(render({s / "wide.exr", "-o", s / "unforced.exr", "--set", "amount=2", "--pixel-aspect", "1"}, s).status,
              0);
    EXPECT_FALSE(same(readImage(s / "wide-out.exr"), readImage(s / "square-out.exr")));
    EXPECT_TRUE(same(readImage(s / "wide-out.exr"), readImage(s / "forced.exr")));
    EXPECT_TRUE(same(readImage(s / "unforced.exr"), readImage(s / "square-out.exr")));
    EXPECT_EQ(readSpec(s / "forced.exr").get_float_attribute("PixelAspectRatio"), 2.0f);
}

TEST(Cli, OutOfMemoryIsOneSentence) {
    Scratch s;
    // A built-in scene far larger than the memory the run may have.
    const Outcome run = render({"--size", "30000x30000", "-o", s / "big.exr"}, s, Limits{RLIM_INFINITY, 3ull << 30});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "brenit-render: not enough memory for this render; try a smaller --scale or free some memory\n");
}

// Waits until the program has taken over a signal (its handler is installed).
void waitForHandler(pid_t pid, int signal) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(Cli, TerminationStopsPromptlyAndCleansUp) {
    Scratch s;
    // Stopped while building a large scene, then while rendering a sequence.
    for (const int signal : {SIGTERM, SIGINT}) {
        const pid_t pid = spawn({"--bundle", BRENIT_BUNDLE_PATH, "--size", "8000x4500", "-o", s / "big.exr", "-q"}, s);
        waitForHandler(pid, signal);
        kill(pid, signal);
        const Outcome stopped = finish(pid, s);
        EXPECT_EQ(stopped.status, 128 + signal);
        EXPECT_EQ(stopped.err, signal == SIGTERM ? "brenit-render: terminated\n" : "brenit-render: interrupted\n");
        EXPECT_TRUE(s.files().empty());
    }
}

// A numbered sequence read with steps, a list out of order and gaps: each
// output must come from its own input frame and render at its own time (the
// animated grain), and a sequence matte must follow the frame too.
TEST(Cli, NumberedSequencesFollowTheFrameList) {
    Scratch s;
    // Frames 4, 6, 8 and 11 are missing (never asked for); 2 and 7 are there
    // but not asked for either. Each frame is brighter than the one before.
    const std::vector<int> present = {1, 2, 3, 5, 7, 9, 10, 12};
    const auto frameValue = [](int frame) {
        return [frame](int x, int y, int c) { return hdr(x, y, c) * (c == 3 ? 1.0f : 0.5f + 0.125f * float(frame)); };
    };
    const auto numbered = [&](const char* pattern, int frame) {
        char name[64];
        std::snprintf(name, sizeof name, pattern, frame);
        return s / name;
    };
    for (const int f : present) {
        writeImage(numbered("in.%04d.exr", f), W, H, 4, OIIO::TypeDesc::FLOAT, frameValue(f));
        // The matte receives on odd frames only.
        writeImage(numbered("matte.%04d.png", f), W, H, 1, OIIO::TypeDesc::UINT8,
                   [f](int, int, int) { return f % 2 == 1 ? 1.0f : 0.0f; });
    }
    const std::vector<int> order = {1, 3, 5, 9, 12, 10}; // "1-5x2,9,12,10"
    const Outcome grain =
        render({s / "in.####.exr", "--frames", "1-5x2,9,12,10", "-o", s / "g.####.exr", "--set", "grain=0.5"}, s);
    ASSERT_EQ(grain.status, 0) << grain.err;
    const auto progress = lines(grain.out);
    ASSERT_EQ(progress.size(), order.size()) << grain.out;
    const Outcome matte = render({s / "in.####.exr", "--frames", "1-5x2,9,12,10", "-o", s / "m.####.exr", "--matte",
                                  s / "matte.%04d.png", "--set", "maskRole=Receiving area"},
                                 s);
    ASSERT_EQ(matte.status, 0) << matte.err;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const int f = order[i];
        SCOPED_TRACE("frame " + std::to_string(f));
        EXPECT_EQ(progress[i].rfind("frame " + std::to_string(f) + " ", 0), 0u) << progress[i];
        const Pixels input = readImage(numbered("in.%04d.exr", f));
        EXPECT_TRUE(same(readImage(numbered("g.%04d.exr", f)),
                         direct(input, f, [](Instance& i) { i.param("grain").setDouble(0.5); })));
        // An empty receiving matte hands the frame back as it was.
        const Pixels expected = f % 2 == 1 ? direct(input, f, [](Instance&) {}) : input;
        EXPECT_TRUE(same(readImage(numbered("m.%04d.exr", f)), expected));
    }
    int outputs = 0;
    for (const std::string& file : s.files()) outputs += file.rfind("g.", 0) == 0 || file.rfind("m.", 0) == 0;
    EXPECT_EQ(outputs, 2 * int(order.size())) << "one output per listed frame";
}

// Every output format, read back with the image library: where it names the
// encoding, its sample type and bits, the unassociated-alpha mark, the DPX
// transfer, and the attributes (timecode, description, aspect, the rest) it
// keeps from the input.
TEST(Cli, EveryFormatWritesItsColourAndMetadataFields) {
    Scratch s;
    const std::string description = "a clean plate from unit two";
    writeImage(
        s / "in.exr", 8, 4, 4, OIIO::TypeDesc::FLOAT,
        [](int x, int, int c) { return c == 3 ? (x < 4 ? 0.5f : 1.0f) : 0.1f + 0.05f * float(c); },
        [&](OIIO::ImageSpec& spec) {
            const unsigned timecode[2] = {0x01020304u, 0u};
            spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
            spec.attribute("Artist", "second unit");
            spec.attribute("Scene", "plate unit");
            spec.attribute("ImageDescription", description);
            spec.attribute("PixelAspectRatio", 2.0f);
        });
    enum Tag { InteropId, ColourSpaceText, DescriptionLine };
    struct Format {
        std::string name;
        std::vector<std::string> args;
        std::string type; // of the samples
        int bits;         // oiio:BitsPerSample, 0 where the format has no such field
        Tag tag;
        int unassociated; // tiff:UnassociatedAlpha: 1, 0 for absent, -1 where the format has no such mark
        bool timecode, scene, aspect;
    };
    const std::vector<Format> formats = {
        {"out.exr", {}, "float", 0, InteropId, -1, true, true, true},
        {"half.exr", {"--depth", "half"}, "half", 0, InteropId, -1, true, true, true},
        {"out.tif", {}, "float", 32, DescriptionLine, 0, false, false, true},
        {"out8.tif", {"--depth", "8"}, "uint8", 8, DescriptionLine, 1, false, false, true},
        {"out16.tif", {"--depth", "16"}, "uint16", 16, DescriptionLine, 1, false, false, true},
        {"out.png", {}, "uint8", 0, ColourSpaceText, -1, false, true, true},
        {"out16.png", {"--depth", "16"}, "uint16", 0, ColourSpaceText, -1, false, true, true},
        // The JPEG reader takes its density the other way round: no aspect check.
        {"out.jpg", {}, "uint8", 0, DescriptionLine, -1, false, false, false},
        {"out8.dpx", {"--depth", "8"}, "uint8", 8, DescriptionLine, -1, true, false, true},
        {"out.dpx", {}, "uint16", 10, DescriptionLine, -1, true, false, true},
        {"out12.dpx", {"--depth", "12"}, "uint16", 12, DescriptionLine, -1, true, false, true},
        {"out16.dpx", {"--depth", "16"}, "uint16", 16, DescriptionLine, -1, true, false, true},
    };
    for (const Format& f : formats) {
        std::vector<std::string> args = {s / "in.exr", "-o", s / f.name, "--encoding", "ACEScct / AP1"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        const Outcome run = render(args, s);
        ASSERT_EQ(run.status, 0) << "case: " << joined(args) << "\n" << run.err;
        SCOPED_TRACE("case: " + f.name);
        const OIIO::ImageSpec spec = readSpec(s / f.name);
        EXPECT_EQ(std::string(spec.format.c_str()), f.type);
        if (f.bits != 0) {
            EXPECT_EQ(spec.get_int_attribute("oiio:BitsPerSample"), f.bits);
        }
        const bool jpeg = f.name == "out.jpg";
        EXPECT_EQ(spec.nchannels, jpeg ? 3 : 4);
        EXPECT_EQ(spec.alpha_channel, jpeg ? -1 : 3);
        const std::string text = spec.get_string_attribute("ImageDescription");
        switch (f.tag) {
        case InteropId:
            EXPECT_EQ(spec.get_string_attribute("colorInteropID"), "ACEScct");
            EXPECT_EQ(text, description);
            break;
        case ColourSpaceText:
            EXPECT_EQ(spec.get_string_attribute("oiio:ColorSpace"), "ACEScct");
            EXPECT_EQ(text, description);
            break;
        case DescriptionLine: {
            const std::string line = "colourspace=ACEScct";
            ASSERT_GE(text.size(), line.size()) << text;
            EXPECT_EQ(text.substr(text.size() - line.size()), line) << text;
            // DPX has 31 characters: the input's text as far as it fits.
            const std::string before = text.substr(0, text.rfind('\n'));
            EXPECT_EQ(description.rfind(before, 0), 0u) << text;
            EXPECT_GT(before.size(), 0u) << text;
            break;
        }
        }
        // TIFF and JPEG name sRGB in Exif too (1); anything else is uncalibrated.
        if (f.name.find(".tif") != std::string::npos || jpeg) {
            EXPECT_EQ(spec.get_int_attribute("Exif:ColorSpace"), 65535);
        }
        if (f.unassociated >= 0) {
            EXPECT_EQ(spec.get_int_attribute("tiff:UnassociatedAlpha"), f.unassociated);
        }
        if (f.timecode) {
            const OIIO::ParamValue* timecode = spec.find_attribute("smpte:TimeCode");
            ASSERT_NE(timecode, nullptr);
            EXPECT_EQ(static_cast<const unsigned*>(timecode->data())[0], 0x01020304u);
        }
        EXPECT_EQ(spec.get_string_attribute("Artist"), f.name.find(".dpx") != std::string::npos ? "" : "second unit");
        if (f.scene) {
            EXPECT_EQ(spec.get_string_attribute("Scene"), "plate unit");
        }
        if (f.aspect) {
            EXPECT_EQ(spec.get_float_attribute("PixelAspectRatio"), 2.0f);
        }
    }

    // The DPX transfer of every encoding (linear ones are written for
    // display), and the encoding the renderer reads back from the file: by
    // its name where the 31-character description holds it, else by the
    // transfer. DaVinci Intermediate has neither and needs --encoding.
    struct Transfer {
        std::string encoding, transfer, tag, readBack;
    };
    const std::vector<Transfer> transfers = {
        {"Rec.709 / Gamma 2.4", "ITU-R 709-4", "", "rec1886_rec709_display"},
        {"sRGB", "User defined", "srgb_display", "srgb_display"},
        {"Linear / Rec.709", "User defined", "srgb_display", "srgb_display"},
        {"DaVinci Wide Gamut / Intermediate", "Logarithmic", "", ""},
        {"ACEScct / AP1", "Logarithmic", "ACEScct", "ACEScct"},
        {"ACEScg / linear AP1", "User defined", "srgb_display", "srgb_display"},
        {"Linear / Rec.2020", "User defined", "srgb_display", "srgb_display"},
    };
    for (const Transfer& t : transfers) {
        SCOPED_TRACE("case: " + t.encoding);
        const Outcome run = render({s / "in.exr", "-o", s / "t.dpx", "--encoding", t.encoding}, s);
        ASSERT_EQ(run.status, 0) << run.err;
        const OIIO::ImageSpec spec = readSpec(s / "t.dpx");
        EXPECT_EQ(spec.get_string_attribute("dpx:Transfer"), t.transfer);
        EXPECT_EQ(colourTag(s / "t.dpx"), t.tag);
        if (t.readBack.empty()) continue;
        const Outcome again = render({s / "t.dpx", "-o", s / "t.exr", "--set", "mix=0"}, s);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(colourTag(s / "t.exr"), t.readBack);
    }
}

TEST(Cli, OutputFoldersAreCreatedAndFrameListsFollowed) {
    Scratch s;
    const Outcome run = render({"--size", "32x18", "--frames", "1-5x2,8", "-o", s / "new/deeper/f.####.exr"}, s);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(s / "new/deeper")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.0001.exr", "f.0003.exr", "f.0005.exr", "f.0008.exr"}));
    EXPECT_EQ(lines(run.out).size(), 4u);
}

} // namespace

namespace {

std::map<std::string, fs::file_time_type> stamps(const Scratch& s, const std::string& folder) {
    std::map<std::string, fs::file_time_type> files;
    for (const auto& entry : fs::directory_iterator(s / folder))
        files[entry.path().filename()] = entry.last_write_time();
    return files;
}

// The frames a run's progress lines name, in order.
std::vector<int> renderedFrames(const Outcome& run) {
    std::vector<int> frames;
    for (const std::string& line : lines(run.out))
        if (line.rfind("frame ", 0) == 0) frames.push_back(std::stoi(line.substr(6)));
    return frames;
}

TEST(Cli, SkipExistingAfterATerminatedRunRendersExactlyTheMissingFrames) {
    Scratch s;
    const std::vector<std::string> job = {"--size", "640x360", "--frames", "1-16", "--set", "grain=0.3"};
    const auto args = [&](const std::string& folder, const std::vector<std::string>& more) {
        std::vector<std::string> a = job;
        a.insert(a.end(), {"-o", s / (folder + "/f.####.exr")});
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const auto frame = [&](const std::string& folder, int f) {
        return s / (folder + "/f.00" + (f < 10 ? "0" : "") + std::to_string(f) + ".exr");
    };
    ASSERT_EQ(render(args("whole", {}), s).status, 0);

    std::vector<std::string> first = {"--bundle", BRENIT_BUNDLE_PATH};
    const std::vector<std::string> rest = args("farm", {});
    first.insert(first.end(), rest.begin(), rest.end());
    const pid_t pid = spawn(first, s);
    for (int i = 0; i < 30000 && !fs::exists(frame("farm", 3)); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kill(pid, SIGTERM);
    ASSERT_EQ(finish(pid, s).status, 143);
    const auto left = stamps(s, "farm");
    ASSERT_GE(left.size(), 3u);
    ASSERT_LT(left.size(), 16u) << "the run ended before it was stopped";
    // A frame cut short, one of another size and one without alpha do not count as complete.
    std::filesystem::copy_file(frame("farm", 1), s / "cut.exr");
    std::ofstream(frame("farm", 1), std::ios::trunc) << slurp(s / "cut.exr").substr(0, 4000);
    writeImage(frame("farm", 2), 64, 36, 4, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 0.5f; });
    writeImage(frame("farm", 3), 640, 360, 3, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 0.5f; });
    const auto kept = stamps(s, "farm");

    const Outcome resumed = render(args("farm", {"--skip-existing"}), s);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    std::vector<int> missing = {1, 2, 3};
    for (int f = 1; f <= 16; ++f)
        if (f > 3 && !left.count(fs::path(frame("farm", f)).filename())) missing.push_back(f);
    EXPECT_EQ(renderedFrames(resumed), missing) << resumed.out;
    const auto after = stamps(s, "farm");
    for (const auto& [name, time] : kept)
        if (name > "f.0003.exr") {
            EXPECT_EQ(after.at(name), time) << name << " was rewritten";
        }
    for (int f = 1; f <= 16; ++f) EXPECT_TRUE(same(readImage(frame("farm", f)), readImage(frame("whole", f)))) << f;

    // Nothing left: nothing renders. Two tasks of disjoint frames write what one does.
    const Outcome again = render(args("farm", {"--skip-existing"}), s);
    EXPECT_EQ(again.out, "all 16 frames are complete; nothing to render\n");
    // Full-size frames are not what a proxy run writes: every frame renders again.
    const Outcome proxy = render(args("farm", {"--skip-existing", "--scale", "0.5"}), s);
    ASSERT_EQ(proxy.status, 0) << proxy.err;
    EXPECT_EQ(renderedFrames(proxy).size(), 16u) << proxy.out;
    std::vector<std::string> odd = {"--bundle", BRENIT_BUNDLE_PATH}, even = odd;
    for (const auto& [list, a] : {std::pair{"1-16x2", &odd}, std::pair{"2-16x2", &even}}) {
        const std::vector<std::string> more = args("split", {"--frames", list, "--skip-existing"});
        a->insert(a->end(), more.begin(), more.end());
    }
    const pid_t one = spawn(odd, s);
    const Scratch other("-other");
    const pid_t two = spawn(even, other);
    ASSERT_EQ(finish(one, s).status, 0);
    ASSERT_EQ(finish(two, other).status, 0);
    EXPECT_EQ(stamps(s, "split").size(), 16u);
    for (int f = 1; f <= 16; ++f) EXPECT_TRUE(same(readImage(frame("split", f)), readImage(frame("whole", f)))) << f;
    EXPECT_EQ(render(args("farm", {"--skip-existing", "--contact-sheet", s / "sheet.png"}), s).status, 2);
}

} // namespace
