// The render run: plans the job, loads the bundle through our own OFX host and
// streams frames through it, reading the next frame and writing the previous
// one while the current one renders.
#include "tools/Tool.h"

#include "plugin/Vocabulary.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace brenit::render {

std::atomic<int> stopSignal{0};

namespace {
std::atomic<bool> exitClaimed{false};
} // namespace

bool claimExit() { return !exitClaimed.exchange(true); }

namespace {

namespace fs = std::filesystem;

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
    std::vector<int> frames; // to render
    int listed = 0;          // frames asked for
    std::string input(int frame) const { return framePath(options.input, frame); }
    std::string matte(int frame) const { return framePath(options.matte, frame); }
    std::string output(int frame) const { return framePath(options.output, frame); }
};

std::string canonical(const std::string& path) {
    std::error_code error;
    const fs::path p = fs::weakly_canonical(fs::absolute(path), error);
    return error ? path : p.string();
}

void checkReadable(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) throw Failure("cannot read " + path + ": it is a folder");
    if (!fs::exists(status)) throw Failure("cannot read " + path + ": no such file");
}

// Finds the folder an output needs, creating it when missing, and checks that
// it takes files, so nothing renders for a file that cannot be written.
void prepareOutput(const std::string& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) throw Failure("cannot write " + path + ": it is a folder");
    const fs::path dir = fs::absolute(path).parent_path();
    if (!fs::exists(dir, error)) {
        fs::create_directories(dir, error);
        if (error)
            throw Failure("cannot write " + path + ": cannot create the folder " + dir.string() + ": " +
                          error.message());
    }
    if (!fs::is_directory(dir, error)) throw Failure("cannot write " + path + ": " + dir.string() + " is not a folder");
    if (access(dir.c_str(), W_OK) != 0)
        throw Failure("cannot write " + path + ": the folder " + dir.string() + " is not writable (" +
                      std::strerror(errno) + ")");
}

// Whether a frame's output is already complete: it reads back whole, at the
// size and with the channels this run would give it.
bool outputDone(const Job& job, int frame) {
    const Options& o = job.options;
    int width = o.sceneWidth, height = o.sceneHeight, channels = 4;
    if (!o.input.empty()) {
        const OIIO::ImageSpec spec = readSpec(job.input(frame));
        width = spec.width, height = spec.height, channels = spec.nchannels;
    }
    const auto scaled = [&](int v) { return std::max(1, int(std::ceil(v * o.scale))); };
    const std::string path = job.output(frame);
    return outputComplete(path, scaled(width), scaled(height), outputKeepsAlpha(path, channels) ? 4 : 3);
}

// Everything that can be known wrong before the first render.
Job plan(const Options& o) {
    Job job{o, o.frames};
    if (job.frames.empty()) job.frames = {0};
    job.listed = int(job.frames.size());
    if (o.printSettings) return job;
    if (o.output.empty() && o.contactSheet.empty())
        throw Failure("nothing to do: give -o OUTPUT or --contact-sheet FILE (see --help)", exitUsage);
    if (isPattern(o.input) && !o.framesGiven) throw Failure("a sequence input needs --frames FIRST-LAST", exitUsage);
    if (job.frames.size() > 1 && !o.output.empty() && !isPattern(o.output))
        throw Failure("several frames need an output pattern with #### or %04d", exitUsage);
    if (!o.output.empty()) checkOutputName(o.output, o.depth, o.compression);
    if (!o.contactSheet.empty()) checkOutputName(o.contactSheet, "");

    std::set<std::string> inputs;
    for (int f : job.frames) {
        for (const std::string& path : {o.input.empty() ? "" : job.input(f), o.matte.empty() ? "" : job.matte(f)}) {
            if (path.empty()) continue;
            checkReadable(path);
            inputs.insert(canonical(path));
        }
        if (!isPattern(o.input) && !isPattern(o.matte)) break;
    }
    std::set<std::string> outputs;
    if (!o.output.empty())
        for (int f : job.frames) outputs.insert(canonical(job.output(f)));
    if (!o.contactSheet.empty() && outputs.count(canonical(o.contactSheet)))
        throw Failure("the contact sheet " + o.contactSheet + " is also the output", exitUsage);
    if (!o.contactSheet.empty()) outputs.insert(canonical(o.contactSheet));
    for (const std::string& path : outputs)
        if (inputs.count(path)) throw Failure("the output " + path + " is also an input", exitUsage);
    std::set<std::string> folders;
    for (const std::string& path : outputs)
        if (folders.insert(fs::path(path).parent_path().string()).second || fs::is_directory(path)) prepareOutput(path);
    if (o.skipExisting) {
        if (!o.contactSheet.empty())
            throw Failure("--skip-existing leaves frames of -o; make the contact sheet in a run of its own", exitUsage);
        std::vector<int> left;
        for (int f : job.frames)
            if (!outputDone(job, f)) left.push_back(f);
        job.frames = left;
    }
    return job;
}

