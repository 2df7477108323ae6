// brenit-render: renders images and frame sequences through the plug-in
// bundle, loaded by our own OFX host exactly as an application would load it.
#include "tools/Tool.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <unistd.h>

using namespace brenit::render;
namespace host = brenit::host;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) { interrupted = true; }

// ------------------------------------------------------------------ bundle

// A bundle folder or the binary inside it.
fs::path bundleBinary(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return path;
    return path / "Contents" / BRENIT_BUNDLE_ARCH / path.stem(); // "X.ofx.bundle" holds "X.ofx"
}

std::string findBundle(const std::string& given) {
    std::error_code error;
    if (!given.empty()) {
        const fs::path binary = bundleBinary(given);
        if (!fs::is_regular_file(binary, error)) throw Failure("no plug-in bundle at " + given, exitUsage);
        return binary.string();
    }
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    const fs::path name = "BrenitHalation.ofx.bundle";
    for (const fs::path& dir :
         {exe.parent_path(), exe.parent_path().parent_path(), exe.parent_path().parent_path() / "OFX" / "Plugins"}) {
        const fs::path binary = bundleBinary(dir / name);
        if (!exe.empty() && fs::is_regular_file(binary, error)) return binary.string();
    }
    if (fs::is_regular_file(BRENIT_DEFAULT_BUNDLE, error)) return BRENIT_DEFAULT_BUNDLE;
    throw Failure("cannot find the plug-in bundle; give it with --bundle PATH");
}

// ------------------------------------------------------------------ frames

struct Job {
    Options options;
    int first = 0;
    int last = 0;
    int count() const { return last - first + 1; }
    std::string input(int frame) const { return framePath(options.input, frame); }
    std::string matte(int frame) const { return framePath(options.matte, frame); }
    std::string output(int frame) const { return framePath(options.output, frame); }
};

std::string canonical(const std::string& path) {
    std::error_code error;
    const fs::path p = fs::weakly_canonical(fs::absolute(path), error);
    return error ? path : p.string();
}

void checkWritable(const std::string& path) {
    std::error_code error;
    const fs::path dir = fs::absolute(path).parent_path();
    if (!fs::is_directory(dir, error)) throw Failure("cannot write " + path + ": no folder " + dir.string());
}

// Everything that can be known wrong before the first render.
Job plan(const Options& o) {
    Job job{o};
    if (o.output.empty() && o.contactSheet.empty())
        throw Failure("nothing to do: give -o OUTPUT or --contact-sheet FILE (see --help)", exitUsage);
    if (isPattern(o.input) && !o.frames) throw Failure("a sequence input needs --frames FIRST-LAST", exitUsage);
    if (o.frames) std::tie(job.first, job.last) = *o.frames;
    if (job.count() > 1 && !o.output.empty() && !isPattern(o.output))
        throw Failure("several frames need an output pattern with #### or %04d", exitUsage);

    std::set<std::string> inputs;
    std::error_code error;
    for (int f = job.first; f <= job.last; ++f) {
        for (const std::string& path : {o.input.empty() ? "" : job.input(f), o.matte.empty() ? "" : job.matte(f)}) {
            if (path.empty()) continue;
            if (!fs::is_regular_file(path, error)) throw Failure("cannot read " + path + ": no such file");
            inputs.insert(canonical(path));
        }
        if (!isPattern(o.input) && !isPattern(o.matte)) break;
    }
    std::vector<std::string> outputs;
    if (!o.output.empty())
        for (int f = job.first; f <= job.last; ++f) outputs.push_back(job.output(f));
    if (!o.contactSheet.empty()) outputs.push_back(o.contactSheet);
    for (const std::string& path : outputs) {
        if (!inputs.empty() && inputs.count(canonical(path)))
            throw Failure("the output " + path + " is also an input", exitUsage);
        checkWritable(path);
    }
    if (!o.output.empty()) checkOutputName(o.output, o.depth);
    if (!o.contactSheet.empty()) checkOutputName(o.contactSheet, "");
    return job;
}

// ---------------------------------------------------------------- progress

