// Frame patterns: the placeholder that numbers a sequence's files.
#include "tools/Tool.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace brenit::render {

namespace {

// The frame placeholder: a run of '#', or "%d" with an optional zero flag and width.
struct Placeholder {
    std::size_t at = std::string::npos;
    std::size_t length = 0;
    std::size_t width = 0;
    bool zeros = true;
};

Placeholder placeholder(const std::string& path) {
    Placeholder p;
    if (const std::size_t hash = path.find('#'); hash != std::string::npos) {
        p.at = hash;
        p.length = path.find_first_not_of('#', hash) == std::string::npos ? path.size() - hash
                                                                          : path.find_first_not_of('#', hash) - hash;
        p.width = p.length;
        return p;
    }
    for (std::size_t i = path.find('%'); i != std::string::npos; i = path.find('%', i + 1)) {
        std::size_t j = i + 1;
        while (j < path.size() && std::isdigit(static_cast<unsigned char>(path[j]))) ++j;
        if (j < path.size() && path[j] == 'd' && j - i <= 4) {
            p.at = i;
            p.length = j + 1 - i;
            p.zeros = j > i + 1 && path[i + 1] == '0';
            p.width = j > i + 1 ? std::stoul(path.substr(i + 1, j - i - 1)) : 0;
            return p;
        }
    }
    return p;
}

} // namespace

bool isPattern(const std::string& path) { return placeholder(path).at != std::string::npos; }

std::string framePath(const std::string& pattern, int frame) {
    const Placeholder p = placeholder(pattern);
    if (p.at == std::string::npos) return pattern;
    std::string digits = std::to_string(std::abs(static_cast<long long>(frame)));
    const std::size_t sign = frame < 0 ? 1 : 0;
    if (digits.size() + sign < p.width) digits.insert(0, p.width - digits.size() - sign, p.zeros ? '0' : ' ');
    return pattern.substr(0, p.at) + (frame < 0 ? "-" : "") + digits + pattern.substr(p.at + p.length);
}

} // namespace brenit::render
