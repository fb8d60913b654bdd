// One remote operator across the remote port and the web page: the slot,
// the page's queue, the page served through the remote client's own
// dispatcher and senders, and each endpoint turned away while the other
// holds the role.
#include "remote/remote_operator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "remote/ws_server.h"
#include "test_support.h"
#include "ws_server_rig.h"
#include "ws_test_client.h"

namespace hfamp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ------------------------------------------------------------------ slot

TEST(RemoteOperatorSlot, OneHolderAtATimeAndWhoItIs) {
    enum Op { Take, Release };
    struct Step {
        Op op;
        RemoteHolder who;
        const char* peer;
        bool ok;                  // Take: taken
        RemoteHolder holderAfter;
        const char* busyPeer;     // Take refused: the holder's peer
    };
    // The rows run in order on one slot, so each row depends on the state the rows above it left.
    // Moving or dropping one changes what the later rows must expect.
    const Step steps[] = {
        {Take, RemoteHolder::Page, "192.0.2.1", true, RemoteHolder::Page, nullptr},
        {Take, RemoteHolder::Page, "192.0.2.2", false, RemoteHolder::Page, "192.0.2.1"},  // a second page
        {Take, RemoteHolder::Port, "192.0.2.3", false, RemoteHolder::Page, "192.0.2.1"},
        {Release, RemoteHolder::Port, nullptr, true, RemoteHolder::Page, nullptr},  // not the port's to give
        {Release, RemoteHolder::Page, nullptr, true, RemoteHolder::None, nullptr},
        {Take, RemoteHolder::Port, "192.0.2.3", true, RemoteHolder::Port, nullptr},
        {Take, RemoteHolder::Page, "192.0.2.1", false, RemoteHolder::Port, "192.0.2.3"},
        // The port's next client after one whose end was not seen.
        {Take, RemoteHolder::Port, "192.0.2.4", true, RemoteHolder::Port, nullptr},
        {Release, RemoteHolder::Port, nullptr, true, RemoteHolder::None, nullptr},
    };
    RemoteOperatorSlot slot;
    // Counts the successful takes. The slot's generation must follow it exactly: refused takes and
    // releases leave it alone, so it stands at 3 after the last row.
    std::uint32_t takes = 0;
    std::time_t now = 1766000000;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << (&s - steps));
        // The clock is passed in and moves on one second per step, so `since` can match only the
        // take made in this very step.
        ++now;
        if (s.op == Take) {
            RemoteHolderInfo holder;
            EXPECT_EQ(slot.take(s.who, s.peer, now, &holder), s.ok);
            if (s.ok) {
                ++takes;
                EXPECT_EQ(slot.info().peer, s.peer);
                EXPECT_EQ(slot.info().since, now);
            } else {
                // A refused take fills in the holder that is in the way, not the caller. This is
                // where the text of a busy answer gets its peer.
                EXPECT_EQ(holder.holder, s.holderAfter);
                EXPECT_EQ(holder.peer, s.busyPeer);
            }
        } else {
            // A release names who is giving the role back. Coming from the side that does not hold
            // it, it must change nothing, as the fourth row checks.
            slot.release(s.who);
        }
        EXPECT_EQ(slot.holder(), s.holderAfter);
        EXPECT_EQ(slot.generation(), takes);
    }
}

TEST(RemoteOperatorSlot, BusyReasonsNameTheHolderAndSinceWhen) {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, because changing the variable can invalidate the pointer getenv
    // returned. Afterwards `tz` serves only to tell whether the variable was set at all.
    const std::string saved = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Midnight UTC of a fixed day plus 13:05:09. 1766000000 % 86400 is 70400, so midnight is
    // 1765929600 and `at` is 1765976709.
    const std::time_t at = 1766000000 - 1766000000 % 86400 + 13 * 3600 + 5 * 60 + 9;
    EXPECT_EQ(RemoteBusyReason({RemoteHolder::Page, "192.0.2.1", at}), "busy: the web page of 192.0.2.1 since 13:05:09");
    EXPECT_EQ(RemoteBusyReason({RemoteHolder::Port, "10.1.2.3", at}), "busy: the remote port (10.1.2.3) since 13:05:09");
    // Puts the zone back as it was, unset if it was unset, so tests run later in the same process
    // see the time zone they started with.
    if (tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    // The payload is a two-byte code followed by the reason. A control frame carries at most 125
    // bytes, so of the 200 characters 123 remain.
    const std::string close = WsClosePayload(kWsCloseBusy, std::string(200, 'r'));
    ASSERT_EQ(close.size(), 125u) << "one control frame";
    // The code goes out with its high byte first: 0x03 0xF5 is 0x03F5, or 1013.
    EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x03);
    EXPECT_EQ(static_cast<unsigned char>(close[1]), 0xF5);
}

