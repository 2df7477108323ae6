// Bundle loading, effects and instances with their actions, the message
// suite and the host record.
#include "host/Internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace brenit::host {

namespace {

Host* activeHost = nullptr; // receives messages sent without a handle
thread_local int echoDepth = 0;

int styleRank(const std::string& style) {
    static const char* const names[] = {"None", "Basic", "Core", "Full", "OCIO"};
    for (int rank = 0; rank < 5; ++rank)
        if (style == std::string("OfxImageEffectColourManagement") + names[rank] ||
            style == std::string("OfxImageEffectPropColourManagement") + names[rank])
            return rank;
    return -1;
}

std::string styleToken(int rank, bool early) {
    static const char* const names[] = {"None", "Basic", "Core", "Full", "OCIO"};
    return std::string(early ? "OfxImageEffectPropColourManagement" : "OfxImageEffectColourManagement") + names[rank];
}

std::string readString(const PropertySet& set, const char* name) {
    const PropertySet::Prop* prop = set.find(name);
    return prop != nullptr && prop->type == PropType::String && !prop->strings.empty() ? prop->strings[0] : "";
}

void copyProps(const PropertySet& from, PropertySet& to) {
    for (const std::string& name : from.names()) {
        const PropertySet::Prop& source = *from.find(name);
        PropertySet::Prop& target = to.create(name, source.type);
        target = source;
        target.byPlugin = false;
    }
}

std::shared_ptr<PropertySet> argSet(Host& host) { return std::make_shared<PropertySet>(&host); }

const void* fetchSuiteEntry(OfxPropertySetHandle hostProps, const char* name, int version) {
    PropertySet* set = propertySet(hostProps);
    if (set == nullptr || set->host() == nullptr || name == nullptr) return nullptr;
    return set->host()->fetchSuite(name, version);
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
    set.markDefaults();
}

// ------------------------------------------------------------ message suite

std::string format(const char* text, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, text, copy);
    va_end(copy);
    if (n <= 0) return "";
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), text, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Instance* instanceOf(const void* handle) {
    return dynamic_cast<Instance*>(effectOf(static_cast<OfxImageEffectHandle>(const_cast<void*>(handle))));
}

OfxStatus post(Message::Kind kind, void* handle, const char* type, const char* id, const char* text, va_list args) {
    return guarded([&]() -> OfxStatus {
        Effect* effect = effectOf(static_cast<OfxImageEffectHandle>(handle));
        if (handle != nullptr && effect == nullptr) return kOfxStatErrBadHandle;
        if (text == nullptr) return kOfxStatErrValue;
        Host* host = effect != nullptr ? &effect->host() : activeHost;
        Message message{kind, handle, type != nullptr ? type : "", id != nullptr ? id : "", format(text, args)};
        if (kind == Message::Kind::Persistent) {
            Instance* instance = instanceOf(handle);
            if (instance == nullptr) return kOfxStatErrBadHandle;
            instance->notePersistent(message);
        }
        if (host != nullptr) host->noteMessage(message);
        if (kind == Message::Kind::Message && type != nullptr && std::strcmp(type, kOfxMessageQuestion) == 0)
            return host != nullptr ? host->questionReply : kOfxStatReplyYes;
        return kOfxStatOK;
    });
}

OfxStatus message(void* handle, const char* type, const char* id, const char* text, ...) {
    va_list args;
    va_start(args, text);
    const OfxStatus status = post(Message::Kind::Message, handle, type, id, text, args);
    va_end(args);
    return status;
}

OfxStatus setPersistentMessage(void* handle, const char* type, const char* id, const char* text, ...) {
    va_list args;
    va_start(args, text);
    const OfxStatus status = post(Message::Kind::Persistent, handle, type, id, text, args);
    va_end(args);
    return status;
}

OfxStatus clearPersistentMessage(void* handle) {
    return guarded([&]() -> OfxStatus {
        Instance* instance = instanceOf(handle);
        if (instance == nullptr) return kOfxStatErrBadHandle;
        instance->notePersistent(std::nullopt);
        instance->host().noteMessage(Message{Message::Kind::Clear, handle, "", "", ""});
        return kOfxStatOK;
    });
}

} // namespace

OfxMessageSuiteV2 makeMessageSuite() {
    return OfxMessageSuiteV2{message, setPersistentMessage, clearPersistentMessage};
}

