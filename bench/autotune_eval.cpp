// Evaluation of the autotune engine against the simulated L network.
//
// For each load and frequency the complete tune and the fine tune run
// through the real engine and the real link scheduler and status decoder,
// fed by the simulated controller board's answers without the serial port
// and without real waits: every command the link sends is taken from a
// pipe, answered by the board model and handed back byte by byte. The time
// a tune would take on the unit is summed from what each exchange costs
// there: both frames on the wire at 115 200 Bd (10 bits a byte) plus the
// link's fixed waits after each answer and the engine's own waits.
//
// The fine tune starts from the complete tune's result at 2 % below the
// frequency (a recalled tune after a move within the band, what TUNE F is
// for). "best" is the lowest SWR any L/C code of either form reaches
// (the board's exhaustive search); "SWR" is the board's SWR at the word the
// tune left set. The table goes to standard output once per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "amp/alarms.h"
#include "amp/link.h"
#include "amp/link_frame.h"
#include "core/clock.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "sim/controller_board.h"
#include "sim/controller_board_frame.h"
#include "sim/tuner_network.h"
#include "tuner/autotune.h"
#include "tuner/tune_memory.h"

namespace hfamp {
namespace {

constexpr double kByteSeconds = 10.0 / 115200.0;
constexpr int kExchangeCap = 20000;

double g_waitMs = 0;  // link and engine waits of the running evaluation
void CountWait(std::int64_t ms) { g_waitMs += static_cast<double>(ms); }

struct TuneOutcome {
    int measurements = 0;
    int polls = 0;
    int exchanges = 0;
    double seconds = 0;
    float engineSwr = 0;  // what the engine measured at its result
    double boardSwr = 0;  // the board's SWR at the word left set
    sim::TunerSetting setting;
    bool ended = false;
};

// A works record and the board, joined by the link's own scheduler.
class Rig {
public:
    Rig(const std::string& dir, const std::string& load, std::uint32_t hz) : hz_(hz) {
        SimPlatformOptions po;
        po.settingsDir = dir;
        po.logToStderr = false;
        platform_ = std::make_unique<SimPlatform>(po);
        sim::ControllerBoardOptions bo;
        bo.load = load;
        bo.driveWatts = 5;
        bo.frequencyHz = hz;
        board_ = std::make_unique<sim::ControllerBoard>(bo);
        works_ = std::make_unique<Works>();
        Works* w = works_.get();
        w->platform = platform_.get();
        w->setup = &setup_;
        w->running.store(1);
        InitAlarmDescriptors(w);
        w->alarmsMuted.store(0);
        w->MaxTemperature.store(70.0f);
        w->MaxTemperature2.store(80.0f);
        w->cmAcknowledged.store(1);
        // The detector offsets config_offset.txt holds by default.
        w->KostPWRIN.store(150);
        w->KostFORW.store(140);
        w->KostREFL.store(100);
        w->ModeWorkIdx.store(0);
        w->AutoTuneMode.store(1);
        w->AutoTuneMaxCicli.store(0);
        w->SWRescAutoTune.store(0.0f);
        w->txFrequency.store(hz);
        w->tuneValue.store(0x800000);  // what the unit sends when nothing is stored
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            readFd_ = fds[0];
            w->linFD.store(fds[1]);
        }
        linearProcessStatus.store(CMD_ST);
    }
    ~Rig() {
        const int fd = works_->linFD.exchange(-1);
        if (fd >= 0) ::close(fd);
        if (readFd_ >= 0) ::close(readFd_);
    }

    Works* works() { return works_.get(); }
    sim::ControllerBoard& board() { return *board_; }

