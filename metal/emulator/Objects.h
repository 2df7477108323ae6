// The emulated runtime's object model, shared by the files of its classes:
// objects with their method tables, the runtime's state and the Metal objects.
#pragma once

#include "metal/emulator/Emulator.h"
#include "metal/emulator/Internal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brenit::emu::objects {

using mtl::Id;
using mtl::Sel;
using mtl::UInteger;

// Defines objects that answer messages through a table of type-erased handlers. define turns a
// typed C++ function into such a handler and stores the signature beside it; call later unpacks
// the argument pointers for that function. Objects carry a reference count, and when one dies its
// drop gives back what it held, which can run along a chain: encoder, command buffer, queue,
// device, or pipeline, function, library, device. Tables, injected failures, records and live
// objects meet in one shared State.
struct Object;
using Handler = std::function<void(Object&, void*, void* const*)>;
// The types string is compared with the caller's before the handler runs, because the handler
// casts its arguments without checking them.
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
    // Starts at one for the creator, so a new object is handed out without a retain.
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
    // Held by send while a handler runs; being recursive, it can be locked again by the same
    // thread if the handler comes back to an entry point.
    std::recursive_mutex mutex;
    Settings settings;
    std::vector<Object*> devices;
    std::set<std::string> selectors;
    std::unordered_set<Object*> live;
    std::vector<std::unique_ptr<Object>> graveyard; // dead objects stay addressable
    std::uint64_t serial = 0;
    // Both arrays are indexed by Creation. Counts are raised before they are compared, so a zero
    // here matches no creation and means no failure is set.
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

State& state();
std::vector<const Program*>& programs();
[[noreturn]] void protocolFault(const std::string& text);
Object* track(Object* object);
void release(Object* object);
Object* retain(Object* object);
Object* autorelease(Object* object);
Id id(Object* object);

// Method tables from typed C++ functions; the encoding of the C++ types is the
// signature a call must match.
template <class Self, class R, class... A, std::size_t... I>
void call(R (*fn)(Self&, A...), Object& self, void* result, void* const* args, std::index_sequence<I...>) {
    // A void function leaves result untouched. Otherwise result must point to storage for an R,
    // and each entry of args to a value of the matching parameter type.
    if constexpr (std::is_void_v<R>)
        fn(static_cast<Self&>(self), *static_cast<A*>(args[I])...);
    else
        *static_cast<R*>(result) = fn(static_cast<Self&>(self), *static_cast<A*>(args[I])...);
}

// The function must arrive as a plain pointer for its types to be deduced, hence the unary plus
// before the lambdas. Defining a name twice in one table replaces the first entry, so a class can
// override a base method by defining it after baseMethods.
template <class Self, class R, class... A> void define(Methods& table, const char* name, R (*fn)(Self&, A...)) {
    // The key is the address of the name inside the selector set. Set nodes do not move and equal
    // names share one node, so comparing pointers is comparing names; erasing a name from the set
    // would break the tables.
    table[&*state().selectors.insert(name).first] =
        Method{mtl::types<R, A...>(), [fn](Object& self, void* result, void* const* args) {
                   call(fn, self, result, args, std::index_sequence_for<A...>{});
               }};
}

// Nil passes through as a null result, which callers must handle themselves. A dead object or one
// of another class raises a protocol fault; a dead one can still be examined because the graveyard
// keeps its memory.
template <class Self> Self* as(Id object, const char* what) {
    Object* o = reinterpret_cast<Object*>(object);
    if (o == nullptr) return nullptr;
    Self* typed = dynamic_cast<Self*>(o);
    if (typed == nullptr || !o->alive) protocolFault(std::string("expected ") + what + ", got " + o->describe());
    return typed;
}

void baseMethods(Methods& table);

// Foundation's strings and errors.
Object* newString(std::string value);
Object* newError(std::string description);
void setError(Id* out, const std::string& description);
std::string text(Id string);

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
    // Frees only the bytes. The length stays, so a dead buffer can still be described with its
    // size.
    void drop() override { storage.reset(); }
};

struct CompileOptions : Object {
    bool safeMath = false;
    const char* className() const override { return "MTLCompileOptions"; }
};

// Shared unchanged by the libraries made from the same text, which is why they hold it as const.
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
    // Still works after drop has released the library, since dead objects keep their memory and
    // their compiled program.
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

// Carries counted references to its pipeline and buffers but has no destructor to give them back.
// Whoever holds a launch must release them, as releaseLaunches and Encoder::drop do, and copying
// one does not add references.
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
    // Borrowed: the encoder holds a reference to its command buffer, and counting this one too
    // would make a cycle that keeps both alive.
    Encoder* open = nullptr;
    std::vector<PendingLaunch> launches;
    const char* className() const override { return "MTLCommandBuffer"; }
    std::string details() const override { return label.empty() ? std::string() : "\"" + label + "\""; }
    void releaseLaunches() {
        for (PendingLaunch& l : launches) {
            release(l.pipeline);
            // Unbound slots hold null, which release ignores.
            for (Bound& b : l.bound) release(b.buffer);
        }
        // Emptying the list keeps a second call, such as the one from drop, from releasing the
        // same references again.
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
            // Otherwise the command buffer would go on pointing to a dead encoder.
            commands->open = nullptr;
        }
        release(current.pipeline);
        for (Bound& b : current.bound) release(b.buffer);
        // Comes last because it may be the final reference, and the steps above still use the
        // command buffer.
        release(commands);
    }
    void usable(const char* message) {
        if (ended) protocolFault(std::string(message) + " after endEncoding");
    }
};

// Counts a creation of the kind; true when the test controls fail this one.
bool injected(Creation kind);
Object* create(Object* object, const Methods& table);

// The compiled program whose text is `source`, or null with the compiler's error.
std::shared_ptr<const CompiledProgram> compile(const std::string& source, std::string& error);

const Methods& deviceMethods();
const Methods& libraryMethods();
const Methods& pipelineMethods();
const Methods& commandBufferMethods();

} // namespace brenit::emu::objects
