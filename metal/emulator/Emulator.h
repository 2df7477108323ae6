// The emulated Metal runtime, for tests: what a test configures (devices and
// their limits, injected failures) and what it can inspect afterwards (the
// command buffers and launches, the objects still alive, the faults found).
#pragma once

#include "metal/Objc.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brenit::emu {

// Thrown by a message that breaks the runtime's rules (wrong types, unknown
// selector, misuse of an encoder); deliberately not a std::exception, so that
// no fallback can mistake it for a GPU failure. Also listed by takeFaults.
struct ProtocolFault {
    std::string what;
};

struct DeviceConfig {
    std::uint64_t registryId = 1;
    std::size_t maxBufferLength = std::size_t(1) << 30;
    std::size_t maxThreadgroupMemoryLength = 32768;
    std::size_t simdWidth = 32; // every pipeline's threadExecutionWidth
    std::size_t maxThreadsPerThreadgroup = 1024;
};

struct Settings {
    std::vector<DeviceConfig> devices{DeviceConfig{}}; // the first is the system default; none: no GPU
    bool mathModeSelector = true;                      // false: a system before setMathMode: existed
    unsigned workerThreads = 0;                        // threads that run threadgroups; 0: one per core
};

// Replaces the devices, clears injected failures, records and faults. Objects
// made earlier stay valid.
void configure(Settings settings);

enum class Creation { Queue, Buffer, CommandBuffer, Encoder };
// The nth creation of that kind from now on (1 = the next) answers nil.
void failCreation(Creation kind, int nth);
// The next compilation answers nil with this description.
void failCompilation(std::string description);
// Pipeline creation for this kernel (any kernel when empty) answers nil with the description.
void failPipeline(std::string kernel, std::string description);
// The nth command buffer committed from now on ends with status Error and the description.
void failCommandBuffer(int nth, std::string description);

// A configured device, borrowed (the runtime keeps it alive).
mtl::Id device(std::size_t index);

struct Binding {
    std::size_t index = 0;
    std::uint64_t buffer = 0; // serial of the buffer object; 0 for bytes
    std::size_t offset = 0;
    std::size_t length = 0; // bytes visible from the offset
};

struct Launch {
    std::string kernel;
    mtl::Size groups;
    mtl::Size threadsPerGroup;
    std::map<std::size_t, std::size_t> threadgroupMemory; // index -> length
    std::vector<Binding> bindings;                        // by index
};

struct CommandBufferRecord {
    std::string label;
    std::uint64_t device = 0; // registryID
    std::vector<Launch> launches;
    bool failed = false;
    std::string error;
};

// Every command buffer committed since the last configure, in commit order.
std::vector<CommandBufferRecord> committed();

struct Compilation {
    std::uint64_t device = 0; // registryID
    bool safeMath = false;    // options asked for IEEE-safe maths
    bool succeeded = false;
};
// Every newLibraryWithSource since the last configure.
std::vector<Compilation> compilations();

// Protocol faults (messages that break the runtime's rules) and GPU faults
// (barriers, bounds) since the last call.
std::vector<std::string> takeFaults();

// Objects still alive that the program holds or leaked, described one per line
// ("MTLBuffer #7, 64 bytes, shared"); devices only while the program holds them.
std::vector<std::string> liveObjects();

struct Statistics {
    std::uint64_t lanes = 0;
    std::uint64_t barriers = 0;    // threadgroup barriers completed, counted per lane
    std::uint64_t collectives = 0; // SIMD-group functions completed, counted per lane
};
Statistics statistics();

} // namespace brenit::emu