const char* contextToken(Context context) {
    return context == Context::Filter ? kOfxImageEffectContextFilter : kOfxImageEffectContextGeneral;
}

void presentHost(PropertySet& set) {
    set.setString(kOfxPropType, kOfxTypeImageEffectHost);
    set.setString(kOfxPropName, "uk.brenit.testhost");
    set.setString(kOfxPropLabel, "Brenit test host");
    set.setInts(kOfxPropVersion, {1, 5, 0});
    set.setString(kOfxPropVersionLabel, "1.5");
    set.setInt("OfxImageEffectHostPropIsBackground", 0);
    set.setInt("OfxImageEffectPropSupportsOverlays", 0);
    set.setInt(kOfxImageEffectPropSupportsMultiResolution, 1);
    set.setInt(kOfxImageEffectPropSupportsTiles, 1);
    set.setInt(kOfxImageEffectPropTemporalClipAccess, 1);
    set.setStrings(kOfxImageEffectPropSupportedComponents, {kOfxImageComponentRGBA, kOfxImageComponentAlpha});
    set.setStrings(kOfxImageEffectPropSupportedContexts, {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
    set.setStrings(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthFloat});
    set.setInt(kOfxImageEffectPropSupportsMultipleClipDepths, 0);
    set.setInt(kOfxImageEffectPropSupportsMultipleClipPARs, 0);
    set.setInt("OfxImageEffectPropSetableFrameRate", 0);
    set.setInt("OfxImageEffectPropSetableFielding", 0);
    set.setInt("OfxParamHostPropSupportsCustomAnimation", 0);
    set.setInt("OfxParamHostPropSupportsStringAnimation", 0);
    set.setInt("OfxParamHostPropSupportsChoiceAnimation", 0);
    set.setInt("OfxParamHostPropSupportsBooleanAnimation", 0);
    set.setInt("OfxParamHostPropSupportsCustomInteract", 0);
    set.setInt("OfxParamHostPropMaxParameters", -1);
    set.setInt("OfxParamHostPropMaxPages", 0);
    set.setInts("OfxParamHostPropPageRowColumnCount", {0, 0});
    set.markDefaults();
}

void echoPluginEdit(Param& param) {
    auto* instance = dynamic_cast<Instance*>(&param.paramSet().effect());
    if (instance == nullptr || !instance->alive()) return;
    Host& host = instance->host();
    if (!host.echoPluginEdits()) return;
    if (echoDepth >= host.echoDepthLimit) {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        host.noteEchoLimit();
        return;
    }
    struct Depth {
        Depth() { ++echoDepth; }
        ~Depth() { --echoDepth; }
    } depth;
    const std::string name = param.name();
    instance->beginInstanceChanged(kOfxChangePluginEdited);
    instance->instanceChanged(ChangeArgs{kOfxTypeParameter, name, kOfxChangePluginEdited, instance->time(), {1, 1}});
    instance->endInstanceChanged(kOfxChangePluginEdited);
}

// -------------------------------------------------------------------- Effect

Effect::Effect(Plugin& plugin, bool descriptor, std::optional<Context> context)
    : Object(Kind::Effect), plugin_(plugin), descriptor_(descriptor), context_(context), props_(&plugin.host()),
      params_(*this) {}

Effect::~Effect() { clips_.clear(); }

OfxImageEffectHandle Effect::handle() const {
    return reinterpret_cast<OfxImageEffectHandle>(const_cast<Object*>(static_cast<const Object*>(this)));
}

Host& Effect::host() const { return plugin_.host(); }

Clip* Effect::findClip(const std::string& name) {
    for (auto& clip : clips_)
        if (clip->name() == name) return clip.get();
    return nullptr;
}

Clip& Effect::clip(const std::string& name) {
    Clip* clip = findClip(name);
    if (clip == nullptr) throw std::runtime_error("no clip " + name);
    return *clip;
}

std::vector<std::string> Effect::clipNames() const {
    std::vector<std::string> out;
    for (const auto& clip : clips_) out.push_back(clip->name());
    return out;
}

Clip& Effect::defineClip(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    clips_.push_back(std::make_unique<Clip>(*this, name));
    return *clips_.back();
}

void Effect::removeClip(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    for (auto it = clips_.begin(); it != clips_.end(); ++it)
        if ((*it)->name() == name) {
            clips_.erase(it);
            return;
        }
}

// ------------------------------------------------------------------ Instance

Instance::Instance(Plugin& plugin, Context context) : Effect(plugin, false, context) {}

Instance::~Instance() = default;

void* Instance::instanceData() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    const PropertySet::Prop* prop = properties().find(kOfxPropInstanceData);
    return prop != nullptr && prop->type == PropType::Pointer && !prop->pointers.empty() ? prop->pointers[0] : nullptr;
}

