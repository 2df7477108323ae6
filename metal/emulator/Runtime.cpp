// The emulated Objective-C runtime and Metal objects: every message is checked
// against its selector's signature, every reference counted, and every command
// buffer recorded before its launches run on the emulated GPU.
#include "metal/emulator/Emulator.h"
#include "metal/emulator/Internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace brenit::emu {

namespace {

using mtl::Id;
using mtl::Sel;
using mtl::UInteger;

struct Object;
using Handler = std::function<void(Object&, void*, void* const*)>;
struct Method {
    std::string types;
    Handler call;
};
using Methods = std::unordered_map<const std::string*, Method>;

struct Object {
    virtual ~Object() = default;
    virtual const char* className() const = 0;
    virtual std::string details() const { return {}; }
    virtual void drop() {} // releases what the object holds when it dies
    const Methods* methods = nullptr;
    long references = 1;
    std::uint64_t serial = 0;
    bool alive = true;
    bool persistent = false; // classes: never counted, never freed
    std::string describe() const {
        std::string d = std::string(className()) + " #" + std::to_string(serial);
        const std::string more = details();
        return more.empty() ? d : d + ", " + more;
    }
};

struct State {
    std::recursive_mutex mutex;
    Settings settings;
    std::vector<Object*> devices;
    std::set<std::string> selectors;
    std::unordered_set<Object*> live;
    std::vector<std::unique_ptr<Object>> graveyard; // dead objects stay addressable
    std::uint64_t serial = 0;
    std::array<int, 4> failAt{};
    std::array<int, 4> created{};
    std::optional<std::string> compileFailure;
    std::optional<std::pair<std::string, std::string>> pipelineFailure;
    int commandFailureAt = 0;
    int commits = 0;
    std::string commandFailure;
    std::vector<CommandBufferRecord> records;
    std::vector<Compilation> compilations;
    std::mutex faultMutex;
    std::vector<std::string> faults;
    std::atomic<std::uint64_t> lanes{0}, barriers{0}, collectives{0};
};

State& state() {
    static State* s = new State; // outlives every static that still holds objects at exit
    return *s;
}

std::vector<const Program*>& programs() {
    static std::vector<const Program*> list;
    return list;
}

const std::string* selectorName(Sel selector) { return reinterpret_cast<const std::string*>(selector); }
Sel selectorOf(const char* name) { return reinterpret_cast<Sel>(&*state().selectors.insert(name).first); }

[[noreturn]] void protocolFault(const std::string& text) {
    recordFault(text);
    throw ProtocolFault{text};
}

Object* track(Object* object) {
    State& s = state();
    object->serial = ++s.serial;
    s.live.insert(object);
    return object;
}

void release(Object* object);

void destroy(Object* object) {
    State& s = state();
    object->alive = false;
    s.live.erase(object);
    s.graveyard.emplace_back(object);
    object->drop();
}

void release(Object* object) {
    if (object == nullptr || object->persistent) return;
    if (--object->references == 0) destroy(object);
}

Object* retain(Object* object) {
    if (object != nullptr && !object->persistent) ++object->references;
    return object;
}

thread_local std::vector<std::vector<Object*>> pools;

Object* autorelease(Object* object) {
    if (pools.empty()) {
        recordFault(object->describe() + " autoreleased with no pool in place - just leaking");
        return object;
    }
    pools.back().push_back(object);
    return object;
}

Id id(Object* object) { return reinterpret_cast<Id>(object); }

// Method tables from typed C++ functions; the encoding of the C++ types is the
// signature a call must match.
template <class Self, class R, class... A, std::size_t... I>
void call(R (*fn)(Self&, A...), Object& self, void* result, void* const* args, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>)
        fn(static_cast<Self&>(self), *static_cast<A*>(args[I])...);
    else
        *static_cast<R*>(result) = fn(static_cast<Self&>(self), *static_cast<A*>(args[I])...);
}

