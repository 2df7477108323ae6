// The Metal binding: every Metal operation the GPU engine uses, as one plain C++
// function each, and owners that release what they hold. Nothing Objective-C
// shows through; which runtime answers is decided when Binding.cpp is compiled.
#pragma once

#include "metal/Objc.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brenit::mtl {

enum class Kind { Device, Queue, Buffer, CompileOptions, Library, Function, Pipeline, CommandBuffer, Encoder, String };

// A borrowed object of one kind; kinds keep a buffer from standing in for a device.
template <Kind K> struct Ref {
    Id id = nullptr;
    explicit operator bool() const { return id != nullptr; }
};

// A caller's object handed over as a plain pointer (a queue, a buffer).
template <Kind K> Ref<K> borrowed(const void* object) { return Ref<K>{static_cast<Id>(const_cast<void*>(object))}; }

void retainObject(Id object);
void releaseObject(Id object);

// One reference to an object, released when the owner goes. Movable, never copied.
template <Kind K> class Owned {
public:
    Owned() = default;
    // Takes over a reference the caller already holds (new..., alloc, create).
    static Owned adopt(Id object) {
        Owned owned;
        owned.object = object;
        return owned;
    }
    // Adds a reference to a borrowed object.
    static Owned retain(Id object) {
        if (object != nullptr) retainObject(object);
        return adopt(object);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            object = std::exchange(other.object, nullptr);
        }
        return *this;
    }
    ~Owned() { reset(); }

    void reset() {
        if (object != nullptr) releaseObject(std::exchange(object, nullptr));
    }
    Id get() const { return object; }
    Ref<K> ref() const { return Ref<K>{object}; }
    operator Ref<K>() const { return ref(); }
    explicit operator bool() const { return object != nullptr; }

private:
    Id object = nullptr;
};

using Device = Owned<Kind::Device>;
using Queue = Owned<Kind::Queue>;
using Buffer = Owned<Kind::Buffer>;
using CompileOptions = Owned<Kind::CompileOptions>;
using Library = Owned<Kind::Library>;
using Function = Owned<Kind::Function>;
using Pipeline = Owned<Kind::Pipeline>;
using CommandBuffer = Owned<Kind::CommandBuffer>;
using Encoder = Owned<Kind::Encoder>;
using String = Owned<Kind::String>;

// An object, or the error text that explains why there is none.
template <Kind K> struct Made {
    Owned<K> object;
    std::string error;
};

// Objects made inside the scope and handed back autoreleased are released when
// it ends. Stays on the thread that made it.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    void* token;
};

// MTLCommandBufferStatus.
enum class CommandStatus : UInteger { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

// ---- device ----
Device createSystemDefaultDevice(); // empty where there is no GPU
Queue newCommandQueue(Ref<Kind::Device> device);
Buffer newSharedBuffer(Ref<Kind::Device> device, std::size_t length); // uninitialised
Buffer newPrivateBuffer(Ref<Kind::Device> device, std::size_t length);
Buffer newSharedBufferWithBytes(Ref<Kind::Device> device, const void* bytes, std::size_t length);
std::size_t maxBufferLength(Ref<Kind::Device> device);
std::size_t maxThreadgroupMemoryLength(Ref<Kind::Device> device);
std::uint64_t registryId(Ref<Kind::Device> device);

// ---- compilation ----
CompileOptions newSafeMathCompileOptions(); // IEEE-safe maths on every system version
Made<Kind::Library> newLibraryWithSource(Ref<Kind::Device> device, std::string_view source,
                                         Ref<Kind::CompileOptions> options);
Function newFunction(Ref<Kind::Library> library, std::string_view name);
Made<Kind::Pipeline> newComputePipeline(Ref<Kind::Device> device, Ref<Kind::Function> function);
std::size_t threadExecutionWidth(Ref<Kind::Pipeline> pipeline);
std::size_t maxTotalThreadsPerThreadgroup(Ref<Kind::Pipeline> pipeline);

// ---- commands ----
Device deviceOf(Ref<Kind::Queue> queue);
CommandBuffer newCommandBuffer(Ref<Kind::Queue> queue);
void setLabel(Ref<Kind::CommandBuffer> commands, std::string_view label);
Encoder newComputeEncoder(Ref<Kind::CommandBuffer> commands);
void commit(Ref<Kind::CommandBuffer> commands);
void waitUntilCompleted(Ref<Kind::CommandBuffer> commands);
CommandStatus status(Ref<Kind::CommandBuffer> commands);
std::string errorText(Ref<Kind::CommandBuffer> commands); // the error's description; empty without one

void setPipeline(Ref<Kind::Encoder> encoder, Ref<Kind::Pipeline> pipeline);
void setBuffer(Ref<Kind::Encoder> encoder, Ref<Kind::Buffer> buffer, std::size_t offset, std::size_t index);
void setBytes(Ref<Kind::Encoder> encoder, const void* bytes, std::size_t length, std::size_t index);
void setThreadgroupMemoryLength(Ref<Kind::Encoder> encoder, std::size_t length, std::size_t index);
void dispatchThreadgroups(Ref<Kind::Encoder> encoder, Size groups, Size threadsPerGroup);
void endEncoding(Ref<Kind::Encoder> encoder);

// ---- buffers ----
void* contents(Ref<Kind::Buffer> buffer); // null for private storage
std::size_t length(Ref<Kind::Buffer> buffer);

// ---- strings ----
String newString(std::string_view utf8); // empty when the bytes are not UTF-8
std::string text(Ref<Kind::String> string);

} // namespace brenit::mtl
