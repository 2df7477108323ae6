// The row transfer curves against the model's own per-value functions, over
// a sample of every float and the values where the curves change segment;
// the row passes built on them against the model's pixels.
// The lane functions are inlined into the test; their vectors never cross a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/Modes.h"
#include "engine/Rows.h"
#include "engine/Shared.h"
#include "isa_variants.h"
#include "model_bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace brenit;

namespace {

// Copies the bits instead of casting the pointer, which would break the aliasing rules.
float fromBits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Every 4099th bit pattern (all signs, exponents, NaNs and infinities), the
// segment boundaries and their neighbours, and signed zeros.
std::vector<float> inputs() {
    std::vector<float> v;
    // The counter has 64 bits because a 32-bit one could never reach the limit of 2^32 and the
    // loop would not end. The odd step varies the low bits too and gives about 1.05 million
    // values.
    for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 4099) v.push_back(fromBits(std::uint32_t(b)));
    // Each edge adds six values: itself and its two neighbours, with either sign.
    for (float edge : {0.04045f, 0.0031308f, 0.02740668f, 0.00262409f, 0.155251141552511f, 0.0078125f, 1e-12f, 1.0f})
        for (float s : {edge, -edge}) v.insert(v.end(), {std::nextafter(s, -INFINITY), s, std::nextafter(s, INFINITY)});
    v.insert(v.end(), {0.0f, -0.0f, INFINITY, -INFINITY, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::denorm_min(), 3.4028235e38f});
    return v;
}

// The pow, exp2 or log2 inside is within one unit of the model's; the
// arithmetic after it (a scale, an offset) can make that up to four units of
// the curve's value, or 2^-24 where a cancellation leaves a small value.
bool close(float got, float want) {
    if (std::isnan(want)) return std::isnan(got);
    if (!std::isfinite(want)) return got == want;
    if (got == 0.0f && want == 0.0f) return std::signbit(got) == std::signbit(want); // the odd curves keep -0 apart
    const float unit = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
    return std::fabs(double(got) - double(want)) <= std::max(4.0 * unit, std::ldexp(1.0, -24));
}

TEST(Rows, CurvesAgreeWithTheModel) {
    const std::vector<float> in = inputs();
    struct Curve {
        const char* name;
        int space;
        void (*row)(float*, int, int);
        float (*model)(float, int);
    };
    std::vector<Curve> curves;
    for (const Encoding space : allEncodings) {
        curves.push_back({"decode", space, decodeRow, [](float x, int s) { return decode(x, s); }});
        curves.push_back({"encode", space, encodeRow, [](float x, int s) { return encode(x, s); }});
    }
    curves.push_back(
        {"stops", 0, [](float* v, int n, int) { stopsRow(v, n); }, [](float x, int) { return stopsOf(x); }});
    for (const Curve& c : curves) {
        std::vector<float> got = in;
        // Uneven pieces: every row length ends in a partial vector somewhere.
        for (std::size_t at = 0, piece = 1; at < got.size(); at += piece, piece = piece % 19 + 1)
            c.row(got.data() + at, int(std::min(piece, got.size() - at)), c.space);
        int misses = 0;
        for (std::size_t i = 0; i < in.size() && misses < 5; ++i) {
            const float want = c.model(in[i], c.space);
            if (close(got[i], want)) continue;
            ++misses;
            ADD_FAILURE() << c.name << " space " << c.space << " at " << in[i] << ": " << got[i] << " vs " << want;
        }
    }
}

// A row of 141 pixels (three batches, the last group partial): ordinary colours, HDR values,
// the curves' segment edges, negatives, zero and tiny alpha, and non-finite
// components.
std::vector<Pixel> rowPixels() {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const float values[] = {0.0f, -0.0f, 1e-30f, 0.0031308f, 0.04045f, 0.0274f, 0.155251f, 0.18f,    0.5f,
                            1.0f, 2.5f,  100.0f, 65504.0f,   -0.5f,    kNaN,    INFINITY,  0.00262f, 7.5f};
    const float alphas[] = {1.0f, 0.5f, 1e-8f, 0.0f, 2.0f, -1.0f, 0.03f};
    std::vector<Pixel> row;
    for (int i = 0; i < 141; ++i) {
        const int n = int(std::size(values));
        // The steps 7 and 13 share no factor with the 18 values, so each channel runs through all
        // of them in a different order. With 7 alphas, each red value meets each alpha within 126
        // pixels.
        row.push_back(Pixel{values[i % n], values[(i * 7 + 3) % n], values[(i * 13 + 5) % n],
                            alphas[i % int(std::size(alphas))]});
    }
    return row;
}

