// Exported entry points, suite fetching, instance lifecycle and the one place
// where exceptions become OFX statuses.
#include "plugin/Shell.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace shell {

OfxParamHandle Instance::at(const std::string& name) const {
    const auto found = params.find(name);
    if (found == params.end()) throw StatusError{kOfxStatErrBadHandle};
    return found->second;
}

void check(OfxStatus status) {
    if (status != kOfxStatOK) throw StatusError{status};
}

void diagnostic(const char* property, OfxStatus status) {
    std::fprintf(stderr, "Brenit Halation property %s returned %d\n", property, status);
}

OfxPropertySetHandle properties(OfxImageEffectHandle handle) {
    OfxPropertySetHandle set = nullptr;
    check(effect->getPropertySet(handle, &set));
    return set;
}

Instance* findInstance(OfxImageEffectHandle handle) {
    void* data = nullptr;
    prop->propGetPointer(properties(handle), kOfxPropInstanceData, 0, &data);
    return static_cast<Instance*>(data);
}

Instance& instance(OfxImageEffectHandle handle) {
    Instance* record = findInstance(handle);
    if (record == nullptr) throw StatusError{kOfxStatErrBadHandle};
    return *record;
}

void str(OfxPropertySetHandle set, const char* name, const char* value, int index) {
    const OfxStatus status = prop->propSetString(set, name, index, value);
    if (status != kOfxStatOK) {
        diagnostic(name, status);
        throw StatusError{status};
    }
}

void real(OfxPropertySetHandle set, const char* name, double value) {
    const OfxStatus status = prop->propSetDouble(set, name, 0, value);
    if (status != kOfxStatOK) {
        diagnostic(name, status);
        throw StatusError{status};
    }
}

void num(OfxPropertySetHandle set, const char* name, int value) {
    const OfxStatus status = prop->propSetInt(set, name, 0, value);
    if (status != kOfxStatOK) {
        diagnostic(name, status);
        throw StatusError{status};
    }
}

std::string getStr(OfxPropertySetHandle set, const char* name, const std::string& fallback) {
    char* value = nullptr;
    if (prop->propGetString(set, name, 0, &value) != kOfxStatOK || value == nullptr) return fallback;
    return value;
}

bool connected(OfxImageClipHandle clip) {
    if (clip == nullptr) return false;
    OfxPropertySetHandle set = nullptr;
    check(effect->clipGetPropertySet(clip, &set));
    int value = 0;
    if (prop->propGetInt(set, kOfxImageClipPropConnected, 0, &value) != kOfxStatOK) return false;
    return value != 0;
}

double timeOf(OfxPropertySetHandle inArgs) {
    double time = 0.0;
    if (prop->propGetDouble(inArgs, kOfxPropTime, 0, &time) != kOfxStatOK) time = 0.0;
    return time;
}

void clearRenderError(OfxImageEffectHandle handle) {
    if (messages != nullptr && messages->clearPersistentMessage != nullptr) messages->clearPersistentMessage(handle);
}

std::string normalizedStyle(const std::string& style) {
    // Hosts built on the first 1.5 headers spell the tokens with "Prop".
    static const std::string early = "OfxImageEffectPropColourManagement";
    if (style.compare(0, early.size(), early) == 0)
        return "OfxImageEffectColourManagement" + style.substr(early.size());
    return style;
}

std::string wrapStatus(const std::string& text) {
    std::string out;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            out += c;
            count = 0;
            continue;
        }
        if (c == ' ' && count != 0) {
            std::size_t next = i + 1;
            while (next < text.size() && text[next] != ' ' && text[next] != '\n') ++next;
            if (count + static_cast<int>(next - i) > 28) {
                out += '\n';
                count = 0;
                continue;
            }
        }
        if (count == 28) {
            out += '\n';
            count = 0;
        }
        out += c;
        ++count;
    }
    return out;
}

} // namespace shell

