// The description as a host sees it: clips, groups, page and the forty
// controls, checked against one table of expected rows.
#include "engine/Engine.h"
#include "host/Host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace brenit::host;

namespace {

struct Row {
    const char* name;
    const char* type;
    const char* label;
    const char* parent;
    double defaultValue; // ints and choices as doubles; NaN for none
    double minimum;      // NaN when not set
    double maximum;
    double increment; // doubles only
    int animates;     // -1 when not set
    std::vector<const char*> options;
};

constexpr double none = NAN;

// clang-format off
const std::vector<Row> expected = {
    {"space", kOfxParamTypeChoice, "Input encoding", "advanced", 0, none, none, none, 0,
     {"Rec.709 / Gamma 2.4", "sRGB", "Linear / Rec.709", "DaVinci Wide Gamut / Intermediate", "ACEScct / AP1",
      "ACEScg / linear AP1", "Linear / Rec.2020", "Auto"}},
    {"encodingStatus", kOfxParamTypeString, "Input check", "advanced", none, none, none, none, 0, {}},
    {"refreshEncoding", kOfxParamTypePushButton, "Refresh input", "advanced", none, none, none, none, -1, {}},
    {"recipe", kOfxParamTypeChoice, "Starting point", "look", 0, none, none, none, 0,
     {"Subtle", "Fine", "Expressive", "Warm portrait", "Broad red"}},
    {"apply", kOfxParamTypePushButton, "Apply starting point", "look", none, none, none, none, -1, {}},
    {"presetStatus", kOfxParamTypeString, "Preset feedback", "look", none, none, none, none, 0, {}},
    {"processing", kOfxParamTypeChoice, "Processing", "advanced", 1, none, none, none, 0, {"CPU", "Auto", "Metal"}},
    {"mode", kOfxParamTypeChoice, "Light balance", "shape", 0, none, none, none, 0, {"Balanced", "Additive"}},
    {"boundary", kOfxParamTypeChoice, "Frame edges", "shape", 0, none, none, none, 0,
     {"Extend edge pixels", "Black outside image"}},
    {"quality", kOfxParamTypeChoice, "Halo quality", "advanced", 2, none, none, none, 0,
     {"Draft", "Standard", "High", "Precise"}},
    {"maskRole", kOfxParamTypeChoice, "Matte affects", "matte", 0, none, none, none, 0,
     {"Receiving area", "Light sources", "Sources and receiving area"}},
    {"maskChannel", kOfxParamTypeChoice, "Channel", "matte", 0, none, none, none, 0,
     {"Alpha / scalar mask", "Red / grayscale image", "Luminance / grayscale image"}},
    {"invertMask", kOfxParamTypeBoolean, "Invert", "matte", 0, none, none, none, -1, {}},
    {"view", kOfxParamTypeChoice, "View", "finish", 0, none, none, none, 0,
     {"Result", "Positive contribution", "Selected light sources", "Difference", "Compare", "Transported light"}},
    {"amount", kOfxParamTypeDouble, "Amount", "look", 0.65, 0, 4, 0.01, 1, {}},
    {"size", kOfxParamTypeDouble, "Size", "look", 1, 0.1, 8, 0.01, 1, {}},
    {"character", kOfxParamTypeDouble, "Tail amount", "look", 0.32, 0, 1, 0.01, 1, {}},
    {"warmth", kOfxParamTypeDouble, "Warmth", "look", 0.5, 0, 1, 0.01, 1, {}},
    {"highlights", kOfxParamTypeDouble, "Highlight isolation", "look", 0.35, 0, 1, 0.01, 1, {}},
    {"bloom", kOfxParamTypeDouble, "Bloom", "grainDetails", 0, 0, 4, 0.01, 1, {}},
    {"bloomRadius", kOfxParamTypeDouble, "Bloom radius", "grainDetails", 36, 1, 200, 1, 1, {}},
    {"grain", kOfxParamTypeDouble, "Grain", "grainDetails", 0, 0, 1, 0.01, 1, {}},
    {"grainSize", kOfxParamTypeDouble, "Grain size", "grainDetails", 1, 0.5, 4, 0.01, 1, {}},
    {"coreRadius", kOfxParamTypeDouble, "Base radius", "shape", 4, 0.25, 24, 1, 1, {}},
    {"tailRatio", kOfxParamTypeDouble, "Tail width", "shape", 4, 1, 12, 1, 1, {}},
    {"greenSpread", kOfxParamTypeDouble, "Green spread", "shape", 0.6, 0.2, 1.5, 0.01, 1, {}},
    {"blueResponse", kOfxParamTypeDouble, "Blue response", "shape", 0.012, 0, 0.3, 0.01, 1, {}},
    {"squeeze", kOfxParamTypeDouble, "Horizontal stretch", "shape", 1, 0.25, 4, 0.01, 1, {}},
    {"threshold", kOfxParamTypeDouble, "Highlight threshold", "source", 1, -8, 12, 1, 1, {}},
    {"knee", kOfxParamTypeDouble, "Highlight softness", "source", 3, 0.1, 12, 1, 1, {}},
    {"sourceColor", kOfxParamTypeDouble, "Neutralize sources", "source", 0.25, 0, 1, 0.01, 1, {}},
    {"coreProtect", kOfxParamTypeDouble, "Preserve highlight cores", "protect", 0.65, 0, 1, 0.01, 1, {}},
    {"skinProtect", kOfxParamTypeDouble, "Protect skin colors", "protect", 0, 0, 1, 0.01, 1, {}},
    {"shadowProtect", kOfxParamTypeDouble, "Protect deep shadows", "protect", 0, 0, 1, 0.01, 1, {}},
    {"shadowStop", kOfxParamTypeDouble, "Shadow threshold", "protect", -5, -12, 2, 1, 1, {}},
    {"mix", kOfxParamTypeDouble, "Mix", "finish", 1, 0, 1, 0.01, 1, {}},
    {"split", kOfxParamTypeDouble, "Compare position", "finish", 0.5, 0, 1, 0.01, 1, {}},
    {"grainAnimate", kOfxParamTypeBoolean, "Animate grain", "grainDetails", 1, none, none, none, 0, {}},
    {"grainSeed", kOfxParamTypeInteger, "Grain seed", "grainDetails", 17, 0, 1000000, none, 0, {}},
    {"details", kOfxParamTypeBoolean, "Advanced controls", "finish", 0, none, none, none, 0, {}},
};
// clang-format on

struct Group {
    const char* name;
    const char* label;
    int open;
};
const std::vector<Group> groups = {{"setup", "Starting point", 1},       {"look", "Halation", 1},
                                   {"finish", "Compare & finish", 1},    {"shape", "Halo shape", 0},
                                   {"source", "Highlight selection", 0}, {"protect", "Protection", 0},
                                   {"grainDetails", "Bloom & grain", 0}, {"matte", "External matte", 0},
                                   {"advanced", "Color & processing", 0}};

class Describe : public ::testing::Test {
protected:
    Host host;
    Plugin* plugin = nullptr;

