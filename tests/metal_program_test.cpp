// The GPU program's kernels on the emulated GPU, against the CPU engine: the
// text the bundle carries, packing, the launch sequence of a two-dimensional
// transform, extraction and finishing.
#include "emulated_fixture.h"
#include "engine/Engine.h"
#include "engine/Fft.h"
#include "engine/Grain.h"
#include "engine/Shared.h"
#include "layout_fields.h"
#include "metal/Launch.h"
#include "metal/emulator/Emulator.h"
#include "model_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace brenit;
using mtl::Kind;
using mtl::Ref;
using Complex = std::complex<float>;

// Binary mode keeps the bytes as they are on disk, so the result can be compared exactly with text
// embedded at build time. A file that does not open gives an empty string, not an error, and shows
// up as a mismatch in the caller.
std::string fileText(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Adds nothing to the base fixture. The derived name is what TEST_F uses as the suite name.
class Program : public brenit::test::Emulated {};

// The compiled program on the system default device, and buffers for one test.
struct Gpu {
    mtl::AutoreleasePool pool; // declared first: pops after the owners below let go
    // Members are initialised in the order of declaration, so the device has to stay above the
    // queue and the pipelines, which are both made from it.
    mtl::Device device = mtl::createSystemDefaultDevice();
    mtl::Queue queue = mtl::newCommandQueue(device);
    Pipelines pipelines = compilePipelines(device);

    // Takes the byte length from the element count and sizeof(T), so T must be plain data such as
    // float, int or Complex.
    template <class T> mtl::Buffer upload(const std::vector<T>& values) const {
        return mtl::newSharedBufferWithBytes(device, values.data(), values.size() * sizeof(T));
    }
    // Runs the encoded work in one command buffer; every slot without a buffer
    // of its own is bound to `fallback`.
    void run(const std::map<std::size_t, Ref<Kind::Buffer>>& slots, Ref<Kind::Buffer> fallback,
             const std::function<void(Ref<Kind::CommandBuffer>, const EncoderMaker&)>& encode) const {
        const mtl::CommandBuffer commands = mtl::newCommandBuffer(queue);
        // A new encoder starts with nothing bound, so the slots are bound again for each encoder
        // the encoding callback asks for. The lambda holds references to this call's arguments and
        // is used only while `encode` runs.
        const EncoderMaker maker = [&](Ref<Kind::CommandBuffer> c) {
            mtl::Encoder encoder = mtl::newComputeEncoder(c);
            for (std::size_t slot : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12}) {
                const auto found = slots.find(slot);
                mtl::setBuffer(encoder, found == slots.end() ? fallback : found->second, 0, slot);
            }
            return encoder;
        };
        encode(commands, maker);
        // Commit and wait come before any read of the buffers: the CPU sees finished results only
        // once the command buffer has completed.
        mtl::commit(commands);
        mtl::waitUntilCompleted(commands);
        // A fatal assertion leaves this function only, and it needs a void return type. The
        // calling test carries on after a failure and compares whatever the buffers then hold.
        ASSERT_NE(mtl::status(commands), mtl::CommandStatus::Error) << mtl::errorText(commands);
    }
    // One kernel over a width x height grid.
    void launch(Ref<Kind::Pipeline> pipeline, int width, int height, const Layout& layout, const Params& params,
                const std::map<std::size_t, Ref<Kind::Buffer>>& slots, Ref<Kind::Buffer> fallback) const {
        run(slots, fallback, [&](Ref<Kind::CommandBuffer> c, const EncoderMaker& maker) {
            const mtl::Encoder encoder = maker(c);
            dispatch(encoder, pipeline, width, height, layout, params);
            // An encoder must be ended before its command buffer is committed, so this happens
            // inside the callback, ahead of the commit in run.
            mtl::endEncoding(encoder);
        });
    }
};

// Copies out of the shared memory, so the values stay valid after later launches. `count` is in
// elements of T, not bytes, and must not exceed what the buffer holds.
template <class T> std::vector<T> read(Ref<Kind::Buffer> buffer, std::size_t count) {
    std::vector<T> values(count);
    std::memcpy(values.data(), mtl::contents(buffer), count * sizeof(T));
    return values;
}

