// The CW replay schedule on a simulated clock: events arrive in the ring
// as the clock advances, and the times each is carried out and the bytes
// written to the CAT port are compared with the client's timing; a key
// left down is released when the replay stops or the client leaves.
#include "remote/cw_replay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/setup_state.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp {
namespace {

constexpr std::int64_t kMs = 1000;
constexpr std::int64_t kSec = 1000000;
// The server's time of day at the start of each case.
constexpr std::int64_t kServerStart = 1766000000 * kSec;
constexpr int kClientSocket = 1000;

// Times are in microseconds. The two clocks need not agree; the difference between them is part of
// what the replay has to work out.
struct Event {
    std::int64_t clientUs;   // on the client's clock
    std::int64_t arrivalUs;  // on the server's clock
    char key;
};

// A clock that moves only when the replay sleeps. Events enter the ring
// when the clock reaches their arrival, stamped with it as the server
// stamps them; actions (a client leaving, ...) run when it reaches their
// time; the run ends when the clock reaches stopAt. What reaches the CAT
// port is read at every sleep, so each command carries the time it was
// written.
struct SimulatedTime {
    Works* works = nullptr;
    int device = -1;
    std::int64_t now = kServerStart;
    std::int64_t stopAt = 0;
    std::vector<Event> arriving;
    std::size_t next = 0;
    std::vector<std::pair<std::int64_t, std::function<void(Works*)>>> actions;
    std::size_t nextAction = 0;
    std::vector<std::pair<char, std::int64_t>> executed;
    std::vector<std::pair<std::string, std::int64_t>> written;  // 4-byte commands
    std::string partial;
    int sleepsAfterStop = 0;

    void deliver() {
        // Events must be listed in order of arrival, because the loop ends at the first one still
        // to come. The index is stored after the record is filled, so the reader doesn't meet a
        // half-written one, and it wraps from 7999 to 0.
        for (; next < arriving.size() && arriving[next].arrivalUs <= now; ++next) {
            const Event& e = arriving[next];
            const std::int32_t idx = works->cwWriteIdx.load();
            CwRecord& r = works->cwRing[static_cast<std::size_t>(idx)];
            // The seconds are cut to 32 bits as unsigned and then kept as signed, so 2147483648 is
            // stored as -2147483648.
            r.clientSec = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.clientUs / kSec));
            r.clientUsec = static_cast<std::int32_t>(e.clientUs % kSec);
            r.rxSec = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.arrivalUs / kSec));
            r.rxUsec = static_cast<std::int32_t>(e.arrivalUs % kSec);
            r.event = e.key;
            works->cwWriteIdx.store((idx + 1) % kCwRingSize);
        }
    }

    void readPort() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(device, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
        }
        for (; partial.size() >= 4; partial.erase(0, 4)) written.emplace_back(partial.substr(0, 4), now);
    }

    // Everything written to the port, in order.
    std::string bytes() {
        readPort();
        std::string all;
        for (const auto& w : written) all += w.first;
        return all + partial;
    }

    CwTiming timing() {
        CwTiming t;
        t.ctx = this;
        t.nowUs = [](void* ctx) { return static_cast<SimulatedTime*>(ctx)->now; };
        t.sleepUs = [](void* ctx, std::int64_t us) {
            auto* self = static_cast<SimulatedTime*>(ctx);
            if (self->works->running.load() == 0) ++self->sleepsAfterStop;
            self->readPort();
            self->now += us;
            for (; self->nextAction < self->actions.size() && self->actions[self->nextAction].first <= self->now;
                 ++self->nextAction)
                self->actions[self->nextAction].second(self->works);
            self->deliver();
            if (self->now >= self->stopAt) self->works->running = 0;
        };
        t.executed = [](void* ctx, const CwRecord& e, std::int64_t at) {
            static_cast<SimulatedTime*>(ctx)->executed.emplace_back(e.event, at);
        };
        return t;
    }
};

class CwReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        works = std::make_unique<Works>();
        works->setup = &setup;
        works->running = 1;
        works->bufferingPackets = 10;
        works->captureFrames = 480;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        port = sv[0];
        device = sv[1];
        works->catFD = port;
        // A client is logged in; its socket is only compared.
        works->wsAuthorized = 1;
        works->wsClientFd = kClientSocket;
        time.works = works.get();
        time.device = device;
    }
    void TearDown() override {
        ::close(port);
        ::close(device);
    }

    void Run() {
        // A finished run leaves running at 0. The replay runs on the test's own thread, so this
        // call returns once running is cleared or a write fails.
        works->running = 1;
        CwReplay(works.get(), time.timing());
    }

    SetupRecord setup;
    std::unique_ptr<Works> works;
    int port = -1, device = -1;
    SimulatedTime time;
    test::LogCapture log;
};

TEST_F(CwReplayTest, Schedules) {
    struct Expected {
        char key;
        std::int64_t atMs;  // after kServerStart
    };
    struct Case {
        const char* name;
        std::int32_t bufferingPackets, captureFrames;
        std::int64_t clientStart;  // the client's clock when the server's reads kServerStart
        std::vector<Event> events;  // client and arrival times after the starts
        std::vector<Expected> expected;
        std::string bytes;
    };
    const std::int64_t behind = kServerStart - 5 * kSec;
    // Beyond 2^31 s the client's seconds no longer fit a signed 32-bit count.
    const std::int64_t nearWrap = 2147483647 * kSec + 900 * kMs;
    const std::int64_t hour = 3600 * kSec;
    std::vector<Case> cases = {
        {"100 ms after the arrival implied by the last key-down",
         10, 480, behind,
         {{0, 30 * kMs, 'T'}, {120 * kMs, 170 * kMs, 'R'},
          {300 * kMs, 340 * kMs, 'T'}, {360 * kMs, 375 * kMs, 'R'},
          {400 * kMs, 420 * kMs, 'T'}, {405 * kMs, 425 * kMs, 'R'}},
         {{'T', 130}, {'R', 250}, {'T', 440}, {'R', 500}, {'T', 520},
          {'R', 530}},  // due at 525, inside the 10 ms after a key-down
         "CI2;CI0;CI2;CI0;CI2;CI0;"},
        {"before any key-down the delay is 0",
         10, 480, kServerStart,
         {{50 * kMs, 10 * kMs, '+'}, {60 * kMs, 20 * kMs, 'R'}, {5 * kMs, 30 * kMs, '-'}},
         {{'+', 50}, {'R', 60}, {'-', 61}},  // '-' was already due: at once, after R's 1 ms
         "CI0;"},
        {"a later key-down's offset replaces the first",
         10, 480, behind,
         {{0, 20 * kMs, 'T'}, {50 * kMs, 90 * kMs, 'R'}, {100 * kMs, 200 * kMs, 'T'}, {150 * kMs, 210 * kMs, 'R'}},
         {{'T', 120}, {'R', 170}, {'T', 300}, {'R', 350}},
         "CI2;CI0;CI2;CI0;"},
        {"another pre-buffer: 20 x 960 frames is 400 ms",
         20, 960, behind,
         {{0, 10 * kMs, 'T'}, {70 * kMs, 90 * kMs, 'R'}},
         {{'T', 410}, {'R', 480}},
         "CI2;CI0;"},
        {"client seconds beyond 2^31",
         10, 480, nearWrap,
         {{0, 30 * kMs, 'T'}, {200 * kMs, 240 * kMs, 'R'}},
         {{'T', 130}, {'R', 330}},
         "CI2;CI0;"},
        {"a key-up an hour late waits no longer than its arrival + pre-buffer (400 ms) + 200 ms",
         20, 960, behind,
         {{0, 10 * kMs, 'T'}, {hour + 70 * kMs, 90 * kMs, 'R'}},
         {{'T', 410}, {'R', 690}},
         "CI2;CI0;"},
        {"the client's clock steps forward during a key-down: later events follow the new clock",
         10, 480, behind,
         {{0, 30 * kMs, 'T'}, {hour + 120 * kMs, 170 * kMs, 'R'},
          {hour + 300 * kMs, 340 * kMs, 'T'}, {hour + 360 * kMs, 375 * kMs, 'R'}},
         {{'T', 130}, {'R', 470}, {'T', 471}, {'R', 500}},  // the key-down due at 440 waited behind the key-up
         "CI2;CI0;CI2;CI0;"},
        {"the client's clock steps back during a key-down: the key-up from the past goes at once",
         10, 480, behind,
         {{0, 30 * kMs, 'T'}, {-hour + 120 * kMs, 170 * kMs, 'R'},
          {-hour + 300 * kMs, 340 * kMs, 'T'}, {-hour + 360 * kMs, 375 * kMs, 'R'}},
         {{'T', 130}, {'R', 170}, {'T', 440}, {'R', 500}},
         "CI2;CI0;CI2;CI0;"},
        {"steps between a key-up and the next key-down change nothing",
         10, 480, behind,
         {{0, 30 * kMs, 'T'}, {120 * kMs, 170 * kMs, 'R'},
          {hour + 300 * kMs, 340 * kMs, 'T'}, {hour + 360 * kMs, 375 * kMs, 'R'},
          {-hour + 400 * kMs, 420 * kMs, 'T'}, {-hour + 405 * kMs, 425 * kMs, 'R'}},
         {{'T', 130}, {'R', 250}, {'T', 440}, {'R', 500}, {'T', 520}, {'R', 530}},
         "CI2;CI0;CI2;CI0;CI2;CI0;"},
        {"before any key-down an event far ahead waits no longer either",
         10, 480, kServerStart,
         {{hour, 10 * kMs, '+'}, {hour + 10 * kMs, 20 * kMs, 'R'}},
         {{'+', 310}, {'R', 320}},
         "CI0;"},
    };
    {
        // A long message: events arrive 5 ms after they were keyed and are
        // due 100 ms later, so several wait in the ring at any time.
        Case dits{"events arriving faster than they are due queue in the ring", 10, 480, behind, {}, {}, {}};
        for (int i = 0; i < 100; ++i) {
            const std::int64_t down = i * 40 * kMs, up = down + 20 * kMs;
            dits.events.push_back({down, down + 5 * kMs, 'T'});
            dits.events.push_back({up, up + 5 * kMs, 'R'});
            dits.expected.push_back({'T', i * 40 + 105});
            dits.expected.push_back({'R', i * 40 + 125});
            dits.bytes += "CI2;CI0;";
        }
        cases.push_back(dits);
    }

    for (const Case& c : cases) {
        TearDown();
        time = SimulatedTime{};
        SetUp();
        works->bufferingPackets = c.bufferingPackets;
        works->captureFrames = c.captureFrames;
        for (const Event& e : c.events)
            time.arriving.push_back({c.clientStart + e.clientUs, kServerStart + e.arrivalUs, e.key});
        time.stopAt = kServerStart + (c.expected.back().atMs + 100) * kMs;
        Run();
        EXPECT_EQ(time.executed.size(), c.expected.size()) << c.name;
        if (time.executed.size() != c.expected.size()) continue;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(time.executed[i].first, c.expected[i].key) << c.name << " #" << i;
            EXPECT_EQ((time.executed[i].second - kServerStart) / kMs, c.expected[i].atMs) << c.name << " #" << i;
        }
        EXPECT_EQ(time.bytes(), c.bytes) << c.name;
    }
}

