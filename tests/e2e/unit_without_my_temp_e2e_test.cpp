// The unit's own program on an installation that lacks "my_temp": the
// supervisor must see the shell's failure and end the program with status 1.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kUnit = std::string(HFAMP_BIN_DIR) + "/hfamp";

// On a private /opt/set, as the start-up test runs it. Needs root (CI runs
// as root) for the mount namespace.
TEST(UnitWithoutMyTemp, ExitsWithStatus1AtTheFirstFrame) {
    if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;

    TempDir dir;
    // A PATH with the system's programs and the network-status program,
    // and no my_temp.
    const std::string script =
        "set -e\n"
        "mkdir -p " + dir.path() + "/bin\n"
        "printf '#!/bin/sh\\necho \"01.061   001.000\"\\necho 192.168.1.20\\n' > " + dir.path() + "/bin/my_kevo\n"
        "chmod 755 " + dir.path() + "/bin/my_kevo\n"
        "export PATH=" + dir.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
        "command -v my_temp && exit 99\n"
        + PrivateSettingsMountScript("EnableGPIO: 0\\nLinPort: /dev/nolink\\n") +
        "cd " + dir.path() + "\n"
        // The program ends on purpose without joining its threads.
        "export TSAN_OPTIONS=\"${TSAN_OPTIONS:-} report_thread_leaks=0\"\n"
        "set +e\n"
        // It ends by itself after the start-up (about 13 s); the limit only
        // bounds a unit that carries on at 0 degrees.
        "timeout -s KILL 90 " + kUnit + " > " + dir.file("unit.log") + " 2>&1\n"
        "echo $? > " + dir.file("status") + "\n";
    ProcessResult r = RunProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, 120000);
    ASSERT_FALSE(r.timedOut) << r.output;
    ASSERT_NE(r.exitStatus, 99) << "my_temp is installed here";

    const std::string log = dir.read("unit.log");
    EXPECT_EQ(dir.read("status"), "1\n") << log;
    EXPECT_NE(log.find("my_temp cannot be started"), std::string::npos) << log;
    EXPECT_NE(log.find("************ Start Locale:"), std::string::npos) << log;  // the start-up was done
    EXPECT_EQ(log.find("Closed!"), std::string::npos) << log;  // not the orderly shutdown
}

}  // namespace
}  // namespace hfamp::test