class Progress {
public:
    Progress(int total, bool quiet) : total_(total), quiet_(quiet), terminal_(isatty(STDOUT_FILENO) != 0) {}
    void frameDone(int frame) {
        ++done_;
        if (quiet_) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double fps = seconds > 0.0 ? done_ / seconds : 0.0;
        const int left = fps > 0.0 ? int(std::lround((total_ - done_) / fps)) : 0;
        char line[160];
        std::snprintf(line, sizeof line, "frame %d  %d/%d  %.2f fps  %d:%02d left", frame, done_, total_, fps,
                      left / 60, left % 60);
        if (terminal_)
            std::cout << "\r" << line << "   " << (done_ == total_ ? "\n" : "") << std::flush;
        else
            std::cout << line << std::endl;
    }
    void abandon() {
        if (terminal_ && !quiet_ && done_ > 0 && done_ < total_) std::cout << "\n" << std::flush;
    }

private:
    using Clock = std::chrono::steady_clock;
    int total_;
    int done_ = 0;
    bool quiet_;
    bool terminal_;
    Clock::time_point start_ = Clock::now();
};

// ------------------------------------------------------------------ render

struct Session {
    explicit Session(const Job& job) : job(job) {}
    const Job& job;
    host::Host host;
    host::Plugin* plugin = nullptr;
    host::Instance* instance = nullptr;
    int encoding = 0; // what the pixels are in, for display conversion
};

std::string colourspaceOf(const Picture& picture) {
    std::string hint = picture.colourspace;
    for (char& c : hint) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (hint.find("srgb") != std::string::npos && hint.find("lin") == std::string::npos) return "srgb_display";
    if (hint.find("lin") != std::string::npos) return "lin_rec709_srgb";
    return picture.isFloat ? "lin_rec709_srgb" : "srgb_display";
}

int encodingOfToken(const std::string& token) { return token == "srgb_display" ? 1 : 2; }

Picture load(const Session& s, int frame) {
    const Options& o = s.job.options;
    return o.input.empty() ? scene(o.sceneWidth, o.sceneHeight) : readPicture(s.job.input(frame));
}

// Host images are bottom row first; pictures top row first.
host::Image toHost(const Picture& p, double pixelAspect) {
    host::Image image({0, 0, p.width, p.height}, p.channels);
    for (int y = 0; y < p.height; ++y)
        std::copy(p.at(0, p.height - 1 - y), p.at(0, p.height - 1 - y) + std::size_t(p.width) * p.channels,
                  image.pixel(0, y));
    image.pixelAspect = pixelAspect;
    return image;
}

