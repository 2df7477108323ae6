// The parameter suite.
#include "host/Internal.h"

#include <cmath>
#include <cstdarg>

namespace brenit::host {

// ----------------------------------------------------------- parameter suite

namespace {

bool onInstance(const Param& param) { return !param.paramSet().effect().isDescriptor(); }

// Reads one value per component from the variadic pointers of the param's type.
OfxStatus deliver(Param& param, const std::vector<double>& values, va_list& args) {
    if (param.isString()) {
        char** out = va_arg(args, char**);
        if (out == nullptr) return kOfxStatErrValue;
        // The text lives in the param until its next write.
        static thread_local std::string copy;
        copy = param.getString();
        *out = const_cast<char*>(copy.c_str());
        return kOfxStatOK;
    }
    if (param.dimension() == 0) return kOfxStatErrUnsupported;
    for (int i = 0; i < param.dimension(); ++i) {
        if (param.isStepped()) {
            int* out = va_arg(args, int*);
            if (out == nullptr) return kOfxStatErrValue;
            *out = static_cast<int>(values[i]);
        } else {
            double* out = va_arg(args, double*);
            if (out == nullptr) return kOfxStatErrValue;
            *out = values[i];
        }
    }
    return kOfxStatOK;
}

// Takes one value per component, in the promoted C types of the param's type.
OfxStatus receive(Param& param, va_list& args, std::vector<double>& values, std::string& text) {
    if (param.isString()) {
        const char* in = va_arg(args, const char*);
        if (in == nullptr) return kOfxStatErrValue;
        text = in;
        return kOfxStatOK;
    }
    if (param.dimension() == 0) return kOfxStatErrUnsupported;
    for (int i = 0; i < param.dimension(); ++i)
        values.push_back(param.isStepped() ? static_cast<double>(va_arg(args, int)) : va_arg(args, double));
    return kOfxStatOK;
}

OfxStatus paramDefine(OfxParamSetHandle h, const char* type, const char* name, OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        ParamSet* set = paramSetOf(h);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (type == nullptr || name == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = set->effect().host().suiteFailure("paramDefine", name); s != kOfxStatOK) return s;
        if (!set->effect().isDescriptor()) return kOfxStatFailed;
        if (set->find(name) != nullptr) return kOfxStatErrExists;
        if (!knownType(type)) return kOfxStatErrUnknown;
        Param& param = set->define(type, name);
        if (props != nullptr) *props = param.properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus paramGetHandle(OfxParamSetHandle h, const char* name, OfxParamHandle* param, OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        ParamSet* set = paramSetOf(h);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (name == nullptr || param == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = set->effect().host().suiteFailure("paramGetHandle", name); s != kOfxStatOK) return s;
        Param* found = set->find(name);
        if (found == nullptr) return kOfxStatErrUnknown;
        *param = found->handle();
        if (props != nullptr) *props = found->properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus paramSetGetPropertySet(OfxParamSetHandle h, OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        ParamSet* set = paramSetOf(h);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (props == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = set->effect().host().suiteFailure("paramSetGetPropertySet"); s != kOfxStatOK) return s;
        *props = set->properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus paramGetPropertySet(OfxParamHandle h, OfxPropertySetHandle* props) {
    return guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (props == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = param->forcedStatus("paramGetPropertySet"); s != kOfxStatOK) return s;
        *props = param->properties().handle();
        return kOfxStatOK;
    });
}

OfxStatus getAt(OfxParamHandle h, const char* function, const double* time, va_list& args) {
    return guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (const OfxStatus s = param->forcedStatus(function); s != kOfxStatOK) return s;
        if (time != nullptr && !std::isfinite(*time)) return kOfxStatErrValue;
        return deliver(*param, param->valueAt(time != nullptr ? *time : param->currentTime()), args);
    });
}

OfxStatus paramGetValue(OfxParamHandle h, ...) {
    va_list args;
    va_start(args, h);
    const OfxStatus status = getAt(h, "paramGetValue", nullptr, args);
    va_end(args);
    return status;
}

OfxStatus paramGetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
    va_list args;
    va_start(args, time);
    const OfxStatus status = getAt(h, "paramGetValueAtTime", &time, args);
    va_end(args);
    return status;
}