int reversed(int v, int bits) {
    int r = 0;
    // Bit i moves to place bits - 1 - i: with 4 bits, 3 (0011) becomes 12 (1100), and with 3 bits,
    // 1 becomes 4. Bits of v above the given width are dropped. Applying it twice gives v back, so
    // the same call serves for packing and for unpacking.
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

int bitsOf(int n) { return log2Of(n); }

// One field of the launch record's declaration, as the build read it.
struct Field {
    // Both strings are the tokens passed to BRENIT_FIELD, turned into text by the preprocessor.
    std::string type, name;
    std::size_t offset, size;
    bool declaredType; // the C++ type is the one named
};

TEST_F(Program, TheTextIsTheSharedModelFollowedByTheGpuSection) {
    const std::string text(gpuProgram());
    std::string joined = fileText(BRENIT_SHARED_HEADER);
    // The order of concatenation is part of what is checked: the shared header's text first, then
    // the section's, with nothing between them.
    for (const char* part : {BRENIT_GPU_SECTION}) joined += fileText(part);
    EXPECT_EQ(text, joined);
    // Metal's shading language has no double type. The search covers comments too, so the word may
    // not stand alone anywhere in the text, while the word boundaries let longer identifiers that
    // contain it pass.
    EXPECT_FALSE(std::regex_search(text, std::regex("\\bdouble\\b")));
    // The record both compilations share holds only 4-byte ints and floats,
    // each at four times its place.
#define BRENIT_FIELD(type, name)                                                                                       \
    Field{#type, #name, offsetof(Layout, name), sizeof(Layout::name), std::is_same_v<decltype(Layout::name), type>},
    // Each list entry expands to one Field. The type token comes from the list and decltype from
    // the C++ declaration, so is_same_v shows whether the two readings of the record agree.
    const std::vector<Field> fields = {BRENIT_LAYOUT_FIELDS(BRENIT_FIELD)};
#undef BRENIT_FIELD
    // Compares the whole size, so a field missing from the list and padding after the last field
    // both fail here.
    EXPECT_EQ(4 * fields.size(), sizeof(Layout)) << "a field the list does not read";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(fields[i].type + " " + fields[i].name);
        EXPECT_TRUE(fields[i].type == "int" || fields[i].type == "float");
        EXPECT_TRUE(fields[i].declaredType);
        EXPECT_EQ(fields[i].size, 4u);
        // Together with the size check this rules out gaps and a changed order: the third field,
        // for instance, must start at byte 8.
        EXPECT_EQ(fields[i].offset, 4 * i);
    }
}

TEST_F(Program, EveryKernelCompilesIntoItsPipeline) {
    // The engine's kernel list is the program's, in its order.
    const std::string text(gpuProgram());
    // The capture group holds the name between `kernel void` and the opening parenthesis. Matches
    // come in text order, and the vector comparison below therefore checks order as well as names.
    const std::regex declared("\\bkernel\\s+void\\s+(\\w+)\\s*\\(");
    std::vector<std::string> inText, listed;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), declared); m != std::sregex_iterator(); ++m)
        inText.push_back((*m)[1].str());
    for (const KernelEntry& kernel : gpuKernels) listed.push_back(kernel.name);
    EXPECT_EQ(listed, inText);
    Gpu gpu;
    // Each entry carries a pointer to a member of Pipelines, so a single loop can reach every
    // handle named in the table.
    for (const KernelEntry& kernel : gpuKernels) EXPECT_TRUE(gpu.pipelines.*kernel.pipeline) << kernel.name;
    const std::vector<emu::Compilation> compiled = emu::compilations();
    // Fatal because the next lines index the first record. One record also means that all the
    // kernels came out of a single compilation.
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_TRUE(compiled[0].safeMath);
    EXPECT_TRUE(compiled[0].succeeded);
}

TEST_F(Program, TwiddleRootsAreExactWhereTheyShouldBe) {
    // Roots are stored as pairs of real and imaginary parts. 64 floats are therefore 32 roots, and
    // root k sits at 2k and 2k + 1 with angle -2 * pi * k / 64.
    const std::vector<float> roots = twiddleRoots(64);
    ASSERT_EQ(roots.size(), 64u);
    EXPECT_EQ(roots[0], 1.0f);
    EXPECT_EQ(roots[1], 0.0f);
    // Root 16 is a quarter turn, exactly (0, -1). Rounding std::cos(pi / 2) to float gives about
    // 6e-17 instead of zero, so a table filled by plain evaluation would fail this comparison.
    EXPECT_EQ(roots[2 * 16], 0.0f);
    EXPECT_EQ(roots[2 * 16 + 1], -1.0f);
    EXPECT_EQ(roots[2 * 8], float(std::cos(-3.14159265358979323846 / 4)));
}

// ---- packing ----

// A small frame inside a larger source, with a hot spot near the top edge.
struct Scene {
    int sw, sh;
    // The initialisers read sw and sh, which must therefore stay declared above them. Right and
    // bottom edges are exclusive, so the bounds span sw by sh pixels starting at (-1, 2).
    Rect sourceBounds{-1, 2, sw - 1, sh + 2};
    // Leaves a margin of one source column on the left, two on the right and one row above and
    // below. The default 9 x 7 source gives a frame of 6 x 5 starting at (0, 3).
    Rect frame{0, 3, sw - 3, sh + 1};
    std::vector<float> source;
    std::vector<float> matte4, matte1; // the same values, over the source bounds

