// Reads each kernel's parameter attributes from the program text itself, as
// the Metal compiler would, so that the bindings follow the text.
#include "metal/emulator/Internal.h"

#include <cctype>
#include <map>
#include <string>

namespace brenit::emu {

namespace {

// The text with comments blanked, so that their commas and brackets do not count.
std::string withoutComments(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '/' && out[i + 1] == '/') {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (out[i] == '/' && out[i + 1] == '*') {
            const std::size_t end = out.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
            for (; i < stop; ++i)
                if (out[i] != '\n') out[i] = ' ';
        }
    }
    return out;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The parameter list of `kernel void name(...)`, or npos.
std::string_view parameterList(const std::string& text, const std::string& name) {
    for (std::size_t at = text.find("kernel"); at != std::string::npos; at = text.find("kernel", at + 6)) {
        if ((at > 0 && isWordChar(text[at - 1])) || isWordChar(text[at + 6])) continue;
        std::size_t i = at + 6;
        auto word = [&] {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            const std::size_t start = i;
            while (i < text.size() && isWordChar(text[i])) ++i;
            return text.substr(start, i - start);
        };
        if (word() != "void" || word() != name) continue;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size() || text[i] != '(') continue;
        int depth = 0;
        for (std::size_t j = i; j < text.size(); ++j) {
            depth += text[j] == '(' ? 1 : text[j] == ')' ? -1 : 0;
            if (depth == 0) return std::string_view(text).substr(i + 1, j - i - 1);
        }
    }
    return {};
}

std::vector<std::string> splitParameters(std::string_view list) {
    std::vector<std::string> parts(1);
    int depth = 0;
    for (char c : list) {
        if (c == '(' || c == '[' || c == '<') ++depth;
        if (c == ')' || c == ']' || c == '>') --depth;
        if (c == ',' && depth == 0)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    if (parts.size() == 1 && parts[0].find_first_not_of(" \t\r\n") == std::string::npos) parts.clear();
    return parts;
}

std::string compact(std::string s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

// The attribute of one parameter, or an error text.
std::string readAttribute(const std::string& parameter, Attribute& attribute) {
    const std::size_t open = parameter.find("[[");
    const std::size_t close = parameter.find("]]", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return "has no attribute";
    const std::string inside = compact(parameter.substr(open + 2, close - open - 2));
    static const std::map<std::string, Attribute::Builtin> builtins = {
        {"thread_position_in_grid", Attribute::PositionInGrid},
        {"thread_position_in_threadgroup", Attribute::PositionInThreadgroup},
        {"threadgroup_position_in_grid", Attribute::ThreadgroupPositionInGrid},
        {"threads_per_threadgroup", Attribute::ThreadsPerThreadgroup},
        {"threadgroups_per_grid", Attribute::ThreadgroupsPerGrid},
        {"threads_per_grid", Attribute::ThreadsPerGrid},
        {"thread_index_in_threadgroup", Attribute::IndexInThreadgroup},
        {"thread_index_in_simdgroup", Attribute::IndexInSimdgroup},
        {"simdgroup_index_in_threadgroup", Attribute::SimdgroupIndexInThreadgroup},
        {"threads_per_simdgroup", Attribute::ThreadsPerSimdgroup},
    };
    if (auto b = builtins.find(inside); b != builtins.end()) {
        attribute.kind = Attribute::Position;
        attribute.builtin = b->second;
        return {};
    }
    for (auto [prefix, kind] :
         {std::pair{"buffer(", Attribute::Buffer}, std::pair{"threadgroup(", Attribute::Threadgroup}}) {
        const std::string p = prefix;
        if (inside.rfind(p, 0) != 0 || inside.back() != ')') continue;
        const std::string number = inside.substr(p.size(), inside.size() - p.size() - 1);
        if (number.empty() || number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(number) >= slots)
            return "has an invalid index in [[" + inside + "]]";
        attribute.kind = kind;
        attribute.index = unsigned(std::stoul(number));
        return {};
    }
    return "has the unknown attribute [[" + inside + "]]";
}

std::string check(const ParameterType& type, const Attribute& a) {
    const bool scalarOnly =
        a.kind == Attribute::Position &&
        (a.builtin == Attribute::IndexInThreadgroup || a.builtin == Attribute::IndexInSimdgroup ||
         a.builtin == Attribute::SimdgroupIndexInThreadgroup || a.builtin == Attribute::ThreadsPerSimdgroup);
    switch (type.kind) {
    case ParameterType::Pointer:
        if (a.kind == Attribute::Buffer && type.space != 2) return {};
        if (a.kind == Attribute::Threadgroup && type.space == 2) return {};
        return "is a pointer whose address space does not match its attribute";
    case ParameterType::Reference:
        return a.kind == Attribute::Buffer ? std::string() : "is a reference that is not a [[buffer(n)]]";
    case ParameterType::Position:
        if (a.kind != Attribute::Position) return "is a position without a position attribute";
        return scalarOnly && type.components != 1 ? "is a vector for a scalar attribute" : std::string();
    }
    return "is an unknown parameter";
}

} // namespace

std::string readAttributes(const Program& program, std::string_view source,
                           std::vector<std::vector<Attribute>>& attributes) {
    const std::string text = withoutComments(source);
    attributes.assign(program.count, {});
    for (std::size_t k = 0; k < program.count; ++k) {
        const Kernel& kernel = program.kernels[k];
        const std::string name = kernel.name;
        const std::vector<std::string> parameters = splitParameters(parameterList(text, name));
        if (parameters.size() != kernel.arity)
            return "program_source: kernel " + name + ": " + std::to_string(parameters.size()) +
                   " parameters in the text, " + std::to_string(kernel.arity) + " compiled";
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            Attribute a;
            std::string error = readAttribute(parameters[i], a);
            if (error.empty()) error = check(kernel.parameters[i], a);
            if (!error.empty())
                return "program_source: kernel " + name + " parameter " + std::to_string(i + 1) + " (" +
                       compact(parameters[i]) + ") " + error;
            attributes[k].push_back(a);
        }
    }
    return {};
}

} // namespace brenit::emu
