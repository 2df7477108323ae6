// The per-pixel look model: encodings, gamut, analysis, emission, matte,
// protections, composite and the finishing rule.
#include "engine/Engine.h"
#include "mode_sweep.h"
#include "pixel_bits.h"
#include "plugin/Vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace brenit;
using test::bitsOf;
using test::nameOf;
using test::sameBits;
using test::show;

namespace {

using LD = long double;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

float component(V3 v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

Params withView(View view) {
    Params p;
    p.view = view;
    return p;
}

// OKLab of a linear Rec.709 colour, in long double.
struct Lab {
    LD l, a, b;
};
Lab oklabRef(LD r, LD g, LD b) {
    LD l = std::cbrt(0.4122214708L * r + 0.5363325363L * g + 0.0514459929L * b);
    LD m = std::cbrt(0.2119034982L * r + 0.6806995451L * g + 0.1073969566L * b);
    LD s = std::cbrt(0.0883024619L * r + 0.2817188376L * g + 0.6299787005L * b);
    return {0.2104542553L * l + 0.793617785L * m - 0.0040720468L * s,
            1.9779984951L * l - 2.428592205L * m + 0.4505937099L * s,
            0.0259040371L * l + 0.7827717662L * m - 0.808675766L * s};
}

LD smoothRef(LD a, LD b, LD x) {
    LD t = std::clamp((x - a) / std::max(1e-8L, b - a), 0.0L, 1.0L);
    return t * t * (3 - 2 * t);
}

LD skinRef(Lab lab) {
    if (std::fabs(lab.a) + std::fabs(lab.b) < 1e-10L) return 0;
    LD hue = std::atan2(lab.b, lab.a) * 180 / 3.14159265358979323846L;
    LD chroma = std::hypot(lab.a, lab.b) / std::max(0.08L, std::fabs(lab.l));
    return (1 - smoothRef(18, 48, std::fabs(hue - 48))) * smoothRef(0.025L, 0.07L, chroma) *
           (1 - smoothRef(0.45L, 0.7L, chroma));
}

// Solves m x = rhs by Cramer's rule.
void solve3(const LD (&m)[3][3], std::array<LD, 3> rhs, LD (&x)[3]) {
    auto det = [](const LD(&a)[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    LD d = det(m);
    for (int k = 0; k < 3; ++k) {
        LD a[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) a[i][j] = j == k ? rhs[i] : m[i][j];
        x[k] = det(a) / d;
    }
}

// Linear Rec.2020 from linear Rec.709, with the rows held in long double.
V3 rec709To2020(LD r, LD g, LD b) {
    M3 m = gamutToRec2020(encodingLinear709);
    return V3{float(LD(m.r0.x) * r + LD(m.r0.y) * g + LD(m.r0.z) * b),
              float(LD(m.r1.x) * r + LD(m.r1.y) * g + LD(m.r1.z) * b),
              float(LD(m.r2.x) * r + LD(m.r2.y) * g + LD(m.r2.z) * b)};
}

// The encodings that store linear light, with no transfer curve.
const Encoding linearEncodings[] = {encodingLinear709, encodingAcescg, encodingLinear2020};

template <class T, std::size_t N> std::vector<T> listOf(const T (&values)[N]) { return {values, values + N}; }

} // namespace

// ---- encodings ----

TEST(Encodings, TablesHoldSevenDistinctEntries) {
    std::set<std::string> names, tokens;
    for (Encoding e : allEncodings) {
        ASSERT_NE(shell::encodingLabels[e], nullptr) << "case: " << nameOf(e);
        ASSERT_NE(shell::encodingTokens[e], nullptr) << "case: " << nameOf(e);
        names.insert(shell::encodingLabels[e]);
        tokens.insert(shell::encodingTokens[e]);
    }
    EXPECT_EQ(names.size(), std::size(allEncodings));
    EXPECT_EQ(tokens.size(), std::size(allEncodings));
    EXPECT_STREQ(shell::encodingTokens[encodingAcescct], "ACEScct");
    EXPECT_STREQ(shell::encodingLabels[encodingLinear2020], "Linear / Rec.2020");
}

TEST(Encodings, TransferCurveCases) {
    const LD two80 = std::ldexp(1.0L, 80);
    struct Case {
        const char* name;
        bool decoding;
        Encoding space;
        float x;
        LD expected;
        LD tolerance; // relative
    };
    const Case cases[] = {
        {"gamma decode -0.5", true, encodingRec709, -0.5f, -std::pow(0.5L, 2.4L), 1e-6L},
        {"gamma decode 0.5", true, encodingRec709, 0.5f, std::pow(0.5L, 2.4L), 1e-6L},
        {"gamma encode -(0.5^2.4)", false, encodingRec709, float(-std::pow(0.5L, 2.4L)), -0.5L, 1e-6L},
        {"sRGB decode break", true, encodingSrgb, 0.04045f, 0.04045L / 12.92L, 1e-6L},
        {"sRGB decode 0.5", true, encodingSrgb, 0.5f, std::pow(0.555L / 1.055L, 2.4L), 1e-6L},
        {"sRGB decode -0.5", true, encodingSrgb, -0.5f, -std::pow(0.555L / 1.055L, 2.4L), 1e-6L},
        {"sRGB encode break", false, encodingSrgb, 0.0031308f, 0.0031308L * 12.92L, 1e-6L},
        {"sRGB encode -0.2", false, encodingSrgb, -0.2f, -(1.055L * std::pow(0.2L, 1 / 2.4L) - 0.055L), 1e-6L},
        {"DWG decode break is linear", true, encodingDavinci, 0.02740668f, 0.02740668L / 10.44426855L, 1e-6L},
        {"DWG decode negative", true, encodingDavinci, -0.1f, -0.1L / 10.44426855L, 1e-6L},
        {"DWG decode mid grey", true, encodingDavinci, 0.336043f, 0.18L, 1e-4L},
        {"DWG decode 10 clamps", true, encodingDavinci, 10.0f, two80 - 0.0075L, 1e-7L},
        {"DWG encode mid grey", false, encodingDavinci, 0.18f, (std::log2(0.1875L) + 7) * 0.07329248L, 1e-6L},
        {"DWG encode -0.01 is linear", false, encodingDavinci, -0.01f, -0.01L * 10.44426855L, 1e-6L},
        {"cct decode break is linear", true, encodingAcescct, 0.155251141552511f, 0.0078125L, 1e-5L},
        {"cct decode 0", true, encodingAcescct, 0.0f, -0.0729055341958355L / 10.5402377416545L, 1e-6L},
        {"cct decode mid grey", true, encodingAcescct, 0.4135884f, 0.18L, 1e-5L},
        {"cct decode 10 clamps", true, encodingAcescct, 10.0f, two80, 0.0L},
        {"cct encode -0.01 is linear", false, encodingAcescct, -0.01f, -0.01L * 10.5402377416545L + 0.0729055341958355L,
         1e-6L},
        {"cct encode break", false, encodingAcescct, 0.0078125f, 0.155251141552511L, 1e-6L},
        {"cct encode mid grey", false, encodingAcescct, 0.18f, (std::log2(0.18L) + 9.72L) / 17.52L, 1e-6L},
    };
    for (const Case& c : cases) {
        float got = c.decoding ? decode(c.x, c.space) : encode(c.x, c.space);
        EXPECT_TRUE(std::isfinite(got)) << "case: " << c.name;
        EXPECT_LE(std::fabs(LD(got) - c.expected), c.tolerance * std::fabs(c.expected) + 1e-9L)
            << "case: " << c.name << " got " << got << " expected " << double(c.expected);
    }
    EXPECT_LT(encode(-0.01f, encodingAcescct), 0.0729055341958355f);
    // Black stays positive zero through the odd curves, which negate only negatives.
    for (Encoding space : {encodingRec709, encodingSrgb}) {
        EXPECT_EQ(bitsOf(decode(0.0f, space)), bitsOf(0.0f)) << "case: " << nameOf(space) << " decode 0";
        EXPECT_EQ(bitsOf(encode(0.0f, space)), bitsOf(0.0f)) << "case: " << nameOf(space) << " encode 0";
    }
}

TEST(Encodings, LinearSpacesPassValuesBitForBit) {
    const float values[] = {-3.0f, -0.0f, 0.0f, 1e-30f, 0.18f, 1e30f, kInf};
    for (Encoding space : linearEncodings) {
        for (float x : values) {
            EXPECT_EQ(bitsOf(decode(x, space)), bitsOf(x)) << "case: " << nameOf(space) << " x " << x;
            EXPECT_EQ(bitsOf(encode(x, space)), bitsOf(x)) << "case: " << nameOf(space) << " x " << x;
        }
    }
    V3 v{-2.0f, 0.25f, 1e20f};
    V3 lin = toLinear(v, encodingLinear2020), back = fromLinear(v, encodingLinear2020);
    EXPECT_EQ(std::memcmp(&v, &lin, sizeof v), 0);
    EXPECT_EQ(std::memcmp(&v, &back, sizeof v), 0);
}

TEST(Encodings, RoundTripsEverySpace) {
    for (Encoding space : allEncodings) {
        // encoded -> linear -> encoded, negatives included
        for (int i = -64; i <= 128; ++i) {
            float x = float(i) / 64.0f;
            float back = encode(decode(x, space), space);
            EXPECT_NEAR(back, x, 4e-6f * std::max(1.0f, std::fabs(x))) << "case: " << nameOf(space) << " x " << x;
        }
        // linear -> encoded -> linear, over a wide exposure range
        for (int i = -20; i <= 10; ++i) {
            for (float sign : {1.0f, -1.0f}) {
                float y = sign * std::ldexp(1.3f, i);
                float back = decode(encode(y, space), space);
                EXPECT_NEAR(back, y, 2e-5f * std::fabs(y) + 1e-7f) << "case: " << nameOf(space) << " y " << y;
            }
        }
        // whole colour through gamut and transfer; the float matrices lose
        // a little where bright and dark channels mix
        for (V3 c : {V3{0.9f, 0.4f, 0.1f}, V3{-0.05f, 0.3f, 0.5f}, V3{0.0f, 0.0f, 0.0f}}) {
            V3 back = fromLinear(toLinear(c, space), space);
            EXPECT_NEAR(back.x, c.x, 1e-4f) << "case: " << nameOf(space);
            EXPECT_NEAR(back.y, c.y, 1e-4f) << "case: " << nameOf(space);
            EXPECT_NEAR(back.z, c.z, 1e-4f) << "case: " << nameOf(space);
        }
    }
}

TEST(Encodings, EachTokenNamesItsEncoding) {
    for (const brenit::Encoding e : brenit::allEncodings)
        EXPECT_EQ(shell::encodingOfToken(shell::encodingTokens[e]), e) << "case: " << shell::encodingTokens[e];
    for (const char* other : {"", "Raw", "acescg", "lin_rec2020 "})
        EXPECT_EQ(shell::encodingOfToken(other), -1) << "case: \"" << other << "\"";
}

// ---- gamut ----

TEST(Gamut, WhiteStaysWhiteAndMatricesAreInverse) {
    for (Encoding space : allEncodings) {
        V3 to = toRec2020(V3{1.0f, 1.0f, 1.0f}, space), from = fromRec2020(V3{1.0f, 1.0f, 1.0f}, space);
        for (float c : {to.x, to.y, to.z, from.x, from.y, from.z})
            EXPECT_NEAR(c, 1.0f, 2e-7f) << "case: " << nameOf(space);
        M3 a = gamutToRec2020(space), b = gamutFromRec2020(space);
        const V3 ra[] = {a.r0, a.r1, a.r2};
        const V3 rb[] = {b.r0, b.r1, b.r2};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                LD s = 0;
                for (int k = 0; k < 3; ++k) s += LD(component(ra[i], k)) * LD(component(rb[k], j));
                EXPECT_NEAR(double(s), i == j ? 1.0 : 0.0, 2e-7) << "case: " << nameOf(space) << " at " << i << j;
            }
        }
    }
    V3 one = toLinear(V3{1.0f, 1.0f, 1.0f}, encodingSrgb);
    EXPECT_NEAR(one.x, 1.0f, 2e-7f);
    EXPECT_NEAR(one.y, 1.0f, 2e-7f);
    EXPECT_NEAR(one.z, 1.0f, 2e-7f);
}

TEST(Gamut, SpacesShareTheirPrimariesMatrices) {
    auto same = [](M3 a, M3 b) { return std::memcmp(&a, &b, sizeof(M3)) == 0; };
    const Encoding groups[][3] = {{encodingRec709, encodingSrgb, encodingLinear709},
                                  {encodingAcescct, encodingAcescg, encodingAcescg}};
    for (auto& g : groups) {
        for (int i = 1; i < 3; ++i) {
            EXPECT_TRUE(same(gamutToRec2020(g[0]), gamutToRec2020(g[i])))
                << "case: " << nameOf(g[0]) << " vs " << nameOf(g[i]);
            EXPECT_TRUE(same(gamutFromRec2020(g[0]), gamutFromRec2020(g[i])))
                << "case: " << nameOf(g[0]) << " vs " << nameOf(g[i]);
        }
    }
    EXPECT_FALSE(same(gamutToRec2020(encodingLinear709), gamutToRec2020(encodingDavinci)));
    EXPECT_FALSE(same(gamutToRec2020(encodingDavinci), gamutToRec2020(encodingAcescct)));
}

// ---- analysis ----

TEST(Analyze, Cases) {
    Params straight; // linear Rec.2020 keeps the values readable
    straight.space = encodingLinear2020;
    Params premult = straight;
    premult.premult = 1;
    Params gamma = straight;
    gamma.space = encodingRec709;
    struct Case {
        const char* name;
        Pixel in;
        Params params;
        Pixel expected;
    };
    const Case cases[] = {
        {"NaN red", {kNaN, 0.5f, 0.5f, 1.0f}, straight, {0, 0, 0, 0}},
        {"infinite blue", {0.5f, 0.5f, kInf, 1.0f}, straight, {0, 0, 0, 0}},
        {"NaN alpha", {0.5f, 0.5f, 0.5f, kNaN}, straight, {0, 0, 0, 0}},
        {"alpha above 1 clamps", {0.2f, 0.3f, 0.4f, 1.5f}, straight, {0.2f, 0.3f, 0.4f, 1.0f}},
        {"negative alpha clamps", {0.2f, 0.3f, 0.4f, -0.5f}, straight, {0.2f, 0.3f, 0.4f, 0.0f}},
        {"premultiplied divides", {0.2f, 0.1f, -0.1f, 0.5f}, premult, {0.4f, 0.2f, -0.2f, 0.5f}},
        {"premultiplied alpha 1e-7 is black", {0.2f, 0.1f, 0.1f, 1e-7f}, premult, {0, 0, 0, 1e-7f}},
        {"decoded overflow is black light", {1e30f, 0.5f, 0.5f, 0.75f}, gamma, {0, 0, 0, 0.75f}},
    };
    for (const Case& c : cases) {
        Pixel got = analyze(c.in, c.params);
        EXPECT_FLOAT_EQ(got.r, c.expected.r) << "case: " << c.name << " " << show(got);
        EXPECT_FLOAT_EQ(got.g, c.expected.g) << "case: " << c.name << " " << show(got);
        EXPECT_FLOAT_EQ(got.b, c.expected.b) << "case: " << c.name << " " << show(got);
        EXPECT_FLOAT_EQ(got.a, c.expected.a) << "case: " << c.name << " " << show(got);
    }
}

// ---- emission ----

TEST(Emission, HighlightsZeroIgnoresThresholdAndKnee) {
    const Pixel linear{2.5f, -0.4f, 0.3f, 0.8f};
    const float mask = 0.6f;
    for (float sourceColor : {0.0f, 0.25f, 1.0f}) {
        Params p;
        p.highlights = 0.0f;
        p.sourceColor = sourceColor;
        // clamped colour moved towards its peak, times alpha and source matte
        V3 expected = mix3(V3{2.5f, 0.0f, 0.3f}, V3{2.5f, 2.5f, 2.5f}, sourceColor);
        expected = scale3(expected, 0.8f * mask);
        for (float threshold : {-8.0f, 0.0f, 1.0f, 12.0f}) {
            for (float knee : {0.1f, 3.0f, 12.0f}) {
                p.threshold = threshold;
                p.knee = knee;
                V3 got = emission(linear, p, mask);
                EXPECT_EQ(std::memcmp(&got, &expected, sizeof(V3)), 0)
                    << "case: sourceColor " << sourceColor << " threshold " << threshold << " knee " << knee;
            }
        }
    }
}

TEST(Emission, GateSelectsTheExposureRange) {
    Params p;
    p.highlights = 1.0f;
    p.threshold = 1.0f;
    p.knee = 2.0f;
    p.sourceColor = 0.0f;
    struct Case {
        const char* name;
        float grey; // neutral level, so peak and luminance agree
        float gate;
    };
    const Case cases[] = {
        {"far below", 0.18f, 0.0f}, {"at threshold", 0.36f, 0.5f}, {"far above", 2.88f, 1.0f}, {"black", 0.0f, 0.0f}};
    for (const Case& c : cases) {
        V3 got = emission(Pixel{c.grey, c.grey, c.grey, 1.0f}, p, 1.0f);
        EXPECT_NEAR(got.y, c.grey * c.gate, 1e-6f) << "case: " << c.name;
    }
    p.highlights = 0.5f; // half the light passes regardless
    EXPECT_NEAR(emission(Pixel{0.18f, 0.18f, 0.18f, 1.0f}, p, 1.0f).x, 0.09f, 1e-7f);
}

// ---- matte ----

TEST(Matte, ChannelsInversionAndNonFinite) {
    struct Case {
        const char* name;
        Pixel p;
        int components;
        MaskChannel channel;
        int invert;
        float expected;
    };
    const Pixel rgba{0.5f, 0.25f, 1.0f, 0.75f};
    const float luma = 0.2126f * 0.5f + 0.7152f * 0.25f + 0.0722f * 1.0f;
    const Case cases[] = {
        {"alpha", rgba, 4, maskAlpha, 0, 0.75f},
        {"red", rgba, 4, maskRed, 0, 0.5f},
        {"luminance", rgba, 4, maskLuminance, 0, luma},
        {"alpha inverted", rgba, 4, maskAlpha, 1, 0.25f},
        {"red inverted", rgba, 4, maskRed, 1, 0.5f},
        {"luminance inverted", rgba, 4, maskLuminance, 1, 1.0f - luma},
        {"one component, alpha", {0, 0, 0, 0.3f}, 1, maskAlpha, 0, 0.3f},
        {"one component ignores red choice", {0, 0, 0, 0.3f}, 1, maskRed, 0, 0.3f},
        {"one component ignores luminance choice", {0, 0, 0, 0.3f}, 1, maskLuminance, 1, 0.7f},
        {"above 1 clamps", {2.0f, 0, 0, 3.0f}, 4, maskRed, 0, 1.0f},
        {"negative clamps", {-2.0f, 0, 0, -3.0f}, 4, maskAlpha, 1, 1.0f},
        {"NaN alpha is 0", {0.5f, 0.5f, 0.5f, kNaN}, 4, maskAlpha, 0, 0.0f},
        {"NaN alpha inverted is 1", {0.5f, 0.5f, 0.5f, kNaN}, 4, maskAlpha, 1, 1.0f},
        {"infinite red is 0", {kInf, 0, 0, 1.0f}, 4, maskRed, 0, 0.0f},
        {"NaN green in luminance is 0", {0.5f, kNaN, 0.5f, 1.0f}, 4, maskLuminance, 0, 0.0f},
        {"NaN red unused by alpha", {kNaN, 0, 0, 0.4f}, 4, maskAlpha, 0, 0.4f},
        {"outside the matte", {0, 0, 0, 0}, 4, maskAlpha, 0, 0.0f},
        {"outside the matte inverted", {0, 0, 0, 0}, 1, maskAlpha, 1, 1.0f},
    };
    for (const Case& c : cases) {
        Params p;
        p.maskChannel = c.channel;
        p.invertMask = c.invert;
        EXPECT_FLOAT_EQ(matteValue(c.p, c.components, p), c.expected) << "case: " << c.name;
    }
}

TEST(Matte, RolesRouteTheMatte) {
    const float m = 0.3f;
    struct Case {
        MaskRole role;
        float source, destination;
    };
    const Case cases[] = {{maskReceiving, 1.0f, m}, {maskSources, m, 1.0f}, {maskBoth, m, m}};
    for (const Case& c : cases) {
        Params p;
        p.maskRole = c.role;
        EXPECT_EQ(sourceMask(m, p), c.source) << "case: role " << nameOf(c.role);
        EXPECT_EQ(destinationMask(m, p), c.destination) << "case: role " << nameOf(c.role);
    }
}

// ---- skin ----

TEST(Skin, OklabMatchesPublishedValues) {
    struct Case {
        const char* name;
        V3 rec709;
        Lab expected;
    };
    const Case cases[] = {
        {"white", {1, 1, 1}, {1.0L, 0.0L, 0.0L}},
        {"red", {1, 0, 0}, {0.627955L, 0.224863L, 0.125846L}},
        {"green", {0, 1, 0}, {0.866440L, -0.233888L, 0.179498L}},
        {"blue", {0, 0, 1}, {0.452014L, -0.032457L, -0.311528L}},
    };
    for (const Case& c : cases) {
        V3 got = oklab(c.rec709);
        Lab ref = oklabRef(c.rec709.x, c.rec709.y, c.rec709.z);
        EXPECT_NEAR(got.x, double(c.expected.l), 2e-4) << "case: " << c.name;
        EXPECT_NEAR(got.y, double(c.expected.a), 2e-4) << "case: " << c.name;
        EXPECT_NEAR(got.z, double(c.expected.b), 2e-4) << "case: " << c.name;
        EXPECT_NEAR(got.x, double(ref.l), 2e-6) << "case: " << c.name;
        EXPECT_NEAR(got.y, double(ref.a), 2e-6) << "case: " << c.name;
        EXPECT_NEAR(got.z, double(ref.b), 2e-6) << "case: " << c.name;
    }
}

TEST(Skin, WeightOfKnownColours) {
    struct Case {
        const char* name;
        LD r, g, b; // linear Rec.709
    };
    const Case cases[] = {
        {"red", 1, 0, 0},
        {"orange", 1, 0.4L, 0.05L},
        {"skin", 0.6L, 0.33L, 0.22L},
        {"pale skin", 0.8L, 0.6L, 0.5L},
        {"dark skin", 0.12L, 0.06L, 0.035L},
        {"saturated orange", 1, 0.2L, 0},
        {"yellow", 1, 1, 0},
        {"green", 0, 1, 0},
        {"magenta", 1, 0, 1},
    };
    for (const Case& c : cases) {
        LD expected = skinRef(oklabRef(c.r, c.g, c.b));
        float got = skinWeight(rec709To2020(c.r, c.g, c.b));
        EXPECT_NEAR(got, double(expected), 2e-4) << "case: " << c.name;
        EXPECT_GE(got, 0.0f) << "case: " << c.name;
        EXPECT_LE(got, 1.0f) << "case: " << c.name;
    }
    EXPECT_GT(skinWeight(rec709To2020(0.6L, 0.33L, 0.22L)), 0.9f);
}

TEST(Skin, ZeroForBlackGreysAndFarHues) {
    for (float g : {0.0f, 1e-6f, 0.01f, 0.18f, 1.0f, 100.0f})
        EXPECT_EQ(skinWeight(V3{g, g, g}), 0.0f) << "case: grey " << g;
    // Colours of one lightness and chroma around the hue circle, built by
    // running OKLab backwards.
    const LD m1[3][3] = {{0.4122214708L, 0.5363325363L, 0.0514459929L},
                         {0.2119034982L, 0.6806995451L, 0.1073969566L},
                         {0.0883024619L, 0.2817188376L, 0.6299787005L}};
    const LD m2[3][3] = {{0.2104542553L, 0.793617785L, -0.0040720468L},
                         {1.9779984951L, -2.428592205L, 0.4505937099L},
                         {0.0259040371L, 0.7827717662L, -0.808675766L}};
    for (int hue = -180; hue < 180; hue += 3) {
        LD h = hue * 3.14159265358979323846L / 180, C = 0.1L;
        LD lms[3];
        solve3(m2, {0.6L, C * std::cos(h), C * std::sin(h)}, lms);
        for (LD& x : lms) x = x * x * x;
        LD rgb[3];
        solve3(m1, {lms[0], lms[1], lms[2]}, rgb);
        float got = skinWeight(rec709To2020(rgb[0], rgb[1], rgb[2]));
        int distance = std::abs(hue - 48) > 180 ? 360 - std::abs(hue - 48) : std::abs(hue - 48);
        LD expected = 1 - smoothRef(18, 48, std::fabs(LD(hue - 48)));
        if (distance > 49) {
            EXPECT_EQ(got, 0.0f) << "case: hue " << hue;
        } else {
            EXPECT_NEAR(got, double(expected), 2e-3) << "case: hue " << hue;
        }
    }
}

// ---- contribution ----

TEST(Contribution, BalancedAndAdditive) {
    Params balanced, additive;
    additive.mode = modeAdditive;
    const V3 source{0.5f, 0.25f, 0.125f}, gains{0.75f, 0.5f, 0.25f};
    // transported light equal to gain x own emission: no change at all
    V3 even{gains.x * source.x, gains.y * source.y, gains.z * source.z};
    V3 d = contribution(even, source, gains, balanced);
    EXPECT_TRUE(d.x == 0.0f && d.y == 0.0f && d.z == 0.0f);

    for (int i = 0; i <= 40; ++i) {
        float h = -0.5f + 0.05f * float(i);
        V3 halo{h, h * 0.5f, -h};
        Params full = balanced;
        full.coreProtect = 1.0f;
        for (V3 got : {contribution(halo, source, gains, full), contribution(halo, source, gains, additive)}) {
            EXPECT_GE(got.x, 0.0f) << "case: halo " << h;
            EXPECT_GE(got.y, 0.0f) << "case: halo " << h;
            EXPECT_GE(got.z, 0.0f) << "case: halo " << h;
        }
        V3 add = contribution(halo, source, gains, additive);
        EXPECT_EQ(add.x, std::max(h, 0.0f)) << "case: halo " << h;
        V3 bal = contribution(halo, source, gains, balanced);
        LD expected = (LD(std::max(h, 0.0f)) - LD(gains.x) * source.x) / (1 + LD(gains.x));
        if (expected < 0) expected *= 1 - LD(balanced.coreProtect);
        EXPECT_NEAR(bal.x, double(expected), 1e-6) << "case: halo " << h;
    }
    V3 nan = contribution(V3{kNaN, kNaN, kNaN}, source, gains, additive);
    EXPECT_TRUE(nan.x == 0.0f && nan.y == 0.0f && nan.z == 0.0f) << "non-finite transport counts as none";
}

// ---- composite ----

namespace {

struct Scene {
    Pixel original{0.6f, 0.35f, 0.2f, 0.8f};
    V3 halo{0.9f, 0.3f, -0.02f};
    V3 gains{0.8f, 0.4f, 0.05f};
    float destination = 1.0f;
    float u = 0.75f;
    float noise = 0.0f;
};

struct Outcome {
    Pixel linear;
    V3 source;
    Pixel out;
};

Outcome run(const Scene& s, const Params& p) {
    Outcome r;
    r.linear = analyze(s.original, p);
    r.source = emission(r.linear, p, 1.0f);
    r.out = composite(Finishing{s.original, r.linear, r.source, s.halo, s.gains, s.destination, s.u, s.noise}, p);
    return r;
}

// The composite rule in long double, with the final encoding done by
// fromLinear on the rounded linear value.
Pixel compositeRef(const Scene& s, const Outcome& r, const Params& p) {
    const Pixel& o = s.original;
    const LD lin[3] = {r.linear.r, r.linear.g, r.linear.b};
    const LD src[3] = {r.source.x, r.source.y, r.source.z};
    const LD halo[3] = {s.halo.x, s.halo.y, s.halo.z};
    const LD gain[3] = {s.gains.x, s.gains.y, s.gains.z};
    if (r.linear.a <= 1e-7f) return o;
    LD protect = 1;
    if (p.skinProtect > 0) {
        V3 back = fromRec2020(rgb(r.linear), encodingLinear709);
        protect = 1 - LD(p.skinProtect) * skinRef(oklabRef(back.x, back.y, back.z));
    }
    LD lum = 0.262700212L * lin[0] + 0.677998072L * lin[1] + 0.059301716L * lin[2];
    LD stops = std::log2(std::max(lum, 1e-12L) / 0.18L);
    protect *= 1 - LD(p.shadowProtect) * (1 - smoothRef(p.shadowStop - 1.0L, p.shadowStop + 1.0L, stops));
    LD d[3], v[3];
    for (int c = 0; c < 3; ++c) {
        LD h = std::max(halo[c], 0.0L);
        d[c] = p.mode == modeAdditive ? h : (h - gain[c] * src[c]) / (1 + gain[c]);
        if (p.mode == modeBalanced && d[c] < 0) d[c] *= 1 - LD(p.coreProtect);
        d[c] *= protect * s.destination;
        v[c] = lin[c] + d[c];
    }
    bool result = p.view == viewResult || p.view == viewCompare;
    if (result && p.grain > 0) {
        LD level = std::max(0.0L, 0.262700212L * v[0] + 0.677998072L * v[1] + 0.059301716L * v[2]);
        LD k = level > 0 ? 1 + s.noise * LD(p.grain) * 0.085L * std::sqrt(0.18L / (level + 0.18L)) * s.destination : 1;
        for (LD& x : v) x *= k;
    }
    if (p.view == viewCompare && s.u < p.split) return o;
    for (int c = 0; c < 3; ++c) {
        if (p.view == viewContribution) v[c] = std::max(d[c], 0.0L);
        if (p.view == viewSources) v[c] = src[c];
        if (p.view == viewDifference) v[c] = 0.18L + 5 * d[c];
        if (p.view == viewTransported) v[c] = halo[c];
    }
    V3 e = fromLinear(V3{float(v[0]), float(v[1]), float(v[2])}, p.space);
    LD out[3] = {e.x, e.y, e.z};
    const LD orig[3] = {o.r, o.g, o.b};
    for (int c = 0; c < 3; ++c) {
        if (p.premult == 1) out[c] *= r.linear.a;
        if (result) out[c] = orig[c] + (out[c] - orig[c]) * LD(p.mix);
    }
    return Pixel{float(out[0]), float(out[1]), float(out[2]), o.a};
}

} // namespace

TEST(Composite, ViewsAgainstLongDoubleReference) {
    struct Case {
        const char* name;
        View view;
        Encoding space;
        int premult;
        Mode mode = modeBalanced;
        float mix = 1.0f;
        float grain = 0.0f;
        float noise = 0.0f;
        float destination = 1.0f;
        float skin = 0.0f;
        float shadow = 0.0f;
        float coreProtect = 0.65f;
    };
    const Case cases[] = {
        {"result", viewResult, encodingLinear2020, 0},
        {"result premultiplied", viewResult, encodingLinear2020, 1},
        {"result additive", viewResult, encodingLinear2020, 0, modeAdditive},
        {"result no core protection", viewResult, encodingLinear2020, 0, modeBalanced, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f,
         0.0f, 0.0f},
        {"result mix 0.3", viewResult, encodingLinear2020, 0, modeBalanced, 0.3f},
        {"result mix 0.3 premultiplied", viewResult, encodingLinear2020, 1, modeBalanced, 0.3f},
        {"result grain", viewResult, encodingLinear2020, 0, modeBalanced, 1.0f, 0.5f, 0.7f},
        {"result grain negative noise", viewResult, encodingLinear2020, 1, modeBalanced, 1.0f, 1.0f, -1.2f},
        {"result grain noise 0", viewResult, encodingLinear2020, 0, modeBalanced, 1.0f, 0.5f, 0.0f},
        {"result destination 0.4 and grain", viewResult, encodingLinear2020, 0, modeAdditive, 1.0f, 0.5f, 0.9f, 0.4f},
        {"result skin protection", viewResult, encodingLinear2020, 0, modeAdditive, 1.0f, 0.0f, 0.0f, 1.0f, 0.5f},
        {"result shadow protection", viewResult, encodingLinear2020, 0, modeAdditive, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f,
         1.0f},
        {"result gamma 2.4", viewResult, encodingRec709, 0},
        {"result sRGB premultiplied grain", viewResult, encodingSrgb, 1, modeBalanced, 0.6f, 0.3f, 0.5f},
        {"result DaVinci Intermediate", viewResult, encodingDavinci, 0, modeAdditive},
        {"result ACEScct", viewResult, encodingAcescct, 0},
        {"positive contribution", viewContribution, encodingLinear2020, 0},
        {"positive contribution ignores mix and grain", viewContribution, encodingLinear2020, 1, modeBalanced, 0.3f,
         0.5f, 0.7f},
        {"positive contribution gamma 2.4", viewContribution, encodingRec709, 0},
        {"selected sources", viewSources, encodingLinear2020, 0},
        {"selected sources premultiplied", viewSources, encodingRec709, 1, modeBalanced, 0.2f},
        {"difference", viewDifference, encodingLinear2020, 0},
        {"difference premultiplied gamma 2.4", viewDifference, encodingRec709, 1},
        {"difference destination 0", viewDifference, encodingLinear2020, 0, modeBalanced, 1.0f, 0.0f, 0.0f, 0.0f},
        {"compare right", viewCompare, encodingLinear2020, 0, modeBalanced, 1.0f, 0.5f, 0.7f},
        {"compare right premultiplied mix", viewCompare, encodingAcescct, 1, modeAdditive, 0.5f},
        {"transported", viewTransported, encodingLinear2020, 0},
        {"transported premultiplied sRGB", viewTransported, encodingSrgb, 1, modeBalanced, 0.1f},
    };
    for (const Case& c : cases) {
        Params p;
        p.view = c.view;
        p.space = c.space;
        p.premult = c.premult;
        p.mode = c.mode;
        p.mix = c.mix;
        p.grain = c.grain;
        p.skinProtect = c.skin;
        p.shadowProtect = c.shadow;
        p.shadowStop = 0.5f;
        p.coreProtect = c.coreProtect;
        Scene s;
        s.noise = c.noise;
        s.destination = c.destination;
        Outcome r = run(s, p);
        Pixel expected = compositeRef(s, r, p);
        const float got[4] = {r.out.r, r.out.g, r.out.b, r.out.a};
        const float want[4] = {expected.r, expected.g, expected.b, expected.a};
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(got[k], want[k], 2e-5f * std::max(1.0f, std::fabs(want[k])))
                << "case: " << c.name << " channel " << k << " got " << show(r.out) << " want " << show(expected);
        EXPECT_FALSE(sameBits(r.out, s.original)) << "case: " << c.name << " should change the pixel";
    }
}

namespace {

// A situation in which the finished pixel must be the source pixel to the
// bit, over every listed encoding, view and premultiplication.
struct Untouched {
    const char* name;
    std::vector<Pixel> originals;
    std::vector<Encoding> encodings;
    std::vector<View> views;
    std::vector<int> premults;
    void (*edit)(Params&);
    V3 halo;
    // what reaches the pixel, with the case's halo
    Finishing (*light)(Pixel original, Pixel linear, const Params& p, V3 halo);
    bool throughFinishPixel = false; // else composite alone
};

Finishing balancedLight(Pixel original, Pixel linear, const Params& p, V3) {
    const V3 source = emission(linear, p, 1.0f), gains{0.75f, 0.5f, 0.25f};
    const V3 even{gains.x * source.x, gains.y * source.y, gains.z * source.z};
    return Finishing{original, linear, source, even, gains, 1.0f, 0.9f, 0.0f};
}

void noChange(Params& p) {
    p.mix = 0.7f;
    p.skinProtect = 0.5f;
}

void additiveWithGrain(Params& p) {
    p.mode = modeAdditive;
    p.grain = 0.5f;
}

const std::vector<Pixel> noChangeOriginals = {
    {0.61f, 0.33f, 0.2f, 1.0f}, {0.3f, 0.9f, -0.01f, 0.45f}, {3.1f, 0.02f, 0.7f, 1.7f}};
const std::vector<View> resultViews = {viewResult, viewCompare};

Finishing overflowLight(Pixel original, Pixel linear, const Params&, V3 halo) {
    return Finishing{original, linear, V3{0, 0, 0}, halo, V3{0, 0, 0}, 1.0f, 0.9f, 0.5f};
}

const Untouched untouchedCases[] = {
    {"full skin protection on a skin tone",
     {Scene{}.original},
     {encodingRec709},
     {viewResult},
     {0},
     [](Params& p) { p.skinProtect = 1.0f; },
     Scene{}.halo,
     [](Pixel original, Pixel linear, const Params& p, V3 halo) {
         const Scene s;
         return Finishing{original, linear, emission(linear, p, 1.0f), halo, s.gains, s.destination, s.u, s.noise};
     }},
    {"transparent",
     {{0.3f, -0.2f, 5.0f, 0.0f}, {0.3f, 0.2f, 0.1f, 1e-7f}, {0.3f, 0.2f, 0.1f, -2.0f}},
     {encodingRec709},
     listOf(allViews),
     {0, 1},
     [](Params& p) {
         p.grain = 1.0f;
         p.mode = modeAdditive;
     },
     {50, 50, 50},
     [](Pixel original, Pixel linear, const Params&, V3 halo) {
         return Finishing{original, linear, V3{1, 1, 1}, halo, V3{1, 1, 1}, 1.0f, 0.9f, 0.8f};
     }},
    // Balanced light that exactly replaces what the pixel gives away, and a
    // destination matte of 0: both mean d == 0, so no re-encoding happens.
    {"balanced", noChangeOriginals, listOf(allEncodings), resultViews, {0, 1}, noChange, {}, balancedLight},
    {"destination 0",
     noChangeOriginals,
     listOf(allEncodings),
     resultViews,
     {0, 1},
     noChange,
     {4, 4, 4},
     [](Pixel original, Pixel linear, const Params& p, V3 halo) {
         Finishing f = balancedLight(original, linear, p, halo);
         f.halo = halo;
         f.destination = 0.0f;
         return f;
     }},
    // A non-finite encoded result falls back to the source.
    {"linear overflow",
     {{3e38f, 3e38f, 3e38f, 1.0f}},
     {encodingLinear2020},
     {viewResult},
     {0},
     additiveWithGrain,
     {3e38f, 3e38f, 3e38f},
     overflowLight},
    {"difference overflow",
     {{0.5f, 0.5f, 0.5f, 1.0f}},
     {encodingLinear709},
     {viewDifference},
     {0},
     additiveWithGrain,
     {1e38f, 0, 0},
     overflowLight},
    {"transported overflow",
     {{0.5f, 0.5f, 0.5f, 1.0f}},
     {encodingLinear709},
     {viewTransported},
     {0},
     additiveWithGrain,
     {3e38f, 0, 0},
     overflowLight},
    // The finishing rule keeps the source where the destination matte is 0,
    // even where the source is not finite.
    {"finishing, destination 0",
     {{0.6f, 0.35f, 0.2f, 0.8f}, {kNaN, 0.35f, 0.2f, 0.8f}},
     {encodingSrgb},
     resultViews,
     {0},
     [](Params& p) { p.grain = 0.5f; },
     {0.5f, 0.2f, 0.1f},
     [](Pixel original, Pixel linear, const Params& p, V3 halo) {
         return Finishing{original, linear, emission(linear, p, 1.0f), halo, V3{1, 1, 1}, 0.0f, 0.9f, 0.7f};
     },
     true},
};

} // namespace

TEST(Composite, ReturnsTheOriginalBitForBit) {
    ASSERT_EQ(skinWeight(rgb(analyze(Scene{}.original, Params{}))), 1.0f) << "the scene pixel is a warm skin tone";
    for (const Untouched& c : untouchedCases)
        for (Encoding encoding : c.encodings)
            for (View view : c.views)
                for (int premult : c.premults)
                    for (const Pixel& original : c.originals) {
                        Params p;
                        p.space = encoding;
                        p.view = view;
                        p.premult = premult;
                        c.edit(p);
                        const Finishing f = c.light(original, analyze(original, p), p, c.halo);
                        const Pixel got = c.throughFinishPixel ? finishPixel(f, p) : composite(f, p);
                        EXPECT_TRUE(sameBits(got, original))
                            << "case: " << c.name << ", " << nameOf(encoding) << ", view " << nameOf(view)
                            << ", premult " << premult << " " << show(original) << " -> " << show(got);
                    }
}

TEST(Composite, NonFiniteSourceBecomesZero) {
    for (int channel = 0; channel < 4; ++channel) {
        for (float bad : {kNaN, kInf, -kInf}) {
            float c[4] = {0.5f, 0.5f, 0.5f, 1.0f};
            c[channel] = bad;
            const Pixel original{c[0], c[1], c[2], c[3]};
            for (View view : allViews) {
                Params p = withView(view);
                Pixel linear = analyze(original, p);
                Pixel got = composite(
                    Finishing{original, linear, V3{0, 0, 0}, V3{0.1f, 0.1f, 0.1f}, V3{1, 1, 1}, 1.0f, 0.9f, 0.0f}, p);
                EXPECT_TRUE(sameBits(got, Pixel{0, 0, 0, 0})) << "case: channel " << channel << " value " << bad
                                                              << " view " << nameOf(view) << " -> " << show(got);
            }
        }
    }
}

// A finite source pixel never becomes infinite, however close to the float
// limit it is: the mix with the source must not overflow either.
TEST(Composite, FiniteSourceGivesFiniteOutput) {
    const float big = std::numeric_limits<float>::max();
    const float values[] = {big, -big, 1e38f, -3e38f, 0.5f};
    for (Encoding space : linearEncodings)
        for (View view : allViews)
            for (float mix : {1.0f, 0.5f})
                for (int premult : {0, 1})
                    for (float r : values)
                        for (float g : {-big, 0.25f}) {
                            Params p;
                            p.space = space;
                            p.view = view;
                            p.mix = mix;
                            p.premult = premult;
                            p.mode = modeAdditive;
                            p.split = 0.0f;
                            const Pixel original{r, g, 0.5f, premult ? 0.5f : 1.0f};
                            const Pixel linear = analyze(original, p);
                            for (float halo : {0.0f, 3e38f}) {
                                const Pixel got =
                                    composite(Finishing{original, linear, V3{halo, 0, 0}, V3{halo, halo, 0},
                                                        V3{0.1f, 0.1f, 0.1f}, 1.0f, 0.5f, 0.0f},
                                              p);
                                EXPECT_TRUE(finite4(got))
                                    << nameOf(space) << ", view " << nameOf(view) << " mix " << mix << " premult "
                                    << premult << " " << show(original) << " halo " << halo << " -> " << show(got);
                            }
                        }
}

TEST(Composite, DiagnosticViewsIgnoreMixAndGrain) {
    Scene s;
    for (View view : {viewContribution, viewSources, viewDifference, viewTransported}) {
        Params plain = withView(view);
        Params varied = plain;
        varied.mix = 0.25f;
        varied.grain = 1.0f;
        s.noise = 0.9f;
        Pixel a = run(s, plain).out, b = run(s, varied).out;
        EXPECT_TRUE(sameBits(a, b)) << "case: view " << nameOf(view) << " " << show(a) << " vs " << show(b);
    }
}

TEST(Composite, AlphaPassesUnclampedAndDifferenceShowsGrey) {
    Params p = withView(viewDifference);
    p.space = encodingRec709;
    const Pixel original{0.4f, 0.3f, 0.2f, 1.5f};
    Pixel linear = analyze(original, p);
    Pixel got = composite(Finishing{original, linear, V3{0, 0, 0}, V3{0, 0, 0}, V3{0, 0, 0}, 1.0f, 0.5f, 0.0f}, p);
    float grey = encode(0.18f, encodingRec709);
    EXPECT_EQ(got.a, 1.5f);
    EXPECT_NEAR(got.r, grey, 1e-6f);
    EXPECT_NEAR(got.g, grey, 1e-6f);
    EXPECT_NEAR(got.b, grey, 1e-6f);
    p.premult = 1;
    const Pixel half{0.2f, 0.15f, 0.1f, 0.5f};
    got = composite(Finishing{half, analyze(half, p), V3{0, 0, 0}, V3{0, 0, 0}, V3{0, 0, 0}, 1.0f, 0.5f, 0.0f}, p);
    EXPECT_NEAR(got.g, grey * 0.5f, 1e-6f);
    EXPECT_EQ(got.a, 0.5f);
}

// ---- finishing rule ----

TEST(Finish, CompareSplitsAtPixelCentres) {
    const int x1 = 10, width = 4; // centres at u = 0.125, 0.375, 0.625, 0.875
    EXPECT_EQ(framePosition(11, x1, width), 0.375f);
    struct Case {
        float split;
        bool result[4];
    };
    const Case cases[] = {{0.0f, {true, true, true, true}},
                          {1.0f, {false, false, false, false}},
                          {0.375f, {false, true, true, true}},
                          {0.5f, {false, false, true, true}}};
    for (const Case& c : cases) {
        for (int i = 0; i < width; ++i) {
            Scene s;
            s.u = framePosition(x1 + i, x1, width);
            s.noise = 0.4f;
            Params compare = withView(viewCompare), result = withView(viewResult);
            compare.split = result.split = c.split;
            compare.grain = result.grain = 0.5f;
            Pixel got = run(s, compare).out;
            Pixel want = c.result[i] ? run(s, result).out : s.original;
            EXPECT_TRUE(sameBits(got, want)) << "case: split " << c.split << " column " << i << " " << show(got);
        }
    }
}

// Result and compare keep the source there: see ReturnsTheOriginalBitForBit.
TEST(Finish, DestinationZeroStillProcessesDiagnosticViews) {
    const Pixel originals[] = {{0.6f, 0.35f, 0.2f, 0.8f}, {kNaN, 0.35f, 0.2f, 0.8f}};
    for (const Pixel& original : originals) {
        for (View view : allViews) {
            Params p = withView(view);
            p.grain = 0.5f;
            p.space = encodingSrgb;
            if (isResultView(p)) continue;
            Pixel linear = analyze(original, p);
            V3 source = emission(linear, p, 1.0f);
            const Finishing f{original, linear, source, V3{0.5f, 0.2f, 0.1f}, V3{1, 1, 1}, 0.0f, 0.9f, 0.7f};
            Pixel got = finishPixel(f, p);
            if (std::isnan(original.r)) {
                EXPECT_TRUE(sameBits(got, Pixel{0, 0, 0, 0})) << "case: view " << nameOf(view);
            } else {
                EXPECT_TRUE(sameBits(got, composite(f, p))) << "case: view " << nameOf(view);
                EXPECT_FALSE(sameBits(got, original)) << "case: view " << nameOf(view) << " still processes";
            }
        }
    }
}

TEST(Finish, GrainIsNeededOnlyWhereItShows) {
    struct Case {
        const char* name;
        View view;
        float grain;
        Pixel original;
        float u;
        bool needed;
    };
    const Pixel ok{0.5f, 0.5f, 0.5f, 1.0f};
    const Case cases[] = {
        {"result", viewResult, 0.3f, ok, 0.1f, true},
        {"grain 0", viewResult, 0.0f, ok, 0.1f, false},
        {"diagnostic view", viewContribution, 0.3f, ok, 0.9f, false},
        {"transported view", viewTransported, 0.3f, ok, 0.9f, false},
        {"transparent", viewResult, 0.3f, {0.5f, 0.5f, 0.5f, 1e-7f}, 0.9f, false},
        {"NaN source", viewResult, 0.3f, {0.5f, kNaN, 0.5f, 1.0f}, 0.9f, false},
        {"compare left", viewCompare, 0.3f, ok, 0.49f, false},
        {"compare at split", viewCompare, 0.3f, ok, 0.5f, true},
    };
    for (const Case& c : cases) {
        Params p = withView(c.view);
        p.grain = c.grain;
        EXPECT_EQ(needsGrain(c.original, analyze(c.original, p), c.u, p), c.needed) << "case: " << c.name;
    }
}