    // Runs exchanges until the tune has ended and its last word is out.
    TuneOutcome runTune(bool fine, std::uint32_t startWord) {
        Works* w = works_.get();
        w->tuneValue.store(startWord);
        ReadTnePar(w);
        w->fineTuneRequest.store(fine ? 1 : 0);
        g_waitMs = 0;
        double bytes = 0;
        TuneOutcome out;
        StartAutotune(w);
        int after = -1;
        for (int i = 0; i < kExchangeCap; ++i) {
            const int state = linearProcessStatus.load();
            if (state == LIN_WAIT_ANSWER || state == LIN_DECODE) break;  // not reached: every command is answered
            SendLinkCommand(w, state);
            std::string frame = drain();
            bytes += static_cast<double>(frame.size());
            if (frame.size() < 3) break;
            const std::string text = frame.substr(2);
            if (text == "ST;") ++out.polls;
            ++out.exchanges;
            const std::string answer = sim::FrameAnswer(board_->answerFor(text));
            bytes += static_cast<double>(answer.size());
            for (char ch : answer) {
                if (linearProcessStatus.load() != LIN_WAIT_ANSWER) break;
                LinearReceiveByte(w, rx_, static_cast<std::uint8_t>(ch));
            }
            if (linearProcessStatus.load() == LIN_DECODE) LinearDecodeStep(w, rx_);
            if (after < 0 && w->autotuneState.load() == 0) after = 0;
            if (after >= 0 && ++after > 4) {
                out.ended = true;
                break;
            }
        }
        out.measurements = w->tuneMeasureCount.load();
        out.seconds = bytes * kByteSeconds + g_waitMs / 1000.0;
        out.engineSwr = miglioretuneParam.swr;
        const sim::BoardReadings r = board_->readings();
        out.boardSwr = r.swr;
        out.setting = board_->state().tuner;
        return out;
    }

private:
    std::string drain() {
        std::string out;
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(readFd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    std::uint32_t hz_;
    std::unique_ptr<SimPlatform> platform_;
    std::unique_ptr<sim::ControllerBoard> board_;
    SetupRecord setup_;
    std::unique_ptr<Works> works_;
    LinkRxBuffer rx_;
    int readFd_ = -1;
};

const char* FormName(sim::TunerForm f) {
    return f == sim::TunerForm::CL ? "CL" : f == sim::TunerForm::LC ? "LC" : "ByP";
}

std::string Setting(const sim::TunerSetting& s) {
    char text[32];
    std::snprintf(text, sizeof text, "%s L%3d C%3d", FormName(s.form), s.l, s.c);
    return text;
}

struct Row {
    std::string load;
    double mhz;
    TuneOutcome complete;
    TuneOutcome fine;
    sim::BestMatch best;
};


std::vector<Row> Evaluate() {
    const std::vector<std::string> loads = {"12.5", "200", "25-j50", "dipole"};
    const std::vector<double> freqs = {3.6, 7.1, 14.2, 28.5};
    char tmpl[] = "/tmp/autotune_eval_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    std::vector<Row> rows;
    const LinkSleepFn linkWas = linkSleep.exchange(&CountWait);
    const AutotuneSleepFn engineWas = autotuneSleep.exchange(&CountWait);
    {
        hfamp::bench::QuietStderr quiet;
        for (const std::string& load : loads) {
            for (double mhz : freqs) {
                Row row;
                row.load = load;
                row.mhz = mhz;
                const auto hz = static_cast<std::uint32_t>(mhz * 1e6 + 0.5);
                {
                    Rig rig(dir ? dir : "/tmp", load, hz);
                    row.complete = rig.runTune(false, 0x800000);
                }
                {
                    // The neighbour's tune, 2 % lower, then TUNE F here.
                    const auto lower = static_cast<std::uint32_t>(hz * 0.98);
                    Rig neighbour(dir ? dir : "/tmp", load, lower);
                    neighbour.runTune(false, 0x800000);
                    const std::uint32_t word = neighbour.works()->tuneValue.load();
                    Rig rig(dir ? dir : "/tmp", load, hz);
                    row.fine = rig.runTune(true, word);
                }
                if (auto parsed = sim::parseLoad(load)) row.best = sim::bestSwr(hz, *parsed);
                rows.push_back(row);
            }
        }
    }
    linkSleep.store(linkWas);
    autotuneSleep.store(engineWas);
    if (dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return rows;
}

void PrintTable(const std::vector<Row>& rows) {
    std::printf("\nAutotune against the simulated L network (drive 5 W, target SWR off, budget 600)\n");
    std::printf("%-7s %6s | %-8s %5s %5s %7s %6s %6s  %-15s | %5s\n", "load", "MHz", "tune", "meas", "polls",
                "time s", "SWR", "meas.", "setting", "best");
    for (const Row& r : rows) {
        const TuneOutcome* both[] = {&r.complete, &r.fine};
        const char* names[] = {"complete", "fine"};
        for (int k = 0; k < 2; ++k) {
            const TuneOutcome& o = *both[k];
            std::printf("%-7s %6.2f | %-8s %5d %5d %7.2f %6.3f %6.2f  %-15s | %5.3f  %s%s\n", k == 0 ? r.load.c_str() : "",
                        r.mhz, names[k], o.measurements, o.polls, o.seconds, o.boardSwr,
                        static_cast<double>(o.engineSwr), Setting(o.setting).c_str(), r.best.swr,
                        k == 0 ? Setting(r.best.setting).c_str() : "", o.ended ? "" : "  (did not end)");
        }
    }
    std::fflush(stdout);
}

void AutotuneEvaluation(benchmark::State& state) {
    std::vector<Row> rows;
    for (auto _ : state) {
        rows = Evaluate();
        benchmark::DoNotOptimize(rows.data());
    }
    double worstExcess = 0;
    double completeSeconds = 0;
    for (const Row& r : rows) {
        worstExcess = std::max(worstExcess, r.complete.boardSwr - r.best.swr);
        completeSeconds = std::max(completeSeconds, r.complete.seconds);
    }
    state.counters["worst_swr_above_best"] = worstExcess;
    state.counters["longest_complete_s"] = completeSeconds;
    PrintTable(rows);
}
BENCHMARK(AutotuneEvaluation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hfamp
