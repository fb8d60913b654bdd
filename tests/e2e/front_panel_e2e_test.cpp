// hfamp-sim's front panel from outside: keys pressed on the simulated panel
// and the front-panel controller's switch-off.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";

TEST(SimulatorFrontPanel, PowerOffFromTheKeysCutsThePower) {
    TempDir dir;
    // Long key 1 opens the bank page, where a long key 1 asks to switch off;
    // the controller then removes the power long before --for runs out.
    ProcessResult r = RunProcess({kSim, "--config", dir.file("settings"), "--press", "1@6+1", "--press",
                                  "1@9+1", "--for", "60", "--quick-start"},
                                 120000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_NE(r.output.find("hfamp-sim: key 1 down"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("SHUT DOWN> SEND TINY CMD"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("hfamp-sim: the front panel switched the power off"), std::string::npos) << r.output;
    // A power cut: the program's own shutdown never ran.
    EXPECT_EQ(r.output.find("GPIO operations end"), std::string::npos) << r.output;
}

TEST(SimulatorFrontPanel, BadKeyPressOptionsAreRefused) {
    for (const char* bad : {"7@1", "1", "1@", "1@x", "1@2+", "1@2+-1", "12@3"}) {
        SCOPED_TRACE(bad);
        ProcessResult r = RunProcess({kSim, "--config", "/tmp", "--press", bad}, 10000);
        EXPECT_NE(r.exitStatus, 0);
    }
}

}  // namespace
}  // namespace hfamp::test
