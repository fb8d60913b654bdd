/*
 * Models an L-network antenna tuner with switched coils and capacitors, and finds the relay
 * setting that gives a load its lowest SWR. A load description becomes a Load, whose impedance at
 * a frequency passes through the network's lossy series and shunt branches to an input impedance,
 * then to a reflection and an SWR. The search applies the same branch model to the CL and LC
 * settings and packs the winner into a relay word. Nothing here keeps state between calls.
 */
#include "sim/tuner_network.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <numbers>
#include <vector>

namespace hfamp::sim {
namespace {

// Word bit for each code bit, lowest first: l = 5 sets bits 1 and 5 (0x22), c = 3 sets bits 15 and
// 2 (0x8004). The tables share no bit, so both codes can be read back from one word.
constexpr std::array<int, 9> kLBit = {1, 3, 5, 7, 13, 11, 9, 19, 21};
constexpr std::array<int, 9> kCBit = {15, 2, 4, 6, 14, 12, 10, 8, 20};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A whole decimal number with optional fraction; the whole text must be used.
std::optional<double> ParseDecimal(std::string_view t) {
    if (t.empty() || t.size() > 32) return std::nullopt;
    double v = 0;
    // Fixed format refuses exponents, and from_chars takes no leading '+' or space; it does accept
    // "inf" and "nan", hence the isfinite test.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// Code bits above the ninth are dropped, so l = 512 encodes like l = 0.
std::uint32_t EncodeTunerWord(const TunerSetting& s) {
    std::uint32_t w = 0;
    for (int i = 0; i < 9; ++i) {
        if (s.l & (1 << i)) w |= 1u << kLBit[i];
        if (s.c & (1 << i)) w |= 1u << kCBit[i];
    }
    switch (s.form) {
        case TunerForm::CL: w |= kWordCL; break;
        case TunerForm::LC: w |= kWordLC; break;
        case TunerForm::Bypass: w |= kWordBypass; break;
    }
    return w;
}

// Word 0 decodes as Bypass but encodes again as kWordBypass, so a round trip can change the word.
std::optional<TunerSetting> DecodeTunerWord(std::uint32_t word) {
    if (word & ~(kWordLMask | kWordCMask | kWordModeMask)) return std::nullopt;
    TunerSetting s;
    for (int i = 0; i < 9; ++i) {
        if (word & (1u << kLBit[i])) s.l |= 1 << i;
        if (word & (1u << kCBit[i])) s.c |= 1 << i;
    }
    switch (word & kWordModeMask) {
        case kWordCL: s.form = TunerForm::CL; break;
        case kWordLC: s.form = TunerForm::LC; break;
        case kWordBypass:
        case 0: s.form = TunerForm::Bypass; break;
        default: return std::nullopt;
    }
    return s;
}

Impedance Load::at(double hz) const {
    if (kind == Kind::Fixed) return fixed;
    // Avoids dividing by a zero ratio below; the load then looks almost open and capacitive.
    if (hz <= 0) return {rlcOhms, -1e6};
    const double ratio = hz / rlcResonanceHz;
    // Series-circuit reactance, zero at resonance: 65 ohms, Q 10 and 1% above resonance give 650 *
    // (1.01 - 0.9901), about +12.9 ohms.
    return {rlcOhms, rlcOhms * rlcQ * (ratio - 1.0 / ratio)};
}

std::optional<Load> parseLoad(std::string_view name) {
    Load load;
    load.name = std::string(name);
    if (name == "dipole" || name.starts_with("dipole@")) {
        double mhz = 14.2;
        // A longer name must begin with "dipole@" here; a bare "dipole@" leaves an empty number,
        // which ParseDecimal refuses.
        if (name.size() > 6) {
            auto v = ParseDecimal(name.substr(7));
            if (!v || *v < 0.1 || *v > 500) return std::nullopt;
            mhz = *v;
        }
        load.kind = Load::Kind::SeriesRlc;
        load.rlcOhms = 65;
        load.rlcResonanceHz = mhz * 1e6;
        load.rlcQ = 10;
        return load;
    }
    // "R", "R+jX" or "R-jX".
    std::size_t sign = name.find_first_of("+-", 1);
    // The sign search starts at index 1, so "-50" stays whole and fails the positive-resistance
    // test.
    std::string_view rText = name.substr(0, sign);
    double x = 0;
    if (sign != std::string_view::npos) {
        std::string_view rest = name.substr(sign + 1);
        if (rest.size() < 2 || rest[0] != 'j') return std::nullopt;
        auto xv = ParseDecimal(rest.substr(1));
        if (!xv) return std::nullopt;
        x = name[sign] == '-' ? -*xv : *xv;
    }
    auto r = ParseDecimal(rText);
    if (!r || *r <= 0 || *r > 10000 || std::fabs(x) > 10000) return std::nullopt;
    load.fixed = {*r, x};
    return load;
}

// Each set code bit adds one relay's resistance; the wiring adds reactance but no loss, so l = 0
// is still slightly inductive.
Impedance TunerNetwork::inductorBranch(int l, double hz) const {
    const double w = kTwoPi * hz;
    const double henry = l * p_.lStepH;
    const int relays = std::popcount(static_cast<unsigned>(l));
    const double r = w * henry / p_.coilQ + relays * p_.relayOhms;
    return {r, w * (henry + p_.wiringH)};
}

// Returns an admittance (conductance, susceptance) despite the type; stray capacitance remains at
// c = 0.
Impedance TunerNetwork::capacitorBranch(int c, double hz) const {
    const double w = kTwoPi * hz;
    const double farad = c * p_.cStepF + p_.strayF;
    return {w * farad / p_.capacitorQ, w * farad};
}

// CL puts the capacitor across the input, LC across the load.
Impedance TunerNetwork::inputImpedance(const TunerSetting& s, double hz, Impedance load) const {
    if (s.form == TunerForm::Bypass) return load;
    const Impedance zl = inductorBranch(s.l, hz);
    const Impedance yc = capacitorBranch(s.c, hz);
    if (s.form == TunerForm::CL) return 1.0 / (1.0 / (zl + load) + yc);
    return zl + 1.0 / (1.0 / load + yc);
}

double ReflectionSquared(Impedance z) {
    const double nr = z.real() - kSystemOhms, dr = z.real() + kSystemOhms;
    const double num = nr * nr + z.imag() * z.imag();
    const double den = dr * dr + z.imag() * z.imag();
    // Written as a negation so that a NaN denominator also counts as full reflection.
    if (!(den > 0)) return 1.0;
    const double g = num / den;
    return g > 1.0 ? 1.0 : g;
}

// An impedance of twice kSystemOhms gives a squared reflection of 1/9, hence SWR 2.
double SwrOf(Impedance z) {
    const double g = std::sqrt(ReflectionSquared(z));
    if (g >= 1.0) return INFINITY;
    return (1.0 + g) / (1.0 - g);
}

// Tries each L and C pair in both forms, but not Bypass. The loops repeat the formulas of
// inputImpedance(), so the two must change together.
BestMatch bestSwr(double hz, const Load& load, const TunerNetwork& network) {
    const Impedance zload = load.at(hz);
    std::vector<Impedance> zl(kTunerCodes), yc(kTunerCodes);
    for (int i = 0; i < kTunerCodes; ++i) {
        zl[i] = network.inductorBranch(i, hz);
        yc[i] = network.capacitorBranch(i, hz);
    }
    double best = 2.0;  // above any |gamma|^2
    TunerSetting bestSetting;
    const double z0 = kSystemOhms;

    // CL: Y_in = 1/(Z_L + Z_load) + Y_C; |gamma|^2 = |1 - z0 Y|^2 / |1 + z0 Y|^2.
    for (int l = 0; l < kTunerCodes; ++l) {
        const Impedance ym = 1.0 / (zl[l] + zload);
        for (int c = 0; c < kTunerCodes; ++c) {
            const double gr = z0 * (ym.real() + yc[c].real());
            const double bi = z0 * (ym.imag() + yc[c].imag());
            const double num = (1 - gr) * (1 - gr) + bi * bi;
            const double den = (1 + gr) * (1 + gr) + bi * bi;
            const double g = num / den;
            // SWR rises with the squared reflection, so comparing that saves a square root. On a
            // tie the earlier setting stays, CL before LC.
            if (g < best) {
                best = g;
                bestSetting = {l, c, TunerForm::CL};
            }
        }
    }
    // LC: Z_in = Z_L + 1/(Y_load + Y_C).
    const Impedance yload = 1.0 / zload;
    // The load and capacitor combination doesn't depend on l, so its reciprocals are taken once
    // per c.
    std::vector<Impedance> zc(kTunerCodes);
    for (int c = 0; c < kTunerCodes; ++c) zc[c] = 1.0 / (yload + yc[c]);
    for (int l = 0; l < kTunerCodes; ++l) {
        for (int c = 0; c < kTunerCodes; ++c) {
            const double r = zl[l].real() + zc[c].real();
            const double x = zl[l].imag() + zc[c].imag();
            const double num = (r - z0) * (r - z0) + x * x;
            const double den = (r + z0) * (r + z0) + x * x;
            const double g = num / den;
            if (g < best) {
                best = g;
                bestSetting = {l, c, TunerForm::LC};
            }
        }
    }
    BestMatch m;
    m.setting = bestSetting;
    m.word = EncodeTunerWord(bestSetting);
    m.swr = SwrOf(network.inputImpedance(bestSetting, hz, zload));
    return m;
}

}  // namespace hfamp::sim
