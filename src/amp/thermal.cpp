/*
 * Turns the board's temperatures into fan commands, temperature alarms and a log of readings.
 * ReadVentolaFile fills the fan tables; table 0 has to be read before the others if they are to
 * borrow its rows. For each decoded status, DecodeStatus calls CheckLogTempRestart, then
 * searchPercentVentola, then GestTemperatureFunction once per sensor. Fan and alarm changes count
 * as done only when IncPNTIn_CMDLinear accepted their commands, so a refused one is decided again
 * on a later answer. logTempReset ties the log together: CheckLogTempRestart sets it, a
 * high-temperature alarm clears it, and LogTempPeriodic writes only while it is 1.
 */
#include "amp/thermal.h"

#include "core/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "amp/alarms.h"
#include "amp/commands.h"
#include "amp/telemetry.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {
namespace {

// The position in this list is the table number, and TableFor uses FANmode directly as that
// number.
constexpr std::array<const char*, kFanTables> kFanFiles{"ventola.txt", "ventolaSSB.txt", "ventolaDIG.txt"};
constexpr std::size_t kFanLineChars = 255;
constexpr std::array<FanRow, 3> kDefaultFanRows{{{45.0f, 70}, {50.0f, 80}, {55.0f, 100}}};

constexpr const char* kLogFile = "LOGtemp.txt";
constexpr const char* kLogHeader = ";TX,Temp1,Temp2,FDD,SWR\n";
constexpr std::int64_t kLogPeriodMs = 5000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void SkipSpace(std::string_view& s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}

// A decimal number at the start of `s` (after white space); false when
// there is none or it is not finite.
bool TakeNumber(std::string_view& s, float& value) {
    // from_chars accepts neither leading white space nor a '+', so both are removed first. It does
    // accept "inf" and "nan", which the isfinite test turns away. On failure value is unchanged,
    // though s may already have moved past the white space.
    SkipSpace(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    float v = 0.0f;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Out of range is reported with the value unchanged: refuse it.
    if (ec != std::errc() || !std::isfinite(v)) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    value = v;
    return true;
}

std::int32_t ClampPercent(float p) {
    // Written as a negation so that NaN also ends up as 0.
    if (!(p > 0.0f)) return 0;
    if (p >= 100.0f) return 100;
    return static_cast<std::int32_t>(p);  // truncated
}

void LogRows(const std::vector<FanRow>& rows) {
    for (const FanRow& r : rows) LogInfo("->FAN :%.02f: %d \n", static_cast<double>(r.temperature), r.percent);
}

int TableFor(Works* works) {
    // A mode without a table of its own uses table 0.
    const int mode = works->FANmode.load();
    return (mode >= 0 && mode < kFanTables) ? mode : 0;
}

std::string LogEntry(Works* works, int mode) {
    char when[sizeof works->dateTimeText + 1] = {};
    GetDateTimeText(works, when, sizeof when);
    const bool tx = (works->ampStatus1.load() & 0x01) != 0;
    const double volts = static_cast<double>(CalvTensVadcAmp(works, works->tinyAdcAmp.load()));
    // Same scale as noted at adcCurrent: a reading of 2048 is 7.025 A.
    const double amps = static_cast<double>(works->adcCurrent.load()) / 4096.0 * 14.05;
    std::string line = when;
    line += tx ? " , 1," : " , 0,";
    line += Format("%04.01f,%04.01f,%02.01fW,%03.02f,%04.01fV,%04.01fA", static_cast<double>(works->temp1.load()),
                   static_cast<double>(works->temp2.load()), static_cast<double>(works->pwrFwd.load()),
                   static_cast<double>(works->swr.load()), volts, amps);
    line += mode == 1 ? " -> protezione attiva\n" : "\n";
    return line;
}

}  // namespace

// -1 is no possible percent, so the first decision counts as a rise and goes out without waiting
// for the hysteresis.
void InitThermalVar(Works* works) { works->fanPercentPrev.store(-1); }

void ReadVentolaFile(Works* works, int table) {
    if (table < 0 || table >= kFanTables || !works->platform) {
        LogError("ReadVentolaFile: no fan table %d", table);
        return;
    }
    // Rows are gathered here and moved into works after the whole file has been read, so a failed
    // read leaves no half-filled table.
    std::vector<FanRow> rows;
    int lineNo = 0;
    bool cut = false;
    const bool found = ReadSettingsLines(*works->platform, kFanFiles[static_cast<std::size_t>(table)], kFanLineChars,
                                         [&](std::string_view line) {
                                             ++lineNo;
                                             if (!line.empty() && line.front() == ';') return true;
                                             std::string_view rest = line;
                                             SkipSpace(rest);
                                             if (rest.empty()) return true;  // blank line
                                             float t = 0.0f, p = 0.0f;
                                             // Text after the second number is ignored. One bad
                                             // line costs only itself, not the table.
                                             if (!TakeNumber(rest, t) || !TakeNumber(rest, p)) {
                                                 LogError("Ventola File %i: line %d is not a row, skipped", table,
                                                          lineNo);
                                                 return true;
                                             }
                                             if (rows.size() >= static_cast<std::size_t>(kMaxFanRows)) {
                                                 cut = true;
                                                 return false;
                                             }
                                             const FanRow row{t, ClampPercent(p)};
                                             // Reports a percent that was out of range, not a lost
                                             // fraction: 120 becomes 100 and is logged, 70.5
                                             // becomes 70 silently.
                                             if (static_cast<float>(row.percent) != std::trunc(p))
                                                 LogError("Ventola File %i: percent %g cut to %d", table,
                                                          static_cast<double>(p), row.percent);
                                             LogInfo("->t:%.02f: %d \n", static_cast<double>(row.temperature),
                                                     row.percent);
                                             // Rows keep the file's order; searchPercentVentola
                                             // compares neighbours and needs the temperatures to
                                             // rise.
                                             rows.push_back(row);
                                             return true;
                                         });
    if (cut) LogError("Ventola File %i: more than %d rows, the rest ignored", table, kMaxFanRows);

    auto& target = works->fanTable[static_cast<std::size_t>(table)];
    if (found && !rows.empty()) {
        LogInfo("N %i row - Ventola File %i \n", static_cast<int>(rows.size()), table);
        target = std::move(rows);
    } else {
        if (found) {
            LogError("Ventola File %i has no rows", table);
        } else {
            ErrPrint("Ventola File %i not FOUND!!\n", table);
            LogError("Ventola File %i not found", table);
        }
        const auto& first = works->fanTable[0];
        // Table 0 cannot borrow from itself, so without usable rows it takes the defaults even if
        // it held rows before.
        if (table != 0 && !first.empty())
            target = first;  // the same rows as table 0
        else
            target.assign(kDefaultFanRows.begin(), kDefaultFanRows.end());
    }
    LogRows(target);
}

// Finds where a percent begins, using the first row that has it. A percent not in the table, such
// as the initial -1, gives 0.
float SearchTemperatureFromVentola(std::int32_t percent, const FanRow* table, std::int32_t count) {
    if (!table) return 0.0f;
    for (std::int32_t i = 0; i < count; ++i)
        if (table[i].percent == percent) return table[i].temperature;
    return 0.0f;
}

// Picks the fan percent for the hotter of the two sensors and queues it when it differs from the
// last one sent or the mode changed. While an earlier fan command is still pending it decides
// nothing, neither for the amplifier nor for the Pi.
void searchPercentVentola(Works* works) {
    const float t = std::max(works->temp1.load(), works->temp2.load());
    const auto& rows = works->fanTable[static_cast<std::size_t>(TableFor(works))];
    if (works->loadDone.load() == 0 || works->fanSendPending.load() == 1) return;
    if (rows.empty()) return;  // tables not loaded yet
    const std::int32_t n = static_cast<std::int32_t>(rows.size());
    const float hyst = static_cast<float>(works->Isteresi2.load());

    // Below the first row its percent applies as well. With the default rows 40 °C gives 70, 52 °C
    // gives 80 and 60 °C gives 100.
    std::int32_t percent = rows[0].percent;
    bool inRow = false;
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        if (rows[static_cast<std::size_t>(i)].temperature <= t && t < rows[static_cast<std::size_t>(i + 1)].temperature) {
            percent = rows[static_cast<std::size_t>(i)].percent;
            inRow = true;
            break;
        }
    }
    if (!inRow && t >= rows[static_cast<std::size_t>(n - 1)].temperature) percent = rows[static_cast<std::size_t>(n - 1)].percent;
    works->fanPercent.store(percent);

