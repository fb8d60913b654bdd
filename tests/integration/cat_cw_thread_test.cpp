// The CAT and CW threads against the simulated transceiver's CAT port: the
// transceiver's answers reach the client as "CA" frames, a port that goes
// away shuts the channel, and CW events from the client key the
// transceiver with the client's timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/cat_channel.h"
#include "remote/cw_replay.h"
#include "remote/ws_server.h"
#include "sim/transceiver.h"
#include "test_support.h"

namespace hfamp {
namespace {

// Runs Cat() or CW() on its own thread against a simulated transceiver, with a socket pair in
// place of the client's connection. What the code under test writes to the server's end is
// gathered in `received`, which Answers() cuts into frames. A CAT thread sets `ended` as its last
// act, and tests poll Ended(), which also joins it. Clearing works->running ends either thread, so
// TearDown clears it before it joins and only then closes the descriptors.
class CatThread : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->wsMutex = &wsMutex;
        works->running = 1;
        works->alarmsMuted = 0;
        setup.EnableCAT = '1';
        std::snprintf(setup.CatPort, sizeof setup.CatPort, "%s", "/dev/KEVOCAT");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = sv[0];
        client = sv[1];
        works->wsClientFd = server;
        works->wsAuthorized = 1;
        trx = std::make_unique<sim::Transceiver>();
        trx->start();
        // The device is mapped under a USB name, not under the CatPort set above, so Cat() has to
        // find it by its search.
        sim.platform->mapDevice("/dev/ttyUSB0", trx->catSlaveName());
    }
    void TearDown() override {
        works->running = 0;
        // A test that saw Ended() return true has joined already, and joining a second time would
        // throw.
        if (cat.joinable()) cat.join();
        // The exchange leaves 0, the value for no open port, and takes over whatever is still
        // open, including the descriptor the CW test opens itself. It comes after the join so that
        // the CAT thread cannot be using it.
        const int fd = works->catFD.exchange(0);
        if (fd > 0) ::close(fd);
        ::close(server);
        ::close(client);
    }

    // Polled without blocking until the flag is set. After it has returned true it must not be
    // called again for the same thread, because the second join() would throw.
    bool Ended() {
        if (!ended.load()) return false;
        cat.join();
        return true;
    }

    // The "CA" frames the client has received so far, as their texts.
    std::vector<std::string> Answers() {
        // Drains what has arrived and stops when the socket would block. The bytes stay in
        // `received` between calls, so a frame cut off here is completed by a later call.
        std::uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            received.insert(received.end(), buf, buf + n);
        }
        // Parsing restarts at the first byte each time, so the result is the whole history and not
        // just the new answers.
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at + 4 <= received.size()) {
            // The length byte counts the "CA" tag too. For "MD3;" it is 6: the text runs from at +
            // 4 to at + 8, where the next frame begins.
            const std::size_t len = received[at + 1];
            EXPECT_EQ(received[at], 0x82);
            EXPECT_EQ(std::string(received.begin() + static_cast<long>(at) + 2,
                                  received.begin() + static_cast<long>(at) + 4),
                      "CA");
            // The tail of this frame has not arrived yet, so it is left for the next call.
            if (at + 2 + len > received.size()) break;
            out.emplace_back(received.begin() + static_cast<long>(at) + 4,
                             received.begin() + static_cast<long>(at + 2 + len));
            at += 2 + len;
        }
        return out;
    }

    // Works holds raw pointers to the platform, the setup and the mutex. Members are destroyed in
    // reverse order, so these three must stay declared before it.
    test::SimFixture sim;
    SetupRecord setup;
    std::mutex wsMutex;
    std::unique_ptr<Works> works;
    std::unique_ptr<sim::Transceiver> trx;
    int server = -1, client = -1;
    std::thread cat;
    std::atomic<bool> ended{false};
    std::vector<std::uint8_t> received;
    test::LogCapture log;
};

