// Engine records and their guards: validate, sanitize, isIdentity.
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

using brenit::Image;
using brenit::Params;

TEST(Records, ParamsDefaultsAndLayout) {
    const Params p;
    EXPECT_EQ(sizeof(Params), 140u);
    EXPECT_EQ(p.quality, brenit::qualityHigh);
    EXPECT_EQ(p.amount, 0.65f);
    EXPECT_EQ(p.blueResponse, 0.012f);
    EXPECT_EQ(p.shadowStop, -5.0f);
    EXPECT_EQ(p.grainSeed, 17);
    EXPECT_EQ(p.grainAnimate, 1);
    EXPECT_EQ(p.grainFrame, 0u);
}

TEST(Records, Validate) {
    static float pixels[4];
    struct Case {
        const char* label;
        Image image;
        bool ok;
    };
    const std::int64_t wide = 32768;
    const Case cases[] = {
        {"packed RGBA", {pixels, {0, 0, 8, 4}, 8 * 16, 4}, true},
        {"32768 wide", {pixels, {0, 0, 32768, 1}, wide * 16, 4}, true},
        {"32769 wide", {pixels, {0, 0, 32769, 1}, (wide + 1) * 16, 4}, false},
        {"zero width", {pixels, {5, 0, 5, 4}, 64, 4}, false},
        {"zero height", {pixels, {0, 3, 4, 3}, 64, 4}, false},
        {"reversed", {pixels, {4, 0, 0, 4}, 64, 4}, false},
        {"null data", {nullptr, {0, 0, 4, 4}, 64, 4}, false},
        {"negative stride covering a row", {pixels, {0, 0, 4, 4}, -64, 4}, true},
        {"stride one float short", {pixels, {0, 0, 4, 4}, 60, 4}, false},
        {"negative stride one float short", {pixels, {0, 0, 4, 4}, -60, 4}, false},
        {"stride not a multiple of 4", {pixels, {0, 0, 4, 4}, 66, 4}, false},
        {"padded stride", {pixels, {0, 0, 4, 4}, 80, 4}, true},
        {"one component", {pixels, {0, 0, 4, 4}, 16, 1}, true},
        {"three components", {pixels, {0, 0, 4, 4}, 48, 3}, false},
        {"most negative stride", {pixels, {0, 0, 4, 4}, std::numeric_limits<std::int64_t>::min(), 4}, false},
        {"far coordinates", {pixels, {-2000000000, 0, -1999999996, 1}, 64, 4}, true},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(brenit::validate(c.image)) << c.label;
            continue;
        }
        try {
            brenit::validate(c.image);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported or invalid float image layout") << c.label;
        }
    }
}

TEST(Records, Sanitize) {
    struct Case {
        const char* label;
        void (*bend)(Params&);
        bool (*check)(const Params&);
    };
    const Case cases[] = {
        {"NaN amount", [](Params& p) { p.amount = NAN; }, [](const Params& p) { return p.amount == 0.65f; }},
        {"infinite amount", [](Params& p) { p.amount = INFINITY; }, [](const Params& p) { return p.amount == 0.65f; }},
        {"amount 5", [](Params& p) { p.amount = 5.0f; }, [](const Params& p) { return p.amount == 4.0f; }},
        {"coreRadius 0", [](Params& p) { p.coreRadius = 0.0f; }, [](const Params& p) { return p.coreRadius == 0.25f; }},
        {"shadowStop -20", [](Params& p) { p.shadowStop = -20.0f; },
         [](const Params& p) { return p.shadowStop == -12.0f; }},
        {"grainSeed -3", [](Params& p) { p.grainSeed = -3; }, [](const Params& p) { return p.grainSeed == 0; }},
        {"grainSeed huge", [](Params& p) { p.grainSeed = 2000000; },
         [](const Params& p) { return p.grainSeed == 1000000; }},
        {"premult -1", [](Params& p) { p.premult = -1; }, [](const Params& p) { return p.premult == 1; }},
        {"mode -1", [](Params& p) { p.mode = -1; }, [](const Params& p) { return p.mode == brenit::modeBalanced; }},
        {"boundary 7", [](Params& p) { p.boundary = 7; },
         [](const Params& p) { return p.boundary == brenit::boundaryBlack; }},
        {"view 9", [](Params& p) { p.view = 9; }, [](const Params& p) { return p.view == brenit::viewTransported; }},
        {"space Auto, never settled", [](Params& p) { p.space = brenit::encodingAuto; },
         [](const Params& p) { return p.space == brenit::encodingLinear2020; }},
        {"quality -2", [](Params& p) { p.quality = -2; },
         [](const Params& p) { return p.quality == brenit::qualityDraft; }},
        {"grainAnimate 5", [](Params& p) { p.grainAnimate = 5; }, [](const Params& p) { return p.grainAnimate == 1; }},
        {"grainFrame untouched", [](Params& p) { p.grainFrame = 4294967295u; },
         [](const Params& p) { return p.grainFrame == 4294967295u; }},
        {"negative size", [](Params& p) { p.size = -1.0f; }, [](const Params& p) { return p.size == 0.1f; }},
        {"NaN mix", [](Params& p) { p.mix = NAN; }, [](const Params& p) { return p.mix == 1.0f; }},
    };
    for (const Case& c : cases) {
        Params p;
        c.bend(p);
        EXPECT_TRUE(c.check(brenit::sanitize(p))) << c.label;
    }
    // Every field of a default record is already in range.
    const Params d;
    const Params s = brenit::sanitize(d);
    EXPECT_EQ(std::memcmp(&d, &s, sizeof(Params)), 0);
}

TEST(Records, IsIdentity) {
    struct Case {
        int view;
        float mix, amount, bloom, grain;
        bool identity;
    };
    const Case cases[] = {
        {0, 0.0f, 0.65f, 1.0f, 0.5f, true},  {4, 0.0f, 2.0f, 0.0f, 0.0f, true},  {4, 1.0f, 0.0f, 0.0f, 0.0f, true},
        {0, 1.0f, 0.0f, 0.0f, 0.0f, true},   {0, 1.0f, 0.0f, 0.1f, 0.0f, false}, {0, 1.0f, 0.0f, 0.0f, 0.1f, false},
        {0, 0.5f, 0.65f, 0.0f, 0.0f, false}, {1, 0.0f, 0.0f, 0.0f, 0.0f, false}, {3, 0.0f, 0.0f, 0.0f, 0.0f, false},
        {5, 1.0f, 0.0f, 0.0f, 0.0f, false},
    };
    for (const Case& c : cases) {
        Params p;
        p.view = c.view;
        p.mix = c.mix;
        p.amount = c.amount;
        p.bloom = c.bloom;
        p.grain = c.grain;
        EXPECT_EQ(brenit::isIdentity(p), c.identity) << "view " << c.view << " mix " << c.mix << " amount " << c.amount
                                                     << " bloom " << c.bloom << " grain " << c.grain;
    }
}

TEST(Records, FrameSeed) {
    struct Case {
        double time;
        std::uint32_t seed;
    };
    const Case cases[] = {{NAN, 0},
                          {INFINITY, 0},
                          {-INFINITY, 0},
                          {12.9, 12},
                          {-1.0, 4294967295u},
                          {-0.5, 4294967295u},
                          {4294967296.0 + 5, 5},
                          {-4294967296.0, 0},
                          {1e300, 0}};
    for (const Case& c : cases) EXPECT_EQ(brenit::frameSeed(c.time), c.seed) << c.time;
}

} // namespace
