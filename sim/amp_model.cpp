/*
 * Turns watts, amperes and degrees into the raw 12-bit readings of the board's sensors, and models
 * the amplifier's compression and heating. The conversions share one rounding step that holds
 * results within 0..4095 and turns anything not above zero, NaN included, into 0. The power stage
 * is set up from its variant and then maps drive to output with no memory of earlier calls. The
 * thermal model does keep state: two temperatures that each advance moves on by the loss and fan
 * setting it is given.
 */
#include "sim/amp_model.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace hfamp::sim {
namespace {

// The thermistor's data sheet: resistance in kOhm from -40 C to 125 C in 5 C steps.
constexpr std::array<double, 34> kNtcKOhm = {
    347.808, 248.591, 179.973, 131.832, 97.679, 73.119, 55.301, 42.257, 32.582,
    25.324,  19.847,  15.679,  12.478,  10.000, 8.068,  6.552,  5.353,  4.399,
    3.635,   3.020,   2.521,   2.115,   1.783,  1.510,  1.284,  1.096,  0.939,
    0.808,   0.698,   0.605,   0.527,   0.460,  0.403,  0.354};
constexpr double kNtcFirstC = -40;
constexpr double kNtcStepC = 5;
constexpr double kNtcReferenceKOhm = 10;

std::uint16_t ToAdc(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4095) return 4095;
    return static_cast<std::uint16_t>(std::lround(v));
}

}  // namespace

std::uint16_t PowerDetector::adc(double watts) const {
    if (!(watts > 0) || !(k > 0)) return 0;
    const double s = std::sqrt(watts / k);
    // At s = 2 * offset both curves give exactly offset, so the reading does not jump there. With
    // the forward detector 60 W gives s = 3411 and a reading of 3271; below about 0.4 W (s = 280)
    // the straight foot takes over.
    if (s >= 2.0 * offset) return ToAdc(s - offset);
    return ToAdc(watts / (4.0 * k * offset));
}

std::uint16_t CurrentAdc(double amps) { return ToAdc(amps * 4096.0 / 14.05); }

std::uint16_t NtcAdc(double celsius) {
    double pos = (celsius - kNtcFirstC) / kNtcStepC;
    pos = std::clamp(pos, 0.0, static_cast<double>(kNtcKOhm.size() - 1));
    // The cap keeps i + 1 inside the table at the hot end: 125 C gives pos 33, but i 32 and frac
    // 1. 25 C gives pos 13, 10 kOhm and a reading of 2048.
    const std::size_t i = std::min(static_cast<std::size_t>(pos), kNtcKOhm.size() - 2);
    const double frac = pos - static_cast<double>(i);
    // Straight between the data-sheet points, as the sheet is meant to be read.
    const double r = kNtcKOhm[i] + (kNtcKOhm[i + 1] - kNtcKOhm[i]) * frac;
    return ToAdc(4095.0 * r / (r + kNtcReferenceKOhm));
}

std::uint16_t PeakAdc(double watts, const PowerDetector& d) {
    if (!(watts > 0) || !(d.k > 0)) return 0;
    return ToAdc(std::sqrt(watts / d.k));
}

AmpStage AmpStage::forVariant(char variant, double ratedDriveW) {
    AmpStage s;
    if (variant == '1') {
        s.ratedW = 120;
        s.supplyV = 48;
        s.idleA = 0.8;
    }
    s.saturationW = 1.3 * s.ratedW;
    s.protectModeW = 0.3 * s.ratedW;
    // Linear gain that gives the rated output at the rated drive.
    const double x = std::pow(s.ratedW / s.saturationW, 3.0);
    // Inverts the curve of output(), so that the rated drive lands on the rated output. For 60 W
    // at 5 W of drive, x is 0.455, linear 73.5 W and gain 14.7.
    const double linear = s.ratedW / std::cbrt(1.0 - x);
    s.gain = linear / std::max(ratedDriveW, 0.01);
    return s;
}

double AmpStage::output(double inputW, bool protectMode) const {
    if (!(inputW > 0)) return 0;
    const double linear = gain * inputW;
    const double sat = protectMode ? protectModeW : saturationW;
    return linear / std::cbrt(1.0 + std::pow(linear / sat, 3.0));
}

void ThermalModel::advance(double seconds, double lossW, double fanPercent, double ambientC) {
    const double fan = std::clamp(fanPercent, 0.0, 100.0) / 100.0;
    const double gSink = kHeatsinkStillWPerK + kHeatsinkFanWPerK * fan;
    const double gBoard = kBoardStillWPerK + kBoardFanWPerK * fan;
    // Explicit steps well inside the board's time constant (~60 s).
    while (seconds > 0) {
        const double dt = std::min(seconds, 0.5);
        seconds -= dt;
        const double toBoard = kBoardToSinkWPerK * (heatsinkC - boardC);
        const double sinkFlow = std::max(lossW, 0.0) - gSink * (heatsinkC - ambientC) - toBoard;
        const double boardFlow = kBoardOwnW + toBoard - gBoard * (boardC - ambientC);
        heatsinkC += sinkFlow * dt / kHeatsinkJPerK;
        boardC += boardFlow * dt / kBoardJPerK;
    }
}

}  // namespace hfamp::sim
