// Which controls are enabled or hidden; presentation only, never the look.
#include "plugin/Shell.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace shell {

namespace {

// True when the control carries keys, or the key count cannot be trusted.
bool animated(OfxParamHandle param) {
    // Without a key counter the answer is true, so a missing host function leaves a control
    // visible instead of hiding one that may be keyed.
    if (parameter->paramGetNumKeys == nullptr) return true;
    unsigned int keys = 0;
    return parameter->paramGetNumKeys(param, &keys) != kOfxStatOK || keys > 0;
}

bool edited(const Instance& inst, const std::string& name) {
    const OfxParamHandle param = inst.at(name);
    if (animated(param)) return true;
    const Control* row = control(name);
    if (row != nullptr && row->real != nullptr) {
        double value = 0.0;
        if (parameter->paramGetValue(param, &value) != kOfxStatOK || !std::isfinite(value)) return true;
        // Exact comparison of doubles works because defineControl hands the host this same
        // defaultValue result. A plain widened float such as 0.1f would be 0.10000000149 and
        // differ from the 0.1 the host stores.
        return value != defaultValue(brenit::Params{}.*row->real);
    }
    int value = 0;
    if (parameter->paramGetValue(param, &value) != kOfxStatOK) return true;
    // Controls with no real member are read as integers. A name that has no row in the table is
    // compared with 0.
    return value != (row != nullptr ? integerDefault(*row) : 0);
}

// An amount control is active when it is above zero. Keys count as active whatever the current
// value, since another frame may be above zero, and a failed or non-finite read also leaves the
// dependent controls usable.
bool active(const Instance& inst, const char* name) {
    const OfxParamHandle param = inst.at(name);
    if (animated(param)) return true;
    double value = 0.0;
    if (parameter->paramGetValue(param, &value) != kOfxStatOK || !std::isfinite(value)) return true;
    return value > 0.0;
}

// An empty result means the host refused the read. That keeps a failure apart from a real 0, and
// each caller picks its own answer for it.
std::optional<int> integer(const Instance& inst, const char* name) {
    int value = 0;
    if (parameter->paramGetValue(inst.at(name), &value) != kOfxStatOK) return std::nullopt;
    return value;
}

// Writes one presentation flag only when it differs; skips controls the host
// cannot give us.
void setFlag(const Instance& inst, const char* name, const char* property, bool value) {
    try {
        OfxPropertySetHandle set = nullptr;
        if (parameter->paramGetPropertySet(inst.at(name), &set) != kOfxStatOK || set == nullptr) return;
        // The flag is 0 or 1, so -1 never equals the wanted value. When the current flag cannot be
        // read, the write therefore goes ahead.
        int current = -1;
        if (prop->propGetInt(set, property, 0, &current) != kOfxStatOK) current = -1;
        if (current != int(value)) prop->propSetInt(set, property, 0, int(value));
    } catch (const StatusError&) {
    }
}

void hide(const Instance& inst, const char* name, bool hidden) { setFlag(inst, name, kOfxParamPropSecret, hidden); }
void enable(const Instance& inst, const char* name, bool on) { setFlag(inst, name, kOfxParamPropEnabled, on); }

// True when the preset status holds something other than its initial text or a message beginning
// with "Applied". For example "Preset action failed. ..." gives true and keeps the status visible
// with details off. Empty or unreadable text gives false.
bool feedbackIsFailure(const Instance& inst) {
    char* text = nullptr;
    if (parameter->paramGetValue(inst.at("presetStatus"), &text) != kOfxStatOK || text == nullptr) return false;
    const std::string s = text;
    return !s.empty() && s != control("presetStatus")->text && s.rfind("Applied", 0) != 0;
}

// Works out every flag from current values, so it can run at any time and in any number. An
// unknown control name outside setFlag throws and ends the pass early, leaving later flags as they
// were.
void apply(const Instance& inst) {
    const std::optional<int> details = integer(inst, "details");
    // An unreadable details control counts as on, which shows more rather than less.
    const bool adv = !details || *details != 0;
    // This general rule runs first; the calls below then handle controls whose visibility depends
    // on another control.
    for (const Control& c : controls)
        if (c.flags & specialist) hide(inst, c.name, !adv && !edited(inst, c.name));
    // The group stays visible while at least one of its three listed controls is edited, since
    // hiding a group would take the edited control with it.
    hide(inst, "source", !adv && !edited(inst, "threshold") && !edited(inst, "knee") && !edited(inst, "sourceColor"));
    const std::optional<int> space = integer(inst, "space");
    const bool automatic = space && *space == brenit::encodingAuto;
    hide(inst, "encodingStatus", !adv && !automatic);
    hide(inst, "refreshEncoding", !adv && !automatic);
    hide(inst, "presetStatus", !adv && !feedbackIsFailure(inst));

    const bool bloom = active(inst, "bloom");
    enable(inst, "bloomRadius", bloom);
    // The radius remains visible at zero bloom if it was edited, though it is disabled by the line
    // above.
    hide(inst, "bloomRadius", !adv && !bloom && !edited(inst, "bloomRadius"));
    const bool grain = active(inst, "grain");
    enable(inst, "grainSize", grain);
    hide(inst, "grainSize", !adv && !grain && !edited(inst, "grainSize"));
    enable(inst, "grainSeed", grain);
    enable(inst, "grainAnimate", grain);
    const std::optional<int> animate = integer(inst, "grainAnimate");
    // Hidden only when the value was read and is 1. A switched-off or unreadable grainAnimate
    // stays in view.
    hide(inst, "grainAnimate", !adv && !grain && animate && *animate == 1);
    enable(inst, "shadowStop", active(inst, "shadowProtect"));

    // If the view cannot be read, mix and split keep the flags they already have.
    if (const std::optional<int> view = integer(inst, "view")) {
        enable(inst, "mix", *view == brenit::viewResult || *view == brenit::viewCompare);
        enable(inst, "split", *view == brenit::viewCompare);
        hide(inst, "split", *view != brenit::viewCompare);
    }
    if (const std::optional<int> mode = integer(inst, "mode"))
        enable(inst, "coreProtect", *mode == brenit::modeBalanced);

    // create leaves maskClip null when the context has no Mask clip. The matte controls are then
    // both disabled and hidden, even if a value was edited.
    const bool hasMatte = inst.maskClip != nullptr;
    bool matteConnected = false;
    // connected throws when the clip's properties cannot be fetched. Catching it here treats the
    // matte as unconnected and lets the group and its controls still be updated.
    try {
        matteConnected = connected(inst.maskClip);
    } catch (const StatusError&) {
    }
    const bool matteShown = hasMatte && (adv || matteConnected || edited(inst, "maskRole") ||
                                         edited(inst, "maskChannel") || edited(inst, "invertMask"));
    hide(inst, "matte", !matteShown);
    for (const char* name : {"maskRole", "maskChannel", "invertMask"}) {
        enable(inst, name, hasMatte);
        hide(inst, name, !matteShown);
    }
}

} // namespace

void refreshControlAvailability(Instance& inst) {
    // A call that arrives while a pass is running, nested or from another thread, is dropped
    // rather than queued.
    if (inst.availabilityRefreshBusy.exchange(true)) return;
    try {
        if (parameter->paramGetPropertySet != nullptr) apply(inst);
    } catch (...) {
    }
    // Reached on failure too, because the handler above swallows every exception. If the flag
    // stayed set, no later refresh would run.
    inst.availabilityRefreshBusy.store(false);
}

} // namespace shell
