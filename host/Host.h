// A minimal in-process OFX image-effect host for tests and the command-line
// renderer. It opens a bundle with the system's loader, hands over its host record and
// drives the plug-in only through its exported entry points and the four
// suites (property 1, image effect 1, parameter 1, message 2), all on real
// data that a test can inspect and bend into the shape of another host.
//
//     brenit::host::Host host;
//     host.setColourManagement(kOfxImageEffectColourManagementFull, {kOfxConfigIdentifier});
//     Plugin& plugin = host.load(BRENIT_BUNDLE_PATH);          // open, setHost, load action
//     plugin.describe();
//     plugin.describeInContext(Context::General);
//     Param& amount = plugin.descriptor(Context::General).param("amount");  // what was described
//     Instance& inst = plugin.createInstance(Context::General);
//     inst.param("amount").setDouble(1.2);
//     inst.param("amount").setKey(10.0, 0.0);                   // animated from here on
//     auto source = inst.clip("Source").setImage(0.0, Image({0, 0, 64, 32}));
//     auto output = inst.clip("Output").setImage(0.0, Image({0, 0, 64, 32}));
//     source->fill({0.5f, 0.5f, 0.5f, 1.0f});
//     inst.setAbortCallback([](long polls) { return polls > 3; });  // optional
//     Result r = inst.render(0.0, {0, 0, 64, 32});
//     EXPECT_EQ(r.status, kOfxStatOK);
//     float red = output->pixel(3, 4)[0];
//     for (const Message& m : host.messages()) ...
//
// Property reads of a missing name or of the wrong type answer
// kOfxStatErrUnknown, an index past the end kOfxStatErrBadIndex, as the
// reference host does. Handles are checked: a null, foreign or released handle
// answers kOfxStatErrBadHandle. Suite calls lock one host-wide mutex, so
// several renders of one instance may run on different threads; the mutex is
// never held while the plug-in runs.
//
// Every plug-in write to an instance parameter (after its create action) is
// reported back as a plug-in-edited instance change, as real hosts do; writes
// are logged per parameter set with the edit block they fell in. Host::attach
// takes an in-process plug-in record, for testing the host itself.
//
// One Host at a time per bundle: the plug-in keeps the last host record it
// was given. Bundles stay loaded for the life of the process.
#pragma once

#include "host/Params.h"
#include "host/Properties.h"
#include "ofx/Ofx.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenit::host {

enum class Context { Filter, General };
const char* contextToken(Context context);

class Host;
class Plugin;
class Effect;
class Instance;

// -------------------------------------------------------------------- images

// A float image in memory, bottom row first in OFX coordinates. A negative
// rowBytes stores rows top-down; |rowBytes| beyond the packed width pads each
// row with a guard pattern that paddingIntact() checks.
class Image {
public:
    Image(OfxRectI bounds, int components = 4, int rowBytes = 0);

    OfxRectI bounds() const { return bounds_; }
    int components() const { return components_; }
    int rowBytes() const { return rowBytes_; }
    void* data() { return data_; } // pixel (bounds.x1, bounds.y1)
    float* pixel(int x, int y);    // null outside the bounds
    const float* pixel(int x, int y) const;
    void fill(const std::array<float, 4>& value);
    void fill(const std::function<std::array<float, 4>(int x, int y)>& value);
    bool paddingIntact() const;

    // What the host reports for the image; hostile values welcome.
    std::string pixelDepth = kOfxBitDepthFloat;
    std::string componentsToken; // empty: from components()
    std::string field = kOfxImageFieldNone;
    std::optional<std::string> premultiplication; // empty: the clip's
    double pixelAspect = 1.0;
    enum class Rod { Bounds, Custom, Unsupported, Malformed, Fail };
    Rod rodMode = Rod::Bounds;
    OfxRectI rod{0, 0, 0, 0};               // for Custom
    OfxStatus rodStatus = kOfxStatErrValue; // for Fail

private:
    OfxRectI bounds_;
    int components_;
    int rowBytes_;
    std::vector<unsigned char> storage_;
    unsigned char* data_ = nullptr;
    std::size_t packedBytes() const;
    std::size_t rowOffset(int row) const; // byte offset of a row within storage
};

// --------------------------------------------------------------------- clips

class Clip : public Object {
public:
    Clip(Effect& effect, const std::string& name);
    ~Clip() override; // releases images the plug-in never gave back
    OfxImageClipHandle handle() const;
    const std::string& name() const { return name_; }
    Effect& effect() const { return effect_; }
    PropertySet& properties() { return props_; }

