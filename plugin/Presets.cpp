// Starting points and the feedback text that reports their outcome.
#include "plugin/Shell.h"

namespace shell {

void presetFeedback(OfxImageEffectHandle handle, const std::string& feedback) {
    try {
        const Instance& inst = instance(handle);
        const OfxParamHandle status = inst.at("presetStatus");
        std::string text = feedback;
        if (text.find("A preset control did not accept its value.") != std::string::npos)
            text = "Preset stopped.\nA control rejected its value.\nAdjust controls individually\nor remove its "
                   "expression.";
        const std::string wrapped = wrapStatus(text);
        char* current = nullptr;
        check(parameter->paramGetValue(status, &current));
        if (current != nullptr && wrapped == current) return;
        check(parameter->paramSetValue(status, wrapped.c_str()));
        refreshControlAvailability(const_cast<Instance&>(inst));
    } catch (...) {
    }
}

} // namespace shell
