// The simulated tuner: word layout, loads, the L network and the exhaustive search.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/tuner_network.h"

namespace hfamp::sim {
namespace {

TEST(TunerWord, PacksTheScatteredBits) {
    struct Case {
        TunerSetting s;
        std::uint32_t word;
    };
    const Case cases[] = {
        {{1, 0, TunerForm::CL}, 0x00800002},
        {{0, 0, TunerForm::Bypass}, 0x00010000},
        {{511, 511, TunerForm::LC}, 0x003CFFFE},
        {{100, 37, TunerForm::LC}, 0x00049A30},
        {{0, 1, TunerForm::CL}, 0x00808000},  // C bit 0 is word bit 15
        {{256, 256, TunerForm::CL}, 0x00B00000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeTunerWord(c.s), c.word) << std::hex << c.word;
        auto back = DecodeTunerWord(c.word);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->l, c.s.l);
        EXPECT_EQ(back->c, c.s.c);
        EXPECT_EQ(back->form, c.s.form);
    }
    EXPECT_EQ(DecodeTunerWord(0)->form, TunerForm::Bypass);  // no network chosen
    EXPECT_FALSE(DecodeTunerWord(0x00810000));  // CL and bypass at once
    EXPECT_FALSE(DecodeTunerWord(0x00840000));
    EXPECT_FALSE(DecodeTunerWord(0x00800001));  // bit 0 is not a relay
    EXPECT_FALSE(DecodeTunerWord(0x01800000));
}

TEST(ParseLoad, NamesAndNumbers) {
    struct Case {
        const char* name;
        double r, x;  // at 14.2 MHz
    };
    const Case good[] = {
        {"50", 50, 0},     {"12.5", 12.5, 0},   {"200", 200, 0},      {"25-j50", 25, -50},
        {"100+j30", 100, 30}, {"dipole", 65, 0}, {"7.5-j0.5", 7.5, -0.5},
    };
    for (const auto& c : good) {
        auto l = parseLoad(c.name);
        ASSERT_TRUE(l.has_value()) << c.name;
        const Impedance z = l->at(14.2e6);
        EXPECT_NEAR(z.real(), c.r, 1e-9) << c.name;
        EXPECT_NEAR(z.imag(), c.x, 1e-9) << c.name;
    }
    for (const char* bad : {"", "0", "-50", "abc", "50+", "50+j", "50*j3", "25-50", "1e3", "dipole@", "dipole@x",
                            "50+jx", "20000"}) {
        EXPECT_FALSE(parseLoad(bad).has_value()) << bad;
    }
}

TEST(ParseLoad, DipoleIsOffResonanceElsewhere) {
    auto d = parseLoad("dipole@7.1");
    ASSERT_TRUE(d);
    EXPECT_NEAR(d->at(7.1e6).imag(), 0, 1e-9);
    EXPECT_LT(d->at(7.0e6).imag(), 0);   // capacitive below
    EXPECT_GT(d->at(14.2e6).imag(), 500);  // far off above
    EXPECT_NEAR(SwrOf(d->at(7.1e6)), 65.0 / 50.0, 1e-9);
}

TEST(TunerNetwork, HandComputedCases) {
    TunerNetwork net;
    const TunerSetting bypass{0, 0, TunerForm::Bypass};
    EXPECT_DOUBLE_EQ(SwrOf(net.inputImpedance(bypass, 14e6, {50, 0})), 1.0);
    EXPECT_NEAR(SwrOf(net.inputImpedance(bypass, 14e6, {12.5, 0})), 4.0, 1e-12);
    EXPECT_NEAR(SwrOf(net.inputImpedance(bypass, 14e6, {200, 0})), 4.0, 1e-12);
    // L and C codes do not matter while bypassed.
    EXPECT_NEAR(SwrOf(net.inputImpedance({300, 200, TunerForm::Bypass}, 14e6, {12.5, 0})), 4.0, 1e-12);

    // Ideal parts, so the textbook L match holds: 12.5 -> 50 Ohm at 14 MHz
    // needs X_L = 21.65 Ohm in series and B_C = 1/28.87 S across the input.
    TunerNetworkParams ideal;
    ideal.coilQ = 1e12;
    ideal.capacitorQ = 1e12;
    ideal.relayOhms = 0;
    ideal.wiringH = 0;
    ideal.strayF = 0;
    const double w = 2 * std::numbers::pi * 14e6;
    ideal.lStepH = (std::sqrt(3.0) * 12.5 / w) / 100;  // code 100 is exact
    ideal.cStepF = (1.0 / (w * 50 / std::sqrt(3.0))) / 100;
    TunerNetwork exact(ideal);
    const Impedance zin = exact.inputImpedance({100, 100, TunerForm::CL}, 14e6, {12.5, 0});
    EXPECT_NEAR(zin.real(), 50, 1e-9);
    EXPECT_NEAR(zin.imag(), 0, 1e-9);
    // The LC form transforms the other way: 200 Ohm down to 50.
    ideal.lStepH = (std::sqrt(3.0) * 50 / w) / 100;
    ideal.cStepF = (1.0 / (w * 200 / std::sqrt(3.0))) / 100;
    const Impedance zin2 = TunerNetwork(ideal).inputImpedance({100, 100, TunerForm::LC}, 14e6, {200, 0});
    EXPECT_NEAR(zin2.real(), 50, 1e-9);
    EXPECT_NEAR(zin2.imag(), 0, 1e-9);

    // Real parts lose a little: never a perfect match, never a gain.
    const Impedance lossy = net.inputImpedance({5, 74, TunerForm::CL}, 14e6, {12.5, 0});
    EXPECT_GT(lossy.real(), 0);
}

TEST(BestSwr, FindsTheMatchesAndAgreesWithTheNetwork) {
    struct Case {
        const char* load;
        double hz;
        double below;
        TunerForm form;
    };
    const Case cases[] = {
        {"12.5", 14e6, 1.2, TunerForm::CL},  {"200", 14e6, 1.2, TunerForm::LC},
        {"25-j50", 7.1e6, 1.2, TunerForm::CL}, {"12.5", 3.6e6, 1.2, TunerForm::CL},
        {"200", 28.5e6, 1.2, TunerForm::LC}, {"dipole", 14.2e6, 1.1, TunerForm::LC},
    };
    TunerNetwork net;
    for (const auto& c : cases) {
        auto load = parseLoad(c.load);
        ASSERT_TRUE(load);
        const BestMatch m = bestSwr(c.hz, *load);
        EXPECT_LT(m.swr, c.below) << c.load << " @ " << c.hz;
        EXPECT_GE(m.swr, 1.0);
        EXPECT_EQ(m.setting.form, c.form) << c.load;
        EXPECT_EQ(m.word, EncodeTunerWord(m.setting));
        EXPECT_DOUBLE_EQ(m.swr, SwrOf(net.inputImpedance(m.setting, c.hz, load->at(c.hz))));
        // It is the minimum: the neighbours are no better.
        for (int dl = -1; dl <= 1; ++dl) {
            for (int dc = -1; dc <= 1; ++dc) {
                TunerSetting n{m.setting.l + dl, m.setting.c + dc, m.setting.form};
                if (n.l < 0 || n.l > 511 || n.c < 0 || n.c > 511) continue;
                EXPECT_GE(SwrOf(net.inputImpedance(n, c.hz, load->at(c.hz))), m.swr - 1e-12);
            }
        }
    }
    // Out of reach: a 20 m dipole on 160 m stays bad.
    EXPECT_GT(bestSwr(1.85e6, *parseLoad("dipole")).swr, 3.0);
}

}  // namespace
}  // namespace hfamp::sim