void Instance::setAbortCallback(std::function<bool(long polls)> callback) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    abortCallback_ = std::move(callback);
}

int Instance::pollAbort() {
    const long polls = ++polls_;
    if (aborted_.load()) return 1;
    std::function<bool(long)> callback;
    {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        callback = abortCallback_;
    }
    return callback && callback(polls) ? 1 : 0;
}

std::optional<Message> Instance::persistentMessage() const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return persistent_;
}

void Instance::notePersistent(std::optional<Message> message) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    if (!message) ++clears_;
    persistent_ = std::move(message);
}

Result Instance::simple(const char* action) {
    Result result;
    result.status = plugin().call(action, handle(), nullptr, nullptr);
    return result;
}

OfxStatus Instance::beginInstanceEdit() { return simple(kOfxActionBeginInstanceEdit).status; }
OfxStatus Instance::endInstanceEdit() { return simple(kOfxActionEndInstanceEdit).status; }
OfxStatus Instance::syncPrivateData() { return simple(kOfxActionSyncPrivateData).status; }
OfxStatus Instance::purgeCaches() { return simple(kOfxActionPurgeCaches).status; }

OfxStatus Instance::beginInstanceChanged(const std::string& reason) {
    auto in = argSet(host());
    in->setString(kOfxPropChangeReason, reason);
    return plugin().call(kOfxActionBeginInstanceChanged, handle(), in->handle(), nullptr);
}

OfxStatus Instance::endInstanceChanged(const std::string& reason) {
    auto in = argSet(host());
    in->setString(kOfxPropChangeReason, reason);
    return plugin().call(kOfxActionEndInstanceChanged, handle(), in->handle(), nullptr);
}

Result Instance::instanceChanged(const ChangeArgs& args) {
    Result result{kOfxStatOK, argSet(host()), argSet(host())};
    result.inArgs->setString(kOfxPropType, args.type);
    result.inArgs->setString(kOfxPropName, args.name);
    result.inArgs->setString(kOfxPropChangeReason, args.reason);
    result.inArgs->setDouble(kOfxPropTime, args.time);
    result.inArgs->setDoubles(kOfxImageEffectPropRenderScale, {args.scale.x, args.scale.y});
    result.status = plugin().call(kOfxActionInstanceChanged, handle(), result.inArgs->handle(), nullptr);
    return result;
}

OfxStatus Instance::changed(const std::string& name, const std::string& reason, double time, const std::string& type) {
    beginInstanceChanged(reason);
    const OfxStatus status = instanceChanged(ChangeArgs{type, name, reason, time, {1.0, 1.0}}).status;
    endInstanceChanged(reason);
    return status;
}

OfxStatus Instance::userSetDouble(const std::string& name, double value) {
    param(name).setDouble(value);
    return changed(name, kOfxChangeUserEdited, time_);
}

OfxStatus Instance::userSetInt(const std::string& name, int value) {
    param(name).setInt(value);
    return changed(name, kOfxChangeUserEdited, time_);
}

OfxStatus Instance::pressButton(const std::string& name) { return changed(name, kOfxChangeUserEdited, time_); }

Result Instance::render(const RenderArgs& args) {
    Result result{kOfxStatOK, argSet(host()), argSet(host())};
    PropertySet& in = *result.inArgs;
    in.setDouble(kOfxPropTime, args.time);
    in.setString(kOfxImageEffectPropFieldToRender, args.field);
    in.setInts(kOfxImageEffectPropRenderWindow, {args.window.x1, args.window.y1, args.window.x2, args.window.y2});
    in.setDoubles(kOfxImageEffectPropRenderScale, {args.scale.x, args.scale.y});
    in.setInt(kOfxImageEffectPropSequentialRenderStatus, args.sequential);
    in.setInt(kOfxImageEffectPropInteractiveRenderStatus, args.interactive);
    in.setInt(kOfxImageEffectPropRenderQualityDraft, args.draft);
    if (args.metal) in.setInt(kOfxImageEffectPropMetalEnabled, *args.metal);
    result.status = plugin().call(kOfxImageEffectActionRender, handle(), in.handle(), result.outArgs->handle());
    return result;
}

