#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "test_support.h"
#include "ui/front_panel.h"

namespace hfamp::test {
namespace {

// For EV_KEY events the value is 1 for a press, 0 for a release and 2 for auto-repeat.
input_event Event(int type, int code, int value) {
    input_event ev{};
    ev.type = static_cast<std::uint16_t>(type);
    ev.code = static_cast<std::uint16_t>(code);
    ev.value = value;
    return ev;
}

// Copies the structs in their memory layout, the form in which an event device delivers them, so
// the length is a whole number of events.
std::string Bytes(std::initializer_list<input_event> events) {
    std::string out;
    for (const input_event& ev : events) out.append(reinterpret_cast<const char*>(&ev), sizeof ev);
    return out;
}

// The pause between keyboard searches, held until the test lets it pass
// (or the program stops).
std::atomic<int> pauses{0};
std::atomic<int> pausesPassed{0};
std::atomic<int> pauseMs{0};
void GatedPause(Works* works, int ms) {
    pauseMs.store(ms);
    const int n = pauses.fetch_add(1) + 1;
    while (pausesPassed.load() < n && works->running.load() != 0) SleepMs(1);
}

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// linux/input.h and the key dispatcher's header both name KEY_1..KEY_6,
// so this fixture stays apart from the key tests'.
class KeybTest : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->running.store(1);
        pauses.store(0);
        pausesPassed.store(0);
        pauseMs.store(0);
    }
    void TearDown() override {
        works->running.store(0);
        if (thread.joinable()) thread.join();
        keybLookAgain.store(&KeybWaitWhileRunning);
    }
    void StartGated() {
        keybLookAgain.store(&GatedPause);
        thread = std::thread([this] { keyb(works.get()); });
    }
    static void PassPause() { pausesPassed.store(pauses.load()); }
    bool ran(const std::string& command) const {
        const auto cmds = sim.platform->commandsRun();
        return std::find(cmds.begin(), cmds.end(), command) != cmds.end();
    }
    void Send(int fd, int code) {
        const std::string ev = Bytes({Event(EV_KEY, code, 1)});
        ASSERT_EQ(::write(fd, ev.data(), ev.size()), static_cast<ssize_t>(ev.size()));
    }

    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    std::thread thread;
};

TEST_F(KeybTest, ServiceKeysFromAnEventFile) {
    LogCapture log;
    // Releases, repeats and other event types do nothing; a torn last event
    // is dropped.
    std::string events = Bytes({
        Event(EV_KEY, KEY_F12, 0),
        Event(EV_KEY, KEY_F12, 2),
        Event(EV_MSC, 4, 1),
        Event(EV_KEY, KEY_SYSRQ, 1),
        Event(EV_KEY, KEY_F11, 1),
        Event(EV_KEY, KEY_F7, 1),
        Event(EV_KEY, KEY_F1, 1),
        Event(EV_KEY, KEY_F4, 1),
        Event(EV_KEY, KEY_F10, 1),
    });
    events += Bytes({Event(EV_KEY, KEY_F12, 1)}).substr(0, 5);
    sim.dir.write("event-kbd", events);
    sim.platform->setKeyboardDevice(sim.dir.file("event-kbd"));
    StartGated();
    // The end of the stream: the thread pauses before it looks again.
    ASSERT_TRUE(WaitFor([&] { return pauses.load() == 1; }, 20000));

    EXPECT_EQ(pauseMs.load(), 20000);
    EXPECT_EQ(works->running.load(), 1);
    EXPECT_TRUE(log.contains("Keyboard function entered"));
    EXPECT_TRUE(log.contains("Keyboard opened"));
    EXPECT_TRUE(log.contains("launching screenshot"));
    EXPECT_TRUE(log.contains("launched screenshot"));
    EXPECT_TRUE(ran("/usr/bin/fbgrab /tmp/screen.png >/dev/null 2>&1 </dev/null"));
    EXPECT_TRUE(ran("stty -echo"));
    EXPECT_TRUE(ran("stty sane"));
    EXPECT_TRUE(log.contains("Save setup"));
    EXPECT_TRUE(sim.dir.exists("setup.txt"));
    EXPECT_FALSE(log.contains("Exited by KEY_F12"));
    // The CAT port's modem lines: without a port nothing is touched, least
    // of all descriptor 0.
    EXPECT_TRUE(log.contains("Activated KEY_F1"));
    EXPECT_TRUE(log.contains("KEY_F1: no CAT port is open"));
    EXPECT_TRUE(log.contains("KEY_F4: no CAT port is open"));
    // F10: the remote-service shell, and the service is marked active.
    EXPECT_TRUE(log.contains("launching ssh"));
    EXPECT_TRUE(ran("/opt/sshshell"));
    EXPECT_TRUE(log.contains("launched ssh"));
    EXPECT_TRUE(works->serviceFlags.load() & kServiceRemoteOn);

    works->running.store(0);
    thread.join();  // out of the pause at once
}

