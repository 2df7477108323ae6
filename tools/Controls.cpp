#include "tools/Tool.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brenit::render {

namespace {

std::string number(double value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

std::string typeName(const std::string& type) {
    if (type == kOfxParamTypeDouble) return "double";
    if (type == kOfxParamTypeInteger) return "integer";
    if (type == kOfxParamTypeBoolean) return "boolean";
    if (type == kOfxParamTypeChoice) return "choice";
    if (type == kOfxParamTypeString) return "string";
    if (type == kOfxParamTypePushButton) return "button";
    return type;
}

bool isContainer(const std::string& type) { return type == kOfxParamTypeGroup || type == kOfxParamTypePage; }

std::string text(host::PropertySet& props, const char* name) {
    return props.has(name) && props.type(name) == host::PropType::String ? props.getString(name) : std::string();
}

std::optional<double> numeric(host::PropertySet& props, const char* name) {
    if (!props.has(name) || props.dimension(name) < 1) return std::nullopt;
    if (props.type(name) == host::PropType::Double) return props.getDouble(name);
    if (props.type(name) == host::PropType::Int) return double(props.getInt(name));
    return std::nullopt;
}

std::string defaultText(host::Param& param) {
    host::PropertySet& props = param.properties();
    if (param.type() == kOfxParamTypeString) {
        std::string quoted = "\"";
        quoted += text(props, kOfxParamPropDefault);
        return quoted += "\"";
    }
    const std::optional<double> value = numeric(props, kOfxParamPropDefault);
    if (!value) return "";
    if (param.type() == kOfxParamTypeBoolean) return *value != 0.0 ? "on" : "off";
    if (param.type() == kOfxParamTypeChoice) {
        const std::vector<std::string> options = choiceOptions(param);
        const int index = int(*value);
        return number(*value) + (index >= 0 && index < int(options.size()) ? " (" + options[index] + ")" : "");
    }
    return number(*value);
}

// Range check against the plug-in's own hard range; never clamps.
void checkRange(host::Param& param, const std::string& value, double v) {
    const std::optional<double> low = numeric(param.properties(), kOfxParamPropMin);
    const std::optional<double> high = numeric(param.properties(), kOfxParamPropMax);
    if ((low && v < *low) || (high && v > *high))
        throw Failure(param.name() + "=" + value + " is outside the range of " + param.name() + " (" +
                          (low ? number(*low) : "any") + " to " + (high ? number(*high) : "any") + ")",
                      exitUsage);
}

double parseNumber(host::Param& param, const std::string& value) {
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v))
        throw Failure(param.name() + " needs a number, not \"" + value + "\"", exitUsage);
    return v;
}

int parseBoolean(host::Param& param, const std::string& value) {
    const std::string v = lower(value);
    if (v == "on" || v == "true" || v == "yes" || v == "1") return 1;
    if (v == "off" || v == "false" || v == "no" || v == "0") return 0;
    throw Failure(param.name() + " is on or off, not \"" + value + "\"", exitUsage);
}

std::string settingsWarning(host::Host& host) {
    std::string text;
    for (const host::Message& m : host.messages())
        if (m.id == "brenit.settings") text = m.text;
    return text;
}

} // namespace

std::vector<std::string> choiceOptions(host::Param& param) {
    host::PropertySet& props = param.properties();
    if (!props.has(kOfxParamPropChoiceOption) || props.type(kOfxParamPropChoiceOption) != host::PropType::String)
        return {};
    return props.getStrings(kOfxParamPropChoiceOption);
}

int choiceIndex(host::Param& param, const std::string& value, const std::string& option) {
    const std::vector<std::string> options = choiceOptions(param);
    for (std::size_t i = 0; i < options.size(); ++i)
        if (lower(options[i]) == lower(value)) return int(i);
    int index = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), index);
    if (error == std::errc() && end == value.data() + value.size() && index >= 0 && index < int(options.size()))
        return index;
    std::string list;
    for (std::size_t i = 0; i < options.size(); ++i) list += (i ? ", " : "") + options[i];
    throw Failure("\"" + value + "\" is not an option of " + (option.empty() ? param.name() : option) + " (" + list +
                      ")",
                  exitUsage);
}

