// Parameters with values and key frames, and parameter sets with their edit
// blocks.
#include "host/Internal.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace brenit::host {

namespace {

bool isStringType(const std::string& type) {
    return type == kOfxParamTypeString || type == "OfxParamTypeStrChoice" || type == "OfxParamTypeCustom";
}

bool isIntegerType(const std::string& type) {
    return type == kOfxParamTypeInteger || type == kOfxParamTypeBoolean || type == kOfxParamTypeChoice ||
           type == kOfxParamTypeInteger2D || type == kOfxParamTypeInteger3D;
}

} // namespace

bool knownType(const std::string& type) {
    return dimensionOf(type) > 0 || isStringType(type) || type == kOfxParamTypeGroup || type == kOfxParamTypePage ||
           type == kOfxParamTypePushButton;
}

int dimensionOf(const std::string& type) {
    if (type == kOfxParamTypeInteger || type == kOfxParamTypeBoolean || type == kOfxParamTypeChoice ||
        type == kOfxParamTypeDouble)
        return 1;
    if (type == kOfxParamTypeInteger2D || type == kOfxParamTypeDouble2D) return 2;
    if (type == kOfxParamTypeInteger3D || type == kOfxParamTypeDouble3D || type == kOfxParamTypeRGB) return 3;
    if (type == kOfxParamTypeRGBA) return 4;
    return 0;
}

bool isNumericType(const std::string& type) { return dimensionOf(type) > 0; }
bool steppedType(const std::string& type) { return isIntegerType(type); }

void presentParamDefaults(PropertySet& set, const std::string& type, const std::string& name) {
    const int dim = dimensionOf(type);
    const bool value = dim > 0 || isStringType(type);
    set.setString(kOfxPropType, kOfxTypeParameter);
    set.setString(kOfxPropName, name);
    set.setString(kOfxPropLabel, name);
    set.setString(kOfxParamPropType, type);
    set.setString(kOfxParamPropHint, "");
    set.setString(kOfxParamPropParent, "");
    set.setInt(kOfxParamPropSecret, 0);
    set.setInt(kOfxParamPropEnabled, 1);
    set.setInt(kOfxParamPropEvaluateOnChange, 1);
    set.setInt(kOfxParamPropCanUndo, 1);
    if (value) {
        set.setInt(kOfxParamPropAnimates, 1);
        set.setInt(kOfxParamPropPersistant, 1);
    }
    const auto fixed = [&set](const char* prop, int n) { set.find(prop)->fixed = n; };
    if (isIntegerType(type)) {
        set.setInts(kOfxParamPropDefault, std::vector<int>(dim, 0));
        fixed(kOfxParamPropDefault, dim);
        if (type != kOfxParamTypeBoolean && type != kOfxParamTypeChoice) {
            for (const char* prop : {kOfxParamPropMin, kOfxParamPropDisplayMin}) {
                set.setInts(prop, std::vector<int>(dim, INT_MIN));
                fixed(prop, dim);
            }
            for (const char* prop : {kOfxParamPropMax, kOfxParamPropDisplayMax}) {
                set.setInts(prop, std::vector<int>(dim, INT_MAX));
                fixed(prop, dim);
            }
        }
    } else if (dim > 0) {
        set.setDoubles(kOfxParamPropDefault, std::vector<double>(dim, 0.0));
        fixed(kOfxParamPropDefault, dim);
        for (const char* prop : {kOfxParamPropMin, kOfxParamPropDisplayMin}) {
            set.setDoubles(prop, std::vector<double>(dim, -DBL_MAX));
            fixed(prop, dim);
        }
        for (const char* prop : {kOfxParamPropMax, kOfxParamPropDisplayMax}) {
            set.setDoubles(prop, std::vector<double>(dim, DBL_MAX));
            fixed(prop, dim);
        }
        set.setDouble(kOfxParamPropIncrement, 1.0);
        set.setInt(kOfxParamPropDigits, 2);
    }
    if (type == kOfxParamTypeChoice) set.setStrings(kOfxParamPropChoiceOption, {});
    if (isStringType(type)) {
        set.setString(kOfxParamPropDefault, "");
        fixed(kOfxParamPropDefault, 1);
        set.setString(kOfxParamPropStringMode, kOfxParamStringIsSingleLine);
    }
    if (type == kOfxParamTypeGroup) set.setInt(kOfxParamPropGroupOpen, 1);
    if (type == kOfxParamTypePage) set.setStrings(kOfxParamPropPageChild, {});
    set.markDefaults();
}

