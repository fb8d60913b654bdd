// The transceiver link thread over a real pseudo-terminal against the
// simulated transceiver, with the supervisor loop following its frequency:
// the frequency road, the requests after a block, the silence alarm and its
// hold-off, faults on the line and the spectrum after them, the stop, and a
// port that cannot be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/supervisor.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"
#include "sim/transceiver.h"
#include "spectrum/spectrum.h"
#include "test_support.h"
#include "tuner/banks.h"
#include "ui/menu_init.h"

namespace hfamp {
namespace {

class TrxLink : public ::testing::Test {
protected:
    test::SimFixture sim;
    SetupRecord setup;
    std::mutex serMut;
    std::mutex wsMutex;
    TrxParams record;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    sim::Transceiver trx;

    void SetUp() override {
        SetLogPlatform(sim.platform.get());
        trx.setFrequency(7100000);
        sim.platform->mapDevice("/dev/KEVOSER", trx.slaveName());
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->serMut = &serMut;
        works->wsMutex = &wsMutex;
        works->trxParams = &record;
        record.pitch = 2500;
        works->running.store(1);
        std::snprintf(setup.SerPort, sizeof setup.SerPort, "/dev/KEVOSER");
        setup.serialLinkOn.store('0');
        setup.catSerialOn.store('0');
        setup.EnableTime.store('0');
        InitMenuNova(works.get());
        works->alarmsMuted.store(0);
    }

    void TearDown() override {
        setup.serialLinkOn.store('0');
        setup.EnableTime.store('0');
        works->running.store(0);
        JoinIfStarted(&thrSer);
        JoinIfStarted(&thrTime);
        trx.stop();
        SetLogPlatform(nullptr);
    }

    // The bank's interface line makes the transceiver the frequency source;
    // loading the bank starts the link.
    void LoadTransceiverBank() {
        sim.dir.write("antenna.txt",
                      "!Quv\n40m 7000000 7300000 1 1 0 0 5.0\n20m 14000000 14350000 1 1 0 0 5.0\n");
        LoadAllBankTable(works.get(), 0);
        ASSERT_EQ(works->ModeWorkIdx.load(), 1);
        ASSERT_EQ(setup.serialLinkOn.load(), '1');
    }

    void StartSupervisor() {
        setup.EnableTime.store('1');
        ASSERT_EQ(StartThreadTimer(works.get()), 0);
    }

    TrxParams Params() {
        TrxParams p;
        EXPECT_EQ(getParameters(&p, works.get()), 0);
        return p;
    }

