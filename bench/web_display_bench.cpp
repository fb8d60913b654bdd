// The display for the web panel as changed tiles, one page polling at 10
// frames a second: the main screen while transmitting (both needles and
// their readings move every frame) and the waterfall view (a new spectrum
// row and trace every frame), on the unit's own backgrounds, 800 x 480 x 4
// with damage tracking. Per frame, the capture and encoding through
// DisplayTiles beside its floor measured in the same run: zlib deflate
// (level 1) of the same changed pixels as RGB. Then the tiles of recorded
// frames of both views encoded with each zlib level and PNG filter the
// tiles could use, each beside the same floor, and the whole picture a new
// page gets. cpu_pct_10fps: one core's share that 10 such frames a second
// take on this machine.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "remote/trx_params.h"
#include "spectrum/plotter_file.h"
#include "spectrum/spectrum.h"
#include "ui/framebuffer.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"
#include "ui/text.h"
#include "web/display_tiles.h"

namespace hfamp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFrameMs = 100;  // 10 frames a second
constexpr int kRecordedFrames = 40;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One changed stretch of a frame: where, and its pixels as display memory
// (for the encoder) and as RGB (for the floor).
struct TileCopy {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // width * 4 bytes a row
    std::vector<std::uint8_t> rgb;
};

std::vector<TileCopy> TilesOf(const std::string& body, const FrameBuffer* fb) {
    std::vector<TileCopy> out;
    auto u16 = [&](std::size_t at) {
        return (static_cast<unsigned>(static_cast<std::uint8_t>(body[at])) << 8) | static_cast<std::uint8_t>(body[at + 1]);
    };
    for (std::size_t at = 0; at + 12 <= body.size();) {
        TileCopy t;
        t.x = static_cast<int>(u16(at));
        t.y = static_cast<int>(u16(at + 2));
        t.width = static_cast<int>(u16(at + 4));
        t.height = static_cast<int>(u16(at + 6));
        at += 12 + ((static_cast<std::size_t>(u16(at + 8)) << 16) | u16(at + 10));
        for (int y = t.y; y < t.y + t.height; ++y) {
            const std::uint8_t* row = fb->screen + static_cast<std::size_t>(y) * fb->lineBytes + t.x * 4;
            t.pixels.insert(t.pixels.end(), row, row + t.width * 4);
            for (int x = 0; x < t.width; ++x) {
                t.rgb.push_back(row[x * 4 + 2]);
                t.rgb.push_back(row[x * 4 + 1]);
                t.rgb.push_back(row[x * 4]);
            }
        }
        out.push_back(std::move(t));
    }
    return out;
}

// The floor: zlib at level 1 over each tile's RGB bytes.
double DeflateUs(const std::vector<TileCopy>& tiles, std::vector<std::uint8_t>& scratch) {
    const auto t0 = Clock::now();
    for (const TileCopy& t : tiles) {
        uLongf n = compressBound(static_cast<uLong>(t.rgb.size()));
        if (scratch.size() < n) scratch.resize(n);
        compress2(scratch.data(), &n, t.rgb.data(), static_cast<uLong>(t.rgb.size()), 1);
        benchmark::DoNotOptimize(n);
    }
    return Us(Clock::now() - t0);
}

