// Linked into every test program that drives a plug-in through host/: a test
// after which the host reported an image or a block of image memory that the
// plug-in never gave back fails, with the host's report.
#include "host/Host.h"

#include <gtest/gtest.h>

namespace {

class LeakCheck : public testing::EmptyTestEventListener {
    // Reports from before the first test (static set-up) belong to none.
    void OnTestStart(const testing::TestInfo&) override {
        for (const std::string& report : brenit::host::takeLeakReports())
            ADD_FAILURE() << "before this test: " << report;
    }
    // Runs before the result printer's OnTestEnd (listeners end in reverse
    // order), so the failure counts for the test that just ran.
    void OnTestEnd(const testing::TestInfo&) override {
        for (const std::string& report : brenit::host::takeLeakReports()) ADD_FAILURE() << report;
    }
};

struct Install {
    Install() { testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck); }
} install;

} // namespace