namespace {

using namespace shell;

void setHost(OfxHost* record) { host = record; }

// The functions we call without testing them first; a host that leaves one out
// is refused at load rather than crashing later.
bool complete() {
    const void* required[] = {reinterpret_cast<const void*>(prop->propSetPointer),
                              reinterpret_cast<const void*>(prop->propSetString),
                              reinterpret_cast<const void*>(prop->propSetDouble),
                              reinterpret_cast<const void*>(prop->propSetInt),
                              reinterpret_cast<const void*>(prop->propSetDoubleN),
                              reinterpret_cast<const void*>(prop->propSetIntN),
                              reinterpret_cast<const void*>(prop->propGetPointer),
                              reinterpret_cast<const void*>(prop->propGetString),
                              reinterpret_cast<const void*>(prop->propGetDouble),
                              reinterpret_cast<const void*>(prop->propGetInt),
                              reinterpret_cast<const void*>(prop->propGetIntN),
                              reinterpret_cast<const void*>(effect->getPropertySet),
                              reinterpret_cast<const void*>(effect->getParamSet),
                              reinterpret_cast<const void*>(effect->clipDefine),
                              reinterpret_cast<const void*>(effect->clipGetHandle),
                              reinterpret_cast<const void*>(effect->clipGetPropertySet),
                              reinterpret_cast<const void*>(effect->clipGetImage),
                              reinterpret_cast<const void*>(effect->clipReleaseImage),
                              reinterpret_cast<const void*>(effect->clipGetRegionOfDefinition),
                              reinterpret_cast<const void*>(effect->abort),
                              reinterpret_cast<const void*>(parameter->paramDefine),
                              reinterpret_cast<const void*>(parameter->paramGetHandle),
                              reinterpret_cast<const void*>(parameter->paramGetPropertySet),
                              reinterpret_cast<const void*>(parameter->paramGetValue),
                              reinterpret_cast<const void*>(parameter->paramGetValueAtTime),
                              reinterpret_cast<const void*>(parameter->paramSetValue)};
    for (const void* function : required)
        if (function == nullptr) return false;
    return true;
}

OfxStatus load() {
    prop = nullptr; // later actions are refused until every required suite is here
    if (host == nullptr || host->fetchSuite == nullptr) return kOfxStatErrMissingHostFeature;
    prop = static_cast<const OfxPropertySuiteV1*>(host->fetchSuite(host->host, kOfxPropertySuite, 1));
    effect = static_cast<const OfxImageEffectSuiteV1*>(host->fetchSuite(host->host, kOfxImageEffectSuite, 1));
    parameter = static_cast<const OfxParameterSuiteV1*>(host->fetchSuite(host->host, kOfxParameterSuite, 1));
    messages = static_cast<const OfxMessageSuiteV2*>(host->fetchSuite(host->host, kOfxMessageSuite, 2));
    if (prop == nullptr || effect == nullptr || parameter == nullptr || !complete()) {
        prop = nullptr;
        return kOfxStatErrMissingHostFeature;
    }
    return kOfxStatOK;
}

void fetchHandle(Instance& record, const char* name) {
    OfxParamHandle param = nullptr;
    check(parameter->paramGetHandle(record.paramSet, name, &param, nullptr));
    record.params.emplace(name, param);
}

// Every live instance by its effect handle, so destroy can free one even when a
// failed reload has left no property suite to find it through.
std::mutex liveMutex;
std::unordered_map<OfxImageEffectHandle, Instance*> live;

void remember(OfxImageEffectHandle handle, Instance* record) {
    const std::lock_guard<std::mutex> guard(liveMutex);
    live[handle] = record;
}

Instance* forget(OfxImageEffectHandle handle) {
    const std::lock_guard<std::mutex> guard(liveMutex);
    const auto found = live.find(handle);
    if (found == live.end()) return nullptr;
    Instance* record = found->second;
    live.erase(found);
    return record;
}

OfxStatus create(OfxImageEffectHandle handle) {
    auto record = std::make_unique<Instance>();
    record->effectHandle = handle;
    check(effect->clipGetHandle(handle, "Source", &record->sourceClip, nullptr));
    check(effect->clipGetHandle(handle, "Output", &record->outputClip, nullptr));
    OfxImageClipHandle mask = nullptr;
    if (effect->clipGetHandle(handle, "Mask", &mask, nullptr) == kOfxStatOK) record->maskClip = mask;
    check(effect->getParamSet(handle, &record->paramSet));
    record->params.max_load_factor(1.0f);
    for (const Control& c : controls) fetchHandle(*record, c.name);
    // The groups that availability shows and hides.
    for (const char* group : {"source", "matte"}) fetchHandle(*record, group);
    check(prop->propSetPointer(properties(handle), kOfxPropInstanceData, 0, record.get()));
    try {
        refreshEncodingStatus(*record, EncodingStatusRefresh::keep);
        refreshControlAvailability(*record);
    } catch (...) {
        prop->propSetPointer(properties(handle), kOfxPropInstanceData, 0, nullptr); // no dangling record
        throw;
    }
    remember(handle, record.release());
    return kOfxStatOK;
}

OfxStatus destroy(OfxImageEffectHandle handle) {
    Instance& record = instance(handle);
    forget(handle);
    delete &record;
    prop->propSetPointer(properties(handle), kOfxPropInstanceData, 0, nullptr);
    return kOfxStatOK;
}

OfxStatus dispatch(const char* action, OfxImageEffectHandle handle, OfxPropertySetHandle inArgs,
                   OfxPropertySetHandle outArgs) {
    const auto is = [action](const char* name) { return std::strcmp(action, name) == 0; };
    if (is(kOfxActionLoad)) return load();
    if (is(kOfxActionUnload)) {
        brenit::releaseWorkers(); // no thread of ours may outlive the code the host unloads next
        return kOfxStatOK;
    }
    if (is(kOfxActionDescribe)) return describe(handle);
    if (is(kOfxImageEffectActionDescribeInContext)) return describeContext(handle, inArgs);
    if (is(kOfxActionCreateInstance)) return create(handle);
    if (is(kOfxActionSyncPrivateData) || is(kOfxActionBeginInstanceEdit)) {
        Instance& record = instance(handle);
        refreshEncodingStatus(record, is(kOfxActionBeginInstanceEdit) ? EncodingStatusRefresh::reset
                                                                      : EncodingStatusRefresh::keep);
        refreshControlAvailability(record);
        return kOfxStatOK;
    }
    if (is(kOfxActionEndInstanceChanged)) {
        if (findInstance(handle) == nullptr) return kOfxStatReplyDefault;
        Instance& record = instance(handle);
        refreshEncodingStatus(record, EncodingStatusRefresh::keep);
        refreshControlAvailability(record);
        return kOfxStatOK;
    }
    if (is(kOfxActionDestroyInstance)) return destroy(handle);
    if (is(kOfxImageEffectActionRender)) {
        render(handle, inArgs);
        return kOfxStatOK;
    }
    if (is(kOfxActionInstanceChanged)) return changed(handle, inArgs);
    if (is(kOfxImageEffectActionIsIdentity)) return isIdentity(handle, inArgs, outArgs);
    if (is(kOfxImageEffectActionGetRegionOfDefinition)) return regionOfDefinition(handle, inArgs, outArgs);
    if (is(kOfxImageEffectActionGetRegionsOfInterest)) return regionsOfInterest(handle, inArgs, outArgs);
    if (is(kOfxImageEffectActionGetClipPreferences)) return clipPreferences(handle, outArgs);
    if (is(kOfxImageEffectActionGetOutputColourspace)) return outputColourspace(outArgs);
    return kOfxStatReplyDefault;
}

void warn(OfxImageEffectHandle handle, const char* format, auto value) {
    if (messages != nullptr && messages->message != nullptr)
        messages->message(handle, kOfxMessageWarning, "brenit.settings", format, value);
}

void reportStatus(const char* action, OfxImageEffectHandle handle, OfxStatus status) {
    if (handle == nullptr || std::strcmp(action, kOfxActionInstanceChanged) != 0) return;
    presetFeedback(handle, "Preset action failed. The host refused a settings update. Existing controls were "
                           "restored where possible; use Undo if needed.");
    warn(handle, "The host refused this settings update (status %d). No new preset was applied.", status);
}

void reportFailure(const char* action, OfxImageEffectHandle handle, const char* text) {
    if (handle == nullptr) return;
    if (std::strcmp(action, kOfxActionInstanceChanged) == 0) {
        presetFeedback(handle, std::string("Preset action failed. ") + text);
        warn(handle, "%s", text);
    } else if (std::strcmp(action, kOfxImageEffectActionRender) == 0) {
        if (messages != nullptr && messages->setPersistentMessage != nullptr)
            messages->setPersistentMessage(handle, kOfxMessageError, "brenit.render", "%s", text);
    }
}

OfxStatus entry(const char* action, const void* rawHandle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    if (action == nullptr) return kOfxStatReplyDefault;
    auto handle = static_cast<OfxImageEffectHandle>(const_cast<void*>(rawHandle));
    try {
        // Only the load action may run before the suites exist.
        if (prop == nullptr && std::strcmp(action, kOfxActionLoad) != 0) {
            // Without suites an instance can still be freed, though not unlinked from the host.
            if (std::strcmp(action, kOfxActionDestroyInstance) == 0)
                if (Instance* record = forget(handle)) {
                    delete record;
                    return kOfxStatOK;
                }
            return kOfxStatErrMissingHostFeature;
        }
        return dispatch(action, handle, inArgs, outArgs);
    } catch (const brenit::Cancelled&) {
        return kOfxStatOK;
    } catch (const StatusError& error) {
        try {
            reportStatus(action, handle, error.status);
        } catch (...) {
        }
        return error.status;
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    } catch (const std::exception& error) {
        try {
            reportFailure(action, handle, error.what());
        } catch (...) {
        }
        return kOfxStatFailed;
    } catch (...) {
        return kOfxStatErrFatal;
    }
}

const OfxPlugin plugin = {
    kOfxImageEffectPluginApi,
    kOfxImageEffectPluginApiVersion,
    BRENIT_PLUGIN_IDENTIFIER, // from the build, which writes it into the macOS Info.plist too
    0,
    10,
    setHost,
    entry,
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) int OfxGetNumberOfPlugins(void) { return 1; }

__attribute__((visibility("default"))) OfxPlugin* OfxGetPlugin(int index) {
    return index == 0 ? const_cast<OfxPlugin*>(&plugin) : nullptr;
}
}
