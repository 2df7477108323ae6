// brenit-render run as a user runs it: helpers shared by the tests that run
// it as a subprocess and check its files.
#pragma once

#include "host/Host.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brenit::clitest {

namespace fs = std::filesystem;
using namespace brenit::host;

// The runs under test see no colour config but the ones a test gives them.
inline const bool colourConfigCleared = unsetenv("OCIO") == 0;

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch folder per test, removed afterwards.
struct Scratch {
    fs::path dir;
    // A second one in a test takes a suffix.
    explicit Scratch(const std::string& suffix = "") {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("brenit-cli-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name() + suffix);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The program under test; BRENIT_RENDER in the environment points the
// subprocess cases at another build of it.
inline const char* program() {
    const char* given = std::getenv("BRENIT_RENDER");
    return given != nullptr && *given != '\0' ? given : BRENIT_RENDER_PATH;
}

// Limits for the child: a file-size limit stands in for a full disk.
struct Limits {
    rlim_t fileSize = RLIM_INFINITY;
    rlim_t addressSpace = RLIM_INFINITY;
};

inline pid_t spawn(const std::vector<std::string>& args, const Scratch& scratch, const Limits& limits = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (limits.fileSize != RLIM_INFINITY) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{limits.fileSize, limits.fileSize};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (limits.addressSpace != RLIM_INFINITY) {
            const rlimit limit{limits.addressSpace, limits.addressSpace};
            setrlimit(RLIMIT_AS, &limit);
        }
        const int out = open((scratch / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((scratch / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(program())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program(), argv.data());
        _exit(127);
    }
    return pid;
}

inline Outcome finish(pid_t pid, const Scratch& scratch) {
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(scratch / ".stdout");
    run.err = slurp(scratch / ".stderr");
    fs::remove(scratch / ".stdout");
    fs::remove(scratch / ".stderr");
    return run;
}

inline Outcome render(std::vector<std::string> args, const Scratch& scratch, const Limits& limits = {}) {
    args.insert(args.begin(), {"--bundle", BRENIT_BUNDLE_PATH});
    return finish(spawn(args, scratch, limits), scratch);
}

inline std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += a + " ";
    return text;
}

// Float RGBA (or as stored) with rows top-down, as files hold them.
struct Pixels {
    int width = 0, height = 0, channels = 0;
    std::string format;
    std::vector<float> values;
    const float* at(int x, int y) const { return &values[(std::size_t(y) * width + x) * channels]; }
};

// unassociated: the file's own values, not multiplied by alpha.
inline Pixels readImage(const std::string& path, bool unassociated = false) {
    Pixels p;
    OIIO::ImageSpec config;
    if (unassociated) config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) return p;
    const OIIO::ImageSpec& spec = in->spec();
    p.width = spec.width;
    p.height = spec.height;
    p.channels = spec.nchannels;
    p.format = spec.format.c_str();
    p.values.resize(std::size_t(p.width) * p.height * p.channels);
    if (!in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::FLOAT, p.values.data())) p.values.clear();
    return p;
}

inline OIIO::ImageSpec readSpec(const std::string& path) {
    auto in = OIIO::ImageInput::open(path);
    return in ? in->spec() : OIIO::ImageSpec();
}

inline void writeImage(const std::string& path, int width, int height, int channels, OIIO::TypeDesc type,
                       const std::function<float(int x, int y, int c)>& value,
                       const std::function<void(OIIO::ImageSpec&)>& describe = {}) {
    std::vector<float> data(std::size_t(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) data[(std::size_t(y) * width + x) * channels + c] = value(x, y, c);
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out);
    OIIO::ImageSpec spec(width, height, channels, type);
    if (describe) describe(spec);
    ASSERT_TRUE(out->open(path, spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, data.data()));
    out->close();
}

// A tiny HDR frame: a dim ramp, two hot points and a bright bar.
inline constexpr int W = 40, H = 24;
inline float hdr(int x, int y, int c) {
    if (c == 3) return 1.0f;
    float v = 0.04f + 0.3f * float(x) / W;
    if ((x == 10 && y == 8) || (x == 30 && y == 15)) v = 60.0f;
    if (y >= 20 && x > 5 && x < 35) v = 4.0f;
    return v * (c == 0 ? 1.0f : c == 1 ? 0.85f : 0.7f);
}

// The same frame rendered through host/ in this process, as brenit-render
// presents it: colour-managed host, linear source, rows bottom-up.
inline Pixels direct(const Pixels& input, double time, const std::function<void(Instance&)>& configure,
                     const std::string& colourspace = "lin_rec709_srgb") {
    Host host;
    host.setColourManagement(kOfxImageEffectColourManagementFull, {kOfxConfigIdentifier});
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    Instance& inst = plugin.createInstance(Context::Filter, [&](Instance& i) {
        i.clip("Source").setColourspace(colourspace);
        i.clip("Source").setPremultiplication(kOfxImagePreMultiplied);
    });
    inst.setTime(time);
    configure(inst);
    const int w = input.width, h = input.height;
    auto source = inst.clip("Source").setImage(time, Image({0, 0, w, h}));
    source->fill([&](int x, int y) {
        const float* p = input.at(x, h - 1 - y);
        return std::array<float, 4>{p[0], p[1], p[2], p[3]};
    });
    auto output = inst.clip("Output").setImage(time, Image({0, 0, w, h}));
    EXPECT_EQ(inst.render(time, {0, 0, w, h}).status, kOfxStatOK);
    Pixels out{w, h, 4, "float", std::vector<float>(std::size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y) std::memcpy(&out.values[std::size_t(y) * w * 4], output->pixel(0, h - 1 - y), w * 16);
    return out;
}

inline bool same(const Pixels& a, const Pixels& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels && !a.values.empty() &&
           std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Where each format keeps the colour-space name.
inline std::string colourTag(const std::string& path) {
    const OIIO::ImageSpec spec = readSpec(path);
    if (path.find(".exr") != std::string::npos) return spec.get_string_attribute("colorInteropID");
    if (path.find(".png") != std::string::npos) return spec.get_string_attribute("oiio:ColorSpace");
    const std::string description = spec.get_string_attribute("ImageDescription");
    const std::size_t at = description.rfind("colourspace=");
    return at == std::string::npos ? "" : description.substr(at + 12);
}

} // namespace brenit::clitest
