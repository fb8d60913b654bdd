// Decoding of the controller board's answers and the measurement conversions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace hfamp {

struct Works;

// Longest answer text the decoder keeps (the receive buffer's size).
inline constexpr int kAnswerMax = 512;

// NTC table: 34 pairs (°C, kΩ), temperature first.
extern const float K_T_R[68];
// Steps of the forward-power bar meter: 120 on the 120 W model, else 60.
extern std::atomic<int> number_ofStep_meter_FWD;

// Decodes one answer. `text` starts after the two CRC digits and ends with
// ';'; `received` counts the bytes received including the CRC digits.
void DecodeCatCmd(Works* works, const char* text, int received);

// Hexadecimal digit value, -1 for anything else.
int charToInt(char c);
// Power in W from a raw reading (single precision, 0..200).
float CalcolaWatt(float offset, float adc, float k);
// Calibration factor for txFrequency: 0 forward, 1 reflected, 2 input,
// 3 reflected correction.
float SearchK(Works* works, int channel);
// The factor of a channel without config.txt.
float BuiltInK(int channel);
// Temperature in °C from a raw NTC reading.
float CalcolaTemp(int adc);
float ConversionCelsius_to_Fahrenheit(float c);
// Supply voltage in V from one of the front-panel controller's 8-bit readings.
float CalvTensVadcAmp(Works* works, std::uint8_t raw);
// Standing-wave ratio from forward and reflected power: 0 with no power,
// 1..100 otherwise (100 also when no ratio can be formed).
float SwrFromPowers(float fwd, float refl);

// Copies of the board's identity texts (taken under identityLock).
std::string BoardVersionText(Works* works);
std::string EePageText(Works* works, int page);  // page 0, 1 or 2
std::string GeneralSettingsText(Works* works);

// Run-time defaults of the decoded fields, laid by InitGlobalVar: no
// model known until EEPROM page 2 answers.
void InitTelemetryVar(Works* works);

}  // namespace hfamp
