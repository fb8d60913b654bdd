// Alarm codes and the alarm list.
#pragma once

#include <cstdint>

namespace ampctl {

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

void AddErrore(Works* works, std::int32_t code);
void DeleteErrore(Works* works, std::int32_t code);
int ExistError(Works* works, std::int32_t code);

}  // namespace ampctl
