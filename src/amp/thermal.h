// Fan speed from the temperature tables, the temperature alarms and the
// temperature log. Runs on the link thread inside the status decoding;
// the log is also written by the supervisor loop.
#pragma once

#include <cstdint>

#include "amp/thermal_state.h"

namespace hfamp {

struct Works;

// Run-time defaults of this group, laid by InitGlobalVar: nothing sent yet,
// so the next fan decision always sends.
void InitThermalVar(Works* works);

// Loads fan table 0, 1 or 2 (ventola.txt, ventolaSSB.txt, ventolaDIG.txt).
// Load them in the order 0, 1, 2: a missing table 1 or 2 takes table 0's rows.
void ReadVentolaFile(Works* works, int table);

// Fan decision, once per decoded status answer.
void searchPercentVentola(Works* works);

// Temperature of the first row whose percent equals `percent`; 0.0 when none.
float SearchTemperatureFromVentola(std::int32_t percent, const FanRow* table, std::int32_t count);

// Alarm logic of one sensor: high, protection and warning codes, the
// temperature and its limit (°C).
void GestTemperatureFunction(Works* works, std::int32_t highCode, std::int32_t protCode,
                             std::int32_t warnCode, float temperature, float limit);

// on 1: protection mode and both attenuator pads; 0: protection mode off.
// Returns 0, or -1 when a command was not queued.
int AttivaDisattivaProtezione(Works* works, int on);

// Temperature log LOGtemp.txt: mode -1 deletes it, 0 appends a line,
// 1 appends a line marked as protection.
void LogTempFunction(Works* works, int mode);

// Status decoding: on the first transmission of the run (with EnableLOGTemp
// 1) the log is deleted and restarted with one line.
void CheckLogTempRestart(Works* works);

// Supervisor loop, every pass: once the log has been restarted, a line
// every 5000 ms of monotonic time.
void LogTempPeriodic(Works* works);

}  // namespace hfamp
