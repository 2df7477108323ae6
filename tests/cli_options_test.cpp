// brenit-render's pieces run in this process: option parsing, frame lists,
// output names, and whole runs through runTool where files matter.
#include "tools/Tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brenit::render;

namespace {

// Runs see no colour config unless a test gives one.
[[maybe_unused]] const bool colourConfigCleared = unsetenv("OCIO") == 0;

struct Scratch {
    fs::path dir;
    Scratch() {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("brenit-options-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

struct Result {
    int status;
    std::string out, err;
};

Result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--bundle", BRENIT_BUNDLE_PATH, "-q"});
    std::ostringstream out, err;
    const int status = runTool(args, out, err);
    return {status, out.str(), err.str()};
}

// The usage error a command line gives, or "" when it parses.
std::string usageError(const std::vector<std::string>& args) {
    try {
        parseOptions(args);
        return "";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code, exitUsage);
        return failure.what();
    }
}

TEST(CliOptions, FrameListsRangesAndSteps) {
    struct Case {
        std::string text;
        std::vector<int> frames;
    };
    const std::vector<Case> cases = {
        {"12", {12}},
        {"-3", {-3}},
        {"1-4", {1, 2, 3, 4}},
        {"1001-1009x4", {1001, 1005, 1009}},
        {"1001-1010x4", {1001, 1005, 1009}},
        {"1,5,9", {1, 5, 9}},
        {"9,1", {9, 1}},
        {"-2-1", {-2, -1, 0, 1}},
        {"1-3,10-14x2,20", {1, 2, 3, 10, 12, 14, 20}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseFrameList(c.text), c.frames) << "case: " << c.text;

    const std::vector<std::pair<std::string, std::string>> errors = {
        {"5-1", "ends before it starts"},
        {"1-10x0", "needs a step of 1 or more"},
        {"1,,2", "has an empty item"},
        {"1,", "has an empty item"},
        {"a-b", "--frames needs a whole number"},
        {"1-5x", "--frames needs a whole number"},
        {"0-2000000", "at most a million at once"},
        {"0-999999,1-2", "at most a million at once"},
        {"200000000", "out of bounds"},
    };
    for (const auto& [text, message] : errors)
        EXPECT_NE(usageError({"--frames", text}).find(message), std::string::npos) << "case: " << text;
}

TEST(CliOptions, DoubleDashEndsTheOptions) {
    const Options o = parseOptions({"-o", "out.exr", "--", "-plate.exr"});
    EXPECT_EQ(o.input, "-plate.exr");
    EXPECT_EQ(o.output, "out.exr");
    EXPECT_NE(usageError({"--", "a.exr", "b.exr"}).find("one input only"), std::string::npos);
    EXPECT_NE(usageError({"-plate.exr"}).find("unknown option -plate.exr"), std::string::npos);
    EXPECT_EQ(parseOptions({"--frames=1-2", "in.exr"}).frames, (std::vector<int>{1, 2}));
}

TEST(CliOptions, OutputNamesDepthsAndCompressions) {
    struct Case {
        std::string path, depth, compression, message; // message empty: accepted
    };
    const std::vector<Case> cases = {
        {"a.exr", "", "", ""},
        {"a.exr", "half", "piz", ""},
        {"a.exr", "16", "", "EXR holds half or float, not 16 bits"},
        {"a.exr", "", "lzw", "--compression must be one of none, zip, zips, piz"},
        {"a.tif", "float", "lzw", ""},
        {"a.TIFF", "8", "none", ""},
        {"a.tif", "half", "", "TIFF holds 8 or 16 bits or float, not half"},
        {"a.png", "16", "", ""},
        {"a.png", "", "zip", "--compression applies to EXR and TIFF outputs only"},
        {"a.jpg", "", "", ""},
        {"a.jpeg", "16", "", "JPEG holds 8 bits, not 16 bits"},
        {"a.dpx", "", "", ""},
        {"a.dpx", "12", "", ""},
        {"a.dpx", "float", "", "DPX holds 8, 10, 12 or 16 bits, not float"},
        {"a.png", "10", "", "PNG holds 8 or 16 bits, not 10 bits"},
        {"a.gif", "", "", "outputs are .exr, .tif, .tiff, .png, .jpg, .jpeg or .dpx"},
    };
    for (const Case& c : cases) {
        std::string message;
        try {
            checkOutputName(c.path, c.depth, c.compression);
        } catch (const Failure& failure) {
            message = failure.what();
            EXPECT_EQ(failure.code, exitUsage);
        }
        if (c.message.empty())
            EXPECT_EQ(message, "") << "case: " << c.path << " " << c.depth << " " << c.compression;
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << "case: " << c.path << " " << message;
    }
}

TEST(CliOptions, PrintedSettingsReapplyTheSameLook) {
    const Result look = run({"--print-settings", "--recipe", "Warm portrait", "--set", "amount=0.8", "--encoding",
                             "ACEScg / linear AP1", "--set", "grainAnimate=off"});
    ASSERT_EQ(look.status, 0) << look.err;
    const std::string text = "\n" + look.out;
    EXPECT_NE(text.find("\namount=0.8\n"), std::string::npos) << look.out;
    EXPECT_NE(text.find("\nspace=ACEScg / linear AP1\n"), std::string::npos) << look.out;
    EXPECT_NE(text.find("\ngrainAnimate=off\n"), std::string::npos) << look.out;
    EXPECT_EQ(look.out.find("presetStatus="), std::string::npos) << "status texts are not settings";
    // Every line goes back through --set and gives the same settings.
    std::vector<std::string> args = {"--print-settings"};
    std::istringstream lines(look.out);
    for (std::string line; std::getline(lines, line);) args.insert(args.end(), {"--set", line});
    const Result again = run(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, look.out);
    const Result plain = run({"--print-settings"});
    EXPECT_NE(plain.out, look.out);
}

TEST(CliOptions, ChannelCountsAndCompressionFollowTheInput) {
    Scratch s;
    const auto write = [&](const std::string& name, int channels) {
        std::vector<float> values(16 * 8 * channels, 0.25f);
        auto out = OIIO::ImageOutput::create(s / name);
        OIIO::ImageSpec spec(16, 8, channels, OIIO::TypeDesc::HALF);
        ASSERT_TRUE(out->open(s / name, spec) && out->write_image(OIIO::TypeDesc::FLOAT, values.data()));
        out->close();
    };
    write("rgb.exr", 3);
    write("rgba.exr", 4);
    write("grey.exr", 1);
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int channels;
        std::string compression;
    };
    const std::vector<Case> cases = {
        {{s / "rgb.exr", "-o", s / "rgb-out.exr", "--compression", "piz"}, "rgb-out.exr", 3, "piz"},
        {{s / "rgba.exr", "-o", s / "rgba-out.exr"}, "rgba-out.exr", 4, "zip"},
        {{s / "grey.exr", "-o", s / "grey-out.exr"}, "grey-out.exr", 3, "zip"}, // the look adds colour
        {{s / "rgba.exr", "-o", s / "rgba.jpg"}, "rgba.jpg", 3, ""},            // JPEG holds no alpha
        {{s / "rgba.exr", "-o", s / "rgba.dpx"}, "rgba.dpx", 4, ""},
        {{s / "rgb.exr", "-o", s / "rgb.tif", "--compression", "lzw", "--depth", "16"}, "rgb.tif", 3, "lzw"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        ASSERT_EQ(r.status, 0) << c.output << ": " << r.err;
        auto in = OIIO::ImageInput::open(s / c.output);
        ASSERT_TRUE(in) << c.output;
        EXPECT_EQ(in->spec().nchannels, c.channels) << c.output;
        if (!c.compression.empty()) {
            EXPECT_EQ(in->spec().get_string_attribute("compression"), c.compression) << c.output;
        }
    }
}

TEST(CliOptions, LogDpxNeedsItsEncodingNamed) {
    Scratch s;
    std::vector<float> values(8 * 4 * 3, 0.5f);
    auto out = OIIO::ImageOutput::create(s / "log.dpx");
    OIIO::ImageSpec spec(8, 4, 3, OIIO::TypeDesc::UINT16);
    spec.attribute("oiio:BitsPerSample", 10);
    spec.attribute("dpx:Transfer", "Logarithmic");
    ASSERT_TRUE(out->open(s / "log.dpx", spec) && out->write_image(OIIO::TypeDesc::FLOAT, values.data()));
    out->close();
    const Result automatic = run({s / "log.dpx", "-o", s / "out.exr"});
    EXPECT_EQ(automatic.status, exitUsage);
    EXPECT_NE(automatic.err.find("printing-density log"), std::string::npos) << automatic.err;
    EXPECT_EQ(run({s / "log.dpx", "-o", s / "out.exr", "--encoding", "ACEScct / AP1"}).status, 0);
}

// Every refusal, in process: one line with the reason and the exit status the
// shell would see, nothing left behind.
TEST(CliOptions, ErrorsAreOneLineWithTheirExitStatus) {
    Scratch s;
    ASSERT_EQ(run({"-o", s / "in.exr", "--size", "48x32"}).status, 0);
    std::ofstream(s / "text.exr") << "not an image";
    fs::create_directory(s / "folder");
    fs::create_directory(s / "folder.exr");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {{s / "missing.exr", "-o", s / "out.exr"}, 1, "cannot read " + s / "missing.exr" + ": no such file"},
        {{s / "text.exr", "-o", s / "out.exr"}, 1, "cannot read " + s / "text.exr"},
        {{s / "in.exr", "-o", s / "out.exr", "--matte", s / "gone.png"}, 1, "no such file"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "glow=1"}, 2, "unknown control \"glow\""},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "view=Sideways"}, 2, "\"Sideways\" is not an option of view"},
        {{s / "in.exr", "-o", s / "out.exr", "--recipe", "Cold"}, 2, "\"Cold\" is not an option of --recipe"},
        {{s / "in.exr", "-o", s / "out.exr", "--encoding", "Log"}, 2, "\"Log\" is not an option of --encoding"},
        {{s / "in.exr", "-o", s / "out.exr", "--processing", "GPU"}, 2, "\"GPU\" is not an option of --processing"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "invertMask=maybe"}, 2, "invertMask is on or off"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "amount=4.5"},
         2,
         "amount=4.5 is outside the range of amount (0 to 4)"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "threshold=-9"}, 2, "outside the range"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "grainSeed=1000001"}, 2, "outside the range"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "amount=lots"}, 2, "amount needs a number"},
        {{s / "in.exr", "-o", s / "out.exr", "--set", "presetStatus=hi"}, 2, "read-only"},
        {{s / "in.exr", "-o", s / "in.exr"}, 2, "the output " + s / "in.exr" + " is also an input"},
        {{s / "in.exr", "--contact-sheet", s / "../" + s.dir.filename().string() + "/in.exr"}, 2, "is also an input"},
        {{s / "in.exr", "-o", s / "out.bmp"}, 2, "outputs are .exr, .tif, .tiff, .png, .jpg, .jpeg or .dpx"},
        {{s / "in.exr", "-o", s / "out.png", "--depth", "half"}, 2, "PNG holds 8 or 16 bits"},
        {{s / "in.exr", "-o", s / "out.tif", "--depth", "half"}, 2, "TIFF holds 8 or 16 bits or float, not half"},
        {{s / "in.exr", "-o", s / "out.jpg", "--depth", "16"}, 2, "JPEG holds 8 bits, not 16 bits"},
        {{s / "in.exr", "-o", s / "out.png", "--compression", "piz"}, 2, "--compression applies to EXR and TIFF"},
        {{s / "in.exr", "-o", s / "out.exr", "--compression", "jpeg"}, 2, "--compression must be one of none, zip"},
        {{s / "in.exr", "-o", s / "x.png", "--contact-sheet", s / "x.png"},
         2,
         "the contact sheet " + s / "x.png" + " is also the output"},
        {{s / "folder", "-o", s / "out.exr"}, 1, "cannot read " + s / "folder" + ": it is a folder"},
        {{s / "in.exr", "-o", s / "folder.exr"}, 1, "cannot write " + s / "folder.exr" + ": it is a folder"},
        {{s / "in.exr", "-o", s / "text.exr/out.exr"}, 1, "is not a folder"},
        {{s / "in.exr", "-o", s / "out.exr", "--frames", "1-3"}, 2, "several frames need an output pattern"},
        {{s / "in.####.exr", "-o", s / "out.####.exr"}, 2, "needs --frames"},
        {{s / "in.exr", "-o", s / "out.exr", "--frobnicate"}, 2, "unknown option --frobnicate"},
        {{s / "in.exr"}, 2, "nothing to do"},
        {{s / "in.exr", "-o", s / "out.exr", "--processing", "Metal"},
         1,
         "frame 0: No Metal device available in this process"},
    };
    // Without root, whose writes a folder's mode does not stop.
    if (geteuid() != 0) {
        fs::create_directory(s / "locked");
        chmod((s / "locked").c_str(), 0555);
        cases.push_back({{s / "in.exr", "-o", s / "locked/out.exr"}, 1, "is not writable"});
    }
    for (const Case& c : cases) {
        const Result result = run(c.args);
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(result.status, c.status) << "case: " << joined << "\n" << result.err;
        ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << "case: " << joined << "\n"
                                                                             << result.err;
        EXPECT_EQ(result.err.rfind("brenit-render: ", 0), 0u) << "case: " << joined;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << "case: " << joined << "\n" << result.err;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(s.dir))
            if (entry.path().filename() != "locked") left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"folder", "folder.exr", "in.exr", "text.exr"})) << "case: " << joined;
    }
}

} // namespace
