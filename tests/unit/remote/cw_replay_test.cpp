// The CW replay schedule on a simulated clock: events arrive in the ring
// as the clock advances, and the times each is carried out and the bytes
// written to the CAT port are compared with the client's timing.
#include "remote/cw_replay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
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

// Times are in microseconds. The two clocks need not agree; the difference between them is part of
// what the replay has to work out.
struct Event {
    std::int64_t clientUs;   // on the client's clock
    std::int64_t arrivalUs;  // on the server's clock
    char key;
};

// A clock that moves only when the replay sleeps. Events enter the ring
// when the clock reaches their arrival, stamped with it as the server
// stamps them; the run ends when the clock reaches stopAt.
struct SimulatedTime {
    Works* works = nullptr;
    std::int64_t now = kServerStart;
    std::int64_t stopAt = 0;
    std::vector<Event> arriving;
    std::size_t next = 0;
    std::vector<std::pair<char, std::int64_t>> executed;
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

    CwTiming timing() {
        CwTiming t;
        t.ctx = this;
        t.nowUs = [](void* ctx) { return static_cast<SimulatedTime*>(ctx)->now; };
        // The order matters: a sleep begun after the stop is counted first, then the clock moves,
        // then events that have arrived enter the ring, and last the stop is checked. Since events
        // enter only here, even one that arrives at the start comes after the replay's first
        // sleep.
        t.sleepUs = [](void* ctx, std::int64_t us) {
            auto* self = static_cast<SimulatedTime*>(ctx);
            if (self->works->running.load() == 0) ++self->sleepsAfterStop;
            self->now += us;
            self->deliver();
            if (self->now >= self->stopAt) self->works->running = 0;
        };
        t.executed = [](void* ctx, const CwRecord& e, std::int64_t at) {
            static_cast<SimulatedTime*>(ctx)->executed.emplace_back(e.event, at);
        };
        return t;
    }
};

std::string Drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        // MSG_DONTWAIT makes an empty socket end the loop instead of blocking the test.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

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
        time.works = works.get();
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
    // An event is due at its client time plus the last key-down's offset (arrival minus client
    // time) plus the pre-buffer. In the first case the key-down at 300 arrives at 340, so the
    // offset is 40 and it is due at 300 + 40 + 100 = 440; the key-up at 360 follows at 500. The
    // client's clock being 5 s behind cancels out. In the last case the key-down falls in second
    // 2147483647 and the key-up 200 ms later in second 2147483648.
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
    };
    {
        // A long message: events arrive 5 ms after they were keyed and are
        // due 100 ms later, so several wait in the ring at any time.
        Case dits{"events arriving faster than they are due queue in the ring", 10, 480, behind, {}, {}, {}};
        // One dit takes 40 ms, half of it key-down. The delay is 5 ms of travel plus the 100 ms
        // pre-buffer, so the first pair is due at 105 and 125. With an event every 20 ms, about
        // five are waiting.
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
        // The framework has already set up once, so that pair of sockets is closed first. The
        // clock is reset before SetUp, which stores the new Works pointer in it; the other way
        // round the pointer would be lost.
        TearDown();
        time = SimulatedTime{};
        SetUp();
        works->bufferingPackets = c.bufferingPackets;
        works->captureFrames = c.captureFrames;
        for (const Event& e : c.events)
            time.arriving.push_back({c.clientStart + e.clientUs, kServerStart + e.arrivalUs, e.key});
        // The run goes on for 100 ms after the last expected event, so an extra one would show in
        // the count.
        time.stopAt = kServerStart + (c.expected.back().atMs + 100) * kMs;
        Run();
        ASSERT_EQ(time.executed.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(time.executed[i].first, c.expected[i].key) << c.name << " #" << i;
            // The division drops the microseconds, so an event may be carried out up to 999 us
            // after the millisecond given.
            EXPECT_EQ((time.executed[i].second - kServerStart) / kMs, c.expected[i].atMs) << c.name << " #" << i;
        }
        EXPECT_EQ(Drain(device), c.bytes) << c.name;
    }
}

TEST_F(CwReplayTest, EventsFromBeforeTheThreadAreNotKeyedAndTheRingWraps) {
    // The replay starts reading at the writer's index, not at 0. Four events from 7998 on move the
    // index to 8002, which wraps to 2.
    works->cwWriteIdx = kCwRingSize - 2;  // records 0..7997 are old
    time.arriving = {{kServerStart, kServerStart + 10 * kMs, 'T'},
                     {kServerStart + 30 * kMs, kServerStart + 40 * kMs, 'R'},
                     {kServerStart + 60 * kMs, kServerStart + 70 * kMs, 'T'},
                     {kServerStart + 90 * kMs, kServerStart + 100 * kMs, 'R'}};
    time.stopAt = kServerStart + 500 * kMs;
    Run();
    ASSERT_EQ(time.executed.size(), 4u);
    EXPECT_EQ(works->cwWriteIdx.load(), 2) << "records 7998, 7999, 0 and 1";
    EXPECT_EQ(Drain(device), "CI2;CI0;CI2;CI0;");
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
    // The events are still taken from the ring and reported on time; just the writing is left out.
    EXPECT_EQ(time.executed.size(), 3u);
    EXPECT_EQ(time.now, time.stopAt) << "it ran until running cleared";
    EXPECT_EQ(Drain(device), "");
}

TEST_F(CwReplayTest, ClearingRunningEndsAWaitAtOnce) {
    // A key-up an hour after its key-down on the client's clock.
    time.arriving = {{kServerStart, kServerStart, 'T'}, {kServerStart + 3600 * kSec, kServerStart + 20 * kMs, 'R'}};
    time.stopAt = kServerStart + 500 * kMs;
    Run();
    // The key-up is due an hour later and the stop comes after 500 ms. Had the wait been one long
    // sleep, the key-up would have been due when it ended; short sleeps with a look at running in
    // between leave it undone.
    EXPECT_EQ(time.executed.size(), 1u);
    EXPECT_EQ(time.sleepsAfterStop, 0);
    EXPECT_EQ(Drain(device), "CI2;");
}

TEST(CwDelay, KeyDownDelayIn64Bits) {
    struct Case {
        CwRecord r;
        std::int32_t packets, frames;
        std::int64_t expected;
    };
    // The delay is server time minus client time plus packets * frames * 2500 / 120 microseconds,
    // 100 ms for 10 packets of 480. It is negative when the client's clock is ahead. -2147483000
    // read as unsigned is 2147484296. In the last case the frames alone, 96000000000, are too many
    // for 32 bits.
    const std::vector<Case> cases = {
        {{1000, 0, 1005, 0, 'T'}, 10, 480, 5 * kSec + 100 * kMs},
        {{1000, 900000, 1001, 100000, 'T'}, 0, 480, 200 * kMs},
        {{2000000000, 0, 1766000000, 0, 'T'}, 10, 480, -234000000 * kSec + 100 * kMs},
        {{-2147483000, 0, 1766000000, 0, 'T'}, 10, 480,
         (1766000000LL - 2147484296LL) * kSec + 100 * kMs},  // seconds past 2^31, as unsigned
        {{0, 0, 0, 0, 'T'}, 2000000, 48000, 2000000LL * 48000 * 2500 / 120},
    };
    for (const Case& c : cases) EXPECT_EQ(CwKeyDownDelay(c.r, c.packets, c.frames), c.expected);
}

}  // namespace
}  // namespace hfamp
