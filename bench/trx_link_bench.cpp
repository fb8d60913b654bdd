// The transceiver link's decoding of what arrives in a second's worth of
// blocks, one parameter block and one spectrum block at a time, beside a
// floor of the data movement any receiver needs: the same bytes copied out
// of the buffer once. The spectrum path includes the display trace hand-off
// under serMut and the client's rotated window (FFTactive '0').
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_link.h"
#include "remote/trx_params.h"

namespace hfamp {
namespace {

std::vector<std::uint8_t> Nibbles(unsigned v, int n) {
    std::vector<std::uint8_t> out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(0x30 + ((v >> (4 * i)) & 0xF)));
    return out;
}

struct Rig {
    SetupRecord setup;
    std::mutex serMut;
    TrxParams record;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    std::uint8_t params[kTrxBlockBuffer] = {};
    std::uint8_t spectrum[kTrxBlockBuffer] = {};
    int paramsLen = 0;
    Rig() {
        works->setup = &setup;
        works->serMut = &serMut;
        works->trxParams = &record;
        setup.FFTactive.store('0');
        std::vector<std::uint8_t> b{0x00};
        for (auto c : Nibbles(14070000, 8)) b.push_back(c);
        for (std::uint8_t c : {0x84, 0x41, 0x45, 0x91, 0x43, 0x34, 0x32, 0x63, 0x65, 0x32, 0x65, 0x4A, 220, 60})
            b.push_back(c);
        for (auto c : Nibbles(750, 3)) b.push_back(c);
        for (auto c : Nibbles(0xFFF38, 5)) b.push_back(c);
        paramsLen = static_cast<int>(b.size());
        std::memcpy(params, b.data(), b.size());
        for (int i = 0; i < 1024; ++i) spectrum[i] = static_cast<std::uint8_t>(67 + (i * 7) % 5);
    }
};

void TrxDecodeBlocks(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        storeParameters(rig.works.get(), rig.paramsLen, rig.params);
        storeFFT(rig.works.get(), 1024, rig.spectrum);
        benchmark::DoNotOptimize(rig.works->spectrumTrace.data());
        benchmark::DoNotOptimize(rig.record.frequency);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (rig.paramsLen + 1024));
}
BENCHMARK(TrxDecodeBlocks)->Repetitions(5)->ReportAggregatesOnly(true);

void TrxDecodeBlocksFloor(benchmark::State& state) {
    Rig rig;
    std::uint8_t out[kTrxBlockBuffer];
    for (auto _ : state) {
        std::memcpy(out, rig.params, static_cast<std::size_t>(rig.paramsLen));
        benchmark::DoNotOptimize(out);
        std::memcpy(out, rig.spectrum, 1024);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (rig.paramsLen + 1024));
}
BENCHMARK(TrxDecodeBlocksFloor)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace hfamp
