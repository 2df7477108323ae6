// What a compiled program needs from the emulated GPU while its lanes run:
// synchronisation points, faults, and the registration of its kernels. Kept
// free of standard headers beyond <cstddef> because the program's own headers
// define Metal's keywords as macros.
#pragma once

#include <cstddef>

namespace brenit::emu {

// Where in the program text a lane waits; lanes wait together only at one site.
struct Site {
    const char* file;
    unsigned line;
    unsigned column;
};

// One participant of a SIMD-group function.
struct CollectiveSlot {
    const void* in;
    void* out;
    unsigned lane;     // index within the SIMD group
    unsigned argument; // e.g. the lane a broadcast reads
};
// Combines the active lanes of one call; `count` slots in lane order.
using Combine = void (*)(CollectiveSlot* slots, unsigned count);

void barrier(Site site);
void simdBarrier(Site site);
void collective(Combine combine, const void* in, void* out, unsigned argument, Site site);
[[noreturn]] void laneFault(const char* what, std::ptrdiff_t offset, std::size_t size, std::size_t length, int slot,
                            int space);

// How a kernel parameter takes its value.
struct ParameterType {
    enum Kind { Pointer, Reference, Position } kind;
    int space;            // Pointer: 0 device, 1 constant, 2 threadgroup
    std::size_t size;     // Pointer: element size; Reference: object size
    unsigned components;  // Position: 1, 2 or 3
    const char* spelling; // for messages
};

// The value of one parameter for one lane.
struct Value {
    void* base;
    std::size_t length;
    unsigned position[3];
    int slot;
};

struct Kernel {
    const char* name;
    void (*invoke)(const Value* values);
    const ParameterType* parameters;
    std::size_t arity;
};

struct Program {
    const char* name;
    const char* text;
    std::size_t size;
    const Kernel* kernels;
    std::size_t count;
};

// Made once per compiled program, at start-up.
struct ProgramRegistration {
    explicit ProgramRegistration(const Program& program);
};

} // namespace brenit::emu
