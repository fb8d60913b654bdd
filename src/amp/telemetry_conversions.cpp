// Conversions of the board's raw readings.
#include <algorithm>
#include <cmath>

#include "amp/telemetry.h"
#include "core/works.h"

namespace hfamp {

// CalcolaTemp walks the pairs in order and relies on the resistance falling from each to the next.
// Its kPairs must change with the number of pairs.
const float K_T_R[68] = {
    -40, 347.808f, -35, 248.591f, -30, 179.973f, -25, 131.832f, -20, 97.679f, -15, 73.119f, -10, 55.301f,
    -5,  42.257f,  0,   32.582f,  5,   25.324f,  10,  19.847f,  15,  15.679f, 20,  12.478f, 25,  10.000f,
    30,  8.068f,   35,  6.552f,   40,  5.353f,   45,  4.399f,   50,  3.635f,  55,  3.020f,  60,  2.521f,
    65,  2.115f,   70,  1.783f,   75,  1.510f,   80,  1.284f,   85,  1.096f,  90,  0.939f,  95,  0.808f,
    100, 0.698f,   105, 0.605f,   110, 0.527f,   115, 0.460f,   120, 0.403f,  125, 0.354f,
};

std::atomic<int> number_ofStep_meter_FWD{60};

int charToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

float CalcolaWatt(float a, float b, float k) {
    float p;
    if (b >= a)
        p = k * (a + b) * (a + b);
    else
        p = b * (((k + k) * a + (k + k) * a) * a / a);  // tangent of the square law at b = a
    if (p < 0) p = 0;
    if (p > 200) p = 200;
    return p;
}

float BuiltInK(int channel) {
    switch (channel) {
        case 0: return 5.15657894e-6f;
        case 1: return 3.32627542e-6f;
        case 2: return 5.50781033e-6f;
        case 3: return -0.007f;
        default: return 1.0f;
    }
}

float SearchK(Works* works, int channel) {
    const int n = std::min<int>(works->calRowCount, static_cast<int>(works->calTable.size()));
    if (n <= 0) return BuiltInK(channel);
    const std::uint32_t f = works->txFrequency.load();
    float k = 1.0f;
    for (int i = 0; i + 1 < n; ++i) {
        const CalRow& row = works->calTable[static_cast<std::size_t>(i)];
        // A row holds from its own start up to the next row's start, so the last row serves only
        // as the upper bound of the one before it.
        if (row.startHz <= f && f < works->calTable[static_cast<std::size_t>(i) + 1].startHz) {
            switch (channel) {
                case 0: k = row.kFwd; break;
                case 1: k = row.kRefl; break;
                case 2: k = row.kIn; break;
                case 3: k = row.kReflCorr; break;
                default: k = 1.0f; break;
            }
        }
    }
    return k;
}

float CalcolaTemp(int adc) {
    constexpr int kPairs = 34;
    // Against a 10 kΩ reference; 4095 (open sensor) gives an infinite resistance.
    const float r = static_cast<float>(adc) * 10.0f / static_cast<float>(4095 - adc);
    // Ends on the first pair with a resistance below r. For adc 2730, r is 27300 / 1365 = 20 kΩ,
    // between 25.324 (5 °C) and 19.847 (10 °C), and interpolation gives about 9.9 °C.
    int i = 0;
    while (i < kPairs && r <= K_T_R[2 * i + 1]) ++i;
    float t;
    if (i == 0) {
        t = -40.0f;
    } else if (i == kPairs) {
        t = 101.0f;
    } else {
        const float t0 = K_T_R[2 * (i - 1)], r0 = K_T_R[2 * (i - 1) + 1];
        const float t1 = K_T_R[2 * i], r1 = K_T_R[2 * i + 1];
        t = t0 + (t1 - t0) / (r1 - r0) * (r - r0);
    }
    if (t < -10.0f) t = -10.0f;
    // 101 stands for everything above 100 °C, including an adc of 0.
    if (t > 100.0f) t = 101.0f;
    return t;
}

float ConversionCelsius_to_Fahrenheit(float c) { return c * 9.0f / 5.0f + 32.0f; }

float CalvTensVadcAmp(Works* works, std::uint8_t raw) {
    // At raw 255 the result is 63.8 V with 348 and about 21.6 V with 118.
    const double divider = works->ampVariant.load() == '1' ? 348.0 : 118.0;
    return static_cast<float>(static_cast<double>(raw & 0xFF) * 3.3 * divider / 255.0 / 18.0);
}

float SwrFromPowers(float fwd, float refl) {
    float s = 0.0f;
    if (fwd > 0.3) {
        if (fwd < refl) {
            s = 100.0f;
        } else {
            const float q = refl / fwd;
            const float r = static_cast<float>(std::sqrt(static_cast<double>(q)));
            // 100 W forward and 4 W reflected give r = 0.2 and 1.2 / 0.8 = 1.5. Equal powers would
            // divide by zero, so r = 1 is answered with 100.
            s = r == 1.0f ? 100.0f : static_cast<float>((1.0 + r) / (1.0 - r));
        }
    } else if (refl > 0.5) {
        s = 100.0f;
    }
    if (s > 100.0f) s = 100.0f;
    return s;
}

}  // namespace hfamp