// ---------------------------------------------------------------- progress

// Frames done, their rate and the time left; on a terminal also the progress
// within a frame that takes more than a second, judged by the plug-in's abort
// polls against the previous frame's.
class Progress {
public:
    Progress(std::ostream& out, int total, bool quiet)
        : out_(out), total_(total), quiet_(quiet), terminal_(&out == &std::cout && isatty(STDOUT_FILENO) != 0) {
        if (terminal_ && !quiet_ && total_ > 0) ticker_ = std::thread([this] { tick(); });
    }
    ~Progress() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        if (ticker_.joinable()) ticker_.join();
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void renderStarted(int frame, long polls) {
        const std::lock_guard<std::mutex> lock(mutex_);
        rendering_ = frame;
        renderStart_ = Clock::now();
        pollsAtStart_ = polls;
    }
    void renderEnded(long polls) {
        const std::lock_guard<std::mutex> lock(mutex_);
        rendering_.reset();
        lastPolls_ = polls - pollsAtStart_;
    }
    void setPolls(std::function<long()> polls) {
        const std::lock_guard<std::mutex> lock(mutex_);
        polls_ = std::move(polls);
    }
    void frameDone(int frame) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        if (quiet_) return;
        const std::string text = line(frame);
        if (terminal_)
            out_ << "\r" << text << "   " << (done_ == total_ ? "\n" : "") << std::flush;
        else
            out_ << text << std::endl;
    }
    void abandon() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (terminal_ && !quiet_ && done_ < total_ && shown_) out_ << "\n" << std::flush;
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    std::string line(int frame) {
        shown_ = true;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double fps = seconds > 0.0 ? done_ / seconds : 0.0;
        const int left = fps > 0.0 ? int(std::lround((total_ - done_) / fps)) : 0;
        char text[160];
        std::snprintf(text, sizeof text, "frame %d  %d/%d  %.2f fps  %d:%02d left", frame, done_, total_, fps,
                      left / 60, left % 60);
        return text;
    }

    void tick() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return closing_; })) {
            if (!rendering_ || Clock::now() - renderStart_ < std::chrono::seconds(1) || !polls_) continue;
            const double seconds = std::chrono::duration<double>(Clock::now() - renderStart_).count();
            char text[200];
            if (lastPolls_ > 0)
                std::snprintf(text, sizeof text, "frame %d  %d/%d  rendering %d%%", *rendering_, done_, total_,
                              int(std::min(99L, 100 * (polls_() - pollsAtStart_) / lastPolls_)));
            else
                std::snprintf(text, sizeof text, "frame %d  %d/%d  rendering %.0f s", *rendering_, done_, total_,
                              seconds);
            out_ << "\r" << text << "      " << std::flush;
            shown_ = true;
        }
    }

    std::ostream& out_;
    int total_;
    int done_ = 0;
    bool quiet_;
    bool terminal_;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    bool closing_ = false;
    std::optional<int> rendering_;
    Clock::time_point renderStart_;
    long pollsAtStart_ = 0, lastPolls_ = 0;
    std::function<long()> polls_;
    std::thread ticker_;
};

// ------------------------------------------------------------------ render

struct Session {
    explicit Session(const Job& job) : job(job) {}
    const Job& job;
    host::Host host;
    host::Plugin* plugin = nullptr;
    host::Instance* instance = nullptr;
    int encoding = brenit::encodingLinear709; // what the rendered pixels are in
    int fileChannels = 4;                     // of the input
    double pixelAspect = 1.0;
    std::optional<Picture> builtIn; // the scene, built once
    Progress* progress = nullptr;
    std::unique_ptr<ColourConfig> config; // with a colour config
    std::string configPath;
    std::optional<ColourPlan> colour;
};

