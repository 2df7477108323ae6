// brenit-render: the command-line renderer. Pieces shared by its sources.
#pragma once

#include "host/Host.h"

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
constexpr int exitInterrupted = 130;

// A failure the user sees as one line on standard error.
struct Failure : std::runtime_error {
    int code;
    explicit Failure(const std::string& text, int code = exitFailed) : std::runtime_error(text), code(code) {}
};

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
    std::optional<std::pair<int, int>> frames; // first, last
    double scale = 1.0;
    double pixelAspect = 1.0;
    int sceneWidth = 1920;
    int sceneHeight = 1080;
    std::string depth; // empty: by format; half, float, 8, 16
    bool listControls = false;
    bool quiet = false;
    bool help = false;
};

Options parseOptions(const std::vector<std::string>& args); // throws Failure with exitUsage
const char* usageText();

// ------------------------------------------------------------------- images

// RGBA float (or one channel), rows top-down as files store them.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 4;
    std::vector<float> pixels;
    bool hasAlpha = false;   // the file carried alpha (associated by the reader)
    bool isFloat = false;    // the file stored float or half data
    std::string colourspace; // the reader's colour-space hint, may be empty

    float* at(int x, int y) { return pixels.data() + (std::size_t(y) * width + x) * channels; }
    const float* at(int x, int y) const { return pixels.data() + (std::size_t(y) * width + x) * channels; }
};

// Reads any image OpenImageIO knows into float RGBA (opaque alpha added), or a
// single channel when the file has one and keepScalar is set.
Picture readPicture(const std::string& path, bool keepScalar = false);

// Writes under a temporary name beside the target and renames it when complete.
// depth: "half", "float", "8", "16" or empty for the format's default. With
// toDisplay, linear values get the sRGB curve for integer formats.
void writePicture(const std::string& path, const Picture& picture, const std::string& depth, bool toDisplay);
// Refuses names and depths writePicture cannot honour (Failure with exitUsage).
void checkOutputName(const std::string& path, const std::string& depth);

// Area-average reduction (each output pixel covers its footprint exactly).
Picture shrink(const Picture& picture, int width, int height);

// "####" or "%04d" in a path.
bool isPattern(const std::string& path);
std::string framePath(const std::string& pattern, int frame);

// The synthetic HDR scene, scene-linear Rec.709, premultiplied alpha.
Picture scene(int width, int height);

// Views tiled three across with their labels above them.
Picture contactSheet(const std::vector<Picture>& tiles, const std::vector<std::string>& labels);

// ----------------------------------------------------------------- controls

// Every control of a descriptor, as the plug-in described it.
void listControls(host::Effect& descriptor, std::ostream& out);

// Sets a control as a user would and reports the change to the plug-in.
// Unknown names, bad values and values outside the range throw Failure.
void setControl(host::Instance& instance, const std::string& name, const std::string& value);

// A choice option by its label (any case) or its index.
int choiceIndex(host::Param& param, const std::string& value);
std::vector<std::string> choiceOptions(host::Param& param);

} // namespace brenit::render
