#include "tools/Tool.h"

#include "engine/Engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace brenit::render {

namespace {

Failure usage(const std::string& text) { return Failure(text, exitUsage); }

int parseInt(const std::string& option, const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        throw usage(option + " needs a whole number, not \"" + text + "\"");
    return value;
}

double parsePositive(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0.0)
        throw usage(option + " needs a positive number, not \"" + text + "\"");
    return value;
}

std::pair<int, int> parseSize(const std::string& text) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) throw usage("--size needs WIDTHxHEIGHT, not \"" + text + "\"");
    const int w = parseInt("--size", text.substr(0, x));
    const int h = parseInt("--size", text.substr(x + 1));
    if (w < 1 || h < 1 || w > maxFrameExtent || h > maxFrameExtent)
        throw usage("--size must be 1 to " + std::to_string(maxFrameExtent) + " pixels per side");
    return {w, h};
}

constexpr int frameLimit = 100000000;

} // namespace

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::vector<int> parseFrameList(const std::string& text) {
    // Items split by commas: "12", "1-24" or "1-24x2"; a dash search starts
    // after a possible leading minus.
    std::vector<int> frames;
    const auto bad = [&](const std::string& why) { return usage("--frames " + text + " " + why); };
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty()) throw bad("has an empty item");
        const std::size_t dash = item.find('-', 1);
        int first = 0, last = 0, step = 1;
        if (dash == std::string::npos) {
            first = last = parseInt("--frames", item);
        } else {
            const std::size_t x = item.find('x', dash);
            first = parseInt("--frames", item.substr(0, dash));
            last =
                parseInt("--frames", item.substr(dash + 1, x == std::string::npos ? std::string::npos : x - dash - 1));
            if (x != std::string::npos) step = parseInt("--frames", item.substr(x + 1));
            if (step < 1) throw bad("needs a step of 1 or more");
            if (last < first) throw bad("ends before it starts");
        }
        if (first < -frameLimit || last > frameLimit)
            throw bad("is out of bounds: frames lie within -100000000 to 100000000, at most a million at once");
        if ((long long)(last - first) / step + frames.size() >= 1000000)
            throw bad("is out of bounds: frames lie within -100000000 to 100000000, at most a million at once");
        for (long long f = first; f <= last; f += step) frames.push_back(int(f));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return frames;
}

