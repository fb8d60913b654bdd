// The unit's own program with its web panel switched on in web.txt, on a
// private /opt/set as the unit has it: it makes its certificate through
// the real remounts, serves HTTPS on the port of web.txt, and a client that
// trusts only that certificate logs in and reads the status. Needs root
// (CI runs as root) for the mount namespace.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kUnit = std::string(HFAMP_BIN_DIR) + "/hfamp";

TEST(UnitWebPanel, ServesHttpsWithItsOwnCertificateAndTheLogin) {
    if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    const int port = FreeTcpPort(8447);
    ASSERT_NE(port, 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(port);

    TempDir dir;
    const std::string out = dir.path();
    const std::string curl = "curl -sS --max-time 10 --cacert /opt/set/web_cert.pem ";
    const std::string script =
        "set -e\n" + PrivateSettingsMountScript("EnableGPIO: 0\\nLinPort: /dev/nolink\\nPassphrase: unit-web-test\\n") +
        "mount -o remount,rw /opt/set\n"
        "printf 'Enabled: 1\\nPort: " + std::to_string(port) + "\\n' > /opt/set/web.txt\n"
        "mount -o remount,ro /opt/set\n"
        "mkdir -p " + out + "/bin\n"
        "printf '#!/bin/sh\\necho 47.2\\necho \"temp=46.7C\"\\n' > " + out + "/bin/my_temp\n"
        "printf '#!/bin/sh\\necho \"01.061   001.000\"\\necho 192.168.1.20\\n' > " + out + "/bin/my_kevo\n"
        "chmod 755 " + out + "/bin/my_temp " + out + "/bin/my_kevo\n"
        "export PATH=" + out + "/bin:$PATH\n"
        "cd " + out + "\n"
        "set +e\n"
        "timeout -s TERM 60 " + kUnit + " > " + out + "/unit.log 2>&1 &\n"
        "unit=$!\n"
        // The panel starts at the end of start-up (about 13 s).
        "i=0; until curl -s -o /dev/null --cacert /opt/set/web_cert.pem " + url + "/ || [ $i -ge 400 ]; do sleep 0.1; i=$((i+1)); done\n"
        + curl + "-o /dev/null -w '%{http_code}' " + url + "/api/status > " + out + "/anonymous\n"
        + curl + "-o /dev/null -w '%{http_code}' -H 'X-Hfamp-Panel: 1' -H 'Content-Type: application/json' "
        "-d '{\"passphrase\":\"unit-web-test\"}' -c " + out + "/cookies " + url + "/api/login > " + out + "/login\n"
        + curl + "-b " + out + "/cookies " + url + "/api/status > " + out + "/status\n"
        + curl + "-b " + out + "/cookies " + url + "/api/info > " + out + "/info\n"
        "openssl x509 -noout -fingerprint -sha256 -in /opt/set/web_cert.pem > " + out + "/fingerprint\n"
        "stat -c %a /opt/set/web_key.pem > " + out + "/keymode\n"
        "touch /opt/set/probe 2>/dev/null && echo rw > " + out + "/mode || echo ro > " + out + "/mode\n"
        "kill -TERM $unit; wait $unit\n";
    ProcessResult r = RunProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, 120000);
    ASSERT_FALSE(r.timedOut) << r.output;
    const std::string log = dir.read("unit.log");

    EXPECT_EQ(dir.read("anonymous"), "401") << r.output << log;
    EXPECT_EQ(dir.read("login"), "200") << r.output << log;
    EXPECT_NE(dir.read("status").find("\"swr\""), std::string::npos) << dir.read("status");
    // The fingerprint the unit shows is the certificate's.
    const std::string fp = dir.read("fingerprint");
    const auto eq = fp.find('=');
    ASSERT_NE(eq, std::string::npos) << fp;
    const std::string hex = fp.substr(eq + 1, fp.find('\n') - eq - 1);
    EXPECT_NE(dir.read("info").find("\"" + hex + "\""), std::string::npos) << dir.read("info");
    EXPECT_EQ(dir.read("keymode"), "600\n");
    EXPECT_EQ(dir.read("mode"), "ro\n");
    EXPECT_EQ(log.find("unit-web-test"), std::string::npos) << "the passphrase is never logged";
}

}  // namespace
}  // namespace hfamp::test