TEST_F(KeybTest, F12EndsTheProgram) {
    // F11 follows F12 to show that reading stops there: a later "Save setup" would mean the second
    // event was still handled.
    sim.dir.write("event-kbd", Bytes({Event(EV_KEY, KEY_F12, 1), Event(EV_KEY, KEY_F11, 1)}));
    sim.platform->setKeyboardDevice(sim.dir.file("event-kbd"));
    LogCapture log;
    keyb(works.get());
    EXPECT_EQ(works->running.load(), 0);
    EXPECT_TRUE(log.contains("Exited by KEY_F12"));
    EXPECT_FALSE(log.contains("Save setup"));
    EXPECT_TRUE(ran("/bin/stty sane"));
    EXPECT_TRUE(ran("/usr/bin/tput clear"));
}

TEST_F(KeybTest, KeyboardUnpluggedAndPluggedInAgainWorksAgain) {
    const std::string fifo = sim.dir.file("event-kbd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The test holds the writing end, so the thread's read-only open succeeds.
    int writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    sim.platform->setKeyboardDevice(fifo);
    LogCapture log;
    StartGated();
    Send(writer, KEY_F11);
    ASSERT_TRUE(WaitFor([&] { return log.contains("Save setup"); }, 20000));

    // Unplugged: the device is closed and, after the pause, looked for.
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    ::close(writer);
    ASSERT_TRUE(WaitFor([&] { return pauses.load() == 1; }, 20000));
    EXPECT_EQ(works->running.load(), 1);
    EXPECT_TRUE(ran("stty sane"));
    PassPause();
    ASSERT_TRUE(WaitFor([&] { return pauses.load() == 2; }, 20000));
    EXPECT_TRUE(log.contains("Cannot open " + fifo + ", error 2 -"));
    EXPECT_EQ(log.count("Keyboard opened"), 1u);

    // Plugged in again: found at the next search, and its keys work.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    PassPause();
    ASSERT_TRUE(WaitFor([&] { return log.count("Keyboard opened") == 2; }, 20000));
    Send(writer, KEY_F11);
    ASSERT_TRUE(WaitFor([&] { return log.count("Save setup") == 2; }, 20000));
    EXPECT_EQ(works->running.load(), 1);

    works->running.store(0);
    thread.join();
    ::close(writer);
}

// A device that opens but fails every read: each failure closes it and
// waits the whole pause before the next try, never a busy loop.
TEST_F(KeybTest, ReadErrorClosesTheDeviceAndLooksAgainAfterThePause) {
    const std::string dir = sim.dir.file("event-kbd");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);  // opens read-only; every read fails
    sim.platform->setKeyboardDevice(dir);
    LogCapture log;
    StartGated();
    ASSERT_TRUE(WaitFor([&] { return pauses.load() == 1; }, 20000));
    EXPECT_EQ(pauseMs.load(), 20000);
    EXPECT_EQ(log.count("error reading " + dir + ", error 21 -"), 1u);
    EXPECT_EQ(log.count("Keyboard opened"), 1u);
    const int open = OpenDescriptors();

    PassPause();
    ASSERT_TRUE(WaitFor([&] { return pauses.load() == 2; }, 20000));
    EXPECT_EQ(log.count("error reading " + dir + ", error 21 -"), 2u);
    EXPECT_EQ(log.count("Keyboard opened"), 2u);
    EXPECT_EQ(OpenDescriptors(), open);  // the failed device was closed
    EXPECT_EQ(works->running.load(), 1);

    works->running.store(0);
    thread.join();
}

TEST_F(KeybTest, NoKeyboardKeepsLookingUntilTheProgramEnds) {
    LogCapture log;
    sim.platform->setKeyboardDevice(sim.dir.file("missing-event-kbd"));
    std::thread t([this] { keyb(works.get()); });
    ASSERT_TRUE(WaitFor([&] { return log.contains("Cannot open"); }, 20000));
    // Error 2 is ENOENT, as the path was never created.
    EXPECT_TRUE(log.contains("Cannot open " + sim.dir.file("missing-event-kbd") + ", error 2 -"));
    // Must come before the join: with no device to reach an end on, clearing running is what lets
    // the thread leave its retry loop.
    works->running.store(0);
    t.join();  // not after the 20 s pause
    EXPECT_FALSE(log.contains("Keyboard opened"));
}

}  // namespace
}  // namespace hfamp::test