TEST_F(CwReplayTest, EventsFromBeforeTheThreadAreNotKeyedAndTheRingWraps) {
    works->cwWriteIdx = kCwRingSize - 2;  // records 0..7997 are old
    time.arriving = {{kServerStart, kServerStart + 10 * kMs, 'T'},
                     {kServerStart + 30 * kMs, kServerStart + 40 * kMs, 'R'},
                     {kServerStart + 60 * kMs, kServerStart + 70 * kMs, 'T'},
                     {kServerStart + 90 * kMs, kServerStart + 100 * kMs, 'R'}};
    time.stopAt = kServerStart + 500 * kMs;
    Run();
    ASSERT_EQ(time.executed.size(), 4u);
    EXPECT_EQ(works->cwWriteIdx.load(), 2) << "records 7998, 7999, 0 and 1";
    EXPECT_EQ(time.bytes(), "CI2;CI0;CI2;CI0;");
    EXPECT_TRUE(log.contains("CW function entered"));
}

TEST_F(CwReplayTest, AFailedWriteEndsTheThread) {
    struct Case {
        char key;
        const char* text;
    };
    for (const Case& c : {Case{'T', "TCP CAT TX cw error 9"}, Case{'R', "TCP CAT RX cw error 9"}}) {
        TearDown();
        time = SimulatedTime{};
        SetUp();
        const int readOnly = ::open("/dev/null", O_RDONLY);
        works->catFD = readOnly;
        // Writing to a descriptor opened for reading fails with error 9. A second event waits
        // behind the first, and the empty list shows that neither was reported as carried out. The
        // stop is 10 s away, so running is still 1 when the replay returns.
        time.arriving = {{kServerStart, kServerStart, c.key}, {kServerStart, kServerStart, 'T'}};
        time.stopAt = kServerStart + 10 * kSec;
        Run();
        EXPECT_EQ(works->running.load(), 1) << c.key << ": it ended by itself";
        EXPECT_TRUE(time.executed.empty()) << c.key;
        EXPECT_TRUE(log.contains(c.text)) << c.key;
        ::close(readOnly);
    }
}

