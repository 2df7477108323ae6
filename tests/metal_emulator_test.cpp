// The Metal binding on the emulated runtime: devices and their limits, checked
// messages, reference counting, recorded command buffers, injected failures,
// and kernels run with GPU semantics, faults included.
#include "emulated_fixture.h"
#include "engine/Shared.h"
#include "metal/Binding.h"
#include "metal/Runtime.h"
#include "metal/emulator/Emulator.h"
#include "mode_sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// These are declared outside the unnamed namespace so that they refer to definitions linked in
// from elsewhere; inside it they would get internal linkage. Each array comes with its size
// because the text is bytes and need not end in a zero.
extern const unsigned char metalTestProgram[];
extern const std::size_t metalTestProgramSize;
extern const unsigned char metalTestText[];
extern const std::size_t metalTestTextSize;
extern const unsigned char metalModelProgram[];
extern const std::size_t metalModelProgramSize;

namespace {

using namespace brenit;
using brenit::Pixel;
using mtl::Kind;
using mtl::Ref;

// Builds the string from pointer and length, so a zero byte inside the program would be kept and
// no terminator is needed.
std::string programText() { return {reinterpret_cast<const char*>(metalTestProgram), metalTestProgramSize}; }

// Matches a substring, so tests can quote the telling part of a fault or object line and ignore
// the rest. An empty list answers false.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

using Emulated = brenit::test::Emulated;

// A device with the test program compiled, and one launch at a time.
struct Gpu {
    mtl::AutoreleasePool pool; // declared first: pops after the owners below let go
    mtl::Device device = mtl::createSystemDefaultDevice();
    mtl::Queue queue = mtl::newCommandQueue(device);
    // Keeps the library and drops the error text; a test that wants the text compiles for itself.
    mtl::Library library = mtl::newLibraryWithSource(device, programText(), mtl::newSafeMathCompileOptions()).object;