// Settings that change which of the rule's branches a pixel takes.
struct Variant {
    const char* name;
    void (*apply)(Params&);
    // Asks for the transport path even in a result view; the other views take it in any case.
    bool transport;
    bool mattes;
};
const Variant variants[] = {
    {"no transport", [](Params&) {}, false, false},
    {"transport", [](Params&) {}, true, false},
    {"mattes on both, protections",
     [](Params& p) { p.maskRole = maskBoth, p.skinProtect = 0.8f, p.shadowProtect = 0.7f; }, true, true},
    {"sources matte, grain, compare split",
     [](Params& p) { p.maskRole = maskSources, p.grain = 0.6f, p.split = 0.4f, p.mix = 0.7f; }, true, true},
    {"receiving matte, grain, no transport", [](Params& p) { p.maskRole = maskReceiving, p.grain = 0.3f; }, false,
     true},
};

// Every variant in every encoding, view, mode and premultiplication: the
// settings, and a name for failures.
template <class Body> void forEachSpanCase(Body body) {
    for (const Variant& variant : variants)
        for (const Encoding space : allEncodings)
            for (const View view : allViews)
                for (const Mode mode : allModes)
                    for (int premult = 0; premult < 2; ++premult) {
                        Params params;
                        params.space = space, params.view = view, params.mode = mode, params.premult = premult;
                        variant.apply(params);
                        body(variant, params,
                             std::string(variant.name) + ", space " + std::to_string(space) + " view " +
                                 std::to_string(view) + " mode " + std::to_string(mode) + " premult " +
                                 std::to_string(premult));
                    }
}