    bool connected() const;
    Clip& setConnected(bool connected);
    Clip& setColourspace(const std::string& colourspace);
    Clip& setPremultiplication(const std::string& token);
    Clip& setFieldOrder(const std::string& token);
    Clip& setPixelAspect(double aspect);

    // Region of definition in canonical coordinates: as set, else the bounds of
    // the image at that time, else empty. failRegionOfDefinition makes the
    // suite call answer a status instead.
    Clip& setRegionOfDefinition(OfxRectD rod);
    Clip& failRegionOfDefinition(OfxStatus status);
    OfxStatus regionOfDefinition(double time, OfxRectD& rod) const;

    // Images by time; an image set without a time serves every time.
    std::shared_ptr<Image> setImage(double time, Image image);
    std::shared_ptr<Image> setImage(Image image);
    std::shared_ptr<Image> setImage(double time, std::shared_ptr<Image> image);
    std::shared_ptr<Image> image(double time) const;
    void clearImages();
    Clip& failImages(OfxStatus status); // clipGetImage answers the status
    int imagesFetched() const { return fetched_.load(); }
    int imagesOutstanding() const { return fetched_.load() - released_.load(); }
    std::optional<OfxRectD> lastRequestedRegion() const;

    // Suite side.
    OfxStatus fetch(double time, const OfxRectD* region, OfxPropertySetHandle* out);
    void noteRelease() { ++released_; }

private:
    Effect& effect_;
    std::string name_;
    PropertySet props_;
    std::optional<OfxRectD> rod_;
    OfxStatus rodStatus_ = kOfxStatOK;
    OfxStatus imageStatus_ = kOfxStatOK;
    std::map<double, std::shared_ptr<Image>> images_;
    std::shared_ptr<Image> anyTime_;
    std::atomic<int> fetched_{0};
    std::atomic<int> released_{0};
    std::optional<OfxRectD> lastRegion_;
};

// ------------------------------------------------------------------- effects

// Everything an action returns: its status and its argument sets.
struct Result {
    OfxStatus status = kOfxStatOK;
    std::shared_ptr<PropertySet> inArgs;
    std::shared_ptr<PropertySet> outArgs;
    const PropertySet& out() const { return *outArgs; }
};

struct Message {
    enum class Kind { Message, Persistent, Clear };
    Kind kind = Kind::Message;
    const void* handle = nullptr;
    std::string type;
    std::string id;
    std::string text;
};

// An effect descriptor (describe, describe in context) or, through Instance,
// an effect instance: its property set, parameter set and clips.
class Effect : public Object {
public:
    Effect(Plugin& plugin, bool descriptor, std::optional<Context> context);
    ~Effect() override;
    OfxImageEffectHandle handle() const;
    Plugin& plugin() const { return plugin_; }
    Host& host() const;
    bool isDescriptor() const { return descriptor_; }
    std::optional<Context> context() const { return context_; }

    PropertySet& properties() { return props_; }
    ParamSet& params() { return params_; }
    Param& param(const std::string& name) { return params_.param(name); }
    Clip& clip(const std::string& name); // throws when missing
    Clip* findClip(const std::string& name);
    const std::vector<std::unique_ptr<Clip>>& clips() const { return clips_; }
    std::vector<std::string> clipNames() const;
    Clip& defineClip(const std::string& name);
    void removeClip(const std::string& name);

private:
    Plugin& plugin_;
    bool descriptor_;
    std::optional<Context> context_;
    PropertySet props_;
    ParamSet params_;
    std::vector<std::unique_ptr<Clip>> clips_;
};

struct RenderArgs {
    double time = 0.0;
    OfxRectI window{0, 0, 0, 0};
    OfxPointD scale{1.0, 1.0};
    std::string field = kOfxImageFieldNone;
    std::optional<int> metal; // OfxImageEffectPropMetalEnabled, absent unless set
    int sequential = 0;
    int interactive = 0;
    int draft = 0;
};

struct ChangeArgs {
    std::string type = kOfxTypeParameter;
    std::string name;
    std::string reason = kOfxChangeUserEdited;
    double time = 0.0;
    OfxPointD scale{1.0, 1.0};
};

class Instance : public Effect {
public:
    Instance(Plugin& plugin, Context context);
    ~Instance() override;

    OfxStatus createStatus() const { return createStatus_; }
    bool alive() const { return alive_; } // created and not destroyed
    void* instanceData();

    // The timeline time used by paramGetValue and paramSetValue.
    void setTime(double time) { time_ = time; }
    double time() const { return time_; }