template <class Self, class R, class... A> void define(Methods& table, const char* name, R (*fn)(Self&, A...)) {
    table[&*state().selectors.insert(name).first] =
        Method{mtl::types<R, A...>(), [fn](Object& self, void* result, void* const* args) {
                   call(fn, self, result, args, std::index_sequence_for<A...>{});
               }};
}

template <class Self> Self* as(Id object, const char* what) {
    Object* o = reinterpret_cast<Object*>(object);
    if (o == nullptr) return nullptr;
    Self* typed = dynamic_cast<Self*>(o);
    if (typed == nullptr || !o->alive) protocolFault(std::string("expected ") + what + ", got " + o->describe());
    return typed;
}

void baseMethods(Methods& table);

// ---- Foundation ----
struct NSString : Object {
    std::string value;
    const char* className() const override { return "NSString"; }
    std::string details() const override { return "\"" + value.substr(0, 40) + "\""; }
};

struct NSError : Object {
    Object* description = nullptr;
    const char* className() const override { return "NSError"; }
    void drop() override { release(description); }
};

bool validUtf8(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned c = p[i];
        const std::size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        if (more == 4 || n - i <= more) return false;
        for (std::size_t k = 0; k < more; ++k)
            if ((p[++i] & 0xC0) != 0x80) return false;
    }
    return true;
}

const Methods& stringMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "initWithBytes:length:encoding:", +[](NSString& s, const void* bytes, UInteger n, UInteger e) -> Id {
                const auto* p = static_cast<const unsigned char*>(bytes);
                if (e != 4 || (n > 0 && bytes == nullptr) || !validUtf8(p, n)) {
                    release(&s);
                    return nullptr;
                }
                s.value.assign(reinterpret_cast<const char*>(p), n);
                return id(&s);
            });
        define(
            t, "UTF8String", +[](NSString& s) -> const char* { return s.value.c_str(); });
        return t;
    }();
    return table;
}

Object* newString(std::string value) {
    auto* s = new NSString;
    s->methods = &stringMethods();
    s->value = std::move(value);
    return track(s);
}

Object* newError(std::string description) {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "localizedDescription", +[](NSError& e) -> Id { return id(e.description); });
        return t;
    }();
    auto* e = new NSError;
    e->methods = &table;
    track(e);
    e->description = newString(std::move(description));
    return e;
}

void setError(Id* out, const std::string& description) {
    if (out != nullptr) *out = id(autorelease(newError(description)));
}

std::string text(Id string) {
    NSString* s = as<NSString>(string, "an NSString");
    if (s == nullptr) protocolFault("nil where an NSString is required");
    return s->value;
}

// ---- Metal objects ----
struct Device : Object {
    DeviceConfig config;
    const char* className() const override { return "MTLDevice"; }
    std::string details() const override { return "registryID " + std::to_string(config.registryId); }
};

struct Queue : Object {
    Device* device = nullptr;
    const char* className() const override { return "MTLCommandQueue"; }
    void drop() override { release(device); }
};

struct Buffer : Object {
    std::unique_ptr<std::byte[]> storage;
    std::size_t length = 0;
    bool isPrivate = false;
    Device* device = nullptr;
    const char* className() const override { return "MTLBuffer"; }
    std::string details() const override {
        return std::to_string(length) + " bytes, " + (isPrivate ? "private" : "shared");
    }
    void drop() override { storage.reset(); }
};

struct CompileOptions : Object {
    bool safeMath = false;
    const char* className() const override { return "MTLCompileOptions"; }
};

struct CompiledProgram {
    const Program* program;
    std::vector<std::vector<Attribute>> attributes;
};

struct Library : Object {
    Device* device = nullptr;
    std::shared_ptr<const CompiledProgram> compiled;
    const char* className() const override { return "MTLLibrary"; }
    void drop() override { release(device); }
};

struct Function : Object {
    Library* library = nullptr;
    std::size_t kernel = 0;
    const char* className() const override { return "MTLFunction"; }
    std::string details() const override { return library->compiled->program->kernels[kernel].name; }
    void drop() override { release(library); }
};

