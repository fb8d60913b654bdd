// The live front panel keys the simulated transceiver: with the transceiver
// as the frequency source and automatic tuning on, switching its transmit
// on from the page makes the unit tune a mismatched antenna by itself and
// store the tune, then release the transceiver.
#include <gtest/gtest.h>


#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "panel_client.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";

TEST(LiveTransmitTune, TransmitOnThePageStartsATuneThatIsStored) {
    TempDir dir;
    ASSERT_TRUE(
        dir.copyIn(std::string(HFAMP_SOURCE_DIR) + "/sim/examples/transceiver/antenna.txt", "antenna.txt"));
    dir.write("setup.txt", std::string("AutoTuneMode: 1\nPassphrase: ") + kPanelPassphrase + "\n");

    BackgroundProcess sim(
        {kSim, "--config", dir.path(), "--load", "12.5", "--http", "0", "--for", "150", "--quick-start"});
    ASSERT_TRUE(sim.started());
    const int panelPort = WebPanelPort(sim);
    ASSERT_GT(panelPort, 0) << sim.output();
    PanelClient client(panelPort, dir.path());
    ASSERT_EQ(client.login(), 200) << sim.output();
    auto world = [&] {
        auto r = client.get("/world");
        return r && r->status == 200 ? r->body : std::string{};
    };

    // The unit follows the transceiver onto 20 m and sets its drive from
    // the band row ("TQ5000;"); the page shows the transceiver's setting.
    ASSERT_TRUE(sim.waitForOutput("GO ANTENNA TAB :  5000", 60000)) << sim.output();
    ASSERT_TRUE(WaitFor([&] { return world().find("\"drive\":5.0,") != std::string::npos; },
                        10000, 50))
        << world();
    EXPECT_FALSE(dir.exists("atu_ant1.txt"));

    auto r = client.post("/world", "transmit=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(sim.waitForOutput("START AUTO TUNE", 10000)) << sim.output();

    // One stored tune for 14.070 MHz (tune index 3117), then "RX;": the
    // transceiver receives again and the board has no drive.
    ASSERT_TRUE(WaitFor([&] { return !dir.read("atu_ant1.txt").empty(); }, 90000, 100)) << sim.output();
    const auto lines = SplitLines(dir.read("atu_ant1.txt"));
    ASSERT_EQ(lines.size(), 1u) << dir.read("atu_ant1.txt");
    EXPECT_EQ(lines[0].rfind("3117 14070000 1 ", 0), 0u) << lines[0];
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string w = world();
            return w.find("\"transmit\":false") != std::string::npos && w.find("\"inputW\":0.0,") != std::string::npos;
        },
        10000, 50))
        << world();
    EXPECT_EQ(sim.output().find("ERRORE MAX TUNE"), std::string::npos);
}

}  // namespace
}  // namespace hfamp::test
