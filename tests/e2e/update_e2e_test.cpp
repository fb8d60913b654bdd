// hfamp-sim's maintenance from outside: the remote service and a software
// update in service mode started with the soft keys, the update script's
// error reported, and the start-up markers deleted 30 s after start.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SimulatorUpdate, ServiceModeUpdateFromTheKeysReportsTheScriptsError) {
    TempDir dir;
    // SET; up four times to "Remote Service"; ENTER, +, ENTER (the shell);
    // down to "Software Update (UI)"; ENTER, + (selected), ENTER (the update).
    ProcessResult r = RunProcess({kSim, "--config", dir.file("settings"), "--update-result", "error",
                                  "--press", "5@6", "--press", "3@7", "--press", "3@8", "--press", "3@9",
                                  "--press", "3@10", "--press", "6@11", "--press", "5@12", "--press", "6@13",
                                  "--press", "4@15", "--press", "6@16", "--press", "5@17", "--press", "6@18",
                                  "--for", "37", "--quick-start"},
                                 150000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_NE(r.output.find("launching ssh"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Start REMOTE SRV"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("!!!!!!!!!!!!!!!!!!!Start SERVICE AGG UI..."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("!!!!!!!!!!!!!!!!!!!AGG SW SERVICE end: exit 17"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Wait 5s to exit"), std::string::npos) << r.output;
    // The markers are deleted by the shell's launch, by selecting the update,
    // by the update itself and, 30 s after the start-up screens, by AggFw.
    EXPECT_EQ(Count(r.output, "END AGG FW 0.."), 4u) << r.output;
}

TEST(SimulatorUpdate, BadUpdateResultOptionIsRefused) {
    ProcessResult r = RunProcess({kSim, "--config", "/tmp", "--update-result", "maybe"}, 10000);
    EXPECT_NE(r.exitStatus, 0);
    r = RunProcess({kSim, "--help"}, 10000);
    EXPECT_NE(r.output.find("--update-result ok|error|none"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace hfamp::test
