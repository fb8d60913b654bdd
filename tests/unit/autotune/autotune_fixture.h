// The autotune engine driven by the link's own scheduler, with a small
// stand-in for the board: every status answer carries the reading a model
// gives for the tuner word the board last received, a high-SWR trip stays
// latched until "CP", and every command the link would send is recorded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "amp/link.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "sim/tuner_network.h"
#include "test_support.h"
#include "tuner/autotune.h"
#include "tuner/tune_memory.h"

namespace hfamp::test {

inline void NoWait(std::int64_t) {}

// What the board reports for one tuner setting.
struct Reading {
    float swr = 5.0f;
    float fwd = 5.0f;
    int adcIn = 1000;   // input drive reading (> 75 counts as drive)
    bool trip = false;  // the high-SWR protection trips
};
using Model = std::function<Reading(const sim::TunerSetting&)>;

// One command as the link sends it, with the word fields of that moment.
struct Sent {
    std::int32_t code = 0;
    std::uint32_t word = 0;
    int l = 0;
    int c = 0;
};

inline constexpr std::uint32_t kFreq = 14200000;
inline constexpr int kFreqIndex = 3130;  // tune index of 14.2 MHz

class AutotuneFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine narrates every step on standard error; the capture
        // still sees every line.
        std::fflush(stderr);
        savedStderr = ::dup(2);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 2);
            ::close(null);
        }
        logs = std::make_unique<LogCapture>();
        works = std::make_unique<Works>();
        works->platform = sim.platform.get();
        works->setup = &setup;
        works->running.store(1);
        InitAlarmDescriptors(works.get());
        works->alarmsMuted.store(0);
        works->cmAcknowledged.store(1);
        works->ModeWorkIdx.store(0);
        works->AutoTuneMode.store(1);
        works->AutoTuneMaxCicli.store(0);
        works->txFrequency.store(kFreq);
        works->tuneValue.store(0x800000);
        linkSleep.store(&NoWait);
        autotuneSleep.store(&NoWait);
        linearProcessStatus.store(CMD_ST);
        model = [](const sim::TunerSetting&) { return Reading{}; };
    }

    void TearDown() override {
        // The engine is one per process: leave it idle for the next test.
        if (works->autotuneState.load() != 0) EscAutoTune(works.get(), 0);
        linkSleep.store(&SleepMs);
        autotuneSleep.store(&SleepMs);
        logs.reset();
        std::fflush(stderr);
        if (savedStderr >= 0) {
            ::dup2(savedStderr, 2);
            ::close(savedStderr);
            savedStderr = -1;
        }
    }

    // A fresh start for the next case of a table.
    void Reset() {
        TearDown();
        std::error_code ec;
        std::filesystem::remove(sim.dir.file("atu_ant1.txt"), ec);
        sent.clear();
        boardWord = 0;
        latched = false;
        polls = 0;
        SetUp();
    }

    // One exchange of the link: the command now due goes to the board and
    // its answer drives the scheduler (and, for a status answer, the engine).
    void Exchange() {
        Works* w = works.get();
        const std::int32_t code = linearProcessStatus.load();
        sent.push_back({code, w->tuneValue.load(), w->tuneL.load(), w->tuneC.load()});
        if (code == CMD_ST) {
            ++polls;
            const sim::TunerSetting s = sim::DecodeTunerWord(boardWord).value_or(sim::TunerSetting{});
            const Reading r = model(s);
            if (r.trip) latched = true;
            w->swr.store(latched ? 100.0f : r.swr);
            w->pwrFwd.store(r.fwd);
            w->adcPwrIn.store(static_cast<std::uint16_t>(r.adcIn));
            w->ampStatus1.store(static_cast<std::uint8_t>((r.adcIn > 0 ? 0x01 : 0) | (latched ? 0x06 : 0)));
            NextCmdAfterStatus(w);
            return;
        }
        if (code == CMD_MT_SET) {
            boardWord = w->tuneValue.load();
            w->atuBypassed.store((boardWord >> 16) & 1);
        }
        if (code == CMD_CP) latched = false;
        NextCmdPriority(w, CMD_ST);
    }

    // Exchanges until pred holds (false when maxExchanges pass first).
    bool RunUntil(const std::function<bool()>& pred, int maxExchanges = 20000) {
        for (int i = 0; i < maxExchanges; ++i) {
            if (pred()) return true;
            Exchange();
        }
        return pred();
    }

    // Runs the started tune to its end and sends the word it left.
    bool RunToEnd(int maxExchanges = 20000) {
        if (!RunUntil([&] { return works->autotuneState.load() == 0; }, maxExchanges)) return false;
        while (linearProcessStatus.load() == CMD_MT_SET) Exchange();
        return true;
    }

    void StartComplete() {
        works->fineTuneRequest.store(0);
        StartAutotune(works.get());
    }

    // A fine tune from a given setting (sent to the board first, as a recall would).
    void StartFine(std::uint8_t mode, int l, int c) {
        SetMode(works.get(), mode);
        SetI(works.get(), static_cast<unsigned>(l));
        SetC(works.get(), static_cast<unsigned>(c));
        ReadTnePar(works.get());
        boardWord = works->tuneValue.load();
        works->fineTuneRequest.store(1);
        StartAutotune(works.get());
    }

    std::vector<std::int32_t> CodesSent() const {
        std::vector<std::int32_t> out;
        for (const Sent& s : sent) out.push_back(s.code);
        return out;
    }
    // The words the tune sent ("MT1..."), in order.
    std::vector<Sent> WordsSent() const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.code == CMD_MT_SET) out.push_back(s);
        return out;
    }
    std::string TuneFile() { return sim.dir.read("atu_ant1.txt"); }
    std::string StoredLine(int mode, int l, int c) const {
        return Format("%d %d 1 %d %d %d\n", kFreqIndex, static_cast<int>(kFreq), mode, l, c);
    }
    sim::TunerSetting BoardSetting() const {
        return sim::DecodeTunerWord(boardWord).value_or(sim::TunerSetting{});
    }

    SimFixture sim;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    std::unique_ptr<LogCapture> logs;
    Model model;
    std::vector<Sent> sent;
    std::uint32_t boardWord = 0;
    bool latched = false;
    int polls = 0;
    int savedStderr = -1;
};

// SWR falling with the distance from one setting, in one form; `floor` at
// the point itself, `other` in the other form.
inline Model Bowl(sim::TunerForm form, int l0, int c0, float floor, float perL = 0.05f, float perC = 0.02f,
                  float other = 8.0f) {
    return [=](const sim::TunerSetting& s) {
        Reading r;
        if (s.form != form) {
            r.swr = other;
            return r;
        }
        r.swr = floor + perL * static_cast<float>(std::abs(s.l - l0)) + perC * static_cast<float>(std::abs(s.c - c0));
        return r;
    };
}

}  // namespace hfamp::test