    // Columns before `lit` and from `dark` on are black.
    explicit Scene(int sw = 9, int sh = 7, int dark = 1 << 30, int lit = 0) : sw(sw), sh(sh) {
        // The fixed seed gives the same scene on each run. Black columns draw no colour values, so
        // changing `lit` or `dark` also shifts the random values of the remaining pixels.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> dim(0.0f, 0.3f), bright(2.0f, 40.0f), unit(0.0f, 1.0f);
        for (int i = 0; i < sw * sh; ++i) {
            const bool hot = i % 5 == 0;
            for (int c = 0; c < 3; ++c)
                source.push_back(i % sw >= dark || i % sw < lit ? 0.0f : hot ? bright(random) : dim(random));
            // Alpha stays between 0.5 and 1, so no pixel is fully transparent, even in the black
            // columns.
            source.push_back(0.5f + 0.5f * unit(random));
            const float m = unit(random);
            matte1.push_back(m);
            // One value in all four components makes the alpha and red choices, and the one- and
            // four-component mattes, agree. The tests can then work out expectations from matte1
            // alone.
            for (int c = 0; c < 4; ++c) matte4.push_back(m);
        }
    }
    Layout layout() const {
        Layout l;
        l.sx = sourceBounds.x1;
        l.sy = sourceBounds.y1;
        l.sw = sw;
        l.sh = sh;
        // Strides in Layout count floats, while the Image descriptions in the finishing test count
        // bytes: sw * 4 here against sw * 16 there.
        l.ss = sw * 4;
        l.fx = frame.x1;
        l.fy = frame.y1;
        l.w = frame.x2 - frame.x1;
        l.h = frame.y2 - frame.y1;
        return l;
    }
    // The matte over the source bounds, with 1 or 4 components; 0: none.
    void describeMatte(Layout& l, int components) const {
        if (components == 0) return;
        l.hasMask = 1;
        l.mx = sourceBounds.x1;
        l.my = sourceBounds.y1;
        l.mw = sw;
        l.mh = sh;
        l.mc = components;
        l.ms = sw * components;
    }
    Pixel at(int x, int y) const {
        // Takes absolute coordinates and does no range check, so (x, y) must lie in sourceBounds.
        // In the 9-wide scene (0, 3) is pixel (3 - 2) * 9 + 0 + 1 = 10, at float 40.
        const float* p = source.data() + ((y - sourceBounds.y1) * sw + x - sourceBounds.x1) * 4;
        return Pixel{p[0], p[1], p[2], p[3]};
    }
};

TEST_F(Program, PackImageFollowsTheBoundaryAndTheMatte) {
    Gpu gpu;
    const Scene scene;
    const mtl::Buffer source = gpu.upload(scene.source);
    const mtl::Buffer matte4 = gpu.upload(scene.matte4), matte1 = gpu.upload(scene.matte1);
    const struct {
        int boundary;
        int maskRole;
        int components; // 0: no matte
        int maskChannel;
        int channel;
        int tx, ty;
    } cases[] = {
        {boundaryExtend, maskReceiving, 0, maskAlpha, 0, 0, 0}, {boundaryBlack, maskReceiving, 0, maskAlpha, 1, 0, 0},
        {boundaryExtend, maskSources, 4, maskAlpha, 2, 2, 1},   {boundaryBlack, maskBoth, 1, maskAlpha, 0, 2, 1},
        {boundaryExtend, maskSources, 1, maskRed, 0, 0, 2},     {boundaryBlack, maskSources, 4, maskRed, 1, 3, 0},
    };
    // The margins leave 16 - 6 = 10 columns and 8 - 2 = 6 rows for a tile, more than the 6 x 5
    // frame. Each tile therefore runs from its origin to the frame's end: tx = 2 gives tw = 4.
    const int fw = 16, fh = 8, rx = 3, ry = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "boundary " << c.boundary << " role " << c.maskRole << " matte "
                                        << c.components << " channel " << c.channel << " tile " << c.tx << "," << c.ty);
        Params params;
        params.boundary = c.boundary;
        params.maskRole = c.maskRole;
        params.maskChannel = c.maskChannel;
        params.threshold = 0.0f;
        Layout layout = scene.layout();
        layout.fw = fw;
        layout.fh = fh;
        layout.bitsX = bitsOf(fw);
        layout.bitsY = bitsOf(fh);
        layout.rx = rx;
        layout.ry = ry;
        layout.channel = c.channel;
        layout.tx = c.tx;
        layout.ty = c.ty;
        layout.tw = std::min(layout.w - c.tx, fw - 2 * rx);
        layout.th = std::min(layout.h - c.ty, fh - 2 * ry);
        scene.describeMatte(layout, c.components);
        const mtl::Buffer image = mtl::newSharedBuffer(gpu.device, fw * fh * 8);
        // An empty box in the order low x, low y, high x, high y. The lows start past the frame
        // and the highs at -1, so the first lit pixel replaces all four.
        const mtl::Buffer bounds = gpu.upload(std::vector<int>{layout.w, layout.h, -1, -1});
        // Without a matte the slot still needs some buffer, and the source fills it. hasMask is
        // not set by describeMatte in that case.
        Ref<Kind::Buffer> matte = c.components == 4 ? matte4.ref() : c.components == 1 ? matte1.ref() : source.ref();
        gpu.launch(gpu.pipelines.packImage, fw, fh, layout, params,
                   {{slotSource, source}, {slotMatte, matte}, {slotImage, image}, {slotBounds, bounds}}, source);
        const std::vector<Complex> packed = read<Complex>(image, fw * fh);
        int low[2] = {layout.w, layout.h}, high[2] = {-1, -1}, lit = 0;
        for (int py = 0; py < fh; ++py)
            for (int px = 0; px < fw; ++px) {
                // The first rx columns and ry rows of the array are the margin before the tile: px
                // = 0 with tx = 2 and rx = 3 is frame column -1.
                const int x = c.tx + px - rx, y = c.ty + py - ry;
                const bool inside = x >= 0 && y >= 0 && x < layout.w && y < layout.h;
                float want = 0.0f;
                // Repeats the nearest edge pixel for positions outside the frame. The light bounds
                // below use the clamped position too, so they stay within the frame even when the
                // lit sample lies in the margin.
                const int cx = std::clamp(x, 0, layout.w - 1), cy = std::clamp(y, 0, layout.h - 1);
                // Past the tile and both its margins the array must be zero for either boundary.
                // With tw = 4 and rx = 3 that starts at column 10 of 16.
                if (px < layout.tw + 2 * rx && py < layout.th + 2 * ry && (c.boundary == boundaryExtend || inside)) {
                    // Back to absolute coordinates. The matte lookups subtract the source origin
                    // (-1, 2) by hand, which is where iy - 2 and ix + 1 come from.
                    const int ix = cx + layout.fx, iy = cy + layout.fy;
                    float m = 1.0f;
                    if (c.components != 0) // every matte value of the scene is replicated in all four channels
                        m = matteValue(Pixel{scene.matte1[(iy - 2) * scene.sw + ix + 1],
                                             scene.matte1[(iy - 2) * scene.sw + ix + 1],
                                             scene.matte1[(iy - 2) * scene.sw + ix + 1],
                                             scene.matte1[(iy - 2) * scene.sw + ix + 1]},
                                       4, params);
                    const V3 s = emission(analyze(scene.at(ix, iy), params), params, sourceMask(m, params));
                    want = c.channel == 0 ? s.x : c.channel == 1 ? s.y : s.z;
                }
                if (want != 0.0f) {
                    ++lit;
                    low[0] = std::min(low[0], cx);
                    low[1] = std::min(low[1], cy);
                    high[0] = std::max(high[0], cx);
                    high[1] = std::max(high[1], cy);
                }
                // Samples are stored in bit-reversed order on both axes, the order the transform
                // takes its input in: column 1 of 16 lands at 8, row 1 of 8 at row 4.
                const Complex got = packed[reversed(py, layout.bitsY) * fw + reversed(px, layout.bitsX)];
                EXPECT_EQ(got, Complex(want, 0.0f)) << px << "," << py;
            }
        EXPECT_EQ(read<int>(bounds, 4), (std::vector<int>{low[0], low[1], high[0], high[1]}));
        // Keeps the case from passing on an array that is nearly all zero.
        EXPECT_GT(lit, 4);
    }
}