TEST(Rows, SpansFollowTheModel) {
    const std::vector<Pixel> source = rowPixels();
    const int count = int(source.size());
    const int x = 3, width = 61; // the span starts inside a frame row
    std::mt19937 random(11);
    std::uniform_real_distribution<float> spread(-0.5f, 4.0f), unit(0.0f, 1.0f), gaussian(-3.0f, 3.0f);
    std::vector<float> halo[3], mattes(count), noiseValues(count);
    for (auto& plane : halo)
        for (int i = 0; i < count; ++i) plane.push_back(i % 11 == 4 ? 0.0f : spread(random));
    halo[1][9] = INFINITY;
    halo[2][17] = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < count; ++i) {
        mattes[i] = i % 5 == 0 ? 0.0f : i % 5 == 1 ? 1.0f : unit(random);
        noiseValues[i] = gaussian(random);
    }
    const V3 gains{0.8f, 0.5f, 0.02f};
    forEachSpanCase([&](const Variant& variant, const Params& params, const std::string& name) {
        const bool transport = variant.transport || !isResultView(params);
        std::vector<Pixel> linear(count), weighted(count), wantLinear(count), want(count), got(count);
        std::vector<float> emitted[3], wantEmitted[3], noise(count, 0.0f), skin(count);
        for (auto* planes : {emitted, wantEmitted})
            for (int c = 0; c < 3; ++c) planes[c].assign(count, 0.0f);
        float* emittedRows[3] = {emitted[0].data(), emitted[1].data(), emitted[2].data()};
        const float* spanMattes = variant.mattes ? mattes.data() : nullptr;
        analyzeSpan(&source[0].r, count, params, linear.data(), spanMattes, nullptr);
        analyzeSpan(&source[0].r, count, params, weighted.data(), spanMattes, emittedRows);
        for (int i = 0; i < count; ++i) {
            const float matte = variant.mattes ? mattes[i] : 1.0f;
            wantLinear[i] = analyze(source[i], params);
            const V3 e = emission(wantLinear[i], params, sourceMask(matte, params));
            wantEmitted[0][i] = e.x, wantEmitted[1][i] = e.y, wantEmitted[2][i] = e.z;
        }
        EXPECT_LE(test::largestModelMiss(&linear[0].r, &wantLinear[0].r, 4 * count), test::modelBound)
            << "analysis, " << name;
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(test::largestModelMiss(emitted[c].data(), wantEmitted[c].data(), count), test::modelBound)
                << "emission, " << name;
        // With emission the colours are the same; the alpha's place holds the weight.
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(0, std::memcmp(&weighted[i], &linear[i], 3 * sizeof(float)))
                << "weighted colour at " << i << ", " << name;

        // Finishing from the row analysis, as a render runs it, against the model's pixels.
        for (int i = 0; i < count; ++i) {
            const float matte = variant.mattes ? mattes[i] : 1.0f;
            const float u = framePosition(x + i, 0, width);
            if (needsGrain(source[i], wantLinear[i], u, params)) noise[i] = noiseValues[i];
            skin[i] = 1.0f - params.skinProtect * skinWeight(rgb(wantLinear[i]));
            const V3 none{0.0f, 0.0f, 0.0f};
            const V3 e = transport ? emission(wantLinear[i], params, sourceMask(matte, params)) : none;
            const V3 h = transport ? V3{halo[0][i], halo[1][i], halo[2][i]} : none;
            want[i] = finishPixel(
                Finishing{source[i], wantLinear[i], e, h, gains, destinationMask(matte, params), u, noise[i]}, params);
        }
        FinishSpan span;
        span.source = &source[0].r;
        span.linear = transport ? weighted.data() : linear.data();
        if (transport)
            for (int c = 0; c < 3; ++c) span.halo[c] = halo[c].data();
        span.mattes = variant.mattes ? mattes.data() : nullptr;
        span.noise = params.grain > 0.0f ? noise.data() : nullptr;
        span.skin = params.skinProtect > 0.0f ? skin.data() : nullptr;
        span.count = count;
        span.x = x;
        span.frameWidth = width;
        span.gains = gains;
        finishSpan(span, params, got.data());
        EXPECT_LE(test::largestModelMiss(&got[0].r, &want[0].r, 4 * count), test::modelBound) << "finishing, " << name;
        // In place over the analysed pixels, as the transport path runs it.
        std::vector<Pixel> inPlace = transport ? weighted : linear;
        span.linear = inPlace.data();
        finishSpan(span, params, inPlace.data());
        EXPECT_EQ(0, std::memcmp(inPlace.data(), got.data(), sizeof(Pixel) * count)) << "in place, " << name;
    });
}

// The model's steps run over either lane type, with the curves taken lane by
// lane from the float functions so that both see the same curve values.
enum class CurveKind { decoding, encoding, stops };
float curve(float x, int space, CurveKind which) {
    return which == CurveKind::decoding   ? decode(x, space)
           : which == CurveKind::encoding ? encode(x, space)
                                          : stopsOf(x);
}
BRENIT_LANES Lanes8 curve(Lanes8 x, int space, CurveKind which) {
    for (int l = 0; l < 8; ++l) x[l] = curve(x[l], space, which);
    return x;
}

BRENIT_LANES Lanes8 lanes(const float* v) {
    Lanes8 l;
    std::memcpy(&l, v, sizeof l);
    return l;
}

// Everything finishing computes for one pixel, or one group of eight.
template <class L> struct Steps {
    RgbaOf<L> linear;
    ColourOf<L> light;
    RgbaOf<L> out;
};

template <class L>
BRENIT_LANES Steps<L> stepsOf(RgbaOf<L> source, ColourOf<L> halo, L matte, L u, L noise, L skin, const Params& params) {
    const int space = params.space;
    const ColourOf<L> c = straightColour<L>(source, params);
    const RgbaOf<L> linear =
        analyzed<L>(source,
                    ColourOf<L>{curve(c.x, space, CurveKind::decoding), curve(c.y, space, CurveKind::decoding),
                                curve(c.z, space, CurveKind::decoding)},
                    space);
    const L one = u * 0.0f + 1.0f; // u is finite
    const L mask = matteShapesSources(params) ? matte : one;
    const L weight =
        emissionWeight<L>(linear.a, curve(emissionLevel<L>(linear), space, CurveKind::stops), mask, params);
    const ColourOf<L> light = emittedLight<L>(linear, weight, params);
    const FinishingOf<L> f{
        source, linear, light, halo, V3{0.8f, 0.5f, 0.02f}, matteShapesReceiving(params) ? matte : u * 0.0f + 1.0f,
        u,      noise};
    const L protect = protectionOf<L>(skin, curve(luminance<L>(colourOf<L>(linear)), space, CurveKind::stops), params);
    Composed<L> composed = finishLinear<L>(f, protect, params);
    composed.v =
        ColourOf<L>{curve(composed.v.x, space, CurveKind::encoding), curve(composed.v.y, space, CurveKind::encoding),
                    curve(composed.v.z, space, CurveKind::encoding)};
    return Steps<L>{linear, light, composeEncoded<L>(composed, source, params)};
}

