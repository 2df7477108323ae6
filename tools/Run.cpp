// The render run: plans the job, loads the bundle through our own OFX host and
// streams frames through it, reading the next frame and writing the previous
// one while the current one renders.
#include "tools/Plan.h"
#include "tools/Progress.h"
#include "tools/Tool.h"

#include "plugin/Vocabulary.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace brenit::render {

std::atomic<int> stopSignal{0};

namespace {
std::atomic<bool> exitClaimed{false};
} // namespace

// The exchange is atomic, so of several threads that ask, one gets true and may end the process;
// the rest get false until runTool clears the flag.
bool claimExit() { return !exitClaimed.exchange(true); }

namespace {

// ------------------------------------------------------------------ render

struct Session {
    // Keeps a reference, not a copy: the job must outlive the session and is declared before it in
    // run.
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
    // Compared without regard to case, but a match returns the token's own spelling rather than
    // the file's.
    for (const char* token : shell::encodingTokens)
        if (hint == lower(token)) return token;
    // Passed on as it stands, because run looks for this tag and asks for an --encoding instead of
    // choosing one.
    if (hint == "printing density log") return fileTag;
    // From here on parts of the name decide, narrower ones first: "Linear Rec.2020" must meet the
    // 2020 test before the final "lin" test, which takes whatever is left as linear Rec.709.
    if (hint.find("acescg") != std::string::npos) return shell::encodingTokens[brenit::encodingAcescg];
    if (hint.find("acescct") != std::string::npos) return shell::encodingTokens[brenit::encodingAcescct];
    if (hint.find("2020") != std::string::npos && hint.find("lin") != std::string::npos)
        return shell::encodingTokens[brenit::encodingLinear2020];
    // "Linear sRGB" contains both parts and is left to the next test; "sRGB - Texture" stops here.
    if (hint.find("srgb") != std::string::npos && hint.find("lin") == std::string::npos)
        return shell::encodingTokens[brenit::encodingSrgb];
    if (hint.find("lin") != std::string::npos) return shell::encodingTokens[brenit::encodingLinear709];
    return isFloat ? shell::encodingTokens[brenit::encodingLinear709] : shell::encodingTokens[brenit::encodingSrgb];
}

// Untagged or unknown input is taken as linear Rec.709.
int encodingOfTag(const std::string& tag) {
    const int e = shell::encodingOfToken(tag);
    return e >= 0 ? e : brenit::encodingLinear709;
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
    // The first frame is loaded before s.colour is set, so it passes here unconverted and run
    // converts it later.
    if (s.colour && s.colour->toWorking) convertPicture(picture, *s.colour->toWorking);
    return picture;
}

// The picture at the render scale, its windows scaled alike.
Picture atScale(const Picture& picture, double scale) {
    if (scale == 1.0) return picture;
    // Sizes round up and stay at least 1: 1001 pixels at 0.5 become 501.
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

// The instance's persistent message wins over the host's list, of which the first non-empty entry
// is taken; the result is empty when neither has text. s.instance must be set.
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
    // Images of an earlier frame are dropped, so the clip holds just the one rendered now.
    sourceClip.clearImages();
    sourceClip.setImage(frame, source.image);
    if (!o.matte.empty()) {
        Picture matte = atScale(readPicture(s.job.matte(frame), true), o.scale);
        if (matte.width() != source.width() || matte.height() != source.height())
            throw Failure("the matte " + s.job.matte(frame) + " is " + std::to_string(matte.width()) + "x" +
                          std::to_string(matte.height()) + " but the input is " + std::to_string(source.width()) + "x" +
                          std::to_string(source.height()));
        const OfxRectI m = matte.image->bounds();
        // Equal sizes can still sit at different origins: a matte starting at 0,0 for a source
        // starting at 100,50 is moved pixel for pixel to the source's bounds.
        if (m.x1 != bounds.x1 || m.y1 != bounds.y1) { // the matte covers the same pixels as the source
            Picture placed = blankPicture(bounds, matte.channels);
            // One block copy of 4-byte channels, which relies on rows without padding and on the
            // same row order in both pictures. The cast comes first so that the product is not an
            // int: 16384 x 8192 pixels x 4 channels x 4 bytes is 2147483648, one past the limit of
            // a 32-bit int.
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
    // Comes before the throws below, so that the ticker stops drawing this frame on those paths
    // too.
    if (s.progress) s.progress->renderEnded(s.instance->abortPolls());
    sourceClip.clearImages();
    outputClip.clearImages();
    // Tested before the status, so that a stop is reported as a stop whatever status the
    // interrupted render returned.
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
    // The starting point goes first and the separately given options after it, so that they win
    // over what it set; the controls in o.sets come last.
    if (o.recipe) {
        setControl(inst, "recipe", *o.recipe, "--recipe");
        // kOfxStatReplyDefault means the plug-in did not handle the action itself, which is no
        // failure.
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
    // A sheet has three channels and leaves depth and compression at their defaults, whatever the
    // options ask for the frames.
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
        // Either target may come without a conversion; the pixels then stay as they are, while the
        // writer is still given the target's colour space name.
        const bool display = s.colour->displayForInteger && integerOutput(path, w.depth);
        const std::shared_ptr<const Conversion>& conversion = display ? s.colour->toDisplay : s.colour->toOutput;
        w.colourspace = display ? s.colour->displaySpace : s.colour->output;
        if (conversion) convertPicture(picture, *conversion);
    }
    writePicture(path, picture, w);
}

// Renders the first frame once for each choice of the view control, the label's index being the
// value set. Just the shrunken tile of each render is kept, so full-size pictures do not pile up.
void writeSheet(Session& s, const Picture& input) {
    const Options& o = s.job.options;
    host::Param& view = s.instance->param("view");
    const int chosen = view.getInt();
    const std::vector<std::string> labels = choiceOptions(view);
    std::vector<Picture> tiles;
    for (int v = 0; v < int(labels.size()); ++v) {
        s.instance->userSetInt("view", v);
        const Picture picture = renderFrame(s, input, s.job.frames.front());
        // Tiles are not enlarged: 1920x1080 becomes 640x360, while a 500-pixel-wide render keeps
        // its size. The double keeps the division from truncating.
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
    // Without a display window the data size is used. Horizontal values are in square-pixel units:
    // 2048 columns at aspect 2 make a project 4096 wide, and a full_x of 100 gives an offset of
    // 200.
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
        // With frames 1, 2 and 3, the first pass renders 1 and reads 2; the second renders 2,
        // writes 1 and reads 3; the third renders 3 and writes 2; 3 is written after the loop.
        for (std::size_t i = 0; i < job.frames.size(); ++i) {
            const int frame = job.frames[i];
            const bool writing = finished.has_value(), reading = i + 1 < job.frames.size();
            if (writing)
                writer = std::async(std::launch::async,
                                    [&s, done = std::move(finished), path = job.output(finishedFrame)]() mutable {
                                        writeFrame(s, path, *done, false);
                                        done.reset(); // back to the frame pool for the next render
                                    });
            // load may use builtIn and colour, which neither the render nor the writer changes
            // meanwhile.
            if (reading)
                reader = std::async(std::launch::async, [&s, next = job.frames[i + 1]] { return load(s, next); });
            // A moved-from optional still has a value; the reset makes it empty until this frame's
            // result arrives.
            finished.reset();
            Picture result = renderFrame(s, *current, frame);
            current.reset();
            // get rethrows what the helper threw and makes the future invalid, so the handler
            // below waits just for helpers not yet collected.
            if (reading) current = reader.get();
            if (writing) {
                // A frame counts as done once its file is written, one pass after its render.
                writer.get();
                progress.frameDone(finishedFrame);
            }
            finished = std::move(result);
            finishedFrame = frame;
        }
        // The dereference needs at least one frame; run returns early when the list is empty.
        writeFrame(s, job.output(finishedFrame), *finished, false);
        progress.frameDone(finishedFrame);
    } catch (...) {
        // The helpers stop between strips; let them before unwinding.
        if (writer.valid()) writer.wait();
        // This is wait and not get: a helper's own error is dropped and the one already in flight
        // is rethrown.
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
    // Listing the controls needs no planned input or output, so plan is skipped and a single frame
    // 0 gets past the empty check below.
    Job job = o.listControls ? Job{o, {0}} : plan(o);
    if (job.frames.empty()) {
        if (!o.quiet) out << "all " << job.listed << " frames are complete; nothing to render" << std::endl;
        return 0;
    }
    Session s(job);
    const char* environment = std::getenv("OCIO");
    // The option wins over the environment; an empty result means no config.
    s.configPath = o.colourConfig ? *o.colourConfig : environment != nullptr ? environment : "";
    if (s.configPath.empty() && (o.inputColourspace || o.outputColourspace || o.display || o.view))
        throw Failure("colour spaces, displays and views need a colour config: give --colour-config PATH or set $OCIO",
                      exitUsage);
    if (!s.configPath.empty() && !o.listControls) s.config = loadColourConfig(s.configPath);
    // The first frame is read while the plug-in loads.
    std::future<Picture> firstLoad;
    // The thread uses s, which is declared before firstLoad: on an early throw the future's
    // destructor waits for the thread before s is destroyed.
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
    // Printing the settings needs the header alone. Alpha is then inferred: 2 channels, or 4 and
    // more, count as having it; 1 or 3 do so just with a marked alpha channel.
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
    // The option wins; a NaN, infinite, zero or negative aspect in the file counts as 1.
    s.pixelAspect = o.pixelAspect.value_or(std::isfinite(fileAspect) && fileAspect > 0.0f ? fileAspect : 1.0);

    // A matte needs the Mask clip and so selects the General context; renderFrame touches that
    // clip under the same condition.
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
    // A stop makes the next poll return true; renderFrame then throws Stopped.
    s.instance->setAbortCallback([](long) { return stopping(); });
    applyControls(s);
    // Comes after applyControls, so that the plan is handed an instance with the user's controls
    // set.
    if (s.config)
        s.colour = planColour(*s.config, o, spec.get_string_attribute("brenit:colourspace"),
                              o.input.empty() ? "" : job.input(job.frames.front()), *s.instance);
    if (o.printSettings) {
        printSettings(*s.instance, out);
        if (s.colour) printColourPlan(*s.colour, s.configPath, out);
        return 0;
    }
    const int space = s.instance->param("space").getInt();
    if (!s.colour && space == brenit::encodingAuto && tag == "printing density log")
        throw Failure("the input " + job.input(job.frames.front()) +
                          " is printing-density log (its DPX header says so); give its encoding with --encoding",
                      exitUsage);
    // The colour plan's token decides first, then an encoding chosen in the control; Auto is
    // resolved from the input's tag.
    s.encoding = s.colour ? encodingOfTag(s.colour->token) : space == brenit::encodingAuto ? encodingOfTag(tag) : space;
    if (s.colour && s.colour->toWorking) convertPicture(*first, *s.colour->toWorking);

    // Declared after s, so its ticker, which polls the instance, is joined before the session
    // goes.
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
            // Copied here because the move on the next line gives the picture away.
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
    // Cleared so that a further call in the same process can claim its exit.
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
        // A finished run has to claim the exit as well; if another thread got there first, this
        // one sleeps until the process ends.
        if (!claimExit())
            while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
        return status;
    } catch (const Failure& failure) {
        return fail(failure.what(), failure.code);
    } catch (const Stopped&) {
        const int signal = stopSignal.load();
        // The code is 128 plus the signal number, as shells report it: SIGINT, 2, gives 130 and
        // SIGTERM, 15, gives 143. With no signal recorded SIGINT is assumed.
        return fail(signal == SIGTERM ? "terminated" : "interrupted", 128 + (signal ? signal : SIGINT));
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base, whose handler would otherwise take it and
        // print the bare what() text.
        return fail("not enough memory for this render; try a smaller --scale or free some memory", exitFailed);
    } catch (const std::exception& error) {
        return fail(error.what(), exitFailed);
    }
}

} // namespace brenit::render