// Slope of the piecewise-linear curve; zero outside the keys.
std::vector<double> derivative(const Param& param, double time) {
    std::vector<double> out(param.dimension(), 0.0);
    const auto& keys = param.keys();
    auto next = keys.upper_bound(time);
    if (next == keys.begin() || next == keys.end()) return out;
    const auto before = std::prev(next);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = (next->second[i] - before->second[i]) / (next->first - before->first);
    return out;
}

// Exact for a piecewise-linear curve: trapezoids between the breakpoints.
std::vector<double> integral(const Param& param, double t1, double t2) {
    const double sign = t2 < t1 ? -1.0 : 1.0;
    if (t2 < t1) std::swap(t1, t2);
    std::vector<double> points{t1};
    for (const auto& key : param.keys())
        if (key.first > t1 && key.first < t2) points.push_back(key.first);
    points.push_back(t2);
    std::vector<double> out(param.dimension(), 0.0);
    for (std::size_t k = 1; k < points.size(); ++k) {
        const std::vector<double> a = param.valueAt(points[k - 1]);
        const std::vector<double> b = param.valueAt(points[k]);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += 0.5 * (a[i] + b[i]) * (points[k] - points[k - 1]);
    }
    for (double& v : out) v *= sign;
    return out;
}

OfxStatus paramGetDerivative(OfxParamHandle h, OfxTime time, ...) {
    va_list args;
    va_start(args, time);
    const OfxStatus status = guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (const OfxStatus s = param->forcedStatus("paramGetDerivative"); s != kOfxStatOK) return s;
        if (param->isString() || param->isStepped() || param->dimension() == 0) return kOfxStatErrUnsupported;
        return deliver(*param, derivative(*param, time), args);
    });
    va_end(args);
    return status;
}

OfxStatus paramGetIntegral(OfxParamHandle h, OfxTime time1, OfxTime time2, ...) {
    va_list args;
    va_start(args, time2);
    const OfxStatus status = guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (const OfxStatus s = param->forcedStatus("paramGetIntegral"); s != kOfxStatOK) return s;
        if (param->isString() || param->isStepped() || param->dimension() == 0) return kOfxStatErrUnsupported;
        return deliver(*param, integral(*param, time1, time2), args);
    });
    va_end(args);
    return status;
}

// A plug-in write; an accepted write on an instance is echoed once the lock is gone.
OfxStatus setAt(OfxParamHandle h, const char* function, const double* time, va_list& args) {
    Param* echoed = nullptr;
    const OfxStatus status = guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (time != nullptr && !std::isfinite(*time)) return kOfxStatErrValue;
        std::vector<double> values;
        std::string text;
        if (const OfxStatus s = receive(*param, args, values, text); s != kOfxStatOK) return s;
        const OfxStatus s = param->pluginWrite(function, time, values, text);
        if (s == kOfxStatOK && param->writeMode() == Param::WriteMode::Accept && onInstance(*param)) echoed = param;
        return s;
    });
    if (echoed != nullptr) echoPluginEdit(*echoed);
    return status;
}

OfxStatus paramSetValue(OfxParamHandle h, ...) {
    va_list args;
    va_start(args, h);
    const OfxStatus status = setAt(h, "paramSetValue", nullptr, args);
    va_end(args);
    return status;
}

OfxStatus paramSetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
    va_list args;
    va_start(args, time);
    const OfxStatus status = setAt(h, "paramSetValueAtTime", &time, args);
    va_end(args);
    return status;
}

OfxStatus paramGetNumKeys(OfxParamHandle h, unsigned int* count) {
    return guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (count == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = param->forcedStatus("paramGetNumKeys"); s != kOfxStatOK) return s;
        *count = static_cast<unsigned int>(param->keyCount());
        return kOfxStatOK;
    });
}

OfxStatus paramGetKeyTime(OfxParamHandle h, unsigned int nth, OfxTime* time) {
    return guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (time == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = param->forcedStatus("paramGetKeyTime"); s != kOfxStatOK) return s;
        if (nth >= param->keyCount()) return kOfxStatErrBadIndex;
        *time = std::next(param->keys().begin(), nth)->first;
        return kOfxStatOK;
    });
}

