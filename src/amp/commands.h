// Command codes of the amplifier board and the command ring.
#pragma once

#include <cstdint>

namespace hfamp {

struct Works;

// The codes are also the states of the link's state machine.
enum : std::int32_t {
    CMD_VSM = 0,
    CMD_ST = 1,
    LIN_WAIT_ANSWER = 2,
    LIN_DECODE = 3,
    CMD_SA = 7,
    CMD_FM = 8,
    CMD_FA = 9,
    CMD_MT_QUERY = 10,
    CMD_MT_SET = 11,
    CMD_FS = 12,
    CMD_CP = 13,
    CMD_AT_OPER = 14,
    CMD_AT_TUNE = 15,
    CMD_AT_MAX = 16,
    CMD_MP0 = 17,
    CMD_MP1 = 18,
    CMD_AB0 = 19,
    CMD_AB1 = 20,
    CMD_AN = 21,
    CMD_TS = 22,
    CMD_FN = 23,
    CMD_PS = 24,
    CMD_MT_MEM = 27,
    CMD_SF_SET = 28,
    CMD_MR1 = 30,
    LIN_HALT = 31,
    CMD_MR0 = 32,
    CMD_GM = 33,
    CMD_GS_QUERY = 34,
    CMD_GS_SET = 35,
    CMD_ER0 = 36,
    CMD_ER1 = 37,
    CMD_ER2 = 38,
    CMD_MT_BYPASS = 39,
    CMD_MT_DEFAULT = 40,
    CMD_FN_CPU = 41,
    CMD_CM = 42,
    CMD_ER3 = 43,
    CMD_MT_BYPASS0 = 44,
};

// A slot for every command code: a code is pending at most once (a newer
// request replaces it), so the ring cannot fill.
inline constexpr int kCmdRingSize = 40;

// Queues a command code for the link thread; safe from any thread. A
// pending command of the same code is taken out and the request goes to
// the tail: the last request wins, in the order of the requests, and the
// command is sent once with the field values of its sending time.
// Returns 0, or -1 for a code that is not a command (or a full ring).
int IncPNTIn_CMDLinear(std::int32_t code, Works* works);

}  // namespace hfamp
