// Command buffers and their compute encoders: launches are recorded, and run
// on the emulated GPU when the buffer commits.
#include "metal/emulator/Objects.h"

#include <algorithm>
#include <thread>

namespace brenit::emu::objects {

namespace {

enum Status : UInteger { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

const Methods& encoderMethods();

Binding describeBinding(std::size_t index, const Bound& b) {
    if (b.isBytes) return Binding{index, 0, 0, b.bytes.size()};
    return Binding{index, b.buffer->serial, b.offset, b.buffer->length - b.offset};
}

std::string run(CommandBuffer& c, CommandBufferRecord& record) {
    State& s = state();
    for (PendingLaunch& l : c.launches) {
        Launch entry;
        Function& f = *l.pipeline->function;
        const CompiledProgram& compiled = *f.library->compiled;
        entry.kernel = compiled.program->kernels[f.kernel].name;
        entry.groups = l.groups;
        entry.threadsPerGroup = l.threads;
        LaunchPlan plan;
        plan.kernel = &compiled.program->kernels[f.kernel];
        plan.attributes = &compiled.attributes[f.kernel];
        for (std::size_t i = 0; i < slots; ++i) {
            const Bound& b = l.bound[i];
            if (l.threadgroupSet[i]) entry.threadgroupMemory[i] = l.threadgroupMemory[i];
            plan.threadgroupMemory[i] = l.threadgroupSet[i] ? l.threadgroupMemory[i] : 0;
            if (b.buffer == nullptr && !b.isBytes) continue;
            entry.bindings.push_back(describeBinding(i, b));
            plan.buffers[i] = b.isBytes ? Region{const_cast<std::byte*>(b.bytes.data()), b.bytes.size(), true}
                                        : Region{b.buffer->storage.get() + b.offset, b.buffer->length - b.offset, true};
        }
        plan.groups = l.groups;
        plan.threads = l.threads;
        plan.simdWidth = unsigned(l.pipeline->device->config.simdWidth);
        plan.workers = s.settings.workerThreads != 0 ? s.settings.workerThreads
                                                     : std::max(1u, std::thread::hardware_concurrency());
        record.launches.push_back(std::move(entry));
        std::string fault = execute(plan);
        if (!fault.empty()) return "Emulated GPU fault in " + record.launches.back().kernel + ": " + fault;
    }
    return {};
}

} // namespace

const Methods& commandBufferMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "setLabel:", +[](CommandBuffer& c, Id label) { c.label = label ? text(label) : std::string(); });
        define(
            t, "computeCommandEncoder", +[](CommandBuffer& c) -> Id {
                if (c.status != NotEnqueued) protocolFault("computeCommandEncoder on a committed " + c.describe());
                if (c.open != nullptr) protocolFault("computeCommandEncoder while " + c.open->describe() + " is open");
                if (injected(Creation::Encoder)) return nullptr;
                auto* e = new Encoder;
                e->commands = static_cast<CommandBuffer*>(retain(&c));
                c.open = e;
                return id(autorelease(create(e, encoderMethods())));
            });
        define(
            t, "commit", +[](CommandBuffer& c) {
                if (c.status != NotEnqueued) protocolFault("commit of an already committed " + c.describe());
                if (c.open != nullptr) protocolFault("commit while " + c.open->describe() + " has not ended encoding");
                State& s = state();
                CommandBufferRecord record;
                record.label = c.label;
                record.device = c.queue->device->config.registryId;
                std::string failure = run(c, record);
                c.releaseLaunches();
                if (failure.empty() && ++s.commits == s.commandFailureAt) failure = s.commandFailure;
                if (!failure.empty()) {
                    if (failure.rfind("Emulated GPU fault", 0) == 0) recordFault(failure);
                    c.error = newError(failure);
                    record.failed = true;
                    record.error = failure;
                }
                c.status = failure.empty() ? Completed : Error;
                s.records.push_back(std::move(record));
            });
        define(
            t, "waitUntilCompleted", +[](CommandBuffer& c) {
                if (c.status == NotEnqueued) protocolFault("waitUntilCompleted on an uncommitted " + c.describe());
            });
        define(
            t, "status", +[](CommandBuffer& c) -> UInteger { return c.status; });
        define(
            t, "error", +[](CommandBuffer& c) -> Id { return id(c.error); });
        return t;
    }();
    return table;
}

