// The renderer as a colour-managing host: names resolved through a config,
// the plug-in's preferred colour spaces asked for, and pixels converted.
#include "tools/Tool.h"

#include "plugin/Vocabulary.h"

#include <algorithm>
#include <cctype>

namespace brenit::render {

namespace {

std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

Failure unknown(const std::string& option, const std::string& what, const std::string& name,
                const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : nearestNames(name, names)) list += (list.empty() ? "" : ", ") + n;
    return Failure(option + ": the colour config has no " + what + " \"" + name + "\"" +
                       (list.empty() ? "" : "; nearest: " + list),
                   exitUsage);
}

std::string knownSpace(const ColourConfig& config, const std::string& name, const std::string& option) {
    const std::string found = config.find(name);
    if (found.empty()) throw unknown(option, "colour space", name, config.names());
    return found;
}

std::string knownIn(const std::vector<std::string>& names, const std::string& name, const std::string& option,
                    const std::string& what) {
    if (std::find(names.begin(), names.end(), name) == names.end()) throw unknown(option, what, name, names);
    return name;
}

std::vector<std::string> preferredSpaces(host::Instance& instance) {
    const host::Result prefs = instance.clipPreferences();
    if (prefs.status != kOfxStatOK && prefs.status != kOfxStatReplyDefault)
        throw Failure("the plug-in failed its clip preferences (status " + std::to_string(prefs.status) + ")");
    host::PropertySet& source = instance.clip("Source").properties();
    if (!source.has(kOfxImageClipPropPreferredColourspaces)) return {};
    return source.getStrings(kOfxImageClipPropPreferredColourspaces);
}

// Renders the plate as it is when the plug-in takes its colour space, under
// any of the names it prefers; else converts it to the first preferred colour
// space the config can convert it to.
void chooseWorking(ColourPlan& plan, const ColourConfig& config, const std::vector<std::string>& preferred) {
    for (const std::string& token : preferred)
        if (config.find(token) == plan.input) {
            plan.working = plan.input;
            plan.token = token;
            return;
        }
    std::string reason;
    for (const std::string& token : preferred)
        if (const std::string space = config.find(token); !space.empty()) {
            try {
                plan.toWorking = config.conversion(plan.input, space);
            } catch (const Failure& failure) {
                reason = failure.what();
                continue;
            }
            plan.working = space;
            plan.token = token;
            return;
        }
    if (!reason.empty()) throw Failure(reason);
    std::string list;
    for (const std::string& token : preferred) list += (list.empty() ? "" : ", ") + token;
    throw Failure("the colour config has none of the colour spaces the plug-in takes (" + list +
                      "); add one of them, or an alias of it, to the config",
                  exitUsage);
}

} // namespace

std::vector<std::string> nearestNames(const std::string& name, const std::vector<std::string>& names) {
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const std::string& n : names) ranked.emplace_back(editDistance(lower(name), lower(n)), n);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> nearest;
    for (const auto& [distance, n] : ranked)
        if (nearest.size() < 3 && std::find(nearest.begin(), nearest.end(), n) == nearest.end()) nearest.push_back(n);
    return nearest;
}

void convertPicture(Picture& picture, const Conversion& conversion) {
    const int width = picture.width();
    parallelRows(picture.height(), [&](int first, int last) {
        float* pixels = picture.row(first);
        const long count = long(last - first) * width;
        bool partial = false;
        for (float* p = pixels; p < pixels + count * 4; p += 4)
            if (p[3] > 0.0f && p[3] != 1.0f) {
                const float k = 1.0f / p[3];
                p[0] *= k, p[1] *= k, p[2] *= k;
                partial = true;
            }
        conversion.apply(pixels, count, 4);
        if (partial)
            for (float* p = pixels; p < pixels + count * 4; p += 4)
                if (p[3] > 0.0f && p[3] != 1.0f) p[0] *= p[3], p[1] *= p[3], p[2] *= p[3];
    });
    if (stopping()) throw Stopped{};
}

namespace {

// The plate's colour space: the option, else the manual encoding's, else the
// file's tag by name, alias or role, else the config's file rules.
void findInput(ColourPlan& plan, const ColourConfig& config, const Options& o, int space, const std::string& fileTag,
               const std::string& plate) {
    if (o.inputColourspace) {
        plan.input = knownSpace(config, *o.inputColourspace, "--input-colourspace");
        plan.inputFrom = "--input-colourspace";
    } else if (space != brenit::encodingAuto) {
        plan.input = knownSpace(config, shell::encodingTokens[space], "--encoding");
        plan.inputFrom = "--encoding";
    } else if (!(plan.input = config.find(fileTag)).empty()) {
        plan.inputFrom = "the file's tag \"" + fileTag + "\"";
    } else {
        plan.input = config.byFileRules(plate);
        plan.inputFrom = "the config's file rules";
        if (plan.input.empty()) throw Failure("the colour config's file rules name no colour space for " + plate);
    }
}

void chooseOutput(ColourPlan& plan, const ColourConfig& config, const Options& o) {
    plan.output = o.outputColourspace ? knownSpace(config, *o.outputColourspace, "--output-colourspace") : plan.input;
    plan.toOutput = config.conversion(plan.working, plan.output);
    plan.display = o.display ? knownIn(config.displays(), *o.display, "--display", "display") : config.defaultDisplay();
    plan.view = o.view ? knownIn(config.views(plan.display), *o.view, "--view", "view of " + plan.display)
                       : config.defaultView(plan.display);
    plan.displayForInteger = o.display || o.view || config.sceneLinear(plan.output);
    if (!plan.displayForInteger) return;
    if (plan.display.empty() || plan.view.empty())
        throw Failure("the colour config has no display and view for 8- to 16-bit outputs", exitUsage);
    plan.toDisplay = config.toDisplay(plan.working, plan.display, plan.view);
    plan.displaySpace = config.displayColourspace(plan.display, plan.view);
}

} // namespace

ColourPlan planColour(const ColourConfig& config, const Options& o, const std::string& fileTag,
                      const std::string& plate, host::Instance& instance) {
    ColourPlan plan;
    const int space = instance.param("space").getInt();
    findInput(plan, config, o, space, fileTag, plate);
    if (space == brenit::encodingAuto) {
        // The plate as an OCIO host names it: by the config's own name.
        instance.clip("Source").setColourspace(plan.input);
        chooseWorking(plan, config, preferredSpaces(instance));
    } else {
        plan.token = shell::encodingTokens[space];
        plan.working = knownSpace(config, plan.token, "--encoding");
        plan.toWorking = config.conversion(plan.input, plan.working);
    }
    instance.clip("Source").setColourspace(plan.token);
    chooseOutput(plan, config, o);
    return plan;
}

void printColourPlan(const ColourPlan& plan, const std::string& configPath, std::ostream& out) {
    out << "# colour config: " << configPath << "\n";
    out << "# input colourspace: " << plan.input << " (from " << plan.inputFrom << ")\n";
    out << "# rendered in: " << plan.working << " as the plug-in's " << plan.token
        << (plan.toWorking ? " (converted from the input)" : " (the input as it is)") << "\n";
    out << "# output colourspace: " << plan.output << "\n";
    out << "# 8- to 16-bit outputs: ";
    if (plan.displayForInteger)
        out << "display " << plan.display << ", view " << plan.view << " (" << plan.displaySpace << ")\n";
    else
        out << plan.output << "\n";
}

} // namespace brenit::render