Result Instance::render(double time, OfxRectI window, OfxPointD scale, std::optional<int> metal) {
    RenderArgs args;
    args.time = time;
    args.window = window;
    args.scale = scale;
    args.metal = metal;
    return render(args);
}

namespace {

Result sequence(Instance& instance, const char* action, double first, double last, OfxPointD scale) {
    Result result{kOfxStatOK, argSet(instance.host()), argSet(instance.host())};
    PropertySet& in = *result.inArgs;
    in.setDoubles(kOfxImageEffectPropFrameRange, {first, last});
    in.setDouble(kOfxImageEffectPropFrameStep, 1.0);
    in.setInt(kOfxPropIsInteractive, 0);
    in.setDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    in.setInt(kOfxImageEffectPropSequentialRenderStatus, 0);
    in.setInt(kOfxImageEffectPropInteractiveRenderStatus, 0);
    result.status = instance.plugin().call(action, instance.handle(), in.handle(), result.outArgs->handle());
    return result;
}

// The source clip's region of definition, as the host's default answer.
OfxRectD defaultRegion(Instance& instance, double time) {
    OfxRectD rod{0.0, 0.0, 0.0, 0.0};
    if (Clip* source = instance.findClip(kOfxImageEffectSimpleSourceClipName)) source->regionOfDefinition(time, rod);
    return rod;
}

} // namespace

Result Instance::beginSequenceRender(double first, double last, OfxPointD scale) {
    return sequence(*this, kOfxImageEffectActionBeginSequenceRender, first, last, scale);
}

Result Instance::endSequenceRender(double first, double last, OfxPointD scale) {
    return sequence(*this, kOfxImageEffectActionEndSequenceRender, first, last, scale);
}

Result Instance::isIdentity(double time, OfxRectI window, OfxPointD scale) {
    Result result{kOfxStatOK, argSet(host()), argSet(host())};
    result.inArgs->setDouble(kOfxPropTime, time);
    result.inArgs->setString(kOfxImageEffectPropFieldToRender, kOfxImageFieldNone);
    result.inArgs->setInts(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2});
    result.inArgs->setDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    result.outArgs->setString(kOfxPropName, "");
    result.outArgs->setDouble(kOfxPropTime, time);
    result.status =
        plugin().call(kOfxImageEffectActionIsIdentity, handle(), result.inArgs->handle(), result.outArgs->handle());
    return result;
}

Result Instance::regionOfDefinition(double time, OfxPointD scale) {
    Result result{kOfxStatOK, argSet(host()), argSet(host())};
    result.inArgs->setDouble(kOfxPropTime, time);
    result.inArgs->setDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    const OfxRectD rod = defaultRegion(*this, time);
    result.outArgs->setDoubles(kOfxImageEffectPropRegionOfDefinition, {rod.x1, rod.y1, rod.x2, rod.y2});
    result.status = plugin().call(kOfxImageEffectActionGetRegionOfDefinition, handle(), result.inArgs->handle(),
                                  result.outArgs->handle());
    return result;
}

Result Instance::regionsOfInterest(double time, OfxRectD region, OfxPointD scale) {
    Result result{kOfxStatOK, argSet(host()), argSet(host())};
    result.inArgs->setDouble(kOfxPropTime, time);
    result.inArgs->setDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    result.inArgs->setDoubles(kOfxImageEffectPropRegionOfInterest, {region.x1, region.y1, region.x2, region.y2});
    for (const auto& clip : clips())
        if (clip->name() != kOfxImageEffectOutputClipName)
            result.outArgs->setDoubles("OfxImageClipPropRoI_" + clip->name(),
                                       {region.x1, region.y1, region.x2, region.y2});
    result.status = plugin().call(kOfxImageEffectActionGetRegionsOfInterest, handle(), result.inArgs->handle(),
                                  result.outArgs->handle());
    return result;
}

