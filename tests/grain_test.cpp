// Film grain: frame numbers, footprints, the smoothed lattice field and its
// precomputation.
#include "engine/Grain.h"
#include "engine/GrainField.h"
#include "pixel_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace brenit;

namespace {

using LD = long double;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The frame starts at the origin, so its width and height are also its right and bottom bounds.
// The defaults give an unscaled frame with square pixels, and a case names just the factor it
// varies.
Geometry frameOf(int width, int height, float scaleX = 1.0f, float scaleY = 1.0f, float aspect = 1.0f) {
    return Geometry{Rect{0, 0, width, height}, scaleX, scaleY, aspect};
}

// Parameters not set here keep their defaults, so a test that changes one more field differs from
// this baseline in that field alone.
Params grainy(float grain = 0.5f, float size = 1.0f) {
    Params p;
    p.grain = grain;
    p.grainSize = size;
    return p;
}

using test::bitsOf;

// Cubic B-spline, written from its pieces.
LD bspline(LD x) {
    // Taking the absolute value covers both sides, as the spline is even. The pieces meet at the
    // knots: at 1 the inner one gives 2/3 - 1 + 1/2 = 1/6 and the outer one 1/6, and from 2 on the
    // value is zero.
    const LD a = std::fabs(x);
    if (a < 1) return 2.0L / 3.0L - a * a + a * a * a / 2;
    if (a < 2) return (2 - a) * (2 - a) * (2 - a) / 6;
    return 0;
}

// Mean of the spline over [lo, hi]: Simpson on each piece between knots is
// exact for cubics.
LD boxMean(LD lo, LD hi) {
    // Needs lo < hi, since the result is divided by the width. For [-0.5, 0.5] the cuts are -0.5,
    // 0 and 0.5; each half integrates to about 0.29948, which makes a mean of 0.59896, or 115/192.
    std::vector<LD> cuts{lo};
    for (int k = -2; k <= 2; ++k)
        if (k > lo && k < hi) cuts.push_back(k);
    cuts.push_back(hi);
    LD sum = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const LD a = cuts[i], b = cuts[i + 1];
        sum += (b - a) / 6 * (bspline(a) + 4 * bspline((a + b) / 2) + bspline(b));
    }
    return sum / (hi - lo);
}

// The field of one octave in absolute lattice coordinates, long double.
LD fieldReference(float x, float y, float dx, float dy, std::uint32_t seed) {
    // The coordinates arrive as floats, the same rounded values the tested function receives, so
    // only the arithmetic after that point is compared. Dividing by 2.0L further down keeps the
    // box edges in long double.
    LD sum = 0;
    // The spline reaches less than two cells from its centre, so a margin of three cells on each
    // side of the box includes every cell that can contribute. The surplus cells get a mean of
    // zero.
    const int i0 = static_cast<int>(std::floor(x - dx / 2)) - 3, i1 = static_cast<int>(std::floor(x + dx / 2)) + 3;
    const int j0 = static_cast<int>(std::floor(y - dy / 2)) - 3, j1 = static_cast<int>(std::floor(y + dy / 2)) + 3;
    for (int j = j0; j <= j1; ++j) {
        const LD wy = boxMean(LD(y) - dy / 2.0L - j, LD(y) + dy / 2.0L - j);
        for (int i = i0; i <= i1; ++i)
            sum += wy * boxMean(LD(x) - dx / 2.0L - i, LD(x) + dx / 2.0L - i) * grainCoefficient(i, j, seed);
    }
    // The squared spline integrates to 151/315 along one axis. Over two axes the point field of
    // independent unit-variance coefficients therefore has an average variance of (151/315)^2, and
    // this factor brings it back to one.
    return sum * 315.0L / 151.0L;
}

std::uint32_t hashReference(std::uint64_t x) {
    // Products are formed in 64 bits and masked, which spells out the wrap modulo 2^32 that 32-bit
    // unsigned arithmetic does implicitly. The input must already be below 2^32, as the first
    // shift is not masked.
    const std::uint64_t m = 0xffffffffu;
    x ^= x >> 16;
    x = (x * 0x7feb352du) & m;
    x ^= x >> 15;
    x = (x * 0x846ca68bu) & m;
    return static_cast<std::uint32_t>(x ^ (x >> 16));
}

} // namespace