// The colour-space tag handed to the plug-in for its Auto encoding: the file's
// own name when it names one of the encodings, else linear Rec.709 for float
// files and sRGB for 8- to 16-bit ones.
std::string colourspaceTag(const std::string& fileTag, bool isFloat) {
    const std::string hint = lower(fileTag);
    for (const char* token : shell::encodingTokens)
        if (hint == lower(token)) return token;
    if (hint == "printing density log") return fileTag;
    if (hint.find("acescg") != std::string::npos) return shell::encodingTokens[brenit::encodingAcescg];
    if (hint.find("acescct") != std::string::npos) return shell::encodingTokens[brenit::encodingAcescct];
    if (hint.find("2020") != std::string::npos && hint.find("lin") != std::string::npos)
        return shell::encodingTokens[brenit::encodingLinear2020];
    if (hint.find("srgb") != std::string::npos && hint.find("lin") == std::string::npos)
        return shell::encodingTokens[brenit::encodingSrgb];
    if (hint.find("lin") != std::string::npos) return shell::encodingTokens[brenit::encodingLinear709];
    return isFloat ? shell::encodingTokens[brenit::encodingLinear709] : shell::encodingTokens[brenit::encodingSrgb];
}

int encodingOfTag(const std::string& tag) {
    for (int i = 0; i < 7; ++i)
        if (tag == shell::encodingTokens[i]) return i;
    return 2;
}

// A frame as read; in the colour space the plug-in renders in once the
// colours are planned (the built-in scene is converted once, by run).
Picture load(Session& s, int frame) {
    const Options& o = s.job.options;
    if (o.input.empty()) {
        if (!s.builtIn) s.builtIn = scene(o.sceneWidth, o.sceneHeight);
        return *s.builtIn;
    }
    Picture picture = readPicture(s.job.input(frame));
    if (s.colour && s.colour->toWorking) convertPicture(picture, *s.colour->toWorking);
    return picture;
}

// The picture at the render scale, its windows scaled alike.
Picture atScale(const Picture& picture, double scale) {
    if (scale == 1.0) return picture;
    Picture p = shrink(picture, std::max(1, int(std::ceil(picture.width() * scale))),
                       std::max(1, int(std::ceil(picture.height() * scale))));
    OIIO::ImageSpec& spec = p.spec;
    const auto scaled = [&](int v) { return int(std::lround(v * scale)); };
    spec.x = scaled(spec.x);
    spec.y = scaled(spec.y);
    spec.full_x = scaled(spec.full_x);
    spec.full_y = scaled(spec.full_y);
    spec.full_width = std::max(1, scaled(spec.full_width));
    spec.full_height = std::max(1, scaled(spec.full_height));
    spec.width = p.width();
    spec.height = p.height();
    return p;
}

std::string pluginMessage(Session& s) {
    if (const auto m = s.instance->persistentMessage(); m && !m->text.empty()) return m->text;
    for (const host::Message& m : s.host.messages())
        if (!m.text.empty()) return m.text;
    return "";
}

std::string statusText(OfxStatus status) {
    if (status == kOfxStatErrMemory) return "the plug-in ran out of memory";
    return "the plug-in failed to render (status " + std::to_string(status) + ")";
}

