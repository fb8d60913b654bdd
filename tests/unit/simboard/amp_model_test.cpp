// The simulated sensors read back through the unit's own conversions (written
// out here from their definitions), and the thermal model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "sim/amp_model.h"

namespace hfamp::sim {
namespace {

// The unit's conversion of a detector reading, with its factory factors.
float UnitWatts(int offset, int adc, float k) {
    const float a = static_cast<float>(offset), b = static_cast<float>(adc);
    float p = b >= a ? k * (a + b) * (a + b) : b * (((k + k) * a + (k + k) * a) * a / a);
    return std::clamp(p, 0.0f, 200.0f);
}

// The unit's conversion of an NTC reading.
float UnitCelsius(int n) {
    static constexpr std::array<float, 68> kTR = {
        -40, 347.808f, -35, 248.591f, -30, 179.973f, -25, 131.832f, -20, 97.679f, -15, 73.119f, -10, 55.301f,
        -5,  42.257f,  0,   32.582f,  5,   25.324f,  10,  19.847f,  15,  15.679f, 20,  12.478f, 25,  10.000f,
        30,  8.068f,   35,  6.552f,   40,  5.353f,   45,  4.399f,   50,  3.635f,  55,  3.020f,  60,  2.521f,
        65,  2.115f,   70,  1.783f,   75,  1.510f,   80,  1.284f,   85,  1.096f,  90,  0.939f,  95,  0.808f,
        100, 0.698f,   105, 0.605f,   110, 0.527f,   115, 0.460f,   120, 0.403f,  125, 0.354f};
    const float r = static_cast<float>(n) * 10.0f / (4095.0f - static_cast<float>(n));
    float t;
    if (r > kTR[1]) {
        t = -40;
    } else if (r < kTR[67]) {
        t = 101;
    } else {
        int i = 0;
        while (i < 33 && r <= kTR[2 * (i + 1) + 1]) ++i;
        const float t0 = kTR[2 * i], r0 = kTR[2 * i + 1], t1 = kTR[2 * i + 2], r1 = kTR[2 * i + 3];
        t = t0 + (t1 - t0) / (r1 - r0) * (r - r0);
    }
    if (t < -10) t = -10;
    if (t > 100) t = 101;
    return t;
}

TEST(AmpSensors, PowerReadingsComeBackAsTheirWatts) {
    const std::array<double, 9> watts = {0.05, 0.3, 0.41, 1.0, 5.0, 12.0, 35.0, 60.0, 90.0};
    for (double w : watts) {
        const int fwd = kForwardDetector.adc(w);
        EXPECT_NEAR(UnitWatts(140, fwd, 5.15657894e-6f), w, std::max(0.01 * w, 0.003)) << w;
        const int in = kInputDetector.adc(w);
        EXPECT_NEAR(UnitWatts(150, in, 5.50781033e-6f), w, std::max(0.01 * w, 0.003)) << w;
    }
    // Reflected: the coupler leaks 0.007 of the forward power, which the
    // unit's correction factor takes off again.
    const double fwd = 60, refl = 6.67;
    const int adc = kReflectedDetector.adc(refl + kReflectedLeakage * fwd);
    const float shown = UnitWatts(100, adc, 3.32627542e-6f) + -0.007f * static_cast<float>(fwd);
    EXPECT_NEAR(shown, refl, 0.07);
    // Beyond the detector's range the reading stays at full scale.
    EXPECT_EQ(kForwardDetector.adc(120), 4095);
    EXPECT_EQ(kForwardDetector.adc(0), 0);
    EXPECT_EQ(kForwardDetector.adc(-3), 0);
}

TEST(AmpSensors, TemperatureAndCurrentReadings) {
    for (double c : {-10.0, 0.0, 22.5, 25.0, 41.0, 60.0, 77.7, 99.0}) {
        EXPECT_NEAR(UnitCelsius(NtcAdc(c)), c, 0.15) << c;
    }
    EXPECT_EQ(NtcAdc(25), 2048);
    EXPECT_EQ(UnitCelsius(NtcAdc(120)), 101);  // above the unit's scale
    EXPECT_EQ(CurrentAdc(14.05), 4095);
    EXPECT_NEAR(CurrentAdc(8.0) / 4096.0 * 14.05, 8.0, 0.005);
    EXPECT_EQ(PeakAdc(60), static_cast<int>(std::lround(std::sqrt(60 / 5.15657894e-6))));
}

TEST(AmpStage, GainCompressionAndCurrent) {
    for (char v : {'0', '1'}) {
        const AmpStage s = AmpStage::forVariant(v);
        const double rated = v == '1' ? 120 : 60;
        EXPECT_NEAR(s.output(5.0, false), rated, 1e-6);
        EXPECT_NEAR(s.output(0.5, false), s.gain * 0.5, 0.02 * s.gain * 0.5);  // linear at low drive
        EXPECT_LT(s.output(20.0, false), s.saturationW);
        EXPECT_LT(s.output(5.0, true), 0.31 * rated);  // protection mode
        EXPECT_GT(s.current(rated), s.current(rated / 2));
        const double efficiency = rated / (s.current(rated) * s.supplyV);  // with the bias
        EXPECT_GT(efficiency, 0.4);
        EXPECT_LT(efficiency, 0.55);
    }
    EXPECT_EQ(AmpStage::forVariant('0').output(0, false), 0);
}

TEST(ThermalModel, RisesWithLossFallsWithFanAndAir) {
    ThermalModel hot;
    hot.reset(25);
    hot.advance(3600, 63, 0, 25);
    ThermalModel cooled;
    cooled.reset(25);
    cooled.advance(3600, 63, 100, 25);
    EXPECT_GT(hot.heatsinkC, 80);
    EXPECT_NEAR(cooled.heatsinkC, 25 + 63 / 4.8, 3.0);
    EXPECT_GT(cooled.boardC, 25);
    EXPECT_LT(cooled.boardC, cooled.heatsinkC + 3);
    // Off again: back towards the air.
    cooled.advance(3600, 0, 100, 25);
    EXPECT_LT(cooled.heatsinkC, 27);
    EXPECT_GT(cooled.boardC, 25);  // the board's own electronics stay warm
    // Slow: a minute of full loss does not reach the end value.
    ThermalModel t;
    t.reset(25);
    t.advance(60, 63, 100, 25);
    EXPECT_GT(t.heatsinkC, 27);
    EXPECT_LT(t.heatsinkC, 25 + 63 / 4.8 * 0.6);
}

}  // namespace
}  // namespace hfamp::sim