TEST(FrameSeed, FloorsAndWrapsTime) {
    // Time is floored, not truncated: -0.5 becomes -1, which wraps to 2^32 - 1. Three full wraps
    // below zero and two more frames give 2^32 - 2. All finite cases are exactly representable as
    // doubles, and non-finite times fall back to seed 0.
    struct Case {
        double time;
        std::uint32_t seed;
    } cases[] = {
        {0.0, 0u},
        {12.9, 12u},
        {-1.0, 4294967295u},
        {-0.5, 4294967295u},
        {4294967296.0 + 5.0, 5u},
        {-4294967296.0 * 3 - 2.0, 4294967294u},
        {std::numeric_limits<double>::quiet_NaN(), 0u},
        {std::numeric_limits<double>::infinity(), 0u},
        {-std::numeric_limits<double>::infinity(), 0u},
    };
    for (const Case& c : cases) EXPECT_EQ(frameSeed(c.time), c.seed) << "case: time " << c.time;
}

TEST(GrainSampling, FootprintFollowsFrameScaleAndAspect) {
    // The expected widths equal 2400 / (frame width * grain size): 2400 / 3840 = 0.625, and 2400 /
    // (1 * 0.5) = 4800. A proxy's smaller width alone doubles its footprint when both scales are
    // halved together. Aspect 2 halves the height only.
    struct Case {
        const char* name;
        Geometry geometry;
        float grainSize;
        float dx, dy;
    } cases[] = {
        {"full 4K", frameOf(3840, 2160), 1.0f, 0.625f, 0.625f},
        {"half-resolution proxy", frameOf(1920, 1080, 0.5f, 0.5f), 1.0f, 1.25f, 1.25f},
        {"anamorphic aspect 2", frameOf(3840, 2160, 1.0f, 1.0f, 2.0f), 1.0f, 0.625f, 0.3125f},
        {"coarser grain", frameOf(3840, 2160), 2.0f, 0.3125f, 0.3125f},
        {"one pixel wide", frameOf(1, 1), 0.5f, 4800.0f, 4800.0f},
    };
    for (const Case& c : cases) {
        const GrainSampling s = grainSampling(c.geometry, grainy(0.5f, c.grainSize));
        EXPECT_FLOAT_EQ(s.dx, c.dx) << "case: " << c.name;
        EXPECT_FLOAT_EQ(s.dy, c.dy) << "case: " << c.name;
    }
}

TEST(GrainSampling, RefusesUnusableGeometry) {
    // Two refusals are told apart: geometry that is unusable in itself, and a usable one whose
    // footprint leaves the supported range. A height scale of 0.25 turns 4800 into 19200. The
    // widest frame spans 4e9 pixels, more than an int holds, so its width has to be computed in a
    // wider type to reach the second message.
    struct Case {
        const char* name;
        Geometry geometry;
        float grainSize;
        const char* message;
    } cases[] = {
        {"empty frame", frameOf(0, 10), 1.0f, "Invalid grain geometry"},
        {"reversed frame", Geometry{Rect{10, 0, 5, 10}, 1, 1, 1}, 1.0f, "Invalid grain geometry"},
        {"NaN scale", frameOf(100, 10, kNaN), 1.0f, "Invalid grain geometry"},
        {"zero scale", frameOf(100, 10, 1.0f, 0.0f), 1.0f, "Invalid grain geometry"},
        {"negative aspect", frameOf(100, 10, 1.0f, 1.0f, -1.0f), 1.0f, "Invalid grain geometry"},
        {"infinite aspect", frameOf(100, 10, 1.0f, 1.0f, kInf), 1.0f, "Invalid grain geometry"},
        {"dy 19200", frameOf(1, 1, 1.0f, 0.25f), 0.5f, "Unsupported grain sampling scale"},
        {"dx below 1e-4", Geometry{Rect{-2000000000, 0, 2000000000, 1}, 1, 1, 1}, 1.0f,
         "Unsupported grain sampling scale"},
        {"NaN grain size", frameOf(100, 10), kNaN, "Unsupported grain sampling scale"},
    };
    for (const Case& c : cases) {
        try {
            // The result is dropped because the call has to throw; reaching the next line is the
            // failure. An exception of another type is not caught here and fails the test as well.
            grainSampling(c.geometry, grainy(0.5f, c.grainSize));
            ADD_FAILURE() << "case: " << c.name << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << "case: " << c.name;
        }
    }
}