    // Answers a null pipeline when creation is refused, without saying why. The refusal test calls
    // newComputePipeline directly to read the reason.
    mtl::Pipeline pipeline(const char* kernel) const {
        const mtl::Function function = mtl::newFunction(library, kernel);
        return mtl::newComputePipeline(device, function).object;
    }
    mtl::Buffer shared(const void* bytes, std::size_t length) const {
        return mtl::newSharedBufferWithBytes(device, bytes, length);
    }
    // Answers the command buffer's error text, empty on success.
    std::string run(const char* kernel, mtl::Size groups, mtl::Size threads,
                    const std::function<void(Ref<Kind::Encoder>)>& bind) const {
        // The order matters: the pipeline is set and the arguments bound before the dispatch, and
        // encoding ends before the commit, since a commit with an open encoder is a fault. The
        // sizes count threadgroups and then threads in each, so {2, 1, 1} and {64, 1, 1} start 128
        // threads.
        const mtl::Pipeline state = pipeline(kernel);
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(queue);
        mtl::setLabel(commands, kernel);
        const mtl::Encoder encoder = mtl::newComputeEncoder(commands);
        mtl::setPipeline(encoder, state);
        bind(encoder);
        mtl::dispatchThreadgroups(encoder, groups, threads);
        mtl::endEncoding(encoder);
        mtl::commit(commands);
        // Blocks until the emulated GPU has finished, so the caller may read shared buffers and
        // the recorded faults as soon as this method returns.
        mtl::waitUntilCompleted(commands);
        return mtl::status(commands) == mtl::CommandStatus::Error ? mtl::errorText(commands) : "";
    }
};

// Copies the elements out of a buffer the CPU can see. The buffer must be shared, because a
// private one has null contents, must hold at least count elements, and must no longer be in use
// by a running command buffer. T has to be trivially copyable.
template <class T> std::vector<T> read(Ref<Kind::Buffer> buffer, std::size_t count) {
    std::vector<T> values(count);
    std::memcpy(values.data(), mtl::contents(buffer), count * sizeof(T));
    return values;
}

TEST_F(Emulated, DevicesReportTheirOwnLimits) {
    emu::Settings settings;
    // The two devices differ in every value, so a limit answered from the wrong one fails the
    // comparison.
    settings.devices = {{7, 1 << 20, 16384, 32, 1024}, {9, 1 << 16, 4096, 16, 256}};
    emu::configure(settings);
    for (std::size_t i = 0; i < settings.devices.size(); ++i) {
        const emu::DeviceConfig& want = settings.devices[i];
        const Ref<Kind::Device> device{emu::device(i)};
        EXPECT_EQ(mtl::registryId(device), want.registryId) << i;
        EXPECT_EQ(mtl::maxBufferLength(device), want.maxBufferLength) << i;
        EXPECT_EQ(mtl::maxThreadgroupMemoryLength(device), want.maxThreadgroupMemoryLength) << i;
        const mtl::Library library = mtl::newLibraryWithSource(device, programText(), {}).object;
        const mtl::Pipeline pipeline =
            mtl::newComputePipeline(device, mtl::newFunction(library, "groupReverse")).object;
        EXPECT_EQ(mtl::threadExecutionWidth(pipeline), want.simdWidth) << i;
        EXPECT_EQ(mtl::maxTotalThreadsPerThreadgroup(pipeline), want.maxThreadsPerThreadgroup) << i;
    }
    const mtl::Device system = mtl::createSystemDefaultDevice();
    // The system default is the first device configured, here the one with id 7.
    EXPECT_EQ(mtl::registryId(system), 7u);
    const mtl::Queue queue = mtl::newCommandQueue(system);
    // Compares the object pointers: the queue must give back the very device it was made from, not
    // an equal one.
    EXPECT_EQ(mtl::deviceOf(queue).get(), system.get());

    // With an empty device list there is no default device, and the binding answers null instead
    // of faulting.
    emu::configure({{}, true, 0});
    EXPECT_FALSE(mtl::createSystemDefaultDevice());
}

TEST_F(Emulated, MessagesMustMatchTheSignatureOfTheirSelector) {
    const mtl::Device device = mtl::createSystemDefaultDevice();
    const Ref<Kind::Device> d = device;
    using mtl::runtime::send;
    auto sel = [](const char* name) { return mtl::runtime::selector(name); };
    const struct {
        const char* fault;
        std::function<void()> call;
    } cases[] = {
        {"has types @@:QQ, the call @@:iI", [&] { send<mtl::Id>(d.id, sel("newBufferWithLength:options:"), 16, 0u); }},
        {"has types Q@:, the call i@:", [&] { send<int>(d.id, sel("registryID")); }},
        {"does not respond to 'newTexture'", [&] { send<mtl::Id>(d.id, sel("newTexture")); }},
        {"'newCommandQueue' sent to nil", [&] { send<mtl::Id>(nullptr, sel("newCommandQueue")); }},
        {"expected an NSString",
         [&] {
             // The device stands where the source string belongs. Both are objects, so the
             // signature matches and the fault has to come from checking the argument's class.
             send<mtl::Id>(d.id, sel("newLibraryWithSource:options:error:"), d.id, mtl::Id{},
                           static_cast<mtl::Id*>(nullptr));
         }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.fault;
        } catch (const emu::ProtocolFault& f) {
            EXPECT_NE(f.what.find(c.fault), std::string::npos) << f.what;
        }
        // A protocol fault is thrown to the caller and logged as well; the log is checked
        // separately because code under test might swallow the exception.
        EXPECT_TRUE(contains(emu::takeFaults(), c.fault)) << c.fault;
    }
}

TEST_F(Emulated, ReferenceCountingCatchesALeakedBuffer) {
    const mtl::Device device = mtl::createSystemDefaultDevice();
    mtl::Id leaked = nullptr;
    {
        const mtl::Buffer buffer = mtl::newSharedBuffer(device, 64);
        // A raw id holds no reference of its own, which is why the next line has to retain it.
        leaked = buffer.get();
        mtl::retainObject(leaked); // the deliberate leak
    }
    // The count went from one to two with the retain and back to one when the owner left its
    // scope, so the buffer is still alive here.
    EXPECT_TRUE(contains(emu::liveObjects(), "MTLBuffer"));
    EXPECT_TRUE(contains(emu::liveObjects(), "64 bytes, shared"));
    // Drops the last reference, which is what takes the buffer off the live list.
    mtl::releaseObject(leaked);
    EXPECT_FALSE(contains(emu::liveObjects(), "MTLBuffer"));
    // Unlike the misused messages above, this fault does not throw: the release returns and the
    // fault is found in the log.
    mtl::releaseObject(leaked); // once too often
    EXPECT_TRUE(contains(emu::takeFaults(), "sent to deallocated MTLBuffer"));
}

TEST_F(Emulated, AutoreleasedObjectsLiveUntilTheirPoolEnds) {
    const mtl::Device device = mtl::createSystemDefaultDevice();
    const mtl::Queue queue = mtl::newCommandQueue(device);
    {
        // This inner pool ends before the check below, so the test can see the object disappear at
        // that moment.
        mtl::AutoreleasePool pool;
        mtl::newCommandBuffer(queue); // the owner lets go at once; the pool still holds it
        EXPECT_TRUE(contains(emu::liveObjects(), "MTLCommandBuffer"));
    }
    EXPECT_FALSE(contains(emu::liveObjects(), "MTLCommandBuffer"));

    mtl::Id orphan = nullptr;
    {
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(queue); // no pool: leaks, as on macOS
        orphan = commands.get();
    }
    EXPECT_TRUE(contains(emu::takeFaults(), "autoreleased with no pool in place"));
    EXPECT_TRUE(contains(emu::liveObjects(), "MTLCommandBuffer"));
    // Gives up the reference that no pool took charge of, so the command buffer does not stay
    // alive after the test.
    mtl::releaseObject(orphan);
}

TEST_F(Emulated, BuffersFollowTheirStorageMode) {
    emu::Settings settings;
    // A small limit lets the test stand exactly on the edge: 4096 bytes are granted and 4097 are
    // refused.
    settings.devices[0].maxBufferLength = 4096;
    emu::configure(settings);
    const mtl::Device device = mtl::createSystemDefaultDevice();
    const float values[3] = {1.0f, 2.0f, 3.0f};
    const mtl::Buffer copy = mtl::newSharedBufferWithBytes(device, values, sizeof values);
    EXPECT_EQ(mtl::length(copy), sizeof values);
    EXPECT_EQ(std::memcmp(mtl::contents(copy), values, sizeof values), 0);
    const mtl::Buffer gpuOnly = mtl::newPrivateBuffer(device, 4096);
    EXPECT_EQ(mtl::length(gpuOnly), 4096u);
    // Private storage has no address on the CPU side, so contents answers null although the buffer
    // exists and has a length.
    EXPECT_EQ(mtl::contents(gpuOnly), nullptr);
    // The temporary buffer lives until the end of this statement, long enough to compare its
    // address but not to keep it.
    EXPECT_NE(mtl::contents(mtl::newSharedBuffer(device, 16)), nullptr);
    // Sizes out of range, too large or zero, give a null buffer rather than a fault, so callers
    // have to test the result.
    EXPECT_FALSE(mtl::newPrivateBuffer(device, 4097));
    EXPECT_FALSE(mtl::newSharedBuffer(device, 0));
}

TEST_F(Emulated, TheBuildCarriesTheProgramTextByteForByte) {
    // Binary mode keeps line endings as they are on disk; a translation would make the comparison
    // fail for a reason unrelated to the build.
    std::ifstream file(BRENIT_TEST_PROGRAM, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    EXPECT_EQ(programText(), bytes.str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(metalTestText), metalTestTextSize), bytes.str());
}

TEST_F(Emulated, OnlyTheCompiledTextCompiles) {
    for (bool mathMode : {true, false}) {
        // Configures one default device and runs with the second setting on and then off. The
        // options must be recorded as safe maths both times.
        emu::configure({{{}}, mathMode, 0});
        const mtl::Device device = mtl::createSystemDefaultDevice();
        const mtl::CompileOptions options = mtl::newSafeMathCompileOptions();
        const auto made = mtl::newLibraryWithSource(device, programText(), options);
        // Stops the test here on failure, because the lines below look up functions in this
        // library.
        ASSERT_TRUE(made.object) << made.error;
        EXPECT_TRUE(mtl::newFunction(made.object, "fftLines"));
        // A name the program lacks gives a null function, not a fault.
        EXPECT_FALSE(mtl::newFunction(made.object, "fftColumns"));
        const std::vector<emu::Compilation> compiled = emu::compilations();
        // The second pass also finds exactly one compilation, so configure starts the record
        // afresh.
        ASSERT_EQ(compiled.size(), 1u);
        EXPECT_TRUE(compiled[0].safeMath) << mathMode;
        EXPECT_TRUE(compiled[0].succeeded);
    }
    const mtl::Device device = mtl::createSystemDefaultDevice();
    std::string changed = programText();
    // The search text must occur in the program: otherwise find answers npos and the replace below
    // throws std::out_of_range.
    const std::size_t at = changed.find("scratch[size - 1 - lane]");
    changed.replace(at, 7, "scratch");
    // Turns scratch into Scratch at that one place. The length and the line breaks stay the same,
    // so the changed line keeps its number.
    changed[at] = 'S';
    const std::string line = std::to_string(1 + std::count(changed.begin(), changed.begin() + at, '\n'));
    const auto failed = mtl::newLibraryWithSource(device, changed, {});
    EXPECT_FALSE(failed.object);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // error begins with the changed line's position.
    EXPECT_EQ(failed.error.rfind("program_source:" + line + ": ", 0), 0u) << failed.error;
    EXPECT_NE(mtl::newLibraryWithSource(device, "kernel void nothing() {}", {}).error, "");
}

TEST_F(Emulated, InjectedCreationFailuresHitTheNthCreation) {
    const struct {
        emu::Creation kind;
        std::function<bool(Ref<Kind::Device>, Ref<Kind::Queue>, Ref<Kind::CommandBuffer>)> make;
    } cases[] = {
        {emu::Creation::Queue, [](auto d, auto, auto) { return bool(mtl::newCommandQueue(d)); }},
        {emu::Creation::Buffer, [](auto d, auto, auto) { return bool(mtl::newPrivateBuffer(d, 64)); }},
        {emu::Creation::CommandBuffer, [](auto, auto q, auto) { return bool(mtl::newCommandBuffer(q)); }},
        {emu::Creation::Encoder,
         [](auto, auto, auto c) {
             // The encoder has to be ended before the next call, as a command buffer faults when a
             // second one is opened beside it. On the injected failure there is no encoder to end.
             const mtl::Encoder e = mtl::newComputeEncoder(c);
             if (e) mtl::endEncoding(e);
             return bool(e);
         }},
    };
    for (const auto& c : cases) {
        mtl::AutoreleasePool pool;
        const mtl::Device device = mtl::createSystemDefaultDevice();
        const mtl::Queue queue = mtl::newCommandQueue(device);
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(queue);
        // Counting starts at this call, so the queue and command buffer made just above do not use
        // it up. The first creation afterwards succeeds, the second fails and the third succeeds
        // again, which shows the failure happens once.
        emu::failCreation(c.kind, 2);
        EXPECT_TRUE(c.make(device, queue, commands)) << int(c.kind);
        EXPECT_FALSE(c.make(device, queue, commands)) << int(c.kind);
        EXPECT_TRUE(c.make(device, queue, commands)) << int(c.kind);
        emu::configure({});
    }
}

TEST_F(Emulated, InjectedCompilationPipelineAndCommandFailuresCarryTheirText) {
    Gpu gpu;
    // The fixture's own library was compiled before this, so the failure falls on the next
    // compilation and is spent by it.
    emu::failCompilation("error: injected");
    EXPECT_EQ(mtl::newLibraryWithSource(gpu.device, programText(), {}).error, "error: injected");
    EXPECT_TRUE(mtl::newLibraryWithSource(gpu.device, programText(), {}).object);

    // The failure is tied to a kernel name: overrun is refused with the given text while
    // groupReverse is still built.
    emu::failPipeline("overrun", "pipeline refused");
    const auto refused = mtl::newComputePipeline(gpu.device, mtl::newFunction(gpu.library, "overrun"));
    EXPECT_FALSE(refused.object);
    EXPECT_EQ(refused.error, "pipeline refused");
    EXPECT_TRUE(gpu.pipeline("groupReverse"));

    // Counts command buffers from here on, so of the three identical runs below the middle one
    // reports the text.
    emu::failCommandBuffer(2, "Caused GPU Timeout Error");
    std::vector<float> data(64, 1.0f);
    const mtl::Buffer buffer = gpu.shared(data.data(), 256);
    auto bind = [&](Ref<Kind::Encoder> e) {
        mtl::setBuffer(e, buffer, 0, 0);
        // One float for each of the 64 threads makes 256 bytes.
        mtl::setThreadgroupMemoryLength(e, 256, 0);
    };
    EXPECT_EQ(gpu.run("groupReverse", {1, 1, 1}, {64, 1, 1}, bind), "");
    EXPECT_EQ(gpu.run("groupReverse", {1, 1, 1}, {64, 1, 1}, bind), "Caused GPU Timeout Error");
    EXPECT_EQ(gpu.run("groupReverse", {1, 1, 1}, {64, 1, 1}, bind), "");
}

TEST_F(Emulated, EncoderMisuseIsAFault) {
    emu::Settings settings;
    // Lowered limits let modest requests break them: 2048 bytes of threadgroup memory and 512
    // threads are already too many.
    settings.devices[0].maxThreadgroupMemoryLength = 1024;
    settings.devices[0].maxThreadsPerThreadgroup = 256;
    emu::configure(settings);
    Gpu gpu;
    const mtl::Pipeline pipeline = gpu.pipeline("groupReverse");
    const struct {
        const char* fault;
        std::function<void(Ref<Kind::CommandBuffer>, Ref<Kind::Encoder>)> misuse;
    } cases[] = {
        {"commit while", [](auto c, auto) { mtl::commit(c); }},
        {"waitUntilCompleted on an uncommitted", [](auto c, auto) { mtl::waitUntilCompleted(c); }},
        {"while MTLComputeCommandEncoder", [](auto c, auto) { mtl::newComputeEncoder(c); }},
        {"dispatch without a compute pipeline state",
         [](auto, auto e) {
             mtl::dispatchThreadgroups(e, {1, 1, 1}, {32, 1, 1});
         }},
        {"dispatch of 512 threads per threadgroup; the pipeline allows 256",
         [&](auto, auto e) {
             mtl::setPipeline(e, pipeline);
             // 32 x 16 is 512 threads, twice what the pipeline allows. The pipeline is set first,
             // otherwise the fault would be the missing pipeline state.
             mtl::dispatchThreadgroups(e, {1, 1, 1}, {32, 16, 1});
         }},
        {"length 24 is not a multiple of 16", [](auto, auto e) { mtl::setThreadgroupMemoryLength(e, 24, 0); }},
        {"exceeds the device's maxThreadgroupMemoryLength",
         [](auto, auto e) { mtl::setThreadgroupMemoryLength(e, 2048, 0); }},
        {"takes 1 to 4096 bytes",
         [](auto, auto e) {
             // One byte above the 4096 that setBytes accepts.
             const std::vector<char> big(4097);
             mtl::setBytes(e, big.data(), big.size(), 0);
         }},
        {"is not below 31", [](auto, auto e) { mtl::setBytes(e, "x", 1, 31); }},
    };
    for (const auto& c : cases) {
        // A new command buffer and encoder for each case keep one misuse from affecting the next.
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(gpu.queue);
        const mtl::Encoder encoder = mtl::newComputeEncoder(commands);
        EXPECT_THROW(c.misuse(commands, encoder), emu::ProtocolFault) << c.fault;
        EXPECT_TRUE(contains(emu::takeFaults(), c.fault)) << c.fault;
        // The encoder is still open after the misuse. Ending it here keeps the fault for an
        // encoder released without endEncoding out of later checks.
        mtl::endEncoding(encoder);
    }
    {
        // The inner pool releases the command buffer and encoder at the end of this block. In the
        // fixture's pool they would outlive the check that follows.
        mtl::AutoreleasePool pool;
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(gpu.queue);
        mtl::newComputeEncoder(commands); // an error path that never ends encoding
    }
    EXPECT_TRUE(contains(emu::takeFaults(), "released without endEncoding"));
}

TEST_F(Emulated, CommandBuffersAndLaunchesAreRecorded) {
    Gpu gpu;
    std::vector<float> data(128, 0.0f);
    const mtl::Buffer buffer = gpu.shared(data.data(), 512);
    const int count = 5;
    // Two threadgroups of 64 threads cover the 128 floats, which fill 512 bytes.
    EXPECT_EQ(gpu.run("groupReverse", {2, 1, 1}, {64, 1, 1},
                      [&](Ref<Kind::Encoder> e) {
                          mtl::setBuffer(e, buffer, 0, 0);
                          // Bound at index 3 with a gap after 0, to show that the record keeps the
                          // real index and leaves out the unused ones.
                          mtl::setBytes(e, &count, sizeof count, 3);
                          mtl::setThreadgroupMemoryLength(e, 256, 0);
                      }),
              "");
    const std::vector<emu::CommandBufferRecord> records = emu::committed();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].label, "groupReverse");
    EXPECT_EQ(records[0].device, 1u);
    ASSERT_EQ(records[0].launches.size(), 1u);
    const emu::Launch& launch = records[0].launches[0];
    EXPECT_EQ(launch.kernel, "groupReverse");
    EXPECT_EQ(launch.groups.width, 2u);
    EXPECT_EQ(launch.threadsPerGroup.width, 64u);
    // Threadgroup memory is recorded as a map from index to bytes, apart from the buffer bindings.
    EXPECT_EQ(launch.threadgroupMemory, (std::map<std::size_t, std::size_t>{{0, 256}}));
    ASSERT_EQ(launch.bindings.size(), 2u);
    EXPECT_EQ(launch.bindings[0].index, 0u);
    EXPECT_EQ(launch.bindings[0].length, 512u);
    // A real buffer is recorded with a nonzero identity; bytes set inline have no buffer and show
    // 0 below.
    EXPECT_NE(launch.bindings[0].buffer, 0u);
    EXPECT_EQ(launch.bindings[1].index, 3u);
    EXPECT_EQ(launch.bindings[1].buffer, 0u);
    EXPECT_EQ(launch.bindings[1].length, sizeof count);
}