    // Abort: a flag, or a callback told the number of polls so far (1 first).
    void setAborted(bool aborted) { aborted_ = aborted; }
    void setAbortCallback(std::function<bool(long polls)> callback);
    long abortPolls() const { return polls_.load(); }
    int pollAbort();

    // The current persistent message, and how often the plug-in cleared one.
    std::optional<Message> persistentMessage() const;
    int persistentClears() const { return clears_; }
    void notePersistent(std::optional<Message> message);

    // Actions.
    OfxStatus beginInstanceEdit();
    OfxStatus endInstanceEdit();
    OfxStatus beginInstanceChanged(const std::string& reason = kOfxChangeUserEdited);
    OfxStatus endInstanceChanged(const std::string& reason = kOfxChangeUserEdited);
    Result instanceChanged(const ChangeArgs& args);
    // A whole host change: begin, changed, end; returns the changed status.
    OfxStatus changed(const std::string& name, const std::string& reason = kOfxChangeUserEdited, double time = 0.0,
                      const std::string& type = kOfxTypeParameter);
    // Sets a value as the user would (no echo of its own) and reports the change.
    OfxStatus userSetDouble(const std::string& name, double value);
    OfxStatus userSetInt(const std::string& name, int value);
    OfxStatus pressButton(const std::string& name);
    OfxStatus syncPrivateData();
    OfxStatus purgeCaches();
    Result render(const RenderArgs& args);
    Result render(double time, OfxRectI window, OfxPointD scale = {1.0, 1.0}, std::optional<int> metal = {});
    Result beginSequenceRender(double first, double last, OfxPointD scale = {1.0, 1.0});
    Result endSequenceRender(double first, double last, OfxPointD scale = {1.0, 1.0});
    Result isIdentity(double time, OfxRectI window, OfxPointD scale = {1.0, 1.0});
    Result regionOfDefinition(double time, OfxPointD scale = {1.0, 1.0});
    Result regionsOfInterest(double time, OfxRectD region, OfxPointD scale = {1.0, 1.0});
    Result clipPreferences();
    Result outputColourspace(const std::vector<std::string>& preferred = {});

private:
    friend class Plugin;
    OfxStatus createStatus_ = kOfxStatFailed;
    bool alive_ = false;
    double time_ = 0.0;
    std::atomic<bool> aborted_{false};
    std::atomic<long> polls_{0};
    std::function<bool(long)> abortCallback_;
    std::optional<Message> persistent_;
    int clears_ = 0;
    Result simple(const char* action);
};

// ------------------------------------------------------------------- plug-in

struct ActionRecord {
    std::string action;
    const void* handle = nullptr;
    std::string name;   // instance changed: the changed object
    std::string reason; // instance changed and its brackets
    OfxStatus status = kOfxStatOK;
    bool echo = false; // sent by the host after a plug-in write
};

class Plugin {
public:
    Plugin(Host& host, const OfxPlugin* record, std::string path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    Host& host() const { return host_; }
    const OfxPlugin& record() const { return *record_; }
    const std::string& path() const { return path_; }

    // The raw entry point, logged; any handle and argument sets.
    OfxStatus call(const char* action, const void* handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);
    void setHost();                // our host record
    void setHost(OfxHost* record); // any record, null included

    OfxStatus load();
    OfxStatus unload();
    bool loaded() const { return loaded_; }
    Result describe();
    Result describeInContext(Context context);
    Effect& descriptor();                // the describe descriptor
    Effect& descriptor(Context context); // throws unless described in that context
    bool describedIn(Context context) const;

    // Builds clips and parameters from the context's descriptors (describing
    // first when needed), runs prepare (to bend the instance before the plug-in
    // sees it), then the create action. The instance is kept even when the
    // action fails; see createStatus().
    Instance& createInstance(Context context, const std::function<void(Instance&)>& prepare = {});
    OfxStatus destroyInstance(Instance& instance);
    const std::vector<std::unique_ptr<Instance>>& instances() const { return instances_; }

private:
    Host& host_;
    const OfxPlugin* record_;
    std::string path_;
    bool loaded_ = false;
    std::unique_ptr<Effect> descriptor_;
    std::map<Context, std::unique_ptr<Effect>> contexts_;
    std::map<Context, OfxStatus> contextStatus_;
    std::vector<std::unique_ptr<Instance>> instances_;
    // The destroy action when alive, then the report of what it still holds.
    OfxStatus retire(Instance& instance);
    std::string identifier() const;
};

// ------------------------------------------------------------------ loading

// The system's loader (dlopen, or LoadLibraryW with the UTF-8 path as UTF-16):
// openLibrary throws std::runtime_error with the system's reason, and
// librarySymbol answers null for a missing name.
void* openLibrary(const std::string& path);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

// ------------------------------------------------------------------- leaks

// Every image the plug-in fetched and never released, and every block of
// image memory it never freed, found when an instance was destroyed (and, for
// memory allocated without an instance, when the plug-in unloaded): one line
// each for the whole process, oldest first. The host takes such handles back
// once reported. The tests fail on any report (tests/host_leaks.cpp).
std::vector<std::string> leakReports();
std::vector<std::string> takeLeakReports(); // and forgets them

// ---------------------------------------------------------------------- host

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // openLibrary, both entry points, API check, setHost, load action.
    // Throws std::runtime_error on any failure, the load status included.
    Plugin& load(const std::string& path, int index = 0);
    // The same without setHost and the load action.
    Plugin& open(const std::string& path, int index = 0);
    int pluginCount(const std::string& path);
    // A plug-in record living in this process (a test double), unchecked.
    Plugin& attach(const OfxPlugin& record, const std::string& path = "");

