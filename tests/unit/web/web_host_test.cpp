// The panel's server as the programs start it: certificate, bind address
// from the platform, and what the record then shows of it.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/works.h"
#include "test_support.h"
#include "web/web_host.h"
#include "web/web_tls.h"
#include "web_tls_client.h"

namespace hfamp::test {
namespace {

// Starts real WebHost instances on a simulated platform and checks what the shared Works record,
// the log and a TLS client see of them. Both starts pass port 0, and the first test reads the port
// back from host.port() to build the URL it expects. The handler gives a fixed JSON body, so
// results depend on the host and not on a router.
class CountingHandler : public WebHandler {
public:
    WebResponse handle(const WebRequest&, std::int64_t) override {
        WebResponse r;
        r.body = "{}";
        return r;
    }
    void tick(std::int64_t) override {}
};

std::string Address(Works& works) {
    std::lock_guard<std::mutex> lock(works.webInfoLock);
    return works.webAddress;
}

std::string Fingerprint(Works& works) {
    std::lock_guard<std::mutex> lock(works.webInfoLock);
    return works.webFingerprint;
}

TEST(WebHostTest, ServesOnThePlatformsAddressAndShowsItInTheRecord) {
    ::signal(SIGPIPE, SIG_IGN);
    SimFixture sim;
    LogCapture log;
    auto works = std::make_unique<Works>();
    works->platform = sim.platform.get();
    CountingHandler handler;
    WebHost host;
    std::string error;
    ASSERT_TRUE(host.start(works.get(), handler, 0, &error)) << error;
    ASSERT_TRUE(host.running());
    const std::string url = "https://127.0.0.1:" + std::to_string(host.port()) + "/";
    EXPECT_EQ(Address(*works), url);
    const std::string cert = sim.dir.read("web_cert.pem");
    const std::string fingerprint = WebFingerprint(cert);
    EXPECT_EQ(Fingerprint(*works), fingerprint);
    EXPECT_TRUE(log.contains("Web panel on " + url));
    EXPECT_TRUE(log.contains("Web panel certificate SHA-256 fingerprint " + fingerprint));

    TlsClient client;
    ASSERT_TRUE(client.open(host.port(), cert));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(client.answer());

    host.stop();
    EXPECT_FALSE(host.running());
    EXPECT_EQ(Address(*works), "");
    // Stopping clears the address, yet the fingerprint stays in the record.
    EXPECT_EQ(Fingerprint(*works), fingerprint);
    EXPECT_TRUE(client.waitClosed(5000));
}

TEST(WebHostTest, ACertificateProblemStopsTheStart) {
    SimFixture sim;
    // Both files are junk, and the error expected below names the certificate.
    sim.dir.write("web_cert.pem", "junk\n");
    sim.dir.write("web_key.pem", "junk\n");
    auto works = std::make_unique<Works>();
    works->platform = sim.platform.get();
    CountingHandler handler;
    WebHost host;
    std::string error;
    EXPECT_FALSE(host.start(works.get(), handler, 0, &error));
    EXPECT_EQ(error, "web_cert.pem holds no certificate in PEM form");
    EXPECT_FALSE(host.running());
    EXPECT_EQ(Address(*works), "");
}

TEST(WebHostTest, ReachableAddressOfABindToEveryAddress) {
    EXPECT_EQ(WebReachableAddress("127.0.0.1"), "127.0.0.1");
    const std::string lan = NonLoopbackAddress();
    const std::string any = WebReachableAddress("0.0.0.0");
    // The outcome depends on the machine: with no address beyond loopback, the bind address comes
    // back unchanged.
    if (lan.empty()) {
        EXPECT_EQ(any, "0.0.0.0");
    } else {
        EXPECT_NE(any, "0.0.0.0");
        // rfind with position 0 can match at the start alone, so a result other than 0 means the
        // address does not begin with "127.".
        EXPECT_NE(any.rfind("127.", 0), 0u);
    }
}

}  // namespace
}  // namespace hfamp::test
