// The read-only "Input check" text: the manual encoding, the Auto policy, or a
// snapshot of the host metadata that the user asked for.
#include "plugin/Shell.h"
#include "plugin/Vocabulary.h"

#include <algorithm>

namespace shell {

namespace {

void refresh(Instance& inst, EncodingStatusRefresh reason) {
    int space = 0;
    if (parameter->paramGetValue(inst.at("space"), &space) != kOfxStatOK) return;
    if (space != brenit::encodingAuto || reason == EncodingStatusRefresh::reset) inst.snapshotRequested = false;
    if (reason == EncodingStatusRefresh::snapshot) inst.snapshotRequested = true;
    std::string text;
    if (space != brenit::encodingAuto)
        text = std::string("Manual: ") +
               encodingLabels[std::clamp<int>(space, brenit::encodingRec709, brenit::encodingLinear2020)];
    else if (inst.snapshotRequested)
        text = "Last check: " + timelineEncodingState(inst).text + " Refresh after color changes.";
    else
        text = control("encodingStatus")->text;
    const std::string wrapped = wrapStatus(text);
    const OfxParamHandle status = inst.at("encodingStatus");
    char* current = nullptr;
    if (parameter->paramGetValue(status, &current) == kOfxStatOK && current != nullptr && wrapped == current) return;
    parameter->paramSetValue(status, wrapped.c_str());
}

} // namespace

void refreshEncodingStatus(Instance& inst, EncodingStatusRefresh reason) {
    if (inst.encodingRefreshBusy.exchange(true)) return;
    try {
        refresh(inst, reason);
    } catch (...) {
    }
    inst.encodingRefreshBusy.store(false);
}

} // namespace shell
