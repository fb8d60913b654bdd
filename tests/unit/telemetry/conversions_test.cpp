// Conversions of raw readings, with the edge cases of the board's values.
#include <gtest/gtest.h>

#include <memory>

#include "amp/telemetry.h"
#include "core/works.h"

namespace hfamp {
namespace {

TEST(Conversions, CharToInt) {
    const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
                                          {'G', -1}, {'g', -1}, {' ', -1}, {';', -1}, {'\0', -1}, {'/', -1}};
    for (auto [c, v] : cases) EXPECT_EQ(charToInt(c), v) << c;
}

TEST(Conversions, CalcolaTemp) {
    struct Case {
        int adc;
        float t;
        float tol;
    };
    const Case cases[] = {
        {2048, 24.99f, 0.01f},  // 10.0049 kΩ, between (20, 12.478) and (25, 10.000)
        {4095, -10.0f, 0.0f},   // open sensor: infinite resistance, clamped
        {5000, 101.0f, 0.0f},   // above full scale: negative resistance
        {0, 101.0f, 0.0f},      // shorted sensor: below the last resistance
        {3000, 3.57f, 0.01f},   // 27.397 kΩ between (0, 32.582) and (5, 25.324)
        {1000, 53.28f, 0.01f},  // 3.2310 kΩ between (50, 3.635) and (55, 3.020)
        {2047, 25.01f, 0.01f},  // just under 10 kΩ
        {3800, -10.0f, 0.0f},   // 128.8 kΩ: -24.6 °C, clamped to -10
        {4090, -10.0f, 0.0f},   // 8180 kΩ: colder than -40
    };
    for (const auto& c : cases) EXPECT_NEAR(CalcolaTemp(c.adc), c.t, c.tol) << c.adc;
}

TEST(Conversions, CalcolaWatt) {
    const float k = 5.15657894e-6f;
    EXPECT_FLOAT_EQ(CalcolaWatt(150, 100, k), 4 * k * 150 * 100);  // linear branch below the offset
    EXPECT_FLOAT_EQ(CalcolaWatt(0, 1000, k), k * 1000 * 1000);
    EXPECT_FLOAT_EQ(CalcolaWatt(10, 1000, k), k * 1010 * 1010);
    EXPECT_NEAR(CalcolaWatt(100, 100, k), CalcolaWatt(100, 99.9999f, k), 1e-5);  // branches meet
    EXPECT_FLOAT_EQ(CalcolaWatt(0, 9999, 1.0f), 200.0f);
    EXPECT_FLOAT_EQ(CalcolaWatt(0, 100, -1.0f), 0.0f);
    EXPECT_FLOAT_EQ(CalcolaWatt(0, 0, k), 0.0f);
}

TEST(Conversions, Swr) {
    struct Case {
        float fwd, refl, swr, tol;
    };
    const Case cases[] = {
        {0.2f, 0.6f, 100.0f, 0},   // no forward power but reflected: no ratio
        {0.2f, 0.4f, 0.0f, 0},
        {0.0f, 0.0f, 0.0f, 0},
        {10.0f, 10.0f, 100.0f, 0},  // r = 1
        {10.0f, 1.111f, 2.0f, 0.001f},
        {10.0f, 20.0f, 100.0f, 0},
        {10.0f, 0.0f, 1.0f, 0},
        {100.0f, 99.9f, 100.0f, 0},  // above 100 is cut
        {0.31f, 0.0f, 1.0f, 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(SwrFromPowers(c.fwd, c.refl), c.swr, c.tol) << c.fwd << " " << c.refl;
}

TEST(Conversions, SupplyAndFahrenheit) {
    auto works = std::make_unique<Works>();
    works->ampVariant.store('1');
    EXPECT_NEAR(CalvTensVadcAmp(works.get(), 255), 3.3 * 348 / 18, 1e-4);
    works->ampVariant.store('0');
    EXPECT_NEAR(CalvTensVadcAmp(works.get(), 255), 3.3 * 118 / 18, 1e-4);
    EXPECT_NEAR(CalvTensVadcAmp(works.get(), 100), 100 * 3.3 * 118 / 255 / 18, 1e-5);
    works->ampVariant.store(0xFF);  // model not known yet: standard divider
    EXPECT_NEAR(CalvTensVadcAmp(works.get(), 0), 0.0, 0);

    const std::pair<float, float> f[] = {{0, 32}, {100, 212}, {-40, -40}, {37, 98.6f}, {25.5f, 77.9f}};
    for (auto [c, want] : f) EXPECT_NEAR(ConversionCelsius_to_Fahrenheit(c), want, 1e-4) << c;
}

TEST(Conversions, SearchK) {
    auto works = std::make_unique<Works>();
    // Fixed factors without calibration.
    EXPECT_FLOAT_EQ(SearchK(works.get(), 0), 5.15657894e-6f);
    EXPECT_FLOAT_EQ(SearchK(works.get(), 1), 3.32627542e-6f);
    EXPECT_FLOAT_EQ(SearchK(works.get(), 2), 5.50781033e-6f);
    EXPECT_FLOAT_EQ(SearchK(works.get(), 3), -0.007f);
    EXPECT_FLOAT_EQ(SearchK(works.get(), 7), 1.0f);

    CalRow a, b, c;
    a.startHz = 1800000;
    a.kFwd = 1;
    a.kRefl = 2;
    a.kIn = 3;
    a.kReflCorr = 4;
    b.startHz = 3500000;
    b.kFwd = 5;
    c.startHz = 7000000;
    c.kFwd = 9;
    works->calTable = {a, b, c};
    works->calRowCount = 3;
    struct Case {
        std::uint32_t f;
        int ch;
        float k;
    };
    const Case cases[] = {
        {1800000, 0, 1}, {1800000, 1, 2}, {1800000, 2, 3}, {1800000, 3, 4}, {3499999, 0, 1},
        {3500000, 0, 5}, {6999999, 0, 5}, {7000000, 0, 1},  // the last row only closes the one before
        {1000000, 0, 1}, {1800000, 9, 1},
    };
    for (const auto& cs : cases) {
        works->txFrequency.store(cs.f);
        EXPECT_FLOAT_EQ(SearchK(works.get(), cs.ch), cs.k) << cs.f << " ch " << cs.ch;
    }
}

}  // namespace
}  // namespace hfamp
