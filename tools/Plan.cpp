// Planning a run: the bundle to load, and every check of the inputs and
// outputs that can fail before the first render.
#include "tools/Plan.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace brenit::render {

namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ bundle

// A bundle folder or the binary inside it.
fs::path bundleBinary(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return path;
    return path / "Contents" / BRENIT_BUNDLE_ARCH / path.stem(); // "X.ofx.bundle" holds "X.ofx"
}

} // namespace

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

namespace {

// ------------------------------------------------------------------ frames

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

} // namespace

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

} // namespace brenit::render