TEST_F(CwReplayTest, WithoutACatPortEventsAreDroppedAndTheThreadGoesOn) {
    works->catFD = 0;
    time.arriving = {{kServerStart, kServerStart, 'T'}, {kServerStart + 50 * kMs, kServerStart, 'R'},
                     {kServerStart + 60 * kMs, kServerStart, '+'}};
    time.stopAt = kServerStart + kSec;
    Run();
    EXPECT_EQ(time.executed.size(), 3u);
    EXPECT_EQ(time.now, time.stopAt) << "it ran until running cleared";
    EXPECT_EQ(time.bytes(), "");
}

TEST_F(CwReplayTest, AFullRingArrivingInOneBurstIsCaughtUpInOrder) {
    // A long message held up on the network arrives at once: 8000 events
    // (the whole ring, from record 5000 round to 4999) 10 µs apart. Its
    // first key-down waits for the pre-buffer while the rest come in.
    works->cwWriteIdx = 5000;
    const std::int64_t clientStart = kServerStart - 200 * kSec;
    const std::int64_t burst = kServerStart + 10 * kMs;
    std::string bytes;
    for (int i = 0; i < kCwRingSize; ++i) {
        const bool down = i % 2 == 0;
        const std::int64_t keyed = clientStart + (i / 2) * 40 * kMs + (down ? 0 : 20 * kMs);
        time.arriving.push_back({keyed, burst + i * 10, down ? 'T' : 'R'});
        bytes += down ? "CI2;" : "CI0;";
    }
    time.stopAt = burst + 200 * kSec;
    Run();
    ASSERT_EQ(time.executed.size(), static_cast<std::size_t>(kCwRingSize));
    EXPECT_EQ(works->cwWriteIdx.load(), 5000);
    EXPECT_EQ(time.bytes(), bytes);
    EXPECT_EQ(time.executed[0].second, burst + 100 * kMs);

    // Behind the schedule every event follows the one before after its
    // pause (10 ms after a key-down, 1 ms after a key-up), and none waits
    // past its arrival + pre-buffer + 200 ms.
    int outOfOrder = 0, tooShort = 0, waitedTooLong = 0;
    std::size_t first = 0;
    const auto fault = [&](int& count, std::size_t i) {
        if (outOfOrder + tooShort + waitedTooLong == 0) first = i;
        ++count;
    };
    for (std::size_t i = 1; i < time.executed.size(); ++i) {
        const auto& [key, at] = time.executed[i];
        const auto& [prevKey, prevAt] = time.executed[i - 1];
        if (key != time.arriving[i].key) fault(outOfOrder, i);
        const std::int64_t earliest = prevAt + (prevKey == 'T' ? 10 : 1) * kMs;
        const std::int64_t latest = time.arriving[i].arrivalUs + 300 * kMs;
        if (at < earliest) fault(tooShort, i);
        if (at > std::max(latest + kMs, earliest)) fault(waitedTooLong, i);  // 1 ms: the waiting step
    }
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(tooShort, 0);
    EXPECT_EQ(waitedTooLong, 0);
    if (first > 0)
        ADD_FAILURE() << "first at #" << first << ": " << time.executed[first].first << " at "
                      << (time.executed[first].second - burst) / kMs << " ms after the burst";
}