    const std::int32_t prev = works->fanPercentPrev.load();
    const bool modeChanged = works->fanModeChanged.load() != 0;
    if (percent != prev || modeChanged) {
        // The hysteresis counts from the start of the row last sent: with 80 percent from 50 °C
        // and a hysteresis of 3, the fan drops to 70 only below 47 °C.
        const float prevRowTemp = SearchTemperatureFromVentola(prev, rows.data(), n);
        // A higher percent goes out at once, a lower one after the hysteresis.
        if (percent > prev || t < prevRowTemp - hyst || modeChanged) {
            // Pending before it is queued: the link may send it and clear the flag at once.
            works->fanSendPending.store(1);
            if (IncPNTIn_CMDLinear(CMD_FN, works) != 0) {
                works->fanSendPending.store(0);  // not queued: decided again on the next answer
            } else {
                // Kept only for a queued command; otherwise the next call would see no difference
                // and the change would be lost.
                works->fanPercentPrev.store(percent);
                // This command stops the fan, so the Pi's own rule below has to start again from
                // 0.
                if (percent == 0) works->cpuFanLast.store(0);
                ErrPrint("--->1 VENTOLA: %d (%02.02f°C)\n", percent, static_cast<double>(t));
                works->fanModeChanged.store(0);
            }
        }
    }

