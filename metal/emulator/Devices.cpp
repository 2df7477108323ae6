// Devices with their command queues and buffers.
#include "metal/emulator/Objects.h"

#include <cstring>

namespace brenit::emu::objects {

namespace {

const Methods& bufferMethods();

Buffer* makeBuffer(Device& d, UInteger length, UInteger options) {
    const UInteger storage = (options >> 4) & 15;
    if (storage > 2 || (options & ~UInteger(0xF0)) != 0)
        protocolFault("newBuffer: unsupported resource options " + std::to_string(options));
    if (length == 0 || length > d.config.maxBufferLength || injected(Creation::Buffer)) return nullptr;
    auto* b = new Buffer;
    b->length = length;
    b->isPrivate = storage == 2;
    b->storage.reset(new std::byte[length]);
    std::memset(b->storage.get(), 0xFF, length); // uninitialised: reads as NaN or -1
    b->device = &d;
    return static_cast<Buffer*>(create(b, bufferMethods()));
}

const Methods& bufferMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "contents", +[](Buffer& b) -> void* { return b.isPrivate ? nullptr : b.storage.get(); });
        define(
            t, "length", +[](Buffer& b) -> UInteger { return b.length; });
        return t;
    }();
    return table;
}

} // namespace

const Methods& deviceMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "newCommandQueue", +[](Device& d) -> Id {
                static const Methods queueTable = [] {
                    Methods q;
                    baseMethods(q);
                    define(
                        q, "device", +[](Queue& queue) -> Id { return id(queue.device); });
                    define(
                        q, "commandBuffer", +[](Queue& queue) -> Id {
                            if (injected(Creation::CommandBuffer)) return nullptr;
                            auto* c = new CommandBuffer;
                            c->queue = static_cast<Queue*>(retain(&queue));
                            return id(autorelease(create(c, commandBufferMethods())));
                        });
                    return q;
                }();
                if (injected(Creation::Queue)) return nullptr;
                auto* q = new Queue;
                q->device = static_cast<Device*>(retain(&d));
                return id(create(q, queueTable));
            });
        define(
            t, "newBufferWithLength:options:", +[](Device& d, UInteger length, UInteger options) -> Id {
                return id(makeBuffer(d, length, options));
            });
        define(
            t, "newBufferWithBytes:length:options:",
            +[](Device& d, const void* bytes, UInteger length, UInteger options) -> Id {
                if (bytes == nullptr) protocolFault("newBufferWithBytes:length:options: with null bytes");
                Buffer* b = makeBuffer(d, length, options);
                if (b != nullptr) std::memcpy(b->storage.get(), bytes, length);
                return id(b);
            });
        define(
            t, "maxBufferLength", +[](Device& d) -> UInteger { return d.config.maxBufferLength; });
        define(
            t, "maxThreadgroupMemoryLength",
            +[](Device& d) -> UInteger { return d.config.maxThreadgroupMemoryLength; });
        define(
            t, "registryID", +[](Device& d) -> std::uint64_t { return d.config.registryId; });
        define(
            t, "newLibraryWithSource:options:error:", +[](Device& d, Id source, Id options, Id* error) -> Id {
                const std::string code = text(source);
                CompileOptions* o = as<CompileOptions>(options, "MTLCompileOptions");
                State& s = state();
                s.compilations.push_back({d.config.registryId, o != nullptr && o->safeMath, false});
                if (s.compileFailure) {
                    setError(error, *std::exchange(s.compileFailure, std::nullopt));
                    return nullptr;
                }
                std::string failure;
                auto compiled = compile(code, failure);
                if (!compiled) {
                    setError(error, failure);
                    return nullptr;
                }
                auto* l = new Library;
                l->device = static_cast<Device*>(retain(&d));
                l->compiled = std::move(compiled);
                s.compilations.back().succeeded = true;
                return id(create(l, libraryMethods()));
            });
        define(
            t, "newComputePipelineStateWithFunction:error:", +[](Device& d, Id function, Id* error) -> Id {
                Function* f = as<Function>(function, "an MTLFunction");
                if (f == nullptr) protocolFault("newComputePipelineStateWithFunction:error: with a nil function");
                if (f->library->device != &d) protocolFault("a function of another device: " + f->describe());
                State& s = state();
                const std::string name = f->details();
                if (s.pipelineFailure && (s.pipelineFailure->first.empty() || s.pipelineFailure->first == name)) {
                    setError(error, s.pipelineFailure->second);
                    return nullptr;
                }
                auto* p = new Pipeline;
                p->function = static_cast<Function*>(retain(f));
                p->device = &d;
                return id(create(p, pipelineMethods()));
            });
        return t;
    }();
    return table;
}

} // namespace brenit::emu::objects
