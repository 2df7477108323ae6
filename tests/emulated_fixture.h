// The fixture of every test on the emulated GPU.
#pragma once

#include "metal/emulator/Emulator.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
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

} // namespace brenit::test
