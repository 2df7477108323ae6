// Each Metal operation as one message; the runtime behind runtime::send is
// chosen by the build (Apple's, the emulated one, or none).
#include "metal/Binding.h"
#include "metal/Runtime.h"

namespace brenit::mtl {

namespace {

using runtime::send;

// Turns plain C++ calls into Objective-C messages to Metal and wraps the objects that come back in
// owners. Results that already carry a reference are adopted, and autoreleased or borrowed ones
// are retained, so each owner has exactly one reference to release. Compilation runs from source
// to library to function to pipeline, with failures returned as text. For GPU work, a queue gives
// a command buffer and that gives an encoder; pipeline and arguments are set before the dispatch,
// then come endEncoding(), commit() and waitUntilCompleted(), after which status() and errorText()
// tell the outcome.
constexpr UInteger sharedStorage = 0;   // MTLResourceStorageModeShared
constexpr UInteger privateStorage = 32; // MTLResourceStorageModePrivate
constexpr UInteger utf8Encoding = 4;    // NSUTF8StringEncoding
constexpr Integer mathModeSafe = 0;     // MTLMathModeSafe

// Copies the description into a std::string, so the result outlives the autorelease pool that each
// caller opens around this call.
std::string describeError(Id error) {
    if (error == nullptr) return {};
    static const Sel localizedDescription = runtime::selector("localizedDescription");
    return text(Ref<Kind::String>{send<Id>(error, localizedDescription)});
}

// Methods starting with new return an object the caller already owns, so adopting is right and
// another retain would leak the buffer. A nil answer becomes an empty owner.
Buffer newBuffer(Ref<Kind::Device> device, std::size_t length, UInteger options) {
    static const Sel selector = runtime::selector("newBufferWithLength:options:");
    return Buffer::adopt(send<Id>(device.id, selector, UInteger(length), options));
}

// The selector is looked up on each call because name varies; a static here would freeze the first
// name for all properties.
UInteger unsignedProperty(Id object, const char* name) { return send<UInteger>(object, runtime::selector(name)); }

} // namespace

void retainObject(Id object) {
    static const Sel selector = runtime::selector("retain");
    send<Id>(object, selector);
}

void releaseObject(Id object) {
    static const Sel selector = runtime::selector("release");
    send<void>(object, selector);
}

// The token ties the pop to its own push. Pools must end in reverse order of creation, which
// scoped variables ensure.
AutoreleasePool::AutoreleasePool() : token(runtime::poolPush()) {}
AutoreleasePool::~AutoreleasePool() { runtime::poolPop(token); }

Device createSystemDefaultDevice() { return Device::adopt(runtime::systemDefaultDevice()); }

Queue newCommandQueue(Ref<Kind::Device> device) {
    static const Sel selector = runtime::selector("newCommandQueue");
    return Queue::adopt(send<Id>(device.id, selector));
}

Buffer newSharedBuffer(Ref<Kind::Device> device, std::size_t length) {
    return newBuffer(device, length, sharedStorage);
}

Buffer newPrivateBuffer(Ref<Kind::Device> device, std::size_t length) {
    return newBuffer(device, length, privateStorage);
}

// Metal copies the bytes during the call, so the caller may free or reuse them straight away.
Buffer newSharedBufferWithBytes(Ref<Kind::Device> device, const void* bytes, std::size_t length) {
    static const Sel selector = runtime::selector("newBufferWithBytes:length:options:");
    return Buffer::adopt(send<Id>(device.id, selector, bytes, UInteger(length), sharedStorage));
}

std::size_t maxBufferLength(Ref<Kind::Device> device) { return unsignedProperty(device.id, "maxBufferLength"); }

std::size_t maxThreadgroupMemoryLength(Ref<Kind::Device> device) {
    return unsignedProperty(device.id, "maxThreadgroupMemoryLength");
}

std::uint64_t registryId(Ref<Kind::Device> device) {
    static const Sel selector = runtime::selector("registryID");
    return send<std::uint64_t>(device.id, selector);
}

CompileOptions newSafeMathCompileOptions() {
    static const Sel make = runtime::selector("new");
    static const Sel responds = runtime::selector("respondsToSelector:");
    static const Sel setMathMode = runtime::selector("setMathMode:");
    static const Sel setFastMath = runtime::selector("setFastMathEnabled:");
    CompileOptions options = CompileOptions::adopt(send<Id>(runtime::getClass("MTLCompileOptions"), make));
    // An empty owner has to be caught by the caller: newLibraryWithSource() forwards a nil options
    // object, and Metal then compiles with its defaults instead of safe maths.
    if (!options) return options;
    // setMathMode: arrived with macOS 15; earlier systems only know the fast-maths switch.
    if (send<Bool>(options.get(), responds, setMathMode))
        send<void>(options.get(), setMathMode, mathModeSafe);
    else
        send<void>(options.get(), setFastMath, Bool(false));
    return options;
}

Made<Kind::Library> newLibraryWithSource(Ref<Kind::Device> device, std::string_view source,
                                         Ref<Kind::CompileOptions> options) {
    static const Sel selector = runtime::selector("newLibraryWithSource:options:error:");
    AutoreleasePool pool; // the error comes back autoreleased
    const String text = newString(source);
    if (!text) return {{}, "The program text is not UTF-8"};
    Id error = nullptr;
    Made<Kind::Library> made{Library::adopt(send<Id>(device.id, selector, text.get(), options.id, &error)), {}};
    // The object decides success, not the error, because Metal may also fill in the error with
    // warnings for a library that compiled. The text must be read here, before the pool releases
    // the error.
    if (!made.object) made.error = describeError(error);
    return made;
}

// Empty both when the library has no function of that name and when the name isn't UTF-8; in the
// second case no message is sent.
Function newFunction(Ref<Kind::Library> library, std::string_view name) {
    static const Sel selector = runtime::selector("newFunctionWithName:");
    const String text = newString(name);
    return Function::adopt(text ? send<Id>(library.id, selector, text.get()) : nullptr);
}

Made<Kind::Pipeline> newComputePipeline(Ref<Kind::Device> device, Ref<Kind::Function> function) {
    static const Sel selector = runtime::selector("newComputePipelineStateWithFunction:error:");
    // Covers the autoreleased error. The pipeline itself is owned by made and survives the end of
    // the pool.
    AutoreleasePool pool;
    Id error = nullptr;
    Made<Kind::Pipeline> made{Pipeline::adopt(send<Id>(device.id, selector, function.id, &error)), {}};
    if (!made.object) made.error = describeError(error);
    return made;
}

std::size_t threadExecutionWidth(Ref<Kind::Pipeline> pipeline) {
    return unsignedProperty(pipeline.id, "threadExecutionWidth");
}

std::size_t maxTotalThreadsPerThreadgroup(Ref<Kind::Pipeline> pipeline) {
    return unsignedProperty(pipeline.id, "maxTotalThreadsPerThreadgroup");
}

Device deviceOf(Ref<Kind::Queue> queue) {
    static const Sel selector = runtime::selector("device");
    // The queue keeps its own reference and lends the device, so a reference is added here.
    // Adopting it would release one that belongs to the queue.
    return Device::retain(send<Id>(queue.id, selector));
}

CommandBuffer newCommandBuffer(Ref<Kind::Queue> queue) {
    static const Sel selector = runtime::selector("commandBuffer");
    return CommandBuffer::retain(send<Id>(queue.id, selector)); // autoreleased by the queue
}

// A label that isn't UTF-8 gives an empty string owner, so nil is sent and the command buffer ends
// up without a label.
void setLabel(Ref<Kind::CommandBuffer> commands, std::string_view label) {
    static const Sel selector = runtime::selector("setLabel:");
    const String text = newString(label);
    send<void>(commands.id, selector, text.get());
}

// The encoder comes back autoreleased, hence retain. It must be closed with endEncoding() before
// the command buffer is committed or given another encoder.
Encoder newComputeEncoder(Ref<Kind::CommandBuffer> commands) {
    static const Sel selector = runtime::selector("computeCommandEncoder");
    return Encoder::retain(send<Id>(commands.id, selector));
}

void commit(Ref<Kind::CommandBuffer> commands) {
    static const Sel selector = runtime::selector("commit");
    send<void>(commands.id, selector);
}

// Blocks the calling thread, and the buffer must have been committed first.
void waitUntilCompleted(Ref<Kind::CommandBuffer> commands) {
    static const Sel selector = runtime::selector("waitUntilCompleted");
    send<void>(commands.id, selector);
}

// A direct cast, so CommandStatus must keep Metal's numbering from 0: a raw 4 is Completed and 5
// is Error.
CommandStatus status(Ref<Kind::CommandBuffer> commands) {
    return CommandStatus(unsignedProperty(commands.id, "status"));
}

std::string errorText(Ref<Kind::CommandBuffer> commands) {
    static const Sel selector = runtime::selector("error");
    AutoreleasePool pool; // the description comes back autoreleased
    return describeError(send<Id>(commands.id, selector));
}

void setPipeline(Ref<Kind::Encoder> encoder, Ref<Kind::Pipeline> pipeline) {
    static const Sel selector = runtime::selector("setComputePipelineState:");
    send<void>(encoder.id, selector, pipeline.id);
}

// offset is in bytes, and index is the buffer slot the kernel declares for the argument.
void setBuffer(Ref<Kind::Encoder> encoder, Ref<Kind::Buffer> buffer, std::size_t offset, std::size_t index) {
    static const Sel selector = runtime::selector("setBuffer:offset:atIndex:");
    send<void>(encoder.id, selector, buffer.id, UInteger(offset), UInteger(index));
}

// Metal copies the bytes into the command stream, so a local variable is fine as the source.
// Suited to small arguments; larger data belongs in a buffer.
void setBytes(Ref<Kind::Encoder> encoder, const void* bytes, std::size_t length, std::size_t index) {
    static const Sel selector = runtime::selector("setBytes:length:atIndex:");
    send<void>(encoder.id, selector, bytes, UInteger(length), UInteger(index));
}

// Reserves memory that each threadgroup gets for itself. Metal requires the length to be a
// multiple of 16 bytes.
void setThreadgroupMemoryLength(Ref<Kind::Encoder> encoder, std::size_t length, std::size_t index) {
    static const Sel selector = runtime::selector("setThreadgroupMemoryLength:atIndex:");
    send<void>(encoder.id, selector, UInteger(length), UInteger(index));
}

// groups counts threadgroups, not threads: 4 groups of 64 run 256 threads. The threads in one
// group may not exceed maxTotalThreadsPerThreadgroup() for the pipeline.
void dispatchThreadgroups(Ref<Kind::Encoder> encoder, Size groups, Size threadsPerGroup) {
    static const Sel selector = runtime::selector("dispatchThreadgroups:threadsPerThreadgroup:");
    send<void>(encoder.id, selector, groups, threadsPerGroup);
}

void endEncoding(Ref<Kind::Encoder> encoder) {
    static const Sel selector = runtime::selector("endEncoding");
    send<void>(encoder.id, selector);
}

// The pointer lasts only as long as the buffer. Read GPU results through it only after the command
// buffer has completed.
void* contents(Ref<Kind::Buffer> buffer) {
    static const Sel selector = runtime::selector("contents");
    return send<void*>(buffer.id, selector);
}

std::size_t length(Ref<Kind::Buffer> buffer) { return unsignedProperty(buffer.id, "length"); }

String newString(std::string_view utf8) {
    static const Sel alloc = runtime::selector("alloc");
    static const Sel init = runtime::selector("initWithBytes:length:encoding:");
    // Left as a bare Id because init takes over this reference and may return a different object.
    // Wrapping it in an owner as well would release it twice.
    const Id blank = send<Id>(runtime::getClass("NSString"), alloc);
    // init consumes the allocated object and answers nil for bytes that are not UTF-8.
    return String::adopt(
        send<Id>(blank, init, static_cast<const void*>(utf8.data()), UInteger(utf8.size()), utf8Encoding));
}

std::string text(Ref<Kind::String> string) {
    static const Sel selector = runtime::selector("UTF8String");
    // The characters belong to the string object, so they are copied out before returning. The
    // copy stops at the first zero byte, and a null string gives empty text.
    const char* bytes = string ? send<const char*>(string.id, selector) : nullptr;
    return bytes != nullptr ? bytes : "";
}

} // namespace brenit::mtl