struct Pipeline : Object {
    Function* function = nullptr;
    Device* device = nullptr;
    const char* className() const override { return "MTLComputePipelineState"; }
    std::string details() const override { return function->details(); }
    void drop() override { release(function); }
};

struct Bound {
    Buffer* buffer = nullptr; // retained while recorded
    std::size_t offset = 0;
    std::vector<std::byte> bytes;
    bool isBytes = false;
};

struct PendingLaunch {
    Pipeline* pipeline = nullptr;
    std::array<Bound, slots> bound;
    std::array<std::size_t, slots> threadgroupMemory{};
    std::array<bool, slots> threadgroupSet{};
    mtl::Size groups, threads;
};

struct Encoder;

struct CommandBuffer : Object {
    Queue* queue = nullptr;
    std::string label;
    UInteger status = 0; // MTLCommandBufferStatus
    Object* error = nullptr;
    Encoder* open = nullptr;
    std::vector<PendingLaunch> launches;
    const char* className() const override { return "MTLCommandBuffer"; }
    std::string details() const override { return label.empty() ? std::string() : "\"" + label + "\""; }
    void releaseLaunches() {
        for (PendingLaunch& l : launches) {
            release(l.pipeline);
            for (Bound& b : l.bound) release(b.buffer);
        }
        launches.clear();
    }
    void drop() override {
        releaseLaunches();
        release(error);
        release(queue);
    }
};

struct Encoder : Object {
    CommandBuffer* commands = nullptr;
    PendingLaunch current;
    bool ended = false;
    const char* className() const override { return "MTLComputeCommandEncoder"; }
    void drop() override {
        // Metal asserts on this; an error path that forgets endEncoding must show.
        if (!ended) {
            recordFault(describe() + " released without endEncoding");
            commands->open = nullptr;
        }
        release(current.pipeline);
        for (Bound& b : current.bound) release(b.buffer);
        release(commands);
    }
    void usable(const char* message) {
        if (ended) protocolFault(std::string(message) + " after endEncoding");
    }
};

enum Status : UInteger { NotEnqueued, Enqueued, Committed, Scheduled, Completed, Error };

const Methods& bufferMethods();

bool injected(Creation kind) {
    State& s = state();
    const int k = int(kind);
    return ++s.created[k] == s.failAt[k];
}

Object* create(Object* object, const Methods& table) {
    object->methods = &table;
    return track(object);
}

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

std::shared_ptr<const CompiledProgram> compile(const std::string& source, std::string& error) {
    static std::mutex mutex;
    static std::unordered_map<const Program*, std::shared_ptr<const CompiledProgram>> cache;
    const Program* best = nullptr;
    std::size_t common = 0;
    for (const Program* p : programs()) {
        if (source.size() == p->size && std::memcmp(source.data(), p->text, p->size) == 0) {
            std::lock_guard lock(mutex);
            auto& entry = cache[p];
            if (!entry) {
                auto compiled = std::make_shared<CompiledProgram>();
                compiled->program = p;
                error = readAttributes(*p, source, compiled->attributes);
                if (!error.empty()) return nullptr;
                entry = compiled;
            }
            return entry;
        }
        std::size_t n = 0;
        while (n < source.size() && n < p->size && source[n] == p->text[n]) ++n;
        if (best == nullptr || n > common) best = p, common = n;
    }
    if (best == nullptr) {
        error = "program_source: no program is compiled into the emulated GPU";
        return nullptr;
    }
    const std::size_t line = 1 + std::count(source.begin(), source.begin() + std::ptrdiff_t(common), '\n');
    error = "program_source:" + std::to_string(line) + ": the text differs from the compiled program \"" + best->name +
            "\" from this line on";
    return nullptr;
}

const Methods& libraryMethods();
const Methods& pipelineMethods();
const Methods& commandBufferMethods();
const Methods& encoderMethods();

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

