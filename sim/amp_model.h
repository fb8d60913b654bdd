// The simulated power stage and the controller board's sensors: gain and
// compression of the amplifier, the supply current it draws, the heat it
// leaves in the heat sink and the board, and the raw ADC readings the board
// reports for them.
//
// The sensor transfer functions are the hardware's: the power detectors
// follow a square law above their offset and a straight foot below it
// (W = k (offset + adc)^2 above, 4 k offset adc below), the current sensor
// reads 14.05 A at full scale (4096), and the NTC thermistors (10 kOhm at
// 25 C) sit against a 10 kOhm reference on a 12-bit ADC. The default k and
// offsets are the unit's factory values (forward 5.15657894e-6 / 140,
// reflected 3.32627542e-6 / 100, input 5.50781033e-6 / 150, the reflected
// coupler's leakage 0.007 of the forward power), so an uncalibrated unit
// shows what the model computes.
#pragma once

#include <cstdint>

namespace hfamp::sim {

// One square-law power detector.
struct PowerDetector {
    double k = 0;
    int offset = 0;
    // Raw reading for a power in W, 0..4095.
    std::uint16_t adc(double watts) const;
};

inline constexpr PowerDetector kForwardDetector{5.15657894e-6, 140};
inline constexpr PowerDetector kReflectedDetector{3.32627542e-6, 100};
inline constexpr PowerDetector kInputDetector{5.50781033e-6, 150};
inline constexpr double kReflectedLeakage = 0.007;  // of the forward power

// Raw current reading (0..4095) for amperes.
std::uint16_t CurrentAdc(double amps);
// Raw NTC reading (0..4095) for degrees C; clamps beyond -40..125 C.
std::uint16_t NtcAdc(double celsius);
// Raw peak-forward reading: sqrt(W / k) of the forward detector, 0..4095.
std::uint16_t PeakAdc(double watts, const PowerDetector& d = kForwardDetector);

// The power stage of one model ('0' 60 W or '1' 120 W).
struct AmpStage {
    double ratedW = 60;
    double supplyV = 13.8;
    double idleA = 1.0;         // bias current while amplifying
    double efficiency = 0.55;   // RF out / extra DC in
    double saturationW = 78;    // compression (Rapp, p = 3) towards this
    double gain = 12;           // linear power gain
    double protectModeW = 18;   // compression level in protection mode ("MP1")

    static AmpStage forVariant(char variant, double ratedDriveW = 5.0);
    // Output for a drive that reaches the transistors, in W.
    double output(double inputW, bool protectMode) const;
    // Supply current for an output power, in A.
    double current(double outputW) const { return idleA + outputW / (efficiency * supplyV); }
};

// Two thermal masses: the heat sink carries the transistors' loss to the air
// (better with the fan), the board sits on it and also loses heat to the air.
struct ThermalModel {
    double heatsinkC = 25;
    double boardC = 25;

    static constexpr double kHeatsinkJPerK = 600;
    static constexpr double kBoardJPerK = 80;
    static constexpr double kHeatsinkStillWPerK = 0.8;  // no fan
    static constexpr double kHeatsinkFanWPerK = 4.0;    // extra at 100 % fan
    static constexpr double kBoardToSinkWPerK = 1.0;
    static constexpr double kBoardStillWPerK = 0.3;
    static constexpr double kBoardFanWPerK = 0.7;
    static constexpr double kBoardOwnW = 3.0;           // the board's own electronics

    void reset(double ambientC) { heatsinkC = boardC = ambientC; }
    // Advances by seconds with the stage dissipating lossW.
    void advance(double seconds, double lossW, double fanPercent, double ambientC);
};

}  // namespace hfamp::sim
