// brenit-render on a sequence of ten 3840 x 2160 EXR frames, against the
// plug-in's own render time for the same frames measured in the same run (the
// bundle loaded through host/, frames already in memory, only the render
// action timed). Reports both times, their ratio and both peak memories.
// BRENIT_RENDER_BEFORE=/path/to/an/older/brenit-render adds that build's
// figures beside them.
// With an OCIO config and ACES2065-1 plates, which the tool converts to ACEScg
// and back, the tool against its parts run one after another: the render, the
// codec (reading the plates and writing the outputs) and the conversions.
#include "host/Host.h"
#include "tools/Tool.h"

#include <OpenImageIO/imageio.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace brenit::host;

namespace {

constexpr int kWidth = 3840, kHeight = 2160, kFrames = 10, kFirst = 1001;
constexpr double kFrameMiB = double(kWidth) * kHeight * 16 / (1 << 20);

fs::path folder() { return fs::temp_directory_path() / ("brenit-sequence-bench-" + std::to_string(getuid())); }

std::string frame(const std::string& stem, int f) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.exr", stem.c_str(), f);
    return (folder() / name).string();
}

// Half-float RGBA plates with fine noise (as film grain leaves them), a bright
// window and moving point lights, written once and kept for later runs; the
// "aces" ones are tagged ACES2065-1.
void makePlates(const std::string& stem = "plate") {
    fs::create_directories(folder());
    std::vector<float> pixels(std::size_t(kWidth) * kHeight * 4);
    for (int f = kFirst; f < kFirst + kFrames; ++f) {
        if (fs::exists(frame(stem, f))) continue;
        std::mt19937 rng{unsigned(f)};
        std::normal_distribution<float> grain(0.0f, 0.01f);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                float* p = &pixels[(std::size_t(y) * kWidth + x) * 4];
                const bool window = x > 2600 && x < 3400 && y > 300 && y < 900;
                const float base = window ? 6.0f : 0.05f + 0.4f * float(x) / kWidth;
                for (int c = 0; c < 3; ++c) p[c] = std::max(0.0f, base * (1.0f - 0.1f * c) + grain(rng));
                p[3] = 1.0f;
            }
        std::uniform_int_distribution<int> px(0, kWidth - 1), py(0, kHeight - 1);
        for (int i = 0; i < 300; ++i) {
            float* p = &pixels[(std::size_t(py(rng)) * kWidth + px(rng)) * 4];
            p[0] = p[1] = p[2] = 40.0f;
        }
        auto out = OIIO::ImageOutput::create(frame(stem, f));
        OIIO::ImageSpec spec(kWidth, kHeight, 4, OIIO::TypeDesc::HALF);
        spec.attribute("compression", "zip");
        if (stem == "aces") spec.attribute("colorInteropID", "ACES2065-1");
        if (!out || !out->open(frame(stem, f), spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) ||
            !out->close())
            std::abort();
    }
}

struct Measure {
    double seconds = 0.0;
    double peakMiB = 0.0;
    bool ok = false;
};

// An instance of the bundle, under the host's colour management of this
// style, whose Source holds premultiplied plates in this colour space.
Instance& plateInstance(Host& host, const char* style, const char* colourspace) {
    host.setColourManagement(style, {kOfxConfigIdentifier});
    return host.load(BRENIT_BUNDLE_PATH).createInstance(Context::Filter, [colourspace](Instance& i) {
        i.clip("Source").setColourspace(colourspace);
        i.clip("Source").setPremultiplication(kOfxImagePreMultiplied);
    });
}

// The plug-in alone: every frame read before its render, only the render timed.
double pluginSeconds() {
    Host host;
    Instance& inst = plateInstance(host, kOfxImageEffectColourManagementFull, "lin_rec709_srgb");
    double seconds = 0.0;
    inst.beginSequenceRender(kFirst, kFirst + kFrames - 1);
    for (int f = kFirst; f < kFirst + kFrames; ++f) {
        auto source = inst.clip("Source").setImage(f, Image({0, 0, kWidth, kHeight}, 4, -kWidth * 16));
        auto in = OIIO::ImageInput::open(frame("plate", f));
        if (!in || !in->read_image(0, 0, 0, 4, OIIO::TypeDesc::FLOAT, source->pixel(0, kHeight - 1))) return -1.0;
        auto output = inst.clip("Output").setImage(f, Image({0, 0, kWidth, kHeight}, 4, -kWidth * 16));
        inst.setTime(f);
        const auto start = std::chrono::steady_clock::now();
        if (inst.render(f, {0, 0, kWidth, kHeight}).status != kOfxStatOK) return -1.0;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        inst.clip("Source").clearImages();
        inst.clip("Output").clearImages();
    }
    inst.endSequenceRender(kFirst, kFirst + kFrames - 1);
    return seconds;
}

