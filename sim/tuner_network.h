// The simulated antenna tuner: an L network of relay-switched inductors and
// capacitors between the amplifier's output coupler and the antenna, and the
// antenna loads it can be put in front of.
//
// Component values (a 1.8-54 MHz, 100 W class tuner):
//   - nine binary-weighted inductors, LSB 0.05 uH: 0.05, 0.1, 0.2 ... 12.8 uH,
//     0 .. 25.55 uH in total; coil Q 120, 10 mOhm per closed relay contact,
//     0.01 uH of wiring that is always in series with the network;
//   - nine binary-weighted capacitors, LSB 5 pF: 5, 10, 20 ... 1280 pF,
//     0 .. 2555 pF in total; capacitor Q 1000, 4 pF of stray capacity that is
//     always across the capacitor's position.
// With these the 12.5, 200 and 25-j50 Ohm loads match to SWR 1.1 or better
// from 3.5 to 30 MHz and to about 1.3 on 6 m, where one L step is already
// 16 Ohm; on 160 m the 12.5 Ohm load needs more than 2555 pF and stays at
// about 1.3.
//
// Network forms, as the tuner word's mode bits select them:
//   - CL (bit 0x800000): capacitor across the transmitter side, inductor in
//     series towards the antenna: matches antennas below 50 Ohm;
//   - LC (bit 0x40000): inductor in series from the transmitter, capacitor
//     across the antenna side: matches antennas above 50 Ohm;
//   - bypass (bit 0x10000), or no mode bit at all: the antenna is connected
//     straight through, L and C are out of the path.
//
// Tuner word bits (bit 0 = least significant):
//   L bits 0..8 -> word bits 1, 3, 5, 7, 13, 11, 9, 19, 21
//   C bits 0..8 -> word bits 15, 2, 4, 6, 14, 12, 10, 8, 20
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hfamp::sim {

using Impedance = std::complex<double>;

inline constexpr double kSystemOhms = 50.0;
inline constexpr int kTunerCodes = 512;  // nine bits each for L and C

inline constexpr std::uint32_t kWordCL = 0x800000;
inline constexpr std::uint32_t kWordLC = 0x40000;
inline constexpr std::uint32_t kWordBypass = 0x10000;
inline constexpr std::uint32_t kWordModeMask = kWordCL | kWordLC | kWordBypass;
inline constexpr std::uint32_t kWordLMask = 0x00282AAA;
inline constexpr std::uint32_t kWordCMask = 0x0010D554;

enum class TunerForm { Bypass, CL, LC };

struct TunerSetting {
    int l = 0;  // 0..511
    int c = 0;  // 0..511
    TunerForm form = TunerForm::Bypass;
};

std::uint32_t EncodeTunerWord(const TunerSetting& s);
// Unpacks a word. Returns nothing when the word has bits outside L, C and
// the mode bits, or more than one mode bit (the relays cannot do that).
std::optional<TunerSetting> DecodeTunerWord(std::uint32_t word);

// An antenna load: fixed R+jX, or a series RLC (a dipole near resonance).
struct Load {
    enum class Kind { Fixed, SeriesRlc };
    Kind kind = Kind::Fixed;
    Impedance fixed{kSystemOhms, 0.0};
    double rlcOhms = 0;        // resistance at resonance
    double rlcResonanceHz = 0;
    double rlcQ = 0;
    std::string name;

    Impedance at(double hz) const;
};

// Named loads: "50", "12.5", "200", "25-j50", "dipole" (resonant at
// 14.2 MHz, 65 Ohm, Q 10), "dipole@7.1" (resonance in MHz), and any
// "R", "R+jX" or "R-jX" in ohms (R > 0, |X| <= 10000). Nothing for a bad name.
std::optional<Load> parseLoad(std::string_view name);

struct TunerNetworkParams {
    double lStepH = 0.05e-6;
    double cStepF = 5e-12;
    double coilQ = 120;
    double capacitorQ = 1000;
    double relayOhms = 0.01;      // per closed inductor relay (the coil is in)
    double wiringH = 0.01e-6;     // always in series in the CL and LC forms
    double strayF = 4e-12;        // always across the capacitor position
};

class TunerNetwork {
public:
    explicit TunerNetwork(TunerNetworkParams p = {}) : p_(p) {}
    const TunerNetworkParams& params() const { return p_; }

    // Series impedance of the inductor branch for code l at hz.
    Impedance inductorBranch(int l, double hz) const;
    // Shunt admittance of the capacitor branch for code c at hz.
    Impedance capacitorBranch(int c, double hz) const;
    // What the coupler on the transmitter side sees.
    Impedance inputImpedance(const TunerSetting& s, double hz, Impedance load) const;

private:
    TunerNetworkParams p_;
};

// Reflection magnitude squared and SWR against 50 Ohm.
double ReflectionSquared(Impedance z);
double SwrOf(Impedance z);

struct BestMatch {
    double swr = 0;
    TunerSetting setting;
    std::uint32_t word = 0;
};

// Tries every L/C code of both forms (2 x 512 x 512) and returns the lowest
// SWR reachable at hz and its codes (on a tie CL before LC, then the lowest
// L, then the lowest C). Bypass is not tried: it is what the search improves on.
BestMatch bestSwr(double hz, const Load& load, const TunerNetwork& network = TunerNetwork{});

}  // namespace hfamp::sim