TEST_F(Program, PackKernelCentresTheTapsOnTheOrigin) {
    Gpu gpu;
    // The tap counts follow from the radii, 2 * 2 + 1 = 5 and 2 * 3 + 1 = 7. The two sides of the
    // array differ so that swapped axes would show.
    const int fw = 8, fh = 16, rx = 2, ry = 3, kw = 5, kh = 7;
    std::vector<float> taps(kw * kh);
    // Taps 1 to 35 are distinct and nonzero, so a tap that is misplaced or left out cannot look
    // like a correct one.
    for (int i = 0; i < kw * kh; ++i) taps[i] = float(i + 1);
    Layout layout;
    layout.fw = fw;
    layout.fh = fh;
    layout.bitsX = 3;
    layout.bitsY = 4;
    layout.rx = rx;
    layout.ry = ry;
    layout.kw = kw;
    layout.kh = kh;
    const mtl::Buffer tapBuffer = gpu.upload(taps);
    const mtl::Buffer filter = mtl::newSharedBuffer(gpu.device, fw * fh * 8);
    gpu.launch(gpu.pipelines.packKernel, fw, fh, layout, {}, {{slotFilter, filter}, {slotTaps, tapBuffer}}, tapBuffer);
    const std::vector<Complex> packed = read<Complex>(filter, fw * fh);
    for (int y = -ry; y <= ry; ++y)
        for (int x = -rx; x <= rx; ++x) {
            // Negative offsets wrap to the far end: x = -2 goes to column 6 of 8 and y = -3 to row
            // 13 of 16. The centre tap lands at index 0, so convolving does not shift the image.
            const int px = (x + fw) % fw, py = (y + fh) % fh;
            EXPECT_EQ(packed[reversed(py, 4) * fw + reversed(px, 3)].real(), taps[(y + ry) * kw + x + rx]);
        }
    // Whole numbers this small add exactly in float, so the sum can be compared for equality with
    // 35 * 36 / 2 = 630. Imaginary parts are included.
    float total = 0.0f;
    for (const Complex& v : packed) total += v.real() + v.imag();
    EXPECT_EQ(total, float(kw * kh * (kw * kh + 1) / 2)); // nothing else is written
}

// ---- one two-dimensional transform ----