OfxStatus paramGetKeyIndex(OfxParamHandle h, OfxTime time, int direction, int* index) {
    return guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        if (index == nullptr) return kOfxStatErrValue;
        if (const OfxStatus s = param->forcedStatus("paramGetKeyIndex"); s != kOfxStatOK) return s;
        const auto& keys = param->keys();
        auto found = keys.end();
        if (direction == 0) {
            found = keys.find(time);
        } else if (direction > 0) {
            found = keys.upper_bound(time);
        } else {
            found = keys.lower_bound(time);
            found = found == keys.begin() ? keys.end() : std::prev(found);
        }
        if (found == keys.end()) return kOfxStatFailed;
        *index = static_cast<int>(std::distance(keys.begin(), found));
        return kOfxStatOK;
    });
}

OfxStatus paramDeleteKey(OfxParamHandle h, OfxTime time) {
    Param* echoed = nullptr;
    const OfxStatus status = guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        ParamWrite write{param->name(), "paramDeleteKey", time, {}, "", param->forcedStatus("paramDeleteKey"), -1};
        if (write.status == kOfxStatOK && param->keys().erase(time) == 0) write.status = kOfxStatErrBadIndex;
        param->paramSet().record(write);
        if (write.status == kOfxStatOK && onInstance(*param)) echoed = param;
        return write.status;
    });
    if (echoed != nullptr) echoPluginEdit(*echoed);
    return status;
}

OfxStatus paramDeleteAllKeys(OfxParamHandle h) {
    Param* echoed = nullptr;
    const OfxStatus status = guarded([&]() -> OfxStatus {
        Param* param = paramOf(h);
        if (param == nullptr) return kOfxStatErrBadHandle;
        ParamWrite write{param->name(),
                         "paramDeleteAllKeys",
                         param->currentTime(),
                         {},
                         "",
                         param->forcedStatus("paramDeleteAllKeys"),
                         -1};
        if (write.status == kOfxStatOK) param->deleteAllKeys();
        param->paramSet().record(write);
        if (write.status == kOfxStatOK && onInstance(*param)) echoed = param;
        return write.status;
    });
    if (echoed != nullptr) echoPluginEdit(*echoed);
    return status;
}

OfxStatus paramCopy(OfxParamHandle to, OfxParamHandle from, OfxTime offset, const OfxRangeD* range) {
    return guarded([&]() -> OfxStatus {
        Param* target = paramOf(to);
        Param* source = paramOf(from);
        if (target == nullptr || source == nullptr) return kOfxStatErrBadHandle;
        if (const OfxStatus s = target->forcedStatus("paramCopy"); s != kOfxStatOK) return s;
        if (target->type() != source->type()) return kOfxStatErrValue;
        if (target->isString()) {
            target->setString(source->getString());
        } else if (source->keyCount() == 0) {
            target->setValues(source->valueAt(0.0));
        } else {
            for (const auto& key : source->keys())
                if (range == nullptr || (key.first >= range->min && key.first <= range->max))
                    target->keys()[key.first + offset] = key.second;
        }
        return kOfxStatOK;
    });
}

OfxStatus paramEditBegin(OfxParamSetHandle h, const char* label) {
    return guarded([&]() -> OfxStatus {
        ParamSet* set = paramSetOf(h);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (const OfxStatus s = set->effect().host().suiteFailure("paramEditBegin"); s != kOfxStatOK) return s;
        return set->editBegin(label);
    });
}

OfxStatus paramEditEnd(OfxParamSetHandle h) {
    return guarded([&]() -> OfxStatus {
        ParamSet* set = paramSetOf(h);
        if (set == nullptr) return kOfxStatErrBadHandle;
        if (const OfxStatus s = set->effect().host().suiteFailure("paramEditEnd"); s != kOfxStatOK) return s;
        return set->editEnd();
    });
}

} // namespace

OfxParameterSuiteV1 makeParameterSuite() {
    return OfxParameterSuiteV1{paramDefine,      paramGetHandle,      paramSetGetPropertySet, paramGetPropertySet,
                               paramGetValue,    paramGetValueAtTime, paramGetDerivative,     paramGetIntegral,
                               paramSetValue,    paramSetValueAtTime, paramGetNumKeys,        paramGetKeyTime,
                               paramGetKeyIndex, paramDeleteKey,      paramDeleteAllKeys,     paramCopy,
                               paramEditBegin,   paramEditEnd};
}

} // namespace brenit::host
