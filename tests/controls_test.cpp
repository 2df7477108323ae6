// Controls behaviour through the real bundle: availability, starting points,
// instance changes and the input status text.
#include "engine/Shared.h"
#include "host/Host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace brenit::host;

namespace {

const char* const specialists[] = {"coreRadius", "greenSpread", "blueResponse", "sourceColor", "threshold",
                                   "knee",       "mode",        "boundary",     "coreProtect", "shadowStop",
                                   "grainSeed",  "processing",  "quality"};

struct Fixture {
    Host host;
    Plugin* plugin = nullptr;
    Instance* inst = nullptr;

    explicit Fixture(Context context = Context::General, const std::function<void(Host&)>& configure = {}) {
        if (configure) configure(host);
        plugin = &host.load(BRENIT_BUNDLE_PATH);
        inst = &plugin->createInstance(context);
        EXPECT_EQ(inst->createStatus(), kOfxStatOK);
    }
    Param& param(const char* name) { return inst->param(name); }
    int flag(const char* name, const char* property) { return param(name).properties().getInt(property); }
    bool hidden(const char* name) { return flag(name, kOfxParamPropSecret) != 0; }
    bool enabled(const char* name) { return flag(name, kOfxParamPropEnabled) != 0; }
    void refresh() { EXPECT_EQ(inst->syncPrivateData(), kOfxStatOK); }
    std::string text(const char* name) { return param(name).getString(); }
};

// ------------------------------------------------------------ availability

TEST(Availability, DefaultsShowTheShortSet) {
    Fixture f;
    for (const char* name : specialists) EXPECT_TRUE(f.hidden(name)) << name;
    for (const char* name : {"source", "encodingStatus", "refreshEncoding", "presetStatus", "bloomRadius", "grainSize",
                             "grainAnimate", "split", "matte", "maskRole", "maskChannel", "invertMask"})
        EXPECT_TRUE(f.hidden(name)) << name;
    for (const char* name : {"amount", "size", "character", "warmth", "highlights", "view", "mix", "squeeze",
                             "tailRatio", "skinProtect", "shadowProtect", "space", "details"})
        EXPECT_FALSE(f.hidden(name)) << name;
    for (const char* name : {"bloomRadius", "grainSize", "grainSeed", "grainAnimate", "shadowStop", "split"})
        EXPECT_FALSE(f.enabled(name)) << name;
    for (const char* name : {"mix", "coreProtect", "maskRole", "maskChannel", "invertMask"})
        EXPECT_TRUE(f.enabled(name)) << name;

    f.param("details").setInt(1);
    f.refresh();
    for (const char* name : specialists) EXPECT_FALSE(f.hidden(name)) << name;
    for (const char* name : {"source", "encodingStatus", "refreshEncoding", "presetStatus", "bloomRadius", "grainSize",
                             "grainAnimate", "matte", "maskRole"})
        EXPECT_FALSE(f.hidden(name)) << name;
}

// One case: a change to a fresh General instance with Advanced off, and what
// must then be hidden (h) or enabled (e).
struct Case {
    const char* label;
    std::function<void(Fixture&)> change;
    std::vector<std::pair<const char*, bool>> hidden;
    std::vector<std::pair<const char*, bool>> enabled;
};

TEST(Availability, Cases) {
    const std::vector<Case> cases = {
        {"0.012 read back as a double is unedited",
         [](Fixture& f) { f.param("blueResponse").setDouble(0.012); },
         {{"blueResponse", true}},
         {}},
        {"the float neighbour of 0.012 is edited",
         [](Fixture& f) { f.param("blueResponse").setDouble(double(0.012f)); },
         {{"blueResponse", false}},
         {}},
        {"a key at the default keeps the control visible",
         [](Fixture& f) { f.param("coreRadius").setKey(0.0, 4.0); },
         {{"coreRadius", false}},
         {}},
        {"seed 17 is the default", [](Fixture& f) { f.param("grainSeed").setInt(17); }, {{"grainSeed", true}}, {}},
        {"another seed is edited", [](Fixture& f) { f.param("grainSeed").setInt(18); }, {{"grainSeed", false}}, {}},
        {"an edited knee shows its group",
         [](Fixture& f) { f.param("knee").setDouble(2.0); },
         {{"knee", false}, {"source", false}, {"threshold", true}},
         {}},
        {"bloom on",
         [](Fixture& f) { f.param("bloom").setDouble(0.5); },
         {{"bloomRadius", false}},
         {{"bloomRadius", true}}},
        {"keyed bloom at 0 stays active",
         [](Fixture& f) {
             f.param("bloom").setKey(0.0, 0.0);
             f.param("bloom").setKey(10.0, 1.0);
         },
         {{"bloomRadius", false}},
         {{"bloomRadius", true}}},
        {"edited bloom radius stays visible but disabled",
         [](Fixture& f) { f.param("bloomRadius").setDouble(50.0); },
         {{"bloomRadius", false}},
         {{"bloomRadius", false}}},
        {"grain on",
         [](Fixture& f) { f.param("grain").setDouble(0.3); },
         {{"grainSize", false}, {"grainAnimate", false}, {"grainSeed", true}},
         {{"grainSize", true}, {"grainAnimate", true}, {"grainSeed", true}}},
        {"frozen grain stays visible",
         [](Fixture& f) { f.param("grainAnimate").setInt(0); },
         {{"grainAnimate", false}},
         {{"grainAnimate", false}}},
        {"shadow protection enables its threshold",
         [](Fixture& f) { f.param("shadowProtect").setDouble(0.5); },
         {{"shadowStop", true}},
         {{"shadowStop", true}}},
        {"Compare",
         [](Fixture& f) { f.param("view").setInt(brenit::viewCompare); },
         {{"split", false}},
         {{"split", true}, {"mix", true}}},
        {"Difference",
         [](Fixture& f) { f.param("view").setInt(brenit::viewDifference); },
         {{"split", true}},
         {{"split", false}, {"mix", false}}},
        {"Additive",
         [](Fixture& f) { f.param("mode").setInt(brenit::modeAdditive); },
         {{"mode", false}},
         {{"coreProtect", false}}},
        {"Auto shows the input check",
         [](Fixture& f) { f.param("space").setInt(brenit::encodingAuto); },
         {{"encodingStatus", false}, {"refreshEncoding", false}},
         {}},
        {"a connected matte shows its group",
         [](Fixture& f) { f.inst->clip("Mask").setConnected(true); },
         {{"matte", false}, {"maskRole", false}, {"invertMask", false}},
         {}},
        {"an edited matte control shows its group",
         [](Fixture& f) { f.param("maskChannel").setInt(brenit::maskLuminance); },
         {{"matte", false}, {"maskChannel", false}},
         {}},
        {"a failure shows the preset feedback",
         [](Fixture& f) { f.param("presetStatus").setString("Preset action failed."); },
         {{"presetStatus", false}},
         {}},
        {"success keeps the feedback hidden",
         [](Fixture& f) { f.param("presetStatus").setString("Applied starting point at\nframe 3."); },
         {{"presetStatus", true}},
         {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.change(f);
        f.refresh();
        for (const auto& [name, want] : c.hidden) EXPECT_EQ(f.hidden(name), want) << c.label << ": " << name;
        for (const auto& [name, want] : c.enabled) EXPECT_EQ(f.enabled(name), want) << c.label << ": " << name;
    }
}

TEST(Availability, FilterContextHasNoMatteControls) {
    Fixture f(Context::Filter);
    f.param("details").setInt(1);
    f.refresh();
    for (const char* name : {"matte", "maskRole", "maskChannel", "invertMask"}) EXPECT_TRUE(f.hidden(name)) << name;
    for (const char* name : {"maskRole", "maskChannel", "invertMask"}) EXPECT_FALSE(f.enabled(name)) << name;
}

TEST(Availability, WritesOnlyChangesAndDoesNotRecurse) {
    Fixture f;
    std::size_t before = 0;
    for (const char* name : specialists) before += f.param(name).properties().pluginWrites().size();
    f.refresh();
    f.refresh();
    std::size_t after = 0;
    for (const char* name : specialists) after += f.param(name).properties().pluginWrites().size();
    EXPECT_EQ(after, before);
    // A control write answered by another instance-changed action does not nest.
    f.inst->userSetInt("details", 1);
    EXPECT_EQ(f.host.echoLimitHits(), 0);
}

// --------------------------------------------------------- starting points

struct Look {
    const char* name;
    double values[5];
};
// Subtle, Fine, Expressive, Warm portrait, Broad red.
const Look looks[] = {
    {"amount", {0.65, 0.45, 1.1, 0.5, 1.5}},
    {"size", {1, 0.65, 1.8, 0.8, 2}},
    {"character", {0.32, 0.18, 0.48, 0.22, 0.7}},
    {"warmth", {0.5, 0.5, 0.42, 0.7, 0.22}},
    {"highlights", {0.35, 0.35, 0.35, 0.5, 0.7}},
    {"bloom", {0, 0, 0, 0, 0}},
    {"bloomRadius", {36, 36, 36, 36, 36}},
    {"coreRadius", {4, 4, 4, 4, 4}},
    {"tailRatio", {4, 4, 4, 4, 5.5}},
    {"greenSpread", {0.6, 0.6, 0.6, 0.6, 0.6}},
    {"blueResponse", {0.012, 0.012, 0.012, 0.012, 0.012}},
    {"squeeze", {1, 1, 1, 1, 1}},
    {"threshold", {1, 1, 1, 1, 1}},
    {"knee", {3, 3, 3, 3, 3}},
    {"sourceColor", {0.25, 0.25, 0.25, 0.25, 0.25}},
    {"coreProtect", {0.65, 0.8, 0.65, 0.65, 0.65}},
    {"skinProtect", {0, 0, 0, 0.25, 0}},
    {"shadowProtect", {0, 0, 0, 0, 0}},
    {"shadowStop", {-5, -5, -5, -5, -5}},
};

OfxStatus apply(Fixture& f, int recipe, double time) {
    f.param("recipe").setInt(recipe);
    f.inst->setTime(time);
    return f.inst->changed("apply", kOfxChangeUserEdited, time);
}

TEST(Presets, EachWritesNineteenValuesInOneEdit) {
    for (int recipe = 0; recipe < 5; ++recipe) {
        Fixture f;
        f.param("grain").setDouble(0.4);
        f.param("mix").setDouble(0.7);
        ASSERT_EQ(apply(f, recipe, 12.0), kOfxStatOK) << recipe;
        const ParamSet& set = f.inst->params();
        ASSERT_EQ(set.editBlocks().size(), 1u) << recipe;
        const EditBlock& block = set.editBlocks()[0];
        EXPECT_EQ(block.label, "Brenit Halation starting point");
        EXPECT_FALSE(block.open);
        std::vector<std::string> written;
        for (std::size_t i : block.writes) written.push_back(set.writes()[i].param);
        ASSERT_EQ(written.size(), 19u) << recipe;
        for (std::size_t i = 0; i < 19; ++i) {
            EXPECT_EQ(written[i], looks[i].name) << recipe;
            EXPECT_EQ(f.param(looks[i].name).getDouble(), looks[i].values[recipe]) << recipe << looks[i].name;
            EXPECT_EQ(f.param(looks[i].name).keyCount(), 0u) << recipe << looks[i].name;
        }
        EXPECT_EQ(f.param("grain").getDouble(), 0.4);
        EXPECT_EQ(f.param("mix").getDouble(), 0.7);
        EXPECT_EQ(f.text("presetStatus"), "Applied starting point at\nframe 12.");
    }
}

TEST(Presets, KeysAreReplacedOrAddedAtTheCurrentTime) {
    Fixture f;
    f.param("amount").setKey(12.0000004, 2.0); // within 1e-6 of t: replaced at its own time
    f.param("amount").setKey(30.0, 3.0);
    f.param("size").setKey(0.0, 2.0); // no key near t: gains one
    f.param("size").setKey(40.0, 3.0);
    ASSERT_EQ(apply(f, 2, 12.0), kOfxStatOK);
    EXPECT_EQ(f.param("amount").keyTimes(), (std::vector<double>{12.0000004, 30.0}));
    EXPECT_EQ(f.param("amount").getDoubleAt(12.0000004), 1.1);
    EXPECT_EQ(f.param("amount").getDoubleAt(30.0), 3.0);
    EXPECT_EQ(f.param("size").keyTimes(), (std::vector<double>{0.0, 12.0, 40.0}));
    EXPECT_EQ(f.param("size").getDoubleAt(12.0), 1.8);
    EXPECT_EQ(f.param("size").getDoubleAt(40.0), 3.0);
}

TEST(Presets, IgnoredValueRollsBackAndExplains) {
    Fixture f;
    f.param("amount").setDouble(2.0);
    f.param("character").ignoreWrites(); // driven by an expression
    f.param("size").setKey(0.0, 2.0);
    EXPECT_EQ(apply(f, 2, 5.0), kOfxStatFailed);
    EXPECT_EQ(f.param("amount").getDouble(), 2.0);
    EXPECT_EQ(f.param("size").keyTimes(), (std::vector<double>{0.0}));
    EXPECT_EQ(f.param("character").getDouble(), 0.32);
    EXPECT_EQ(
        f.text("presetStatus"),
        "Preset stopped.\nA control rejected its\nvalue.\nAdjust controls individually\nor remove its expression.");
    EXPECT_FALSE(f.hidden("presetStatus"));
    bool warned = false;
    for (const Message& m : f.host.messages())
        if (m.id == "brenit.settings" && m.type == kOfxMessageWarning &&
            m.text.rfind("A preset control did not accept its value.", 0) == 0)
            warned = true;
    EXPECT_TRUE(warned);
    EXPECT_FALSE(f.inst->params().editOpen());
}

// Warmth refuses its write: the keys it would have gained do not exist, so its
// key deletion answers kOfxStatErrBadIndex, which counts as restored.
TEST(Presets, RefusedWriteRestoresInReverse) {
    Fixture f;
    f.param("amount").setDouble(2.5);
    f.param("size").setKey(0.0, 2.0); // gains a key at t, deleted on rollback
    f.param("warmth").setKey(1.0, 0.9);
    f.param("warmth").refuseWrites(kOfxStatErrValue);
    EXPECT_EQ(apply(f, 4, 7.0), kOfxStatErrValue);
    EXPECT_EQ(f.param("amount").getDouble(), 2.5);
    EXPECT_EQ(f.param("size").keyTimes(), (std::vector<double>{0.0}));
    EXPECT_EQ(f.param("character").getDouble(), 0.32);
    EXPECT_EQ(f.param("warmth").keyTimes(), (std::vector<double>{1.0}));
    EXPECT_EQ(f.text("presetStatus"), "Preset action failed. The\nhost refused a settings\nupdate. Existing controls\n"
                                      "were restored where\npossible; use Undo if\nneeded.");
    bool warned = false;
    for (const Message& m : f.host.messages())
        if (m.id == "brenit.settings" &&
            m.text == "The host refused this settings update (status 11). No new preset was applied.")
            warned = true;
    EXPECT_TRUE(warned);
    std::vector<std::string> order;
    for (const ParamWrite& w : f.inst->params().writes())
        if (w.param != "presetStatus" && w.param != "encodingStatus") order.push_back(w.param + ":" + w.function);
    const std::vector<std::string> expected = {
        "amount:paramSetValue",  "size:paramSetValueAtTime", "character:paramSetValue", "warmth:paramSetValueAtTime",
        "warmth:paramDeleteKey", "character:paramSetValue",  "size:paramDeleteKey",     "amount:paramSetValue"};
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(f.inst->params().editOpen());
}

// A control that refuses every write cannot be restored either.
TEST(Presets, FailedRollbackIsReported) {
    Fixture f;
    f.param("knee").refuseWrites(kOfxStatErrValue);
    EXPECT_EQ(apply(f, 4, 7.0), kOfxStatFailed);
    EXPECT_EQ(f.text("presetStatus"),
              "Preset action failed. The\nhost refused a preset update\nand its rollback. Use Undo\n"
              "to restore the previous\nsettings.");
}

TEST(Presets, HostsWithoutSafeEditing) {
    {
        Fixture f(Context::General, [](Host& h) { h.parameterSuite().paramEditBegin = nullptr; });
        EXPECT_EQ(apply(f, 3, 0.0), kOfxStatFailed);
        EXPECT_EQ(f.param("amount").getDouble(), 0.65);
        EXPECT_EQ(f.text("presetStatus"), "Preset action failed. This\nhost does not support safe\npreset editing. "
                                          "Adjust the\nindividual controls instead.");
    }
    {
        Fixture f(Context::General, [](Host& h) { h.parameterSuite().paramGetKeyTime = nullptr; });
        f.param("size").setKey(3.0, 1.5);
        EXPECT_EQ(apply(f, 3, 0.0), kOfxStatFailed);
        EXPECT_EQ(f.param("amount").getDouble(), 0.65);
        EXPECT_NE(f.text("presetStatus").find("animated presets"), std::string::npos);
    }
}

TEST(Presets, FeedbackIsNotRewritten) {
    Fixture f;
    ASSERT_EQ(apply(f, 1, 3.0), kOfxStatOK);
    const std::size_t writes = f.param("presetStatus").properties().pluginWrites().size();
    std::size_t statusWrites = 0;
    for (const ParamWrite& w : f.inst->params().writes()) statusWrites += w.param == "presetStatus";
    ASSERT_EQ(apply(f, 1, 3.0), kOfxStatOK);
    std::size_t again = 0;
    for (const ParamWrite& w : f.inst->params().writes()) again += w.param == "presetStatus";
    EXPECT_EQ(again, statusWrites);
    EXPECT_EQ(f.param("presetStatus").properties().pluginWrites().size(), writes);
}

// -------------------------------------------------------- instance changes

TEST(InstanceChanged, ReturnCodesAndRenderErrorClearing) {
    Fixture f;
    struct Step {
        const char* name;
        const char* reason;
        OfxStatus status;
        bool clears;
    };
    const Step steps[] = {
        {"amount", kOfxChangeUserEdited, kOfxStatReplyDefault, true},
        {"grainSeed", kOfxChangePluginEdited, kOfxStatReplyDefault, true},
        {"Mask", kOfxChangeUserEdited, kOfxStatReplyDefault, true},
        {"space", kOfxChangeUserEdited, kOfxStatReplyDefault, true},
        {"amount", kOfxChangeTime, kOfxStatReplyDefault, false},
        {"space", kOfxChangeTime, kOfxStatReplyDefault, false},
        {"amount", "", kOfxStatReplyDefault, false},
        {"details", kOfxChangeUserEdited, kOfxStatOK, false},
        {"recipe", kOfxChangeUserEdited, kOfxStatReplyDefault, false},
        {"presetStatus", kOfxChangePluginEdited, kOfxStatReplyDefault, false},
        {"refreshEncoding", kOfxChangeUserEdited, kOfxStatOK, true},
        {"refreshEncoding", kOfxChangeTime, kOfxStatOK, true},
        {"apply", kOfxChangePluginEdited, kOfxStatReplyDefault, false},
        {"apply", kOfxChangeTime, kOfxStatReplyDefault, false},
    };
    for (const Step& s : steps) {
        const int before = f.inst->persistentClears();
        const std::size_t writes = f.inst->params().writes().size();
        EXPECT_EQ(f.inst->changed(s.name, s.reason), s.status) << s.name << " " << s.reason;
        EXPECT_EQ(f.inst->persistentClears() > before, s.clears) << s.name << " " << s.reason;
        if (std::string(s.name) == "recipe" || std::string(s.name) == "apply") {
            EXPECT_EQ(f.inst->params().writes().size(), writes) << s.name << " " << s.reason;
        }
    }
}

// Every control (and the clips and a group), with what its flags promise:
// which changes retire a stale render error (user edit, plug-in edit, time
// change), whether Advanced controls off hides it until it is edited
// (specialist), whether it shows at the defaults, whether a starting point
// writes it, and whether it animates.
struct Flags {
    const char* name;
    bool user, plugin, time; // retire the render error
    bool specialist, shown, preset, animates;
};
constexpr bool Y = true, N = false;
const Flags flagTable[] = {
    // name               user plugin time spec shown preset animates
    {"space", Y, Y, N, N, Y, N, N},
    {"encodingStatus", N, N, N, N, N, N, N},
    {"refreshEncoding", Y, Y, Y, N, N, N, Y}, // the snapshot retires it whatever the reason
    {"recipe", N, N, N, N, Y, N, N},
    {"apply", Y, N, N, N, Y, N, Y}, // a pressed button applies, and a success retires it
    {"presetStatus", N, N, N, N, N, N, N},
    {"processing", Y, Y, N, Y, N, N, N},
    {"mode", Y, Y, N, Y, N, N, N},
    {"boundary", Y, Y, N, Y, N, N, N},
    {"quality", Y, Y, N, Y, N, N, N},
    {"maskRole", Y, Y, N, N, N, N, N},
    {"maskChannel", Y, Y, N, N, N, N, N},
    {"invertMask", Y, Y, N, N, N, N, Y},
    {"view", Y, Y, N, N, Y, N, N},
    {"amount", Y, Y, N, N, Y, Y, Y},
    {"size", Y, Y, N, N, Y, Y, Y},
    {"character", Y, Y, N, N, Y, Y, Y},
    {"warmth", Y, Y, N, N, Y, Y, Y},
    {"highlights", Y, Y, N, N, Y, Y, Y},
    {"bloom", Y, Y, N, N, Y, Y, Y},
    {"bloomRadius", Y, Y, N, N, N, Y, Y},
    {"grain", Y, Y, N, N, Y, N, Y},
    {"grainSize", Y, Y, N, N, N, N, Y},
    {"coreRadius", Y, Y, N, Y, N, Y, Y},
    {"tailRatio", Y, Y, N, N, Y, Y, Y},
    {"greenSpread", Y, Y, N, Y, N, Y, Y},
    {"blueResponse", Y, Y, N, Y, N, Y, Y},
    {"squeeze", Y, Y, N, N, Y, Y, Y},
    {"threshold", Y, Y, N, Y, N, Y, Y},
    {"knee", Y, Y, N, Y, N, Y, Y},
    {"sourceColor", Y, Y, N, Y, N, Y, Y},
    {"coreProtect", Y, Y, N, Y, N, Y, Y},
    {"skinProtect", Y, Y, N, N, Y, Y, Y},
    {"shadowProtect", Y, Y, N, N, Y, Y, Y},
    {"shadowStop", Y, Y, N, Y, N, Y, Y},
    {"mix", Y, Y, N, N, Y, N, Y},
    {"split", Y, Y, N, N, N, N, Y},
    {"grainAnimate", Y, Y, N, N, N, N, N},
    {"grainSeed", Y, Y, N, Y, N, N, N},
    {"details", N, N, N, N, Y, N, N},
    {"Source", Y, Y, N, N, N, N, N}, // clips
    {"Mask", Y, Y, N, N, N, N, N},
    {"look", N, N, N, N, N, N, N}, // a group
};

// A value other than the control's default, as a user would choose it.
void editValue(Param& p) {
    PropertySet& props = p.properties();
    if (p.type() == kOfxParamTypeDouble) {
        const double lo = props.getDouble(kOfxParamPropMin), hi = props.getDouble(kOfxParamPropMax);
        p.setDouble(props.getDouble(kOfxParamPropDefault) == lo ? hi : lo);
    } else if (p.type() == kOfxParamTypeChoice || p.type() == kOfxParamTypeBoolean) {
        p.setInt(props.getInt(kOfxParamPropDefault) == 0 ? 1 : 0);
    } else if (p.type() == kOfxParamTypeInteger) {
        p.setInt(props.getInt(kOfxParamPropDefault) + 1);
    } else if (p.type() == kOfxParamTypeString) {
        p.setString("edited");
    }
}

TEST(ControlFlags, EveryRowBehavesAsItsFlagsSay) {
    // The names a starting point writes, from one apply; every control has a
    // row. (One host at a time: the bundle keeps the last one's suites.)
    std::vector<std::string> written;
    {
        Fixture applied;
        ASSERT_EQ(apply(applied, 2, 0.0), kOfxStatOK);
        for (std::size_t i : applied.inst->params().editBlocks().at(0).writes)
            written.push_back(applied.inst->params().writes()[i].param);
        std::vector<std::string> listed;
        for (const Flags& row : flagTable) listed.push_back(row.name);
        for (const auto& p : applied.inst->params().params())
            if (p->type() != kOfxParamTypeGroup && p->type() != kOfxParamTypePage) {
                EXPECT_NE(std::find(listed.begin(), listed.end(), p->name()), listed.end())
                    << "no row for " << p->name();
            }
    }

    for (const Flags& row : flagTable) {
        const std::string name = row.name;
        const bool clip = name == "Source" || name == "Mask";
        const bool group = !clip && name == "look";
        SCOPED_TRACE(name);
        Fixture f;
        // A render that fails leaves its error on the instance: Metal has no device here.
        f.inst->clip("Source").setImage(Image({0, 0, 8, 8}))->fill({4.0f, 2.0f, 1.0f, 1.0f});
        f.inst->clip("Output").setImage(Image({0, 0, 8, 8}));
        const auto stale = [&] {
            Param& processing = f.param("processing");
            const int chosen = processing.getInt();
            processing.setInt(brenit::processingMetal);
            EXPECT_EQ(f.inst->render(0.0, {0, 0, 8, 8}).status, kOfxStatFailed);
            processing.setInt(chosen);
            const auto m = f.inst->persistentMessage();
            return m && m->id == "brenit.render" && m->type == kOfxMessageError;
        };
        if (!clip && !group) {
            EXPECT_EQ(f.hidden(row.name), !row.shown);
            EXPECT_EQ(f.param(row.name).animates(), row.animates);
            const bool inPreset = std::find(written.begin(), written.end(), name) != written.end();
            EXPECT_EQ(inPreset, row.preset);
        }
        const std::string type = clip ? kOfxTypeClip : kOfxTypeParameter;
        const struct {
            const char* reason;
            bool retires;
        } changes[] = {
            {kOfxChangeTime, row.time}, {kOfxChangePluginEdited, row.plugin}, {kOfxChangeUserEdited, row.user}};
        for (const auto& change : changes) {
            ASSERT_TRUE(stale()) << change.reason;
            const bool edit = std::string(change.reason) != kOfxChangeTime;
            if (edit && !clip && !group) editValue(f.param(row.name));
            f.inst->changed(row.name, change.reason, 0.0, type);
            EXPECT_EQ(!f.inst->persistentMessage().has_value(), change.retires) << change.reason;
        }
        // Edited by the user, a specialist shows with Advanced controls off.
        if (row.specialist) {
            EXPECT_FALSE(f.hidden(row.name)) << "edited";
        }
    }
}

TEST(InstanceChanged, WithoutInstanceData) {
    Fixture f;
    Instance& broken = f.plugin->createInstance(Context::General, [](Instance& i) { i.params().remove("mix"); });
    EXPECT_EQ(broken.changed("amount"), kOfxStatReplyDefault);
}

// -------------------------------------------------------------- input check

TEST(InputStatus, TextsAndSnapshots) {
    Fixture plain;
    EXPECT_EQ(plain.text("encodingStatus"), "Manual: Rec.709 / Gamma 2.4");
    EXPECT_EQ(plain.inst->userSetInt("space", brenit::encodingSrgb), kOfxStatReplyDefault);
    EXPECT_EQ(plain.text("encodingStatus"), "Manual: sRGB");
    plain.inst->userSetInt("space", brenit::encodingAuto);
    EXPECT_EQ(plain.inst->pressButton("refreshEncoding"), kOfxStatOK);
    EXPECT_EQ(plain.text("encodingStatus"),
              "Last check: Unreported\ninput. Rec.709 / Gamma 2.4\nfallback. Refresh after\ncolor changes.");
    // Unchanged metadata: the second press writes nothing.
    std::size_t writes = 0;
    for (const ParamWrite& w : plain.inst->params().writes()) writes += w.param == "encodingStatus";
    plain.inst->pressButton("refreshEncoding");
    std::size_t again = 0;
    for (const ParamWrite& w : plain.inst->params().writes()) again += w.param == "encodingStatus";
    EXPECT_EQ(again, writes);
    // Opening the editor forgets the snapshot.
    EXPECT_EQ(plain.inst->beginInstanceEdit(), kOfxStatOK);
    EXPECT_EQ(plain.text("encodingStatus"), "Auto uses host input.\nUnreported input: Rec.709 /\nGamma 2.4 fallback.");

    Fixture full;
    full.inst->properties().setString(kOfxImageEffectPropColourManagementStyle, kOfxImageEffectColourManagementFull);
    full.inst->properties().setString(kOfxImageEffectPropColourManagementConfig, kOfxConfigIdentifier);
    full.inst->clip("Source").setColourspace("ACEScct");
    full.inst->userSetInt("space", brenit::encodingAuto);
    full.inst->pressButton("refreshEncoding");
    EXPECT_EQ(full.text("encodingStatus"), "Last check: Host input:\nACEScct / AP1 Refresh after\ncolor changes.");
    full.inst->clip("Source").setColourspace("davinci_intermediate_widegamut");
    full.inst->properties().setString(kOfxImageEffectPropColourManagementStyle,
                                      "OfxImageEffectPropColourManagementCore"); // early 1.5 spelling
    full.inst->syncPrivateData();
    // A word longer than a line is broken every 28 characters.
    EXPECT_EQ(full.text("encodingStatus"),
              "Last check: Unsupported\nSource encoding:\ndavinci_intermediate_widegam\n"
              "ut. Choose a supported\nencoding or use a host color\ntransform. Refresh after\n"
              "color changes.");
}

TEST(InputStatus, WrapRule) {
    Fixture f;
    f.inst->userSetInt("space", brenit::encodingSrgb);
    EXPECT_EQ(f.text("encodingStatus"), "Manual: sRGB");
    f.inst->userSetInt("space", brenit::encodingDavinci);
    EXPECT_EQ(f.text("encodingStatus"), "Manual: DaVinci Wide Gamut /\nIntermediate");
}

} // namespace
