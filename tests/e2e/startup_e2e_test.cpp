// The whole program, started as a user would start it, watched from outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
const std::string kUnit = std::string(HFAMP_BIN_DIR) + "/hfamp";

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SimulatorStartup, EmptyFolderGetsTheDefaultFilesAndShutsDownCleanly) {
    TempDir dir;
    const std::string settings = dir.file("settings");  // does not exist yet
    ProcessResult r = RunProcess({kSim, "--config", settings, "--for", "1"}, 90000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0) << r.output;

    const auto setup = SplitLines(dir.read("settings/setup.txt"));
    EXPECT_EQ(setup.size(), 86u);
    for (const char* line : {"EnableKeyb: 1", "NumAntenna: 1", "MaxTemperature: 700", "MaxTempAllowed: 75",
                             "ViewType: 1", "Enable1600: 1", "LocalRemote: 0", "TcpPort: 6666"})
        EXPECT_TRUE(HasLine(setup, line)) << line;
    // The generated passphrase, and the file readable by its owner only.
    ASSERT_FALSE(setup.empty());
    EXPECT_EQ(setup[0].rfind("Passphrase: A", 0), 0u) << setup[0];
    EXPECT_EQ(setup[0].size(), std::string("Passphrase: ").size() + 7);
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("settings/setup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(dir.read("settings/config_offset.txt"), "KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n");

    // The start-up and shutdown sequence as the error stream shows it.
    for (const char* text : {"START Main ---", "QUV ZEF version 01.061", "Time Loading ...10..",
                             "Time Loading ... 1..", "************ Start Locale:", "Closed!"})
        EXPECT_NE(r.output.find(text), std::string::npos) << text;
    EXPECT_EQ(r.output.find(setup[0].substr(12)), std::string::npos) << "the passphrase was logged";
}

TEST(SimulatorStartup, HelpListsTheOptions) {
    ProcessResult r = RunProcess({kSim, "--help"}, 10000);
    EXPECT_EQ(r.exitStatus, 0);
    for (const char* opt : {"--config", "--for", "--snapshot", "--snapshot-every", "--load", "--radio-freq",
                            "--tune-at", "--quick-start"})
        EXPECT_NE(r.output.find(opt), std::string::npos) << opt;
    ProcessResult bad = RunProcess({kSim, "--bogus"}, 10000);
    EXPECT_NE(bad.exitStatus, 0);
}

// The start-up shortened for tests keeps the unit's steps and lines in
// their order: the countdown all the way down with the panel's command at
// 5, and the board's start-up list as it was queued.
TEST(SimulatorStartup, QuickStartKeepsEveryStepInItsOrder) {
    TempDir dir;
    ASSERT_TRUE(dir.copyIn(std::string(HFAMP_SOURCE_DIR) + "/sim/examples/ft817/antenna.txt", "antenna.txt"));
    ProcessResult r =
        RunProcess({kSim, "--config", dir.path(), "--trace-board", "--quick-start", "--for", "5"}, 90000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0) << r.output;

    std::vector<std::string> steps = {"START Main ---", "QUV ZEF version 01.061", "Init CRT ...",
                                      "CmandoTinyconAttesaStato stato:", "START LINEAR"};
    for (int n = 10; n >= 1; --n) {
        if (n == 5) steps.push_back("CmandoTinyconAttesaStato stato:");  // 0xB5, before the 5 is shown
        char text[32];
        std::snprintf(text, sizeof text, "Time Loading ...%2d..", n);
        steps.push_back(text);
    }
    for (const char* s : {"************ Search for Remote...", "************ Start Locale:", "Close..", "Closed!"})
        steps.push_back(s);
    std::size_t at = 0;
    for (const std::string& step : steps) {
        const std::size_t found = r.output.find(step, at);
        ASSERT_NE(found, std::string::npos) << "\"" << step << "\" missing or out of order\n" << r.output;
        at = found + step.size();
    }

    std::vector<std::string> sent;
    for (const std::string& line : SplitLines(r.output))
        if (line.rfind("board <- ", 0) == 0 && line != "board <- ST;") sent.push_back(line.substr(9));
    const std::vector<std::string> list = {"VSM;", "ER0000;", "ER0001;", "ER0002;", "ER0003;", "MP0;", "TS",
                                           "FN",   "AN",      "SA",      "FS",      "MT",      "PS",   "GM",
                                           "GS",   "CP",      "MR0;",    "FA",      "CM"};
    ASSERT_GE(sent.size(), list.size()) << r.output;
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(sent[i].rfind(list[i], 0), 0u) << i << ": " << sent[i];
}

// A complete tune on a mismatched antenna, started at a set time, as the
// tune key starts it: the settings of sim/examples/tune switch autotune on
// and make the board's frequency meter the source, with the tuner in line.
TEST(SimulatorTune, ScheduledTuneOnA12OhmLoadIsStoredInTheTuneFile) {
    TempDir dir;
    for (const char* f : {"antenna.txt", "setup.txt"})
        ASSERT_TRUE(dir.copyIn(std::string(HFAMP_SOURCE_DIR) + "/sim/examples/tune/" + f, f)) << f;
    ProcessResult r = RunProcess({kSim, "--config", dir.path(), "--load", "12.5", "--drive", "5", "--tune-at", "6",
                                  "--for", "50", "--quick-start"},
                                 150000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.output.find("ESC AUTO TUNE TARGET FOUND!"), std::string::npos) << r.output;
    // One stored tune for 14.070 MHz: its line starts with the tune index
    // 3117 and the frequency.
    const auto lines = SplitLines(dir.read("atu_ant1.txt"));
    ASSERT_EQ(lines.size(), 1u) << dir.read("atu_ant1.txt");
    EXPECT_EQ(lines[0].rfind("3117 14070000 ", 0), 0u) << lines[0];
}

// The FT-817 as the frequency source: a frequency set on the simulated radio
// reaches the simulated board with the band's commands.
TEST(SimulatorFt817, FollowsTheRadiosFrequency) {
    TempDir dir;
    ASSERT_TRUE(dir.copyIn(std::string(HFAMP_SOURCE_DIR) + "/sim/examples/ft817/antenna.txt", "antenna.txt"));
    ProcessResult r = RunProcess(
        {kSim, "--config", dir.path(), "--radio-freq", "7100000", "--trace-board", "--for", "10", "--quick-start"},
        120000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitStatus, 0);
    const auto fa = r.output.find("board <- FA00007100000;");
    ASSERT_NE(fa, std::string::npos) << r.output;
    // The band's amplifier switch follows the frequency.
    EXPECT_NE(r.output.find("board <- AB0;", fa), std::string::npos);
    EXPECT_NE(r.output.find("Init CATSerial Port /dev/KEVO817"), std::string::npos);
}

// The unit's own program, on a private /opt/set that is its own mount
// point, so the real remount commands run. Needs root (CI runs as root).
TEST(UnitStartup, WritesItsFilesThroughTheRealRemounts) {
    if (const std::string why = WhyNoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;

    TempDir dir;
    const std::string script =
        "set -e\n" + PrivateSettingsMountScript("EnableGPIO: 0\\r\\nLinPort: /dev/nolink\\n") +
        // The installation's processor-temperature program.
        "mkdir -p " + dir.path() + "/bin\n"
        "printf '#!/bin/sh\\necho 47.2\\necho \"temp=46.7C\"\\n' > " + dir.path() + "/bin/my_temp\n"
        "chmod 755 " + dir.path() + "/bin/my_temp\n"
        // And its network-status program.
        "printf '#!/bin/sh\\necho \"01.061   001.000\"\\necho 192.168.1.20\\n' > " + dir.path() + "/bin/my_kevo\n"
        "chmod 755 " + dir.path() + "/bin/my_kevo\n"
        "export PATH=" + dir.path() + "/bin:$PATH\n"
        "cd " + dir.path() + "\n"
        "set +e\n"
        "timeout -s TERM 25 " + kUnit + " > " + dir.file("unit.log") + " 2>&1\n"
        "echo $? > " + dir.file("status") + "\n"
        "cp -a /opt/set/. " + dir.path() + "/out/\n"
        "touch /opt/set/probe 2>/dev/null && echo rw > " + dir.file("mode") + " || echo ro > " +
        dir.file("mode") + "\n";
    ::mkdir(dir.file("out").c_str(), 0755);
    ProcessResult r = RunProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, 60000);
    ASSERT_FALSE(r.timedOut) << r.output;

    // Still running when it was stopped: timeout's status 124.
    EXPECT_EQ(dir.read("status"), "124\n") << dir.read("unit.log");
    const auto setup = SplitLines(dir.read("out/setup.txt"));
    EXPECT_EQ(setup.size(), 86u) << dir.read("unit.log");
    EXPECT_TRUE(HasLine(setup, "EnableGPIO: 0"));
    // No passphrase in the file: one was generated and saved.
    ASSERT_FALSE(setup.empty());
    EXPECT_EQ(setup[0].rfind("Passphrase: A", 0), 0u);
    EXPECT_TRUE(HasLine(setup, "LinPort: /dev/nolink"));
    EXPECT_EQ(dir.read("out/config_offset.txt"), "KostPWRIN: 150\nKostFORW: 140\nKostREFL: 100\n");
    // Left read-only after the writes.
    EXPECT_EQ(dir.read("mode"), "ro\n");
    EXPECT_NE(dir.read("unit.log").find("START Main"), std::string::npos);
}

}  // namespace
}  // namespace hfamp::test
