// The plug-in: its load and describe actions, the instances it creates, and
// the echo of its own parameter edits.
#include "host/Internal.h"

#include <algorithm>
#include <stdexcept>

namespace brenit::host {

namespace {

// Counts the echoes now nested on this thread. echoPluginEdit raises it and compares it with the
// host's limit, and Plugin::call reads it to mark the actions that run inside an echo. Being
// thread-local, an edit on one thread neither uses up another thread's limit nor marks its
// actions.
thread_local int echoDepth = 0;

// The position in the table is the rank, so a higher number means a fuller style. Both spellings
// map to the same rank: "OfxImageEffectColourManagementCore" and
// "OfxImageEffectPropColourManagementCore" both give 2. Text that matches neither spelling gives
// -1, below None.
int styleRank(const std::string& style) {
    static const char* const names[] = {"None", "Basic", "Core", "Full", "OCIO"};
    for (int rank = 0; rank < 5; ++rank)
        if (style == std::string("OfxImageEffectColourManagement") + names[rank] ||
            style == std::string("OfxImageEffectPropColourManagement") + names[rank])
            return rank;
    return -1;
}

// Inverse of styleRank for one chosen spelling. The rank indexes the table unchecked, so it must
// lie in 0 to 4; a -1 from styleRank has to be raised first.
std::string styleToken(int rank, bool early) {
    static const char* const names[] = {"None", "Basic", "Core", "Full", "OCIO"};
    return std::string(early ? "OfxImageEffectPropColourManagement" : "OfxImageEffectColourManagement") + names[rank];
}

// Properties already in the target but absent from the source stay as they are, and one present in
// both takes the source's type and values.
void copyProps(const PropertySet& from, PropertySet& to) {
    for (const std::string& name : from.names()) {
        const PropertySet::Prop& source = *from.find(name);
        PropertySet::Prop& target = to.create(name, source.type);
        target = source;
        // The assignment above also copied the source's flag; here the host is the one presenting
        // the value, so the copy must not count as written by the plug-in.
        target.byPlugin = false;
    }
}

void presentDescriptor(PropertySet& set, const std::string& path) {
    set.setString(kOfxPropType, kOfxTypeImageEffect);
    set.setString(kOfxPropLabel, "");
    set.setString(kOfxImageEffectPluginPropGrouping, "");
    set.setStrings(kOfxImageEffectPropSupportedContexts, {});
    set.setStrings(kOfxImageEffectPropSupportedPixelDepths, {});
    set.setString(kOfxImageEffectPluginRenderThreadSafety, kOfxImageEffectRenderInstanceSafe);
    set.setInt(kOfxImageEffectPluginPropHostFrameThreading, 1);
    set.setInt(kOfxImageEffectPropSupportsMultiResolution, 1);
    set.setInt(kOfxImageEffectPropSupportsTiles, 1);
    set.setInt(kOfxImageEffectPropTemporalClipAccess, 0);
    set.setInt(kOfxImageEffectPropSupportsMultipleClipDepths, 0);
    set.setInt(kOfxImageEffectPropSupportsMultipleClipPARs, 0);
    set.setStrings(kOfxImageEffectPropClipPreferencesSlaveParam, {});
    set.setString(kOfxPluginPropFilePath, path);
    // Has to come last, since propReset restores the values held at this moment.
    set.markDefaults();
}

} // namespace

// Tells the plug-in about its own parameter edit as the host would, with an instance-changed
// action. Parameters of descriptors have no Instance behind them, so the cast yields null and
// nothing is sent.
void echoPluginEdit(Param& param) {
    auto* instance = dynamic_cast<Instance*>(&param.paramSet().effect());
    if (instance == nullptr || !instance->alive()) return;
    Host& host = instance->host();
    if (!host.echoPluginEdits()) return;
    // The plug-in may write again while handling the echo, which leads back here one level deeper.
    // With a limit of 2, edits at depth 0 and 1 are echoed and one at depth 2 is only noted, which
    // ends the recursion.
    if (echoDepth >= host.echoDepthLimit) {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        host.noteEchoLimit();
        return;
    }
    // A guard object lowers the count on every way out, exceptions included; a missed decrement
    // would use up the limit for later edits on this thread.
    struct Depth {
        Depth() { ++echoDepth; }
        ~Depth() { --echoDepth; }
    } depth;
    // A copy, because name() returns a reference into the parameter and the begin action below
    // runs plug-in code before the name is used.
    const std::string name = param.name();
    instance->beginInstanceChanged(kOfxChangePluginEdited);
    instance->instanceChanged(ChangeArgs{kOfxTypeParameter, name, kOfxChangePluginEdited, instance->time(), {1, 1}});
    instance->endInstanceChanged(kOfxChangePluginEdited);
}

// -------------------------------------------------------------------- Plugin

Plugin::Plugin(Host& host, const OfxPlugin* record, std::string path)
    : host_(host), record_(record), path_(std::move(path)) {}

// The order matters: instances get their destroy action while the plug-in is still loaded, and the
// effects outlive unload because its memory filter follows owner pointers to them. Only then are
// the host's objects freed.
Plugin::~Plugin() {
    for (auto& instance : instances_) retire(*instance);
    if (loaded_) unload();
    instances_.clear();
    contexts_.clear();
    descriptor_.reset();
}

// Runs one action through the plug-in's entry point and logs it. The record is handed over after
// the entry point returns, so an action nested in another through this method is noted before the
// outer one.
OfxStatus Plugin::call(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                       OfxPropertySetHandle outArgs) {
    ActionRecord entry;
    entry.action = action != nullptr ? action : "";
    entry.handle = handle;
    entry.echo = echoDepth > 0;
    // Name and reason are read before the call, so the log shows what was passed in. The lock ends
    // with this block and is not held by this method while plug-in code runs.
    if (const PropertySet* in = propertySet(inArgs)) {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        entry.name = readString(*in, kOfxPropName);
        entry.reason = readString(*in, kOfxPropChangeReason);
    }
    entry.status = record_->mainEntry(action, handle, inArgs, outArgs);
    host_.noteAction(entry);
    return entry.status;
}

void Plugin::setHost() { setHost(host_.record()); }
void Plugin::setHost(OfxHost* record) { record_->setHost(record); }

OfxStatus Plugin::load() {
    const OfxStatus status = call(kOfxActionLoad, nullptr, nullptr, nullptr);
    loaded_ = status == kOfxStatOK;
    return status;
}

// The loaded flag drops whatever status comes back, so the destructor does not send a second
// unload.
OfxStatus Plugin::unload() {
    const OfxStatus status = call(kOfxActionUnload, nullptr, nullptr, nullptr);
    loaded_ = false;
    // Memory of this plug-in's descriptors, or of no effect at all.
    const auto ours = [this](const Effect* owner) { return owner == nullptr || &owner->plugin() == this; };
    // Reclaimed after the action, so memory the plug-in frees while unloading is not reported; an
    // empty text means there is nothing to report.
    if (std::string memory = reclaimMemory(ours); !memory.empty()) reportLeaks(identifier() + " unloaded", {memory});
    return status;
}

std::string Plugin::identifier() const {
    return record_->pluginIdentifier != nullptr ? record_->pluginIdentifier : "plug-in";
}

// Ends an instance without removing it from the list. The destroy action goes out only while the
// instance is alive, so a second call or a failed creation sends none and returns kOfxStatOK;
// handles are reclaimed in either case.
OfxStatus Plugin::retire(Instance& instance) {
    OfxStatus status = kOfxStatOK;
    if (instance.alive_) {
        status = call(kOfxActionDestroyInstance, instance.handle(), nullptr, nullptr);
        instance.alive_ = false;
    }
    reportLeaks(identifier() + " instance destroyed", reclaimHandles(instance));
    return status;
}

// Starts over: the context descriptors were copied from the old base descriptor, so they are
// dropped with their statuses, and references to them or to the old descriptor end here.
Result Plugin::describe() {
    contexts_.clear();
    contextStatus_.clear();
    descriptor_ = std::make_unique<Effect>(*this, true, std::nullopt);
    presentDescriptor(descriptor_->properties(), path_);
    Result result;
    result.status = call(kOfxActionDescribe, descriptor_->handle(), nullptr, nullptr);
    return result;
}

Result Plugin::describeInContext(Context context) {
    if (!descriptor_) describe();
    auto effect = std::make_unique<Effect>(*this, true, context);
    copyProps(descriptor_->properties(), effect->properties());
    // Makes the values copied from the base descriptor the ones propReset restores in this
    // context.
    effect->properties().markDefaults();
    Result result{kOfxStatOK, argSet(host_), nullptr};
    result.inArgs->setString(kOfxImageEffectPropContext, contextToken(context));
    result.status = call(kOfxImageEffectActionDescribeInContext, effect->handle(), result.inArgs->handle(), nullptr);
    // The effect is kept even when the action fails, so the status is stored beside it and
    // describedIn tells the two cases apart.
    contextStatus_[context] = result.status;
    contexts_[context] = std::move(effect);
    return result;
}

Effect& Plugin::descriptor() {
    if (!descriptor_) throw std::runtime_error("plug-in not described");
    return *descriptor_;
}

Effect& Plugin::descriptor(Context context) {
    const auto found = contexts_.find(context);
    if (found == contexts_.end()) throw std::runtime_error(std::string("not described in ") + contextToken(context));
    return *found->second;
}

bool Plugin::describedIn(Context context) const {
    const auto found = contextStatus_.find(context);
    return found != contextStatus_.end() && found->second == kOfxStatOK && contexts_.count(context) != 0;
}

namespace {

// What a colour-managed host writes on a new instance: the lower of its own
// style and the plug-in's, in the host's own spelling, and a shared config.
void negotiateColour(Host& host, Effect& descriptor, Instance& instance) {
    const PropertySet& hostProps = host.properties();
    if (!hostProps.has(kOfxImageEffectPropColourManagementStyle)) return;
    const std::string hostStyle = readString(hostProps, kOfxImageEffectPropColourManagementStyle);
    const bool early = hostStyle.find("PropColourManagement") != std::string::npos;
    const std::string pluginStyle = readString(descriptor.properties(), kOfxImageEffectPropColourManagementStyle);
    // The lower rank wins: a host at Full (3) and a plug-in at Core (2) settle on Core. An unknown
    // style on either side ranks -1 and is raised to 0, None.
    const int rank = std::max(0, std::min(styleRank(hostStyle), styleRank(pluginStyle)));
    PropertySet& props = instance.properties();
    props.setString(kOfxImageEffectPropColourManagementStyle, styleToken(rank, early));
    if (rank == 0) return;
    const PropertySet::Prop* ours = hostProps.find(kOfxImageEffectPropColourManagementAvailableConfigs);
    const PropertySet::Prop* theirs = descriptor.properties().find(kOfxImageEffectPropColourManagementAvailableConfigs);
    // The outer loop follows the host's list, so the first host config that the plug-in also
    // offers wins, whatever the plug-in's order. With no match, neither config property is set
    // here.
    if (ours != nullptr && theirs != nullptr && ours->type == PropType::String && theirs->type == PropType::String)
        for (const std::string& config : ours->strings)
            for (const std::string& offered : theirs->strings)
                if (config == offered) {
                    props.setString(kOfxImageEffectPropColourManagementConfig, config);
                    if (rank == 4) props.setString(kOfxImageEffectPropOCIOConfig, "ocio://default");
                    return;
                }
}

void presentInstance(Instance& instance, Effect& descriptor, Context context) {
    PropertySet& props = instance.properties();
    // Copied first, so that the instance's own type, context and project values below replace what
    // came from the descriptor.
    copyProps(descriptor.properties(), props);
    // The instance carries the host's colour choice, not the plug-in's offer.
    props.erase(kOfxImageEffectPropColourManagementStyle);
    props.erase(kOfxImageEffectPropColourManagementAvailableConfigs);
    props.setString(kOfxPropType, kOfxTypeImageEffectInstance);
    props.setString(kOfxImageEffectPropContext, contextToken(context));
    props.setPointer(kOfxPropInstanceData, nullptr);
    props.setInt(kOfxPropIsInteractive, 0);
    props.setDoubles(kOfxImageEffectPropProjectSize, {1920.0, 1080.0});
    props.setDoubles(kOfxImageEffectPropProjectOffset, {0.0, 0.0});
    props.setDoubles(kOfxImageEffectPropProjectExtent, {1920.0, 1080.0});
    props.setDouble(kOfxImageEffectPropProjectPixelAspectRatio, 1.0);
    props.setDouble(kOfxImageEffectInstancePropEffectDuration, 100.0);
    props.setDouble(kOfxImageEffectPropFrameRate, 24.0);
    for (const auto& source : descriptor.clips()) {
        Clip& clip = instance.defineClip(source->name());
        copyProps(source->properties(), clip.properties());
        PropertySet& c = clip.properties();
        const bool optional = c.getInt(kOfxImageClipPropOptional) != 0;
        const std::vector<std::string> supported = c.getStrings(kOfxImageEffectPropSupportedComponents);
        // An empty list counts as accepting RGBA, which also keeps front() below from being called
        // on an empty vector. A clip listing only alpha and RGB, in that order, gets alpha.
        bool rgba = supported.empty();
        for (const std::string& s : supported) rgba = rgba || s == kOfxImageComponentRGBA;
        // Optional clips start disconnected and required ones connected; a prepare callback can
        // change this before the create action.
        c.setInt(kOfxImageClipPropConnected, optional ? 0 : 1);
        c.setString(kOfxImageEffectPropComponents, rgba ? kOfxImageComponentRGBA : supported.front());
        c.setString(kOfxImageEffectPropPixelDepth, kOfxBitDepthFloat);
        c.setString(kOfxImageEffectPropPreMultiplication, kOfxImageOpaque);
        c.setString(kOfxImageClipPropFieldOrder, kOfxImageFieldNone);
        c.setDouble(kOfxImagePropPixelAspectRatio, 1.0);
        c.setDouble(kOfxImageEffectPropFrameRate, 24.0);
        c.setDoubles(kOfxImageEffectPropFrameRange, {0.0, 100.0});
        c.setInt(kOfxImageClipPropContinuousSamples, 0);
        c.markDefaults();
    }
    instance.params().copyFrom(descriptor.params());
    props.markDefaults();
}

} // namespace

// Describes the plug-in and the context first if needed, and throws when that fails. A failing
// create action does not throw: the instance stays in the list, not alive, with the status in
// createStatus_.
Instance& Plugin::createInstance(Context context, const std::function<void(Instance&)>& prepare) {
    if (!describedIn(context)) {
        if (!descriptor_ && describe().status != kOfxStatOK) throw std::runtime_error("describe failed");
        const OfxStatus status = describeInContext(context).status;
        if (status != kOfxStatOK)
            throw std::runtime_error("describe in context failed with status " + std::to_string(status));
    }
    auto instance = std::make_unique<Instance>(*this, context);
    presentInstance(*instance, descriptor(context), context);
    // Must follow presentInstance, which erases the style property that this step writes.
    negotiateColour(host_, *descriptor_, *instance);
    // The caller's last chance to adjust the instance before the plug-in sees it.
    if (prepare) prepare(*instance);
    // The reference stays valid after the move, since only the owning pointer moves and not the
    // instance.
    Instance& created = *instance;
    instances_.push_back(std::move(instance));
    created.createStatus_ = call(kOfxActionCreateInstance, created.handle(), nullptr, nullptr);
    created.alive_ = created.createStatus_ == kOfxStatOK;
    return created;
}

// The destroy action runs while the object still exists; erasing the list entry then frees it, so
// the caller's reference is dead on return.
OfxStatus Plugin::destroyInstance(Instance& instance) {
    const OfxStatus status = retire(instance);
    for (auto it = instances_.begin(); it != instances_.end(); ++it)
        if (it->get() == &instance) {
            instances_.erase(it);
            break;
        }
    return status;
}

} // namespace brenit::host
