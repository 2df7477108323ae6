// Shared between the emulated runtime's objects and its dispatcher.
#pragma once

#include "metal/Objc.h"
#include "metal/emulator/Lanes.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace brenit::emu {

// How one kernel parameter is bound, as its attribute in the program text says.
struct Attribute {
    enum Kind { Buffer, Threadgroup, Position } kind;
    unsigned index = 0; // Buffer, Threadgroup
    enum Builtin {
        PositionInGrid,
        PositionInThreadgroup,
        ThreadgroupPositionInGrid,
        ThreadsPerThreadgroup,
        ThreadgroupsPerGrid,
        ThreadsPerGrid,
        IndexInThreadgroup,
        IndexInSimdgroup,
        SimdgroupIndexInThreadgroup,
        ThreadsPerSimdgroup,
    } builtin = PositionInGrid;
};

// Parses the parameter attributes of every kernel of `text`; answers the
// compiler's error text, or "" when every kernel's attributes fit its types.
std::string readAttributes(const Program& program, std::string_view text,
                           std::vector<std::vector<Attribute>>& attributes);

constexpr std::size_t slots = 31;

struct Region {
    void* base = nullptr;
    std::size_t length = 0;
    bool bound = false;
};

struct LaunchPlan {
    const Kernel* kernel = nullptr;
    const std::vector<Attribute>* attributes = nullptr;
    std::array<Region, slots> buffers;
    std::array<std::size_t, slots> threadgroupMemory{};
    mtl::Size groups;
    mtl::Size threads;
    unsigned simdWidth = 32;
    unsigned workers = 1;
};

// Runs every threadgroup; answers the fault that stopped it, or "".
std::string execute(const LaunchPlan& plan);

void recordFault(const std::string& text);
void countStatistics(std::uint64_t lanes, std::uint64_t barriers, std::uint64_t collectives);

} // namespace brenit::emu