void listControls(host::Effect& descriptor, std::ostream& out) {
    for (const auto& owned : descriptor.params().params()) {
        host::Param& param = *owned;
        if (isContainer(param.type())) continue;
        host::PropertySet& props = param.properties();
        out << param.name() << "  " << typeName(param.type()) << "  \"" << text(props, kOfxPropLabel) << "\"";
        const std::string def = defaultText(param);
        if (!def.empty()) out << "  default " << def;
        const std::optional<double> low = numeric(props, kOfxParamPropMin);
        const std::optional<double> high = numeric(props, kOfxParamPropMax);
        if (low && high && param.type() != kOfxParamTypeChoice && param.type() != kOfxParamTypeBoolean)
            out << "  range " << number(*low) << " to " << number(*high);
        if (numeric(props, kOfxParamPropEnabled).value_or(1.0) == 0.0) out << "  read-only";
        out << "\n";
        const std::vector<std::string> options = choiceOptions(param);
        for (std::size_t i = 0; i < options.size(); ++i) out << "    " << i << ": " << options[i] << "\n";
        if (const std::string hint = text(props, kOfxParamPropHint); !hint.empty()) out << "    " << hint << "\n";
    }
}

void printSettings(host::Instance& instance, std::ostream& out) {
    for (const auto& owned : instance.params().params()) {
        host::Param& param = *owned;
        const std::string& type = param.type();
        if (numeric(param.properties(), kOfxParamPropEnabled).value_or(1.0) == 0.0 && type == kOfxParamTypeString)
            continue; // status texts
        if (type == kOfxParamTypeDouble)
            out << param.name() << "=" << number(param.getDouble()) << "\n";
        else if (type == kOfxParamTypeInteger)
            out << param.name() << "=" << param.getInt() << "\n";
        else if (type == kOfxParamTypeBoolean)
            out << param.name() << "=" << (param.getInt() != 0 ? "on" : "off") << "\n";
        else if (type == kOfxParamTypeChoice) {
            const std::vector<std::string> options = choiceOptions(param);
            const int index = param.getInt();
            out << param.name() << "="
                << (index >= 0 && index < int(options.size()) ? options[index] : std::to_string(index)) << "\n";
        } else if (type == kOfxParamTypeString)
            out << param.name() << "=" << param.getString() << "\n";
    }
}

void setControl(host::Instance& instance, const std::string& name, const std::string& value,
                const std::string& option) {
    host::Param* found = instance.params().find(name);
    if (found == nullptr || isContainer(found->type()))
        throw Failure("unknown control \"" + name + "\" (see --list-controls)", exitUsage);
    host::Param& param = *found;
    const std::string& type = param.type();
    OfxStatus status = kOfxStatOK;
    if (type == kOfxParamTypeDouble) {
        const double v = parseNumber(param, value);
        checkRange(param, value, v);
        status = instance.userSetDouble(name, v);
    } else if (type == kOfxParamTypeInteger) {
        const double v = parseNumber(param, value);
        if (v != std::floor(v) || std::fabs(v) > 2e9)
            throw Failure(name + " needs a whole number, not \"" + value + "\"", exitUsage);
        checkRange(param, value, v);
        status = instance.userSetInt(name, int(v));
    } else if (type == kOfxParamTypeBoolean) {
        status = instance.userSetInt(name, parseBoolean(param, value));
    } else if (type == kOfxParamTypeChoice) {
        status = instance.userSetInt(name, choiceIndex(param, value, option));
    } else if (type == kOfxParamTypePushButton) {
        throw Failure(name + " is a button and holds no value" + (name == "apply" ? "; use --recipe" : ""), exitUsage);
    } else if (type == kOfxParamTypeString && numeric(param.properties(), kOfxParamPropEnabled).value_or(1.0) == 0.0) {
        throw Failure(name + " is a read-only status text", exitUsage);
    } else if (type == kOfxParamTypeString) {
        param.setString(value);
        status = instance.changed(name, kOfxChangeUserEdited, instance.time());
    } else {
        throw Failure(name + " has a type this renderer cannot set (" + type + ")", exitUsage);
    }
    if (status != kOfxStatOK && status != kOfxStatReplyDefault) { // the default: not handled, fine
        const std::string warning = settingsWarning(instance.host());
        throw Failure("the plug-in refused " + name + "=" + value +
                      (warning.empty() ? " (status " + std::to_string(status) + ")" : ": " + warning));
    }
}

} // namespace brenit::render