// --------------------------------------------------------------------- Param

Param::Param(ParamSet& set, const std::string& type, const std::string& name)
    : Object(Kind::Param), set_(set), type_(type), name_(name), props_(&set.effect().host()) {
    presentParamDefaults(props_, type, name);
    value_.assign(dimensionOf(type), 0.0);
}

OfxParamHandle Param::handle() const {
    return reinterpret_cast<OfxParamHandle>(const_cast<Object*>(static_cast<const Object*>(this)));
}

int Param::dimension() const { return dimensionOf(type_); }
bool Param::isString() const { return isStringType(type_); }
bool Param::isStepped() const { return isIntegerType(type_); }

bool Param::animates() const {
    const PropertySet::Prop* prop = props_.find(kOfxParamPropAnimates);
    return prop == nullptr || prop->type != PropType::Int || prop->ints.empty() || prop->ints[0] != 0;
}

double Param::currentTime() const {
    const auto* instance = dynamic_cast<const Instance*>(&set_.effect());
    return instance == nullptr ? 0.0 : instance->time();
}

std::vector<double> Param::valueAt(double time) const {
    if (keys_.empty()) return value_;
    auto next = keys_.lower_bound(time);
    if (next == keys_.begin()) return next->second;
    if (next == keys_.end()) return std::prev(next)->second;
    if (next->first == time) return next->second;
    const auto before = std::prev(next);
    if (isStepped()) return before->second;
    const double f = (time - before->first) / (next->first - before->first);
    std::vector<double> out(before->second.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = before->second[i] + (next->second[i] - before->second[i]) * f;
    return out;
}

double Param::getDoubleAt(double time, int component) const {
    const std::vector<double> values = valueAt(time);
    if (component < 0 || component >= static_cast<int>(values.size()))
        throw std::runtime_error("parameter " + name_ + " has no component " + std::to_string(component));
    return values[component];
}
double Param::getDouble(int component) const { return getDoubleAt(currentTime(), component); }
int Param::getIntAt(double time, int component) const { return static_cast<int>(getDoubleAt(time, component)); }
int Param::getInt(int component) const { return getIntAt(currentTime(), component); }
std::string Param::getString() const { return text_; }

void Param::store(const double* time, const std::vector<double>& values, const std::string& text) {
    if (isString()) {
        text_ = text;
        return;
    }
    std::vector<double> v = values;
    v.resize(dimension(), 0.0);
    if (type_ == kOfxParamTypeBoolean) v[0] = v[0] != 0.0 ? 1.0 : 0.0;
    if (time != nullptr && animates())
        keys_[*time] = v;
    else if (keys_.empty())
        value_ = v;
    else
        keys_[currentTime()] = v;
}

Param& Param::setValues(const std::vector<double>& values) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    store(nullptr, values, "");
    return *this;
}
Param& Param::setDouble(double value) { return setValues({value}); }
Param& Param::setInt(int value) { return setValues({static_cast<double>(value)}); }
Param& Param::setString(const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    text_ = value;
    return *this;
}
Param& Param::setKey(double time, const std::vector<double>& values) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    std::vector<double> v = values;
    v.resize(dimension(), 0.0);
    keys_[time] = v;
    return *this;
}
Param& Param::setKey(double time, double value) { return setKey(time, std::vector<double>{value}); }

std::vector<double> Param::keyTimes() const {
    std::vector<double> out;
    for (const auto& key : keys_) out.push_back(key.first);
    return out;
}

void Param::deleteAllKeys() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    if (!keys_.empty()) value_ = valueAt(currentTime());
    keys_.clear();
}