// Renders one frame into a new picture; throws Stopped when interrupted.
Picture renderFrame(Session& s, const Picture& input, int frame) {
    const Options& o = s.job.options;
    const Picture source = atScale(input, o.scale);
    const OfxRectI bounds = source.image->bounds();
    source.image->pixelAspect = s.pixelAspect;
    host::Clip& sourceClip = s.instance->clip("Source");
    sourceClip.clearImages();
    sourceClip.setImage(frame, source.image);
    if (!o.matte.empty()) {
        Picture matte = atScale(readPicture(s.job.matte(frame), true), o.scale);
        if (matte.width() != source.width() || matte.height() != source.height())
            throw Failure("the matte " + s.job.matte(frame) + " is " + std::to_string(matte.width()) + "x" +
                          std::to_string(matte.height()) + " but the input is " + std::to_string(source.width()) + "x" +
                          std::to_string(source.height()));
        const OfxRectI m = matte.image->bounds();
        if (m.x1 != bounds.x1 || m.y1 != bounds.y1) { // the matte covers the same pixels as the source
            Picture placed = blankPicture(bounds, matte.channels);
            std::memcpy(placed.row(0), matte.row(0), std::size_t(matte.width()) * matte.height() * matte.channels * 4);
            matte = placed;
        }
        matte.image->pixelAspect = s.pixelAspect;
        s.instance->clip("Mask").clearImages();
        s.instance->clip("Mask").setImage(frame, matte.image);
    }
    Picture result = blankPicture(bounds, 4);
    result.spec = source.spec;
    result.fileChannels = source.fileChannels;
    result.image->pixelAspect = s.pixelAspect;
    host::Clip& outputClip = s.instance->clip("Output");
    outputClip.clearImages();
    outputClip.setImage(frame, result.image);

    s.instance->setTime(frame);
    if (s.progress) s.progress->renderStarted(frame, s.instance->abortPolls());
    const host::Result r = s.instance->render(frame, bounds, {o.scale, o.scale});
    if (s.progress) s.progress->renderEnded(s.instance->abortPolls());
    sourceClip.clearImages();
    outputClip.clearImages();
    if (stopping()) throw Stopped{};
    if (r.status != kOfxStatOK) {
        const std::string message = pluginMessage(s);
        throw Failure("frame " + std::to_string(frame) + ": " + (message.empty() ? statusText(r.status) : message));
    }
    return result;
}

void applyControls(Session& s) {
    const Options& o = s.job.options;
    host::Instance& inst = *s.instance;
    inst.setTime(s.job.frames.front());
    if (o.recipe) {
        setControl(inst, "recipe", *o.recipe, "--recipe");
        if (const OfxStatus status = inst.pressButton("apply"); status != kOfxStatOK && status != kOfxStatReplyDefault)
            throw Failure("the starting point " + *o.recipe + " was not applied: " + pluginMessage(s));
    }
    if (o.encoding) setControl(inst, "space", *o.encoding, "--encoding");
    if (o.processing) setControl(inst, "processing", *o.processing, "--processing");
    for (const auto& [name, value] : o.sets) setControl(inst, name, value);
}

WriteSettings writeSettings(const Session& s, bool sheet) {
    WriteSettings w;
    w.encoding = s.encoding;
    if (sheet) {
        w.fileChannels = 3;
        return w;
    }
    w.depth = s.job.options.depth;
    w.compression = s.job.options.compression;
    w.fileChannels = s.fileChannels;
    return w;
}

// Writes a render; with a colour config converted first (in place) to the
// output colour space, or to the display and view for 8 to 16 bits.
void writeFrame(const Session& s, const std::string& path, Picture& picture, bool sheet) {
    WriteSettings w = writeSettings(s, sheet);
    if (s.colour) {
        const bool display = s.colour->displayForInteger && integerOutput(path, w.depth);
        const std::shared_ptr<const Conversion>& conversion = display ? s.colour->toDisplay : s.colour->toOutput;
        w.colourspace = display ? s.colour->displaySpace : s.colour->output;
        if (conversion) convertPicture(picture, *conversion);
    }
    writePicture(path, picture, w);
}

void writeSheet(Session& s, const Picture& input) {
    const Options& o = s.job.options;
    host::Param& view = s.instance->param("view");
    const int chosen = view.getInt();
    const std::vector<std::string> labels = choiceOptions(view);
    std::vector<Picture> tiles;
    for (int v = 0; v < int(labels.size()); ++v) {
        s.instance->userSetInt("view", v);
        const Picture picture = renderFrame(s, input, s.job.frames.front());
        const int tileW = std::min(picture.width(), 640);
        const int tileH = std::max(1, int(std::lround(double(picture.height()) * tileW / picture.width())));
        tiles.push_back(shrink(picture, tileW, tileH));
    }
    s.instance->userSetInt("view", chosen);
    Picture sheet = contactSheet(tiles, labels);
    writeFrame(s, o.contactSheet, sheet, true);
}

