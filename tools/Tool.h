// brenit-render: the command-line renderer. Pieces shared by its sources and
// by the tests, which link them as a library.
#pragma once

#include "host/Host.h"

#include <OpenImageIO/imageio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenit::render {

// Exit statuses.
constexpr int exitFailed = 1; // a file, the plug-in or the host failed
constexpr int exitUsage = 2;  // the command line asks for something impossible

// The signal that asks the run to stop (SIGINT, SIGTERM), 0 while running.
// The run exits with 128 + that signal after its cleanup.
extern std::atomic<int> stopSignal;
inline bool stopping() { return stopSignal.load(std::memory_order_relaxed) != 0; }

// A failure the user sees as one line on standard error.
struct Failure : std::runtime_error {
    int code;
    explicit Failure(const std::string& text, int code = exitFailed) : std::runtime_error(text), code(code) {}
};

// Thrown where a stop request is noticed.
struct Stopped {};

// The first caller of a run's exit (its final message) gets true; a stop that
// cannot wait for the plug-in claims it from another thread.
bool claimExit();
// Removes the temporary files of writes in progress.
void removePendingFiles();

// ------------------------------------------------------------------ options

struct Options {
    std::string input; // empty: the built-in scene
    std::string output;
    std::string matte;
    std::string contactSheet;
    std::string bundle;
    std::vector<std::pair<std::string, std::string>> sets; // --set name=value, in order
    std::optional<std::string> recipe;
    std::optional<std::string> encoding;
    std::optional<std::string> processing;
    std::vector<int> frames; // in order; empty: frame 0 (or every frame of --frames)
    bool framesGiven = false;
    double scale = 1.0;
    std::optional<double> pixelAspect; // empty: the input file's
    int sceneWidth = 1920;
    int sceneHeight = 1080;
    std::string depth;       // empty: by format; half, float, 8, 10, 12, 16
    std::string compression; // empty: the format's default
    bool listControls = false;
    bool printSettings = false;
    bool quiet = false;
    bool help = false;
};

Options parseOptions(const std::vector<std::string>& args); // throws Failure with exitUsage
// "1001-1100", "1001-1100x2", "1,5,9" and mixes of them, in the order given.
std::vector<int> parseFrameList(const std::string& text);
const char* usageText();

// ------------------------------------------------------------------- images

// Float pixels, RGBA or one channel, held in a host image whose rows run top
// down in memory (negative row bytes), so files read straight into it and the
// plug-in renders straight out of it.
struct Picture {
    std::shared_ptr<host::Image> image;
    int channels = 4;        // of the image: 4 or 1
    int fileChannels = 4;    // of the file it came from
    bool hasAlpha = false;   // the file carried alpha (associated by the reader)
    bool isFloat = false;    // the file stored float or half data
    std::string colourspace; // the file's colour-space tag, may be empty
    OIIO::ImageSpec spec;    // the file's windows and attributes (no pixels)

    int width() const { return image ? image->bounds().x2 - image->bounds().x1 : 0; }
    int height() const { return image ? image->bounds().y2 - image->bounds().y1 : 0; }
    float* row(int y) { return image->pixel(image->bounds().x1, image->bounds().y2 - 1 - y); }
    const float* row(int y) const { return image->pixel(image->bounds().x1, image->bounds().y2 - 1 - y); }
    float* at(int x, int y) { return row(y) + std::size_t(x) * channels; }
    const float* at(int x, int y) const { return row(y) + std::size_t(x) * channels; }
};

// A picture of the given size; bounds in the host's bottom-up pixel frame.
Picture blankPicture(OfxRectI bounds, int channels = 4);
Picture blankPicture(int width, int height, int channels = 4);

// Reads any image OpenImageIO knows into float RGBA (opaque alpha added), or a
// single channel when the file has one and keepScalar is set. Checks the
// reader's error state: a damaged file is a Failure with the reader's reason.
Picture readPicture(const std::string& path, bool keepScalar = false);
// The file's header only, for planning.
OIIO::ImageSpec readSpec(const std::string& path);

// How the values of a render are encoded: the plug-in's input encoding index
// (0 to 6), which its output keeps.
struct WriteSettings {
    std::string depth;       // "half", "float", "8", "10", "12", "16" or empty for the format's default
    std::string compression; // empty: the format's default
    int encoding = 2;
    int fileChannels = 4;                    // of the input: 1 to 4 (alpha kept only with 2 or 4)
    const OIIO::ImageSpec* source = nullptr; // windows and attributes to keep
};

// The colour-space name a file written with these settings is tagged with.
std::string outputColourspace(const std::string& path, const WriteSettings& settings);

// Writes under a temporary name beside the target and renames it only when the
// writer finished without error. Stops between strips when asked to.
void writePicture(const std::string& path, const Picture& picture, const WriteSettings& settings);
// Refuses names, depths and compressions writePicture cannot honour (Failure with exitUsage).
void checkOutputName(const std::string& path, const std::string& depth, const std::string& compression = "");

// Area-average reduction (each output pixel covers its footprint exactly).
Picture shrink(const Picture& picture, int width, int height);

// "####" or "%04d" in a path.
bool isPattern(const std::string& path);
std::string framePath(const std::string& pattern, int frame);

// The synthetic HDR scene, scene-linear Rec.709, premultiplied alpha.
Picture scene(int width, int height);

// Views tiled three across with their labels above them.
Picture contactSheet(const std::vector<Picture>& tiles, const std::vector<std::string>& labels);

// Runs fn(first, last) over [0, count) in parallel chunks; stops early when asked.
void parallelRows(int count, const std::function<void(int first, int last)>& fn);

// ----------------------------------------------------------------- controls

// Every control of a descriptor, as the plug-in described it.
void listControls(host::Effect& descriptor, std::ostream& out);

// Every settable control of an instance as NAME=VALUE lines that --set accepts.
void printSettings(host::Instance& instance, std::ostream& out);

// Sets a control as a user would and reports the change to the plug-in.
// Unknown names, bad values and values outside the range throw Failure; option
// names the command-line option in messages when it differs from the control.
void setControl(host::Instance& instance, const std::string& name, const std::string& value,
                const std::string& option = "");

// A choice option by its label (any case) or its index.
int choiceIndex(host::Param& param, const std::string& value, const std::string& option = "");
std::vector<std::string> choiceOptions(host::Param& param);

// ---------------------------------------------------------------------- run

// The whole command: parses args, renders, writes; returns the exit status.
// Messages go to err as one line; progress to out.
int runTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace brenit::render
