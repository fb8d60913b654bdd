/*
 * Loads the detector offsets, the calibration table and the unit's name from the settings files
 * into works, and writes the offsets and a status report back. LoadConfigOffsetFile has to run
 * before ReadConfigFile, which works the offsets into the row factors; an offset changed later
 * reaches the table only when config.txt is read again. Lines arrive through a callback given to
 * ReadSettingsLines, and finished texts leave through WriteSettingsFile. A factor that is not
 * finite or an offset that does not parse is logged and replaced by a fallback instead of ending
 * the load.
 */
#include "core/calibration_files.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "amp/telemetry.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {
namespace {

constexpr std::string_view kConfigFile = "config.txt";
constexpr std::string_view kOffsetFile = "config_offset.txt";
constexpr std::string_view kNameFile = "name.txt";
constexpr std::string_view kInfoFile = "info.txt";
// Serves both as the line limit given to ReadSettingsLines and as the size of RowParser's buffer,
// so the two stay in step.
constexpr std::size_t kConfigLineChars = 255;
constexpr std::size_t kLineChars = 99;
// The atomics here are used as single values, none as a signal that other data is ready, so they
// need no ordering.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Only ENOENT counts as missing. A path that fails for another reason, such as access rights,
// returns false, so the caller does not write defaults over a file that may still hold settings.
bool IsMissing(Platform& platform, std::string_view file) {
    struct stat st {};
    return ::stat(platform.settingsPath(file).c_str(), &st) != 0 && errno == ENOENT;
}

// A text of a fixed array that another writer may have left unterminated.
std::string Bounded(const char* p, std::size_t width) { return std::string(p, ::strnlen(p, width)); }

// Numbers of one config.txt row, each parsed where the previous ended;
// a number that is not there reads as 0 and consumes nothing.
class RowParser {
public:
    explicit RowParser(std::string_view row) {
        // The strto functions need a terminated text, which a string_view does not promise, hence
        // the bounded copy.
        const std::size_t n = row.size() < kConfigLineChars ? row.size() : kConfigLineChars;
        std::memcpy(buf_, row.data(), n);
        buf_[n] = '\0';
    }
    // The octal rule makes leading zeros matter: "014000000" reads as 3145728, not 14000000. A
    // column must also be a whole number, as "7.5" gives 7 and leaves ".5" for the next call.
    std::uint32_t Unsigned() {  // C notation: decimal, 0x hexadecimal, leading-0 octal
        char* end = nullptr;
        const unsigned long v = std::strtoul(p_, &end, 0);
        p_ = end;
        return static_cast<std::uint32_t>(v);
    }
    float Real() {
        char* end = nullptr;
        const float v = std::strtof(p_, &end);
        p_ = end;
        return v;
    }
    // Base 10 only, unlike Unsigned: "010" is 10 here.
    std::int32_t Integer() {
        char* end = nullptr;
        const long v = std::strtol(p_, &end, 10);
        p_ = end;
        return static_cast<std::int32_t>(v);
    }

private:
    char buf_[kConfigLineChars + 1];
    // Points into this object's own buffer, so a copied parser would go on reading the buffer of
    // the original.
    char* p_ = buf_;
};

// A factor of a row, or the channel's built-in one where it is not a
// number (a reading of 0 with offset 0, a blank row without offsets, "inf"
// in a column): a NaN or an infinity would reach every power, the SWR and
// info.txt.
float CheckedFactor(int rowNumber, int channel, float k) {
    if (std::isfinite(k)) return k;
    // Indexed by channel; the order must match the numbers 0 to 3 that ParseCalRow passes.
    static constexpr const char* kNames[] = {"forward", "reflected", "input", "reflected correction"};
    LogError("config.txt row %d: %s factor skipped (not a finite number), the built-in one serves", rowNumber,
             kNames[channel]);
    return BuiltInK(channel);
}

// reference / (reading + offset)².
float Factor(int rowNumber, int channel, float reference, float reading, std::int32_t offset) {
    // With reference 100, reading 1850 and offset 150, r is 2000 and the factor 100 / 4000000 =
    // 0.000025. When reading and offset cancel out, the division gives an infinity or a NaN, which
    // CheckedFactor replaces.
    const float r = reading + static_cast<float>(offset);
    return CheckedFactor(rowNumber, channel, reference / (r * r));
}

// The parser calls must stay in column order, since each one starts where the last ended. An
// unreadable word is not skipped, so the columns after it do not get their own values either.
CalRow ParseCalRow(int rowNumber, std::string_view line, const Works& works) {
    RowParser p(line);
    CalRow row;
    row.startHz = p.Unsigned();
    row.endHz = p.Unsigned();
    // Three pairs of reference and reading (forward, reflected, input), then the reflected
    // correction in c[6] and the four limits in c[7] to c[10].
    float c[11];  // columns 3..13
    for (float& v : c) v = p.Real();
    row.kFwd = Factor(rowNumber, 0, c[0], c[1], works.KostFORW.load(kRelaxed));
    row.kRefl = Factor(rowNumber, 1, c[2], c[3], works.KostREFL.load(kRelaxed));
    row.kIn = Factor(rowNumber, 2, c[4], c[5], works.KostPWRIN.load(kRelaxed));
    row.kReflCorr = CheckedFactor(rowNumber, 3, c[6]);
    row.limPwrIn = c[7];
    row.limCurrent = c[8];
    row.limRefl = c[9];
    row.limFwd = c[10];
    // Columns 14 to 23 alternate between the two arrays: 14 goes to spareA[0], 15 to spareB[0], 16
    // to spareA[1].
    for (int i = 0; i < 5; ++i) {
        row.spareA[i] = p.Integer();
        row.spareB[i] = p.Integer();
    }
    row.spare = p.Integer();
    ErrPrint("->%u,%u,%02.07f,%02.07f,%02.07f,%02.07f (%02.02f,%02.02f) Soglie: PWIN %02.01f, Corrente: "
             "%02.01f, REFL: %02.01f, FWD: %02.01f\n",
             row.startHz, row.endHz, row.kFwd, row.kRefl, row.kIn, row.kReflCorr, c[4], c[5], row.limPwrIn,
             row.limCurrent, row.limRefl, row.limFwd);
    return row;
}

// "%i": decimal, 0x hexadecimal or leading-0 octal. False when nothing
// parses or the value does not fit.
bool ParseCInteger(std::string_view text, std::int32_t& out) {
    char buf[kLineChars + 1];
    const std::size_t n = text.size() < kLineChars ? text.size() : kLineChars;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long long v = std::strtoll(buf, &end, 0);
    // Text after the number is accepted: "150 x" gives 150. 3000000000 fits a long long but not 32
    // bits and is refused; out then keeps the caller's value.
    if (end == buf || errno == ERANGE || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// The codes are the characters '0' and '1', not the numbers. Another value leaves the field empty
// in info.txt.
const char* TypeText(std::uint8_t ampType) {
    switch (ampType) {
        case '0': return "EU";
        case '1': return "USA";
        default: return "";
    }
}

const char* PowerClassText(std::uint8_t ampVariant) {
    switch (ampVariant) {
        case '0': return "60W";
        case '1': return "120W";
        default: return "";
    }
}

}  // namespace

// Clears the old table first, so after a failed open the table is empty and calRowCount is 0.
void ReadConfigFile(Works* works) {
    if (!works || !works->platform) return;
    works->calTable.clear();
    works->calRowCount = 0;
    std::vector<std::string> rows;
    const bool opened =
        ReadSettingsLines(*works->platform, kConfigFile, kConfigLineChars, [&](std::string_view line) {
            // Only a ';' in the very first column marks a comment; with a space before it the line
            // is parsed as data.
            if (line.empty() || line[0] != ';') rows.emplace_back(line);
            return true;
        });
    if (!opened) {
        ErrPrint("Config File not FOUND!!");
        LogError("can't open /opt/set/config.txt");
        return;
    }
    ErrPrint("N row Config File %d \n", static_cast<int>(rows.size()));
    std::vector<CalRow> table;
    table.reserve(rows.size());
    // Row numbers in the log count data rows from 1. With one comment line at the top, the second
    // line of the file is row 1.
    for (const std::string& row : rows)
        table.push_back(ParseCalRow(static_cast<int>(table.size()) + 1, row, *works));
    works->calTable = std::move(table);
    // Counted from calTable, because table has been moved from.
    works->calRowCount = static_cast<std::int32_t>(works->calTable.size());
}

void LoadConfigOffsetFile(Works* works) {
    if (!works || !works->platform) return;
    // An offset whose line is absent stays 0.
    works->KostPWRIN.store(0, kRelaxed);
    works->KostFORW.store(0, kRelaxed);
    works->KostREFL.store(0, kRelaxed);
    // Holds a reference to the field, so a matching line is stored straight into works.
    struct Key {
        std::string_view prefix;
        std::atomic<std::int32_t>& field;
        const char* echo;
    };
    const Key keys[] = {
        {"KostPWRIN: ", works->KostPWRIN, "************ KostPWRIN: %i\n"},
        {"KostFORW: ", works->KostFORW, "************ KostFORW: %i\n"},
        {"KostREFL: ", works->KostREFL, "************ KostREFL: %i\n"},
    };
    const bool opened = ReadSettingsLines(*works->platform, kOffsetFile, kLineChars, [&](std::string_view line) {
        for (const Key& k : keys) {
            // The prefix includes the blank after the colon: "KostFORW:12" matches no key and is
            // passed over without a message.
            if (!line.starts_with(k.prefix)) continue;
            std::int32_t v = 0;
            const std::string_view text = line.substr(k.prefix.size());
            // If a key appears twice, the last valid line wins; a bad one leaves the value reached
            // so far.
            if (ParseCInteger(text, v))
                k.field.store(v, kRelaxed);
            else
                LogError("config_offset.txt: %.*s-%.*s- is not a number in range, the offset stays %i",
                         static_cast<int>(k.prefix.size()), k.prefix.data(), static_cast<int>(text.size()),
                         text.data(), k.field.load(kRelaxed));
            ErrPrint(k.echo, k.field.load(kRelaxed));
            break;
        }
        return true;
    });
    if (opened) return;
    // These defaults must be stored before the call below, as writeConfigOffset saves whatever the
    // fields hold.
    works->KostPWRIN.store(150, kRelaxed);
    works->KostFORW.store(140, kRelaxed);
    works->KostREFL.store(100, kRelaxed);
    // A file that exists but cannot be read now is not replaced.
    if (IsMissing(*works->platform, kOffsetFile))
        writeConfigOffset(works);
    else
        LogError("can't open /opt/set/config_offset.txt: %s", std::strerror(errno));
}

void writeConfigOffset(Works* works) {
    if (!works || !works->platform) return;
    // One save at a time from the copy to the rename, as writeSetup.
    static std::mutex saveOrder;
    std::lock_guard<std::mutex> order(saveOrder);
    // The values are read under the lock, so a save that had to wait writes the current ones. The
    // labels must match the prefixes in LoadConfigOffsetFile, blank included.
    const std::string text = Format("KostPWRIN: %i\nKostFORW: %i\nKostREFL: %i\n", works->KostPWRIN.load(kRelaxed),
                                    works->KostFORW.load(kRelaxed), works->KostREFL.load(kRelaxed));
    WriteSettingsFile(*works->platform, kOffsetFile, text);
}

void LoadNameQUVZEF(Works* works) {
    if (!works || !works->platform) return;
    works->unitName[0] = '\0';
    const bool opened = ReadSettingsLines(*works->platform, kNameFile, kLineChars, [&](std::string_view line) {
        // Each line overwrites the one before, so the last line remains, cut to 99 characters plus
        // terminator.
        const std::size_t n = line.size() < sizeof works->unitName - 1 ? line.size() : sizeof works->unitName - 1;
        std::memcpy(works->unitName, line.data(), n);
        works->unitName[n] = '\0';
        return true;
    });
    if (opened) ErrPrint("************ NOME: %s\n", works->unitName);
}

// Collects the values one by one, so they need not all stem from the same instant.
void WrInfoFile(Works* works) {
    if (!works || !works->platform) return;
    Works& w = *works;
    std::string serial, company, hwVersion, fwVersion;
    {
        // Held only while the four identity texts are copied, not during the formatting and file
        // writing.
        std::lock_guard<std::mutex> lock(w.identityLock);
        fwVersion = Bounded(w.boardVersion, sizeof w.boardVersion);
        serial = Bounded(w.eePage0, sizeof w.eePage0);
        company = Bounded(w.eePage1, sizeof w.eePage1);
        hwVersion = Bounded(w.eePage2, sizeof w.eePage2);
    }
    char whenText[sizeof w.dateTimeText + 1] = {};
    GetDateTimeText(works, whenText, sizeof whenText);
    const std::string when = whenText;
    const std::string sw = Bounded(w.swVersion, sizeof w.swVersion);
    const bool fahrenheit = w.TempMode.load(kRelaxed) == 1;
    const float rawCurrent = w.adcCurrent.load(kRelaxed);
    // Scales the raw reading so that 4096 stands for 14.05 A: 2048 gives 7.025 A.
    const double amps = rawCurrent / 4096 * 14.05;
    float tBoard = w.temp1.load(kRelaxed);
    float tSink = w.temp2.load(kRelaxed);
    float tCpu = w.cpuTemp.load(kRelaxed);
    float tGpu = w.gpuTemp.load(kRelaxed);
    float setPoint = w.MaxTemperature.load(kRelaxed);
    // Converts the local copies only; the values in works stay in Celsius. The set point is
    // included so that it can be compared with the readings.
    if (fahrenheit) {
        tBoard = ConversionCelsius_to_Fahrenheit(tBoard);
        tSink = ConversionCelsius_to_Fahrenheit(tSink);
        tCpu = ConversionCelsius_to_Fahrenheit(tCpu);
        tGpu = ConversionCelsius_to_Fahrenheit(tGpu);
        setPoint = ConversionCelsius_to_Fahrenheit(setPoint);
    }

    std::string text;
    text += Format("TIME: %s\n", when.c_str());
    text += Format("SW ver. %s\nFW ver. %s\nHW ver. %s\n", sw.c_str(), fwVersion.c_str(), hwVersion.c_str());
    text += Format("Serial Number: %s \nCompany: %s\nTYPE: %s\nMAXPOWER: %s\n", serial.c_str(), company.c_str(),
                   TypeText(w.ampType.load(kRelaxed)), PowerClassText(w.ampVariant.load(kRelaxed)));
    text += Format("FWD:%02.01f \nRFL:%02.01f \nPW:%02.01f \nSWR:%02.01f\n", w.pwrFwd.load(kRelaxed),
                   w.pwrRefl.load(kRelaxed), w.pwrIn.load(kRelaxed), w.swr.load(kRelaxed));
    if (fahrenheit) {
        text += Format("Current:%05.01fA (%05.01f), Tbrd:%04.02f°F, Thsk:%04.02f°F\n", amps, rawCurrent, tBoard,
                       tSink);
        text += Format("CPU:%4.01f°F, GPU:%4.01f°F\n", tCpu, tGpu);
        text += Format("Set Point Alarm %4.01f°F, FAN: %i%% \n", setPoint, w.fanPercentSent.load(kRelaxed));
    } else {
        text += Format("Current:%05.01fA (%05.01f), Tbrd:%04.02f°C, Thsk:%04.02f°C\n", amps, rawCurrent, tBoard,
                       tSink);
        text += Format("CPU:%2.01f°C, GPU:%2.01f°C\n", tCpu, tGpu);
        text += Format("Set Point Alarm %04.02f°C, FAN: %i%% \n", setPoint, w.fanPercentSent.load(kRelaxed));
    }
    text += Format("State 0x%02x 0x%02x,ES:%d,ER:%d \n", static_cast<unsigned>(w.ampStatus0.load(kRelaxed)),
                   static_cast<unsigned>(w.ampStatus1.load(kRelaxed)), static_cast<int>(w.retryTotal.load(kRelaxed)),
                   static_cast<int>(w.linkRestarts.load(kRelaxed)));
    // The version is printed in hexadecimal: a byte of 0x12 appears as 12.
    text += Format("ver. %x, V12: %02.01fV, V15: %02.01fV, Vamp: %02.01fV\n",
                   static_cast<unsigned>(w.tinyVersion.load(kRelaxed)),
                   CalvTensVadcAmp(works, w.tinyAdc12V.load(kRelaxed)),
                   CalvTensVadcAmp(works, w.tinyAdc15V.load(kRelaxed)),
                   CalvTensVadcAmp(works, w.tinyAdcAmp.load(kRelaxed)));

    WriteSettingsFile(*w.platform, kInfoFile, text);
}

}  // namespace hfamp