TEST_F(CatThread, AnswersGoToTheClientUntilThePortGoesAway) {
    cat = std::thread([this] {
        Cat(works.get());
        ended.store(true);
    });
    ASSERT_TRUE(test::WaitFor([] { return status_cat.load() == 1; }, 10000));
    EXPECT_TRUE(log.contains("OK works->catFD=" + std::to_string(works->catFD.load()) + " (/dev/KEVOCAT)"));
    EXPECT_TRUE(Answers().empty()) << "nothing of the search reaches the client";

    trx->catSendRaw("FA00014200000;IF00014200000 0;?;");  // several in one burst
    trx->catSendRaw("MD");
    ASSERT_TRUE(test::WaitFor([&] { return Answers().size() == 3; }, 2000));
    trx->catSendRaw("3;");  // the rest of one split across reads
    // No answer is this long: it is dropped whole, its end included.
    trx->catSendRaw(std::string(450, 'x'));
    trx->catSendRaw(";");
    trx->catSendRaw("FA00014074000;");
    const std::string longest = std::string(199, 'y') + ";";
    trx->catSendRaw(longest);
    // The longest answer takes two frames (a "CA" frame carries 123 bytes).
    const std::vector<std::string> expected = {"FA00014200000;", "IF00014200000 0;", "?;", "MD3;", "FA00014074000;",
                                               longest.substr(0, 123), longest.substr(123)};
    ASSERT_TRUE(test::WaitFor([&] { return Answers().size() >= expected.size(); }, 2000));
    EXPECT_EQ(Answers(), expected);
    EXPECT_EQ(setup.EnableCAT.load(), '1');

    // The transceiver is unplugged: its line hangs up.
    trx.reset();
    ASSERT_TRUE(test::WaitFor([&] { return Ended(); }, 3000));
    EXPECT_EQ(works->catFD.load(), 0);
    EXPECT_EQ(works->remoteRestart.load(), 1);
    EXPECT_EQ(setup.EnableCAT.load(), '0');
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_CAT), 1);
    EXPECT_EQ(status_cat.load(), 0);
    EXPECT_TRUE(log.contains("CAT: EXIT!!\n"));
}

TEST_F(CatThread, EndsWhenItsCharacterOrRunningClears) {
    // Cleared during the start delay: it ends without searching.
    cat = std::thread([this] {
        Cat(works.get());
        ended.store(true);
    });
    setup.EnableCAT = '0';
    ASSERT_TRUE(test::WaitFor([&] { return Ended(); }, 1000));
    EXPECT_FALSE(log.contains("CAT serial search"));
    EXPECT_EQ(works->remoteRestart.load(), 0);

    // Cleared while it serves: the port is shut.
    setup.EnableCAT = '1';
    // Must be cleared before the second thread starts, or Ended() would see the old flag and block
    // in join() on a thread that is still serving.
    ended = false;
    cat = std::thread([this] {
        Cat(works.get());
        ended.store(true);
    });
    ASSERT_TRUE(test::WaitFor([] { return status_cat.load() == 1; }, 10000));
    // EnableCAT stays '1' here, so this shows that clearing running is enough by itself.
    works->running = 0;
    ASSERT_TRUE(test::WaitFor([&] { return Ended(); }, 1000));
    EXPECT_EQ(works->catFD.load(), 0);
    EXPECT_EQ(status_cat.load(), 0);
}

TEST_F(CatThread, NoTransceiverShutsTheChannel) {
    sim.platform->unmapDevice("/dev/ttyUSB0");
    cat = std::thread([this] {
        Cat(works.get());
        ended.store(true);
    });
    ASSERT_TRUE(test::WaitFor([&] { return Ended(); }, 10000));
    EXPECT_TRUE(log.contains("No CAT serial port found"));
    EXPECT_EQ(log.count("CAT: Unable to open device /dev/KEVOCAT\n"), 1u);
    EXPECT_EQ(works->remoteRestart.load(), 1);
    EXPECT_EQ(setup.EnableCAT.load(), '0');
    EXPECT_EQ(ExistError(works.get(), ERR_REMOTE_CAT), 1);
    EXPECT_EQ(status_cat.load(), 0);
}

// ------------------------------------------------------------------ CW