TEST(GrainLattice, CoefficientsWrapAroundAndHaveUnitVariance) {
    const int big = std::numeric_limits<int>::max(), small = std::numeric_limits<int>::min();
    // The extreme indices make the products overflow 32 bits, and negative ones have to enter the
    // hash as their two's complement, for example -3 as 4294967293.
    const int indices[][2] = {{0, 0}, {29, -3}, {big, small}, {small, big}, {-123456789, 987654321}};
    for (const auto& ij : indices)
        for (std::uint32_t seed : {0u, 17u, 0xdeadbeefu}) {
            const std::uint64_t m = 0xffffffffu;
            const std::uint64_t mixed =
                ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(ij[0])) * 73856093u) & m) ^
                ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(ij[1])) * 19349663u) & m) ^ seed;
            const std::uint32_t h = hashReference(mixed);
            // Four bytes, each uniform on 0 to 255, add up to 510 on average with a variance of 4
            // * 5461.25 = 21845. Subtracting 510 and multiplying by 1 / sqrt(21845), about
            // 0.0067659, yields mean 0 and variance 1.
            const int sum = int(h & 255) + int((h >> 8) & 255) + int((h >> 16) & 255) + int(h >> 24);
            EXPECT_EQ(grainCoefficient(ij[0], ij[1], seed), float(sum - 510) * 0.006765875f)
                << "case: cell " << ij[0] << ", " << ij[1] << " seed " << seed;
        }

    // With 90000 cells the standard error of the mean is about 1/300 = 0.0033, so the tolerance of
    // 0.02 is wide enough for chance. The hash is deterministic, so the outcome does not vary
    // between runs.
    LD sum = 0, squares = 0;
    const int n = 300;
    for (int j = -n / 2; j < n / 2; ++j)
        for (int i = -n / 2; i < n / 2; ++i) {
            const LD c = grainCoefficient(i, j, 17u);
            sum += c;
            squares += c * c;
        }
    const LD mean = sum / (n * n);
    EXPECT_NEAR(double(mean), 0.0, 0.02);
    EXPECT_NEAR(double(squares / (n * n) - mean * mean), 1.0, 0.03);
}

TEST(GrainField, EqualsTheBoxAveragedSplineField) {
    struct Case {
        float x, y, dx, dy;
    } cases[] = {
        {0.1f, 0.2f, 0.001f, 0.001f}, {3.371f, 7.719f, 0.625f, 0.625f}, {-5.25f, 2.5f, 1.25f, 0.3125f},
        {12.0f, -4.0f, 3.7f, 0.4f},   {0.5f, 0.5f, 20.0f, 6.0f},        {100000.3f, -70000.6f, 0.625f, 0.625f},
        {2.0f, 3.0f, 4.0f, 4.0f}, // box edges on knots
    };
    for (const Case& c : cases)
        for (std::uint32_t seed : {1u, 0xa511e9b3u}) {
            const LD want = fieldReference(c.x, c.y, c.dx, c.dy, seed);
            // Weights are differences of single-precision CDF values divided by
            // the footprint, so tiny footprints lose digits.
            const double tolerance = 2e-5 + 4e-7 / std::min(c.dx, c.dy);
            EXPECT_NEAR(grainField(c.x, c.y, c.dx, c.dy, seed), double(want), tolerance)
                << "case: " << c.x << ", " << c.y << " footprint " << c.dx << " x " << c.dy << " seed " << seed;
        }
}

