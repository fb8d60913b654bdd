// The maker's transceiver as the frequency source (the bank's interface
// line "!Quv"): the simulator's transceiver streams its blocks, the unit
// follows its frequency, and the board is told the band's commands.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";

TEST(SimulatorTransceiver, TheUnitFollowsItsFrequency) {
    TempDir dir;
    ASSERT_TRUE(
        dir.copyIn(std::string(HFAMP_SOURCE_DIR) + "/sim/examples/transceiver/antenna.txt", "antenna.txt"));
    ProcessResult r = RunProcess(
        {kSim, "--config", dir.path(), "--radio-freq", "7100000", "--trace-board", "--for", "10", "--quick-start"},
        120000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.output.find("transceiver on /dev/pts/"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Init Serial Port /dev/KEVOSER"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("OK works->serFD="), std::string::npos) << r.output;
    const auto fa = r.output.find("board <- FA00007100000;");
    ASSERT_NE(fa, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("board <- AB0;", fa), std::string::npos);
    // It never went silent, and the thread was joined at the end.
    EXPECT_EQ(r.output.find("err:8\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Communicator joined Serial end"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace hfamp::test
