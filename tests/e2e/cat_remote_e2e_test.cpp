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

#include "core/clock.h"
#include "test_support.h"
#include "ws_test_client.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
constexpr const char* kPassphrase = "Cq4tW8e";

int FreePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + static_cast<int>((NowMs() * 4219 + ::getpid() * 31337LL + attempt * 104729) % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    return 0;
}

TEST(CatRemoteE2E, TheClientsCatTextReachesTheTransceiverAndItsAnswerComesBack) {
    TempDir dir;
    const int port = FreePort();
    ASSERT_NE(port, 0);
    ::mkdir(dir.file("settings").c_str(), 0755);
    dir.write("settings/setup.txt", std::string("Passphrase: ") + kPassphrase + "\nTcpPort: " +
                                        std::to_string(port) + "\nLocalRemote: 1\n");
    BackgroundProcess sim({kSim, "--config", dir.file("settings"), "--radio-freq", "14200000", "--for", "120"});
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
    c.close();
    EXPECT_TRUE(sim.waitForOutput("TCP closed", 5000).has_value());
    sim.stop();
}

}  // namespace
}  // namespace hfamp::test