TEST(GrainField, PointSamplesHaveUnitVariance) {
    LD squares = 0;
    // The footprint of 0.001 is small enough to act as a point sample. Steps of 0.37 and 0.61
    // visit many positions inside the cells, which is needed because the variance is one only on
    // average over positions. Neighbouring samples share coefficients, hence the looser tolerance.
    const int n = 20000;
    for (int k = 0; k < n; ++k) {
        const float x = 0.37f * k, y = 0.61f * (k % 97) - 11.0f;
        const LD v = grainField(x, y, 0.001f, 0.001f, 5u);
        squares += v * v;
    }
    EXPECT_NEAR(double(squares / n), 1.0, 0.06);
}

TEST(GrainAt, KeepsItsLayoutAcrossProxyScaleAndAspect) {
    // The same parameters serve all three geometries, so differences can come from the footprints
    // alone: 0.625 square at full size, 1.25 square at half resolution, and 0.625 x 0.3125 for
    // aspect 2.
    Params params = grainy();
    const GrainSampling full = grainSampling(frameOf(3840, 2160), params);
    const GrainSampling half = grainSampling(frameOf(1920, 1080, 0.5f, 0.5f), params);
    const GrainSampling squeezed = grainSampling(frameOf(3840, 2160, 1.0f, 1.0f, 2.0f), params);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
            // A half-resolution pixel covers four full-resolution ones, and the
            // footprint average is linear.
            const float quad = 0.25f * (grainAt(2 * x, 2 * y, full.dx, full.dy, params) +
                                        grainAt(2 * x + 1, 2 * y, full.dx, full.dy, params) +
                                        grainAt(2 * x, 2 * y + 1, full.dx, full.dy, params) +
                                        grainAt(2 * x + 1, 2 * y + 1, full.dx, full.dy, params));
            EXPECT_NEAR(grainAt(x, y, half.dx, half.dy, params), quad, 2e-5) << "case: half " << x << ", " << y;
            // Pixels of aspect 2 cover half the lattice height of square ones.
            const float pair = 0.5f * (grainAt(x, 2 * y, squeezed.dx, squeezed.dy, params) +
                                       grainAt(x, 2 * y + 1, squeezed.dx, squeezed.dy, params));
            EXPECT_NEAR(grainAt(x, y, full.dx, full.dy, params), pair, 2e-5) << "case: aspect " << x << ", " << y;
        }
}

TEST(GrainAt, AnimatesPerWholeFrameOnlyWhenAsked) {
    // Returns the bits of an 8 x 8 block, so equality means identical noise and not merely close
    // noise. The frame seed is set even with animation off, which lets the test show that it is
    // then ignored.
    const auto pattern = [](int animate, double time) {
        Params p = grainy();
        p.grainAnimate = animate;
        p.grainFrame = frameSeed(time);
        std::vector<std::uint32_t> bits;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) bits.push_back(bitsOf(grainAt(x, y, 0.625f, 0.625f, p)));
        return bits;
    };
    // Times 5.0 and 5.9 both floor to frame 5, while 6.0 starts a new pattern.
    EXPECT_EQ(pattern(1, 5.0), pattern(1, 5.9));
    EXPECT_NE(pattern(1, 5.0), pattern(1, 6.0));
    EXPECT_EQ(pattern(0, 5.0), pattern(0, 6.0));
    EXPECT_EQ(pattern(0, 5.0), pattern(1, 0.0)) << "a frozen pattern is frame 0's";
    Params other = grainy();
    other.grainSeed = 18;
    EXPECT_NE(grainAt(3, 3, 0.625f, 0.625f, other), grainAt(3, 3, 0.625f, 0.625f, grainy()));
}

