// What the host's source files share: the host-wide lock, the handle registry
// and the suite tables.
#pragma once

#include "host/Host.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace brenit::host {

// Held by every suite call and by registry changes; never while the plug-in runs.
std::recursive_mutex& hostMutex();

// The live object behind a handle, or null when the handle is null, stale or
// of another kind.
Object* lookup(const void* handle, Object::Kind kind);

template <class T> T* as(const void* handle, Object::Kind kind) { return static_cast<T*>(lookup(handle, kind)); }

inline PropertySet* propertySet(OfxPropertySetHandle h) { return as<PropertySet>(h, Object::Kind::PropertySet); }
inline Effect* effectOf(OfxImageEffectHandle h) { return as<Effect>(h, Object::Kind::Effect); }
inline Clip* clipOf(OfxImageClipHandle h) { return as<Clip>(h, Object::Kind::Clip); }
inline Param* paramOf(OfxParamHandle h) { return as<Param>(h, Object::Kind::Param); }
inline ParamSet* paramSetOf(OfxParamSetHandle h) { return as<ParamSet>(h, Object::Kind::ParamSet); }

inline std::string readString(const PropertySet& set, const char* name) {
    const PropertySet::Prop* prop = set.find(name);
    return prop != nullptr && prop->type == PropType::String && !prop->strings.empty() ? prop->strings[0] : "";
}

inline std::shared_ptr<PropertySet> argSet(Host& host) { return std::make_shared<PropertySet>(&host); }

// Runs a suite body under the host lock; no exception reaches the plug-in.
template <class F> OfxStatus guarded(F&& body) {
    try {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        return body();
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    } catch (...) {
        return kOfxStatFailed;
    }
}

OfxPropertySuiteV1 makePropertySuite();
OfxImageEffectSuiteV1 makeEffectSuite();
OfxParameterSuiteV1 makeParameterSuite();
OfxMessageSuiteV2 makeMessageSuite();

// Property sets that a real host fills in before the plug-in sees them.
void presentHost(PropertySet& set);
void presentParamDefaults(PropertySet& set, const std::string& type, const std::string& name);
void presentClip(PropertySet& set, const std::string& name);

// Reports a plug-in write back to the plug-in (begin, changed, end), unless
// echoes are off or nested too deep. Called without the host lock.
void echoPluginEdit(Param& param);

// Frees the image property sets of a clip that the plug-in still holds.
void releaseLeases(const Clip& clip);

// What the plug-in still holds of an effect (images of its clips, image memory
// allocated for it), one line each; the host takes it back.
std::vector<std::string> reclaimHandles(const Effect& effect);
// The image memory whose owning effect (null for none) passes the test, in one
// line or empty; the host frees it.
std::string reclaimMemory(const std::function<bool(const Effect* owner)>& ours);
// Adds to the process's leak reports.
void reportLeaks(const std::string& subject, const std::vector<std::string>& held);

bool isNumericType(const std::string& type);
int dimensionOf(const std::string& type);
bool steppedType(const std::string& type);
bool knownType(const std::string& type);

} // namespace brenit::host
