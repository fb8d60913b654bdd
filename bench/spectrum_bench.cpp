// One spectrum cycle of the supervisor loop (DrawSpectrumCycle on an
// 800 x 480 display, the trace taken under serMut): view 4 with and without
// the waterfall and view 5 with it, beside a floor measured in the same run
// (the waterfall's block move, the image written into the frame once, and
// the trace's 853 lines drawn from points worked out beforehand). Each cycle
// reports its heap allocations per frame, which must be 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "spectrum/plotter_file.h"
#include "spectrum/spectrum.h"
#include "ui/framebuffer.h"
#include "ui/text.h"

namespace hfamp {
namespace {

struct SpectrumScene {
    SpectrumScene() {
        TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14, 6);
        TTFLoad("/usr/share/fonts/truetype/paratype/PTS75F.ttf", 24, 4);
        fb = fbCreateMemory(800, 480, 4);
        std::memset(fb->backBuffer, 0x30, fb->memSize);
        works->fb = fb;
        works->setup = &setup;
        works->serMut = &serMut;
        works->txFrequency.store(14070000);
        works->WTminVal.store(-140.0);
        works->WTmaxVal.store(-40.0);
        InitPlotterTab(works.get(), -20, 10, 10, 0.0);
        // A noise floor with a few carriers.
        trace.resize(kTraceBins);
        for (int i = 0; i < kTraceBins; ++i)
            trace[static_cast<std::size_t>(i)] =
                -120.0f + 8.0f * std::sin(i * 0.37f) + ((i % 97) < 3 ? 60.0f : 0.0f);
        PutSpectrumTrace(works.get(), trace.data(), trace.size());
        Show(4, true);
    }
    ~SpectrumScene() { fbClose(fb); }

    // What the view switch leaves (full or half span), and the grid built
    // for it, as the next supervisor cycle would build it.
    void Show(int view, bool waterfall) {
        works->ViewType.store(view);
        works->divX.store(view == 4 ? 16 : 8);
        works->spanHz.store(view == 4 ? 160000 : 80000);
        works->xRangeStart.store(0);
        works->xRangeEnd.store(view == 4 ? kTraceBins : kTraceBins / 2);
        works->waterfallFlags.store(static_cast<std::uint8_t>(waterfall ? 0x11 : 0x10));
        InitGrid(works.get());
    }

    SetupRecord setup;
    std::mutex serMut;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    FrameBuffer* fb = nullptr;
    std::vector<float> trace;
};

SpectrumScene& Scene() {
    static SpectrumScene scene;
    return scene;
}

void RunCycles(benchmark::State& state, int view, bool waterfall) {
    bench::QuietStderr quiet;
    SpectrumScene& s = Scene();
    s.Show(view, waterfall);
    DrawSpectrumCycle(s.works.get());  // fills the glyph caches
    const std::uint64_t before = bench::HeapAllocations();
    for (auto _ : state) {
        DrawSpectrumCycle(s.works.get());
        benchmark::ClobberMemory();
    }
    const std::uint64_t allocs = bench::HeapAllocations() - before;
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocs) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void SpectrumCycleView4Waterfall(benchmark::State& state) { RunCycles(state, 4, true); }
BENCHMARK(SpectrumCycleView4Waterfall);

void SpectrumCycleView4NoWaterfall(benchmark::State& state) { RunCycles(state, 4, false); }
BENCHMARK(SpectrumCycleView4NoWaterfall);

void SpectrumCycleView5Waterfall(benchmark::State& state) { RunCycles(state, 5, true); }
BENCHMARK(SpectrumCycleView5Waterfall);

void SpectrumCycleFloor_MoveImageAndLines(benchmark::State& state) {
    SpectrumScene& s = Scene();
    s.Show(4, true);
    Works* w = s.works.get();
    const std::size_t rowBytes = static_cast<std::size_t>(w->w_waterfall) * 3;
    std::uint8_t* image = w->vectWaterfall.get();
    const PlotScale scale = CurrentPlotScale(w);
    std::vector<int> xs(kTraceBins), ys(kTraceBins);
    for (int i = 0; i < kTraceBins; ++i) {
        const PlotPoint p = CalculatePoint(w, scale.bottomVal, scale.topVal, i, s.trace[static_cast<std::size_t>(i)]);
        xs[static_cast<std::size_t>(i)] = static_cast<int>(p.x);
        ys[static_cast<std::size_t>(i)] = static_cast<int>(p.y);
    }
    for (auto _ : state) {
        std::memmove(image + rowBytes, image, w->size_waterfall - rowBytes);
        DrawVect(w->borderLeft, w->waterfall_Start, w->bound_right, w->waterfall_Start + w->h_waterfall, s.fb, image, 0);
        for (int i = 0; i + 1 < kTraceBins; ++i)
            DrawLine(xs[static_cast<std::size_t>(i)], ys[static_cast<std::size_t>(i)], xs[static_cast<std::size_t>(i) + 1],
                     ys[static_cast<std::size_t>(i) + 1], 255, 255, 255, s.fb);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SpectrumCycleFloor_MoveImageAndLines);

}  // namespace
}  // namespace hfamp