void Param::resetToDefault() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    keys_.clear();
    const PropertySet::Prop* def = props_.find(kOfxParamPropDefault);
    if (def == nullptr) return;
    if (isString()) {
        text_ = def->type == PropType::String && !def->strings.empty() ? def->strings[0] : "";
        return;
    }
    value_.assign(dimension(), 0.0);
    for (int i = 0; i < dimension(); ++i) {
        if (def->type == PropType::Int && i < static_cast<int>(def->ints.size())) value_[i] = def->ints[i];
        if (def->type == PropType::Double && i < static_cast<int>(def->doubles.size())) value_[i] = def->doubles[i];
    }
}

void Param::refuseWrites(OfxStatus status) {
    writeMode_ = WriteMode::Refuse;
    refusal_ = status;
}
void Param::ignoreWrites() { writeMode_ = WriteMode::Ignore; }
void Param::acceptWrites() { writeMode_ = WriteMode::Accept; }

OfxStatus Param::forcedStatus(const std::string& function) const {
    if (const auto found = failCalls_.find(function); found != failCalls_.end()) return found->second;
    return set_.effect().host().suiteFailure(function, name_);
}

OfxStatus Param::pluginWrite(const char* function, const double* time, const std::vector<double>& values,
                             const std::string& text) {
    ParamWrite write;
    write.param = name_;
    write.function = function;
    write.time = time != nullptr ? *time : currentTime();
    write.values = values;
    write.text = text;
    write.status = forcedStatus(function);
    if (write.status == kOfxStatOK && writeMode_ == WriteMode::Refuse) write.status = refusal_;
    if (write.status == kOfxStatOK && writeMode_ == WriteMode::Accept) store(time, values, text);
    set_.record(write);
    return write.status;
}

// ------------------------------------------------------------------ ParamSet

ParamSet::ParamSet(Effect& effect) : Object(Kind::ParamSet), effect_(effect), props_(&effect.host()) {}

OfxParamSetHandle ParamSet::handle() const {
    return reinterpret_cast<OfxParamSetHandle>(const_cast<Object*>(static_cast<const Object*>(this)));
}

Param* ParamSet::find(const std::string& name) {
    for (auto& param : params_)
        if (param->name() == name) return param.get();
    return nullptr;
}

Param& ParamSet::param(const std::string& name) {
    Param* param = find(name);
    if (param == nullptr) throw std::runtime_error("no parameter " + name);
    return *param;
}

std::vector<std::string> ParamSet::names() const {
    std::vector<std::string> out;
    for (const auto& param : params_) out.push_back(param->name());
    return out;
}

Param& ParamSet::define(const std::string& type, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    params_.push_back(std::make_unique<Param>(*this, type, name));
    return *params_.back();
}

void ParamSet::remove(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    for (auto it = params_.begin(); it != params_.end(); ++it)
        if ((*it)->name() == name) {
            params_.erase(it);
            return;
        }
}

void ParamSet::copyFrom(const ParamSet& descriptor) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    for (const auto& source : descriptor.params_) {
        Param& param = define(source->type(), source->name());
        for (const std::string& name : source->props_.names()) {
            const PropertySet::Prop& from = *source->props_.find(name);
            PropertySet::Prop& to = param.props_.create(name, from.type);
            to = from;
            to.byPlugin = false;
        }
        param.props_.markDefaults();
        param.resetToDefault();
    }
}

std::size_t ParamSet::record(ParamWrite write) {
    write.editBlock = openBlock_;
    writes_.push_back(std::move(write));
    if (openBlock_ >= 0) blocks_[openBlock_].writes.push_back(writes_.size() - 1);
    return writes_.size() - 1;
}

OfxStatus ParamSet::editBegin(const char* label) {
    if (openBlock_ >= 0) return kOfxStatFailed;
    blocks_.push_back(EditBlock{label == nullptr ? "" : label, true, {}});
    openBlock_ = static_cast<int>(blocks_.size()) - 1;
    return kOfxStatOK;
}

OfxStatus ParamSet::editEnd() {
    if (openBlock_ < 0) return kOfxStatFailed;
    blocks_[openBlock_].open = false;
    openBlock_ = -1;
    return kOfxStatOK;
}

void ParamSet::clearLog() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    writes_.clear();
    blocks_.clear();
    openBlock_ = -1;
}

} // namespace brenit::host