// The lane and float instantiations of the model are the same arithmetic:
// given the same curve values they agree bit for bit, in every lane, over
// the span sweep. (The row curves themselves are within the bound of
// CurvesAgreeWithTheModel.) The float one is what analyze, emission and
// finishPixel compute.
TEST(Rows, LaneAndFloatModelsAgreeBitForBit) {
    const std::vector<Pixel> source = rowPixels();
    const int groups = int(source.size()) / 8;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> spread(-0.5f, 4.0f), unit(0.0f, 1.0f), gaussian(-3.0f, 3.0f);
    std::vector<float> halo[3], mattes, noise, skin;
    for (auto& plane : halo)
        for (std::size_t i = 0; i < source.size(); ++i) plane.push_back(i % 11 == 4 ? 0.0f : spread(random));
    for (std::size_t i = 0; i < source.size(); ++i) {
        mattes.push_back(i % 5 == 0 ? 0.0f : unit(random));
        noise.push_back(gaussian(random));
        skin.push_back(i % 3 == 0 ? 1.0f : unit(random));
    }
    const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    forEachSpanCase([&](const Variant&, const Params& params, const std::string& name) {
        int misses = 0;
        for (int g = 0; g < groups && misses < 3; ++g) {
            const int i0 = 8 * g;
            Pixel8 p8;
            float u[8];
            for (int c = 0; c < 4; ++c)
                for (int l = 0; l < 8; ++l) (&p8.r)[c][l] = (&source[i0 + l].r)[c];
            for (int l = 0; l < 8; ++l) u[l] = framePosition(i0 + l, 0, int(source.size()));
            const Steps<Lanes8> wide =
                stepsOf<Lanes8>(p8, Colour8{lanes(&halo[0][i0]), lanes(&halo[1][i0]), lanes(&halo[2][i0])},
                                lanes(&mattes[i0]), lanes(u), lanes(&noise[i0]), lanes(&skin[i0]), params);
            for (int l = 0; l < 8 && misses < 3; ++l) {
                const int i = i0 + l;
                const Steps<float> one = stepsOf<float>(source[i], V3{halo[0][i], halo[1][i], halo[2][i]}, mattes[i],
                                                        u[l], noise[i], skin[i], params);
                const float got[] = {wide.linear.r[l], wide.linear.g[l], wide.linear.b[l], wide.linear.a[l],
                                     wide.light.x[l],  wide.light.y[l],  wide.light.z[l],  wide.out.r[l],
                                     wide.out.g[l],    wide.out.b[l],    wide.out.a[l]};
                const float want[] = {one.linear.r, one.linear.g, one.linear.b, one.linear.a, one.light.x, one.light.y,
                                      one.light.z,  one.out.r,    one.out.g,    one.out.b,    one.out.a};
                for (std::size_t k = 0; k < std::size(got); ++k)
                    if (!same(got[k], want[k]) && ++misses <= 3)
                        ADD_FAILURE() << name << ", pixel " << i << ", value " << k << ": " << got[k] << " vs "
                                      << want[k];
                // The float steps are the public functions of one pixel.
                const Pixel linear = analyze(source[i], params);
                const V3 light = emission(linear, params, sourceMask(mattes[i], params));
                Params unprotected = params;
                unprotected.skinProtect = 0.0f; // the sweep's skin factors are arbitrary
                const Pixel out =
                    finishPixel(Finishing{source[i], linear, light, V3{halo[0][i], halo[1][i], halo[2][i]},
                                          V3{0.8f, 0.5f, 0.02f}, destinationMask(mattes[i], params), u[l], noise[i]},
                                unprotected);
                const Steps<float> plain = stepsOf<float>(source[i], V3{halo[0][i], halo[1][i], halo[2][i]}, mattes[i],
                                                          u[l], noise[i], 1.0f, unprotected);
                EXPECT_EQ(0, std::memcmp(&linear, &one.linear, sizeof linear)) << name << ", " << i;
                EXPECT_EQ(0, std::memcmp(&light, &one.light, sizeof light)) << name << ", " << i;
                EXPECT_EQ(0, std::memcmp(&out, &plain.out, sizeof out)) << name << ", " << i;
            }
        }
    });
}