    template <class Pred>
    bool WaitFor(Pred pred, int ms = 5000) {
        return test::WaitFor(pred, ms);
    }
};

TEST_F(TrxLink, FrequencyReachesTheRecordAndTheOperatingFrequency) {
    test::LogCapture log;
    trx.start();
    LoadTransceiverBank();
    StartSupervisor();
    ASSERT_TRUE(WaitFor([&] { return works->txFrequency.load() == 7100000u; }));
    EXPECT_TRUE(log.contains("Init Serial Port /dev/KEVOSER"));
    EXPECT_TRUE(log.contains("OK works->serFD="));
    const TrxParams p = Params();
    EXPECT_EQ(p.frequency, 7100000);
    EXPECT_EQ(p.mode, sim::Transceiver::kModeUsb);
    EXPECT_EQ(p.pitch, 700);  // the first block zeroed start-up's 2500; the block's own pitch came next
    EXPECT_EQ(p.clientAudioGate, 1);

    trx.setFrequency(14074000);
    EXPECT_TRUE(WaitFor([&] { return works->txFrequency.load() == 14074000u; }));
    EXPECT_TRUE(WaitFor([&] { return works->followedFrequency.load() == 14074000u; }));

    // VFO B becomes the operating one.
    trx.setVfoFrequency(1, 21074000);
    trx.useVfoB(true);
    EXPECT_TRUE(WaitFor([&] { return works->txFrequency.load() == 21074000u; }));
    EXPECT_EQ(Params().vfoAFrequency, 14074000);

    // The transceiver's spectrum reaches the display trace: its noise floor,
    // and the FT8 signal on 14.074 MHz in the middle (bin 512 of the block
    // is the operating frequency; the trace starts at bin 85).
    trx.useVfoB(false);
    std::array<float, kTraceBins> trace{};
    auto peakBin = [&] { return static_cast<int>(std::max_element(trace.begin(), trace.end()) - trace.begin()); };
    ASSERT_TRUE(WaitFor([&] {
        return GetSpectrumTrace(works.get(), trace) && trace[peakBin()] > -80.0f && std::abs(peakBin() - 427) <= 1;
    }));
    std::array<float, kTraceBins> sorted = trace;
    std::nth_element(sorted.begin(), sorted.begin() + kTraceBins / 2, sorted.end());
    EXPECT_NEAR(sorted[kTraceBins / 2], -125.0f, 4.0f);
}

TEST_F(TrxLink, TheFiveRequestsGoOutInTheirOrderAfterABlock) {
    std::vector<std::pair<bool, double>> carrier;
    std::mutex carrierLock;
    trx.onCarrier([&](bool on, double w) {
        std::lock_guard<std::mutex> lock(carrierLock);
        carrier.emplace_back(on, w);
    });
    works->tuneFlags.store(kTuneFlagEnded | kTuneFlagCarrierReq);
    works->TUNEpttout.store(0x03);
    works->keyTuneFlags.store(0x01);
    works->antTabFlags.store(kAntTabDue);
    works->antTabValue.store(8000);
    trx.start();
    LoadTransceiverBank();

    ASSERT_TRUE(trx.waitForCommand("TQ", 5000).has_value());
    const std::vector<std::string> expected{"RX;", "PT00;", "TU120;", "TX2;", "RX;", "TQ8000;"};
    EXPECT_EQ(trx.commands(), expected);
    EXPECT_EQ(works->tuneFlags.load(), kTuneFlagHold | kTuneFlagCarrierOn);
    EXPECT_EQ(works->TUNEpttout.load(), 0x01);
    EXPECT_EQ(works->keyTuneFlags.load(), 0x00);
    EXPECT_EQ(works->keyTuneCountdown.load(), 30);
    EXPECT_EQ(works->antTabFlags.load(), kAntTabSent);
    EXPECT_DOUBLE_EQ(trx.drivePower(), 8.0);
    EXPECT_FALSE(trx.transmitting());

    // The tune keys key the transceiver: its carrier comes on at the drive power.
    trx.clearCommands();
    works->keyTuneFlags.store(0x03);
    ASSERT_TRUE(trx.waitForCommand("TX2;", 5000).has_value());
    EXPECT_TRUE(WaitFor([&] { return Params().transmitting == 1; }));
    EXPECT_EQ(works->keyTuneFlags.load(), 0x02);
    std::lock_guard<std::mutex> lock(carrierLock);
    // On and off by the first round's requests, then on at the new drive power.
    const std::vector<std::pair<bool, double>> heard{{true, 5.0}, {false, 0.0}, {true, 8.0}};
    EXPECT_EQ(carrier, heard);
}

TEST_F(TrxLink, SilenceRaisesTheAlarmOncePerHoldOff) {
    trx.setSilent(true);
    trx.start();
    const std::int64_t silentSince = NowMs();
    LoadTransceiverBank();
    StartSupervisor();  // counts the hold-off down
    std::vector<std::int64_t> raised;
    while (raised.size() < 2) {
        ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_QUV_EXTIO) == 1; }, 8000));
        raised.push_back(NowMs());
        DeleteErrore(works.get(), ERR_QUV_EXTIO);
    }
    EXPECT_GE(raised[0] - silentSince, kTrxSilenceMs - 20);
    // The next one only once the hold-off has run out, and only after a
    // further 1.5 s of silence counted from its last check.
    EXPECT_GE(raised[1] - raised[0], kTrxAlarmHoldMs - 20);

    // The transceiver speaks again: no further alarm while it does.
    trx.setSilent(false);
    ASSERT_TRUE(WaitFor([&] { return Params().frequency == 7100000; }));
    const int blocks = trx.parameterBlocks();
    ASSERT_TRUE(WaitFor([&] { return trx.parameterBlocks() >= blocks + 15; }, 10000));  // 3 s of blocks
    EXPECT_EQ(ExistError(works.get(), ERR_QUV_EXTIO), 0);
}