TEST_F(Program, TheTransformMatchesTheCpuFftWhateverTheLaunchSequence) {
    const struct {
        int fw, fh;
        std::size_t memory, threads;
        int stepsX, rows, block, stepsY; // launches in order; block 0: no column blocks
    } cases[] = {
        {64, 64, 16384, 1024, 0, 1, 64, 0},  // rows and columns entirely in threadgroup memory
        {16, 16, 32768, 1024, 4, 0, 0, 4},   // too narrow for threadgroup memory
        {64, 64, 256, 1024, 6, 0, 0, 6},     // no room: every stage is a launch of its own
        {128, 256, 8192, 1024, 0, 1, 32, 3}, // blocks of 32 rows, then stages 64, 128, 256
        {128, 16, 1024, 64, 0, 1, 4, 2},     // blocks of 4 rows, 64 threads per group
        {32, 2, 32768, 1024, 0, 1, 2, 0},    {8, 128, 32768, 1024, 3, 0, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fw << " x " << c.fh << ", " << c.memory << " bytes");
        emu::Settings settings;
        // The limits are set before Gpu is built, so that the device and its pipelines are created
        // under them.
        settings.devices[0].maxThreadgroupMemoryLength = c.memory;
        settings.devices[0].maxThreadsPerThreadgroup = c.threads;
        emu::configure(settings);
        Gpu gpu;
        const int n = c.fw * c.fh, bx = bitsOf(c.fw), by = bitsOf(c.fh);
        std::mt19937 random{unsigned(n)};
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<Complex> natural(n);
        for (Complex& v : natural) v = {uniform(random), uniform(random)};
        std::vector<Complex> packed(n);
        // Only the input is permuted: the GPU transform takes bit-reversed samples and leaves its
        // spectrum in natural order.
        for (int y = 0; y < c.fh; ++y)
            for (int x = 0; x < c.fw; ++x) packed[reversed(y, by) * c.fw + reversed(x, bx)] = natural[y * c.fw + x];
        const mtl::Buffer array = gpu.upload(packed);
        // One table, sized for the longer side, serves both axes.
        const mtl::Buffer roots = gpu.upload(twiddleRoots(std::max(c.fw, c.fh)));
        Layout layout;
        layout.fw = c.fw;
        layout.fh = c.fh;
        emu::configure(settings); // forget the set-up's records
        gpu.run({{slotImage, array}, {slotRoots, roots}}, array, [&](auto commands, const EncoderMaker& maker) {
            encodeTransform(commands, gpu.pipelines, gpu.device, maker, array, layout, false, {});
        });
        // Threadgroups as dispatch and the shared-memory kernels lay them out.
        const std::size_t T = 32, R = std::min<std::size_t>(c.threads / 32, 8),
                          group = std::min<std::size_t>(c.threads, 256);
        // Rounds up, so a partly filled threadgroup still counts. In the 16 x 16 case a horizontal
        // stage has 8 by 16 threads. With groups of 32 by 8 that makes 1x2 groups. R falls from 8
        // to 2 where only 64 threads are allowed.
        auto grid = [](std::size_t n, std::size_t d) { return (n + d - 1) / d; };
        const std::size_t fw = std::size_t(c.fw), fh = std::size_t(c.fh);
        std::vector<std::string> want, launches;
        // A stage combines its values in pairs, so the grid along the transformed axis has half
        // the length: fw / 2 by fh here, fw by fh / 2 for the vertical stages.
        for (int i = 0; i < c.stepsX; ++i)
            want.push_back("fftStep " + std::to_string(grid(fw / 2, T)) + "x" + std::to_string(grid(fh, R)) + " of " +
                           std::to_string(T) + "x" + std::to_string(R));
        for (int i = 0; i < c.rows; ++i)
            want.push_back("fftRows " + std::to_string(fh) + "x1 of " + std::to_string(group) + "x1");
        // One group covers 32 columns of one block of rows. For 128 x 256 with blocks of 32 rows
        // that is 4x8 groups.
        if (c.block > 0)
            want.push_back("fftColumnBlocks " + std::to_string(fw / 32) + "x" + std::to_string(fh / c.block) + " of " +
                           std::to_string(group) + "x1");
        // The blocks already cover the first log2(block) vertical stages, and only the rest are
        // launched singly. With 256 rows and blocks of 32 that leaves 8 - 5 = 3, each with 4x16
        // groups for 128 columns.
        for (int i = 0; i < c.stepsY; ++i)
            want.push_back("fftStep " + std::to_string(grid(fw, T)) + "x" + std::to_string(grid(fh / 2, R)) + " of " +
                           std::to_string(T) + "x" + std::to_string(R));
        const std::vector<emu::CommandBufferRecord> records = emu::committed();
        ASSERT_EQ(records.size(), 1u);
        for (const emu::Launch& launch : records[0].launches) {
            launches.push_back(launch.kernel + " " + std::to_string(launch.groups.width) + "x" +
                               std::to_string(launch.groups.height) + " of " +
                               std::to_string(launch.threadsPerGroup.width) + "x" +
                               std::to_string(launch.threadsPerGroup.height));
            const auto memory = launch.threadgroupMemory.find(0);
            if (launch.kernel == "fftRows") {
                // One row of complex values at 8 bytes each. For 128 columns that is 1024 bytes,
                // exactly the limit in the 128 x 16 case.
                EXPECT_EQ(memory->second, 8 * fw);
            }
            if (launch.kernel == "fftColumnBlocks") {
                // 32 columns of 8-byte values take 256 bytes per row of the block. A limit of 8192
                // bytes therefore holds 32 rows, and 1024 bytes hold 4.
                EXPECT_EQ(memory->second, 256 * std::size_t(c.block));
            }
        }
        EXPECT_EQ(launches, want);

        // The CPU's transform of the same values: rows then columns in double.
        std::vector<double> re(n), im(n), colRe(c.fh), colIm(c.fh);
        for (int i = 0; i < n; ++i) re[i] = natural[i].real(), im[i] = natural[i].imag();
        // fftDif works in place on natural-order input and leaves the result bit-reversed, the
        // opposite of the GPU's convention.
        for (int y = 0; y < c.fh; ++y) fftDif(re.data() + y * c.fw, im.data() + y * c.fw, bx);
        for (int x = 0; x < c.fw; ++x) {
            // fftDif needs contiguous values, so each column is gathered, transformed and
            // scattered back. The columns are in bit-reversed order by now, which does not matter
            // because each is transformed on its own.
            for (int y = 0; y < c.fh; ++y) colRe[y] = re[y * c.fw + x], colIm[y] = im[y * c.fw + x];
            fftDif(colRe.data(), colIm.data(), by);
            for (int y = 0; y < c.fh; ++y) re[y * c.fw + x] = colRe[y], im[y * c.fw + x] = colIm[y];
        }
        const std::vector<Complex> got = read<Complex>(array, n);
        double worst = 0.0, norm = 0.0;
        for (const Complex& v : natural) norm += std::abs(std::complex<double>(v));
        for (int v = 0; v < c.fh; ++v)
            for (int u = 0; u < c.fw; ++u) {
                // Undoes the CPU's output order on both axes, while the GPU result is read at its
                // natural position v * fw + u.
                const std::complex<double> want(re[reversed(v, by) * c.fw + reversed(u, bx)],
                                                im[reversed(v, by) * c.fw + reversed(u, bx)]);
                const double error = std::abs(std::complex<double>(got[v * c.fw + u]) - want);
                if (!(error <= worst)) worst = error;
            }
        // Each of the log2(n) stages adds at most a few ulps of the largest
        // intermediate value, which the sum of magnitudes bounds.
        EXPECT_LE(worst, 4.0 * 0x1p-24 * (bx + by) * norm);
    }
}

} // namespace

