// Effects, descriptors and instances alike, and the actions an instance runs.
#include "host/Internal.h"

#include <stdexcept>

namespace brenit::host {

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

} // namespace brenit::host