// The project the host presents: the input's display window and pixel aspect.
void presentProject(host::Instance& inst, const OIIO::ImageSpec& spec, double aspect) {
    const double w = (spec.full_width > 0 ? spec.full_width : spec.width) * aspect;
    const double h = spec.full_height > 0 ? spec.full_height : spec.height;
    host::PropertySet& props = inst.properties();
    props.setDoubles(kOfxImageEffectPropProjectSize, {w, h});
    props.setDoubles(kOfxImageEffectPropProjectOffset, {spec.full_x * aspect, double(spec.full_y)});
    props.setDoubles(kOfxImageEffectPropProjectExtent, {spec.full_x * aspect + w, spec.full_y + h});
    props.setDouble(kOfxImageEffectPropProjectPixelAspectRatio, aspect);
}

// Renders the frames in order with two helper threads doing the file work:
// while frame i renders, one writes frame i - 1 and the other reads frame
// i + 1, so the codec's own parallel work of both overlaps too.
void renderSequence(Session& s, Picture first, Progress& progress) {
    const Job& job = s.job;
    const OfxPointD scale{job.options.scale, job.options.scale};
    s.instance->beginSequenceRender(job.frames.front(), job.frames.back(), scale);
    std::optional<Picture> current = std::move(first);
    std::optional<Picture> finished;
    int finishedFrame = 0;
    std::future<void> writer;
    std::future<Picture> reader;
    try {
        for (std::size_t i = 0; i < job.frames.size(); ++i) {
            const int frame = job.frames[i];
            const bool writing = finished.has_value(), reading = i + 1 < job.frames.size();
            if (writing)
                writer = std::async(std::launch::async,
                                    [&s, done = std::move(finished), path = job.output(finishedFrame)]() mutable {
                                        writeFrame(s, path, *done, false);
                                        done.reset(); // back to the frame pool for the next render
                                    });
            if (reading)
                reader = std::async(std::launch::async, [&s, next = job.frames[i + 1]] { return load(s, next); });
            finished.reset();
            Picture result = renderFrame(s, *current, frame);
            current.reset();
            if (reading) current = reader.get();
            if (writing) {
                writer.get();
                progress.frameDone(finishedFrame);
            }
            finished = std::move(result);
            finishedFrame = frame;
        }
        writeFrame(s, job.output(finishedFrame), *finished, false);
        progress.frameDone(finishedFrame);
    } catch (...) {
        // The helpers stop between strips; let them before unwinding.
        if (writer.valid()) writer.wait();
        if (reader.valid()) reader.wait();
        s.instance->endSequenceRender(job.frames.front(), job.frames.back(), scale);
        throw;
    }
    s.instance->endSequenceRender(job.frames.front(), job.frames.back(), scale);
}

