// Display frames of the supervisor loop, each beside the floor of the same
// run, with the heap allocations counted per frame: a whole new frame
// beside two plain copies of one 800 x 480 x 4 frame, with damage tracking
// and without it (the frame as it was drawn before tracking); a frame in
// which nothing changed beside reading the state it is drawn from; a frame
// in which only the needles and their texts move beside copying the
// rectangles it redraws.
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
#include "ui/captions.h"
#include "ui/framebuffer.h"
#include "ui/main_screen.h"
#include "ui/menu_init.h"
#include "ui/text.h"

namespace hfamp {
namespace {

using Clock = std::chrono::steady_clock;

// Partially sorts the caller's vector in place, so the order of the samples is lost, and an empty
// vector gives 0.0 instead of indexing nothing. An even count yields the upper of the two middle
// values: of 4 samples the one at index 2, the third smallest, is returned, with no averaging.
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
        // The log keeps using this platform outside the scene's own members, so the destructor has
        // to take it back before the platform goes.
        SetLogPlatform(platform.get());
        TTFLoadTable(platform.get());
        fb = fbCreateMemory(800, 480, 4);
        // The offset steps by 4 bytes a pixel and assumes rows of exactly 800 pixels with no
        // padding. Offset 3204 is pixel 801, so x = 1 and y = 1, giving the bytes 1, 1, 0, 0.
        // Coordinates above 255 wrap in the cast: x = 300 is stored as 44.
        for (unsigned o = 0; o < fb->memSize; o += 4) {
            const unsigned x = (o / 4) % 800;
            const unsigned y = (o / 4) / 800;
            const std::uint8_t px[4] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                        static_cast<std::uint8_t>(x ^ y), 0};
            std::memcpy(fb->backBuffer + o, px, 4);
        }
        // Tracking is the default for every scene; a benchmark that wants it off must switch it
        // off after construction and before its first frame.
        fbSetTracking(fb, true);
        works = std::make_unique<Works>();
        // Works gets plain pointers to the platform, the setup record and the frame buffer. The
        // scene stays their owner, so none of them may be replaced while frames are drawn.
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
            // The row is filled before the count admits it, both under the lock that ReadState
            // takes for the same table. The transmit frequency set further down, 14070000, lies
            // inside this band.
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
        // Must happen in the destructor body: the platform member is destroyed only after the body
        // ends, and the log would otherwise be left with a dangling pointer.
        SetLogPlatform(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void Frame(bool meters) {
        // The order matters: the background comes first, the captions and then the meters are
        // drawn over it, and only then is the result passed on to the display. A page without
        // meters leaves that step out but is otherwise composed the same way.
        fbSetBack(fb);
        LoadButtons(works.get(), trx);
        if (meters) DrawMeters(works.get());
        fbRealize(fb);
    }
    // Two sets of readings: a frame with `moving` set differs from the one
    // before in both needles and their texts; `all` changes every reading
    // of the screen and redraws the whole frame, as a new background does.
    void Readings(bool odd, bool all) {
        // The odd values equal those the constructor sets, so only the even set changes a freshly
        // built scene. Calls must alternate the flag for successive frames to differ; repeating a
        // value stores the same readings again.
        works->pwrFwd = odd ? 47.5f : 31.0f;
        works->pwrPeakInst = odd ? 52.0f : 58.5f;
        works->swr = odd ? 1.45f : 2.35f;
        if (all) {
            works->pwrRefl = odd ? 2.1f : 4.4f;
            works->pwrIn = odd ? 3.3f : 2.7f;
            works->temp1 = odd ? 38.2f : 39.6f;
            works->temp2 = odd ? 41.7f : 43.1f;
            works->cpuTemp = odd ? 52.1f : 53.9f;
            works->adcCurrent = odd ? 2500.0f : 2750.0f;
            works->tinyAdcAmp = odd ? 120 : 131;
            works->keyUiFlags = odd ? kUiLocked : kUiTuneNotEnabled;  // texts of one length
            // Without this, a tracked frame could redraw only the parts that differ, and comparing
            // it with two copies of the whole frame would no longer be fair.
            fbDamageAll(fb);
        }
    }
    // What the composition reads of works: every field, the caption row,
    // the alarm list and tiles, the tune label and the band table.
    double ReadState() {
        // Everything read goes into one sum, which the caller hands to DoNotOptimize, so the
        // compiler cannot drop the reads as unused.
        Works& w = *works;
        double sum = 0;
        for (float v : {w.pwrFwd.load(), w.pwrPeakInst.load(), w.pwrRefl.load(), w.pwrIn.load(), w.swr.load(),
                        w.temp1.load(), w.temp2.load(), w.cpuTemp.load(), w.adcCurrent.load(), w.peakFwd.load(),
                        w.peakRight.load(), w.peakAngleFwd.load(), w.peakNeedleAngle.load()})
            sum += v;
        for (long v : {long(w.screenId.load()), long(w.overlayFlags.load()), long(w.keyUiFlags.load()),
                       long(w.serviceFlags.load()), long(w.powerOffState.load()), long(w.ViewType.load()),
                       long(w.EnablePwrPeak.load()), long(w.EnableDebug.load()), long(w.ampVariant.load()),
                       long(w.tinyAdcAmp.load()), long(w.LocalRemote.load()), long(w.remoteRestart.load()),
                       long(w.ModeWorkIdx.load()), long(w.ampStatus0.load()), long(w.ampStatus1.load()),
                       long(w.attenuator.load()), long(w.antennaIdx.load()), long(w.atuBypassed.load()),
                       long(w.ampBypassed.load()), long(w.TempMode.load()), long(w.txFrequency.load()),
                       long(w.measuredFrequency.load()), long(w.tuneL.load()), long(w.tuneC.load()),
                       long(w.autotuneState.load()), long(w.alarmCount.load()), long(w.PowerUnits.load()),
                       long(w.startupError.load())})
            sum += static_cast<double>(v);
        CaptionRow row;
        GetCaptionRow(works.get(), w.screenId.load(), &row);
        // One character is enough to make the result count; the cost being measured is the call
        // that fills the row.
        sum += row.text[0][0];
        std::int32_t codes[kAlarmSlots];
        const int n = CopyAlarmList(works.get(), codes, kAlarmSlots);
        // At most six tiles are fetched, however many alarms the list returns; with seven codes
        // listed, the last has no tile read.
        for (int i = 0; i < std::min(n, 6); ++i) {
            AlarmTile tile;
            if (GetAlarmTile(works.get(), i, &tile)) sum += tile.line1[0];
        }
        {
            std::lock_guard<std::mutex> lock(w.tuneLabelLock);
            sum += w.tuneLabel[0];
        }
        {
            // The count is read under the same lock as the rows, so the loop cannot run past rows
            // that belong to another state of the table.
            std::lock_guard<std::mutex> lock(w.bandLock);
            for (int r = 0; r < w.bandCount.load(); ++r) sum += w.bandRows[static_cast<std::size_t>(r)].start;
        }
        return sum;
    }
    double ReadStateUs() {
        std::vector<double> samples;
        // With an odd number of samples the median is a true middle value, index 500 of 1001. Each
        // sample also contains the cost of reading the clock.
        for (int i = 0; i < 1001; ++i) {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(ReadState());
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return MedianUs(samples);
    }
    // Two copies of the rectangles of the last frame (background to draw
    // buffer, draw buffer to display), as a redraw of them needs at least.
    double RectCopyUs(int* rectCount, double* pixels) {
        // Describes the frame realized last, so the caller must draw the frame of interest just
        // before. A reported count of -1 means the whole frame was damaged, not a number of
        // rectangles.
        FbRect rects[1024];
        bool all = false;
        const int n = fbLastDamage(fb, rects, 1024, &all);
        *rectCount = all ? -1 : n;
        *pixels = 0;
        // The x1 and y1 edges are exclusive: a rectangle from 10 to 30 across and 5 to 15 down
        // adds 20 * 10 = 200 pixels. Pixels shared by two rectangles are counted twice.
        for (int i = 0; i < n; ++i) *pixels += double(rects[i].x1 - rects[i].x0) * (rects[i].y1 - rects[i].y0);
        // Filling all three buffers here touches their memory before timing starts, so the first
        // samples are not charged for mapping pages.
        std::vector<std::uint8_t> a(fb->memSize, 1), b(fb->memSize), c(fb->memSize);
        std::vector<double> samples;
        for (int k = 0; k < 1001; ++k) {
            const auto t0 = Clock::now();
            // The first pass copies every rectangle from a to b, and only then does the second
            // copy them from b to c, as a frame is drawn completely before it is shown.
            for (int pass = 0; pass < 2; ++pass) {
                const std::uint8_t* from = pass == 0 ? a.data() : b.data();
                std::uint8_t* to = pass == 0 ? b.data() : c.data();
                for (int i = 0; i < n; ++i)
                    for (int y = rects[i].y0; y < rects[i].y1; ++y) {
                        // Byte offset of the rectangle's left edge in row y. With 3200 bytes a
                        // line, y = 10 and x0 = 5 give 32000 + 20 = 32020.
                        const std::size_t o = std::size_t(y) * fb->lineBytes + std::size_t(rects[i].x0) * 4;
                        std::memcpy(to + o, from + o, std::size_t(rects[i].x1 - rects[i].x0) * 4);
                    }
                // Nothing reads the target buffers afterwards, so without this barrier the
                // compiler could remove the copies.
                benchmark::ClobberMemory();
            }
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return MedianUs(samples);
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
    // The platform and the setup record are declared before works, so they are destroyed after it
    // and its pointers to them stay valid until it is gone.
    std::unique_ptr<SimPlatform> platform;
    SetupRecord setup;
    // Owned by the scene through a plain pointer and released by fbClose in the destructor;
    // copying a scene would close it twice.
    FrameBuffer* fb = nullptr;
    std::unique_ptr<Works> works;
    TrxParams trx{};
};

// Chooses both what changes between timed frames and which floor they are held against: All pairs
// with two whole copies, Nothing with reading the state, Needles with copying the damaged
// rectangles.
enum class Change { All, Nothing, Needles };

void RunFrames(benchmark::State& state, Scene& scene, bool meters, Change change = Change::All) {
    scene.Frame(meters);  // fills the glyph caches
    // Puts the even readings on screen before timing. With Change::Nothing no later call alters
    // them, so the timed frames repeat the one drawn next.
    scene.Readings(false, true);
    scene.Frame(meters);
    double floor = 0;
    // The floors are measured before the allocation count starts, since their own buffers and
    // sample vectors come from the heap.
    if (change == Change::All) floor = scene.FloorUs();
    if (change == Change::Nothing) floor = scene.ReadStateUs();
    int rects = 0;
    double pixels = 0;
    if (change == Change::Needles) {
        // The frame before this one was damaged as a whole. Another with only the needle readings
        // changed is needed so that RectCopyUs finds the rectangles of a partial redraw.
        scene.Readings(true, false);
        scene.Frame(meters);
        floor = scene.RectCopyUs(&rects, &pixels);
    }
    std::vector<double> samples;
    // Reserved ahead of the allocation count, so that storing a sample never allocates inside the
    // loop and shows up as a cost of the frame.
    samples.reserve(1 << 16);
    bool odd = false;
    const std::uint64_t allocsBefore = bench::HeapAllocations();
    for (auto _ : state) {
        odd = !odd;
        // New readings are stored before the clock starts, so median_us covers the drawing alone,
        // while the library's own time for the loop includes them.
        if (change != Change::Nothing) scene.Readings(odd, change == Change::All);
        const auto t0 = Clock::now();
        scene.Frame(meters);
        // Once the reserved space is full, further frames still run and still count for
        // allocations, but no longer enter the median.
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Read before the counters are filled in, because adding entries to them may allocate.
    const std::uint64_t allocs = bench::HeapAllocations() - allocsBefore;
    state.counters["median_us"] = MedianUs(samples);
    state.counters["floor_us"] = floor;
    if (change == Change::Needles) {
        state.counters["rects"] = rects;
        state.counters["rect_pixels"] = pixels;
    }
    // Floating-point division keeps rare allocations visible: one in every four frames gives 0.25.
    // The lower bound of 1 prevents a division by zero if no iteration ran.
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocs) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void MainScreenFrame(benchmark::State& state) {
    Scene scene;
    RunFrames(state, scene, true);
}
BENCHMARK(MainScreenFrame)->Unit(benchmark::kMicrosecond);

// The same frames without damage tracking: every call draws at once and
// the whole frame is copied, as before tracking.
void MainScreenFrameUntracked(benchmark::State& state) {
    // The floor is still two whole copies, so the result can be set directly against
    // MainScreenFrame.
    Scene scene;
    fbSetTracking(scene.fb, false);
    RunFrames(state, scene, true);
}
BENCHMARK(MainScreenFrameUntracked)->Unit(benchmark::kMicrosecond);

void MainScreenFrameUnchanged(benchmark::State& state) {
    Scene scene;
    RunFrames(state, scene, true, Change::Nothing);
}
BENCHMARK(MainScreenFrameUnchanged)->Unit(benchmark::kMicrosecond);

void MainScreenFrameNeedles(benchmark::State& state) {
    Scene scene;
    RunFrames(state, scene, true, Change::Needles);
}
BENCHMARK(MainScreenFrameNeedles)->Unit(benchmark::kMicrosecond);

void InfoPageFrame(benchmark::State& state) {
    Scene scene;
    // Overrides the main screen chosen by the constructor, before the first frame, so the warm-up
    // already draws the info page and its glyphs.
    scene.works->overlayFlags = kOverlayInfo;
    scene.works->screenId = SCR_INFO;
    RunFrames(state, scene, false);
}
BENCHMARK(InfoPageFrame)->Unit(benchmark::kMicrosecond);

// 1536000 is 800 * 480 * 4 bytes. These are the copies FloorUs makes, but the library reports a
// mean over the loop instead of a median, so the two figures can differ slightly.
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
