// The test host itself: property typing, key frames, images with odd layouts,
// plug-in writes and their echo, messages, abort and concurrent renders, all
// driven through a small in-process plug-in that uses only the suites.
#include "host/Host.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace brenit::host;

namespace {

// ------------------------------------------------------------ fake plug-in

OfxHost* fakeHost = nullptr;
const OfxPropertySuiteV1* prop = nullptr;
const OfxImageEffectSuiteV1* fx = nullptr;
const OfxParameterSuiteV1* par = nullptr;
const OfxMessageSuiteV2* msg = nullptr;
std::vector<std::string> changes; // "name/reason" of every instance-changed action
bool holdOn = false;              // render keeps an image and two blocks of memory

void fakeSetHost(OfxHost* host) { fakeHost = host; }

OfxParamHandle paramHandle(OfxImageEffectHandle effect, const char* name) {
    OfxParamSetHandle set = nullptr;
    fx->getParamSet(effect, &set);
    OfxParamHandle param = nullptr;
    par->paramGetHandle(set, name, &param, nullptr);
    return param;
}

// What the host answered to a parameter of a type it does not know.
OfxStatus unknownTypeStatus = kOfxStatOK;

OfxPropertySetHandle define(OfxParamSetHandle set, const char* type, const char* name) {
    OfxPropertySetHandle props = nullptr;
    par->paramDefine(set, type, name, &props);
    return props;
}

OfxStatus describeContext(OfxImageEffectHandle effect) {
    OfxPropertySetHandle clip = nullptr;
    fx->clipDefine(effect, "Source", &clip);
    prop->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
    fx->clipDefine(effect, "Output", &clip);
    prop->propSetString(clip, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
    OfxParamSetHandle set = nullptr;
    fx->getParamSet(effect, &set);
    prop->propSetDouble(define(set, kOfxParamTypeDouble, "amount"), kOfxParamPropDefault, 0, 0.65);
    prop->propSetInt(define(set, kOfxParamTypeInteger, "count"), kOfxParamPropDefault, 0, 3);
    prop->propSetInt(define(set, kOfxParamTypeBoolean, "flag"), kOfxParamPropDefault, 0, 1);
    prop->propSetString(define(set, kOfxParamTypeString, "status"), kOfxParamPropDefault, 0, "idle");
    define(set, kOfxParamTypePushButton, "apply");
    OfxPropertySetHandle props = nullptr;
    unknownTypeStatus = par->paramDefine(set, "OfxParamTypeNoSuchType", "bogus", &props);
    return kOfxStatOK;
}

// A user edit of "amount" makes the plug-in write two controls in one edit block.
OfxStatus instanceChanged(OfxImageEffectHandle effect, OfxPropertySetHandle in) {
    char* name = nullptr;
    char* reason = nullptr;
    prop->propGetString(in, kOfxPropName, 0, &name);
    const std::string changed = name;
    prop->propGetString(in, kOfxPropChangeReason, 0, &reason);
    changes.push_back(changed + "/" + reason);
    if (changed == "amount" && std::strcmp(reason, kOfxChangeUserEdited) == 0) {
        OfxParamSetHandle set = nullptr;
        fx->getParamSet(effect, &set);
        par->paramEditBegin(set, "Fake edit");
        par->paramSetValue(paramHandle(effect, "status"), "edited");
        par->paramSetValueAtTime(paramHandle(effect, "count"), 5.0, 7);
        par->paramEditEnd(set);
    }
    return kOfxStatOK;
}

struct Lease {
    OfxPropertySetHandle handle = nullptr;
    char* data = nullptr;
    int bounds[4] = {0, 0, 0, 0};
    int rowBytes = 0;
    Lease(OfxImageEffectHandle effect, const char* clipName, double time) {
        OfxImageClipHandle clip = nullptr;
        fx->clipGetHandle(effect, clipName, &clip, nullptr);
        if (fx->clipGetImage(clip, time, nullptr, &handle) != kOfxStatOK) return;
        void* pointer = nullptr;
        prop->propGetPointer(handle, kOfxImagePropData, 0, &pointer);
        data = static_cast<char*>(pointer);
        prop->propGetIntN(handle, kOfxImagePropBounds, 4, bounds);
        prop->propGetInt(handle, kOfxImagePropRowBytes, 0, &rowBytes);
    }
    ~Lease() {
        if (handle != nullptr) fx->clipReleaseImage(handle);
    }
    float* at(int x, int y) const {
        return reinterpret_cast<float*>(data + static_cast<long>(y - bounds[1]) * rowBytes) + (x - bounds[0]) * 4;
    }
};

// Output = 2 x Source inside the window, one row at a time, polling abort per row.
OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle in) {
    double time = 0.0;
    int window[4] = {0, 0, 0, 0};
    prop->propGetDouble(in, kOfxPropTime, 0, &time);
    prop->propGetIntN(in, kOfxImageEffectPropRenderWindow, 4, window);
    const Lease source(effect, "Source", time);
    const Lease output(effect, "Output", time);
    if (source.handle == nullptr || output.handle == nullptr) return kOfxStatFailed;
    if (holdOn) {
        OfxImageClipHandle clip = nullptr;
        OfxPropertySetHandle kept = nullptr;
        OfxImageMemoryHandle block = nullptr;
        fx->clipGetHandle(effect, "Source", &clip, nullptr);
        fx->clipGetImage(clip, time, nullptr, &kept);
        fx->imageMemoryAlloc(effect, 100, &block);
        fx->imageMemoryAlloc(nullptr, 7, &block);
    }
    for (int y = window[1]; y < window[3]; ++y) {
        if (fx->abort(effect) != 0) return kOfxStatOK;
        for (int x = window[0]; x < window[2]; ++x)
            for (int c = 0; c < 4; ++c) output.at(x, y)[c] = 2.0f * source.at(x, y)[c];
    }
    return kOfxStatOK;
}

OfxStatus fakeEntry(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle) {
    auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
    const std::string a = action;
    if (a == kOfxActionLoad) {
        prop = static_cast<const OfxPropertySuiteV1*>(fakeHost->fetchSuite(fakeHost->host, kOfxPropertySuite, 1));
        fx = static_cast<const OfxImageEffectSuiteV1*>(fakeHost->fetchSuite(fakeHost->host, kOfxImageEffectSuite, 1));
        par = static_cast<const OfxParameterSuiteV1*>(fakeHost->fetchSuite(fakeHost->host, kOfxParameterSuite, 1));
        msg = static_cast<const OfxMessageSuiteV2*>(fakeHost->fetchSuite(fakeHost->host, kOfxMessageSuite, 2));
        return kOfxStatOK;
    }
    if (a == kOfxActionDescribe) {
        OfxPropertySetHandle props = nullptr;
        fx->getPropertySet(effect, &props);
        prop->propSetString(props, kOfxPropLabel, 0, "Fake");
        prop->propSetString(props, kOfxImageEffectPropColourManagementStyle, 0, kOfxImageEffectColourManagementFull);
        prop->propSetString(props, kOfxImageEffectPropColourManagementAvailableConfigs, 0, kOfxConfigIdentifier);
        return kOfxStatOK;
    }
    if (a == kOfxImageEffectActionDescribeInContext) return describeContext(effect);
    if (a == kOfxActionCreateInstance) return kOfxStatOK;
    if (a == kOfxActionInstanceChanged) return instanceChanged(effect, in);
    if (a == kOfxImageEffectActionRender) return render(effect, in);
    return kOfxStatReplyDefault;
}

const OfxPlugin fakePlugin{kOfxImageEffectPluginApi, 1, "uk.brenit.fake", 1, 0, fakeSetHost, fakeEntry};

class HostTest : public testing::Test {
protected:
    Host host;
    Plugin* plugin = nullptr;
    void SetUp() override {
        changes.clear();
        holdOn = false;
        plugin = &host.attach(fakePlugin);
        plugin->setHost();
        ASSERT_EQ(plugin->load(), kOfxStatOK);
    }
    Instance& instance() {
        Instance& created = plugin->createInstance(Context::Filter);
        EXPECT_EQ(created.createStatus(), kOfxStatOK);
        return created;
    }
};

struct Case {
    const char* label;
    std::function<OfxStatus()> call;
    OfxStatus expected;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << "case: " << c.label;
}

// ------------------------------------------------------------------ tests

TEST_F(HostTest, PropertySuiteAnswersLikeTheReferenceHost) {
    const OfxPropertySuiteV1& s = host.propertySuite();
    PropertySet set(&host);
    set.setInts("i", {1, 2, 3}).setString("s", "text").setDouble("d", 0.5);
    const OfxPropertySetHandle h = set.handle();
    int i = -7;
    double d = -7.0;
    char* str = nullptr;
    int three[3] = {0, 0, 0};
    runCases({
        {"int at last index", [&] { return s.propGetInt(h, "i", 2, &i); }, kOfxStatOK},
        {"int past the end", [&] { return s.propGetInt(h, "i", 3, &i); }, kOfxStatErrBadIndex},
        {"negative index", [&] { return s.propGetInt(h, "i", -1, &i); }, kOfxStatErrBadIndex},
        {"double reader on int", [&] { return s.propGetDouble(h, "i", 0, &d); }, kOfxStatErrUnknown},
        {"string reader on double", [&] { return s.propGetString(h, "d", 0, &str); }, kOfxStatErrUnknown},
        {"missing name", [&] { return s.propGetInt(h, "missing", 0, &i); }, kOfxStatErrUnknown},
        {"N read of all", [&] { return s.propGetIntN(h, "i", 3, three); }, kOfxStatOK},
        {"N read past the end", [&] { return s.propGetIntN(h, "i", 4, three); }, kOfxStatErrBadIndex},
        {"null set", [&] { return s.propGetInt(nullptr, "i", 0, &i); }, kOfxStatErrBadHandle},
        {"foreign pointer as set", [&] { return s.propGetInt(reinterpret_cast<OfxPropertySetHandle>(&i), "i", 0, &i); },
         kOfxStatErrBadHandle},
        {"string writer on int", [&] { return s.propSetString(h, "i", 0, "x"); }, kOfxStatErrUnknown},
        {"missing dimension", [&] { return s.propGetDimension(h, "missing", &i); }, kOfxStatErrUnknown},
    });
    EXPECT_EQ(i, 3) << "failed reads leave the output alone";
    EXPECT_EQ(d, -7.0);
    EXPECT_EQ(three[2], 3);
    ASSERT_EQ(s.propGetString(h, "s", 0, &str), kOfxStatOK);
    EXPECT_STREQ(str, "text");

    const int two[2] = {8, 9};
    EXPECT_EQ(s.propSetIntN(h, "i", 2, two), kOfxStatOK);
    EXPECT_EQ(set.getInts("i"), (std::vector<int>{8, 9})) << "an N write sets the dimension";
    EXPECT_EQ(s.propSetInt(h, "i", 4, 5), kOfxStatOK);
    EXPECT_EQ(set.getInts("i"), (std::vector<int>{8, 9, 0, 0, 5}));
    EXPECT_EQ(set.pluginWrites(), (std::vector<std::string>{"i", "i"}));
    EXPECT_FALSE(set.writtenByPlugin("s"));
}

TEST_F(HostTest, DescribedParametersKeepHostDefaultsApartFromPluginWrites) {
    plugin->describe();
    ASSERT_EQ(plugin->describeInContext(Context::Filter).status, kOfxStatOK);
    Effect& descriptor = plugin->descriptor(Context::Filter);
    EXPECT_EQ(descriptor.params().names(), (std::vector<std::string>{"amount", "count", "flag", "status", "apply"}));
    EXPECT_EQ(unknownTypeStatus, kOfxStatErrUnknown) << "a parameter of an unknown type is refused";
    EXPECT_EQ(descriptor.clipNames(), (std::vector<std::string>{"Source", "Output"}));
    PropertySet& amount = descriptor.param("amount").properties();
    EXPECT_DOUBLE_EQ(amount.getDouble(kOfxParamPropDefault), 0.65);
    EXPECT_TRUE(amount.writtenByPlugin(kOfxParamPropDefault));
    EXPECT_FALSE(amount.writtenByPlugin(kOfxParamPropIncrement));
    EXPECT_EQ(amount.getInt(kOfxParamPropEnabled), 1) << "host default";

    // A double default has one component: a second one is refused, a wrong type too.
    const OfxPropertySuiteV1& s = host.propertySuite();
    EXPECT_EQ(s.propSetDouble(amount.handle(), kOfxParamPropDefault, 1, 2.0), kOfxStatErrBadIndex);
    EXPECT_EQ(s.propSetInt(amount.handle(), kOfxParamPropDefault, 0, 2), kOfxStatErrUnknown);
    // Hostile hosts: a refused write by name, on every set or on one; reset.
    host.failPropertyWrites(kOfxParamPropHint, kOfxStatErrUnsupported);
    EXPECT_EQ(s.propSetString(amount.handle(), kOfxParamPropHint, 0, "x"), kOfxStatErrUnsupported);
    EXPECT_EQ(amount.getString(kOfxParamPropHint), "");
    amount.failReads(kOfxParamPropDigits, kOfxStatErrValue);
    int digits = 0;
    EXPECT_EQ(s.propGetInt(amount.handle(), kOfxParamPropDigits, 0, &digits), kOfxStatErrValue);

    // Instances start at the described defaults.
    Instance& inst = instance();
    EXPECT_EQ(inst.param("amount").getDouble(), 0.65);
    EXPECT_EQ(inst.param("count").getInt(), 3);
    EXPECT_EQ(inst.param("status").getString(), "idle");
    EXPECT_EQ(s.propReset(amount.handle(), kOfxParamPropDefault), kOfxStatOK);
    EXPECT_EQ(amount.getDouble(kOfxParamPropDefault), 0.0);
}

TEST_F(HostTest, KeyFramesInterpolateDoublesAndStepIntegers) {
    Instance& inst = instance();
    Param& amount = inst.param("amount");
    Param& count = inst.param("count");
    amount.setKey(0.0, 0.0).setKey(10.0, 1.0);
    count.setKey(0.0, 1).setKey(10.0, 5);
    inst.param("flag").setKey(0.0, 0).setKey(4.0, 1);
    const OfxParameterSuiteV1& p = host.parameterSuite();
    struct Row {
        double time, amount;
        int count, flag;
    };
    for (const Row& row : {Row{-5.0, 0.0, 1, 0}, Row{0.0, 0.0, 1, 0}, Row{2.5, 0.25, 1, 0}, Row{9.99, 0.999, 1, 1},
                           Row{10.0, 1.0, 5, 1}, Row{20.0, 1.0, 5, 1}}) {
        double d = -1.0;
        int i = -1;
        int f = -1;
        EXPECT_EQ(p.paramGetValueAtTime(amount.handle(), row.time, &d), kOfxStatOK);
        EXPECT_EQ(p.paramGetValueAtTime(count.handle(), row.time, &i), kOfxStatOK);
        EXPECT_EQ(p.paramGetValueAtTime(inst.param("flag").handle(), row.time, &f), kOfxStatOK);
        EXPECT_NEAR(d, row.amount, 1e-12) << "case: t=" << row.time;
        EXPECT_EQ(i, row.count) << "case: t=" << row.time;
        EXPECT_EQ(f, row.flag) << "case: t=" << row.time;
    }
    double slope = 0.0;
    double area = 0.0;
    EXPECT_EQ(p.paramGetDerivative(amount.handle(), 5.0, &slope), kOfxStatOK);
    EXPECT_DOUBLE_EQ(slope, 0.1);
    EXPECT_EQ(p.paramGetIntegral(amount.handle(), -10.0, 20.0, &area), kOfxStatOK);
    EXPECT_DOUBLE_EQ(area, 5.0 + 10.0);

    unsigned int keys = 0;
    double time = 0.0;
    int index = -1;
    runCases({
        {"key count", [&] { return p.paramGetNumKeys(amount.handle(), &keys); }, kOfxStatOK},
        {"second key time", [&] { return p.paramGetKeyTime(amount.handle(), 1, &time); }, kOfxStatOK},
        {"third key time", [&] { return p.paramGetKeyTime(amount.handle(), 2, &time); }, kOfxStatErrBadIndex},
        {"no key at 5", [&] { return p.paramGetKeyIndex(amount.handle(), 5.0, 0, &index); }, kOfxStatFailed},
        {"key before 5", [&] { return p.paramGetKeyIndex(amount.handle(), 5.0, -1, &index); }, kOfxStatOK},
        {"delete where no key", [&] { return p.paramDeleteKey(amount.handle(), 5.0); }, kOfxStatErrBadIndex},
        {"delete key at 10", [&] { return p.paramDeleteKey(amount.handle(), 10.0); }, kOfxStatOK},
    });
    EXPECT_EQ(keys, 2u);
    EXPECT_EQ(time, 10.0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(amount.keyTimes(), std::vector<double>{0.0});

    // With keys, paramSetValue keys the current time; deleting all keys keeps the value there.
    inst.setTime(4.0);
    EXPECT_EQ(p.paramSetValue(count.handle(), 9), kOfxStatOK);
    EXPECT_EQ(count.keyTimes(), (std::vector<double>{0.0, 4.0, 10.0}));
    EXPECT_EQ(p.paramDeleteAllKeys(count.handle()), kOfxStatOK);
    EXPECT_EQ(count.keyCount(), 0u);
    EXPECT_EQ(count.getIntAt(100.0), 9);

    char* text = nullptr;
    EXPECT_EQ(p.paramGetValue(inst.param("status").handle(), &text), kOfxStatOK);
    EXPECT_STREQ(text, "idle");
    int unused = 0;
    EXPECT_EQ(p.paramGetValue(inst.param("apply").handle(), &unused), kOfxStatErrUnsupported);
}

TEST_F(HostTest, PluginWritesFormOneEditBlockAndAreEchoedBack) {
    Instance& inst = instance();
    EXPECT_EQ(inst.userSetDouble("amount", 1.2), kOfxStatOK);
    EXPECT_EQ(changes, (std::vector<std::string>{"amount/OfxChangeUserEdited", "status/OfxChangePluginEdited",
                                                 "count/OfxChangePluginEdited"}));
    const ParamSet& params = inst.params();
    ASSERT_EQ(params.editBlocks().size(), 1u);
    EXPECT_EQ(params.editBlocks()[0].label, "Fake edit");
    EXPECT_FALSE(params.editBlocks()[0].open);
    EXPECT_EQ(params.editBlocks()[0].writes, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(params.writes()[1].function, "paramSetValueAtTime");
    EXPECT_EQ(params.writes()[1].time, 5.0);
    EXPECT_EQ(inst.param("status").getString(), "edited");
    EXPECT_EQ(inst.param("count").keyTimes(), std::vector<double>{5.0});

    // Each echo is bracketed by begin and end with the plug-in's reason.
    std::vector<std::string> echoed;
    for (const ActionRecord& a : host.actions())
        if (a.echo) echoed.push_back(a.action + ":" + a.name + ":" + a.reason);
    ASSERT_EQ(echoed.size(), 6u);
    EXPECT_EQ(echoed[0], std::string(kOfxActionBeginInstanceChanged) + "::" + kOfxChangePluginEdited);
    EXPECT_EQ(echoed[1], std::string(kOfxActionInstanceChanged) + ":status:" + kOfxChangePluginEdited);
    EXPECT_EQ(echoed[2], std::string(kOfxActionEndInstanceChanged) + "::" + kOfxChangePluginEdited);

    // A refusing parameter answers its status; an expression-driven one says OK
    // and keeps its value. Neither is echoed.
    changes.clear();
    inst.param("status").refuseWrites(kOfxStatErrValue);
    inst.param("count").ignoreWrites();
    inst.param("count").deleteAllKeys();
    EXPECT_EQ(inst.userSetDouble("amount", 1.3), kOfxStatOK);
    EXPECT_EQ(changes, std::vector<std::string>{"amount/OfxChangeUserEdited"});
    ASSERT_EQ(params.writes().size(), 4u);
    EXPECT_EQ(params.writes()[2].status, kOfxStatErrValue);
    EXPECT_EQ(params.writes()[3].status, kOfxStatOK);
    EXPECT_EQ(params.writes()[3].editBlock, 1);
    EXPECT_EQ(inst.param("status").getString(), "edited");
    EXPECT_EQ(inst.param("count").keyCount(), 0u);
}

TEST_F(HostTest, ImagesOfAnyLayoutAddressAlikeThroughTheSuite) {
    const OfxRectI bounds{-3, 2, 5, 6};
    const int packed = 8 * 4 * 4;
    struct Layout {
        const char* label;
        int source, output;
    };
    for (const Layout& layout :
         {Layout{"packed", 0, 0}, Layout{"padded", packed + 12, packed + 4}, Layout{"top-down", -packed, -packed},
          Layout{"top-down padded", -(packed + 8), packed}}) {
        Instance& inst = instance();
        auto source = inst.clip("Source").setImage(1.0, Image(bounds, 4, layout.source));
        auto output = inst.clip("Output").setImage(1.0, Image(bounds, 4, layout.output));
        source->fill([](int x, int y) { return std::array<float, 4>{float(x), float(y), float(x * y), 1.0f}; });
        EXPECT_EQ(inst.render(1.0, {-2, 3, 4, 6}).status, kOfxStatOK) << "case: " << layout.label;
        for (int y = bounds.y1; y < bounds.y2; ++y)
            for (int x = bounds.x1; x < bounds.x2; ++x) {
                const bool inside = x >= -2 && x < 4 && y >= 3;
                const float expected = inside ? 2.0f * float(x * y) : 0.0f;
                EXPECT_EQ(output->pixel(x, y)[2], expected) << "case: " << layout.label << " x=" << x << " y=" << y;
            }
        EXPECT_TRUE(output->paddingIntact()) << "case: " << layout.label;
        EXPECT_EQ(inst.clip("Source").imagesOutstanding(), 0) << "case: " << layout.label;
        plugin->destroyInstance(inst);
    }
}

TEST_F(HostTest, ImageLeasesAndRegionsOfDefinition) {
    Instance& inst = instance();
    Clip& source = inst.clip("Source");
    const OfxImageEffectSuiteV1& e = host.effectSuite();
    const OfxPropertySuiteV1& s = host.propertySuite();
    auto image = source.setImage(Image({0, 0, 4, 4}, 1));
    OfxPropertySetHandle lease = nullptr;
    int rod[4] = {0, 0, 0, 0};
    struct Row {
        const char* label;
        Image::Rod mode;
        OfxStatus expected;
    };
    for (const Row& row : {Row{"bounds", Image::Rod::Bounds, kOfxStatOK}, Row{"custom", Image::Rod::Custom, kOfxStatOK},
                           Row{"unsupported", Image::Rod::Unsupported, kOfxStatErrUnknown},
                           Row{"malformed", Image::Rod::Malformed, kOfxStatErrBadIndex},
                           Row{"failing", Image::Rod::Fail, kOfxStatErrValue}}) {
        image->rodMode = row.mode;
        image->rod = {-1, -2, 3, 9};
        ASSERT_EQ(e.clipGetImage(source.handle(), 0.0, nullptr, &lease), kOfxStatOK) << "case: " << row.label;
        EXPECT_EQ(s.propGetIntN(lease, kOfxImagePropRegionOfDefinition, 4, rod), row.expected) << "case: " << row.label;
        EXPECT_EQ(e.clipReleaseImage(lease), kOfxStatOK);
    }
    EXPECT_EQ(rod[3], 9);
    char* components = nullptr;
    EXPECT_EQ(s.propGetString(lease, kOfxImageEffectPropComponents, 0, &components), kOfxStatErrBadHandle)
        << "a released image is gone";
    EXPECT_EQ(e.clipReleaseImage(lease), kOfxStatErrBadHandle);
    EXPECT_EQ(source.imagesOutstanding(), 0);

    OfxRectD region{};
    EXPECT_EQ(e.clipGetRegionOfDefinition(source.handle(), 0.0, &region), kOfxStatOK);
    EXPECT_EQ(region.x2, 4.0) << "image bounds unless set";
    source.setRegionOfDefinition({0.0, 0.0, 1920.5, 1080.0});
    EXPECT_EQ(e.clipGetRegionOfDefinition(source.handle(), 0.0, &region), kOfxStatOK);
    EXPECT_EQ(region.x2, 1920.5);
    source.setConnected(false);
    EXPECT_EQ(e.clipGetImage(source.handle(), 0.0, nullptr, &lease), kOfxStatFailed);
}

TEST_F(HostTest, MessagesAreFormattedAndPersistentOnesTracked) {
    Instance& inst = instance();
    const OfxMessageSuiteV2& m = host.messageSuite();
    EXPECT_EQ(m.message(inst.handle(), kOfxMessageWarning, "id.a", "status %d: %s", 7, "refused"), kOfxStatOK);
    EXPECT_EQ(m.setPersistentMessage(inst.handle(), kOfxMessageError, "id.b", "%s", "engine failed"), kOfxStatOK);
    EXPECT_EQ(m.setPersistentMessage(nullptr, kOfxMessageError, "id.b", "x"), kOfxStatErrBadHandle);
    ASSERT_TRUE(inst.persistentMessage());
    EXPECT_EQ(inst.persistentMessage()->text, "engine failed");
    EXPECT_EQ(m.clearPersistentMessage(inst.handle()), kOfxStatOK);
    EXPECT_FALSE(inst.persistentMessage());
    EXPECT_EQ(inst.persistentClears(), 1);
    const std::vector<Message> log = host.messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].text, "status 7: refused");
    EXPECT_EQ(log[0].id, "id.a");
    EXPECT_EQ(log[2].kind, Message::Kind::Clear);
}

TEST_F(HostTest, AbortCallbackStopsTheRenderAtTheChosenPoll) {
    Instance& inst = instance();
    inst.clip("Source").setImage(Image({0, 0, 2, 8}))->fill({1.0f, 1.0f, 1.0f, 1.0f});
    auto output = inst.clip("Output").setImage(Image({0, 0, 2, 8}));
    inst.setAbortCallback([](long polls) { return polls > 3; });
    EXPECT_EQ(inst.render(0.0, {0, 0, 2, 8}).status, kOfxStatOK);
    EXPECT_EQ(inst.abortPolls(), 4);
    for (int y = 0; y < 8; ++y) EXPECT_EQ(output->pixel(0, y)[0], y < 3 ? 2.0f : 0.0f) << "case: row " << y;
}

// Image memory, the plug-in's scratch space: 16-byte aligned, writable over
// the size asked for (the sanitizers watch), locks counted, freed handles
// refused.
TEST_F(HostTest, ImageMemoryIsAlignedAndItsHandlesAreChecked) {
    const OfxImageEffectSuiteV1& s = host.effectSuite();
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{3} << 20}) {
        OfxImageMemoryHandle memory = nullptr;
        ASSERT_EQ(s.imageMemoryAlloc(nullptr, bytes, &memory), kOfxStatOK) << "case: " << bytes;
        void* data = nullptr;
        void* again = nullptr;
        ASSERT_EQ(s.imageMemoryLock(memory, &data), kOfxStatOK);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 16, 0u) << "case: " << bytes;
        std::memset(data, 0x5a, bytes);
        EXPECT_EQ(s.imageMemoryLock(memory, &again), kOfxStatOK);
        EXPECT_EQ(again, data) << "case: " << bytes;
        EXPECT_EQ(s.imageMemoryUnlock(memory), kOfxStatOK);
        EXPECT_EQ(s.imageMemoryUnlock(memory), kOfxStatOK);
        EXPECT_EQ(s.imageMemoryUnlock(memory), kOfxStatErrValue) << "case: " << bytes << " unlocked once too often";
        EXPECT_EQ(s.imageMemoryFree(memory), kOfxStatOK);
        EXPECT_EQ(s.imageMemoryLock(memory, &data), kOfxStatErrBadHandle) << "case: " << bytes << " freed";
        EXPECT_EQ(s.imageMemoryFree(memory), kOfxStatErrBadHandle) << "case: " << bytes << " freed";
    }
    EXPECT_EQ(s.imageMemoryAlloc(nullptr, 8, nullptr), kOfxStatErrValue);
}