Result Instance::clipPreferences() {
    Result result{kOfxStatOK, argSet(host()), argSet(host())};
    PropertySet& out = *result.outArgs;
    const bool colourManaged = host().properties().has(kOfxImageEffectPropColourManagementStyle);
    std::string premult = kOfxImageOpaque;
    for (const auto& clip : clips()) {
        const std::string components = readString(clip->properties(), kOfxImageEffectPropComponents);
        out.setString("OfxImageClipPropComponents_" + clip->name(),
                      components.empty() ? kOfxImageComponentRGBA : components);
        out.setString("OfxImageClipPropDepth_" + clip->name(), kOfxBitDepthFloat);
        out.setDouble("OfxImageClipPropPAR_" + clip->name(), 1.0);
        const bool input = clip->name() != kOfxImageEffectOutputClipName;
        const bool mask =
            clip->properties().has(kOfxImageClipPropIsMask) && clip->properties().getInt(kOfxImageClipPropIsMask) != 0;
        if (colourManaged && input && !mask)
            out.setStrings(std::string(kOfxImageClipPropPreferredColourspaces) + "_" + clip->name(), {});
        if (clip->name() == kOfxImageEffectSimpleSourceClipName) {
            const std::string p = readString(clip->properties(), kOfxImageEffectPropPreMultiplication);
            if (!p.empty()) premult = p;
        }
    }
    out.setDouble(kOfxImageEffectPropFrameRate, 24.0);
    out.setString(kOfxImageClipPropFieldOrder, kOfxImageFieldNone);
    out.setString(kOfxImageEffectPropPreMultiplication, premult);
    out.setInt(kOfxImageClipPropContinuousSamples, 0);
    out.setInt(kOfxImageEffectFrameVarying, 0);
    result.status = plugin().call(kOfxImageEffectActionGetClipPreferences, handle(), nullptr, out.handle());
    if (result.status == kOfxStatOK) {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        for (const auto& clip : clips()) {
            const std::string key = std::string(kOfxImageClipPropPreferredColourspaces) + "_" + clip->name();
            if (out.has(key))
                clip->properties().setStrings(kOfxImageClipPropPreferredColourspaces, out.getStrings(key));
        }
        if (Clip* output = findClip(kOfxImageEffectOutputClipName))
            output->properties().setString(kOfxImageEffectPropPreMultiplication,
                                           readString(out, kOfxImageEffectPropPreMultiplication));
    }
    return result;
}

Result Instance::outputColourspace(const std::vector<std::string>& preferred) {
    Result result{kOfxStatOK, argSet(host()), argSet(host())};
    result.inArgs->setStrings(kOfxImageClipPropPreferredColourspaces, preferred);
    result.outArgs->setString(kOfxImageClipPropColourspace, "");
    result.status = plugin().call(kOfxImageEffectActionGetOutputColourspace, handle(), result.inArgs->handle(),
                                  result.outArgs->handle());
    if (result.status == kOfxStatOK)
        if (Clip* output = findClip(kOfxImageEffectOutputClipName))
            output->setColourspace(readString(*result.outArgs, kOfxImageClipPropColourspace));
    return result;
}

// -------------------------------------------------------------------- Plugin

Plugin::Plugin(Host& host, const OfxPlugin* record, std::string path)
    : host_(host), record_(record), path_(std::move(path)) {}

Plugin::~Plugin() {
    for (auto& instance : instances_) retire(*instance);
    if (loaded_) unload();
    instances_.clear();
    contexts_.clear();
    descriptor_.reset();
}