    if (works->fanPercentPrev.load() != 0) return;
    // The amplifier needs no fan: cool the Pi by its own temperature.
    const float c = std::max(works->cpuTemp.load(), works->gpuTemp.load());
    const float cpuLimit = static_cast<float>(works->CPUTempVentola.load());
    const std::int32_t cpuPercent =
        c >= cpuLimit ? std::clamp<std::int32_t>(works->CPUPercVentola.load(), 0, 100) : 0;
    // Used only when the amplifier's last percent is exactly 0; any other value, including -1, has
    // returned above.
    works->cpuFanPercent.store(cpuPercent);
    const std::int32_t last = works->cpuFanLast.load();
    // A rise goes out at once, a fall after the hysteresis: with a limit of 60 and a hysteresis of
    // 3, the fan starts at 60 °C and stops below 57 °C. The command stands last in the condition,
    // so it is queued only if the rest holds.
    if (cpuPercent != last && (cpuPercent > last || c < cpuLimit - hyst) &&
        IncPNTIn_CMDLinear(CMD_FN_CPU, works) == 0) {
        works->cpuFanLast.store(cpuPercent);
        ErrPrint("--->2 VENTOLA CPU: %d (%02.02f°C)\n", cpuPercent, static_cast<double>(c));
    }
}

// Both commands are tried even if the first is refused, and one refusal makes the result -1.
// Switching off queues CMD_MP0 alone and sends no new attenuator setting.
int AttivaDisattivaProtezione(Works* works, int on) {
    int rc = 0;
    if (on) {
        rc |= IncPNTIn_CMDLinear(CMD_MP1, works);
        rc |= IncPNTIn_CMDLinear(CMD_AT_MAX, works);
        ErrPrint("PROTEZIONE ON -------------\n");
    } else {
        rc |= IncPNTIn_CMDLinear(CMD_MP0, works);
        ErrPrint("PROTEZIONE OFF -------------\n");
    }
    return rc != 0 ? -1 : 0;
}

