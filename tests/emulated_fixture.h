// The fixture of every test on the emulated GPU.
#pragma once

#include "metal/emulator/Emulator.h"

#include <gtest/gtest.h>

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

} // namespace brenit::test