// Morse at `wpm` as key events on a timeline that starts at 50 ms.
std::vector<std::pair<std::int64_t, char>> Keying(const std::string& text, int wpm) {
    const std::vector<std::pair<char, std::string>> code = {
        {'C', "-.-."}, {'D', "-.."}, {'E', "."}, {'F', "..-."}, {'H', "...."}, {'Q', "--.-"}, {'T', "-"}};
    const std::int64_t dit = 1200 * kMs / wpm;
    std::vector<std::pair<std::int64_t, char>> keys;
    std::int64_t t = 50 * kMs;
    for (char letter : text) {
        if (letter == ' ') {
            t += 4 * dit;  // 7 with the letter gap before it
            continue;
        }
        for (const auto& [l, elements] : code) {
            if (l != letter) continue;
            for (char e : elements) {
                keys.emplace_back(t, 'T');
                t += e == '-' ? 3 * dit : dit;
                keys.emplace_back(t, 'R');
                t += dit;
            }
        }
        t += 2 * dit;
    }
    return keys;
}

TEST_F(CwReplayTest, ANormalStreamKeepsItsSchedule) {
    // Key-ups and key-downs on the client's clock, each arriving after a
    // network delay of its own: every event is carried out at its client
    // time plus the delay D of the last key-down, within 2 ms.
    struct Stream {
        const char* name;
        std::int32_t bufferingPackets, captureFrames;
        std::int64_t clientOffset;  // the client's clock minus the server's
        std::int64_t minDelayMs, maxDelayMs;
        int wpm;
        unsigned seed;
    };
    const std::vector<Stream> streams = {
        {"25 wpm, 20-80 ms on the network, client 5 s behind", 10, 480, -5 * kSec, 20, 80, 25, 1},
        {"40 wpm, 5-15 ms, client an hour ahead", 10, 480, 3600 * kSec, 5, 15, 40, 2},
        {"18 wpm, 50-230 ms, a 400 ms pre-buffer", 20, 960, -123 * kSec, 50, 230, 18, 3},
    };
    for (const Stream& s : streams) {
        TearDown();
        time = SimulatedTime{};
        SetUp();
        works->bufferingPackets = s.bufferingPackets;
        works->captureFrames = s.captureFrames;
        std::minstd_rand random(s.seed);
        std::int64_t lastArrival = 0;
        std::string bytes;
        for (const auto& [t, key] : Keying("CQ CQ DE HF TEST", s.wpm)) {
            const auto spread = static_cast<std::uint32_t>(s.maxDelayMs - s.minDelayMs + 1);
            const std::int64_t delay = (s.minDelayMs + random() % spread) * kMs;
            lastArrival = std::max(lastArrival, kServerStart + t + delay);  // one stream keeps its order
            time.arriving.push_back({kServerStart + s.clientOffset + t, lastArrival, key});
            bytes += key == 'T' ? "CI2;" : "CI0;";
        }
        time.stopAt = lastArrival + 2 * kSec;
        Run();

        // The schedule: due at client time + D, and after the pause of the
        // event before (10 ms after a key-down, 1 ms after a key-up).
        const std::int64_t preBuffer = std::int64_t{s.bufferingPackets} * s.captureFrames * 2500 / 120;
        std::int64_t d = 0, ready = 0;
        ASSERT_EQ(time.executed.size(), time.arriving.size()) << s.name;
        for (std::size_t i = 0; i < time.arriving.size(); ++i) {
            const Event& e = time.arriving[i];
            if (e.key == 'T') d = e.arrivalUs - e.clientUs + preBuffer;
            const std::int64_t expected = std::max(e.clientUs + d, ready);
            EXPECT_NEAR(static_cast<double>(time.executed[i].second), static_cast<double>(expected), 2 * kMs)
                << s.name << " #" << i;
            ready = time.executed[i].second + (e.key == 'T' ? 10 : 1) * kMs;
        }
        EXPECT_EQ(time.bytes(), bytes) << s.name;
    }
}

