// hfamp-sim in remote mode: the readiness check finds the simulated
// transceiver on USB, its CAT port and its codec, and a client's CAT text
// reaches the transceiver, whose answer comes back as a "CA" frame.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "test_support.h"
#include "ws_test_client.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
constexpr const char* kPassphrase = "Cq4tW8e";

int FreePort() { return FreeTcpPort(4219); }

TEST(CatRemoteE2E, TheClientsCatTextReachesTheTransceiverAndItsAnswerComesBack) {
    TempDir dir;
    const int port = FreePort();
    ASSERT_NE(port, 0);
    ::mkdir(dir.file("settings").c_str(), 0755);
    dir.write("settings/setup.txt", std::string("Passphrase: ") + kPassphrase + "\nTcpPort: " +
                                        std::to_string(port) + "\nLocalRemote: 1\n");
    BackgroundProcess sim(
        {kSim, "--config", dir.file("settings"), "--radio-freq", "14200000", "--trace-cat", "--for", "120",
         "--quick-start"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.waitForOutput("Remote GO!", 60000)) << sim.output();
    // The CAT thread searches again once it runs.
    ASSERT_TRUE(sim.waitForOutput("OK works->catFD=", 20000)) << sim.output();
    ASSERT_TRUE(sim.waitForOutput("Listening on port " + std::to_string(port), 20000)) << sim.output();
    // The simulated installation's IDs were written with the new settings.
    const std::string setup = dir.read("settings/setup.txt");
    EXPECT_NE(setup.find("HxrUsbVendor: f0f0\n"), std::string::npos) << setup;
    EXPECT_NE(setup.find("HxrUsbQuv: 0001\n"), std::string::npos) << setup;

    WsTestClient c;
    ASSERT_TRUE(c.connect(port));
    ASSERT_NE(c.handshake(15000).find("101 Switching Protocols"), std::string::npos) << sim.output();
    ASSERT_TRUE(c.sendRaw(WsTestClient::Text(kPassphrase)));
    ASSERT_TRUE(c.readFrameOf("ST", 5000).has_value()) << sim.output();

    ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("CA", "FA;")));
    auto answer = c.readFrameOf("CA", 5000);
    ASSERT_TRUE(answer.has_value()) << sim.output();
    EXPECT_EQ(std::string(answer->data.begin(), answer->data.end()), "FA00014200000;");

    ASSERT_TRUE(c.sendRaw(WsTestClient::Binary("CA", "MD;IF;")));
    std::string texts;
    EXPECT_TRUE(WaitFor(
        [&] {
            if (auto f = c.readFrameOf("CA", 200)) texts.append(f->data.begin(), f->data.end());
            return texts.size() >= 4 + 15;
        },
        5000));
    EXPECT_EQ(texts, "MD1;IF000142000000;");

    // Morse from the client, each event sent as it happens: the
    // transceiver is keyed with the client's intervals (down 200 ms, up
    // 300 ms, down 150 ms), whatever the client's clock says. The margin
    // allows for a loaded machine (sanitizers), not for a lost schedule.
    auto event = [](std::uint32_t sec, std::uint32_t usec, char what) {
        WsTestClient::Bytes b;
        for (std::uint32_t v : {sec, usec})
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
        b.push_back(static_cast<std::uint8_t>(what));
        return WsTestClient::Binary("CW", b);
    };
    const std::int64_t t0 = NowMs();
    for (auto [ms, what] : {std::pair{0, 'T'}, {200, 'R'}, {500, 'T'}, {650, 'R'}}) {
        while (NowMs() - t0 < ms) SleepMs(1);  // the operator's hand, not a wait for a result
        ASSERT_TRUE(c.sendRaw(event(5000, static_cast<std::uint32_t>(ms) * 1000, what)));
    }
    std::vector<long long> at;
    ASSERT_TRUE(WaitFor(
        [&] {
            at.clear();
            const std::string out = sim.output();
            for (std::size_t p = out.find("cat key "); p != std::string::npos; p = out.find("cat key ", p + 1)) {
                const auto a = out.find(" at ", p);
                at.push_back(std::stoll(out.substr(a + 4)));
            }
            return at.size() >= 4;
        },
        10000))
        << sim.output();
    EXPECT_NE(sim.output().find("cat key down at"), std::string::npos);
    const long long expected[] = {200000, 300000, 150000};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(at[i + 1] - at[i], expected[i], 50000) << "interval " << i << "\n" << sim.output();
    c.close();
    EXPECT_TRUE(sim.waitForOutput("TCP closed", 5000).has_value());
    sim.stop();
}

}  // namespace
}  // namespace hfamp::test