TEST_F(Emulated, ABarrierMakesThreadgroupMemoryShared) {
    Gpu gpu;
    std::vector<float> data(256);
    // Each element holds its own index, so the expected result can be computed from the position
    // alone.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i);
    const mtl::Buffer buffer = gpu.shared(data.data(), data.size() * 4);
    EXPECT_EQ(gpu.run("groupReverse", {4, 1, 1}, {64, 1, 1},
                      [&](Ref<Kind::Encoder> e) {
                          mtl::setBuffer(e, buffer, 0, 0);
                          mtl::setThreadgroupMemoryLength(e, 256, 0);
                      }),
              "");
    const std::vector<float> out = read<float>(buffer, data.size());
    // The reversal stays within each threadgroup of 64. For i = 70 the group starts at 64 and the
    // lane is 6, so the value is 64 + 63 - 6 = 121. A lane never gets its own value back, so the
    // result depends on what other threads stored before the barrier.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], float(i / 64 * 64 + 63 - i % 64)) << i;
}

TEST_F(Emulated, SimdFunctionsCombineOnlyTheActiveLanes) {
    // The counts are chosen to leave lanes inactive: 45 values at width 32 fill one SIMD group and
    // 13 lanes of the next, and 3 values at width 8 do not fill even the first. 64 values at width
    // 32 are the full case.
    const struct {
        std::size_t width;
        int count;
    } cases[] = {{32, 45}, {16, 45}, {32, 64}, {8, 3}};
    for (const auto& c : cases) {
        emu::Settings settings;
        settings.devices[0].simdWidth = c.width;
        emu::configure(settings);
        Gpu gpu;
        std::vector<int> values(64);
        // The seed is built from the case, so each has its own values and repeats them on every
        // run.
        std::mt19937 random(unsigned(c.width * 100 + c.count));
        // Gives values from -1000 to 1000. The conversion to int comes before the subtraction,
        // which would otherwise wrap round in unsigned arithmetic.
        for (int& v : values) v = int(random() % 2001) - 1000;
        // The minimum starts far above and the maximum far below the possible values, so any value
        // folded in replaces them.
        const int initial[2] = {1 << 30, -(1 << 30)};
        const mtl::Buffer in = gpu.shared(values.data(), values.size() * 4);
        // Two ints per thread, the minimum and then the maximum, hence 8 bytes each.
        const mtl::Buffer extremes = mtl::newSharedBuffer(gpu.device, values.size() * 8);
        const mtl::Buffer bounds = gpu.shared(initial, sizeof initial);
        EXPECT_EQ(gpu.run("simdExtremes", {1, 1, 1}, {64, 1, 1},
                          [&](Ref<Kind::Encoder> e) {
                              mtl::setBuffer(e, in, 0, 0);
                              mtl::setBuffer(e, extremes, 0, 1);
                              mtl::setBuffer(e, bounds, 0, 2);
                              mtl::setBytes(e, &c.count, sizeof c.count, 3);
                          }),
                  "");
        const std::vector<int> out = read<int>(extremes, values.size() * 2);
        for (int i = 0; i < c.count; ++i) {
            // The lane range of the SIMD group that holds thread i, cut at the count. At width 16
            // and count 45, thread 40 belongs to lanes 32 to 44: first is 32 and last is min(45,
            // 48) = 45.
            const int first = i / int(c.width) * int(c.width), last = std::min(c.count, first + int(c.width));
            const int low = *std::min_element(values.begin() + first, values.begin() + last);
            const int high = *std::max_element(values.begin() + first, values.begin() + last);
            EXPECT_EQ(out[2 * i], low) << "width " << c.width << " lane " << i;
            EXPECT_EQ(out[2 * i + 1], high) << "width " << c.width << " lane " << i;
        }
        const std::vector<int> folded = read<int>(bounds, 2);
        // Unlike the per-lane results, these two cover all active values across the SIMD groups,
        // so a group whose contribution was lost would show here.
        EXPECT_EQ(folded[0], *std::min_element(values.begin(), values.begin() + c.count)) << c.width;
        EXPECT_EQ(folded[1], *std::max_element(values.begin(), values.begin() + c.count)) << c.width;
    }
}

