// The fixture of every test on the emulated GPU.
#pragma once

#include "engine/Grain.h"
#include "metal/emulator/Emulator.h"
#include "model_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

namespace brenit::test {

// Starts from the default device; every test leaves no fault unexamined and
// no object alive.
class Emulated : public ::testing::Test {
protected:
    void SetUp() override { emu::configure({}); }
    void TearDown() override {
        EXPECT_EQ(emu::takeFaults(), std::vector<std::string>{});
        EXPECT_EQ(emu::liveObjects(), std::vector<std::string>{});
    }
};

// The live objects but those of the kinds a process keeps on purpose.
inline std::vector<std::string> liveObjectsBut(std::initializer_list<const char*> keptKinds) {
    std::vector<std::string> live;
    for (const std::string& line : emu::liveObjects())
        if (std::none_of(keptKinds.begin(), keptKinds.end(),
                         [&](const char* kind) { return line.rfind(kind, 0) == 0; }))
            live.push_back(line);
    return live;
}

// The text of what run throws: "bad_alloc" for std::bad_alloc, empty when it
// returns.
inline std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// How far a GPU output value may be from the CPU engine's `cpu` where grain
// is computed per pixel: the CPU's row noise is within rowGrainBound of the
// GPU's grainAt, a noise change scales linear light by at most grain * 0.085
// times itself, and no encoding turns a relative change of linear light into
// more than that relative change of the encoded value plus as much absolute.
// Twice that, and a few ulps for the last roundings, plus the model bound
// of the CPU's row curves.
inline double grainParity(float cpu, const Params& params, float dx) {
    return (std::abs(double(cpu)) + 1.0) * (2.0 * params.grain * 0.085 * grain::rowGrainBound(dx) + 0x1p-20) +
           modelBound * std::max(1.0, std::abs(double(cpu)));
}

} // namespace brenit::test
