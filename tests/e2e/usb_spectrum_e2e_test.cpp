// hfamp-sim in remote mode: the USB spectrum reader finds the simulated
// transceiver's I/Q device, and a client that chooses the USB spectrum
// gets it, with the band's station where the radio's tuning puts it, and
// no remote-USB alarm.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "test_support.h"
#include "ws_test_client.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
constexpr const char* kPassphrase = "Ue5rT9wq";

TEST(UsbSpectrumE2E, RemoteModeServesTheUsbSpectrumOfTheSimulatedTransceiver) {
    TempDir dir;
    const int port = FreeTcpPort(5309);
    ASSERT_NE(port, 0);
    ::mkdir(dir.file("settings").c_str(), 0755);
    dir.write("settings/setup.txt", std::string("Passphrase: ") + kPassphrase + "\nTcpPort: " +
                                        std::to_string(port) + "\nLocalRemote: 1\n");
    BackgroundProcess sim({kSim, "--config", dir.file("settings"), "--radio-freq", "14070000", "--for", "90",
                           "--quick-start"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.waitForOutput("SYN transfer starting", 60000)) << sim.output();
    ASSERT_TRUE(sim.waitForOutput("Listening on port " + std::to_string(port), 20000)) << sim.output();

    WsTestClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_NE(c.handshake(15000).find("101 Switching Protocols"), std::string::npos) << sim.output();
    ASSERT_TRUE(c.sendRaw(WsTestClient::Text(kPassphrase)));
    ASSERT_TRUE(c.readFrameOf("ST", 5000).has_value()) << sim.output();
    ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("ST", "KEVOFT01")));

    // The serial link's spectra may still be on their way; then the USB ones.
    std::optional<std::vector<std::uint8_t>> s;
    ASSERT_TRUE(WaitFor(
        [&] {
            s = ReadSpectrum(c, 2000);
            return s && s->size() == 854;
        },
        10000))
        << sim.output();
    // 14.074 MHz, 4 kHz above the radio: 93.75 Hz a byte from the centre at 427.
    const int peak = static_cast<int>(std::max_element(s->begin(), s->end()) - s->begin());
    EXPECT_NEAR(peak, 448, 1);

    // No remote-USB alarm: the status record's alarm byte is not its code + 1.
    auto status = c.readFrameOf("ST", 3000);
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->data.size(), 58u);
    EXPECT_NE(status->data[42], 5 + 1) << "ERR_REMOTE_USB";
    EXPECT_EQ(sim.output().find("kevo-comms Operations end"), std::string::npos) << sim.output();
    c.close();
    sim.stop();
}

}  // namespace
}  // namespace hfamp::test