namespace {

void checkIndex(UInteger index, const char* message) {
    if (index >= slots) protocolFault(std::string(message) + ": index " + std::to_string(index) + " is not below 31");
}

void bind(Encoder& e, UInteger index, Bound bound) {
    Bound& slot = e.current.bound[index];
    release(slot.buffer);
    slot = std::move(bound);
}

const Methods& encoderMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "setComputePipelineState:", +[](Encoder& e, Id pipeline) {
                e.usable("setComputePipelineState:");
                Pipeline* p = as<Pipeline>(pipeline, "an MTLComputePipelineState");
                if (p == nullptr) protocolFault("setComputePipelineState: with nil");
                if (p->device != e.commands->queue->device)
                    protocolFault("a pipeline of another device: " + p->describe());
                release(e.current.pipeline);
                e.current.pipeline = static_cast<Pipeline*>(retain(p));
            });
        define(
            t, "setBuffer:offset:atIndex:", +[](Encoder& e, Id buffer, UInteger offset, UInteger index) {
                e.usable("setBuffer:offset:atIndex:");
                checkIndex(index, "setBuffer:offset:atIndex:");
                Buffer* b = as<Buffer>(buffer, "an MTLBuffer");
                if (b != nullptr && b->device != e.commands->queue->device)
                    protocolFault("a buffer of another device: " + b->describe());
                if (b != nullptr && offset >= b->length)
                    protocolFault("setBuffer:offset:atIndex: offset " + std::to_string(offset) + " outside " +
                                  b->describe());
                bind(e, index, Bound{static_cast<Buffer*>(retain(b)), offset, {}, false});
            });
        define(
            t, "setBytes:length:atIndex:", +[](Encoder& e, const void* bytes, UInteger length, UInteger index) {
                e.usable("setBytes:length:atIndex:");
                checkIndex(index, "setBytes:length:atIndex:");
                if (bytes == nullptr || length == 0 || length > 4096)
                    protocolFault("setBytes:length:atIndex: takes 1 to 4096 bytes, not " + std::to_string(length));
                const auto* p = static_cast<const std::byte*>(bytes);
                bind(e, index, Bound{nullptr, 0, std::vector<std::byte>(p, p + length), true});
            });
        define(
            t, "setThreadgroupMemoryLength:atIndex:", +[](Encoder& e, UInteger length, UInteger index) {
                e.usable("setThreadgroupMemoryLength:atIndex:");
                checkIndex(index, "setThreadgroupMemoryLength:atIndex:");
                if (length % 16 != 0)
                    protocolFault("setThreadgroupMemoryLength:atIndex: length " + std::to_string(length) +
                                  " is not a multiple of 16");
                if (length > e.commands->queue->device->config.maxThreadgroupMemoryLength)
                    protocolFault("setThreadgroupMemoryLength:atIndex: length " + std::to_string(length) +
                                  " exceeds the device's maxThreadgroupMemoryLength");
                e.current.threadgroupMemory[index] = length;
                e.current.threadgroupSet[index] = true;
            });
        define(
            t, "dispatchThreadgroups:threadsPerThreadgroup:", +[](Encoder& e, mtl::Size groups, mtl::Size threads) {
                e.usable("dispatchThreadgroups:threadsPerThreadgroup:");
                PendingLaunch& l = e.current;
                if (l.pipeline == nullptr) protocolFault("dispatch without a compute pipeline state");
                const UInteger total = threads.width * threads.height * threads.depth;
                const UInteger limit = l.pipeline->device->config.maxThreadsPerThreadgroup;
                if (total == 0 || total > limit)
                    protocolFault("dispatch of " + std::to_string(total) +
                                  " threads per threadgroup; the pipeline allows " + std::to_string(limit));
                std::size_t memory = 0;
                for (std::size_t i = 0; i < slots; ++i) memory += l.threadgroupMemory[i];
                if (memory > l.pipeline->device->config.maxThreadgroupMemoryLength)
                    protocolFault("dispatch with " + std::to_string(memory) + " bytes of threadgroup memory");
                if (groups.width == 0 || groups.height == 0 || groups.depth == 0) return;
                PendingLaunch copy = l;
                retain(copy.pipeline);
                for (Bound& b : copy.bound) retain(b.buffer);
                copy.groups = groups;
                copy.threads = threads;
                e.commands->launches.push_back(std::move(copy));
            });
        define(
            t, "endEncoding", +[](Encoder& e) {
                e.usable("endEncoding");
                e.ended = true;
                e.commands->open = nullptr;
            });
        return t;
    }();
    return table;
}

} // namespace

} // namespace brenit::emu::objects