// ---- finishing ----

// The window is larger than the frame and reaches past the source; the
// output's row stride has room to spare. Within the model bound, and where
// grain is computed per pixel, the CPU's row noise differs from grainAt by
// rounding too.
TEST_F(Program, FinishGivesTheCpuRender) {
    Gpu gpu;
    const Scene scene(70, 7);
    const Rect outputBounds{-2, 1, scene.sw, scene.sh + 3}, window{-1, 2, scene.sw, scene.sh + 2};
    // Output rows hold 72 pixels, or 288 floats, and the stride is 292. The four spare floats at
    // the end of each row must stay untouched.
    const int ow = outputBounds.x2 - outputBounds.x1, oh = outputBounds.y2 - outputBounds.y1, stride = ow * 4 + 4;
    const struct {
        const char* name;
        std::function<void(Params&)> set;
        int components; // matte: 0 none, 1 or 4
        bool prepared;  // the footprint is large enough for grain prepared on the CPU
    } cases[] = {
        {"no light", [](Params&) {}, 0, false},
        {"identity", [](Params& p) { p.mix = 0.0f; }, 0, false},
        {"grain per pixel", [](Params& p) { p.grain = 0.7f; }, 0, false},
        {"grain prepared",
         [](Params& p) {
             p.grain = 0.7f;
             p.grainSize = 0.5f;
         },
         0, true},
        {"compare with grain",
         [](Params& p) {
             p.grain = 0.5f;
             p.view = viewCompare;
             p.split = 0.4f;
         },
         4, false},
        {"premultiplied, receiving matte",
         [](Params& p) {
             p.premult = 1;
             p.grain = 0.3f;
         },
         1, false},
        {"both roles, inverted red matte",
         [](Params& p) {
             p.grain = 0.3f;
             p.maskRole = maskBoth;
             p.maskChannel = maskRed;
             p.invertMask = 1;
         },
         4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Params params;
        params.amount = 0.0f; // no transport: finishing alone
        // Set before the case's own changes, so a case can override it. At 4 the grain is computed
        // per pixel, while the prepared case lowers it to 0.5.
        params.grainSize = 4.0f;
        c.set(params);
        // Runs after the case's changes, so that both renderers receive the same cleaned-up
        // values.
        params = sanitize(params);
        const Geometry geometry{scene.frame, 1.0f, 1.0f, 1.0f};
        std::vector<float> source = scene.source;
        Image in{source.data(), scene.sourceBounds, scene.sw * 16, 4};
        std::vector<float> matteValues = c.components == 1 ? scene.matte1 : scene.matte4;
        // The max keeps stride and component count valid when there is no matte. In that case
        // renderCPU and grain::prepare get a null pointer instead of this image.
        Image matte{matteValues.data(), scene.sourceBounds, scene.sw * 4 * std::max(c.components, 1),
                    std::max(c.components, 1)};
        // Both outputs start from the same marker value. Pixels outside the window and the spare
        // floats of each row then compare equal only if the kernel leaves them alone as the CPU
        // does.
        std::vector<float> cpu(std::size_t(stride) * oh, -7.0f);
        Image out{cpu.data(), outputBounds, stride * 4, 4};
        renderCPU(in, out, c.components ? &matte : nullptr, window, geometry, params, {});

        Layout layout = scene.layout();
        layout.dx = outputBounds.x1;
        layout.dy = outputBounds.y1;
        layout.dw = ow;
        layout.dh = oh;
        layout.ds = stride;
        layout.wx1 = window.x1;
        layout.wy1 = window.y1;
        // The right and bottom edges are clipped to the output. The left and top need no clipping
        // here, since the window starts at (-1, 2), inside an output that starts at (-2, 1).
        layout.wx2 = std::min(window.x2, outputBounds.x2);
        layout.wy2 = std::min(window.y2, outputBounds.y2);
        layout.identity = isIdentity(params) ? 1 : 0;
        scene.describeMatte(layout, c.components);
        grain::Prepared prepared;
        // With no grain, or with identity parameters, `prepared` keeps its default state and the
        // grain fields of the layout are left alone.
        if (params.grain > 0.0f && !layout.identity) {
            const GrainSampling step = grainSampling(geometry, params);
            layout.grainDx = step.dx;
            layout.grainDy = step.dy;
            prepared = grain::prepare(in, c.components ? &matte : nullptr, window, geometry, params, {});
            // Confirms that the case takes the grain path its table entry names. Otherwise a
            // change in grainSampling could quietly leave one path untested.
            EXPECT_EQ(prepared.enabled, c.prepared);
        }
        // Gives the grain slot a buffer of nonzero length when no grain was prepared.
        std::vector<float> placeholder{0.0f, 0.0f, 0.0f, 0.0f};
        if (prepared.enabled) {
            layout.preparedGrain = 1;
            // The prepared values cover their own area, so the kernel is given its origin and its
            // row width.
            layout.gx = prepared.area.x1;
            layout.gy = prepared.area.y1;
            layout.gw = prepared.area.x2 - prepared.area.x1;
        }
        const mtl::Buffer sourceBuffer = gpu.upload(source), matteBuffer = gpu.upload(matteValues);
        const mtl::Buffer output = gpu.upload(std::vector<float>(cpu.size(), -7.0f));
        const mtl::Buffer grainBuffer = gpu.upload(prepared.enabled ? prepared.values : placeholder);
        // The grid is the clipped window, 71 x 7 here, not the whole output. The kernel's
        // positions are therefore relative to (wx1, wy1).
        gpu.launch(
            gpu.pipelines.finish, layout.wx2 - layout.wx1, layout.wy2 - layout.wy1, layout, params,
            {{slotSource, sourceBuffer}, {slotOutput, output}, {slotMatte, matteBuffer}, {slotGrain, grainBuffer}},
            sourceBuffer);
        const std::vector<float> got = read<float>(output, cpu.size());
        // Grain computed per pixel gets an allowance for each value, which depends on that value
        // and the sampling step. The other cases are held to one bound on their largest miss.
        if (params.grain > 0.0f && !layout.identity && !prepared.enabled) {
            for (std::size_t i = 0; i < cpu.size(); ++i)
                EXPECT_LE(std::abs(got[i] - cpu[i]), brenit::test::grainParity(cpu[i], params, layout.grainDx))
                    << "value " << i;
        } else {
            EXPECT_LE(brenit::test::largestModelMiss(got.data(), cpu.data(), cpu.size()), brenit::test::modelBound);
        }
        int changed = 0; // the case is not vacuous: the effect changed some pixels
        for (int y = scene.frame.y1; y < scene.frame.y2; ++y)
            for (int x = scene.frame.x1; x < scene.frame.x2; ++x) {
                // Rows step by the padded stride. Frame pixel (0, 3) is at (3 - 1) * 292 + (0 + 2)
                // * 4 = 592.
                const float* o = got.data() + (y - outputBounds.y1) * stride + (x - outputBounds.x1) * 4;
                const Pixel s = scene.at(x, y);
                changed += o[0] != s.r || o[1] != s.g || o[2] != s.b;
            }
        // Works in both directions: with grain at least one frame pixel must differ from the
        // source, and without it every colour must match the source exactly.
        EXPECT_EQ(changed == 0, params.grain == 0.0f) << changed;
    }
}

// ---- transport ----

// Emitted light of one colour over the frame, as the CPU engine reads it.
std::vector<float> emittedPlane(const Scene& scene, const Params& params, int channel) {
    // The result is row-major and relative to the frame, w * h values without margins, as
    // convolveFFT takes it below.
    std::vector<float> plane;
    for (int y = scene.frame.y1; y < scene.frame.y2; ++y)
        for (int x = scene.frame.x1; x < scene.frame.x2; ++x) {
            // The matte is passed as a single component held in the alpha position, to match the
            // one-component matte that the transport test describes to the GPU.
            const float m = matteValue(Pixel{0.0f, 0.0f, 0.0f, scene.matte1[(y - 2) * scene.sw + x + 1]}, 1, params);
            const V3 s = emission(analyze(scene.at(x, y), params), params, sourceMask(m, params));
            plane.push_back(channel == 0 ? s.x : channel == 1 ? s.y : s.z);
        }
    return plane;
}

// Every tile of every channel, against the CPU's double-precision convolution.
TEST_F(Program, TransportMatchesTheCpuConvolution) {
    const struct {
        // `lit` and `dark` count source columns, and frame column x is source column x + 1. With
        // dark = 40 the light ends at frame column 38 of 297.
        int sw, sh, lit, dark;
        int boundary;
        int maskRole;
        float size;
    } cases[] = {
        {70, 50, 0, 1 << 30, boundaryExtend, maskReceiving, 1.0f},
        {90, 40, 0, 1 << 30, boundaryBlack, maskSources, 0.5f},
        {300, 24, 0, 40, boundaryExtend, maskReceiving, 1.0f},       // four tiles, three without light
        {300, 24, 240, 1 << 30, boundaryBlack, maskReceiving, 1.0f}, // light only in the last tile
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << " x " << c.sh << " boundary " << c.boundary);
        Gpu gpu;
        const Scene scene(c.sw, c.sh, c.dark, c.lit);
        Params params;
        params.boundary = c.boundary;
        params.maskRole = c.maskRole;
        params.size = c.size;
        params.bloom = 0.3f;
        const Geometry geometry{scene.frame, 1.0f, 1.0f, 1.0f};
        const std::shared_ptr<const KernelSet> kernels = prepareKernels(geometry, params, {});
        Layout layout = scene.layout();
        scene.describeMatte(layout, 1);
        // The cast comes first so that the product is formed in size_t and not in int.
        const std::size_t count = std::size_t(layout.w) * layout.h;
        const mtl::Buffer source = gpu.upload(scene.source), matte = gpu.upload(scene.matte1);
        // All three channels write into this one buffer and it is read only after the last, so a
        // pass that disturbed another channel's component would show.
        const mtl::Buffer halo = mtl::newSharedBuffer(gpu.device, count * sizeof(Pixel));
        for (int channel = 0; channel < 3; ++channel)
            transportChannel({gpu.queue, source, matte, halo}, gpu.pipelines, layout, params,
                             kernels->channels[channel], channel, {});
        const std::vector<Pixel> got = read<Pixel>(halo, count);
        for (int channel = 0; channel < 3; ++channel) {
            const Kernel& kernel = kernels->channels[channel];
            const std::vector<float> emitted = emittedPlane(scene, params, channel);
            std::vector<float> want;
            convolveFFT(emitted, want, layout.w, layout.h, kernel, params.boundary, {});
            // Planned from the same sizes and radii as the kernel in use. The plan supplies the
            // tile sides for the error bound and the tile count checked at the end.
            const TilePlan plan = planTiles(layout.w, layout.h, kernel.rx, kernel.ry);
            // Beyond the kernel's reach from every emitting pixel the halo is exactly zero.
            int reach[4] = {layout.w, layout.h, -1, -1};
            // Collects the box around all emitting pixels, grown by the kernel radii and not
            // clipped to the frame. Edge pixels repeated beyond the frame do not enlarge it,
            // because the copies lie farther from the interior than the pixel they repeat.
            for (int i = 0; i < int(count); ++i)
                if (emitted[i] != 0.0f) {
                    reach[0] = std::min(reach[0], i % layout.w - kernel.rx);
                    reach[1] = std::min(reach[1], i / layout.w - kernel.ry);
                    reach[2] = std::max(reach[2], i % layout.w + kernel.rx);
                    reach[3] = std::max(reach[3], i / layout.w + kernel.ry);
                }
            double largest = 0.0, worst = 0.0;
            std::size_t zeros = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const float g = channel == 0 ? got[i].r : channel == 1 ? got[i].g : got[i].b;
                largest = std::max<double>(largest, std::abs(want[i]));
                const double error = std::abs(double(g) - want[i]);
                if (!(error <= worst)) worst = error;
                const int x = int(i) % layout.w, y = int(i) / layout.w;
                // Exact zero is required here, not a value within the bound, since rounding in a
                // transform would usually leave small nonzero values.
                if (x < reach[0] || x > reach[2] || y < reach[1] || y > reach[3]) {
                    ++zeros;
                    EXPECT_EQ(g, 0.0f) << "channel " << channel << " pixel " << i;
                }
            }
            // Forward and inverse single-precision transforms round once per
            // stage, each time by half an ulp of values no larger (after the
            // final division) than the largest transported value; four ulps per
            // stage leave room for the twiddles' own rounding.
            const double bound = 4.0 * 0x1p-24 * (log2Of(plan.tileWidth) + log2Of(plan.tileHeight)) * largest;
            EXPECT_LE(worst, bound) << "channel " << channel << ", largest " << largest;
            // If no light were transported, an all-zero halo would meet a bound of zero and the
            // case would prove nothing.
            EXPECT_GT(largest, 0.0);
            // Selects the two 300-wide scenes, whose light is confined to one end. More than a
            // third of their 297 * 22 = 6534 pixels must lie beyond the light's reach, so the zero
            // check covers a large area.
            if (c.dark < c.sw || c.lit > 0) {
                EXPECT_EQ(plan.across, 4);
                EXPECT_GT(zeros, count / 3) << "channel " << channel;
            }
        }
    }
}