// Footprints from far below a lattice cell to far above it, square and not,
// over spans at the frame's edges, single pixels, origins far from 0 and
// left of it.
TEST(GrainRow, StaysWithinItsBoundOfGrainAt) {
    struct Case {
        const char* name;
        float dx, dy;
    } cases[] = {
        {"4K", 0.625f, 0.625f},
        {"8K, grain size 4", 0.078125f, 0.078125f},
        {"16K, grain size 4", 0.0390625f, 0.0390625f},
        {"far below a cell", 0.004f, 0.01f},
        {"anamorphic, aspect 2", 0.625f, 0.3125f},
        {"taller than wide", 0.3f, 1.7f},
        {"fine octave just under a cell", 0.99f, 0.99f},
        {"fine octave one cell", 1.0f, 1.0f},
        {"coarse octave about one cell", 1.8868f, 1.8868f},
        {"proxy 0.1, grain size 0.5", 12.5f, 12.5f},
        {"large, not square", 60.0f, 31.8f},
    };
    // Spans are half open, x1 included and x2 excluded. The second one ends at the last pixel of
    // the last row of a 3840 x 2160 frame.
    struct Span {
        int y, x1, x2;
    } spans[] = {{0, 0, 61}, {2159, 3779, 3840}, {7, 1000, 1001}, {99999, 99950, 100000}, {54321, 0, 3}, {-5, -70, -9}};
    for (const Case& c : cases)
        for (int seed : {17, -40000, 123456789}) {
            Params params = grainy();
            params.grainSeed = seed;
            params.grainFrame = 3;
            const GrainSampling s{c.dx, c.dy};
            double worst = 0.0;
            for (const Span& span : spans) {
                // A row is built for one y and one span, and is read only at x within that span.
                // It takes the combined seed, whereas grainAt receives the parameters themselves,
                // so both must arrive at the same seed for the comparison to hold.
                const grain::Row row(s, grainSeedOf(params), span.y, span.x1, span.x2);
                for (int x = span.x1; x < span.x2; ++x)
                    worst = std::max(worst, std::fabs(double(row.at(x)) - grainAt(x, span.y, c.dx, c.dy, params)));
            }
            // The permitted error depends on the footprint's width alone, even for the cases that
            // are not square.
            EXPECT_LE(worst, grain::rowGrainBound(c.dx)) << "case: " << c.name << " seed " << seed;
        }
}

// A pixel's noise is the same whichever span of its row it is computed in:
// windows, tiles and prepared areas agree.
TEST(GrainRow, ValuesDoNotDependOnTheSpan) {
    for (float dx : {0.625f, 0.078125f, 1.0f, 12.5f}) {
        const GrainSampling s{dx, 0.7f * dx};
        // The three rows start at 0, at 40 and at the pixel itself. Noise accumulated from the
        // start of a span would round differently for each of them, so the comparison is by bits.
        const grain::Row whole(s, 17u, 5, 0, 64), tail(s, 17u, 5, 40, 64);
        for (int x = 0; x < 64; ++x) {
            const grain::Row one(s, 17u, 5, x, x + 1);
            EXPECT_EQ(bitsOf(one.at(x)), bitsOf(whole.at(x))) << "case: dx " << dx << " at " << x;
            if (x >= 40) {
                EXPECT_EQ(bitsOf(tail.at(x)), bitsOf(whole.at(x))) << "case: dx " << dx << " at " << x;
            }
        }
    }
}

// The row noise averages the spline without differences of nearly equal
// values, so, unlike grainAt, it does not lose digits as the footprint's
// width shrinks; only its row weights, grainAt's own, do as its height does.
TEST(GrainRow, KeepsItsPrecisionForNarrowFootprints) {
    const float cases[][2] = {{0.004f, 0.625f}, {0.02f, 0.3f}, {0.625f, 0.625f}, {3.3f, 1.1f}};
    for (const auto& c : cases) {
        // The tolerance below contains the height but not the width: 0.004 x 0.625 is allowed
        // about 1.16e-5, although its width is the smallest of all.
        const float dx = c[0], dy = c[1];
        const std::uint32_t seed = grainSeedOf(grainy());
        const int y = 31;
        const grain::Row row(GrainSampling{dx, dy}, seed, y, 200, 240);
        for (int x = 200; x < 240; ++x) {
            // The reference sums two octaves with weights 0.9 and 0.435889894. Their squares, 0.81
            // and 0.19, add up to one, so independent octaves of unit variance keep that variance.
            // A salt of 0 leaves the seed of the fine octave unchanged.
            LD want = 0;
            for (const auto& [octave, weight, salt] :
                 {std::tuple{grainFine, 0.9L, 0u}, std::tuple{grainCoarse, 0.435889894L, grainOctaveSalt}}) {
                const float px = grainCentre(x, dx) * octave.scale + octave.offsetX;
                const float py = grainCentre(y, dy) * octave.scale + octave.offsetY;
                // The footprint is scaled along with the position, so that an octave averages over
                // the same pixel area in its own lattice units.
                want += weight * fieldReference(px, py, dx * octave.scale, dy * octave.scale, seed ^ salt);
            }
            EXPECT_NEAR(row.at(x), double(want), 1e-5 + 1e-6 / dy) << "case: " << dx << " x " << dy << " at " << x;
        }
    }
}