int run(const Options& o, std::ostream& out) {
    if (o.help) {
        out << usageText();
        return 0;
    }
    Job job = o.listControls ? Job{o, {0}} : plan(o);
    if (job.frames.empty()) {
        if (!o.quiet) out << "all " << job.listed << " frames are complete; nothing to render" << std::endl;
        return 0;
    }
    Session s(job);
    const char* environment = std::getenv("OCIO");
    s.configPath = o.colourConfig ? *o.colourConfig : environment != nullptr ? environment : "";
    if (s.configPath.empty() && (o.inputColourspace || o.outputColourspace || o.display || o.view))
        throw Failure("colour spaces, displays and views need a colour config: give --colour-config PATH or set $OCIO",
                      exitUsage);
    if (!s.configPath.empty() && !o.listControls) s.config = loadColourConfig(s.configPath);
    // The first frame is read while the plug-in loads.
    std::future<Picture> firstLoad;
    if (!o.listControls && !o.printSettings)
        firstLoad = std::async(std::launch::async, [&s, frame = job.frames.front()] { return load(s, frame); });
    // An OCIO host with a config, as pipelines' hosts are; else one that
    // knows the native config's names.
    s.host.setColourManagement(s.config ? kOfxImageEffectColourManagementOCIO : kOfxImageEffectColourManagementFull,
                               {kOfxConfigIdentifier});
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
        listControls(s.plugin->descriptor(host::Context::General), out);
        return 0;
    }

    // What the first input says about itself decides the instance's setup.
    std::optional<Picture> first;
    OIIO::ImageSpec spec(o.sceneWidth, o.sceneHeight, 4, OIIO::TypeDesc::FLOAT);
    spec.attribute("brenit:colourspace", "lin_rec709_srgb");
    bool hasAlpha = true;
    if (!o.input.empty() && o.printSettings) {
        spec = readSpec(job.input(job.frames.front()));
        hasAlpha = spec.alpha_channel >= 0 || spec.nchannels == 2 || spec.nchannels >= 4;
    } else if (!o.printSettings) {
        first = firstLoad.get();
        if (first->spec.width > 0) spec = first->spec;
        spec.attribute("brenit:colourspace", first->colourspace);
        hasAlpha = first->hasAlpha;
        s.fileChannels = o.input.empty() ? 4 : first->fileChannels;
    }
    const std::string tag =
        colourspaceTag(spec.get_string_attribute("brenit:colourspace"), spec.format.is_floating_point());
    const float fileAspect = spec.get_float_attribute("PixelAspectRatio", 1.0f);
    s.pixelAspect = o.pixelAspect.value_or(std::isfinite(fileAspect) && fileAspect > 0.0f ? fileAspect : 1.0);

    const bool general = !o.matte.empty();
    s.instance =
        &s.plugin->createInstance(general ? host::Context::General : host::Context::Filter, [&](host::Instance& inst) {
            presentProject(inst, spec, s.pixelAspect);
            host::Clip& source = inst.clip("Source");
            source.setColourspace(tag);
            source.setPremultiplication(hasAlpha ? kOfxImagePreMultiplied : kOfxImageOpaque);
            source.setPixelAspect(s.pixelAspect);
            inst.clip("Output").setPixelAspect(s.pixelAspect);
            if (general) inst.clip("Mask").setConnected(true);
        });
    if (s.instance->createStatus() != kOfxStatOK)
        throw Failure("the plug-in could not create an instance: " + pluginMessage(s));
    s.instance->setAbortCallback([](long) { return stopping(); });
    applyControls(s);
    if (s.config)
        s.colour = planColour(*s.config, o, spec.get_string_attribute("brenit:colourspace"),
                              o.input.empty() ? "" : job.input(job.frames.front()), *s.instance);
    if (o.printSettings) {
        printSettings(*s.instance, out);
        if (s.colour) printColourPlan(*s.colour, s.configPath, out);
        return 0;
    }
    const int space = s.instance->param("space").getInt();
    if (!s.colour && space == 7 && tag == "printing density log")
        throw Failure("the input " + job.input(job.frames.front()) +
                          " is printing-density log (its DPX header says so); give its encoding with --encoding",
                      exitUsage);
    s.encoding = s.colour ? encodingOfTag(s.colour->token) : space == 7 ? encodingOfTag(tag) : space;
    if (s.colour && s.colour->toWorking) convertPicture(*first, *s.colour->toWorking);

    Progress progress(out, o.output.empty() ? 0 : int(job.frames.size()), o.quiet);
    host::Instance* instance = s.instance;
    progress.setPolls([instance] { return instance->abortPolls(); });
    s.progress = &progress;
    try {
        if (!o.contactSheet.empty()) {
            // The sheet first when it comes alone; after the frames otherwise,
            // from its own copy of the first frame.
            if (o.output.empty()) writeSheet(s, *first);
        }
        if (!o.output.empty()) {
            const std::optional<Picture> keep = o.contactSheet.empty() ? std::nullopt : first;
            renderSequence(s, std::move(*first), progress);
            if (keep) writeSheet(s, *keep);
        }
    } catch (const Stopped&) {
        progress.abandon();
        throw;
    }
    return 0;
}

} // namespace

int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    exitClaimed = false;
    const auto fail = [&](const std::string& text, int code) {
        // A stop that gave up waiting has already said so and is ending the process.
        if (!claimExit())
            while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        out << std::flush;
        err << "brenit-render: " << text << std::endl;
        return code;
    };
    try {
        const int status = run(parseOptions(args), out);
        if (!claimExit())
            while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        return status;
    } catch (const Failure& failure) {
        return fail(failure.what(), failure.code);
    } catch (const Stopped&) {
        const int signal = stopSignal.load();
        return fail(signal == SIGTERM ? "terminated" : "interrupted", 128 + (signal ? signal : SIGINT));
    } catch (const std::bad_alloc&) {
        return fail("not enough memory for this render; try a smaller --scale or free some memory", exitFailed);
    } catch (const std::exception& error) {
        return fail(error.what(), exitFailed);
    }
}

} // namespace brenit::render