OfxStatus Plugin::call(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                       OfxPropertySetHandle outArgs) {
    ActionRecord entry;
    entry.action = action != nullptr ? action : "";
    entry.handle = handle;
    entry.echo = echoDepth > 0;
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

OfxStatus Plugin::unload() {
    const OfxStatus status = call(kOfxActionUnload, nullptr, nullptr, nullptr);
    loaded_ = false;
    // Memory of this plug-in's descriptors, or of no effect at all.
    const auto ours = [this](const Effect* owner) { return owner == nullptr || &owner->plugin() == this; };
    if (std::string memory = reclaimMemory(ours); !memory.empty()) reportLeaks(identifier() + " unloaded", {memory});
    return status;
}

std::string Plugin::identifier() const {
    return record_->pluginIdentifier != nullptr ? record_->pluginIdentifier : "plug-in";
}

OfxStatus Plugin::retire(Instance& instance) {
    OfxStatus status = kOfxStatOK;
    if (instance.alive_) {
        status = call(kOfxActionDestroyInstance, instance.handle(), nullptr, nullptr);
        instance.alive_ = false;
    }
    reportLeaks(identifier() + " instance destroyed", reclaimHandles(instance));
    return status;
}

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
    effect->properties().markDefaults();
    Result result{kOfxStatOK, argSet(host_), nullptr};
    result.inArgs->setString(kOfxImageEffectPropContext, contextToken(context));
    result.status = call(kOfxImageEffectActionDescribeInContext, effect->handle(), result.inArgs->handle(), nullptr);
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
    const int rank = std::max(0, std::min(styleRank(hostStyle), styleRank(pluginStyle)));
    PropertySet& props = instance.properties();
    props.setString(kOfxImageEffectPropColourManagementStyle, styleToken(rank, early));
    if (rank == 0) return;
    const PropertySet::Prop* ours = hostProps.find(kOfxImageEffectPropColourManagementAvailableConfigs);
    const PropertySet::Prop* theirs = descriptor.properties().find(kOfxImageEffectPropColourManagementAvailableConfigs);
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
        bool rgba = supported.empty();
        for (const std::string& s : supported) rgba = rgba || s == kOfxImageComponentRGBA;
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

Instance& Plugin::createInstance(Context context, const std::function<void(Instance&)>& prepare) {
    if (!describedIn(context)) {
        if (!descriptor_ && describe().status != kOfxStatOK) throw std::runtime_error("describe failed");
        const OfxStatus status = describeInContext(context).status;
        if (status != kOfxStatOK)
            throw std::runtime_error("describe in context failed with status " + std::to_string(status));
    }
    auto instance = std::make_unique<Instance>(*this, context);
    presentInstance(*instance, descriptor(context), context);
    negotiateColour(host_, *descriptor_, *instance);
    if (prepare) prepare(*instance);
    Instance& created = *instance;
    instances_.push_back(std::move(instance));
    created.createStatus_ = call(kOfxActionCreateInstance, created.handle(), nullptr, nullptr);
    created.alive_ = created.createStatus_ == kOfxStatOK;
    return created;
}

OfxStatus Plugin::destroyInstance(Instance& instance) {
    const OfxStatus status = retire(instance);
    for (auto it = instances_.begin(); it != instances_.end(); ++it)
        if (it->get() == &instance) {
            instances_.erase(it);
            break;
        }
    return status;
}

// --------------------------------------------------------------------- leaks

namespace {

std::vector<std::string>& leakLog() {
    static auto* log = new std::vector<std::string>();
    return *log;
}

} // namespace

void reportLeaks(const std::string& subject, const std::vector<std::string>& held) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    for (const std::string& line : held) leakLog().push_back(subject + " with " + line);
}

std::vector<std::string> leakReports() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return leakLog();
}

std::vector<std::string> takeLeakReports() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    std::vector<std::string> taken;
    taken.swap(leakLog());
    return taken;
}

// ---------------------------------------------------------------------- Host

Host::Host()
    : props_(this), record_{props_.handle(), fetchSuiteEntry}, propertySuite_(makePropertySuite()),
      effectSuite_(makeEffectSuite()), parameterSuite_(makeParameterSuite()),
      messageSuite_(makeMessageSuite()), messageSuiteV1_{messageSuite_.message} {
    presentHost(props_);
    activeHost = this;
}

Host::~Host() {
    plugins_.clear();
    if (activeHost == this) activeHost = nullptr;
}

namespace {

struct Entry {
    int (*count)();
    OfxPlugin* (*get)(int);
};

Entry openBundle(const std::string& path) {
    void* library = openLibrary(path);
    Entry entry{reinterpret_cast<int (*)()>(librarySymbol(library, "OfxGetNumberOfPlugins")),
                reinterpret_cast<OfxPlugin* (*)(int)>(librarySymbol(library, "OfxGetPlugin"))};
    if (entry.count == nullptr || entry.get == nullptr) {
        closeLibrary(library);
        throw std::runtime_error(path + " does not export OfxGetNumberOfPlugins and OfxGetPlugin");
    }
    return entry;
}

} // namespace