// What the plug-in still holds is reported when its instance goes, and memory
// of no instance when it unloads; the host takes it back. Every test program
// through host/ fails on such a report.
TEST_F(HostTest, HandlesStillHeldAreReportedAndTakenBack) {
    Instance& inst = instance();
    Clip& source = inst.clip("Source");
    source.setImage(Image({0, 0, 2, 2}));
    inst.clip("Output").setImage(Image({0, 0, 2, 2}));
    holdOn = true;
    ASSERT_EQ(inst.render(0.0, {0, 0, 2, 2}).status, kOfxStatOK);
    EXPECT_EQ(source.imagesOutstanding(), 1);
    EXPECT_TRUE(leakReports().empty()) << "nothing is reported while the instance lives";
    plugin->destroyInstance(inst);
    EXPECT_EQ(leakReports(), (std::vector<std::string>{
                                 "uk.brenit.fake instance destroyed with 1 image of clip Source not released",
                                 "uk.brenit.fake instance destroyed with 1 block of image memory (100 bytes) not freed",
                             }));
    plugin->unload();
    const std::vector<std::string> reports = takeLeakReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], "uk.brenit.fake unloaded with 1 block of image memory (7 bytes) not freed");
    EXPECT_TRUE(leakReports().empty());

    // Given back in time, nothing is reported; a foreign effect handle is refused.
    ASSERT_EQ(plugin->load(), kOfxStatOK);
    holdOn = false;
    Instance& tidy = instance();
    tidy.clip("Source").setImage(Image({0, 0, 2, 2}));
    tidy.clip("Output").setImage(Image({0, 0, 2, 2}));
    ASSERT_EQ(tidy.render(0.0, {0, 0, 2, 2}).status, kOfxStatOK);
    plugin->destroyInstance(tidy);
    EXPECT_TRUE(leakReports().empty());
    OfxImageMemoryHandle block = nullptr;
    int foreign = 0;
    EXPECT_EQ(host.effectSuite().imageMemoryAlloc(reinterpret_cast<OfxImageEffectHandle>(&foreign), 8, &block),
              kOfxStatErrBadHandle);
}

