// Tune recall: the frequency-to-index step and the nearest-tune search, as
// the link thread runs them for every CMD_MT_MEM, beside a plain scan of the
// same entries (the floor: touching every entry once, nothing else).
#include <benchmark/benchmark.h>

#include <memory>

#include "core/works.h"
#include "tuner/tune_memory.h"

namespace hfamp {
namespace {

// The longest segment (0..1.8 MHz, 900 indices), the frequency at its start
// and the only stored tune at its far end: the search reads every entry.
constexpr std::uint32_t kFrequency = 1000;
constexpr int kSegmentFirst = 0;
constexpr int kSegmentEnd = 900;

std::unique_ptr<Works> SparseWorks() {
    auto works = std::make_unique<Works>();
    TuneEntry e;
    e.stored = 1;
    e.mode = 1;
    SaveTuneValsuTabRam(works.get(), e, kSegmentEnd - 1, 0);
    return works;
}

std::unique_ptr<Works> FullWorks() {
    auto works = std::make_unique<Works>();
    for (int i = 0; i < kTuneEntries; ++i) {
        TuneEntry e;
        e.stored = 1;
        e.mode = 1;
        e.l = static_cast<std::int16_t>(i & 511);
        SaveTuneValsuTabRam(works.get(), e, i, 0);
    }
    return works;
}

void Recall(benchmark::State& state, Works* works) {
    std::uint32_t f = kFrequency;
    for (auto _ : state) {
        int first = 0, end = 0;
        const int index = AtuIdxSearch(works, f, nullptr, nullptr, &first, &end);
        int best = SearchBestTune(works, index, first, end, 0);
        benchmark::DoNotOptimize(best);
        benchmark::ClobberMemory();
    }
}

void TuneRecall(benchmark::State& state) {
    auto works = SparseWorks();
    Recall(state, works.get());
}

void TuneRecallFullTable(benchmark::State& state) {
    auto works = FullWorks();
    Recall(state, works.get());
}

// Floor: one pass over the same 900 entries of a plain array, counting the
// stored ones.
void TuneRecallFloor(benchmark::State& state) {
    auto table = std::make_unique<TuneTableArray>();
    (*table)[kSegmentEnd - 1].stored = 1;
    for (auto _ : state) {
        int found = 0;
        for (int i = kSegmentFirst; i < kSegmentEnd; ++i) found += (*table)[static_cast<std::size_t>(i)].stored != 0;
        benchmark::DoNotOptimize(found);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(TuneRecall)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(TuneRecallFullTable)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(TuneRecallFloor)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace hfamp
