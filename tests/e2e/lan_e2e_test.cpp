// The LAN settings and status of the whole program: the simulator's
// installation file read at start-up and its address reported as the
// network status; the unit's program on an installation without the
// status command.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
const std::string kUnit = std::string(HFAMP_BIN_DIR) + "/hfamp";

TEST(SimulatorLan, FreshFolderGetsAStaticAddressThatTheStatusReports) {
    TempDir dir;
    const std::string settings = dir.file("settings");
    // Past the start-up countdown, where the first status query runs.
    ProcessResult r = RunProcess({kSim, "--config", settings, "--for", "4", "--quick-start"}, 90000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    const std::string file = dir.read("settings/interfaces");
    EXPECT_NE(file.find("\naddress 192.168.1.20\nnetmask 255.255.255.0\ngateway 192.168.1.1\n"), std::string::npos)
        << file;
    for (const char* text : {"ip: 192.168.1.20\n", "ReadLanParam DNS_none=0 Gateway_none=0\n",
                             "!!!mykevo: 2 01.061   001.000 192.168.1.20\n"})
        EXPECT_NE(r.output.find(text), std::string::npos) << text;
    EXPECT_EQ(r.output.find("thread LANInfo is not available"), std::string::npos);
}

// On a private /opt/set, as the other tests of the unit's program run it.
// Needs root (CI runs as root) for the mount namespace.
TEST(UnitWithoutMyKevo, ExitsWithStatus1AtTheFirstStatusQuery) {
    if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;

    TempDir dir;
    // The processor-temperature program is there, the status program not.
    const std::string script =
        "set -e\n"
        "mkdir -p " + dir.path() + "/bin\n"
        "printf '#!/bin/sh\\necho 47.2\\necho \"temp=46.7C\"\\n' > " + dir.path() + "/bin/my_temp\n"
        "chmod 755 " + dir.path() + "/bin/my_temp\n"
        "export PATH=" + dir.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
        "command -v my_kevo && exit 99\n"
        + PrivateSettingsMountScript("EnableGPIO: 0\\nLinPort: /dev/nolink\\n") +
        "cd " + dir.path() + "\n"
        // The program ends on purpose without joining its threads.
        "export TSAN_OPTIONS=\"${TSAN_OPTIONS:-} report_thread_leaks=0\"\n"
        "set +e\n"
        "timeout -s KILL 90 " + kUnit + " > " + dir.file("unit.log") + " 2>&1\n"
        "echo $? > " + dir.file("status") + "\n";
    ProcessResult r = RunProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, 120000);
    ASSERT_FALSE(r.timedOut) << r.output;
    ASSERT_NE(r.exitStatus, 99) << "my_kevo is installed here";

    const std::string log = dir.read("unit.log");
    EXPECT_EQ(dir.read("status"), "1\n") << log;
    EXPECT_NE(log.find("my_kevo cannot be started"), std::string::npos) << log;
    // No interfaces file on this installation: said, and the unit went on.
    EXPECT_NE(log.find("Error opening network connection configuration file. CODE: 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Time Loading ... 1.."), std::string::npos) << log;
    EXPECT_EQ(log.find("Closed!"), std::string::npos) << log;
}

}  // namespace
}  // namespace hfamp::test
