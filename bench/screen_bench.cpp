// Whole display frames of the supervisor loop, each beside the floor of the
// same run (two plain copies of one 800 x 480 x 4 frame), with the heap
// allocations counted per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "amp/alarms.h"
#include "bench_support.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "remote/trx_params.h"
#include "ui/framebuffer.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"
#include "ui/text.h"

namespace hfamp {
namespace {

using Clock = std::chrono::steady_clock;

double MedianUs(std::vector<double>& samples) {
    if (samples.empty()) return 0.0;
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

// A unit in the middle of a busy transmission: alarms, messages, tune
// line, service lines, both meters with peaks.
struct Scene {
    Scene() {
        char tmpl[] = "/tmp/hfamp-bench-XXXXXX";
        dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        SimPlatformOptions options;
        options.settingsDir = dir;
        options.assetDir = dir;
        options.logToStderr = false;
        platform = std::make_unique<SimPlatform>(options);
        SetLogPlatform(platform.get());
        TTFLoadTable(platform.get());
        fb = fbCreateMemory(800, 480, 4);
        for (unsigned o = 0; o < fb->memSize; o += 4) {
            const unsigned x = (o / 4) % 800;
            const unsigned y = (o / 4) / 800;
            const std::uint8_t px[4] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                        static_cast<std::uint8_t>(x ^ y), 0};
            std::memcpy(fb->backBuffer + o, px, 4);
        }
        works = std::make_unique<Works>();
        works->platform = platform.get();
        works->setup = &setup;
        works->fb = fb;
        std::snprintf(works->swVersion, sizeof works->swVersion, "%s", kSwVersion);
        std::snprintf(works->unitName, sizeof works->unitName, "IZ0ABC");
        InitMenuNova(works.get());
        works->alarmsMuted = 0;
        for (std::int32_t code : {ERR_HI_SWR, ERR_COMM, ERR_TEMP1_WARN, ERR_TUNE_SWR, ERR_AMP_PROT, ERR_QUV_EXTIO,
                                  ERR_BAND_STANDBY})
            AddErrore(works.get(), code);
        {
            std::lock_guard<std::mutex> lock(works->bandLock);
            std::snprintf(works->bandRows[0].name, sizeof works->bandRows[0].name, "20m");
            works->bandRows[0].start = 14000000;
            works->bandRows[0].stop = 14350000;
            works->bandCount = 1;
        }
        {
            std::lock_guard<std::mutex> lock(works->tuneLabelLock);
            std::snprintf(works->tuneLabel, sizeof works->tuneLabel, "Tune Data Loaded (L120,C33,CL)");
        }
        {
            std::lock_guard<std::mutex> lock(works->identityLock);
            std::snprintf(works->boardVersion, sizeof works->boardVersion, "002.009");
            std::snprintf(works->eePage0, sizeof works->eePage0, "SN0012345");
            std::snprintf(works->eePage1, sizeof works->eePage1, "MAKER");
            std::snprintf(works->eePage2, sizeof works->eePage2, "01.002");
        }
        works->screenId = SCR_MAIN;
        works->ModeWorkIdx = 1;
        works->txFrequency = 14070000;
        works->ampStatus1 = 0x01;
        works->ampVariant = '0';
        works->ViewType = 2;
        works->EnablePwrPeak = 1;
        works->EnableDebug = 1;
        works->keyUiFlags = kUiLocked;
        works->pwrFwd = 47.5f;
        works->pwrPeakInst = 52.0f;
        works->pwrRefl = 2.1f;
        works->pwrIn = 3.3f;
        works->swr = 1.45f;
        works->temp1 = 38.2f;
        works->temp2 = 41.7f;
        works->cpuTemp = 52.1f;
        works->adcCurrent = 2500.0f;
        works->tinyAdcAmp = 120;
        works->LocalRemote = 1;
        std::snprintf(works->dateTimeText, sizeof works->dateTimeText, "2024-05-01 12:34:56");
    }
    ~Scene() {
        fbClose(fb);
        SetLogPlatform(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void Frame(bool meters) {
        fbSetBack(fb);
        LoadButtons(works.get(), trx);
        if (meters) DrawMeters(works.get());
        fbRealize(fb);
    }
    // Median of two plain frame copies, the least a frame can cost.
    double FloorUs() {
        std::vector<std::uint8_t> a(fb->memSize, 1), b(fb->memSize), c(fb->memSize);
        std::vector<double> samples;
        for (int i = 0; i < 101; ++i) {
            const auto t0 = Clock::now();
            std::memcpy(b.data(), a.data(), a.size());
            benchmark::ClobberMemory();
            std::memcpy(c.data(), b.data(), b.size());
            benchmark::ClobberMemory();
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return MedianUs(samples);
    }

    std::string dir;
    std::unique_ptr<SimPlatform> platform;
    SetupRecord setup;
    FrameBuffer* fb = nullptr;
    std::unique_ptr<Works> works;
    TrxParams trx{};
};

void RunFrames(benchmark::State& state, Scene& scene, bool meters) {
    scene.Frame(meters);  // fills the glyph caches
    const double floor = scene.FloorUs();
    std::vector<double> samples;
    samples.reserve(1 << 16);
    const std::uint64_t allocsBefore = bench::HeapAllocations();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        scene.Frame(meters);
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const std::uint64_t allocs = bench::HeapAllocations() - allocsBefore;
    state.counters["median_us"] = MedianUs(samples);
    state.counters["floor_us"] = floor;
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocs) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void MainScreenFrame(benchmark::State& state) {
    Scene scene;
    RunFrames(state, scene, true);
}
BENCHMARK(MainScreenFrame)->Unit(benchmark::kMicrosecond);

void InfoPageFrame(benchmark::State& state) {
    Scene scene;
    scene.works->overlayFlags = kOverlayInfo;
    scene.works->screenId = SCR_INFO;
    RunFrames(state, scene, false);
}
BENCHMARK(InfoPageFrame)->Unit(benchmark::kMicrosecond);

void FrameFloorTwoCopies(benchmark::State& state) {
    std::vector<std::uint8_t> a(1536000, 1), b(1536000), c(1536000);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
        std::memcpy(c.data(), b.data(), b.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FrameFloorTwoCopies)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hfamp