const Methods& libraryMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "newFunctionWithName:", +[](Library& l, Id name) -> Id {
                const std::string wanted = text(name);
                const Program& p = *l.compiled->program;
                for (std::size_t k = 0; k < p.count; ++k) {
                    if (wanted != p.kernels[k].name) continue;
                    static const Methods functionTable = [] {
                        Methods f;
                        baseMethods(f);
                        return f;
                    }();
                    auto* f = new Function;
                    f->library = static_cast<Library*>(retain(&l));
                    f->kernel = k;
                    return id(create(f, functionTable));
                }
                return nullptr;
            });
        return t;
    }();
    return table;
}

const Methods& pipelineMethods() {
    static const Methods table = [] {
        Methods t;
        baseMethods(t);
        define(
            t, "threadExecutionWidth", +[](Pipeline& p) -> UInteger { return p.device->config.simdWidth; });
        define(
            t, "maxTotalThreadsPerThreadgroup",
            +[](Pipeline& p) -> UInteger { return p.device->config.maxThreadsPerThreadgroup; });
        return t;
    }();
    return table;
}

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

// ---- classes and the methods every object answers ----
struct Class : Object {
    std::string name;
    const char* className() const override { return name.c_str(); }
};

void baseMethods(Methods& table) {
    define(
        table, "retain", +[](Object& o) -> Id { return id(retain(&o)); });
    define(
        table, "release", +[](Object& o) { release(&o); });
    define(
        table, "respondsToSelector:", +[](Object& o, Sel selector) -> mtl::Bool {
            const Methods& m = *o.methods;
            const bool answers = m.count(selectorName(selector)) != 0;
            const bool hidden = *selectorName(selector) == "setMathMode:" && !state().settings.mathModeSelector;
            return mtl::Bool(answers && !hidden);
        });
}

Object* classObject(const std::string& name) {
    // Never destroyed, like the runtime's own classes.
    static const auto& classes = *[] {
        auto* map = new std::unordered_map<std::string, Object*>;
        static Methods stringClass, optionsClass, optionsTable;
        define(
            stringClass, "alloc", +[](Class&) -> Id { return id(newString({})); });
        baseMethods(optionsTable);
        define(
            optionsTable, "setMathMode:", +[](CompileOptions& o, mtl::Integer mode) {
                if (!state().settings.mathModeSelector) protocolFault("setMathMode: is unknown on this system");
                o.safeMath = mode == 0;
            });
        define(
            optionsTable, "setFastMathEnabled:", +[](CompileOptions& o, mtl::Bool fast) { o.safeMath = !fast; });
        define(
            optionsClass, "new", +[](Class&) -> Id { return id(create(new CompileOptions, optionsTable)); });
        for (auto [name, table] :
             {std::pair{"NSString", &stringClass}, std::pair{"MTLCompileOptions", &optionsClass}}) {
            auto* c = new Class;
            c->name = name;
            c->methods = table;
            c->persistent = true;
            (*map)[name] = c;
        }
        return map;
    }();
    auto found = classes.find(name);
    return found == classes.end() ? nullptr : found->second;
}

bool isClass(Object* o) {
    for (const char* name : {"NSString", "MTLCompileOptions"})
        if (classObject(name) == o) return true;
    return false;
}

} // namespace

void recordFault(const std::string& text) {
    State& s = state();
    std::lock_guard lock(s.faultMutex);
    s.faults.push_back(text);
}

void countStatistics(std::uint64_t lanes, std::uint64_t barriers, std::uint64_t collectives) {
    State& s = state();
    s.lanes += lanes;
    s.barriers += barriers;
    s.collectives += collectives;
}

ProgramRegistration::ProgramRegistration(const Program& program) { programs().push_back(&program); }

// ---- the runtime's entry points ----
mtl::Id getClass(const char* name) {
    std::lock_guard lock(state().mutex);
    return id(classObject(name));
}

mtl::Sel registerName(const char* name) {
    std::lock_guard lock(state().mutex);
    return selectorOf(name);
}