TEST_F(Emulated, DivergentCallsCombineTheirOwnLanes) {
    emu::Settings settings;
    settings.devices[0].simdWidth = 16;
    emu::configure(settings);
    Gpu gpu;
    const mtl::Buffer sums = mtl::newSharedBuffer(gpu.device, 48 * 4);
    EXPECT_EQ(
        gpu.run("divergentSums", {1, 1, 1}, {48, 1, 1}, [&](Ref<Kind::Encoder> e) { mtl::setBuffer(e, sums, 0, 0); }),
        "");
    const std::vector<int> out = read<int>(sums, 48);
    // 48 threads at width 16 make three SIMD groups, each with eight even and eight odd lanes. The
    // even lanes expect 8 and the odd ones 800; a sum that ignored the branch would give both
    // kinds the same number.
    for (int i = 0; i < 48; ++i) EXPECT_EQ(out[i], i % 2 == 0 ? 8 : 800) << i;
}

TEST_F(Emulated, FaultsEndTheCommandBufferInError) {
    Gpu gpu;
    std::vector<float> data(64, 1.0f);
    const mtl::Buffer buffer = gpu.shared(data.data(), data.size() * 4);
    // A short is two bytes, half of what the kernel reads from that slot.
    const short two = 2;
    const struct {
        const char* kernel;
        mtl::Size threads;
        std::function<void(Ref<Kind::Encoder>)> bind;
        const char* fault;
    } cases[] = {
        {"partialBarrier",
         {32, 1, 1},
         [&](auto e) {
             // The buffer and the 128 bytes of scratch, one float for each of 32 threads, are
             // large enough, so the barrier is what faults.
             mtl::setBuffer(e, buffer, 0, 0);
             mtl::setThreadgroupMemoryLength(e, 128, 0);
         },
         "reached by only 16 of the 32 threads of threadgroup (0, 0, 0); the others had returned"},
        {"overrun",
         {64, 1, 1},
         [&](auto e) { mtl::setBuffer(e, buffer, 0, 0); },
         "buffer(0): 4-byte access at byte 256, outside the 256 bytes bound (thread (63, 0, 0)"},
        {"groupReverse",
         {64, 1, 1},
         [&](auto e) {
             mtl::setBuffer(e, buffer, 0, 0);
             // Half of what 64 threads need: lane 32 is the first one beyond it, at byte 32 x 4 =
             // 128.
             mtl::setThreadgroupMemoryLength(e, 128, 0);
         },
         "threadgroup(0): 4-byte access at byte 128, beyond the 128 bytes of threadgroup memory set on the encoder"},
        {"overrun", {64, 1, 1}, [&](auto e) { mtl::setBuffer(e, buffer, 4, 0); }, "outside the 252 bytes bound"},
        {"groupReverse", {64, 1, 1}, [](auto) {}, "nothing is bound at buffer(0)"},
        {"simdExtremes",
         {32, 1, 1},
         [&](auto e) {
             // Fills the first three slots with a buffer that is large enough, leaving the
             // undersized argument at index 3 as the one thing wrong.
             for (int i = 0; i < 3; ++i) mtl::setBuffer(e, buffer, 0, std::size_t(i));
             mtl::setBytes(e, &two, sizeof two, 3);
         },
         "buffer(3) holds 2 bytes; the kernel reads 4"},
    };
    for (const auto& c : cases) {
        // A fault inside a kernel does not throw; it comes back as the command buffer's error text
        // and is also logged.
        const std::string error = gpu.run(c.kernel, {1, 1, 1}, c.threads, c.bind);
        EXPECT_EQ(error.rfind(std::string("Emulated GPU fault in ") + c.kernel + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
        EXPECT_TRUE(contains(emu::takeFaults(), c.fault)) << c.fault;
    }
}

// The shared model compiled through the shim gives the CPU's bits: same
// maths functions, same single-precision arithmetic, no contraction.
TEST_F(Emulated, TheSharedModelGivesTheCpusBits) {
    mtl::AutoreleasePool pool;
    const mtl::Device device = mtl::createSystemDefaultDevice();
    const mtl::Queue queue = mtl::newCommandQueue(device);
    const std::string_view text(reinterpret_cast<const char*>(metalModelProgram), metalModelProgramSize);
    const auto library = mtl::newLibraryWithSource(device, text, {});
    ASSERT_TRUE(library.object) << library.error;
    const mtl::Pipeline pipeline = mtl::newComputePipeline(device, mtl::newFunction(library.object, "model")).object;
    std::vector<Pixel> pixels(256);
    std::mt19937 random(11);
    // The range goes below zero and far above one, so the comparison covers negative and very
    // bright light as well as ordinary values.
    std::uniform_real_distribution<float> value(-0.5f, 24.0f);
    for (Pixel& p : pixels) p = {value(random), value(random), value(random), value(random) / 24.0f};
    // One NaN input checks that invalid pixels take the same path on both sides.
    pixels[7].g = std::nanf("");
    const int count = int(pixels.size());
    const mtl::Buffer in = mtl::newSharedBufferWithBytes(device, pixels.data(), pixels.size() * sizeof(Pixel));
    // The kernel writes two pixels for each one it reads: the composite, then the emission with
    // the noise in the last component.
    const mtl::Buffer out = mtl::newSharedBuffer(device, 2 * pixels.size() * sizeof(Pixel));
    test::forEachEncodingAndView([&](Encoding encoding, View view) {
        Params params;
        params.space = encoding;
        params.view = view;
        params.grain = 0.4f;
        params.skinProtect = 0.5f;
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(queue);
        const mtl::Encoder encoder = mtl::newComputeEncoder(commands);
        mtl::setPipeline(encoder, pipeline);
        mtl::setBuffer(encoder, in, 0, 0);
        mtl::setBuffer(encoder, out, 0, 1);
        mtl::setBytes(encoder, &params, sizeof params, 2);
        mtl::setBytes(encoder, &count, sizeof count, 3);
        // 8 groups of 32 threads, one thread for each of the 256 pixels.
        mtl::dispatchThreadgroups(encoder, {8, 1, 1}, {32, 1, 1});
        mtl::endEncoding(encoder);
        mtl::commit(commands);
        mtl::waitUntilCompleted(commands);
        const std::vector<Pixel> gpu = read<Pixel>(out, 2 * pixels.size());
        for (int i = 0; i < count; ++i) {
            const Pixel linear = analyze(pixels[i], params);
            const V3 source = emission(linear, params, 0.75f);
            // Lays the pixel index out on rows of 13 to get grain coordinates: pixel 30 sits at
            // column 4, row 2. These constants and those below must match what the kernel uses, or
            // the bits would differ.
            const float noise = grainAt(i % 13, i / 13, 1.7f, 2.3f, params);
            const Pixel want[2] = {composite(Finishing{pixels[i], linear, source, scale3(source, 0.5f),
                                                       V3{0.2f, 0.1f, 0.05f}, 1.0f, 0.5f, noise},
                                             params),
                                   Pixel{source.x, source.y, source.z, noise}};
            // Compares bytes, not numbers, so equal NaNs pass, where == would reject them, and
            // zeros of different sign count as different.
            EXPECT_EQ(std::memcmp(&gpu[2 * i], want, sizeof want), 0) << "pixel " << i;
        }
    });
}

// A 256 x 256 transform by rows then columns, one threadgroup per line.
TEST_F(Emulated, TwoDimensionalTransformMatchesTheDft) {
    constexpr int n = 256, bits = 8;
    Gpu gpu;
    std::vector<std::complex<float>> data(n * n);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (auto& v : data) v = {uniform(random), uniform(random)};
    // Half a circle of roots, 128 of them, because a radix-2 butterfly reaches the other half by
    // changing the sign.
    std::vector<std::complex<float>> roots(n / 2);
    for (int k = 0; k < n / 2; ++k)
        roots[k] = std::complex<float>(std::polar(1.0, -2.0 * 3.14159265358979323846 * k / n));
    const mtl::Buffer buffer = gpu.shared(data.data(), data.size() * 8);
    const mtl::Buffer table = gpu.shared(roots.data(), roots.size() * 8);
    // Both passes work in place on the same buffer. Each run waits for completion, so the columns
    // are transformed from finished rows.
    for (int axis = 0; axis < 2; ++axis) {
        const int shape[4] = {n, bits, axis, n};
        // One threadgroup for each of the 256 lines, with 128 threads: as many as a radix-2 stage
        // has butterflies on 256 points.
        EXPECT_EQ(gpu.run("fftLines", {n, 1, 1}, {128, 1, 1},
                          [&](Ref<Kind::Encoder> e) {
                              mtl::setBuffer(e, buffer, 0, 0);
                              mtl::setBuffer(e, table, 0, 1);
                              mtl::setBytes(e, shape, sizeof shape, 2);
                              // Scratch for one whole line of complex values, 256 x 8 = 2048
                              // bytes.
                              mtl::setThreadgroupMemoryLength(e, n * 8, 0);
                          }),
                  "");
    }
    // Reference: the separable DFT in double precision.
    std::vector<std::complex<double>> twiddle(n), rows(n * n), want(n * n);
    // The full circle here, so that any product of indices can be looked up after reduction modulo
    // n: u = 200 and x = 3 give 600 % 256 = 88.
    for (int k = 0; k < n; ++k) twiddle[k] = std::polar(1.0, -2.0 * 3.14159265358979323846 * k / n);
    for (int y = 0; y < n; ++y)
        for (int u = 0; u < n; ++u) {
            std::complex<double> s = 0;
            // The rows are summed first and the columns from those results, about 2n³ products in
            // place of n⁴ for the direct double sum.
            for (int x = 0; x < n; ++x) s += std::complex<double>(data[y * n + x]) * twiddle[(u * x) % n];
            rows[y * n + u] = s;
        }
    double largest = 0.0;
    for (int v = 0; v < n; ++v)
        for (int u = 0; u < n; ++u) {
            std::complex<double> s = 0;
            for (int y = 0; y < n; ++y) s += rows[y * n + u] * twiddle[(v * y) % n];
            want[v * n + u] = s;
            // The largest magnitude of the reference sets the scale for the error bound at the
            // end.
            largest = std::max(largest, std::abs(s));
        }
    const std::vector<std::complex<float>> got = read<std::complex<float>>(buffer, data.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double error = std::abs(std::complex<double>(got[i]) - want[i]);
        if (!(error <= worst)) worst = error; // a NaN sticks
    }
    // Single-precision butterflies over 16 stages: a few ulps of the largest value.
    EXPECT_LT(worst, 1e-5 * largest * bits);
}

} // namespace
