// Entry points, load, dispatch and the conversion of failures into statuses,
// through the real bundle.
#include "host/Host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace brenit::host;

namespace {

OfxStatus failGet(OfxParamHandle, ...) { return kOfxStatFailed; }
OfxStatus failGetAt(OfxParamHandle, OfxTime, ...) { return kOfxStatFailed; }

TEST(Shell, EntryPointsBeforeAnyHost) {
    void* module = openLibrary(BRENIT_BUNDLE_PATH);
    auto count = reinterpret_cast<int (*)()>(librarySymbol(module, "OfxGetNumberOfPlugins"));
    auto get = reinterpret_cast<OfxPlugin* (*)(int)>(librarySymbol(module, "OfxGetPlugin"));
    ASSERT_NE(count, nullptr);
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(count(), 1);
    EXPECT_NE(get(0), nullptr);
    EXPECT_EQ(get(1), nullptr);
    EXPECT_EQ(get(-1), nullptr);
}

// What is not a bundle is refused with the path and the system's reason.
TEST(Shell, FilesThatAreNotBundlesAreRefusedWithTheReason) {
    const std::filesystem::path text = std::filesystem::temp_directory_path() / "brenit-shell-not-a-library.ofx";
    std::ofstream(text) << "not a library\n";
    const std::string missing = std::string(BRENIT_BUNDLE_PATH) + ".missing";
    for (const std::string& path : {missing, text.string()}) {
        Host host;
        try {
            host.load(path);
            ADD_FAILURE() << path << " loaded";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what(), start = "cannot open " + path + ": ";
            EXPECT_EQ(what.substr(0, start.size()), start);
            EXPECT_GT(what.size(), start.size() + 4) << "no reason given: " << what;
        }
    }
    std::filesystem::remove(text);
}

TEST(Shell, LoadNeedsAHostRecordAndTheRequiredSuites) {
    {
        Host host;
        Plugin& plugin = host.open(BRENIT_BUNDLE_PATH);
        plugin.setHost(nullptr);
        EXPECT_EQ(plugin.load(), kOfxStatErrMissingHostFeature);
    }
    {
        Host host;
        host.provideSuite(kOfxParameterSuite, 1, false);
        Plugin& plugin = host.open(BRENIT_BUNDLE_PATH);
        plugin.setHost();
        EXPECT_EQ(plugin.load(), kOfxStatErrMissingHostFeature);
        // A host that carries on regardless gets refusals, not a crash.
        EXPECT_EQ(plugin.call(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature);
    }
    {
        // A required function left out is refused at load, not followed later.
        Host host;
        host.parameterSuite().paramGetValueAtTime = nullptr;
        Plugin& plugin = host.open(BRENIT_BUNDLE_PATH);
        plugin.setHost();
        EXPECT_EQ(plugin.load(), kOfxStatErrMissingHostFeature);
    }
    {
        Host host;
        host.provideSuite(kOfxMessageSuite, 2, false);
        Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
        Instance& inst = plugin.createInstance(Context::Filter);
        EXPECT_EQ(inst.createStatus(), kOfxStatOK);
        // Messages are skipped silently: a failing render posts nothing.
        inst.clip("Source").setImage(Image({0, 0, 8, 8})).get()->field = kOfxImageFieldBoth;
        inst.clip("Output").setImage(Image({0, 0, 8, 8}));
        EXPECT_EQ(inst.render(0.0, {0, 0, 8, 8}).status, kOfxStatFailed);
        EXPECT_TRUE(host.messages().empty());
    }
}

TEST(Shell, HostRecordWithoutFetchSuiteIsRefused) {
    Host host;
    Plugin& plugin = host.open(BRENIT_BUNDLE_PATH);
    OfxHost record = *host.record();
    record.fetchSuite = nullptr;
    plugin.setHost(&record);
    EXPECT_EQ(plugin.load(), kOfxStatErrMissingHostFeature);
    EXPECT_EQ(plugin.call(kOfxActionDescribe, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature);
}

// A reload that fails leaves no suites; destroying a live instance must still
// free it (the sanitizer build checks for the leak).
TEST(Shell, DestroyAfterAFailedReloadFreesTheInstance) {
    Host host;
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    Instance& inst = plugin.createInstance(Context::Filter);
    ASSERT_EQ(inst.createStatus(), kOfxStatOK);
    host.provideSuite(kOfxPropertySuite, 1, false);
    ASSERT_EQ(plugin.load(), kOfxStatErrMissingHostFeature);
    EXPECT_EQ(plugin.destroyInstance(inst), kOfxStatOK);
    // A good reload brings everything back.
    host.provideSuite(kOfxPropertySuite, 1, true);
    EXPECT_EQ(plugin.load(), kOfxStatOK);
    EXPECT_EQ(plugin.createInstance(Context::Filter).createStatus(), kOfxStatOK);
}

TEST(Shell, ActionsOutsideTheTableAnswerReplyDefault) {
    Host host;
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    Instance& inst = plugin.createInstance(Context::Filter);
    for (const char* action : {"OfxActionPurgeCaches", "OfxImageEffectActionBeginSequenceRender",
                               "OfxActionEndInstanceEdit", "OfxActionBeginInstanceChanged", "NoSuchAction"})
        EXPECT_EQ(plugin.call(action, inst.handle(), nullptr, nullptr), kOfxStatReplyDefault) << action;
}

TEST(Shell, CreateAndDestroy) {
    Host host;
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    Instance& filter = plugin.createInstance(Context::Filter);
    EXPECT_EQ(filter.createStatus(), kOfxStatOK);
    EXPECT_NE(filter.instanceData(), nullptr);
    Instance& general = plugin.createInstance(Context::General);
    EXPECT_EQ(general.createStatus(), kOfxStatOK);

    // A control the host lost: creation fails with the host's status and
    // stores nothing.
    Instance& broken = plugin.createInstance(Context::General, [](Instance& i) { i.params().remove("grain"); });
    EXPECT_NE(broken.createStatus(), kOfxStatOK);
    EXPECT_EQ(broken.instanceData(), nullptr);
    EXPECT_EQ(plugin.call(kOfxActionEndInstanceChanged, broken.handle(), nullptr, nullptr), kOfxStatReplyDefault);
    EXPECT_EQ(plugin.call(kOfxActionSyncPrivateData, broken.handle(), nullptr, nullptr), kOfxStatErrBadHandle);
    EXPECT_EQ(broken.render(0.0, {0, 0, 4, 4}).status, kOfxStatErrBadHandle);
    EXPECT_EQ(broken.outputColourspace().status, kOfxStatOK);

    EXPECT_EQ(plugin.call(kOfxActionDestroyInstance, filter.handle(), nullptr, nullptr), kOfxStatOK);
    EXPECT_EQ(filter.instanceData(), nullptr);
    EXPECT_EQ(plugin.call(kOfxActionDestroyInstance, filter.handle(), nullptr, nullptr), kOfxStatErrBadHandle);
}

TEST(Shell, RefusedPropertyWriteWritesTheDiagnosticLine) {
    Host host;
    host.failPropertyWrites(kOfxImageEffectPluginPropGrouping, kOfxStatErrValue);
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    testing::internal::CaptureStderr();
    const OfxStatus status = plugin.describe().status;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kOfxStatErrValue);
    EXPECT_EQ(err, "Brenit Halation property OfxImageEffectPluginPropGrouping returned 11\n");
}

TEST(Shell, TolerantDescriptionWrites) {
    Host host;
    host.failPropertyWrites(kOfxPropPluginDescription, kOfxStatErrUnknown);
    host.failPropertyWrites(kOfxParamPropCanUndo, kOfxStatErrUnsupported);
    host.failPropertyWrites(kOfxPropVersionLabel, kOfxStatErrValue);
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    testing::internal::CaptureStderr();
    EXPECT_EQ(plugin.describe().status, kOfxStatOK);
    EXPECT_EQ(plugin.describeInContext(Context::General).status, kOfxStatOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    Host strict;
    strict.failPropertyWrites(kOfxPropPluginDescription, kOfxStatErrValue);
    Plugin& refused = strict.load(BRENIT_BUNDLE_PATH);
    testing::internal::CaptureStderr();
    EXPECT_EQ(refused.describe().status, kOfxStatErrValue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no diagnostic line for the description";
}

TEST(Shell, StatusAndExceptionConversion) {
    Host host;
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    Instance& inst = plugin.createInstance(Context::Filter);
    // std::exception during render: kOfxStatFailed and the persistent error.
    auto source = inst.clip("Source").setImage(Image({0, 0, 8, 8}));
    source->field = kOfxImageFieldBoth;
    inst.clip("Output").setImage(Image({0, 0, 8, 8}));
    EXPECT_EQ(inst.render(0.0, {0, 0, 8, 8}).status, kOfxStatFailed);
    ASSERT_TRUE(inst.persistentMessage());
    EXPECT_EQ(inst.persistentMessage()->id, "brenit.render");
    EXPECT_EQ(inst.persistentMessage()->type, kOfxMessageError);
    EXPECT_EQ(inst.persistentMessage()->text,
              "Deinterlace the source before processing; fielded frames are unsupported");
    // A failing host call: its status, no message.
    host.clearLogs();
    inst.clip("Source").failImages(kOfxStatErrMemory);
    EXPECT_EQ(inst.render(0.0, {0, 0, 8, 8}).status, kOfxStatErrMemory);
    for (const Message& m : host.messages()) EXPECT_NE(m.kind, Message::Kind::Persistent);
}

// Every action with a null handle, and with suites that fail every call:
// statuses only, never a crash or an exception through the boundary.
TEST(Shell, HostileCallsNeverCrossTheBoundary) {
    const char* actions[] = {kOfxActionDescribe,
                             kOfxImageEffectActionDescribeInContext,
                             kOfxActionCreateInstance,
                             kOfxActionSyncPrivateData,
                             kOfxActionBeginInstanceEdit,
                             kOfxActionEndInstanceChanged,
                             kOfxImageEffectActionRender,
                             kOfxActionInstanceChanged,
                             kOfxImageEffectActionIsIdentity,
                             kOfxImageEffectActionGetRegionOfDefinition,
                             kOfxImageEffectActionGetRegionsOfInterest,
                             kOfxImageEffectActionGetClipPreferences,
                             kOfxImageEffectActionGetOutputColourspace,
                             kOfxActionDestroyInstance};
    Host host;
    Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);
    for (const char* action : actions) EXPECT_NE(plugin.call(action, nullptr, nullptr, nullptr), kOfxStatOK) << action;

    Instance& inst = plugin.createInstance(Context::General);
    ASSERT_EQ(inst.createStatus(), kOfxStatOK);
    const OfxPropertySuiteV1 savedProperties = host.propertySuite();
    const OfxImageEffectSuiteV1 savedEffect = host.effectSuite();
    const OfxParameterSuiteV1 savedParameters = host.parameterSuite();
    OfxPropertySuiteV1& p = host.propertySuite();
    p.propSetPointer = [](OfxPropertySetHandle, const char*, int, void*) { return kOfxStatFailed; };
    p.propSetString = [](OfxPropertySetHandle, const char*, int, const char*) { return kOfxStatFailed; };
    p.propSetDouble = [](OfxPropertySetHandle, const char*, int, double) { return kOfxStatFailed; };
    p.propSetInt = [](OfxPropertySetHandle, const char*, int, int) { return kOfxStatFailed; };
    p.propSetDoubleN = [](OfxPropertySetHandle, const char*, int, const double*) { return kOfxStatFailed; };
    p.propSetIntN = [](OfxPropertySetHandle, const char*, int, const int*) { return kOfxStatFailed; };
    p.propGetPointer = [](OfxPropertySetHandle, const char*, int, void**) { return kOfxStatFailed; };
    p.propGetString = [](OfxPropertySetHandle, const char*, int, char**) { return kOfxStatFailed; };
    p.propGetDouble = [](OfxPropertySetHandle, const char*, int, double*) { return kOfxStatFailed; };
    p.propGetInt = [](OfxPropertySetHandle, const char*, int, int*) { return kOfxStatFailed; };
    p.propGetIntN = [](OfxPropertySetHandle, const char*, int, int*) { return kOfxStatFailed; };
    OfxImageEffectSuiteV1& e = host.effectSuite();
    e.getPropertySet = [](OfxImageEffectHandle, OfxPropertySetHandle*) { return kOfxStatFailed; };
    e.getParamSet = [](OfxImageEffectHandle, OfxParamSetHandle*) { return kOfxStatFailed; };
    e.clipDefine = [](OfxImageEffectHandle, const char*, OfxPropertySetHandle*) { return kOfxStatFailed; };
    e.clipGetHandle = [](OfxImageEffectHandle, const char*, OfxImageClipHandle*, OfxPropertySetHandle*) {
        return kOfxStatFailed;
    };
    e.clipGetPropertySet = [](OfxImageClipHandle, OfxPropertySetHandle*) { return kOfxStatFailed; };
    e.clipGetImage = [](OfxImageClipHandle, OfxTime, const OfxRectD*, OfxPropertySetHandle*) { return kOfxStatFailed; };
    e.clipGetRegionOfDefinition = [](OfxImageClipHandle, OfxTime, OfxRectD*) { return kOfxStatFailed; };
    OfxParameterSuiteV1& q = host.parameterSuite();
    q.paramDefine = [](OfxParamSetHandle, const char*, const char*, OfxPropertySetHandle*) { return kOfxStatFailed; };
    q.paramGetHandle = [](OfxParamSetHandle, const char*, OfxParamHandle*, OfxPropertySetHandle*) {
        return kOfxStatFailed;
    };
    q.paramGetPropertySet = [](OfxParamHandle, OfxPropertySetHandle*) { return kOfxStatFailed; };
    q.paramGetValue = failGet;
    q.paramGetValueAtTime = failGetAt;
    q.paramSetValue = failGet;
    q.paramSetValueAtTime = failGetAt;
    q.paramGetNumKeys = [](OfxParamHandle, unsigned int*) { return kOfxStatFailed; };
    q.paramEditBegin = [](OfxParamSetHandle, const char*) { return kOfxStatFailed; };
    for (const char* action : actions) {
        PropertySet in(&host), out(&host);
        in.setString(kOfxPropName, "apply").setString(kOfxPropChangeReason, kOfxChangeUserEdited);
        const OfxStatus status = plugin.call(action, inst.handle(), in.handle(), out.handle());
        EXPECT_NE(status, kOfxStatErrFatal) << action;
    }
    // The instance survived a destroy the host could not serve; a working host
    // can still free it.
    host.propertySuite() = savedProperties;
    host.effectSuite() = savedEffect;
    host.parameterSuite() = savedParameters;
    EXPECT_EQ(plugin.call(kOfxActionDestroyInstance, inst.handle(), nullptr, nullptr), kOfxStatOK);
}

} // namespace