TEST(GrainFieldCancellable, MatchesTheSharedFieldAndPollsPerRow) {
    const float cases[][4] = {{0.3f, 0.7f, 0.625f, 0.625f}, {5.5f, -2.25f, 60.0f, 31.8f}, {1.0f, 1.0f, 7.0f, 0.2f}};
    for (const auto& c : cases) {
        int polls = 0;
        // The counter stays positive, so this callback counts the polls and never asks to stop.
        const Abort count = [&] { return ++polls < 0; };
        const float v = grain::field(c[0], c[1], c[2], c[3], 9u, count);
        EXPECT_EQ(bitsOf(v), bitsOf(grainField(c[0], c[1], c[2], c[3], 9u))) << "case: footprint " << c[2];
        // The lattice rows of the footprint that carry weight.
        const float fy = c[1] - std::floor(c[1]);
        int rows = 0;
        for (int j = grainFirstCell(fy, c[3]); j <= grainLastCell(fy, c[3]); ++j)
            rows += grainWeight(fy - float(j), c[3]) > 0.0f;
        EXPECT_EQ(polls, rows) << "case: footprint " << c[2];
        int calls = 0;
        // Stops at the second poll. Even the footprint only 0.2 high is reached by several lattice
        // rows, because the spline itself is four cells wide, so a second poll does occur.
        const Abort later = [&] { return ++calls == 2; };
        EXPECT_THROW(grain::field(c[0], c[1], c[2], c[3], 9u, later), Cancelled) << "case: footprint " << c[2];
    }
}

namespace {

// A small RGBA source with transparent, non-finite and partly covered pixels.
struct Plate {
    int width, height;
    std::vector<float> data;
    // Points into the data vector of the same object and does not own the pixels. A copied Plate
    // would still refer to the original's buffer, so pass it by reference.
    Image image;

    Plate(int w, int h) : width(w), height(h), data(static_cast<std::size_t>(w) * h * 4) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float* p = &data[(static_cast<std::size_t>(y) * w + x) * 4];
                p[0] = 0.1f * x;
                p[1] = 0.2f;
                p[2] = 0.05f * y;
                p[3] = (x + y) % 5 == 0 ? 0.0f : 1.0f;
            }
        // Red of pixel (3, 0), provided the plate is at least four pixels wide. Its alpha stays 1,
        // since 3 is not a multiple of 5, so only the non-finite colour can exclude it.
        data[4 * 3 + 0] = kNaN;
        image = Image{data.data(), Rect{0, 0, w, h}, static_cast<std::int64_t>(w) * 16, 4};
    }
};

} // namespace