    void load() { plugin = &host.load(BRENIT_BUNDLE_PATH); }
    Effect& described(Context context) {
        if (plugin == nullptr) load();
        EXPECT_EQ(plugin->describe().status, kOfxStatOK);
        EXPECT_EQ(plugin->describeInContext(context).status, kOfxStatOK);
        return plugin->descriptor(context);
    }
};

TEST_F(Describe, EffectProperties) {
    load();
    ASSERT_EQ(plugin->describe().status, kOfxStatOK);
    PropertySet& p = plugin->descriptor().properties();
    EXPECT_EQ(p.getInts(kOfxPropVersion), (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(p.getString(kOfxPropVersionLabel), "1.0.2");
    EXPECT_EQ(p.getString(kOfxPropLabel), "Brenit Halation");
    EXPECT_EQ(p.getString(kOfxImageEffectPluginPropGrouping), "Brenit Tessmire / Film");
    EXPECT_EQ(p.getStrings(kOfxImageEffectPropSupportedContexts),
              (std::vector<std::string>{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
    EXPECT_EQ(p.getStrings(kOfxImageEffectPropSupportedPixelDepths), (std::vector<std::string>{kOfxBitDepthFloat}));
    EXPECT_EQ(p.getString(kOfxImageEffectPluginRenderThreadSafety), kOfxImageEffectRenderFullySafe);
    EXPECT_EQ(p.getInt(kOfxImageEffectPluginPropHostFrameThreading), 0);
    EXPECT_EQ(p.getInt(kOfxImageEffectPropSupportsTiles), 0);
    EXPECT_EQ(p.getInt(kOfxImageEffectPropSupportsMultiResolution), 1);
    EXPECT_EQ(p.getInt(kOfxImageEffectPropTemporalClipAccess), 0);
    EXPECT_EQ(p.getStrings(kOfxImageEffectPropClipPreferencesSlaveParam),
              (std::vector<std::string>{"grainAnimate", "space"}));
    EXPECT_EQ(p.getInt("OfxImageEffectPropMultipleClipDepths"), 0);
    EXPECT_EQ(p.getInt(kOfxImageEffectPropSupportsMultipleClipPARs), 0);
    EXPECT_NE(p.getString(kOfxPropPluginDescription).find("radial light transport"), std::string::npos);
    EXPECT_FALSE(p.writtenByPlugin(kOfxImageEffectPropColourManagementStyle));
    const OfxPlugin& record = plugin->record();
    EXPECT_STREQ(record.pluginApi, "OfxImageEffectPluginAPI");
    EXPECT_EQ(record.apiVersion, 1);
    EXPECT_EQ(record.pluginVersionMajor, 0u);
    EXPECT_EQ(record.pluginVersionMinor, 10u);
    EXPECT_STREQ(record.pluginIdentifier, BRENIT_PLUGIN_IDENTIFIER); // the Info.plist names the same
}

TEST_F(Describe, ClipsPerContext) {
    Effect& filter = described(Context::Filter);
    EXPECT_EQ(filter.clipNames(), (std::vector<std::string>{"Source", "Output"}));
    Effect& general = described(Context::General);
    ASSERT_EQ(general.clipNames(), (std::vector<std::string>{"Source", "Output", "Mask"}));
    for (const char* name : {"Source", "Output"}) {
        PropertySet& p = general.clip(name).properties();
        EXPECT_EQ(p.getStrings(kOfxImageEffectPropSupportedComponents),
                  (std::vector<std::string>{kOfxImageComponentRGBA}))
            << name;
        EXPECT_EQ(p.getInt(kOfxImageEffectPropSupportsTiles), 0) << name;
        EXPECT_FALSE(p.writtenByPlugin(kOfxImageClipPropOptional)) << name;
        EXPECT_FALSE(p.writtenByPlugin(kOfxImageClipPropIsMask)) << name;
    }
    PropertySet& mask = general.clip("Mask").properties();
    EXPECT_EQ(mask.getStrings(kOfxImageEffectPropSupportedComponents),
              (std::vector<std::string>{kOfxImageComponentAlpha, kOfxImageComponentRGBA}));
    EXPECT_EQ(mask.getInt(kOfxImageClipPropOptional), 1);
    EXPECT_EQ(mask.getInt(kOfxImageClipPropIsMask), 1);
    EXPECT_EQ(mask.getInt(kOfxImageEffectPropSupportsTiles), 0);
}

TEST_F(Describe, ControlTable) {
    Effect& general = described(Context::General);
    std::vector<std::string> order;
    for (const Group& g : groups) order.push_back(g.name);
    for (const Row& row : expected) order.push_back(row.name);
    order.push_back("controls");
    ASSERT_EQ(general.params().names(), order);

    for (const Group& g : groups) {
        PropertySet& p = general.param(g.name).properties();
        EXPECT_EQ(general.param(g.name).type(), kOfxParamTypeGroup) << g.name;
        EXPECT_EQ(p.getString(kOfxPropLabel), g.label) << g.name;
        EXPECT_EQ(p.getInt(kOfxParamPropGroupOpen), g.open) << g.name;
        EXPECT_FALSE(p.writtenByPlugin(kOfxParamPropParent)) << g.name;
        EXPECT_FALSE(p.writtenByPlugin(kOfxParamPropHint)) << g.name;
        EXPECT_EQ(p.writtenByPlugin(kOfxParamPropSecret), std::string(g.name) == "setup") << g.name;
    }
    PropertySet& page = general.param("controls").properties();
    EXPECT_EQ(general.param("controls").type(), kOfxParamTypePage);
    EXPECT_EQ(page.getString(kOfxPropLabel), "Brenit Halation");
    EXPECT_EQ(page.getStrings(kOfxParamPropPageChild),
              (std::vector<std::string>{"look", "finish", "shape", "source", "protect", "grainDetails", "matte",
                                        "advanced"}));

    for (const Row& row : expected) {
        Param& param = general.param(row.name);
        PropertySet& p = param.properties();
        EXPECT_EQ(param.type(), row.type) << row.name;
        EXPECT_EQ(p.getString(kOfxPropLabel), row.label) << row.name;
        EXPECT_EQ(p.getString(kOfxParamPropParent), row.parent) << row.name;
        EXPECT_EQ(p.writtenByPlugin(kOfxParamPropHint), std::string(row.name) != "invertMask") << row.name;
        if (p.writtenByPlugin(kOfxParamPropHint)) {
            EXPECT_FALSE(p.getString(kOfxParamPropHint).empty()) << row.name;
        }
        const bool isDouble = std::string(row.type) == kOfxParamTypeDouble;
        if (!std::isnan(row.defaultValue)) {
            const double got = isDouble ? p.getDouble(kOfxParamPropDefault) : p.getInt(kOfxParamPropDefault);
            EXPECT_EQ(got, row.defaultValue) << row.name; // exactly 0.65, not the float's neighbour
        }
        if (!std::isnan(row.minimum)) {
            for (const char* name : {kOfxParamPropMin, kOfxParamPropDisplayMin})
                EXPECT_EQ(isDouble ? p.getDouble(name) : p.getInt(name), row.minimum) << row.name << " " << name;
            for (const char* name : {kOfxParamPropMax, kOfxParamPropDisplayMax})
                EXPECT_EQ(isDouble ? p.getDouble(name) : p.getInt(name), row.maximum) << row.name << " " << name;
        } else {
            EXPECT_FALSE(p.writtenByPlugin(kOfxParamPropMin)) << row.name;
        }
        if (isDouble) {
            EXPECT_EQ(p.getDouble(kOfxParamPropIncrement), row.increment) << row.name;
            EXPECT_EQ(p.getInt(kOfxParamPropDigits), 2) << row.name;
        }
        if (row.animates >= 0)
            EXPECT_EQ(p.getInt(kOfxParamPropAnimates), row.animates) << row.name;
        else
            EXPECT_FALSE(p.writtenByPlugin(kOfxParamPropAnimates)) << row.name;
        if (!row.options.empty()) {
            std::vector<std::string> options(row.options.begin(), row.options.end());
            EXPECT_EQ(p.getStrings(kOfxParamPropChoiceOption), options) << row.name;
        }
    }
}

TEST_F(Describe, StatusTextsAndSwitch) {
    Effect& general = described(Context::General);
    for (const char* name : {"encodingStatus", "presetStatus"}) {
        PropertySet& p = general.param(name).properties();
        EXPECT_EQ(p.getString(kOfxParamPropStringMode), kOfxParamStringIsMultiLine) << name;
        EXPECT_EQ(p.getInt(kOfxParamPropEnabled), 0) << name;
        EXPECT_EQ(p.getInt(kOfxParamPropEvaluateOnChange), 0) << name;
        EXPECT_EQ(p.getInt(kOfxParamPropPersistant), 0) << name;
        EXPECT_EQ(p.getInt(kOfxParamPropCanUndo), 0) << name;
    }
    EXPECT_EQ(general.param("encodingStatus").properties().getString(kOfxParamPropDefault),
              "Auto uses host input. Unreported input: Rec.709 / Gamma 2.4 fallback.");
    EXPECT_EQ(general.param("presetStatus").properties().getString(kOfxParamPropDefault),
              "No preset action in this session.");
    PropertySet& details = general.param("details").properties();
    EXPECT_EQ(details.getInt(kOfxParamPropPersistant), 1);
    EXPECT_EQ(details.getInt(kOfxParamPropEvaluateOnChange), 1);
    EXPECT_EQ(details.getInt(kOfxParamPropCanUndo), 0);
    EXPECT_EQ(general.param("amount").properties().getString(kOfxParamPropHint),
              "Strength of the halation transport. Bloom and Grain are independent; Mix blends all three.");
}

// Colour-management declaration at describe and the Auto default of "space",
// for the host styles and configuration lists hosts present.
TEST(DescribeColourManagement, StylesAndSpaceDefault) {
    const std::string native = kOfxConfigIdentifier;
    std::vector<std::string> late(74, "other-config");
    late.push_back(native); // index 74: beyond the scan
    std::vector<std::string> at73(73, "other-config");
    at73.push_back(native); // index 73: the last one scanned
    struct Case {
        const char* label;
        std::optional<std::string> style;
        std::vector<std::string> configs;
        bool declares;
        int spaceDefault;
    };
    const Case cases[] = {
        {"Full", "OfxImageEffectColourManagementFull", {native}, true, 7},
        {"Core", "OfxImageEffectColourManagementCore", {native}, true, 7},
        {"OCIO", "OfxImageEffectColourManagementOCIO", {native}, true, 7},
        {"Basic", "OfxImageEffectColourManagementBasic", {native}, true, 0},
        {"None", "OfxImageEffectColourManagementNone", {native}, false, 0},
        {"no colour management", std::nullopt, {}, false, 0},
        {"Full without the native config", "OfxImageEffectColourManagementFull", {"studio-config"}, true, 0},
        {"config at index 73", "OfxImageEffectColourManagementFull", at73, true, 7},
        {"config at index 74", "OfxImageEffectColourManagementFull", late, true, 0},
        {"early 1.5 spelling, Full", "OfxImageEffectPropColourManagementFull", {native}, true, 7},
        {"early 1.5 spelling, Basic", "OfxImageEffectPropColourManagementBasic", {native}, true, 0},
    };
    for (const Case& c : cases) {
        Host host;
        if (c.style)
            host.setColourManagement(*c.style, c.configs);
        else
            host.clearColourManagement();
        Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
        ASSERT_EQ(plugin.describe().status, kOfxStatOK) << c.label;
        ASSERT_EQ(plugin.describeInContext(Context::Filter).status, kOfxStatOK) << c.label;
        PropertySet& p = plugin.descriptor().properties();
        EXPECT_EQ(p.writtenByPlugin(kOfxImageEffectPropColourManagementStyle), c.declares) << c.label;
        if (c.declares) {
            EXPECT_EQ(p.getString(kOfxImageEffectPropColourManagementStyle), "OfxImageEffectColourManagementFull")
                << c.label;
            EXPECT_EQ(p.getStrings(kOfxImageEffectPropColourManagementAvailableConfigs),
                      (std::vector<std::string>{native}))
                << c.label;
        }
        EXPECT_EQ(plugin.descriptor(Context::Filter).param("space").properties().getInt(kOfxParamPropDefault),
                  c.spaceDefault)
            << c.label;
    }
}

} // namespace

namespace {

// Every property the plug-in wrote, per object, in a stable text form.
void dumpProperties(std::ostringstream& out, const PropertySet& set) {
    std::vector<std::string> names = set.names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!set.writtenByPlugin(name)) continue;
        const PropertySet::Prop* p = set.find(name);
        out << "  " << name << " =";
        for (const std::string& s : p->strings) out << " \"" << s << "\"";
        for (const int i : p->ints) out << " " << i;
        for (const double d : p->doubles) out << " " << std::setprecision(17) << d;
        out << "\n";
    }
}

std::string describeDump() {
    Host host;
    host.setColourManagement(kOfxImageEffectColourManagementFull, {"ofx-native-v1.5_aces-v1.3_ocio-v2.3"});
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    std::ostringstream out;
    EXPECT_EQ(plugin.describe().status, kOfxStatOK);
    out << "effect\n";
    dumpProperties(out, plugin.descriptor().properties());
    for (const Context context : {Context::Filter, Context::General}) {
        EXPECT_EQ(plugin.describeInContext(context).status, kOfxStatOK);
        Effect& e = plugin.descriptor(context);
        out << (context == Context::Filter ? "filter\n" : "general\n");
        for (const auto& clip : e.clips()) {
            out << "clip " << clip->name() << "\n";
            dumpProperties(out, clip->properties());
        }
        for (const auto& param : e.params().params()) {
            out << "param " << param->name() << " " << param->type() << "\n";
            dumpProperties(out, param->properties());
        }
    }
    return out.str();
}

} // namespace

// Names, types, order, defaults, ranges, labels and hints are what hosts save
// and show: any change to the description shows up against this dump.
TEST(DescribeDump, MatchesTheRecordedDescription) {
    const std::string path = std::string(BRENIT_GOLDEN_DIR) + "/describe.dump";
    const std::string dump = describeDump();
    if (std::getenv("BRENIT_WRITE_GOLDEN") != nullptr) std::ofstream(path) << dump;
    std::ifstream file(path);
    ASSERT_TRUE(file.good()) << path;
    std::stringstream recorded;
    recorded << file.rdbuf();
    EXPECT_EQ(dump, recorded.str());
}

// The plug-in describes the model's own ranges and defaults: every ranged
// setting of the engine appears on its control as the engine has it.
TEST(DescribeDump, RangesAndDefaultsAreTheEngines) {
    using brenit::Params;
    const std::pair<const char*, float Params::*> reals[] = {
        {"amount", &Params::amount},
        {"size", &Params::size},
        {"character", &Params::character},
        {"warmth", &Params::warmth},
        {"highlights", &Params::highlights},
        {"bloom", &Params::bloom},
        {"bloomRadius", &Params::bloomRadius},
        {"grain", &Params::grain},
        {"grainSize", &Params::grainSize},
        {"coreRadius", &Params::coreRadius},
        {"tailRatio", &Params::tailRatio},
        {"greenSpread", &Params::greenSpread},
        {"blueResponse", &Params::blueResponse},
        {"squeeze", &Params::squeeze},
        {"threshold", &Params::threshold},
        {"knee", &Params::knee},
        {"sourceColor", &Params::sourceColor},
        {"coreProtect", &Params::coreProtect},
        {"skinProtect", &Params::skinProtect},
        {"shadowProtect", &Params::shadowProtect},
        {"shadowStop", &Params::shadowStop},
        {"mix", &Params::mix},
        {"split", &Params::split},
    };
    const std::pair<const char*, int Params::*> wholes[] = {
        {"space", &Params::space},
        {"view", &Params::view},
        {"mode", &Params::mode},
        {"boundary", &Params::boundary},
        {"invertMask", &Params::invertMask},
        {"maskRole", &Params::maskRole},
        {"quality", &Params::quality},
        {"maskChannel", &Params::maskChannel},
        {"grainSeed", &Params::grainSeed},
        {"grainAnimate", &Params::grainAnimate},
    };
    ASSERT_EQ(std::size(reals), std::size(brenit::floatRanges));
    Host host;
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    ASSERT_EQ(plugin.describeInContext(Context::General).status, kOfxStatOK);
    Effect& e = plugin.descriptor(Context::General);
    for (const auto& [name, field] : reals) {
        const PropertySet& p = e.param(name).properties();
        const brenit::FloatRange& range = brenit::rangeOf(field);
        EXPECT_EQ(static_cast<float>(p.getDouble(kOfxParamPropMin)), range.minimum) << name;
        EXPECT_EQ(static_cast<float>(p.getDouble(kOfxParamPropMax)), range.maximum) << name;
        EXPECT_EQ(static_cast<float>(p.getDouble(kOfxParamPropDefault)), Params{}.*field) << name;
    }
    for (const auto& [name, field] : wholes) {
        const PropertySet& p = e.param(name).properties();
        const brenit::IntRange& range = brenit::rangeOf(field);
        if (e.param(name).type() == kOfxParamTypeChoice) {
            // Every value the model accepts has an option (Input encoding adds Auto).
            EXPECT_EQ(p.dimension(kOfxParamPropChoiceOption) - (field == &Params::space ? 2 : 1), range.maximum)
                << name;
        } else if (e.param(name).type() == kOfxParamTypeInteger) {
            EXPECT_EQ(p.getInt(kOfxParamPropMin), range.minimum) << name;
            EXPECT_EQ(p.getInt(kOfxParamPropMax), range.maximum) << name;
        }
        if (field != &Params::space) {
            EXPECT_EQ(p.getInt(kOfxParamPropDefault), Params{}.*field) << name;
        }
    }
}