int Host::pluginCount(const std::string& path) { return openBundle(path).count(); }

Plugin& Host::open(const std::string& path, int index) {
    const Entry entry = openBundle(path);
    const int count = entry.count();
    if (index < 0 || index >= count)
        throw std::runtime_error(path + " has " + std::to_string(count) + " plug-ins, not index " +
                                 std::to_string(index));
    const OfxPlugin* record = entry.get(index);
    if (record == nullptr) throw std::runtime_error(path + " returned no plug-in record");
    if (record->pluginApi == nullptr || std::strcmp(record->pluginApi, kOfxImageEffectPluginApi) != 0 ||
        record->apiVersion != kOfxImageEffectPluginApiVersion)
        throw std::runtime_error(path + " is not an image-effect plug-in of API version 1");
    if (record->setHost == nullptr || record->mainEntry == nullptr)
        throw std::runtime_error(path + " lacks setHost or mainEntry");
    plugins_.push_back(std::make_unique<Plugin>(*this, record, path));
    return *plugins_.back();
}

Plugin& Host::attach(const OfxPlugin& record, const std::string& path) {
    plugins_.push_back(std::make_unique<Plugin>(*this, &record, path));
    return *plugins_.back();
}

Plugin& Host::load(const std::string& path, int index) {
    Plugin& plugin = open(path, index);
    plugin.setHost();
    const OfxStatus status = plugin.load();
    if (status != kOfxStatOK) throw std::runtime_error("load action failed with status " + std::to_string(status));
    return plugin;
}

Host& Host::setColourManagement(const std::string& style, const std::vector<std::string>& configs) {
    props_.setString(kOfxImageEffectPropColourManagementStyle, style);
    props_.setStrings(kOfxImageEffectPropColourManagementAvailableConfigs, configs);
    return *this;
}

Host& Host::clearColourManagement() {
    props_.erase(kOfxImageEffectPropColourManagementStyle);
    props_.erase(kOfxImageEffectPropColourManagementAvailableConfigs);
    return *this;
}

void Host::provideSuite(const std::string& name, int version, bool provided) { provided_[{name, version}] = provided; }

const void* Host::fetchSuite(const char* name, int version) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    suiteRequests_.emplace_back(name, version);
    if (const auto found = provided_.find({name, version}); found != provided_.end() && !found->second) return nullptr;
    const std::string suite = name;
    if (suite == kOfxPropertySuite && version == 1) return &propertySuite_;
    if (suite == kOfxImageEffectSuite && version == 1) return &effectSuite_;
    if (suite == kOfxParameterSuite && version == 1) return &parameterSuite_;
    if (suite == kOfxMessageSuite && version == 2) return &messageSuite_;
    if (suite == kOfxMessageSuite && version == 1) return &messageSuiteV1_;
    return nullptr;
}

void Host::clearPropertyFailures() {
    failWrites_.clear();
    failReads_.clear();
}

std::optional<OfxStatus> Host::writeFailure(const std::string& name) const {
    if (const auto found = failWrites_.find(name); found != failWrites_.end()) return found->second;
    return std::nullopt;
}

std::optional<OfxStatus> Host::readFailure(const std::string& name) const {
    if (const auto found = failReads_.find(name); found != failReads_.end()) return found->second;
    return std::nullopt;
}

void Host::failSuiteCall(const std::string& function, OfxStatus status, const std::string& name) {
    failCalls_[{function, name}] = status;
}

OfxStatus Host::suiteFailure(const std::string& function, const std::string& name) const {
    if (const auto found = failCalls_.find({function, name}); found != failCalls_.end()) return found->second;
    if (const auto found = failCalls_.find({function, ""}); found != failCalls_.end()) return found->second;
    return kOfxStatOK;
}

std::vector<Message> Host::messages() const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return messages_;
}

std::vector<ActionRecord> Host::actions() const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return actions_;
}

void Host::clearLogs() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    messages_.clear();
    actions_.clear();
    suiteRequests_.clear();
}

void Host::noteMessage(Message message) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    messages_.push_back(std::move(message));
}

void Host::noteAction(ActionRecord record) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    actions_.push_back(std::move(record));
}

} // namespace brenit::host
