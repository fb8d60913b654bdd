// The shell commands of the platforms: a command that is not there, one
// that ran and failed, and the unit without "my_temp", which must stop
// with status 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/setup_file.h"
#include "core/supervisor.h"
#include "core/threads.h"
#include "core/works.h"
#include "platform/hw/hw_platform.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

// The unit's runner goes through popen, which succeeds as soon as the
// shell starts: the program is looked for before it runs, and whatever
// status a program that ran returns (127 and 126 too) is its own.
TEST(HardwareCommands, NotStartedOnlyWhenTheProgramIsMissing) {
    TempDir dir;
    dir.write("not-executable", "echo never\n");
    dir.write("prints-then-127", "#!/bin/sh\necho 'disk full'\necho 'KEVOE err 12'\nexit 127\n");
    dir.write("prints-then-126", "#!/bin/sh\necho 50.5\nexit 126\n");
    dir.write("no-interpreter", "#!/nonexistent/hfamp-shell\necho never\n");
    for (const char* f : {"prints-then-127", "prints-then-126", "no-interpreter"})
        ASSERT_EQ(::chmod(dir.file(f).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.file("not-executable").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir.file("a-folder").c_str(), 0755), 0);
    const struct {
        std::string command;
        bool started;
        std::string output;
    } cases[] = {
        {"hfamp-no-such-command-4711", false, ""},
        {"hfamp-no-such-command-4711 | wc -l", false, ""},
        {dir.file("not-executable"), false, ""},
        {dir.file("a-folder"), false, ""},
        {dir.file("no-interpreter"), false, ""},
        {dir.file("prints-then-127"), true, "disk full\nKEVOE err 12\n"},
        {dir.file("prints-then-126") + " 2>/dev/null", true, "50.5\n"},
        {"printf '51.0\\ntemp=49.9C\\n'", true, "51.0\ntemp=49.9C\n"},
        {"echo 47.2; exit 3", true, "47.2\n"},  // it ran: its own failure is its business
        {"exit 127", true, ""},                     // a builtin is always there
        {"  echo spaced|wc -l", true, "1\n"},
    };
    auto hw = MakeHardwarePlatform();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out = "old";
        EXPECT_EQ(hw->runCommandOutput(c.command, out), c.started);
        EXPECT_EQ(out, c.output);
    }
}

// A program found through PATH, as the shell finds it: the first
// executable file of that name, past a folder's non-executable one.
TEST(HardwareCommands, FoundThroughThePath) {
    TempDir first, second;
    first.write("hfamp-probe", "echo never\n");  // not executable: the shell passes it by
    second.write("hfamp-probe", "#!/bin/sh\necho found\nexit 127\n");
    ASSERT_EQ(::chmod(second.file("hfamp-probe").c_str(), 0755), 0);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (first.path() + ":" + second.path() + ":" + oldPath).c_str(), 1);
    auto hw = MakeHardwarePlatform();
    std::string out;
    const bool started = hw->runCommandOutput("hfamp-probe", out);
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_TRUE(started);
    EXPECT_EQ(out, "found\n");
}

// The simulator answers the same way: a status is the program's, only a
// missing command is not started.
TEST(SimCommands, StatusIsTheProgramsOwn) {
    SimFixture sim;
    sim.platform->setCommandAnswer("my_kevo", [](const std::string&, std::string& out) {
        out = "01.061   001.000\n10.0.0.2\n";
        return 127;
    });
    sim.platform->setCommandMissing("my_temp");
    std::string out;
    EXPECT_TRUE(sim.platform->runCommandOutput("my_kevo", out));
    EXPECT_EQ(out, "01.061   001.000\n10.0.0.2\n");
    EXPECT_FALSE(sim.platform->runCommandOutput("my_temp", out));
}

// The unit's "my_temp" that prints its temperatures and then exits 127
// gave its temperatures: the unit goes on.
TEST(MyTemp, AProgramThatExits127AfterPrintingIsARunNotAMissingOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir bin;  // made and removed here: the child leaves with _exit
    bin.write("my_temp", "#!/bin/sh\necho 52.5\necho \"temp=51.0'C\"\nexit 127\n");
    ASSERT_EQ(::chmod(bin.file("my_temp").c_str(), 0755), 0);
    EXPECT_EXIT(
        {
            ::setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
            auto hw = MakeHardwarePlatform();
            Works works;
            works.platform = hw.get();
            ReadCPUTemp(&works);
            const bool read = works.cpuTemp.load() == 52.5f && works.gpuTemp.load() == 51.0f;
            std::fprintf(stderr, read ? "temperatures read\n" : "temperatures not read\n");
            std::fflush(nullptr);
            ::_exit(read ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "temperatures read");
}

// The supervisor's temperature step on `platform` without "my_temp", on a
// thread of its own, in a child process: the process must end from that
// thread with status 1, without the exit handlers (the static destructors)
// running under the threads still alive.
[[noreturn]] void TemperatureStepWithout(Platform& platform) {
    std::atexit([] { ::_exit(2); });  // status 2: exit() ran the handlers
    SetupRecord setup;
    Works works;
    works.platform = &platform;
    works.setup = &setup;
    InitGlobalVar(&works);
    initSetup(&works);
    pthread_t thread{};
    StartNamedThread(&thread, "Timer", ReadCPUTemp, &works);
    JoinIfStarted(&thread);  // it went on without the temperatures
    ::_exit(0);
}

TEST(MyTemp, TheUnitWithoutItExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SimFixture sim;
            sim.platform->setCommandMissing("my_temp");
            TemperatureStepWithout(*sim.platform);
        },
        ::testing::ExitedWithCode(1), "my_temp cannot be started");
    EXPECT_EXIT(
        {
            TempDir empty;  // a PATH where the shell finds no my_temp
            ::setenv("PATH", empty.path().c_str(), 1);
            auto hw = MakeHardwarePlatform();
            TemperatureStepWithout(*hw);
        },
        ::testing::ExitedWithCode(1), "my_temp cannot be started");
}

}  // namespace
}  // namespace hfamp::test