// A "CW" message of the client as the server reads it.
WsFrame CwMessage(std::int64_t clientUs, char key) {
    WsFrame f;
    f.form = WsForm::Short;
    // The payload is 11 bytes: the tag, 4 bytes of seconds, 4 of microseconds and the key
    // character. With the two header bytes the frame fills b[0] to b[12].
    f.n = 2 + 9;
    f.b[0] = 0x82;
    f.b[1] = static_cast<std::uint8_t>(f.n);
    f.b[2] = 'C';
    f.b[3] = 'W';
    const auto sec = static_cast<std::uint32_t>(clientUs / 1000000);
    const auto usec = static_cast<std::uint32_t>(clientUs % 1000000);
    for (int i = 0; i < 4; ++i) {
        // Both numbers go out with the highest byte first. A time of 1500000 us gives 00 00 00 01
        // for the seconds and 00 07 A1 20 for the remaining 500000.
        f.b[4 + i] = static_cast<std::uint8_t>(sec >> (24 - 8 * i));
        f.b[8 + i] = static_cast<std::uint8_t>(usec >> (24 - 8 * i));
    }
    f.b[12] = static_cast<std::uint8_t>(key);
    return f;
}

// A monotonic clock, so a change of the system time cannot distort an interval. The test subtracts
// these readings from KeyEvent::atUs, so both must use the same clock.
std::int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_F(CatThread, CwKeysTheTransceiverWithTheClientsIntervals) {
    // No CAT thread runs in this test, so the port is opened here and handed over through catFD.
    // It must be above 0, since 0 there means no port.
    const int fd = ::open(trx->catSlaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GT(fd, 0);
    works->catFD = fd;
    works->bufferingPackets = 10;
    works->captureFrames = 480;
    std::thread cw([this] {
        CW(works.get());
        ended.store(true);
    });
    // Events that came before it are not replayed: key once it runs.
    ASSERT_TRUE(test::WaitFor([&] { return log.contains("CW function entered"); }, 2000));
    WsSession session;
    session.fd = server;
    session.isFirst = 2;  // past the passphrase

    // The client's clock runs 42 s behind ours; its keying: a dah, a dit.
    struct Key {
        std::int64_t atMs;
        char key;
    };
    // 'T' presses and 'R' releases the key, giving intervals of 150, 150 and 60 ms. '+' and '-'
    // are the DTR events, which is why only four key events are awaited.
    const std::vector<Key> keying = {{0, 'T'}, {150, 'R'}, {300, 'T'}, {360, 'R'}, {420, '+'}, {430, '-'}};
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // With the stamps 42 s off, the checks below hold only if the replay takes the intervals
    // between events and not the client's absolute time.
    const std::int64_t clientStart = (tv.tv_sec - 42) * 1000000LL + tv.tv_usec;
    const std::int64_t start = SteadyUs();
    for (const Key& k : keying) {
        // Sent as the client keys: each message leaves at its own time.
        while (SteadyUs() - start < k.atMs * 1000) SleepMs(1);
        ASSERT_TRUE(DispatchWsFrame(works.get(), session, CwMessage(clientStart + k.atMs * 1000, k.key)));
    }
    const bool keyed = test::WaitFor([&] { return trx->keyEvents().size() == 4; }, 3000);
    if (!keyed) {
        // FAIL() returns from the test, and destroying a std::thread that is still joinable would
        // terminate the whole program, so the thread is stopped and joined first.
        works->running = 0;
        cw.join();
        FAIL() << "keyed " << trx->keyEvents().size() << " times, ring at " << works->cwWriteIdx.load()
               << ", commands " << ::testing::PrintToString(trx->catCommands());
    }
    const std::vector<sim::Transceiver::KeyEvent> keys = trx->keyEvents();
    EXPECT_TRUE(keys[0].down && !keys[1].down && keys[2].down && !keys[3].down);
    const auto ms = [&](int a, int b) { return static_cast<double>(keys[b].atUs - keys[a].atUs) / 1000.0; };
    EXPECT_NEAR(ms(0, 1), 150, 25) << "key-down to key-up";
    EXPECT_NEAR(ms(1, 2), 150, 25);
    EXPECT_NEAR(ms(2, 3), 60, 25);
    // Keyed 100 ms (10 packets of 480 frames) after the key-down arrived.
    const double firstMs = static_cast<double>(keys[0].atUs - start) / 1000.0;
    // `start` is taken before the first message leaves, so the measured time covers the dispatch
    // as well as the 100 ms of buffering.
    EXPECT_GE(firstMs, 95);
    EXPECT_LT(firstMs, 250);
    EXPECT_EQ(trx->catCommands(), (std::vector<std::string>{"CI2;", "CI0;", "CI2;", "CI0;"}))
        << "the DTR events write nothing";

    works->running = 0;
    cw.join();
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace hfamp
