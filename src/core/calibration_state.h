// Calibration rows, detector offsets and the unit's name.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace hfamp {

// One data line of config.txt.
struct CalRow {
    std::uint32_t startHz = 0;
    std::uint32_t endHz = 0;
    float kFwd = 0, kRefl = 0, kIn = 0;
    float kReflCorr = 0;
    float limPwrIn = 0, limCurrent = 0, limRefl = 0, limFwd = 0;
    std::int32_t spareA[5] = {};
    std::int32_t spareB[5] = {};
    std::int32_t spare = 0;
};

struct CalibrationState {
    std::atomic<std::int32_t> KostPWRIN{0};
    std::atomic<std::int32_t> KostFORW{0};
    std::atomic<std::int32_t> KostREFL{0};
    // Loaded once at start-up, before the link thread starts; read-only after.
    std::vector<CalRow> calTable;
    std::int32_t calRowCount = 0;
    char unitName[100] = {};               // last line of name.txt (read-only after start-up)
};

}  // namespace hfamp