TEST_F(HostTest, ConcurrentRendersOfOneInstanceMatchSerialOnes) {
    Instance& inst = instance();
    constexpr int frames = 6;
    std::vector<std::shared_ptr<Image>> outputs;
    for (int t = 0; t < frames; ++t) {
        inst.clip("Source").setImage(t, Image({0, 0, 16, 16}))->fill([t](int x, int y) {
            return std::array<float, 4>{float(t), float(x), float(y), 1.0f};
        });
        outputs.push_back(inst.clip("Output").setImage(t, Image({0, 0, 16, 16}, 4, -16 * 16)));
    }
    std::vector<OfxStatus> statuses(frames, kOfxStatFailed);
    std::vector<std::thread> threads;
    for (int t = 0; t < frames; ++t)
        threads.emplace_back([&, t] { statuses[t] = inst.render(t, {0, 0, 16, 16}).status; });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < frames; ++t) {
        EXPECT_EQ(statuses[t], kOfxStatOK) << "case: frame " << t;
        EXPECT_EQ(outputs[t]->pixel(15, 3)[0], 2.0f * t) << "case: frame " << t;
        EXPECT_EQ(outputs[t]->pixel(15, 3)[1], 30.0f) << "case: frame " << t;
    }
    EXPECT_EQ(inst.clip("Source").imagesOutstanding(), 0);
    EXPECT_EQ(inst.clip("Source").imagesFetched(), frames);
}