TEST_F(TrxLink, TheThreadEndsWhenTheLinkIsSwitchedOffEvenMidBlock) {
    trx.setSilent(true);
    trx.start();
    LoadTransceiverBank();
    ASSERT_TRUE(WaitFor([&] { return works->serFD.load() > 0; }));
    // A header whose body never comes: the thread waits inside the block.
    trx.sendRaw({0x00, '0', 0x30, 0x30, 0x34, 0x30, 0x50, 0x50});
    SetModeWorkIDX(works.get());  // still mode 1: nothing changes
    works->ModeWorkIdx.store(0);
    SetModeWorkIDX(works.get());  // the board's meter: the link stops
    EXPECT_EQ(setup.serialLinkOn.load(), '0');
    ASSERT_TRUE(WaitFor([&] { return works->serFD.load() == 0; }));
    EXPECT_TRUE(JoinIfStarted(&thrSer));

    // Back to the transceiver: a new thread opens the port and decodes again.
    trx.setSilent(false);
    works->ModeWorkIdx.store(1);
    SetModeWorkIDX(works.get());
    ASSERT_TRUE(WaitFor([&] { return works->serFD.load() > 0; }));
    EXPECT_TRUE(WaitFor([&] { return Params().frequency == 7100000; }));

    // Off and on again at once: one thread carries on (or a new one starts),
    // and the link keeps working.
    setup.serialLinkOn.store('0');
    setup.serialLinkOn.store('1');
    ASSERT_EQ(StartThreadQUV(works.get()), 0);
    trx.setFrequency(3573000);
    EXPECT_TRUE(WaitFor([&] { return Params().frequency == 3573000; }));
}

TEST_F(TrxLink, FaultsOnTheLineAreSurvived) {
    test::LogCapture log;
    trx.start();
    LoadTransceiverBank();
    ASSERT_TRUE(WaitFor([&] { return Params().frequency == 7100000; }));

    struct Fault {
        const char* name;
        std::function<void()> inject;
        std::uint32_t hz;
        const char* logged;
    };
    const Fault faults[] = {
        {"type bytes above 14", [&] { trx.injectHighTypes(40); }, 3573000, nullptr},
        {"oversized length", [&] { trx.injectOversizedLength(2100); }, 7074000,
         "3SERIAL : ERROR dataLength 2100"},
        {"a block of an unknown type", [&] { trx.injectGarbage({0x05, '7', 0x30, 0x30, 0x30, 0x30}); }, 10136000,
         "Error3"},
        {"garbage", [&] { trx.injectGarbage({0xFF, 0x02, 0x41, 0x42, 0x30, 0x30, 0x30, 0x30, 0x99, 0x3B}); },
         14074000, nullptr},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        f.inject();
        trx.setFrequency(f.hz);
        EXPECT_TRUE(WaitFor([&] { return Params().frequency == static_cast<std::int32_t>(f.hz); }));
        if (f.logged) {
            EXPECT_TRUE(log.contains(f.logged)) << f.logged;
        }
    }

    // Short spectrum blocks: the trace's end holds the lowest level.
    trx.setShortSpectrum(600);
    std::array<float, kTraceBins> trace{};
    ASSERT_TRUE(WaitFor([&] { return GetSpectrumTrace(works.get(), trace) && trace[853] == -192.0f; }));
    EXPECT_GT(trace[0], -192.0f);
    EXPECT_GT(trace[514], -192.0f);
    EXPECT_EQ(trace[515], -192.0f);
}

// The client's end of a connection: the frames the unit sends, split up.
class ClientEnd {
public:
    ClientEnd() { ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0; }
    ~ClientEnd() {
        if (ok_) {
            ::close(fds_[0]);
            ::close(fds_[1]);
        }
    }
    bool ok() const { return ok_; }
    int serverFd() const { return fds_[0]; }
    // The next frame's payload (type first), waiting up to ms; empty on time-out.
    std::vector<std::uint8_t> next(int ms) {
        const std::int64_t end = NowMs() + ms;
        for (;;) {
            if (buf_.size() >= 2) {
                std::size_t head = 2;
                std::size_t len = buf_[1] & 0x7F;
                if (len == 126 && buf_.size() >= 4) {
                    len = static_cast<std::size_t>(buf_[2]) << 8 | buf_[3];
                    head = 4;
                }
                if ((buf_[1] & 0x7F) != 126 || head == 4) {
                    if (buf_.size() >= head + len) {
                        std::vector<std::uint8_t> out(buf_.begin() + static_cast<long>(head),
                                                      buf_.begin() + static_cast<long>(head + len));
                        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(head + len));
                        return out;
                    }
                }
            }
            const std::int64_t left = end - NowMs();
            if (left <= 0) return {};
            pollfd p{fds_[1], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 50))) <= 0) continue;
            std::uint8_t chunk[8192];
            const ssize_t n = ::read(fds_[1], chunk, sizeof chunk);
            if (n > 0) buf_.insert(buf_.end(), chunk, chunk + n);
        }
    }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
    std::vector<std::uint8_t> buf_;
};