// Sorts one sensor into three bands. With a limit of 70 and Isteresi1 of 5, above 70 raises the
// high alarm, 65 to 70 raises the warning, and below 65 ends both. Between 65 and 70 a high alarm
// already listed stays, which keeps the amplifier from switching back and forth around the limit.
void GestTemperatureFunction(Works* works, std::int32_t highCode, std::int32_t protCode, std::int32_t warnCode,
                             float temperature, float limit) {
    if (works->alarmsMuted.load() & 0x01) return;
    // A reading or limit that is not a number belongs to no band.
    if (!std::isfinite(temperature) || !std::isfinite(limit)) return;
    const float warnFrom = limit - static_cast<float>(works->Isteresi1.load());

    if (temperature > limit) {
        // The listed alarm marks the commands as already queued; without this test every status
        // answer would queue them again.
        if (ExistError(works, highCode)) return;
        // The alarm is listed once its commands are queued, so that a
        // refused one is asked for again on the next answer.
        const int protection = AttivaDisattivaProtezione(works, 1);
        if ((IncPNTIn_CMDLinear(CMD_AB0, works) | protection) != 0) return;
        DeleteErrore(works, warnCode);
        DeleteErrore(works, protCode);
        AddErrore(works, highCode);
        if (works->EnableLOGTemp.load() == 1) {
            LogTempFunction(works, 1);
            // Ends the periodic entries after the one marked as an alarm, until
            // CheckLogTempRestart begins a new log.
            works->logTempReset.store(0);
        }
        ErrPrint("!!!!  TEMP ALLARM: %02.02f (%i)\n", static_cast<double>(temperature), highCode);
        return;
    }
    if (temperature < warnFrom) {
        // CMD_AB1 is queued only if the high alarm is listed. If the queue refuses it, the alarm
        // stays and the next answer tries again. Once accepted, protCode replaces it and remains
        // until the next high alarm removes it.
        if (ExistError(works, highCode) && IncPNTIn_CMDLinear(CMD_AB1, works) == 0) {
            DeleteErrore(works, highCode);
            AddErrore(works, protCode);
            ErrPrint("!!!! END TEMPERATURE ERROR (%i)\n", highCode);
        }
        if (ExistError(works, warnCode)) {
            DeleteErrore(works, warnCode);
            ErrPrint("!!!! WARNING: Warning Temperatura Rientrato!! (%i)\n", warnCode);
        }
        return;
    }
    if (!ExistError(works, highCode) && !ExistError(works, warnCode)) {
        AddErrore(works, warnCode);
        ErrPrint("!!!! WARNING: Quasi in Temperatura!! (%i)\n", warnCode);
    }
}

void LogTempFunction(Works* works, int mode) {
    Platform* platform = works->platform;
    if (!platform) return;
    // Held over both the check for the file and the write, so two callers cannot each find it
    // missing and write a header.
    std::lock_guard<std::mutex> lock(works->logTempLock);
    // The helpers log the remount failures (the read-write one on the error
    // stream too).
    if (mode == -1) {
        RemoveSettingsFile(*platform, kLogFile);
    } else {
        const std::string entry = LogEntry(works, mode);
        struct stat st {};
        if (::stat(platform->settingsPath(kLogFile).c_str(), &st) != 0)
            WriteSettingsFile(*platform, kLogFile, std::string(kLogHeader) + entry);
        else
            AppendSettingsFile(*platform, kLogFile, entry);
    }
}

// Needs the transmit bit of the current answer, so DecodeStatus stores ampStatus1 before calling
// this. Since logTempReset becomes 1 here, later transmissions add to the same log instead of
// erasing it.
void CheckLogTempRestart(Works* works) {
    if (works->EnableLOGTemp.load() != 1 || !(works->ampStatus1.load() & 0x01) || works->logTempReset.load() != 0)
        return;
    ErrPrint("REMOVE file LOG \n");
    LogTempFunction(works, -1);
    LogTempFunction(works, 0);
    // Set before logTempReset, so that LogTempPeriodic, once it sees the flag, measures its 5
    // seconds from this first entry and not from an older log.
    works->logTempTimer.store(NowMs());
    works->logTempReset.store(1);
}

void LogTempPeriodic(Works* works) {
    if (works->EnableLOGTemp.load() != 1 || works->logTempReset.load() != 1) return;
    const std::int64_t now = NowMs();
    if (now - works->logTempTimer.load() < kLogPeriodMs) return;
    LogTempFunction(works, 0);
    works->logTempTimer.store(now);
}

}  // namespace hfamp
