// One USB spectrum (fftCalc: window, transform, levels, centring and
// decimation of one transfer's 4096 complex samples) for the 2048- and
// 4096-point transforms, beside its floor measured in the same run: FFTW's
// single-precision in-place complex transform of the same size alone. The
// target is fftCalc within 1.5 times the floor (counter x_floor). The
// radix-2 transform on doubles that fftCalc no longer uses is measured
// the same way.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "core/setup_state.h"
#include "core/works.h"
#include "remote/usb_spectrum.h"

namespace hfamp {
namespace {

// A receiver's noise with a few carriers, as cb_in leaves it.
std::vector<float> Samples() {
    std::vector<float> s(kQuvSamples);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1e-5f);
    for (int k = 0; k < kQuvSamples / 2; ++k) {
        float i = noise(rng), q = noise(rng);
        for (const double f : {0.01, 0.137, -0.31}) {
            i += 0.01f * static_cast<float>(std::cos(2 * M_PI * f * k));
            q += 0.01f * static_cast<float>(std::sin(2 * M_PI * f * k));
        }
        s[2 * static_cast<std::size_t>(k)] = i;
        s[2 * static_cast<std::size_t>(k) + 1] = q;
    }
    return s;
}

const std::vector<float>& Input() {
    static const std::vector<float> s = Samples();
    return s;
}

// FFTW's transform alone, planned once per size and flags.
struct FftwFloor {
    FftwFloor(int n, unsigned flags) : n(n) {
        buf = fftwf_alloc_complex(static_cast<std::size_t>(n));
        plan = fftwf_plan_dft_1d(n, buf, buf, FFTW_FORWARD, flags);
        const std::vector<float>& in = Input();
        for (int k = 0; k < n; ++k) {
            buf[k][0] = in[2 * static_cast<std::size_t>(k)];
            buf[k][1] = in[2 * static_cast<std::size_t>(k) + 1];
        }
    }
    void run() { fftwf_execute(plan); }
    int n;
    fftwf_complex* buf = nullptr;
    fftwf_plan plan = nullptr;
};

FftwFloor& Floor(int n) {
    static FftwFloor f2048(2048, FFTW_MEASURE), f4096(4096, FFTW_MEASURE);
    return n == 2048 ? f2048 : f4096;
}

// Time of one floor transform, measured now (in the run being reported).
double FloorNs(int n) {
    FftwFloor& f = Floor(n);
    for (int i = 0; i < 200; ++i) f.run();
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const int reps = 2000;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) {
            f.run();
            benchmark::ClobberMemory();
        }
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ns / reps);
    }
    return best;
}

using Clock = std::chrono::steady_clock;

void Report(benchmark::State& state, Clock::time_point start, double floorNs) {
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["floor_ns"] = floorNs;
    state.counters["x_floor"] = ns / floorNs;
}

void FftCalcWhole(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    SetupRecord setup;
    auto works = std::make_unique<Works>();
    works->setup = &setup;
    setup.Enable1600.store(n == 2048 ? '0' : '1');
    works->wsAuthorized.store(0);  // the frames' cost is the socket's, not the transform's
    const std::vector<float>& in = Input();
    fftCalc(in.data(), kQuvSamples, works.get());  // builds the tables
    const double floorNs = FloorNs(n);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        fftCalc(in.data(), kQuvSamples, works.get());
        benchmark::ClobberMemory();
    }
    Report(state, start, floorNs);
}
BENCHMARK(FftCalcWhole)->Arg(2048)->Arg(4096);

void FftCalcRadix2Variant(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const char e1600 = n == 2048 ? '0' : '1';
    const std::vector<float>& in = Input();
    std::uint8_t out[kFftMaxSize];
    FftSpectrumRadix2(in.data(), kQuvSamples, e1600, out);
    const double floorNs = FloorNs(n);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        FftSpectrumRadix2(in.data(), kQuvSamples, e1600, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    Report(state, start, floorNs);
}
BENCHMARK(FftCalcRadix2Variant)->Arg(2048)->Arg(4096);

void FftCalcFloor_FftwfTransform(benchmark::State& state) {
    FftwFloor& f = Floor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        f.run();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FftCalcFloor_FftwfTransform)->Arg(2048)->Arg(4096);


}  // namespace
}  // namespace hfamp
