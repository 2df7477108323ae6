#include "tools/Tool.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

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

std::pair<int, int> frameRange(const std::string& text) {
    // "12" or "1-24"; the dash search starts after a possible leading minus.
    const std::size_t dash = text.find('-', 1);
    if (dash == std::string::npos) {
        const int frame = parseInt("--frames", text);
        return {frame, frame};
    }
    const int first = parseInt("--frames", text.substr(0, dash));
    const int last = parseInt("--frames", text.substr(dash + 1));
    if (last < first) throw usage("--frames " + text + " ends before it starts");
    return {first, last};
}

std::pair<int, int> parseSize(const std::string& text) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) throw usage("--size needs WIDTHxHEIGHT, not \"" + text + "\"");
    const int w = parseInt("--size", text.substr(0, x));
    const int h = parseInt("--size", text.substr(x + 1));
    if (w < 1 || h < 1 || w > 32768 || h > 32768) throw usage("--size must be 1 to 32768 pixels per side");
    return {w, h};
}

// Frame numbers stay well inside int, and a range within a million frames.
std::pair<int, int> parseFrames(const std::string& text) {
    const auto [first, last] = frameRange(text);
    constexpr int limit = 100000000;
    if (first < -limit || last > limit || last - first >= 1000000)
        throw usage("--frames " + text +
                    " is out of bounds: frames lie within -100000000 to 100000000, at most a million at once");
    return {first, last};
}

} // namespace

const char* usageText() {
    return R"(Usage: brenit-render [options] [INPUT] -o OUTPUT

Renders images or frame sequences through the Brenit Halation OFX plug-in.
Without INPUT it renders a built-in synthetic HDR scene.

Input and output
  INPUT                  EXR, TIFF, DPX, PNG or JPEG; "####" or "%04d" for a sequence
  -o, --output PATH      EXR, TIFF or PNG; a pattern for several frames
  --frames A[-B]         frame range (the frame number is the render time); default 0
  --depth half|float|8|16  output sample type (default: float for EXR and TIFF, 8 for PNG)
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
  --pixel-aspect A       pixel aspect ratio of the input
  --list-controls        every control with its type, default, range and hint

Other
  --bundle PATH          the plug-in bundle (default: the one beside this program)
  -q, --quiet            no progress
  -h, --help             this text

Values that the plug-in would not accept are errors; nothing is clamped.
)";
}

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    using Handler = std::function<void(const std::string&)>;
    const std::map<std::string, Handler> valued = {
        {"-o", [&](const std::string& v) { o.output = v; }},
        {"--output", [&](const std::string& v) { o.output = v; }},
        {"--frames", [&](const std::string& v) { o.frames = parseFrames(v); }},
        {"--depth",
         [&](const std::string& v) {
             if (v != "half" && v != "float" && v != "8" && v != "16")
                 throw usage("--depth must be half, float, 8 or 16, not \"" + v + "\"");
             o.depth = v;
         }},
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
    };
    const std::map<std::string, bool*> flags = {{"--list-controls", &o.listControls},
                                                {"-q", &o.quiet},
                                                {"--quiet", &o.quiet},
                                                {"-h", &o.help},
                                                {"--help", &o.help}};

    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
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