// ---------------------------------------------------------- page's queue

TEST(WsPageOutbox, KeepsOrderWakesOnceAndDropsWhenFull) {
    test::LogCapture log;
    int wakes = 0;
    // The limits are three messages and 100 bytes in total. Either one alone is enough to refuse a
    // message, and the steps below run into them separately.
    WsPageOutbox box([&wakes] { ++wakes; }, 3, 100);
    const auto put = [&box](const std::string& s) {
        return box.send(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_TRUE(put("a"));
    EXPECT_TRUE(put("bb"));
    EXPECT_EQ(wakes, 1) << "one wake until the taker has emptied it";
    EXPECT_TRUE(put("ccc"));
    EXPECT_FALSE(put("d")) << "three messages at most";
    std::string m;
    ASSERT_TRUE(box.take(m));
    EXPECT_EQ(m, "a");
    // One message has been taken, so there is room by count. By size there is not: "bb" and "ccc"
    // hold 5 bytes, and 5 + 98 is 103.
    EXPECT_FALSE(put(std::string(98, 'e'))) << "100 bytes at most";
    // 5 + 95 is exactly 100 bytes, which still fits. The queue is now at both limits, so the fifty
    // messages that follow are all refused.
    EXPECT_TRUE(put(std::string(95, 'f')));
    for (int i = 0; i < 50; ++i) put("g");
    // One "d", one message of 98 bytes and fifty "g" make 52. Refused messages are counted one by
    // one although the log gets a single line.
    EXPECT_EQ(box.dropped(), 52u);
    EXPECT_EQ(log.count("Web page not reading"), 1u) << "one line a minute";
    for (const char* want : {"bb", "ccc"}) {
        ASSERT_TRUE(box.take(m));
        EXPECT_EQ(m, want);
    }
    ASSERT_TRUE(box.take(m));
    EXPECT_EQ(m.size(), 95u);
    // The taker has to see the queue run empty. Until then new messages cause no further wake, so
    // a taker that stops early would leave messages lying there.
    EXPECT_FALSE(box.take(m));
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(put("h"));
    EXPECT_EQ(wakes, 2) << "emptied: the next message wakes the taker again";
}

// --------------------------------------------------------- page served

struct RecordingSink : WsPageSink {
    // Messages are copied, since the sender's buffer need not outlive the call. `send` reports
    // success throughout, so a full queue plays no part in the tests using this sink.
    std::vector<std::string> messages;
    bool send(const std::uint8_t* payload, std::size_t n) override {
        messages.emplace_back(reinterpret_cast<const char*>(payload), n);
        return true;
    }
};

// A reader playing back bytes, with calls in between; its end is the end of the stream.
struct Script {
    // Each step holds either bytes or a call; a step with a function set has its bytes ignored.
    std::deque<std::pair<Bytes, std::function<void()>>> steps;
    void Add(const Bytes& b) { steps.push_back({b, nullptr}); }
    void Add(std::string_view s) { Add(Bytes(s.begin(), s.end())); }
    void Call(std::function<void()> f) { steps.push_back({{}, std::move(f)}); }
    static long Read(void* ctx, void* buf, std::size_t n) {
        auto* self = static_cast<Script*>(ctx);
        // Calls at the front run before any bytes are handed out. A call therefore happens when
        // the server asks for more, after it has consumed what was scripted ahead of it.
        while (!self->steps.empty() && self->steps.front().second) {
            // The call is moved out and its step removed before it runs, so the queue is already
            // consistent if the call itself touches the script.
            auto f = std::move(self->steps.front().second);
            self->steps.pop_front();
            f();
        }
        if (self->steps.empty()) return 0;
        Bytes& b = self->steps.front().first;
        // A read gets at most `n` bytes of the front step, and the rest stays for the next read.
        // Bytes of two steps are never joined in one read.
        const std::size_t k = std::min(n, b.size());
        std::memcpy(buf, b.data(), k);
        b.erase(b.begin(), b.begin() + static_cast<long>(k));
        if (b.empty()) self->steps.pop_front();
        return static_cast<long>(k);
    }
    // The reader keeps a pointer to this script, so the script has to stay in place for as long as
    // the reader is used.
    WsReader reader() { return WsReader{Read, this, 0}; }
};

Bytes Drain(int fd, int ms) {
    Bytes out;
    pollfd p{fd, POLLIN, 0};
    int wait = ms;
    // Waits up to `ms` for the first bytes, then stops after 20 ms of silence. Expecting nothing
    // thus costs the full wait, while an answer in several pieces is still collected whole.
    while (::poll(&p, 1, wait) > 0) {
        std::uint8_t buf[4096];
        const long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
        wait = 20;
    }
    return out;
}

class PageOperator : public ::testing::Test {
protected:
    void SetUp() override {
        // The works are built from the fixture's own setup, mutexes and parameter record, so a
        // test can change `setup` afterwards and the code under test sees it.
        works = test::NewWsServerWorks(sim.platform.get(), setup, wsMutex, serMut, trx, kPass);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = sv[0];
        client = sv[1];
        // The slave side of a pseudo terminal stands in for the CAT port. What the code writes to
        // `catFD` comes out of `cat.readSome` in the tests.
        catFd = ::open(cat.slaveName().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(catFd, 0);
        works->catFD = catFd;
    }
    void TearDown() override {
        // Cleared before the descriptor is closed, so the works no longer refer to a number the
        // system may hand out again.
        works->catFD = 0;
        ::close(catFd);
        ::close(server);
        ::close(client);
    }

    // Serving a page takes two steps: reserving claims the role, opening connects the sink and
    // authorizes it. A fatal assertion in here ends only this helper, not the calling test.
    void Open() {
        ASSERT_TRUE(ReservePageOperator(works.get(), "192.0.2.9", nullptr));
        OpenPageOperator(works.get(), &page);
        ASSERT_EQ(works->wsAuthorized.load(), 1);
    }
    bool Message(std::string_view m) {
        return PageOperatorMessage(works.get(), reinterpret_cast<const std::uint8_t*>(m.data()), m.size());
    }
    // The remote port's client served on `server` as Wsocket serves it.
    WsClientEnd ServePortClient(Script& script) {
        // A duplicate is handed over, so `server` remains the fixture's to close in TearDown
        // whatever the serving does with its own descriptor.
        return ServeWsClient(works.get(), ::dup(server), "192.0.2.7", script.reader());
    }

    static constexpr const char* kPass = "A1b2C3d";
    test::SimFixture sim;
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    // Declared after the setup, mutexes and record it is built from, so it is destroyed before
    // them.
    std::unique_ptr<Works> works;
    test::PtyPair cat;
    int catFd = -1, server = -1, client = -1;
    RecordingSink page;
    test::LogCapture log;
};

TEST_F(PageOperator, NotServedOutsideRemoteMode) {
    setup.WebSocket = '0';
    RemoteHolderInfo holder;
    // Preset to a wrong value on purpose: finding None afterwards proves that the refusal wrote
    // the holder, and that no other operator was the cause.
    holder.holder = RemoteHolder::Port;
    EXPECT_FALSE(ReservePageOperator(works.get(), "192.0.2.9", &holder));
    EXPECT_EQ(holder.holder, RemoteHolder::None);
    EXPECT_EQ(works->remoteOperator.holder(), RemoteHolder::None);
}

// Each sender builds its frame once; the page gets what follows its header.
TEST_F(PageOperator, TheSendersFramesReachThePageAsTheirPayloads) {
    // A remote port client connected but not logged in sees none of them.
    works->wsClientFd = server;
    Open();
    // Opening the page drops the client that was connected but not logged in. The empty drain at
    // the end of the test confirms that nothing went to its socket.
    EXPECT_EQ(works->wsClientFd.load(), 0);
    std::uint8_t record[58];
    std::memset(record, '7', sizeof record);
    std::uint8_t spectrum[1100] = {};
    std::vector<std::uint8_t> text(300, 'c');
    std::int16_t pcm[480 * 2] = {};
    works->audioBitrate = 0;
    struct Case {
        const char* name;
        std::function<void()> send;
        // Expected sizes include the two type letters. CAT text of 300 bytes is split into 123 +
        // 123 + 54, giving 125, 125 and 56. Raw audio is 480 frames of two 16-bit samples, so 1920
        // + 2.
        std::vector<std::size_t> sizes;
        const char* type;
    } cases[] = {
        {"status", [&] { sendWebSockStatusFrame(works.get(), record, 58); }, {60}, "ST"},
        {"heartbeat", [&] { sendWebSockHebFrame(works.get(), record, 8); }, {18}, "HB"},
        {"configuration echo", [&] { sendWebSockCfgFrame(works.get(), record, 18); }, {20}, "CF"},
        {"spectrum of 1100 bytes", [&] { sendWebSockSerSpectrFrame(works.get(), spectrum, 1100); }, {522, 522, 522},
         "SP"},
        {"CAT text of 300 bytes", [&] { sendWebSockCatFrame(works.get(), text.data(), 300); }, {125, 125, 56}, "CA"},
        {"parameters", [&] { sendWebSockSerParFrame(works.get(), text.data(), 40); }, {42}, "PA"},
        {"raw audio of 480 frames", [&] { sendWebSockAudioFrame(works.get(), pcm, 480); }, {1922}, "SO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.messages.clear();
        c.send();
        ASSERT_EQ(page.messages.size(), c.sizes.size());
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(page.messages[i].size(), c.sizes[i]);
            EXPECT_EQ(page.messages[i].substr(0, 2), c.type);
        }
    }
    EXPECT_TRUE(Drain(client, 30).empty());
}

// The page's messages are the payloads the remote client sends after its
// login, run by the same dispatcher.
TEST_F(PageOperator, MessagesRunAsTheRemoteClientsFramesDo) {
    Open();
    std::string cf = "CF";
    cf += std::string(2, 'e');
    // Five 32-bit values, high byte first: 20000 is 0x4E20 and becomes 00 00 4E 20. With the four
    // bytes in front the message is 24 bytes long.
    for (std::uint32_t v : {0u, 1u, 20000u, 20000u, 3u})
        for (int s = 24; s >= 0; s -= 8) cf.push_back(static_cast<char>(v >> s));
    // The too-long case is logged as 1106 bytes: 2 type letters and 1100 characters are 1102, and
    // the frame header for that length adds 4.
    struct Case {
        const char* name;
        std::string message;
        std::string onCat;      // what reaches the transceiver's CAT port
        std::string toPage;     // type of the answer to the page ("" none)
        const char* logged;     // a line it logs
    } cases[] = {
        {"a command", "STKEVOFD7", "", "", "BUFFER Wsocket : KEVOFD7"},
        {"CAT text", "CAFA;", "FA;", "", nullptr},
        {"CAT text the client does not forward", "CAXX;", "", "", nullptr},
        {"a heartbeat", std::string("HB") + "12345678", "", "HB", nullptr},
        {"the audio configuration", cf, "", "CF", nullptr},
        {"a short audio packet", "SO" + std::string(40, '\0'), "", "", nullptr},
        {"an unknown type", "ZZ12", "", "", "wrong message type: 82"},
        {"one byte", "C", "", "", "wrong message type: 82"},
        {"CAT text longer than one short frame", "CA" + std::string(200, 'A'), "", "", "wrong message type: 82"},
        {"longer than the buffer", "CA" + std::string(1100, 'A'), "", "",
         "frame of 1106 bytes is longer than the buffer, dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case, so a line logged by an earlier case cannot satisfy this one.
        test::LogCapture caseLog;
        page.messages.clear();
        EXPECT_TRUE(Message(c.message)) << "the page stays served";
        // Where nothing may arrive the wait has to run out, so it is kept short. Where text is
        // due, the long limit only matters on failure.
        EXPECT_EQ(cat.readSome(c.onCat.empty() ? 30 : 1000), c.onCat);
        if (c.toPage.empty()) {
            EXPECT_TRUE(page.messages.empty());
        } else {
            ASSERT_EQ(page.messages.size(), 1u);
            EXPECT_EQ(page.messages[0].substr(0, 2), c.toPage);
        }
        if (c.logged) {
            EXPECT_TRUE(caseLog.contains(c.logged));
        }
    }
    // Checked after the whole table, so the settings made by the command and the audio
    // configuration also survived the malformed messages that followed them.
    EXPECT_EQ(works->Divide.load(), 7);
    EXPECT_EQ(works->captureFrames.load(), 960);
    EXPECT_EQ(works->bufferingPackets.load(), 3);
}

TEST_F(PageOperator, LeavingSendsTheTransceiverToReceiveAndGivesTheRoleBack) {
    Open();
    ASSERT_TRUE(Message("CATX;"));
    EXPECT_EQ(cat.readSome(1000), "TX;");
    // With true the transceiver may still be transmitting, here after "TX;", so closing writes
    // "RX;" to it.
    ClosePageOperator(works.get(), true);
    EXPECT_EQ(cat.readSome(1000), "RX;");
    EXPECT_EQ(works->wsAuthorized.load(), 0);
    EXPECT_EQ(works->wsPage.load(), nullptr) << "no sender reaches the page's queue";
    EXPECT_EQ(works->remoteOperator.holder(), RemoteHolder::None);
    page.messages.clear();
    // An empty record is enough to see whether a sender still reaches the sink. While a page is
    // served the same call yields one message, as the next test shows.
    sendWebSockStatusFrame(works.get(), nullptr, 0);
    EXPECT_TRUE(page.messages.empty());
    EXPECT_TRUE(Message("CATX;")) << "a message after the end";
    EXPECT_EQ(cat.readSome(50), "") << "never reaches the transceiver";

    // An upgrade that never completed gives the role back with nothing sent.
    ASSERT_TRUE(ReservePageOperator(works.get(), "192.0.2.9", nullptr));
    ClosePageOperator(works.get(), false);
    EXPECT_EQ(cat.readSome(50), "");
    EXPECT_EQ(works->remoteOperator.holder(), RemoteHolder::None);
}

// The remote port's client with the right passphrase while the page is
// served: a close frame saying who holds the role, then the end of the
// connection; its commands run nowhere and the page keeps the transceiver.
TEST_F(PageOperator, TheRemotePortsClientIsTurnedAwayWhileThePageIsServed) {
    Open();
    // A known starting value. "KEVOFD7" sets Divide to 7 in the test above, so either command
    // below would show here as 5 or 6.
    works->Divide = 1;
    Script script;
    script.Add(test::WsTestClient::Request());
    script.Add(test::WsTestClient::Binary("ST", "KEVOFD5"));  // before its passphrase
    script.Add(test::WsTestClient::Text(kPass));
    script.Add(test::WsTestClient::Binary("ST", "KEVOFD6"));
    EXPECT_EQ(ServePortClient(script), WsClientEnd::Next);
    const Bytes got = Drain(client, 200);
    const std::string answer(got.begin(), got.end());
    // The drained bytes hold the HTTP answer to the upgrade and then the frame. The blank line
    // ends the answer, so the frame starts four bytes after `end`.
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    const Bytes frame(got.begin() + static_cast<long>(end) + 4, got.end());
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame[0], 0x88);
    // Byte 1 is the payload length, which excludes the two header bytes. Any further frame behind
    // the close frame would make the sizes differ.
    ASSERT_EQ(frame[1], frame.size() - 2) << "one close frame and nothing else";
    EXPECT_EQ(frame[2], 0x03);
    EXPECT_EQ(frame[3], 0xF5);
    const std::string reason(frame.begin() + 4, frame.end());
    // Only the beginning is compared, because the time of day after it depends on when the test
    // runs.
    EXPECT_TRUE(reason.rfind("busy: the web page of 192.0.2.9 since ", 0) == 0) << reason;
    EXPECT_EQ(works->Divide.load(), 1);
    EXPECT_EQ(cat.readSome(50), "") << "no \"RX;\": the transceiver is the page's";
    EXPECT_EQ(works->wsAuthorized.load(), 1);
    EXPECT_EQ(works->wsClientFd.load(), 0);
    EXPECT_EQ(works->wsPage.load(), &page);
    page.messages.clear();
    sendWebSockStatusFrame(works.get(), nullptr, 0);
    EXPECT_EQ(page.messages.size(), 1u) << "the page is still served";
}

TEST_F(PageOperator, APageIsTurnedAwayWhileTheRemotePortsClientIsServed) {
    Script script;
    script.Add(test::WsTestClient::Request());
    script.Add(test::WsTestClient::Text(kPass));
    RemoteHolderInfo holder;
    // Starts as true so that false at the end also proves the scripted call was made.
    bool reserved = true;
    // Runs on this thread when the server reads on after the passphrase, the moment at which the
    // port's client holds the role.
    script.Call([&] { reserved = ReservePageOperator(works.get(), "192.0.2.9", &holder); });
    EXPECT_EQ(ServePortClient(script), WsClientEnd::Next);
    EXPECT_FALSE(reserved);
    EXPECT_EQ(holder.holder, RemoteHolder::Port);
    EXPECT_EQ(holder.peer, "192.0.2.7");
    EXPECT_EQ(cat.readSome(1000), "RX;") << "the client's end as before";
    EXPECT_EQ(works->remoteOperator.holder(), RemoteHolder::None) << "given back at its end";
    EXPECT_TRUE(ReservePageOperator(works.get(), "192.0.2.9", nullptr));
    ClosePageOperator(works.get(), false);
}

}  // namespace
}  // namespace hfamp
