// Parameters and parameter sets, with the log of the plug-in's writes.
#pragma once

#include "host/Properties.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brenit::host {

class Effect;

// ---------------------------------------------------------------- parameters

class ParamSet;

// One plug-in write (or key removal) on a parameter, as the host saw it.
struct ParamWrite {
    std::string param;
    std::string function;       // "paramSetValue", "paramSetValueAtTime", "paramDeleteKey", "paramDeleteAllKeys"
    double time = 0.0;          // for the AtTime and key functions
    std::vector<double> values; // numeric params
    std::string text;           // string params
    OfxStatus status = kOfxStatOK;
    int editBlock = -1; // index into ParamSet::editBlocks(), -1 outside a block
};

struct EditBlock {
    std::string label;
    bool open = true;
    std::vector<std::size_t> writes; // indices into ParamSet::writes()
};

class Param : public Object {
public:
    Param(ParamSet& set, const std::string& type, const std::string& name);
    OfxParamHandle handle() const;
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    PropertySet& properties() { return props_; }
    ParamSet& paramSet() const { return set_; }

    int dimension() const;  // value components; 0 for groups, pages and buttons
    bool isString() const;  // string-valued
    bool isStepped() const; // integer, boolean and choice values hold between keys
    bool animates() const;  // OfxParamPropAnimates, default 1

    // Test side: the value at the instance's current time, or at a given time.
    double getDouble(int component = 0) const;
    double getDoubleAt(double time, int component = 0) const;
    int getInt(int component = 0) const;
    int getIntAt(double time, int component = 0) const;
    std::string getString() const;
    std::vector<double> valueAt(double time) const;
    // Setting a value without a time replaces the static value, or with keys
    // the key at the current time, as paramSetValue does.
    Param& setDouble(double value);
    Param& setInt(int value);
    Param& setString(const std::string& value);
    Param& setValues(const std::vector<double>& values);
    Param& setKey(double time, double value);
    Param& setKey(double time, const std::vector<double>& values);
    std::vector<double> keyTimes() const;
    std::size_t keyCount() const { return keys_.size(); }
    void deleteAllKeys();
    void resetToDefault(); // the described OfxParamPropDefault

    // Hostile hosts: plug-in writes (paramSetValue, paramSetValueAtTime) answer
    // a status and change nothing, or answer OK and change nothing (as if an
    // expression drove the value). failCall makes any named suite function
    // answer a status for this parameter.
    enum class WriteMode { Accept, Refuse, Ignore };
    void refuseWrites(OfxStatus status);
    void ignoreWrites();
    void acceptWrites();
    WriteMode writeMode() const { return writeMode_; }
    void failCall(const std::string& function, OfxStatus status) { failCalls_[function] = status; }
    OfxStatus forcedStatus(const std::string& function) const;

    // Suite side.
    OfxStatus pluginWrite(const char* function, const double* time, const std::vector<double>& values,
                          const std::string& text);
    double currentTime() const;
    const std::map<double, std::vector<double>>& keys() const { return keys_; }
    std::map<double, std::vector<double>>& keys() { return keys_; }
    OfxStatus refusal() const { return refusal_; }

private:
    ParamSet& set_;
    std::string type_;
    std::string name_;
    PropertySet props_;
    std::vector<double> value_;
    std::string text_;
    std::map<double, std::vector<double>> keys_;
    WriteMode writeMode_ = WriteMode::Accept;
    OfxStatus refusal_ = kOfxStatOK;
    std::map<std::string, OfxStatus> failCalls_;
    friend class ParamSet;
    void store(const double* time, const std::vector<double>& values, const std::string& text);
};

class ParamSet : public Object {
public:
    explicit ParamSet(Effect& effect);
    OfxParamSetHandle handle() const;
    Effect& effect() const { return effect_; }
    PropertySet& properties() { return props_; }

    Param& param(const std::string& name); // throws when missing
    Param* find(const std::string& name);
    const std::vector<std::unique_ptr<Param>>& params() const { return params_; } // definition order
    std::vector<std::string> names() const;
    Param& define(const std::string& type, const std::string& name);
    void remove(const std::string& name); // as if the host lost a parameter
    void copyFrom(const ParamSet& descriptor);

    const std::vector<ParamWrite>& writes() const { return writes_; }
    const std::vector<EditBlock>& editBlocks() const { return blocks_; }
    bool editOpen() const { return openBlock_ >= 0; }
    void clearLog();

    // Suite side.
    std::size_t record(ParamWrite write);
    OfxStatus editBegin(const char* label);
    OfxStatus editEnd();

private:
    Effect& effect_;
    PropertySet props_;
    std::vector<std::unique_ptr<Param>> params_;
    std::vector<ParamWrite> writes_;
    std::vector<EditBlock> blocks_;
    int openBlock_ = -1;
};

} // namespace brenit::host
