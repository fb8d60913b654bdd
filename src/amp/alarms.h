// Alarm codes and the alarm list.
#pragma once

#include <cstdint>

#include "amp/alarm_state.h"

namespace hfamp {

struct Works;

enum : std::int32_t {
    ERR_TEMP1_PROT = 0,
    ERR_HI_SWR = 1,
    ERR_TEMP1_HIGH = 2,
    ERR_PWR_IN = 3,
    ERR_COMM = 4,
    ERR_REMOTE_USB = 5,
    ERR_AUDIO_NOT_FOUND = 6,
    ERR_QUV_MODE = 7,
    ERR_QUV_EXTIO = 8,
    ERR_AUDIO_READ = 9,
    ERR_AUDIO_WRITE = 10,
    ERR_WEBSOCKET = 11,
    ERR_TUNE_TIMEOUT = 12,
    ERR_TUNE_SWR = 13,
    ERR_TUNE_QUV_ABORT = 14,
    ERR_AMP_PROT = 15,
    ERR_MICRO_RESET = 16,
    ERR_CMD_NOT_AVAILABLE = 17,
    ERR_TUNE_MAX_SWR = 18,
    ERR_BAND_STANDBY = 19,
    ERR_REMOTE_CAT = 20,
    ERR_TEMP2_PROT = 21,
    ERR_TEMP2_HIGH = 22,
    ERR_TEMP1_WARN = 23,
    ERR_TEMP2_WARN = 24,
    ERR_SERIAL_OPEN = 25,
    ERR_SOCKET_CLOSE = 26,
    ERR_TUNE_LOW_PWR = 27,
};

inline constexpr int kAlarmCodes = 28;

// Lays the 28 descriptors (flags and both text lines); line 2 of code 25
// is the SerPort device path. Called once by the menu initialisation.
void InitAlarmDescriptors(Works* works);

// The list. Every operation takes the alarm lock for its own duration only
// and calls no other subsystem while holding it, so any thread may call
// them; none of them may be called with the lock held.
void AddErrore(Works* works, std::int32_t code);     // ignored while muted or listed
void DeleteErrore(Works* works, std::int32_t code);  // code 25 is never removed
int ExistError(Works* works, std::int32_t code);     // 1 listed, 0 not
int ExistAnError(Works* works);                      // oldest code, -1 when empty
void VerifyWarningTemporanei(Works* works);          // removes the temporary warnings
void VerifyWarningTemporaneiDopoResetBias(Works* works);  // removes every removable alarm

// Rewrites line 2 of a descriptor at run time (link alarm "Err ST",
// protection cause). The text is cut to fit.
void SetAlarmLine2(Works* works, std::int32_t code, const char* text);

// What a tile shows: copied under the alarm lock, so a reader on another
// thread (the display, the remote status) never sees a half-written text.
struct AlarmTile {
    std::int32_t code = -1;
    std::uint8_t flags = 0;
    char line1[kAlarmTextSize] = {};
    char line2[kAlarmTextSize] = {};
};
// Fill of an alarm's tile: red for an error (flag 0x01), else orange.
struct AlarmColour {
    std::uint8_t r, g, b;
};
constexpr AlarmColour AlarmFillColour(std::uint8_t flags) {
    return (flags & kAlarmError) ? AlarmColour{255, 30, 0} : AlarmColour{250, 150, 0};
}

// Copies the alarm at list position `index` (0 = oldest). Returns false and
// leaves `out` untouched when no alarm is listed there.
bool GetAlarmTile(Works* works, int index, AlarmTile* out);
// Copies the descriptor of a code (list or not). False for a code outside 0..27.
bool GetAlarmDescriptor(Works* works, std::int32_t code, AlarmTile* out);
// Copies up to `max` listed codes, oldest first; returns how many were copied.
int CopyAlarmList(Works* works, std::int32_t* codes, int max);

// Recovery.
void ResetBiasCmd(Works* works);            // queues the board's protection reset
void ClearDisplayError(Works* works);       // display side of a protection reset
void GestErrore(Works* works);              // reset key while alarmState is not 0
void GestErroreSerial(Works* works);        // status decoder, errorRecoveryPhase 2
void GestErroreRemote(Works* works);        // restart of failed remote threads
void VerificaEsistonoErrori(Works* works);  // protection reset and empty list
// The reset key (front panel, remote "KEVORE"): 1 when it handled alarms,
// 0 when the key is free for its other use.
int GPIO_Errori(Works* works);

}  // namespace hfamp