TEST(GrainPrepare, PrecomputesOnlyAboveTheCostThreshold) {
    Plate plate(64, 4);
    const Rect window{0, 0, 2, 2};
    // dx 37.5 with dy just above 66: ceilings 38, 67 and, at 0.53 times, 20, 35:
    // 43 * 72 + 25 * 40 = 4096 evaluations per pixel.
    Geometry at = frameOf(64, 4, 1.0f, 1.0f, 0.568f);
    const GrainSampling s = grainSampling(at, grainy());
    // These assertions pin the ceilings the count above relies on. If the footprint rule changed,
    // the case would no longer sit exactly on the threshold and the next expectation would prove
    // nothing.
    ASSERT_EQ(std::ceil(s.dx), 38.0f);
    ASSERT_EQ(std::ceil(s.dy), 67.0f);
    ASSERT_EQ(std::ceil(0.53f * s.dx), 20.0f);
    ASSERT_EQ(std::ceil(0.53f * s.dy), 35.0f);
    EXPECT_FALSE(grain::prepare(plate.image, nullptr, window, at, grainy(), {}).enabled);
    Geometry above = frameOf(64, 4, 1.0f, 1.0f, 0.5675f); // 0.53 dy rounds up to 36
    // One more row in the coarse octave gives 43 * 72 + 25 * 41 = 4121 evaluations, so 4096 is the
    // last cost that is not precomputed.
    EXPECT_TRUE(grain::prepare(plate.image, nullptr, window, above, grainy(), {}).enabled);

    struct Skip {
        const char* name;
        Params params;
    } skips[] = {{"no grain", grainy(0.0f)}, {"diagnostic view", grainy()}, {"mix 0", grainy()}};
    // The indices follow the order of the array above. Each entry has one reason to be skipped and
    // is run with the geometry that is otherwise costly enough.
    skips[1].params.view = viewSources;
    skips[2].params.mix = 0.0f;
    for (const Skip& c : skips)
        EXPECT_FALSE(grain::prepare(plate.image, nullptr, window, above, c.params, {}).enabled) << "case: " << c.name;
}

// Prepared values are the row noise bit for bit, so within its bound of
// grainAt.
TEST(GrainPrepare, ValuesEqualTheRowNoiseBitForBit) {
    // 40 pixels wide: dx = 60, well above the threshold.
    Plate plate(40, 6);
    std::vector<float> matteData(40 * 6, 1.0f);
    // Closes the matte at pixel (7, 0), which is opaque and finite in the plate, so only the matte
    // can exclude it.
    matteData[7] = 0.0f;
    const Image matte{matteData.data(), Rect{0, 0, 40, 6}, 40 * 4, 1};
    const Geometry geometry{Rect{0, 0, 40, 6}, 1.0f, 1.0f, 1.0f};
    // The first window sticks out of the frame at the left and top to exercise the clipping. The
    // compare window straddles the middle: x = 19 has its centre at 0.4875 and is hidden, x = 20
    // at 0.5125 and is not. The last two cases differ only in the role of the matte.
    struct Case {
        const char* name;
        View view;
        MaskRole maskRole;
        const Image* matte;
        Rect window;
    } cases[] = {
        {"result, no matte", viewResult, maskReceiving, nullptr, Rect{-3, -1, 12, 4}},
        {"compare split", viewCompare, maskReceiving, nullptr, Rect{14, 0, 26, 3}},
        {"destination matte", viewResult, maskReceiving, &matte, Rect{0, 0, 10, 2}},
        {"source-only matte", viewResult, maskSources, &matte, Rect{0, 0, 10, 2}},
    };
    for (const Case& c : cases) {
        Params params = grainy(0.4f);
        params.view = c.view;
        params.maskRole = c.maskRole;
        params.grainFrame = 77;
        const GrainSampling s = grainSampling(geometry, params);
        const grain::Prepared prepared = grain::prepare(plate.image, c.matte, c.window, geometry, params, {});
        ASSERT_TRUE(prepared.enabled) << "case: " << c.name;
        const Rect a = prepared.area;
        EXPECT_EQ(a.x1, std::max(c.window.x1, 0)) << "case: " << c.name;
        EXPECT_EQ(a.y2, std::min(c.window.y2, 6)) << "case: " << c.name;
        int stored = 0;
        for (int y = a.y1; y < a.y2; ++y)
            for (int x = a.x1; x < a.x2; ++x) {
                const float* p = &plate.data[(static_cast<std::size_t>(y) * 40 + x) * 4];
                // Checking red and alpha is enough here, because the plate's one non-finite value
                // is a red one.
                const bool finite = std::isfinite(p[0]) && std::isfinite(p[3]);
                const float u = (float(x) + 0.5f) / 40.0f;
                const bool hidden =
                    (c.matte && c.maskRole == maskReceiving && y * 40 + x == 7) || (c.view == viewCompare && u < 0.5f);
                const bool needs = finite && p[3] > 0.0f && !hidden;
                // Values are stored row by row relative to the corner of the clipped area. In the
                // first case, 12 pixels wide, pixel (5, 2) is at 2 * 12 + 5 = 29.
                const float got = prepared.values[static_cast<std::size_t>(y - a.y1) * (a.x2 - a.x1) + (x - a.x1)];
                // Pixels that need no grain must hold positive zero, as the comparison is by bits.
                const float want = needs ? grain::Row(s, grainSeedOf(params), y, x, x + 1).at(x) : 0.0f;
                EXPECT_EQ(bitsOf(got), bitsOf(want)) << "case: " << c.name << " at " << x << ", " << y;
                if (needs) {
                    EXPECT_NEAR(got, grainAt(x, y, s.dx, s.dy, params), grain::rowGrainBound(s.dx))
                        << "case: " << c.name << " at " << x << ", " << y;
                }
                stored += needs;
            }
        // Guards against a case in which every pixel is excluded and only zeros are compared.
        EXPECT_GT(stored, 0) << "case: " << c.name;
    }
}

