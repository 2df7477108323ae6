// The OFX shell: host suites, the per-instance record, the property helpers and
// the action handlers that entry() dispatches to.
#pragma once

#include "engine/Engine.h"
#include "ofx/Ofx.h"

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace shell {

// Written by setHost and the load action, read everywhere afterwards.
inline OfxHost* host = nullptr;
inline const OfxPropertySuiteV1* prop = nullptr;
inline const OfxImageEffectSuiteV1* effect = nullptr;
inline const OfxParameterSuiteV1* parameter = nullptr;
inline const OfxMessageSuiteV2* messages = nullptr;

// A failed host call; carries its status to the action boundary. Not a
// std::exception on purpose, so no generic handler swallows it.
struct StatusError {
    OfxStatus status;
};

enum class EncodingStatusRefresh { keep = 0, snapshot = 1, reset = 2 };

struct Instance {
    std::atomic<bool> encodingRefreshBusy{false};
    std::atomic<bool> availabilityRefreshBusy{false};
    bool snapshotRequested = false;
    OfxImageEffectHandle effectHandle = nullptr;
    OfxImageClipHandle sourceClip = nullptr;
    OfxImageClipHandle outputClip = nullptr;
    OfxImageClipHandle maskClip = nullptr;
    OfxParamSetHandle paramSet = nullptr;
    std::unordered_map<std::string, OfxParamHandle> params;

    OfxParamHandle at(const std::string& name) const;
};

// ---- the controls ----
enum class Kind { Double, Integer, Boolean, Choice, Button, Status };

// Behaviour flags of a control.
enum : unsigned {
    fixed = 1u << 0,         // not animated
    specialist = 1u << 1,    // hidden with Advanced controls off, unless edited
    preset = 1u << 2,        // written by a starting point
    affectsRender = 1u << 3, // an edit retires a stale render error
    presentation = 1u << 4,  // saved, but never part of the look or undo
};

struct Control {
    const char* name;
    Kind kind;
    const char* label;
    const char* parent;          // group
    const char* hint;            // null for none
    float brenit::Params::*real; // Double: the model value it sets
    int brenit::Params::*whole;  // Integer, Boolean, Choice: the model value it sets, if any
    std::vector<const char*> options;
    int fallback; // default of an integer control the model does not hold
    unsigned flags;
    const char* text; // Status: the initial text
};
extern const std::vector<Control> controls; // in definition order
const Control* control(std::string_view name);
int integerDefault(const Control& c);

// ---- property helpers ----
void check(OfxStatus status);
void diagnostic(const char* property, OfxStatus status);
// The record stored with the instance, or null; a failing property-set query throws.
Instance* findInstance(OfxImageEffectHandle handle);
Instance& instance(OfxImageEffectHandle handle);
OfxPropertySetHandle properties(OfxImageEffectHandle handle);
void str(OfxPropertySetHandle set, const char* name, const char* value, int index = 0);
void real(OfxPropertySetHandle set, const char* name, double value);
void num(OfxPropertySetHandle set, const char* name, int value);
std::string getStr(OfxPropertySetHandle set, const char* name, const std::string& fallback);
bool connected(OfxImageClipHandle clip);
// OfxPropTime of an action's in-arguments, 0 when it cannot be read.
double timeOf(OfxPropertySetHandle inArgs);
// Retires the persistent render error, where the host has messages.
void clearRenderError(OfxImageEffectHandle handle);

// How a model float is described: the float itself, or its six-decimal
// rounding when that narrows back to the same float (0.1f is described as 0.1).
double defaultValue(float value);
// Reads a colour-management style, accepting the early-1.5 "Prop" spelling.
std::string normalizedStyle(const std::string& style);
// Wraps a status text to lines of at most 28 characters.
std::string wrapStatus(const std::string& text);

// ---- host colour management ----
struct TimelineEncoding {
    int encoding = -1; // 0 to 6, or -1 when none can be settled
    std::string text;
};
std::string hostStyle();
bool hostOffersNativeConfig();
bool nativeColourStyle(const std::string& style);
TimelineEncoding fallbackEncoding(const std::string& colourspace);
TimelineEncoding timelineEncodingState(const Instance& inst);
void preferredSourceEncoding(const Instance& inst, OfxPropertySetHandle outArgs);

// ---- actions ----
OfxStatus describe(OfxImageEffectHandle descriptor);
OfxStatus describeContext(OfxImageEffectHandle descriptor, OfxPropertySetHandle inArgs);
void render(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs);
brenit::Params readParams(const Instance& inst, double time);
OfxStatus isIdentity(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);
OfxStatus regionOfDefinition(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);
OfxStatus regionsOfInterest(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);
OfxStatus clipPreferences(OfxImageEffectHandle handle, OfxPropertySetHandle outArgs);
OfxStatus outputColourspace(OfxPropertySetHandle outArgs);
OfxStatus changed(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs);

// ---- controls behaviour; never raise ----
void refreshControlAvailability(Instance& inst);
void refreshEncodingStatus(Instance& inst, EncodingStatusRefresh reason);
void presetFeedback(OfxImageEffectHandle handle, const std::string& text);

} // namespace shell
