// Starting points: the look controls written at the current time as one undo
// step, verified, and rolled back when the host does not keep them.
#include "plugin/Shell.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace shell {

namespace {

// Applies a starting point to the controls flagged preset, so that either all of them hold their
// new values or the old ones are put back. collect records what each control holds before anything
// is written, and applyPreset then writes and verifies the records in turn inside one edit block.
// On a failure, restore walks the same records backwards. The records must therefore be complete
// before the first write, since nothing else remembers the old values.
struct Change {
    OfxParamHandle param = nullptr;
    double oldValue = 0.0;
    double newValue = 0.0;
    // Zero marks a control without animation, which is written and undone with a plain set;
    // otherwise the write goes to a key at time.
    int keyCount = 0;
    // True when a key already stood at the time. Undo then rewrites that key's value, where
    // otherwise it deletes the key the write created.
    bool atKey = false;
    // The requested time, or the exact time of the matched key so that the write lands on that key
    // and not just beside it.
    double time = 0.0;
};

constexpr const char* rejected =
    "A preset control did not accept its value. It may be driven by an expression. Adjust individual controls or "
    "disconnect the expression before applying a preset.";

// The tolerance is relative but never below 1e-6: a wanted 50 allows 5e-5, a wanted 0.2 allows
// 1e-6. NaN and infinity never match.
bool close(double value, double wanted) {
    return std::isfinite(value) && std::fabs(value - wanted) <= std::max(std::fabs(wanted), 1.0) * 1e-6;
}

double valueAt(OfxParamHandle param, double time) {
    double value = 0.0;
    check(parameter->paramGetValueAtTime(param, time, &value));
    return value;
}

// The first key at or after t - 1e-6, by binary search over key indices.
void matchKey(Change& change, double t) {
    // With keys at 0, 10 and 20 and t = 10, the search tries index 1 and keeps it as high, then
    // tries index 0 and moves low to 1, where it stops. It relies on the keys being in ascending
    // time.
    unsigned low = 0, high = unsigned(change.keyCount);
    while (low < high) {
        const unsigned middle = low + (high - low) / 2;
        double keyTime = 0.0;
        check(parameter->paramGetKeyTime(change.param, middle, &keyTime));
        if (!std::isfinite(keyTime)) throw StatusError{kOfxStatErrValue};
        if (keyTime < t - 1e-6)
            low = middle + 1;
        else
            high = middle;
    }
    // Every key lies before t, so there is no key to read at this index and the change stays
    // marked as not on a key.
    if (low == unsigned(change.keyCount)) return;
    double keyTime = 0.0;
    check(parameter->paramGetKeyTime(change.param, low, &keyTime));
    if (!std::isfinite(keyTime)) throw StatusError{kOfxStatErrValue};
    if (std::fabs(keyTime - t) <= 1e-6) {
        change.atKey = true;
        change.time = keyTime;
        // Read again at the key's own time, because verify and restore both compare at
        // change.time.
        change.oldValue = valueAt(change.param, keyTime);
    }
}

std::vector<Change> collect(const Instance& inst, const brenit::Params& look, double t) {
    std::vector<Change> changes;
    for (const Control& row : controls) {
        if (!(row.flags & preset)) continue;
        Change change;
        change.param = inst.at(row.name);
        change.newValue = defaultValue(look.*row.real);
        change.time = t;
        unsigned keys = 0;
        check(parameter->paramGetNumKeys(change.param, &keys));
        change.keyCount = int(keys);
        change.oldValue = valueAt(change.param, t);
        if (change.keyCount != 0) {
            // Checked while collecting, before the edit block opens, so a host lacking one of
            // these calls is turned away with nothing written.
            if (parameter->paramGetKeyTime == nullptr || parameter->paramDeleteKey == nullptr ||
                parameter->paramSetValueAtTime == nullptr)
                throw std::runtime_error("This host cannot safely update animated presets. Adjust the individual "
                                         "controls instead.");
            matchKey(change, t);
        }
        changes.push_back(change);
    }
    return changes;
}

// A host can report success and still evaluate the control to something else, so the value is read
// back. A failed read and a wrong value give the same message.
void verify(const Change& change) {
    double value = 0.0;
    if (parameter->paramGetValueAtTime(change.param, change.time, &value) != kOfxStatOK ||
        !close(value, change.newValue))
        throw std::runtime_error(rejected);
}

// Undoes the attempted changes in reverse; true when every control reads back
// its old value.
bool restore(const std::vector<Change>& changes, std::size_t attempted) {
    // Failures are only noted here, so one stubborn control does not keep the others from being
    // restored.
    bool ok = true;
    for (std::size_t i = attempted; i-- > 0;) {
        const Change& c = changes[i];
        OfxStatus status;
        if (c.keyCount == 0)
            status = parameter->paramSetValue(c.param, c.oldValue);
        else if (c.atKey)
            status = parameter->paramSetValueAtTime(c.param, c.time, c.oldValue);
        else if ((status = parameter->paramDeleteKey(c.param, c.time)) == kOfxStatErrBadIndex)
            status = kOfxStatOK;
        if (status != kOfxStatOK) ok = false;
    }
    // Covers the controls that were never attempted too, as the result speaks for the whole set.
    for (const Change& c : changes) {
        double value = 0.0;
        if (parameter->paramGetValueAtTime(c.param, c.time, &value) != kOfxStatOK || !close(value, c.oldValue))
            ok = false;
    }
    return ok;
}

} // namespace