// The unit on the simulated platform with its fonts and backgrounds.
struct Unit {
    Unit() {
        char tmpl[] = "/tmp/hfamp-webbench-XXXXXX";
        dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        SimPlatformOptions options;
        options.settingsDir = dir;
        options.assetDir = HFAMP_SOURCE_DIR "/assets";
        options.logToStderr = false;
        platform = std::make_unique<SimPlatform>(options);
        SetLogPlatform(platform.get());
        TTFLoadTable(platform.get());
    }
    ~Unit() {
        SetLogPlatform(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::unique_ptr<SimPlatform> platform;
};

Unit& TheUnit() {
    static Unit unit;
    return unit;
}

FrameBuffer* Display(const char* background) {
    FrameBuffer* fb = fbCreateMemory(800, 480, 4);
    const std::string path = TheUnit().platform->backgroundPath(background);
    if (getPngFile(fb, path.c_str(), background) != 0) std::fprintf(stderr, "no background %s\n", path.c_str());
    fbSetTracking(fb, true);
    return fb;
}

// A view drawn frame after frame, each frame different from the last.
struct View {
    virtual ~View() = default;
    virtual void frame(int k) = 0;
    FrameBuffer* fb = nullptr;
    SetupRecord setup;
    std::unique_ptr<Works> works = std::make_unique<Works>();
};

// The main screen transmitting: both needles (with the held peak) and the
// readings under them move.
struct MainScreen final : View {
    MainScreen() {
        TheUnit();
        fb = Display("img1");
        works->platform = TheUnit().platform.get();
        works->setup = &setup;
        works->fb = fb;
        std::snprintf(works->unitName, sizeof works->unitName, "IZ0ABC");
        InitMenuNova(works.get());
        works->screenId = SCR_MAIN;
        works->ModeWorkIdx = 1;
        works->txFrequency = 14070000;
        works->ampStatus1 = 0x01;
        works->ampVariant = '0';
        works->ViewType = 1;
        works->EnablePwrPeak = 1;
        works->LocalRemote = 1;
        works->temp1 = 38.2f;
        works->temp2 = 41.7f;
        works->adcCurrent = 2500.0f;
    }
    ~MainScreen() override { fbClose(fb); }
    void frame(int k) override {
        const float s = static_cast<float>(std::sin(k * 0.7));
        works->pwrFwd = 35.0f + 15.0f * s;
        works->pwrPeakInst = 52.0f + 4.0f * s;
        works->pwrRefl = 2.0f + 1.0f * s;
        works->pwrIn = 3.3f + 0.5f * s;
        works->swr = 1.4f + 0.2f * s;
        works->adcCurrent = 2500.0f + 300.0f * s;
        fbSetBack(fb);
        LoadButtons(works.get(), trx);
        DrawMeters(works.get());
        fbRealize(fb);
    }
    TrxParams trx{};
};

// The full-span spectrum with its waterfall: a noise floor with carriers
// that changes every frame.
struct Waterfall final : View {
    Waterfall() {
        TheUnit();
        fb = Display("m5a");
        works->platform = TheUnit().platform.get();
        works->fb = fb;
        works->setup = &setup;
        works->serMut = &serMut;
        works->txFrequency.store(14070000);
        works->WTminVal.store(-140.0);
        works->WTmaxVal.store(-40.0);
        InitPlotterTab(works.get(), -20, 10, 10, 0.0);
        works->ViewType.store(4);
        works->divX.store(16);
        works->spanHz.store(160000);
        works->xRangeStart.store(0);
        works->xRangeEnd.store(kTraceBins);
        works->waterfallFlags.store(0x11);
        InitGrid(works.get());
        fbDamageAll(fb);
        trace.resize(kTraceBins);
        // Until the waterfall is full of rows, as it is after a while.
        for (int k = 0; k < 2 * works->h_waterfall + 10; ++k) frame(k);
    }
    ~Waterfall() override { fbClose(fb); }
    void frame(int) override {
        std::normal_distribution<float> noise(0.0f, 4.0f);
        for (int i = 0; i < kTraceBins; ++i)
            trace[static_cast<std::size_t>(i)] = -120.0f + noise(rng) + ((i % 97) < 3 ? 60.0f : 0.0f);
        PutSpectrumTrace(works.get(), trace.data(), trace.size());
        fbSetBack(fb);
        DrawSpectrumCycle(works.get());
        fbRealize(fb);
    }
    std::mutex serMut;
    std::vector<float> trace;
    std::mt19937 rng{7};
};

std::unique_ptr<View> MakeView(int which) {
    if (which == 0) return std::make_unique<MainScreen>();
    return std::make_unique<Waterfall>();
}

const char* ViewName(int which) { return which == 0 ? "main screen" : "waterfall"; }

// A page that keeps up: each frame drawn, then its poll timed, then the
// floor over the same tiles.
void CaptureAndEncode(benchmark::State& state) {
    bench::QuietStderr quiet;
    std::unique_ptr<View> view = MakeView(static_cast<int>(state.range(0)));
    state.SetLabel(ViewName(static_cast<int>(state.range(0))));
    DisplayTiles capture(view->works.get());
    std::int64_t now = 0;
    std::uint64_t frame = 0;
    std::string body;
    int k = 0;
    view->frame(k++);
    capture.after(0, now, body, frame);  // the page's first, whole picture
    std::vector<double> took, floor;
    std::vector<std::uint8_t> scratch;
    double tileCount = 0, bytes = 0, pixels = 0, frames = 0;
    for (auto _ : state) {
        view->frame(k++);
        now += kFrameMs;
        const auto t0 = Clock::now();
        const bool sent = capture.after(frame, now, body, frame);
        const double us = Us(Clock::now() - t0);
        state.SetIterationTime(us / 1e6);
        took.push_back(us);
        if (!sent) continue;
        const std::vector<TileCopy> copies = TilesOf(body, view->fb);
        floor.push_back(DeflateUs(copies, scratch));
        frames += 1;
        tileCount += static_cast<double>(copies.size());
        bytes += static_cast<double>(body.size());
        for (const TileCopy& t : copies) pixels += double(t.width) * t.height;
    }
    const double median = Median(took);
    state.counters["median_us"] = median;
    state.counters["floor_deflate1_us"] = Median(floor);
    state.counters["tiles_per_frame"] = frames ? tileCount / frames : 0;
    state.counters["bytes_per_frame"] = frames ? bytes / frames : 0;
    state.counters["changed_px_per_frame"] = frames ? pixels / frames : 0;
    state.counters["cpu_pct_10fps"] = median * 1000.0 / kFrameMs / 1e6 * 100.0;
}
BENCHMARK(CaptureAndEncode)->ArgName("view")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The tiles of kRecordedFrames frames of a view, kept for the codings.
const std::vector<std::vector<TileCopy>>& Recorded(int which) {
    static std::vector<std::vector<TileCopy>> views[2];
    std::vector<std::vector<TileCopy>>& frames = views[which];
    if (!frames.empty()) return frames;
    bench::QuietStderr quiet;
    std::unique_ptr<View> view = MakeView(which);
    DisplayTiles capture(view->works.get());
    std::int64_t now = 0;
    std::uint64_t frame = 0;
    std::string body;
    view->frame(0);
    capture.after(0, now, body, frame);
    for (int k = 1; static_cast<int>(frames.size()) < kRecordedFrames && k < 10 * kRecordedFrames; ++k) {
        view->frame(k);
        now += kFrameMs;
        if (capture.after(frame, now, body, frame)) frames.push_back(TilesOf(body, view->fb));
    }
    return frames;
}

// One coding over the recorded frames, per frame, beside the floor.
void EncodeTiles(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    const TileCoding coding{static_cast<int>(state.range(1)), static_cast<TileFilter>(state.range(2)),
                            static_cast<TileStrategy>(state.range(3))};
    const std::vector<std::vector<TileCopy>>& frames = Recorded(which);
    static const char* const kFilters[] = {"NONE", "SUB", "UP"};
    static const char* const kStrategies[] = {"default", "filtered", "RLE", "Huffman only"};
    state.SetLabel(std::string(ViewName(which)) + ", level " + std::to_string(coding.level) + ", filter " +
                   kFilters[state.range(2)] + ", " + kStrategies[state.range(3)]);
    std::vector<double> took, floor;
    std::vector<std::uint8_t> scratch;
    std::string body;
    double bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        const std::vector<TileCopy>& tiles = frames[i++ % frames.size()];
        body.clear();
        const auto t0 = Clock::now();
        for (const TileCopy& t : tiles)
            DisplayTiles::appendTile(body, t.x, t.y, t.pixels.data(), t.width, t.height,
                                     static_cast<unsigned>(t.width) * 4, 4, coding);
        const double us = Us(Clock::now() - t0);
        state.SetIterationTime(us / 1e6);
        took.push_back(us);
        bytes += static_cast<double>(body.size());
        floor.push_back(DeflateUs(tiles, scratch));
    }
    state.counters["median_us"] = Median(took);
    state.counters["floor_deflate1_us"] = Median(floor);
    state.counters["bytes_per_frame"] = bytes / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
// Levels 1 and 3 with each filter; then zlib's other strategies at level 1.
BENCHMARK(EncodeTiles)
    ->ArgNames({"view", "level", "filter", "strategy"})
    ->ArgsProduct({{0, 1}, {1, 3}, {0, 1, 2}, {0}})
    ->ArgsProduct({{0, 1}, {1}, {0, 2}, {1, 2, 3}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What a new page (or one too far behind) gets: the whole main screen,
// beside deflating its RGB bytes.
void WholePicture(benchmark::State& state) {
    bench::QuietStderr quiet;
    std::unique_ptr<View> view = MakeView(static_cast<int>(state.range(0)));
    state.SetLabel(ViewName(static_cast<int>(state.range(0))));
    view->frame(0);
    std::string whole;
    DisplayTiles::appendTile(whole, 0, 0, view->fb->screen, 800, 480, view->fb->lineBytes, 4);
    const std::vector<TileCopy> copies = TilesOf(whole, view->fb);
    std::vector<double> took, floor;
    std::vector<std::uint8_t> scratch;
    std::string body;
    for (auto _ : state) {
        body.clear();
        const auto t0 = Clock::now();
        DisplayTiles::appendTile(body, 0, 0, view->fb->screen, 800, 480, view->fb->lineBytes, 4);
        const double us = Us(Clock::now() - t0);
        state.SetIterationTime(us / 1e6);
        took.push_back(us);
        floor.push_back(DeflateUs(copies, scratch));
    }
    state.counters["median_us"] = Median(took);
    state.counters["floor_deflate1_us"] = Median(floor);
    state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(WholePicture)->ArgName("view")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hfamp