    OfxHost* record() { return &record_; }
    PropertySet& properties() { return props_; }

    // Colour management as the host presents it; a style without "Prop" or
    // with it (early 1.5 hosts) is written as given. clear removes both.
    Host& setColourManagement(const std::string& style, const std::vector<std::string>& configs);
    Host& clearColourManagement();

    // Suites handed out by fetchSuite; members may be nulled by tests.
    OfxPropertySuiteV1& propertySuite() { return propertySuite_; }
    OfxImageEffectSuiteV1& effectSuite() { return effectSuite_; }
    OfxParameterSuiteV1& parameterSuite() { return parameterSuite_; }
    OfxMessageSuiteV2& messageSuite() { return messageSuite_; }
    void provideSuite(const std::string& name, int version, bool provided);
    const std::vector<std::pair<std::string, int>>& suiteRequests() const { return suiteRequests_; }
    const void* fetchSuite(const char* name, int version);

    // Plug-in property writes (or reads) of the name fail with the status on
    // every property set of this host.
    void failPropertyWrites(const std::string& name, OfxStatus status) { failWrites_[name] = status; }
    void failPropertyReads(const std::string& name, OfxStatus status) { failReads_[name] = status; }
    void clearPropertyFailures();
    // Any image-effect or parameter suite function, by its member name (for
    // example "paramDefine", "clipGetHandle", "paramEditBegin"), answers the
    // status; with a name, only for calls about that clip or parameter.
    void failSuiteCall(const std::string& function, OfxStatus status, const std::string& name = "");
    void clearSuiteFailures() { failCalls_.clear(); }
    OfxStatus suiteFailure(const std::string& function, const std::string& name = "") const;
    std::optional<OfxStatus> writeFailure(const std::string& name) const;
    std::optional<OfxStatus> readFailure(const std::string& name) const;

    // After a plug-in parameter write the host reports it back (begin, changed,
    // end; reason OfxChangePluginEdited), as real hosts do. Nesting stops at
    // echoDepthLimit; echoLimitHits counts the refusals.
    void setEchoPluginEdits(bool echo) { echo_ = echo; }
    bool echoPluginEdits() const { return echo_; }
    int echoDepthLimit = 8;
    int echoLimitHits() const { return echoLimitHits_; }
    void noteEchoLimit() { ++echoLimitHits_; }

    // Answer of message() to a question.
    OfxStatus questionReply = kOfxStatReplyYes;

    std::vector<Message> messages() const;
    std::vector<ActionRecord> actions() const;
    void clearLogs();
    void noteMessage(Message message);
    void noteAction(ActionRecord record);

    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

private:
    PropertySet props_;
    OfxHost record_;
    OfxPropertySuiteV1 propertySuite_;
    OfxImageEffectSuiteV1 effectSuite_;
    OfxParameterSuiteV1 parameterSuite_;
    OfxMessageSuiteV2 messageSuite_;
    OfxMessageSuiteV1 messageSuiteV1_;
    std::map<std::pair<std::string, int>, bool> provided_;
    std::vector<std::pair<std::string, int>> suiteRequests_;
    std::map<std::string, OfxStatus> failWrites_;
    std::map<std::string, OfxStatus> failReads_;
    std::map<std::pair<std::string, std::string>, OfxStatus> failCalls_;
    bool echo_ = true;
    int echoLimitHits_ = 0;
    std::vector<Message> messages_;
    std::vector<ActionRecord> actions_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
};

} // namespace brenit::host
