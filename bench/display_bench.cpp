// Display primitives, each beside a floor measured in the same run:
// the frame copies beside plain memcpy of the same bytes, text through the
// glyph cache beside blending just the covered pixels from a flat list, a
// meter needle beside writing the same number of pixels, and a line with far
// end points beside a line of the same pixels on the display.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "ui/framebuffer.h"
#include "ui/text.h"

namespace {

using namespace hfamp;

FrameBuffer* Display() {
    static FrameBuffer* fb = [] {
        FrameBuffer* f = fbCreateMemory(800, 480, 4);
        std::memset(f->backBuffer, 0x30, f->memSize);
        return f;
    }();
    return fb;
}

void Fonts() {
    static bool loaded = [] {
        TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8);
        TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
        return true;
    }();
    (void)loaded;
}

void FrameCopies(benchmark::State& state) {
    FrameBuffer* fb = Display();
    for (auto _ : state) {
        fbSetBack(fb);
        fbRealize(fb);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * fb->memSize);
}
BENCHMARK(FrameCopies);

void FrameCopiesFloor_TwoMemcpy(benchmark::State& state) {
    FrameBuffer* fb = Display();
    for (auto _ : state) {
        std::memcpy(fb->drawBuffer, fb->backBuffer, fb->memSize);
        std::memcpy(fb->screen, fb->drawBuffer, fb->memSize);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * fb->memSize);
}
BENCHMARK(FrameCopiesFloor_TwoMemcpy);

constexpr const char* kLine = "PA1:031.5\xC2\xB0" "C   P2:029.8\xC2\xB0" "C    CPU:047.2\xC2\xB0" "C";

void PutStringCached(benchmark::State& state) {
    Fonts();
    FrameBuffer* fb = Display();
    putString(8, 10, 327, kLine, 0, 200, 0, fb);  // fills the cache
    for (auto _ : state) {
        putString(8, 10, 327, kLine, 0, 200, 0, fb);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(PutStringCached);

void PutStringFloor_BlendCoveredPixels(benchmark::State& state) {
    // Blending only the pixels the text covers, from a flat list: the
    // drawing's work without any glyph handling.
    Fonts();
    FrameBuffer* fb = Display();
    FrameBuffer* mask = fbCreateMemory(800, 480, 4);
    putString(8, 10, 327, kLine, 255, 255, 255, mask);
    std::vector<std::pair<unsigned, std::uint8_t>> covered;
    for (unsigned o = 0; o < mask->memSize; o += 4)
        if (mask->drawBuffer[o]) covered.emplace_back(o, mask->drawBuffer[o]);
    fbClose(mask);
    for (auto _ : state) {
        for (auto [o, a] : covered) {
            std::uint8_t* d = fb->drawBuffer + o;
            d[0] = BlendChannel(d[0], 0, a);
            d[1] = BlendChannel(d[1], 200, a);
            d[2] = BlendChannel(d[2], 0, a);
            d[3] = 0;
        }
        benchmark::ClobberMemory();
    }
    state.counters["pixels"] = static_cast<double>(covered.size());
}
BENCHMARK(PutStringFloor_BlendCoveredPixels);

void GetStringSpaceCached(benchmark::State& state) {
    Fonts();
    getStringSpace(0, "SAVE");
    for (auto _ : state) benchmark::DoNotOptimize(getStringSpace(0, "Band:20m"));
}
BENCHMARK(GetStringSpaceCached);

void PutStringUncached(benchmark::State& state) {
    Fonts();
    FrameBuffer* fb = Display();
    TextSetCacheEnabled(false);
    for (auto _ : state) {
        putString(8, 10, 327, kLine, 0, 200, 0, fb);
        benchmark::ClobberMemory();
    }
    TextSetCacheEnabled(true);
}
BENCHMARK(PutStringUncached);

void MeterNeedle(benchmark::State& state) {
    // Three lines from the pivot to the tip, as a meter needle is drawn.
    FrameBuffer* fb = Display();
    const double a = 0.3;
    const int tx = static_cast<int>(210 - 200 * std::sin(a) + 15 * std::cos(a + 1.5708463265));
    const int ty = static_cast<int>(260 - 200 * std::cos(a) + 15 * std::sin(a + 1.5708463265));
    for (auto _ : state) {
        for (int d = -1; d <= 1; ++d) DrawLine(210 + d, 260, tx, ty, 255, 0, 0, fb);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(MeterNeedle);

void MeterNeedleFloor_SamePixels(benchmark::State& state) {
    // Three runs of 200 pixel writes down one column.
    FrameBuffer* fb = Display();
    for (auto _ : state) {
        for (int d = -1; d <= 1; ++d)
            for (int y = 60; y <= 260; ++y) {
                std::uint8_t* p = fb->drawBuffer + y * fb->lineBytes + (210 + d) * 4;
                p[0] = 0;
                p[1] = 0;
                p[2] = 255;
                p[3] = 0;
            }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(MeterNeedleFloor_SamePixels);

void DrawLineFarEnds(benchmark::State& state) {
    // End points two thousand million pixels off the display: the line is
    // clipped before the walk, so it costs what its 800 pixels on the
    // display cost (beside DrawLineFloor_SameRow).
    FrameBuffer* fb = Display();
    for (auto _ : state) {
        DrawLine(std::numeric_limits<int>::min(), 0, std::numeric_limits<int>::max(), 479, 255, 0, 0, fb);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(DrawLineFarEnds);

void DrawLineFloor_SameRow(benchmark::State& state) {
    // The same 800 pixels as a line across the display.
    FrameBuffer* fb = Display();
    for (auto _ : state) {
        DrawLine(0, 239, 799, 239, 255, 0, 0, fb);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(DrawLineFloor_SameRow);

}  // namespace
