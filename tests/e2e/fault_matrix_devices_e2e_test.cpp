// Faults of the devices around the unit, end to end through hfamp-sim's
// live front panel: the controller board silent, sending line noise,
// refusing every command, its microcontroller restarting during a tune; the
// transceiver's link silent; the FT-817 sending frequency digits that are not
// BCD. Each case checks the alarm list (the newest entry in the remote
// client's status record and the unit's own lines), the messages, the
// recovery once the fault ends, and that no settings file lost a byte.
#include <gtest/gtest.h>


#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "panel_client.h"
#include "test_support.h"
#include "ws_test_client.h"

namespace hfamp::test {
namespace {

const std::string kSim = std::string(HFAMP_BIN_DIR) + "/hfamp-sim";
constexpr const char* kPassphrase = "Fm7kQ2x";

// Alarm codes as the status record carries them (code + 1; '0' = none).
constexpr char kNoAlarm = '0';
char AlarmByte(int code) { return static_cast<char>(code + 1); }
constexpr int kErrComm = 4, kErrQuvExtio = 8, kErrMicroReset = 16;

std::size_t Count(const std::string& text, const std::string& what, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Lines "Add: N: <n> err:<code>" of the alarm list, from `from` on.
std::size_t AlarmsRaised(const std::string& out, int code, std::size_t from = 0) {
    std::size_t n = 0;
    const std::string tail = " err:" + std::to_string(code) + "\n";
    for (std::size_t at = out.find("Add: N: ", from); at != std::string::npos; at = out.find("Add: N: ", at + 1)) {
        const std::size_t end = out.find('\n', at);
        if (end != std::string::npos && out.compare(end + 1 - tail.size(), tail.size(), tail) == 0) ++n;
    }
    return n;
}

// The two letters of the first "STOP RETRAY!! " line from `from` on; empty when none.
std::string GaveUpOn(const std::string& out, std::size_t from) {
    const std::string stop = "STOP RETRAY!! ";
    const std::size_t at = out.find(stop, from);
    return at == std::string::npos || at + stop.size() + 2 > out.size() ? std::string{}
                                                                       : out.substr(at + stop.size(), 2);
}

// A "CMD Errato:XXk;" line (command XX refused with k) from `from` on.
bool RefusalLogged(const std::string& out, char kind, std::size_t from) {
    const std::string head = "CMD Errato:";
    for (std::size_t at = out.find(head, from); at != std::string::npos; at = out.find(head, at + 1)) {
        const std::size_t k = at + head.size() + 2;
        if (k + 1 < out.size() && out[k] == kind && out[k + 1] == ';') return true;
    }
    return false;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using Folder = std::map<std::string, std::string>;

Folder ReadFolder(const std::string& dir) {
    Folder f;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) f[e.path().filename().string()] = ReadFile(e.path().string());
    return f;
}

// The information dump the unit rewrites whole every few minutes.
constexpr const char* kInfoDump = "info.txt";

// Every file the folder held still holds exactly its bytes (the dump may be
// rewritten, but not lost); new files are only the ones named.
void ExpectNoByteLost(const Folder& before, const Folder& after, std::set<std::string> mayAppear = {}) {
    mayAppear.insert(kInfoDump);
    for (const auto& [name, content] : before) {
        auto it = after.find(name);
        if (it == after.end()) {
            ADD_FAILURE() << name << " is gone";
        } else if (name == kInfoDump) {
            EXPECT_FALSE(it->second.empty()) << name << " emptied";
        } else {
            EXPECT_EQ(it->second, content) << name << " changed";
        }
    }
    for (const auto& [name, content] : after) {
        if (!before.count(name)) {
            EXPECT_TRUE(mayAppear.count(name)) << name << " appeared:\n" << content;
        }
    }
}

// A remote client logged in for the whole run, keeping the newest status
// record; its reader runs on its own thread so the server never sees a
// client that stops reading.
class StatusWatcher {
public:
    ~StatusWatcher() { stop(); }
    bool start(int port) {
        if (!client_.connect(port) || client_.handshake(15000).empty()) return false;
        if (!client_.sendRaw(WsTestClient::Text(kPassphrase))) return false;
        reader_ = std::thread([this] {
            std::int64_t nextBeat = 0;
            while (!stop_.load()) {
                // The server drops a client it has not heard from for 12 s.
                if (NowMs() >= nextBeat) {
                    client_.sendRaw(WsTestClient::Binary("HB", WsTestClient::Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
                    nextBeat = NowMs() + 2000;
                }
                auto f = client_.readFrame(200);
                if (!f || f->type != "ST" || f->data.size() != 58) continue;
                std::lock_guard<std::mutex> lock(lock_);
                latest_.assign(f->data.begin(), f->data.end());
                ++records_;
            }
        });
        return true;
    }
    void stop() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }
    std::string latest() const {
        std::lock_guard<std::mutex> lock(lock_);
        return latest_;
    }
    std::size_t records() const {
        std::lock_guard<std::mutex> lock(lock_);
        return records_;
    }
    // Band name (trimmed) and newest alarm of the latest record.
    std::string band() const {
        std::string s = latest().substr(0, 4);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    char alarm() const {
        const std::string s = latest();
        return s.size() == 58 ? s[42] : '\xff';
    }
    // Waits for a record newer than now that satisfies pred.
    template <typename Pred>
    bool waitFor(Pred pred, int timeoutMs) {
        const std::size_t seen = records();
        return WaitFor([&] { return records() > seen && pred(); }, timeoutMs, 20);
    }

private:
    WsTestClient client_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::string latest_;
    std::size_t records_ = 0;
    std::thread reader_;
};

// One simulated unit on a fresh settings folder, with its live front
// panel, a logged-in remote client and the board's command trace.
class SimUnit {
public:
    void start(const std::map<std::string, std::string>& files, const std::string& setup,
               const std::vector<std::string>& options, int portSpread) {
        settings_ = dir_.file("settings");
        std::filesystem::create_directories(settings_);
        const int tcp = FreeTcpPort(portSpread);
        ASSERT_NE(tcp, 0);
        for (const auto& [name, content] : files) dir_.write("settings/" + name, content);
        dir_.write("settings/setup.txt", setup + "Passphrase: " + kPassphrase + "\nTcpPort: " + std::to_string(tcp) +
                                             "\n");
        std::vector<std::string> argv{kSim, "--config", settings_, "--http", "0", "--trace-board", "--for", "300",
                                      "--quick-start"};
        argv.insert(argv.end(), options.begin(), options.end());
        sim_ = std::make_unique<BackgroundProcess>(argv);
        ASSERT_TRUE(sim_->started());
        const int panelPort = WebPanelPort(*sim_);
        ASSERT_GT(panelPort, 0) << sim_->output();
        panel_ = std::make_unique<PanelClient>(panelPort, settings_);
        ASSERT_EQ(panel_->login(kPassphrase), 200) << sim_->output();
        ASSERT_TRUE(sim_->waitForOutput("Listening on port " + std::to_string(tcp), 60000)) << sim_->output();
        ASSERT_TRUE(status_.start(tcp)) << sim_->output();
        ASSERT_TRUE(WaitFor([&] { return status_.records() > 0; }, 20000, 20)) << sim_->output();
    }

    // The world's controls; 200 or the refusal's status.
    int world(const httplib::Params& fields) {
        auto r = panel_->post("/world", httplib::detail::params_to_query_str(fields));
        return r ? r->status : -1;
    }
    // A short press of soft key 6, the reset key of the main screen while
    // alarms are listed: held as long as a finger would (well past the
    // debounce, well short of a long press), until `handled` shows in the
    // log; pressed once more if it does not (a press lost under load),
    // never once it did (an empty list makes the key change the view).
    void pressResetKey(const std::string& handled) {
        const std::size_t from = output().size();
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::size_t ups = Count(output(), "Web panel key 6 up");
            ASSERT_TRUE(panel_->post("/api/keys/6/down"));
            SleepMs(200);
            ASSERT_TRUE(panel_->post("/api/keys/6/up"));
            ASSERT_TRUE(WaitFor([&] { return Count(output(), "Web panel key 6 up") > ups; }, 5000, 20));
            if (waitOutput(handled, from, 5000)) return;
        }
        ADD_FAILURE() << "the reset key did not give \"" << handled << "\"\n" << output().substr(from);
    }
    std::string output() const { return sim_->output(); }
    bool waitOutput(const std::string& text, std::size_t from, int timeoutMs) const {
        return WaitFor([&] { return output().find(text, from) != std::string::npos; }, timeoutMs, 20);
    }
    Folder folder() const { return ReadFolder(settings_); }
    const std::string& settings() const { return settings_; }
    StatusWatcher& status() { return status_; }
    void stop() {
        status_.stop();
        if (sim_) sim_->stop();
    }

private:
    TempDir dir_;
    std::string settings_;
    std::unique_ptr<BackgroundProcess> sim_;
    std::unique_ptr<PanelClient> panel_;
    StatusWatcher status_;
};

std::string FaCommand(std::uint32_t hz) {
    char fa[32];
    std::snprintf(fa, sizeof fa, "board <- FA%011u;", hz);
    return fa;
}

// The board's line faults one after the other on one unit that follows an
// FT-817: each ends with the link back, the list emptied by the reset key,
// and the next starts from there. Then the FT-817 sends digits that are
// not BCD.
TEST(FaultMatrixDevices, BoardLineFaultsAndFt817NonBcdRecover) {
    SimUnit unit;
    ASSERT_NO_FATAL_FAILURE(unit.start({{"antenna.txt", ReadFile(std::string(HFAMP_SOURCE_DIR) +
                                                                 "/sim/examples/ft817/antenna.txt")}},
                                       "", {"--radio-freq", "7100000"}, 6029));
    StatusWatcher& st = unit.status();
    ASSERT_TRUE(unit.waitOutput(FaCommand(7100000), 0, 30000)) << unit.output();
    ASSERT_TRUE(st.waitFor([&] { return st.band() == "40m" && st.alarm() == kNoAlarm; }, 30000))
        << unit.output();
    const Folder before = unit.folder();

    auto linkCarries = [&](std::uint32_t hz, const std::string& band, std::size_t from) {
        EXPECT_TRUE(unit.waitOutput(FaCommand(hz), from, 15000)) << hz << "\n" << unit.output().substr(from);
        EXPECT_TRUE(st.waitFor([&] { return st.band() == band; }, 10000)) << band;
    };
    auto resetKeyEmptiesTheList = [&](int code) {
        ASSERT_NO_FATAL_FAILURE(unit.pressResetKey("Del temp err: " + std::to_string(code) + " "));
        EXPECT_TRUE(st.waitFor([&] { return st.alarm() == kNoAlarm; }, 5000)) << int(st.alarm());
    };

    {
        SCOPED_TRACE("the board silent");
        const std::size_t at = unit.output().size();
        const std::int64_t t0 = NowMs();
        ASSERT_EQ(unit.world({{"board", "silent"}}), 200);
        // Four sends of the poll, each given about 1.5 s, then the link
        // alarm with the poll's letters, and the scheduler starts again.
        ASSERT_TRUE(unit.waitOutput("STOP RETRAY!! ", at, 20000)) << unit.output().substr(at);
        EXPECT_GE(NowMs() - t0, 4 * 1400);
        const std::string out = unit.output();
        const std::string tag = GaveUpOn(out, at);
        EXPECT_TRUE(tag == "ST" || tag == "FM") << tag;
        EXPECT_EQ(Count(out, "ERROR LINEAR: RETRAY " + tag, at), 3u) << out.substr(at);
        EXPECT_EQ(AlarmsRaised(out, kErrComm, at), 1u) << out.substr(at);
        EXPECT_TRUE(st.waitFor([&] { return st.alarm() == AlarmByte(kErrComm); }, 5000));

        // Answers again: the frequency change goes out, the alarm stays
        // listed until the reset key.
        const std::size_t back = unit.output().size();
        ASSERT_EQ(unit.world({{"board", "normal"}, {"frequency", "14070000"}}), 200);
        linkCarries(14070000, "20m", back);
        EXPECT_EQ(st.alarm(), AlarmByte(kErrComm));
        ASSERT_NO_FATAL_FAILURE(resetKeyEmptiesTheList(kErrComm));
    }
    {
        SCOPED_TRACE("line noise before every answer");
        const std::size_t at = unit.output().size();
        ASSERT_EQ(unit.world({{"board", "garbage"}}), 200);
        ASSERT_TRUE(WaitFor([&] { return Count(unit.output(), "**** CHK ERROR!! ", at) >= 10; }, 10000, 20));
        // The frequency follows (a command is queued), but nothing decoded
        // means nothing taken from the queue: no "FA" while the noise lasts.
        ASSERT_EQ(unit.world({{"frequency", "7100000"}}), 200);
        EXPECT_TRUE(st.waitFor([&] { return st.band() == "40m"; }, 10000));
        const std::size_t errors = Count(unit.output(), "**** CHK ERROR!! ", at);
        ASSERT_TRUE(WaitFor([&] { return Count(unit.output(), "**** CHK ERROR!! ", at) >= errors + 20; }, 10000, 20));
        std::string out = unit.output();
        EXPECT_EQ(out.find(FaCommand(7100000), at), std::string::npos) << out.substr(at);
        // A bad check digit drops the answer; it is never retried and
        // raises no alarm.
        EXPECT_EQ(Count(out, "RETRAY", at), 0u) << out.substr(at);
        EXPECT_EQ(out.find("Add: N: ", at), std::string::npos) << out.substr(at);
        EXPECT_EQ(st.alarm(), kNoAlarm);

        const std::size_t back = out.size();
        ASSERT_EQ(unit.world({{"board", "normal"}}), 200);
        linkCarries(7100000, "40m", back);
        out = unit.output();
        EXPECT_EQ(out.find("Add: N: ", at), std::string::npos) << out.substr(at);
        EXPECT_EQ(st.alarm(), kNoAlarm);
    }
    struct Refusal {
        char kind;
        std::uint32_t thenHz;
        const char* band;
    };
    for (const Refusal& r : {Refusal{'?', 14070000, "20m"}, Refusal{'!', 21100000, "15m"},
                             Refusal{'&', 3600000, "80m"}}) {
        SCOPED_TRACE(std::string("every command refused with ") + r.kind);
        const std::size_t at = unit.output().size();
        ASSERT_EQ(unit.world({{"board", std::string("refuse-") + r.kind}}), 200);
        ASSERT_TRUE(WaitFor([&] { return RefusalLogged(unit.output(), r.kind, at); }, 10000, 20))
            << unit.output().substr(at);
        ASSERT_TRUE(unit.waitOutput("STOP RETRAY!! ", at, 10000)) << unit.output().substr(at);
        // Raised at most once per hold-off period after the previous case's.
        EXPECT_TRUE(st.waitFor([&] { return st.alarm() == AlarmByte(kErrComm); }, 10000)) << unit.output().substr(at);
        EXPECT_EQ(AlarmsRaised(unit.output(), kErrComm, at), 1u);

        const std::size_t back = unit.output().size();
        ASSERT_EQ(unit.world({{"board", "normal"}, {"frequency", std::to_string(r.thenHz)}}), 200);
        linkCarries(r.thenHz, r.band, back);
        EXPECT_EQ(st.alarm(), AlarmByte(kErrComm));
        ASSERT_NO_FATAL_FAILURE(resetKeyEmptiesTheList(kErrComm));
    }
    {
        // The radio's answers carry a digit that is not BCD: the unit says
        // so, keeps the frequency it had and raises nothing.
        SCOPED_TRACE("the FT-817 sending non-BCD digits");
        const std::size_t at = unit.output().size();
        ASSERT_EQ(unit.world({{"ft817", "nonbcd"}}), 200);
        const std::string notDecoded = "CAT FT817 freq not decoded :  00 36 0a 00 01";
        ASSERT_TRUE(unit.waitOutput(notDecoded, at, 10000)) << unit.output().substr(at);
        ASSERT_EQ(unit.world({{"frequency", "14070000"}}), 200);
        ASSERT_TRUE(WaitFor([&] { return Count(unit.output(), notDecoded, at) >= 5; }, 10000, 20));
        std::string out = unit.output();
        EXPECT_EQ(st.band(), "80m");
        EXPECT_EQ(out.find(FaCommand(14070000), at), std::string::npos);
        EXPECT_EQ(out.find("Add: N: ", at), std::string::npos) << out.substr(at);
        EXPECT_EQ(st.alarm(), kNoAlarm);

        const std::size_t back = out.size();
        ASSERT_EQ(unit.world({{"ft817", "normal"}}), 200);
        linkCarries(14070000, "20m", back);
        out = unit.output();
        EXPECT_EQ(out.find("Add: N: ", at), std::string::npos) << out.substr(at);
    }
    // A bad value is refused before anything is applied.
    EXPECT_EQ(unit.world({{"frequency", "7100000"}, {"board", "broken"}}), 400);
    EXPECT_EQ(unit.world({{"trx", "loud"}}), 400);
    EXPECT_EQ(unit.world({{"ft817", "bcd"}}), 400);

    unit.stop();
    ExpectNoByteLost(before, unit.folder());
}

// The board's microcontroller restarts in the middle of a complete tune:
// the unit lists the restart, the tune goes on to its end and is stored,
// and the reset key sends the board its start-up commands again. Then the
// transceiver that gives the frequency goes silent for 5 s.
TEST(FaultMatrixDevices, MicroResetInATuneThenASilentTransceiver) {
    SimUnit unit;
    // The amplifier on and the tuner in line; a low drive keeps the
    // mismatch below the board's trip levels, so the tune's only protection
    // clear is the one at its start. 20 m has the second filter (relays 0x02).
    const std::string bank = "!Quv\n40m 7000000 7300000 1 1 0 0 0.5\n20m 14000000 14350000 1 1 0 0 0.5\n";
    const std::string filters = ";filters\n1800000\t\t2000000\t\t1 \n14000000\t\t14350000\t\t1 \n";
    ASSERT_NO_FATAL_FAILURE(unit.start({{"antenna.txt", bank}, {"filter.txt", filters}}, "AutoTuneMode: 1\n",
                                       {"--load", "12.5"}, 6043));
    StatusWatcher& st = unit.status();
    ASSERT_TRUE(unit.waitOutput("GO ANTENNA TAB :  500", 0, 30000)) << unit.output();
    ASSERT_TRUE(unit.waitOutput("board <- SF3000002;", 0, 10000)) << unit.output();
    ASSERT_TRUE(st.waitFor([&] { return st.band() == "20m" && st.alarm() == kNoAlarm; }, 30000));
    const Folder before = unit.folder();

    {
        SCOPED_TRACE("a microcontroller reset in a tune");
        const std::size_t at = unit.output().size();
        ASSERT_EQ(unit.world({{"transmit", "1"}}), 200);
        ASSERT_TRUE(unit.waitOutput("START AUTO TUNE", at, 15000)) << unit.output().substr(at);
        ASSERT_TRUE(WaitFor([&] { return Count(unit.output(), ") Err ", at) >= 12; }, 30000, 20))
            << unit.output().substr(at);
        const std::size_t reset = unit.output().size();
        ASSERT_EQ(unit.world({{"board", "reset"}}), 200);
        ASSERT_TRUE(unit.waitOutput("Add Err RESET MICRO", reset, 10000)) << unit.output().substr(reset);
        EXPECT_EQ(AlarmsRaised(unit.output(), kErrMicroReset, reset), 1u);

        // Nothing ends a tune on a restart: it runs to its end and stores.
        ASSERT_TRUE(unit.waitOutput("------- Esc AutoTune", reset, 120000)) << unit.output().substr(reset);
        std::string out = unit.output();
        EXPECT_EQ(out.find("esc tune", at), std::string::npos);
        EXPECT_EQ(out.find("ERRORE MAX TUNE", at), std::string::npos) << out.substr(reset);
        ASSERT_TRUE(WaitFor([&] { return !ReadFile(unit.settings() + "/atu_ant1.txt").empty(); }, 10000, 50));
        const auto lines = SplitLines(ReadFile(unit.settings() + "/atu_ant1.txt"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("3117 14070000 1 ", 0), 0u) << lines[0];
        EXPECT_EQ(out.find("DELETE Err RESET MICRO", reset), std::string::npos);
        EXPECT_EQ(out.find("board <- VSM;", reset), std::string::npos) << "start-up list before the reset key";

        // The reset key: the restart leaves the list, the start-up commands
        // go to the board again, and the band follow puts the amplifier
        // back in operation and the band filter back in.
        ASSERT_TRUE(st.waitFor([&] { return st.latest()[9] == '0'; }, 10000));
        const std::size_t key = unit.output().size();
        ASSERT_NO_FATAL_FAILURE(unit.pressResetKey("DELETE Err RESET MICRO"));
        for (const char* cmd : {"board <- VSM;", "board <- ER0003;", "board <- CPFFFF;", "board <- MR0;",
                                "board <- CM", "board <- AB0;", "board <- SF3000002;"}) {
            EXPECT_TRUE(unit.waitOutput(cmd, key, 15000)) << cmd << "\n" << unit.output().substr(key);
        }
        EXPECT_TRUE(unit.waitOutput("RESET MICRO: MR0;", key, 10000));
        EXPECT_TRUE(st.waitFor([&] { return st.alarm() == kNoAlarm; }, 10000)) << unit.output().substr(key);
        EXPECT_EQ(AlarmsRaised(unit.output(), kErrMicroReset, key), 0u);
    }
    {
        SCOPED_TRACE("the transceiver silent for 5 s");
        const std::size_t at = unit.output().size();
        const std::int64_t t0 = NowMs();
        ASSERT_EQ(unit.world({{"trx", "silent"}}), 200);
        EXPECT_TRUE(st.waitFor([&] { return st.alarm() == AlarmByte(kErrQuvExtio); }, 5000))
            << unit.output().substr(at);
        // While it stays silent the radio moves; the unit cannot know, and
        // the alarm, once listed, is not listed again.
        ASSERT_EQ(unit.world({{"frequency", "7100000"}}), 200);
        while (NowMs() - t0 < 5000) {
            EXPECT_EQ(st.band(), "20m");
            SleepMs(50);
        }
        std::string out = unit.output();
        EXPECT_EQ(AlarmsRaised(out, kErrQuvExtio, at), 1u) << out.substr(at);
        EXPECT_EQ(out.find(FaCommand(7100000), at), std::string::npos);

        const std::size_t back = out.size();
        ASSERT_EQ(unit.world({{"trx", "normal"}}), 200);
        EXPECT_TRUE(unit.waitOutput(FaCommand(7100000), back, 15000)) << unit.output().substr(back);
        EXPECT_TRUE(st.waitFor([&] { return st.band() == "40m"; }, 10000));
        EXPECT_EQ(st.alarm(), AlarmByte(kErrQuvExtio));
        ASSERT_NO_FATAL_FAILURE(unit.pressResetKey("Del temp err: 8 "));
        EXPECT_TRUE(st.waitFor([&] { return st.alarm() == kNoAlarm; }, 5000)) << int(st.alarm());
    }

    unit.stop();
    ExpectNoByteLost(before, unit.folder(), {"atu_ant1.txt"});
}

}  // namespace
}  // namespace hfamp::test
