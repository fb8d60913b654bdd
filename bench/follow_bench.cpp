// One whole frequency follow (GestioneAntennaAutomatica on a band with a
// stored tune: antenna, recall, amplifier and attenuator all change), beside
// a floor of the data movement any follow needs: one band row copied under
// its lock and four commands queued and taken.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "bench_support.h"
#include "amp/commands.h"
#include "amp/link.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "tuner/banks.h"
#include "tuner/frequency_follow.h"
#include "tuner/tune_memory.h"

namespace hfamp {
namespace {

constexpr std::uint32_t k20m = 14200000;


struct Bench {
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    Bench() {
        works->setup = &setup;
        InitTabAntenna(works.get(), 0);
        {
            std::lock_guard<std::mutex> lock(works->bandLock);
            BandRow& r = works->bandRows[5];  // 20 m
            r.antenna = 2;
            r.atuBypass = 0;
            r.ampEnable = 1;
            r.attenuator = 1;
            r.pwrIn = 2.5f;
        }
        works->txFrequency.store(k20m);
        const int index = AtuIdxSearch(works.get(), k20m, nullptr, nullptr, nullptr, nullptr);
        TuneEntry e;
        e.stored = 1;
        e.mode = TUNE_MODE_CL;
        e.l = 40;
        e.c = 60;
        SaveTuneValsuTabRam(works.get(), e, index + 2, 1);
    }
    // Back to the state before the follow, so that every pass changes everything.
    void reset() {
        works->antennaIdx.store(0);
        works->ampBypassed.store(1);
        works->attenuator.store(0);
    }
    void drain() {
        while (!CmdRingEmpty(works.get())) benchmark::DoNotOptimize(TakeCmdLinear(works.get()));
    }
};

void FrequencyFollow(benchmark::State& state) {
    hfamp::bench::QuietStderr quiet;
    Bench b;
    for (auto _ : state) {
        b.reset();
        GestioneAntennaAutomatica(b.works.get());
        b.drain();
    }
}
BENCHMARK(FrequencyFollow)->Repetitions(5)->ReportAggregatesOnly(true);

void FrequencyFollowFloor(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        b.reset();
        BandRow row;
        benchmark::DoNotOptimize(SearchBandRow(b.works.get(), k20m, &row));
        benchmark::DoNotOptimize(row);
        for (std::int32_t code : {CMD_SA, CMD_MT_MEM, CMD_AB0, CMD_AT_OPER}) IncPNTIn_CMDLinear(code, b.works.get());
        b.drain();
    }
}
BENCHMARK(FrequencyFollowFloor)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace hfamp
