// The shell commands of the platforms: a command that is not there, and
// the unit without "my_temp", which must stop with status 1.
#include <gtest/gtest.h>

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
// shell starts: only the shell's status tells that the command was not
// there or could not be executed.
TEST(HardwareCommands, ACommandThatCannotRunReportsFailure) {
    TempDir dir;
    dir.write("not-executable", "echo never\n");
    ASSERT_EQ(::chmod(dir.file("not-executable").c_str(), 0644), 0);
    const struct {
        std::string command;
        bool started;
        std::string output;
    } cases[] = {
        {"hfamp-no-such-command-4711", false, ""},
        {dir.file("not-executable"), false, ""},
        {"printf '51.0\\ntemp=49.9C\\n'", true, "51.0\ntemp=49.9C\n"},
        {"echo 47.2; exit 3", true, "47.2\n"},  // it ran: its own failure is its business
    };
    auto hw = MakeHardwarePlatform();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out = "old";
        EXPECT_EQ(hw->runCommandOutput(c.command, out), c.started);
        if (c.started) {
            EXPECT_EQ(out, c.output);
        }
    }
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