TEST_F(HostTest, ColourManagementAndSuitesAsOtherHostsPresentThem) {
    struct Row {
        const char* label;
        const char* hostStyle; // null: a host without colour management
        const char* instanceStyle;
        bool config;
    };
    for (const Row& row :
         {Row{"none", nullptr, nullptr, false},
          Row{"full", kOfxImageEffectColourManagementFull, kOfxImageEffectColourManagementFull, true},
          Row{"core", kOfxImageEffectColourManagementCore, kOfxImageEffectColourManagementCore, true},
          Row{"early full", "OfxImageEffectPropColourManagementFull", "OfxImageEffectPropColourManagementFull", true},
          Row{"ocio", kOfxImageEffectColourManagementOCIO, kOfxImageEffectColourManagementFull, true}}) {
        if (row.hostStyle == nullptr)
            host.clearColourManagement();
        else
            host.setColourManagement(row.hostStyle, {"studio-config", kOfxConfigIdentifier});
        plugin->describe();
        Instance& inst = plugin->createInstance(Context::Filter);
        PropertySet& props = inst.properties();
        EXPECT_EQ(props.has(kOfxImageEffectPropColourManagementStyle), row.instanceStyle != nullptr)
            << "case: " << row.label;
        if (row.instanceStyle != nullptr) {
            EXPECT_EQ(props.getString(kOfxImageEffectPropColourManagementStyle), row.instanceStyle)
                << "case: " << row.label;
        }
        EXPECT_EQ(props.has(kOfxImageEffectPropColourManagementConfig), row.config) << "case: " << row.label;
        plugin->destroyInstance(inst);
    }

    host.provideSuite(kOfxMessageSuite, 2, false);
    EXPECT_EQ(host.fetchSuite(kOfxMessageSuite, 2), nullptr);
    EXPECT_NE(host.fetchSuite(kOfxMessageSuite, 1), nullptr);
    EXPECT_EQ(host.fetchSuite(kOfxParameterSuite, 2), nullptr);
    host.failSuiteCall("paramGetHandle", kOfxStatErrUnknown, "amount");
    Instance& inst = instance();
    OfxParamHandle handle = nullptr;
    EXPECT_EQ(host.parameterSuite().paramGetHandle(inst.params().handle(), "amount", &handle, nullptr),
              kOfxStatErrUnknown);
    EXPECT_EQ(host.parameterSuite().paramGetHandle(inst.params().handle(), "count", &handle, nullptr), kOfxStatOK);
}

} // namespace
