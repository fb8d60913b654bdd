// A soft key to the frame that shows its effect: VIEW released on the
// simulated register levels, through the real GPIO thread (its debounce and
// dispatch) and the supervisor's frame cycle, until the display shows the
// next view's background. Median and 99th percentile beside the floor, the
// debounce of the release (six samples 2.5 ms apart).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/thread_starters.h"
#include "core/threads.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "sim/front_panel_controller.h"
#include "ui/framebuffer.h"
#include "ui/front_panel.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"

namespace hfamp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kViewKey = 6;
// Six differing samples, one poll of 2.5 ms apart, accept the release.
constexpr double kDebounceFloorMs = 6 * 2.5;

// The key logic reads its clock only once a key has been accepted as held.
std::atomic<int> panelClockReads{0};
std::int64_t CountingPanelClock() {
    panelClockReads.fetch_add(1, std::memory_order_relaxed);
    return PanelMonotonicUs();
}

template <typename Pred>
bool Await(Pred pred, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (pred()) return true;
        SleepUs(100);
    }
    return pred();
}

// Offsets of the pixels where two backgrounds differ.
struct Background {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> pixels;
};

// The unit on the simulated platform: display, front panel, GPIO thread and
// supervisor, on view 1 of the main screen.
struct Unit {
    Unit() {
        char tmpl[] = "/tmp/hfamp-keybench-XXXXXX";
        dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        SimPlatformOptions options;
        options.settingsDir = dir;
        options.assetDir = HFAMP_SOURCE_DIR "/assets";
        options.logToStderr = false;
        platform = std::make_unique<SimPlatform>(options);
        SetLogPlatform(platform.get());
        fb = fbInit(*platform);
        if (!fb || fb->bytesPerPixel != 4) return;
        if (!LoadDifference("img1", "img3")) return;
        works = std::make_unique<Works>();
        works->platform = platform.get();
        works->setup = &setup;
        works->fb = fb;
        works->running.store(1);
        InitMenuNova(works.get());
        setup.EnableGPIO.store('1');
        setup.EnableTime.store('1');
        works->ModeWorkIdx.store(0);
        works->screenId.store(SCR_MAIN);
        works->ViewType.store(1);
        works->viewReload.store(1);
        // Neither the screen saver nor the network query may start meanwhile.
        works->lastActivityTime.store(MonotonicSeconds());
        works->lanInfoTime.store(MonotonicSeconds());
        startInitThread.store(0);
        panelClock.store(&CountingPanelClock);
        panel = std::make_unique<sim::FrontPanelController>(platform->simGpio());
        panel->attach();
        ready = StartThreadGPIO(works.get()) == 0 && StartThreadTimer(works.get()) == 0;
    }
    ~Unit() {
        if (works) {
            works->running.store(0);
            JoinIfStarted(&thrGPIO);
            JoinIfStarted(&thrTime);
        }
        panel.reset();
        panelClock.store(&PanelMonotonicUs);
        fbClose(fb);
        SetLogPlatform(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }

    bool LoadDifference(const char* a, const char* b) {
        FrameBuffer* fa = fbCreateMemory(fb->width, fb->height, 4);
        FrameBuffer* fbb = fbCreateMemory(fb->width, fb->height, 4);
        const std::string dirA = platform->backgroundPath(a);
        const std::string dirB = platform->backgroundPath(b);
        const bool loaded = getPngFile(fa, dirA.c_str(), a) == 0 && getPngFile(fbb, dirB.c_str(), b) == 0;
        if (loaded) {
            for (std::size_t o = 0; o + 4 <= fa->memSize; o += 4) {
                std::uint32_t pa, pb;
                std::memcpy(&pa, fa->backBuffer + o, 4);
                std::memcpy(&pb, fbb->backBuffer + o, 4);
                if ((pa & 0xFFFFFF) == (pb & 0xFFFFFF)) continue;
                first.offsets.push_back(o);
                first.pixels.push_back(pa & 0xFFFFFF);
                second.offsets.push_back(o);
                second.pixels.push_back(pb & 0xFFFFFF);
            }
        }
        fbClose(fa);
        fbClose(fbb);
        return !first.offsets.empty();
    }

    // The display shows `bg` when most of the pixels where the two
    // backgrounds differ are its own (needles and texts cover a few).
    bool Shows(const Background& bg) {
        std::size_t match = 0;
        DisplayLock lock(fb->lock);
        for (std::size_t i = 0; i < bg.offsets.size(); ++i) {
            std::uint32_t p;
            std::memcpy(&p, fb->screen + bg.offsets[i], 4);
            if ((p & 0xFFFFFF) == bg.pixels[i]) ++match;
        }
        return match * 10 >= bg.offsets.size() * 9;
    }

    std::string dir;
    std::unique_ptr<SimPlatform> platform;
    FrameBuffer* fb = nullptr;
    SetupRecord setup;
    std::unique_ptr<Works> works;
    std::unique_ptr<sim::FrontPanelController> panel;
    Background first, second;  // view 1 (img1), view 2 (img3)
    bool ready = false;
};

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const std::size_t i = std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())));
    return samples[i];
}

void KeyToFrame(benchmark::State& state) {
    bench::QuietStderr quiet;
    Unit unit;
    if (!unit.ready) {
        state.SkipWithError("the unit did not start (display, backgrounds or threads)");
        return;
    }
    std::vector<double> samplesMs;
    for (auto _ : state) {
        // Back on view 1, shown by a frame.
        unit.works->ViewType.store(1);
        unit.works->viewReload.store(1);
        if (!Await([&] { return unit.Shows(unit.first); }, 5000)) {
            state.SkipWithError("view 1 never appeared");
            return;
        }
        // Held until the debounce accepted it, then released: the release
        // is the short press's event.
        const int reads = panelClockReads.load();
        unit.panel->setKey(kViewKey, true);
        if (!Await([&] { return panelClockReads.load() > reads; }, 5000)) {
            state.SkipWithError("the press was never accepted");
            return;
        }
        const auto released = Clock::now();
        unit.panel->setKey(kViewKey, false);
        if (!Await([&] { return unit.Shows(unit.second); }, 5000)) {
            state.SkipWithError("view 2 never appeared");
            return;
        }
        samplesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - released).count());
    }
    state.counters["median_ms"] = Percentile(samplesMs, 0.5);
    state.counters["p99_ms"] = Percentile(samplesMs, 0.99);
    state.counters["debounce_floor_ms"] = kDebounceFloorMs;
    state.counters["frame_pause_ms"] = 40;
}
BENCHMARK(KeyToFrame)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hfamp
