// Fields of works: spectrum trace and waterfall.
//
// The trace is handed over under serMut (remote/remote_state.h): the
// transceiver link puts a whole trace in with PutSpectrumTrace and the
// display takes a whole copy out with GetSpectrumTrace (spectrum/spectrum.h).
// The view switch (key thread) writes divX, divY, xRangeStart, xRangeEnd
// and spanHz; InitGrid (start-up, then the supervisor thread only) turns
// them into the plain geometry fields, which only the drawing thread reads.
// plotTable is changed by the key thread and read by the drawing: plotLock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace hfamp {

inline constexpr int kTraceBins = 854;       // 187.5 Hz each, 160 kHz in all
inline constexpr int kPlotEntries = 12;      // bands 0..10, 11 outside all bands
inline constexpr int kColorThresholds = 17;  // 0 %, 6.25 %, ... 100 %
inline constexpr int kSpectrumArrayLen = 1024;

// One entry of the per-band scale table.
struct PlotEntry {
    double bandOffset = 0.0;  // dB added to every level
    std::int32_t refLevel = 0;  // dBm
    std::int32_t refPos = 10;   // horizontal division (from the bottom) of refLevel
    std::int32_t pointDiv = 10; // dB per division
};

// The spectrum record main owns beside works: two arrays of 1024 values,
// zeroed at start-up.
struct SpectrumRecord {
    std::array<std::int32_t, kSpectrumArrayLen> arrays[2]{};
};

struct SpectrumState {
    // The trace, under *serMut.
    std::array<float, kTraceBins> spectrumTrace{};
    // The drawing's own copy of it (drawing thread only).
    std::array<float, kTraceBins> drawTrace{};

    SpectrumRecord* spectrumRecord = nullptr;

    // Set by start-up and the view switch.
    std::atomic<std::int32_t> divX{16};
    std::atomic<std::int32_t> divY{10};
    std::atomic<std::int32_t> xRangeStart{0};
    std::atomic<std::int32_t> xRangeEnd{kTraceBins};
    std::atomic<std::int32_t> spanHz{160000};

    // Geometry laid by InitGrid (pixels).
    int SchermoWidth = 800;
    int SchermoHeight = 280;
    int borderLeft = 70;
    int borderRight = 40;
    int borderTop = 60;
    int borderBottom = 50;
    int LabelBorder = 4;
    int r_x = 43;
    int r_y = 17;
    int bound_left = 70;
    int bound_right = 758;
    int graphH = 170;
    int graph_Start = 60;
    int waterfall_Start = 0;
    int b_top = 60;
    int b_bottom = 230;
    int w_waterfall = 0;
    int h_waterfall = 0;
    bool gridWaterfall = false;  // laid with the waterfall (halved grid)
    // The divisions and bins the geometry was laid for.
    int gridDivX = 16;
    int gridDivY = 10;
    int gridRangeStart = 0;
    int gridRangeEnd = kTraceBins;

    // Waterfall image: 3 bytes a pixel (blue, green, red), row 0 newest.
    std::unique_ptr<std::uint8_t[]> vectWaterfall;
    std::size_t size_waterfall = 0;

    std::array<double, kColorThresholds> ThrValColor{};

    // Per-band scale table and its file state.
    mutable std::mutex plotLock;   // guards plotTable, plotUnread
    std::mutex plotFileLock;       // one plotter.txt save at a time, snapshot to rename
    std::array<PlotEntry, kPlotEntries> plotTable{};
    bool plotUnread = false;       // the table stands in for a file that could not be read
};

}  // namespace hfamp