TEST_F(TrxLink, TheClientGetsTheBlocksAndTheRotatedSpectrum) {
    ClientEnd client;
    ASSERT_TRUE(client.ok());
    works->wsClientFd.store(client.serverFd());
    works->wsAuthorized.store(1);
    setup.FFTactive.store('0');
    trx.setMode(sim::Transceiver::kModeCw);
    trx.setPitch(750);
    trx.start();
    LoadTransceiverBank();
    // The parameter blocks reach the client as they came.
    bool cw = false;
    for (int i = 0; i < 100 && !cw; ++i) {
        const std::vector<std::uint8_t> f = client.next(3000);
        ASSERT_FALSE(f.empty());
        if (f[0] == 'P' && f[1] == 'A') {
            ASSERT_EQ(f.size(), 2u + 31u);
            cw = (f[2] & 0x10) == 0 && (f[2 + 9] & 0x0F) == sim::Transceiver::kModeCw;
        }
    }
    ASSERT_TRUE(cw);
    ASSERT_TRUE(WaitFor([&] { return Params().mode == sim::Transceiver::kModeCw && Params().pitch == 750; }));

    // A spectrum block of known bins: CW with a 750 Hz pitch starts the
    // client's window at bin 81; 854 bytes go out in two "SP" frames.
    trx.setSilent(true);
    std::vector<std::uint8_t> block{0x00, '0', 0x30, 0x30, 0x34, 0x30};
    for (int i = 0; i < 1024; ++i) block.push_back(static_cast<std::uint8_t>((i * 5) & 0xFF));
    trx.sendRaw(block);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 854; ++i) expected.push_back(static_cast<std::uint8_t>((((81 + i) % 1024) * 5) & 0xFF));
    bool found = false;
    std::vector<std::uint8_t> spectrum;
    for (int i = 0; i < 400 && !found; ++i) {
        const std::vector<std::uint8_t> f = client.next(3000);
        ASSERT_FALSE(f.empty());
        if (f[0] != 'S' || f[1] != 'P') continue;
        ASSERT_EQ(f.size(), 2u + 8u + 512u);
        const std::uint32_t total = static_cast<std::uint32_t>(f[2]) << 24 | f[3] << 16 | f[4] << 8 | f[5];
        const std::uint32_t offset = static_cast<std::uint32_t>(f[6]) << 24 | f[7] << 16 | f[8] << 8 | f[9];
        EXPECT_EQ(total, 854u);
        if (offset == 0) spectrum.assign(f.begin() + 10, f.end());
        if (offset == 512 && spectrum.size() == 512) {
            spectrum.insert(spectrum.end(), f.begin() + 10, f.begin() + 10 + (854 - 512));
            found = spectrum == expected;
            EXPECT_TRUE(std::all_of(f.begin() + 10 + (854 - 512), f.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
    EXPECT_TRUE(found);
    // The client goes: under wsMutex, so no frame is being written to it.
    std::lock_guard<std::mutex> lock(wsMutex);
    works->wsAuthorized.store(0);
    works->wsClientFd.store(0);
}

// After each fault the link finds its blocks again, and the spectrum the
// transceiver sends next reaches the display trace and the client whole.
TEST_F(TrxLink, TheSpectrumIsWholeAgainAfterAFault) {
    ClientEnd client;
    ASSERT_TRUE(client.ok());
    works->wsClientFd.store(client.serverFd());
    works->wsAuthorized.store(1);
    // The client goes before its socket closes, on every way out: under
    // wsMutex, so no frame is being written to it.
    struct ClientGone {
        Works* works;
        ~ClientGone() {
            std::lock_guard<std::mutex> lock(*works->wsMutex);
            works->wsAuthorized.store(0);
            works->wsClientFd.store(0);
        }
    } gone{works.get()};
    setup.FFTactive.store('0');
    trx.start();
    LoadTransceiverBank();

    constexpr int kHeader = 6;
    // Stops the transceiver's own stream. Once it has heard a command written
    // after the stop, every block it had begun is on the line before ours.
    auto hush = [&] {
        trx.setSilent(true);
        const std::size_t from = trx.commandCount();
        const std::uint8_t fence[] = {'Z', 'Z', ';'};
        ASSERT_EQ(WriteToTransceiver(works.get(), fence, sizeof fence), static_cast<int>(sizeof fence));
        ASSERT_TRUE(trx.waitForCommand("ZZ;", 5000, from).has_value());
    };
    auto cutSpectrum = [&](std::size_t body) {
        std::vector<std::uint8_t> b = trx.nextSpectrumBlock();
        b.resize(kHeader + body);
        return b;
    };
    // The next whole spectrum the client is sent equals `want`.
    auto clientGets = [&](const std::vector<std::uint8_t>& want) {
        std::vector<std::uint8_t> got;
        for (int i = 0; i < 5000; ++i) {
            const std::vector<std::uint8_t> f = client.next(3000);
            if (f.empty()) return false;
            if (f.size() != 2u + 8u + 512u || f[0] != 'S' || f[1] != 'P') continue;
            const std::uint32_t total = static_cast<std::uint32_t>(f[2]) << 24 | f[3] << 16 | f[4] << 8 | f[5];
            const std::uint32_t offset = static_cast<std::uint32_t>(f[6]) << 24 | f[7] << 16 | f[8] << 8 | f[9];
            if (total != want.size()) continue;
            if (offset == 0) got.assign(f.begin() + 10, f.end());
            if (offset == 512 && got.size() == 512) {
                got.insert(got.end(), f.begin() + 10, f.begin() + 10 + static_cast<long>(want.size() - 512));
                if (got == want) return true;
                got.clear();
            }
        }
        return false;
    };

    struct Fault {
        const char* name;
        std::function<void()> inject;
        std::uint32_t hz;
    };
    const Fault faults[] = {
        // The false header takes 32 bytes of the next block for a spectrum.
        {"garbage with a false spectrum header",
         [&] { trx.injectGarbage({0x99, 0xFF, 0x00, '0', 0x30, 0x32, 0x30, 0x30, 0x3B}); }, 3573000},
        {"a cut spectrum block", [&] { trx.sendRaw(cutSpectrum(300)); }, 7074000},
        {"a cut parameter block",
         [&] { trx.sendRaw({0x01, '1', 0x3F, 0x31, 0x30, 0x30, 0x00, '0', '0', '1', '0'}); }, 10136000},
        {"silent in the middle of a block, then back",
         [&] {
             hush();
             trx.sendRaw(cutSpectrum(500));
             ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_QUV_EXTIO) == 1; }, 8000));
             trx.setSilent(false);
         },
         14074000},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        f.inject();
        if (HasFatalFailure()) return;
        trx.setFrequency(f.hz);
        // The transceiver's own mode, pitch and offset again: the client's
        // window starts at bin 85, where the display trace does.
        ASSERT_TRUE(WaitFor([&] {
            const TrxParams p = Params();
            return p.frequency == static_cast<std::int32_t>(f.hz) && p.mode == sim::Transceiver::kModeUsb &&
                   p.pitch == 700 && p.offset == 0;
        }));

        hush();
        if (HasFatalFailure()) return;
        const std::vector<std::uint8_t> block = trx.nextSpectrumBlock();
        ASSERT_EQ(block.size(), static_cast<std::size_t>(kHeader + kTrxSpectrumBins));
        ASSERT_EQ(block[0], 0x00);
        trx.sendRaw(block);
        const auto first = block.begin() + kHeader + kTrxTraceFirst;
        std::array<float, kTraceBins> want{};
        std::transform(first, first + kTraceBins, want.begin(),
                       [](std::uint8_t b) { return static_cast<float>(b) - 192.0f; });
        std::array<float, kTraceBins> trace{};
        EXPECT_TRUE(WaitFor([&] { return GetSpectrumTrace(works.get(), trace) && trace == want; }));
        EXPECT_TRUE(clientGets(std::vector<std::uint8_t>(first, first + kTraceBins)));
        trx.setSilent(false);
    }
}