void applyPreset(OfxImageEffectHandle handle, OfxPropertySetHandle inArgs) {
    Instance& inst = instance(handle);
    int recipe = 0;
    check(parameter->paramGetValue(inst.at("recipe"), &recipe));
    const brenit::Params look = brenit::preset(recipe);
    const double t = timeOf(inArgs);
    if (!std::isfinite(t)) throw StatusError{kOfxStatErrValue};
    if (parameter->paramGetNumKeys == nullptr || parameter->paramEditBegin == nullptr ||
        parameter->paramEditEnd == nullptr)
        throw std::runtime_error("This host does not support safe preset editing. Adjust the individual controls "
                                 "instead.");
    const std::vector<Change> changes = collect(inst, look, t);
    check(parameter->paramEditBegin(inst.paramSet, "Brenit Halation starting point"));
    std::size_t attempted = 0;
    bool closing = false;
    try {
        for (const Change& c : changes) {
            // Counted before the write, so that a control whose write or verification throws is
            // itself included in the rollback.
            ++attempted;
            if (c.keyCount == 0)
                check(parameter->paramSetValue(c.param, c.newValue));
            else
                check(parameter->paramSetValueAtTime(c.param, c.time, c.newValue));
            verify(c);
        }
        // A second pass over all controls catches one that held its value at first but was altered
        // by a later write.
        for (const Change& c : changes) verify(c);
        // Set before the call so that, if ending the edit itself fails, the handler does not end
        // the same block twice.
        closing = true;
        check(parameter->paramEditEnd(inst.paramSet));
    } catch (...) {
        const bool ok = restore(changes, attempted);
        if (!closing) parameter->paramEditEnd(inst.paramSet);
        // Rethrowing keeps the first failure, status or message, for the caller.
        if (ok) throw;
        throw std::runtime_error("The host refused a preset update and its rollback. Use Undo to restore the "
                                 "previous settings.");
    }
    char feedback[96];
    std::snprintf(feedback, sizeof feedback, "Applied starting point at frame %g.", t);
    presetFeedback(handle, feedback);
    clearRenderError(handle);
    refreshControlAvailability(inst);
}

void presetFeedback(OfxImageEffectHandle handle, const std::string& feedback) {
    try {
        Instance& inst = instance(handle);
        const OfxParamHandle status = inst.at("presetStatus");
        std::string text = feedback;
        // Matches the opening sentence of the rejected text above; if the two wordings drift
        // apart, the long message is shown in place of this short one.
        if (text.find("A preset control did not accept its value.") != std::string::npos)
            text = "Preset stopped.\nA control rejected its value.\nAdjust controls individually\nor remove its "
                   "expression.";
        const std::string wrapped = wrapStatus(text);
        char* current = nullptr;
        check(parameter->paramGetValue(status, &current));
        // The text is already shown, so the write and the refresh are both skipped.
        if (current != nullptr && wrapped == current) return;
        check(parameter->paramSetValue(status, wrapped.c_str()));
        refreshControlAvailability(inst);
    } catch (...) {
    }
}

} // namespace shell
