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

// The text with ASCII letters in lower case.
std::string lower(std::string text);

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
    std::optional<double> pixelAspect;       // empty: the input file's
    std::optional<std::string> colourConfig; // empty: $OCIO
    std::optional<std::string> inputColourspace, outputColourspace, display, view;
    bool skipExisting = false;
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
    // Set by a colour config: the values are final and in this colour space
    // (8- to 16-bit ones already divided by alpha); encoding plays no part.
    std::string colourspace;
};

// The colour-space name a file written with these settings is tagged with.
std::string outputColourspace(const std::string& path, const WriteSettings& settings);

// Writes under a temporary name beside the target and renames it only when the
// writer finished without error. Stops between strips when asked to.
void writePicture(const std::string& path, const Picture& picture, const WriteSettings& settings);
// Refuses names, depths and compressions writePicture cannot honour (Failure with exitUsage).
void checkOutputName(const std::string& path, const std::string& depth, const std::string& compression = "");
// Whether a file of that name and depth holds 8 to 16 bits, and whether it
// keeps the alpha of an input with that many channels.
bool integerOutput(const std::string& path, const std::string& depth);
bool outputKeepsAlpha(const std::string& path, int fileChannels);
// A finished output: it reads back whole, at that size and channel count.
bool outputComplete(const std::string& path, int width, int height, int channels);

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

// ------------------------------------------------------------------- colour

// A conversion of a colour config, applied in place to RGB or RGBA pixels
// (alpha untouched); safe to call from several threads at once.
struct Conversion {
    virtual ~Conversion() = default;
    virtual void apply(float* pixels, long count, int channels) const = 0;
};

// An OpenColorIO config. A name is a colour space's own name, an alias or a
// role; find gives the colour space's own name, or empty.
struct ColourConfig {
    virtual ~ColourConfig() = default;
    virtual std::string find(const std::string& name) const = 0;
    virtual std::string byFileRules(const std::string& path) const = 0;
    virtual std::vector<std::string> names() const = 0; // colour spaces, aliases and roles
    virtual bool sceneLinear(const std::string& space) const = 0;
    virtual std::vector<std::string> displays() const = 0;
    virtual std::vector<std::string> views(const std::string& display) const = 0;
    virtual std::string defaultDisplay() const = 0;
    virtual std::string defaultView(const std::string& display) const = 0;
    virtual std::string displayColourspace(const std::string& display, const std::string& view) const = 0;
    // Null when the two are the same; throws Failure when the config cannot convert.
    virtual std::shared_ptr<const Conversion> conversion(const std::string& from, const std::string& to) const = 0;
    virtual std::shared_ptr<const Conversion> toDisplay(const std::string& from, const std::string& display,
                                                        const std::string& view) const = 0;
};

// Throws Failure with OpenColorIO's reason when the config does not load.
std::unique_ptr<ColourConfig> loadColourConfig(const std::string& path);

// Up to three names nearest to a name (by edit distance, ignoring case).
std::vector<std::string> nearestNames(const std::string& name, const std::vector<std::string>& names);

// Converts premultiplied pixels: divided by alpha (where it is neither 0 nor
// 1), converted and multiplied back, in parallel strips.
void convertPicture(Picture& picture, const Conversion& conversion);

// The colour spaces of a run with a config, chosen as a colour-managing OFX
// host chooses them from the plug-in's preferred colour spaces.
struct ColourPlan {
    std::string input, inputFrom; // the plate's colour space and what named it
    std::string working;          // the colour space the plug-in renders in
    std::string token;            // the plug-in's name for it, the Source clip's colourspace
    std::string output;
    std::string display, view, displaySpace;
    bool displayForInteger = false; // 8- to 16-bit outputs take the display and view
    std::shared_ptr<const Conversion> toWorking, toOutput, toDisplay;
};

// fileTag: the plate's own colour-space tag; plate: its path for the file
// rules. Asks the instance for its clip preferences. Unknown names are
// Failures with exitUsage that list the nearest names.
ColourPlan planColour(const ColourConfig& config, const Options& options, const std::string& fileTag,
                      const std::string& plate, host::Instance& instance);
void printColourPlan(const ColourPlan& plan, const std::string& configPath, std::ostream& out);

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