const char* usageText() {
    return R"(Usage: brenit-render [options] [INPUT] -o OUTPUT

Renders images or frame sequences through the Brenit Halation OFX plug-in.
Without INPUT it renders a built-in synthetic HDR scene.

Input and output
  INPUT                  EXR, TIFF, DPX, PNG or JPEG; "####" or "%04d" for a sequence
  -o, --output PATH      EXR, TIFF, PNG, JPEG or DPX; a pattern for several
                         frames; missing folders are created
  --frames LIST          frames to render: 1001-1100, 1001-1100x2 (every second),
                         1,5,9 or a mix; the frame number is the render time; default 0
  --depth half|float|8|10|12|16  output sample type (default: float for EXR and
                         TIFF (half for EXR from a half EXR), 8 for PNG and
                         JPEG, 10 for DPX)
  --compression NAME     EXR compression (none, zip, zips, piz, rle, pxr24, b44,
                         b44a, dwaa, dwab; default the EXR input's, else zip) or
                         TIFF compression (none, zip, lzw; default zip)
  --matte PATH           external matte (General context); use --set maskRole=...
  --size WxH             size of the built-in scene (default 1920x1080)
  --contact-sheet PATH   the six views of the first frame, tiled with their labels

Controls
  --set NAME=VALUE       any control by name; a choice by label or index,
                         a boolean as on/off; repeatable
  --recipe NAME          a starting point, applied with the plug-in's own button
  --encoding NAME        input encoding (the plug-in's eight options)
  --processing NAME      CPU, Auto or Metal
  --scale S              render scale (proxy), 0 < S <= 1
  --pixel-aspect A       pixel aspect ratio of the input (default: the file's)
  --print-settings       every control value the other options produce, as
                         NAME=VALUE lines for --set, and the colour spaces
                         chosen as # lines; renders nothing
  --list-controls        every control with its type, default, range and hint

Colour management (an OpenColorIO config)
  --colour-config PATH   the config (default: $OCIO; without either, the
                         plug-in's encodings as above)
  --input-colourspace NAME
                         the plate's colour space (default: the file's tag,
                         through the config's names, aliases and file rules)
  --output-colourspace NAME
                         the output's colour space (default: the input's)
  --display NAME         display and view of 8- to 16-bit outputs and the
  --view NAME            contact sheet (default: the config's)

Farm tasks
  --skip-existing        leaves output frames that are already complete and
                         renders the rest

Other
  --bundle PATH          the plug-in bundle (default: the one beside this program)
  -q, --quiet            no progress
  -h, --help             this text
  --                     ends the options; what follows is the input

Values that the plug-in would not accept are errors; nothing is clamped.
)";
}

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    using Handler = std::function<void(const std::string&)>;
    const std::map<std::string, Handler> valued = {
        {"-o", [&](const std::string& v) { o.output = v; }},
        {"--output", [&](const std::string& v) { o.output = v; }},
        {"--frames",
         [&](const std::string& v) {
             o.frames = parseFrameList(v);
             o.framesGiven = true;
         }},
        {"--depth",
         [&](const std::string& v) {
             if (v != "half" && v != "float" && v != "8" && v != "10" && v != "12" && v != "16")
                 throw usage("--depth must be half, float, 8, 10, 12 or 16, not \"" + v + "\"");
             o.depth = v;
         }},
        {"--compression", [&](const std::string& v) { o.compression = v; }},
        {"--matte", [&](const std::string& v) { o.matte = v; }},
        {"--size",
         [&](const std::string& v) {
             const auto [w, h] = parseSize(v);
             o.sceneWidth = w;
             o.sceneHeight = h;
         }},
        {"--contact-sheet", [&](const std::string& v) { o.contactSheet = v; }},
        {"--set",
         [&](const std::string& v) {
             if (v.rfind('#', 0) == 0) return; // a comment line of --print-settings
             const std::size_t eq = v.find('=');
             if (eq == std::string::npos || eq == 0) throw usage("--set needs NAME=VALUE, not \"" + v + "\"");
             o.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         }},
        {"--recipe", [&](const std::string& v) { o.recipe = v; }},
        {"--encoding", [&](const std::string& v) { o.encoding = v; }},
        {"--processing", [&](const std::string& v) { o.processing = v; }},
        {"--scale",
         [&](const std::string& v) {
             o.scale = parsePositive("--scale", v);
             if (o.scale > 1.0) throw usage("--scale must not exceed 1");
         }},
        {"--pixel-aspect", [&](const std::string& v) { o.pixelAspect = parsePositive("--pixel-aspect", v); }},
        {"--bundle", [&](const std::string& v) { o.bundle = v; }},
        {"--colour-config", [&](const std::string& v) { o.colourConfig = v; }},
        {"--input-colourspace", [&](const std::string& v) { o.inputColourspace = v; }},
        {"--output-colourspace", [&](const std::string& v) { o.outputColourspace = v; }},
        {"--display", [&](const std::string& v) { o.display = v; }},
        {"--view", [&](const std::string& v) { o.view = v; }},
    };
    const std::map<std::string, bool*> flags = {{"--list-controls", &o.listControls},
                                                {"--print-settings", &o.printSettings},
                                                {"--skip-existing", &o.skipExisting},
                                                {"-q", &o.quiet},
                                                {"--quiet", &o.quiet},
                                                {"-h", &o.help},
                                                {"--help", &o.help}};

    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (optionsEnded || arg == "--") {
            if (optionsEnded) positional.push_back(arg);
            optionsEnded = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        if (const auto flag = flags.find(arg); flag != flags.end() && !inlineValue) {
            *flag->second = true;
        } else if (const auto option = valued.find(arg); option != valued.end()) {
            if (!inlineValue && i + 1 == args.size()) throw usage(arg + " needs a value");
            option->second(inlineValue ? *inlineValue : args[++i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw usage("unknown option " + arg + " (see --help)");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() > 1) throw usage("one input only; \"" + positional[1] + "\" is one too many");
    if (!positional.empty()) o.input = positional[0];
    return o;
}

} // namespace brenit::render