TEST_F(CwReplayTest, AKeyLeftDownIsReleased) {
    // The client's clock is the server's: each key-down is due 100 ms
    // after it arrived.
    const auto leaves = [](Works* w) {
        w->wsAuthorized = 0;
        w->wsClientFd = 0;
    };
    const auto logsIn = [](int fd) {
        return [fd](Works* w) {
            w->wsClientFd = fd;
            w->wsAuthorized = 1;
        };
    };
    struct Case {
        const char* name;
        std::vector<Event> events;  // ms after kServerStart
        std::vector<std::pair<std::int64_t, std::function<void(Works*)>>> actions;
        std::int64_t stopAtMs;
        std::vector<std::pair<std::string, std::int64_t>> written;  // ms
    };
    const std::vector<Case> cases = {
        {"running falls while the key-up is awaited",
         {{0, 0, 'T'}, {150, 20, 'R'}}, {}, 200,
         {{"CI2;", 100}, {"CI0;", 200}}},
        {"running falls with the key down and nothing queued",
         {{0, 0, 'T'}}, {}, 200,
         {{"CI2;", 100}, {"CI0;", 200}}},
        {"the client leaves during a key-down: its queue goes with it, the next client keys again",
         {{0, 0, 'T'}, {150, 20, 'R'}, {300, 30, 'T'}, {350, 40, 'R'}, {1000, 1000, 'T'}, {1100, 1010, 'R'}},
         {{180, leaves}, {400, logsIn(kClientSocket + 1)}}, 1400,
         {{"CI2;", 100}, {"CI0;", 180}, {"CI2;", 1100}, {"CI0;", 1200}}},
        {"another connection takes the client's place during a key-down",
         {{0, 0, 'T'}, {150, 20, 'R'}, {500, 500, 'T'}, {550, 510, 'R'}},
         {{180, [](Works* w) { w->wsClientFd = kClientSocket + 1; }}}, 800,
         {{"CI2;", 100}, {"CI0;", 180}, {"CI2;", 600}, {"CI0;", 650}}},
        {"another web page takes the page's place during a key-down",
         {{0, 0, 'T'}, {150, 20, 'R'}, {500, 500, 'T'}, {550, 510, 'R'}},
         {{180,
           [](Works* w) {
               w->remoteOperator.release(RemoteHolder::Page);
               w->remoteOperator.take(RemoteHolder::Page, "192.0.2.8", 0);
           }}},
         800,
         {{"CI2;", 100}, {"CI0;", 180}, {"CI2;", 600}, {"CI0;", 650}}},
        {"a client that leaves with the key up gets no key-up of its own",
         {{0, 0, 'T'}, {20, 10, 'R'}}, {{200, leaves}}, 400,
         {{"CI2;", 100}, {"CI0;", 120}}},
    };
    for (const Case& c : cases) {
        TearDown();
        time = SimulatedTime{};
        SetUp();
        for (const Event& e : c.events)
            time.arriving.push_back({kServerStart + e.clientUs * kMs, kServerStart + e.arrivalUs * kMs, e.key});
        for (const auto& [atMs, action] : c.actions) time.actions.emplace_back(kServerStart + atMs * kMs, action);
        time.stopAt = kServerStart + c.stopAtMs * kMs;
        Run();
        time.readPort();
        std::vector<std::pair<std::string, std::int64_t>> written;
        for (const auto& [command, at] : time.written) written.emplace_back(command, (at - kServerStart) / kMs);
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_EQ(time.sleepsAfterStop, 0) << c.name << ": it ended at once";
    }
}

TEST(CwDelay, KeyDownDelayIn64Bits) {
    struct Case {
        CwRecord r;
        std::int32_t packets, frames;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {{1000, 0, 1005, 0, 'T'}, 10, 480, 5 * kSec + 100 * kMs},
        {{1000, 900000, 1001, 100000, 'T'}, 0, 480, 200 * kMs},
        {{2000000000, 0, 1766000000, 0, 'T'}, 10, 480, -234000000 * kSec + 100 * kMs},
        {{-2147483000, 0, 1766000000, 0, 'T'}, 10, 480,
         (1766000000LL - 2147484296LL) * kSec + 100 * kMs},  // seconds past 2^31, as unsigned
        {{0, 0, 0, 0, 'T'}, 2000000, 48000, 2000000LL * 48000 * 2500 / 120},
    };
    for (const Case& c : cases) EXPECT_EQ(CwKeyDownDelay(c.r, c.packets, c.frames), c.expected);
    // A pre-buffer the client's "CF" made absurd stays on its side of zero.
    const CwRecord at0{0, 0, 0, 0, 'T'};
    EXPECT_GT(CwKeyDownDelay(at0, 2147483647, 2147483647), 1000000 * kSec);
    EXPECT_LT(CwKeyDownDelay(at0, -2147483647 - 1, 2147483647), -1000000 * kSec);
}

}  // namespace
}  // namespace hfamp