TEST(GrainPrepare, EdgeCasesAndFailures) {
    Plate plate(40, 6);
    const Geometry geometry{Rect{0, 0, 40, 6}, 1.0f, 1.0f, 1.0f};
    const Params params = grainy();

    const grain::Prepared outside = grain::prepare(plate.image, nullptr, Rect{50, 0, 60, 6}, geometry, params, {});
    EXPECT_TRUE(outside.enabled);
    // The bitwise or is zero only if all four bounds are. A window outside the frame thus still
    // reports enabled, with an empty area and no values, so enabled alone does not mean there is
    // something to read.
    EXPECT_EQ(outside.area.x1 | outside.area.y1 | outside.area.x2 | outside.area.y2, 0);
    EXPECT_TRUE(outside.values.empty());

    // The frame has one row more than the source. The window lies inside both, which shows that
    // the whole frame has to be covered and not just the requested part.
    const Geometry wider{Rect{0, 0, 40, 7}, 1.0f, 1.0f, 1.0f};
    try {
        grain::prepare(plate.image, nullptr, Rect{0, 0, 4, 4}, wider, params, {});
        ADD_FAILURE() << "a frame beyond the source was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Prepared grain requires a complete valid source region");
    }

    // 16385 x 8192 pixels, never read: the budget refuses before any pixel.
    float dummy[4] = {};
    // 16385 * 8192 = 134225920, one row length of 8192 above 2^27 = 134217728. Only one pixel of
    // memory stands behind the image, so the size check must come before any access to the others.
    const Image huge{dummy, Rect{0, 0, 16385, 8192}, 16385 * 16, 4};
    // The tiny height scale stretches the footprint to about 0.146 x 586, which puts the cost
    // above the threshold. With square pixels preparation would be skipped as too cheap and the
    // budget not reached.
    const Geometry tall{Rect{0, 0, 16385, 8192}, 1.0f, 1.0f / 4000.0f, 1.0f};
    try {
        grain::prepare(huge, nullptr, huge.bounds, tall, params, {});
        ADD_FAILURE() << "an area above 2^27 pixels was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Prepared grain exceeds the development memory budget");
    }

    // Polls: once before precomputing, once per area row, once at the end,
    // plus every lattice row each row's two octaves reach.
    for (int stopAt : {1, 2, 40}) {
        int calls = 0;
        // Keeps answering true once the limit is reached. The area has three rows, so the polls
        // outside the lattice number five and the stop at 40 can only be reached through the
        // lattice rows.
        const Abort abort = [&] { return ++calls >= stopAt; };
        EXPECT_THROW(grain::prepare(plate.image, nullptr, Rect{0, 0, 3, 3}, geometry, params, abort), Cancelled)
            << "case: stop at poll " << stopAt;
    }
}