// The same bits from every vector variant; NaNs count as equal whatever
// their payload, which the order of a commutative operation may choose.
TEST(Rows, EveryVectorVariantGivesTheBaselineBits) {
    const std::vector<float> in = inputs();
    const std::vector<Pixel> source = rowPixels();
    const int count = int(source.size());
    std::vector<float> halo(count), mattes(count), noise(count);
    for (int i = 0; i < count; ++i) {
        halo[i] = float(i % 13) * 0.37f;
        mattes[i] = float(i % 7) / 6.0f;
        noise[i] = float(i % 5) - 2.0f;
    }
    const auto outputs = [&] {
        std::vector<float> all;
        const auto append = [&all](const float* v, int n) { all.insert(all.end(), v, v + n); };
        for (const Encoding space : allEncodings) {
            std::vector<float> decoded = in, encoded = in;
            decodeRow(decoded.data(), int(in.size()), space);
            encodeRow(encoded.data(), int(in.size()), space);
            append(decoded.data(), int(in.size()));
            append(encoded.data(), int(in.size()));
            for (const Variant& settings : variants)
                for (const View view : allViews) {
                    Params params;
                    params.space = space, params.view = view;
                    settings.apply(params);
                    std::vector<Pixel> linear(count), out(count);
                    std::vector<float> emitted[3];
                    for (auto& plane : emitted) plane.assign(count, 0.0f);
                    float* emittedRows[3] = {emitted[0].data(), emitted[1].data(), emitted[2].data()};
                    const float* spanMattes = settings.mattes ? mattes.data() : nullptr;
                    analyzeSpan(&source[0].r, count, params, linear.data(), spanMattes, emittedRows);
                    FinishSpan span;
                    span.source = &source[0].r;
                    span.linear = linear.data();
                    for (int c = 0; c < 3; ++c) span.halo[c] = halo.data();
                    span.mattes = spanMattes;
                    span.noise = noise.data();
                    span.count = count;
                    span.frameWidth = count;
                    span.gains = V3{0.8f, 0.5f, 0.02f};
                    finishSpan(span, params, out.data());
                    append(&linear[0].r, 4 * count);
                    for (const auto& plane : emitted) append(plane.data(), count);
                    append(&out[0].r, 4 * count);
                }
        }
        std::vector<float> stops = in;
        stopsRow(stops.data(), int(in.size()));
        append(stops.data(), int(in.size()));
        return all;
    };
    const std::vector<float> baseline = test::withIsa(Isa::baseline, outputs);
    for (const Isa isa : test::supportedIsas()) {
        const std::vector<float> got = test::withIsa(isa, outputs);
        ASSERT_EQ(got.size(), baseline.size());
        int misses = 0;
        for (std::size_t i = 0; i < got.size() && misses < 5; ++i)
            if (std::memcmp(&got[i], &baseline[i], sizeof(float)) != 0 &&
                !(std::isnan(got[i]) && std::isnan(baseline[i]))) {
                ++misses;
                ADD_FAILURE() << isaName(isa) << " value " << i << ": " << got[i] << " vs " << baseline[i];
            }
    }
}

} // namespace

// A process renders with the widest variant this build and processor run.
TEST(Rows, TheWidestSupportedVariantIsInUse) {
    const std::vector<Isa> supported = test::supportedIsas();
    ASSERT_FALSE(supported.empty());
    EXPECT_EQ(supported.front(), Isa::baseline);
    EXPECT_EQ(activeIsa(), supported.back()) << "in use: " << isaName(activeIsa());
}