TEST_F(TrxLink, APortThatCannotBeOpenedRaisesTheAlarmAndEndsTheThread) {
    sim.dir.write("not-a-tty", "x");
    const std::string targets[] = {sim.dir.file("missing/tty"), sim.dir.file("not-a-tty")};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        test::LogCapture log;
        sim.platform->mapDevice("/dev/KEVOSER", target);
        works->ModeWorkIdx.store(1);
        setup.serialLinkOn.store('1');
        ASSERT_EQ(StartThreadQUV(works.get()), 0);
        ASSERT_TRUE(WaitFor([&] { return ExistError(works.get(), ERR_SERIAL_OPEN) == 1; }));
        EXPECT_TRUE(log.contains("Unable to open device /dev/KEVOSER"));
        EXPECT_TRUE(JoinIfStarted(&thrSer));  // it ended by itself
        EXPECT_EQ(works->serFD.load(), 0);
        // The alarm stays: it cannot be deleted.
        DeleteErrore(works.get(), ERR_SERIAL_OPEN);
        EXPECT_EQ(ExistError(works.get(), ERR_SERIAL_OPEN), 1);
        std::lock_guard<std::mutex> lock(works->alarmLock);
        works->alarmCount.store(0);
    }
}

}  // namespace
}  // namespace hfamp