void send(mtl::Id receiver, mtl::Sel selector, const char* types, void* result, void* const* arguments) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string& name = *selectorName(selector);
    auto* o = reinterpret_cast<Object*>(receiver);
    const bool quiet = name == "release" || name == "retain"; // sent from destructors: record, never throw
    auto fail = [&](const std::string& text) {
        if (quiet || std::uncaught_exceptions() > 0)
            recordFault(text);
        else
            protocolFault(text);
    };
    if (o == nullptr) return fail("'" + name + "' sent to nil");
    if (!s.live.count(o) && !isClass(o)) {
        const bool dead = std::any_of(s.graveyard.begin(), s.graveyard.end(),
                                      [&](const std::unique_ptr<Object>& d) { return d.get() == o; });
        return fail("'" + name + "' sent to " + (dead ? "deallocated " + o->describe() : "an unknown object"));
    }
    auto method = o->methods->find(selectorName(selector));
    if (method == o->methods->end()) return fail(o->describe() + " does not respond to '" + name + "'");
    if (method->second.types != types)
        return fail("'" + name + "' of " + o->className() + " has types " + method->second.types + ", the call " +
                    types);
    method->second.call(*o, result, arguments);
}

void* poolPush() {
    pools.emplace_back();
    return reinterpret_cast<void*>(pools.size());
}

void poolPop(void* pool) {
    const auto depth = reinterpret_cast<std::size_t>(pool);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (depth == 0 || depth > pools.size()) {
        recordFault("autorelease pool popped on a thread that did not push it");
        return;
    }
    while (pools.size() >= depth) {
        std::vector<Object*> objects = std::move(pools.back());
        pools.pop_back();
        for (Object* o : objects) release(o);
    }
}

mtl::Id createSystemDefaultDevice() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.devices.empty() ? nullptr : id(retain(s.devices.front()));
}

// ---- test controls ----
void configure(Settings settings) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (Object* d : s.devices) release(d);
    s.devices.clear();
    s.settings = std::move(settings);
    for (const DeviceConfig& config : s.settings.devices) {
        auto* d = new Device;
        d->config = config;
        s.devices.push_back(create(d, deviceMethods()));
    }
    s.failAt = {};
    s.created = {};
    s.compileFailure.reset();
    s.pipelineFailure.reset();
    s.commandFailureAt = 0;
    s.commits = 0;
    s.records.clear();
    s.compilations.clear();
    std::lock_guard faults(s.faultMutex);
    s.faults.clear();
}

void failCreation(Creation kind, int nth) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failAt[int(kind)] = s.created[int(kind)] + nth;
}

void failCompilation(std::string description) {
    std::lock_guard lock(state().mutex);
    state().compileFailure = std::move(description);
}

void failPipeline(std::string kernel, std::string description) {
    std::lock_guard lock(state().mutex);
    state().pipelineFailure = std::pair{std::move(kernel), std::move(description)};
}

void failCommandBuffer(int nth, std::string description) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.commandFailureAt = s.commits + nth;
    s.commandFailure = std::move(description);
}

mtl::Id device(std::size_t index) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return index < s.devices.size() ? id(s.devices[index]) : nullptr;
}

std::vector<CommandBufferRecord> committed() {
    std::lock_guard lock(state().mutex);
    return state().records;
}

std::vector<Compilation> compilations() {
    std::lock_guard lock(state().mutex);
    return state().compilations;
}

std::vector<std::string> takeFaults() {
    State& s = state();
    std::lock_guard lock(s.faultMutex);
    return std::exchange(s.faults, {});
}

std::vector<std::string> liveObjects() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Object*> objects;
    for (Object* o : s.live) {
        const bool held = std::find(s.devices.begin(), s.devices.end(), o) != s.devices.end();
        if (!held || o->references > 1) objects.push_back(o);
    }
    std::sort(objects.begin(), objects.end(), [](Object* a, Object* b) { return a->serial < b->serial; });
    std::vector<std::string> lines;
    for (Object* o : objects) lines.push_back(o->describe());
    return lines;
}

Statistics statistics() {
    State& s = state();
    return Statistics{s.lanes, s.barriers, s.collectives};
}

} // namespace brenit::emu