// The render, the codec and the conversions of the ACES plates, each timed
// alone, as the tool does them: the plates read and converted to ACEScg, the
// renders converted back and written as half zip EXR.
std::string acesParts() {
    using namespace brenit::render;
    const std::unique_ptr<ColourConfig> config = loadColourConfig(BRENIT_OCIO_CONFIG);
    const auto in = config->conversion("ACES2065-1", "ACEScg"), out = config->conversion("ACEScg", "ACES2065-1");
    Host host;
    Instance& inst = plateInstance(host, kOfxImageEffectColourManagementOCIO, "ACEScg");
    double render = 0.0, codec = 0.0, convert = 0.0;
    const auto timed = [](double& sum, const auto& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        sum += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    inst.beginSequenceRender(kFirst, kFirst + kFrames - 1);
    for (int f = kFirst; f < kFirst + kFrames; ++f) {
        Picture plate;
        timed(codec, [&] { plate = readPicture(frame("aces", f)); });
        timed(convert, [&] { convertPicture(plate, *in); });
        Picture result = blankPicture(plate.image->bounds());
        result.spec = plate.spec;
        inst.clip("Source").setImage(f, plate.image);
        inst.clip("Output").setImage(f, result.image);
        inst.setTime(f);
        bool ok = true;
        timed(render, [&] { ok = inst.render(f, plate.image->bounds()).status == kOfxStatOK; });
        if (!ok) return "";
        inst.clip("Source").clearImages();
        inst.clip("Output").clearImages();
        timed(convert, [&] { convertPicture(result, *out); });
        WriteSettings settings;
        settings.colourspace = "ACES2065-1";
        timed(codec, [&] { writePicture(frame("parts", f), result, settings); });
    }
    inst.endSequenceRender(kFirst, kFirst + kFrames - 1);
    char text[96];
    std::snprintf(text, sizeof text, "%.6f %.6f %.6f\n", render, codec, convert);
    return text;
}

// The whole command as a user runs it, start-up included.
Measure tool(const char* program, const std::string& stem, const std::string& plates = "plate",
             const std::vector<std::string>& more = {}) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string input = (folder() / (plates + ".####.exr")).string();
        const std::string output = (folder() / (stem + ".####.exr")).string();
        const std::string frames = std::to_string(kFirst) + "-" + std::to_string(kFirst + kFrames - 1);
        std::vector<std::string> args = {program, "--bundle", BRENIT_BUNDLE_PATH, input, "--frames", frames, "-o",
                                         output,  "-q"};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peakMiB = double(usage.ru_maxrss) / 1024.0;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// The plug-in's render in a process of its own (this program again, with
// one argument), so its peak memory is its own; it prints the seconds.
Measure pluginAlone(const char* what = "--plugin-alone", std::string* printed = nullptr) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        execl("/proc/self/exe", "sequence_bench", what, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measure m;
    m.seconds = std::atof(text.c_str());
    m.peakMiB = double(usage.ru_maxrss) / 1024.0;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && m.seconds > 0.0;
    if (printed != nullptr) *printed = text;
    return m;
}

void BM_Sequence4K(benchmark::State& state) {
    makePlates();
    const char* before = std::getenv("BRENIT_RENDER_BEFORE");
    for (auto _ : state) {
        const Measure plugin = pluginAlone();
        const Measure current = tool(BRENIT_RENDER_PATH, "out");
        if (!plugin.ok || !current.ok) {
            state.SkipWithError("a render failed");
            return;
        }
        state.SetIterationTime(current.seconds);
        state.counters["plugin_s"] = plugin.seconds;
        state.counters["tool_s"] = current.seconds;
        state.counters["tool_vs_plugin"] = current.seconds / plugin.seconds;
        state.counters["plugin_peak_MiB"] = plugin.peakMiB;
        state.counters["tool_peak_MiB"] = current.peakMiB;
        // The plug-in's run holds a source and an output frame of its own.
        state.counters["tool_extra_frames"] = (current.peakMiB - plugin.peakMiB) / kFrameMiB + 2.0;
        if (before != nullptr && *before != '\0') {
            const Measure old = tool(before, "before");
            if (old.ok) {
                state.counters["before_s"] = old.seconds;
                state.counters["before_vs_plugin"] = old.seconds / plugin.seconds;
                state.counters["before_peak_MiB"] = old.peakMiB;
            }
        }
    }
    for (int f = kFirst; f < kFirst + kFrames; ++f) {
        fs::remove(frame("out", f));
        fs::remove(frame("before", f));
    }
}

void BM_SequenceAces4K(benchmark::State& state) {
    makePlates("aces");
    for (auto _ : state) {
        std::string printed;
        const Measure parts = pluginAlone("--aces-parts", &printed);
        const Measure current = tool(BRENIT_RENDER_PATH, "out", "aces", {"--colour-config", BRENIT_OCIO_CONFIG});
        double render = 0.0, codec = 0.0, convert = 0.0;
        if (!parts.ok || !current.ok || std::sscanf(printed.c_str(), "%lf %lf %lf", &render, &codec, &convert) != 3) {
            state.SkipWithError("a render failed");
            return;
        }
        state.SetIterationTime(current.seconds);
        state.counters["tool_s"] = current.seconds;
        state.counters["render_s"] = render;
        state.counters["codec_s"] = codec;
        state.counters["convert_s"] = convert;
        state.counters["tool_vs_parts"] = current.seconds / (render + codec + convert);
        state.counters["tool_vs_render_codec"] = current.seconds / (render + codec);
        state.counters["tool_peak_MiB"] = current.peakMiB;
        const char* before = std::getenv("BRENIT_RENDER_BEFORE");
        if (before != nullptr && *before != '\0') {
            const Measure old = tool(before, "before", "aces", {"--colour-config", BRENIT_OCIO_CONFIG});
            if (old.ok) state.counters["before_vs_parts"] = old.seconds / (render + codec + convert);
        }
    }
    for (int f = kFirst; f < kFirst + kFrames; ++f) {
        fs::remove(frame("out", f));
        fs::remove(frame("before", f));
        fs::remove(frame("parts", f));
    }
}

} // namespace

BENCHMARK(BM_Sequence4K)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SequenceAces4K)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--plugin-alone") {
        const double seconds = pluginSeconds();
        std::printf("%.6f\n", seconds);
        return seconds > 0.0 ? 0 : 1;
    }
    if (argc == 2 && std::string(argv[1]) == "--aces-parts") {
        const std::string parts = acesParts();
        std::fputs(parts.c_str(), stdout);
        return parts.empty() ? 1 : 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