Picture fromHost(const host::Image& image, int width, int height) {
    Picture p;
    p.width = width;
    p.height = height;
    p.isFloat = true;
    p.hasAlpha = true;
    p.pixels.resize(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        std::copy(image.pixel(0, y), image.pixel(0, y) + std::size_t(width) * 4, p.at(0, height - 1 - y));
    return p;
}

Picture proxy(const Picture& picture, double scale) {
    if (scale == 1.0) return picture;
    return shrink(picture, std::max(1, int(std::ceil(picture.width * scale))),
                  std::max(1, int(std::ceil(picture.height * scale))));
}

std::string pluginMessage(Session& s) {
    if (const auto m = s.instance->persistentMessage(); m && !m->text.empty()) return m->text;
    for (const host::Message& m : s.host.messages())
        if (!m.text.empty()) return m.text;
    return "";
}

// Renders one frame; nullopt when interrupted.
std::optional<Picture> renderFrame(Session& s, const Picture& input, int frame) {
    const Options& o = s.job.options;
    const Picture source = proxy(input, o.scale);
    const int w = source.width, h = source.height;
    host::Clip& sourceClip = s.instance->clip("Source");
    sourceClip.clearImages();
    sourceClip.setImage(frame, toHost(source, o.pixelAspect));
    if (!o.matte.empty()) {
        const Picture matte = proxy(readPicture(s.job.matte(frame), true), o.scale);
        if (matte.width != w || matte.height != h)
            throw Failure("the matte " + s.job.matte(frame) + " is " + std::to_string(matte.width) + "x" +
                          std::to_string(matte.height) + " but the input is " + std::to_string(w) + "x" +
                          std::to_string(h));
        s.instance->clip("Mask").clearImages();
        s.instance->clip("Mask").setImage(frame, toHost(matte, o.pixelAspect));
    }
    host::Clip& outputClip = s.instance->clip("Output");
    outputClip.clearImages();
    const std::shared_ptr<host::Image> output = outputClip.setImage(frame, host::Image({0, 0, w, h}));
    output->pixelAspect = o.pixelAspect;

    s.instance->setTime(frame);
    const host::Result r = s.instance->render(frame, {0, 0, w, h}, {o.scale, o.scale});
    if (interrupted) return std::nullopt;
    if (r.status != kOfxStatOK) {
        const std::string message = pluginMessage(s);
        throw Failure(
            "frame " + std::to_string(frame) + ": " +
            (message.empty() ? "the plug-in failed to render (status " + std::to_string(r.status) + ")" : message));
    }
    return fromHost(*output, w, h);
}

void applyControls(Session& s) {
    const Options& o = s.job.options;
    host::Instance& inst = *s.instance;
    inst.setTime(s.job.first);
    if (o.recipe) {
        setControl(inst, "recipe", *o.recipe);
        if (const OfxStatus status = inst.pressButton("apply"); status != kOfxStatOK && status != kOfxStatReplyDefault)
            throw Failure("the starting point " + *o.recipe + " was not applied: " + pluginMessage(s));
    }
    if (o.encoding) setControl(inst, "space", *o.encoding);
    if (o.processing) setControl(inst, "processing", *o.processing);
    for (const auto& [name, value] : o.sets) setControl(inst, name, value);
}

void writeSheet(Session& s, const Picture& input) {
    const Options& o = s.job.options;
    host::Param& view = s.instance->param("view");
    const int chosen = view.getInt();
    const std::vector<std::string> labels = choiceOptions(view);
    std::vector<Picture> tiles;
    for (int v = 0; v < int(labels.size()); ++v) {
        s.instance->userSetInt("view", v);
        std::optional<Picture> picture = renderFrame(s, input, s.job.first);
        if (!picture) return;
        const int tileW = std::min(picture->width, 640);
        const int tileH = std::max(1, int(std::lround(double(picture->height) * tileW / picture->width)));
        tiles.push_back(shrink(*picture, tileW, tileH));
    }
    s.instance->userSetInt("view", chosen);
    writePicture(o.contactSheet, contactSheet(tiles, labels), "", s.encoding == 2);
}

int run(const Options& o) {
    if (o.help) {
        std::cout << usageText();
        return 0;
    }
    Job job = o.listControls ? Job{o} : plan(o);
    Session s(job);
    s.host.setColourManagement(kOfxImageEffectColourManagementFull, {kOfxConfigIdentifier});
    const std::string bundle = findBundle(o.bundle);
    try {
        s.plugin = &s.host.load(bundle);
    } catch (const std::exception& e) {
        throw Failure("cannot load the plug-in " + bundle + ": " + e.what());
    }
    if (s.plugin->describe().status != kOfxStatOK) throw Failure("the plug-in failed to describe itself");
    if (o.listControls) {
        if (s.plugin->describeInContext(host::Context::General).status != kOfxStatOK)
            throw Failure("the plug-in failed to describe its controls");
        listControls(s.plugin->descriptor(host::Context::General), std::cout);
        return 0;
    }

    const Picture first = load(s, job.first);
    const bool general = !o.matte.empty();
    const std::string tag = colourspaceOf(first);
    s.instance =
        &s.plugin->createInstance(general ? host::Context::General : host::Context::Filter, [&](host::Instance& inst) {
            host::Clip& source = inst.clip("Source");
            source.setColourspace(tag);
            source.setPremultiplication(first.hasAlpha ? kOfxImagePreMultiplied : kOfxImageOpaque);
            source.setPixelAspect(o.pixelAspect);
            inst.clip("Output").setPixelAspect(o.pixelAspect);
            if (general) inst.clip("Mask").setConnected(true);
        });
    if (s.instance->createStatus() != kOfxStatOK)
        throw Failure("the plug-in could not create an instance: " + pluginMessage(s));
    s.instance->setAbortCallback([](long) { return interrupted.load(); });
    applyControls(s);
    const int space = s.instance->param("space").getInt();
    s.encoding = space == 7 ? encodingOfToken(tag) : space;

    Progress progress(o.output.empty() ? 0 : job.count(), o.quiet);
    if (!o.output.empty()) {
        s.instance->beginSequenceRender(job.first, job.last, {o.scale, o.scale});
        for (int frame = job.first; frame <= job.last && !interrupted; ++frame) {
            const std::optional<Picture> result = renderFrame(s, frame == job.first ? first : load(s, frame), frame);
            if (!result || interrupted) break;
            writePicture(job.output(frame), *result, o.depth, s.encoding == 2);
            progress.frameDone(frame);
        }
        s.instance->endSequenceRender(job.first, job.last, {o.scale, o.scale});
    }
    if (!o.contactSheet.empty() && !interrupted) writeSheet(s, first);
    if (interrupted) {
        progress.abandon();
        throw Failure("interrupted", exitInterrupted);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        const Options options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        return run(options);
    } catch (const Failure& failure) {
        std::cout << std::flush;
        std::cerr << "brenit-render: " << failure.what() << std::endl;
        return failure.code;
    } catch (const std::exception& error) {
        std::cerr << "brenit-render: " << error.what() << std::endl;
        return exitFailed;
    }
}
