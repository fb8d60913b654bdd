// The serial link to the amplifier's controller board: the command ring,
// the scheduler and the link thread's state machine. Frames and the CRC
// are in link_frame.h, the port in OpenLinear/writeLinearPort.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "amp/commands.h"

namespace hfamp {

struct Works;
struct LinkRxBuffer;

// State of the link thread (also the code of the command being sent).
extern std::atomic<std::int32_t> linearProcessStatus;
// Milliseconds spent waiting for the answer since the last frame sent.
extern std::atomic<std::int32_t> counterrortimeout;
// Problems of the last exchange: 1 read error, 2 CRC error, 4 time-out, 8 overflow.
extern std::atomic<std::int32_t> DBGlinear;
// CRC errors since start.
extern std::atomic<std::int32_t> CNTchkerr;

inline constexpr std::int32_t kDbgReadError = 1;
inline constexpr std::int32_t kDbgCrcError = 2;
inline constexpr std::int32_t kDbgTimeout = 4;
inline constexpr std::int32_t kDbgOverflow = 8;

// Time after a frame was sent at which its answer counts as lost.
inline constexpr std::int64_t kLinkAnswerTimeoutMs = 1500;

// The link's fixed waits (after answers, refusals, CRC errors) go through
// this; the fuzz target and scheduler tests replace it to run without delays.
using LinkSleepFn = void (*)(std::int64_t ms);
extern std::atomic<LinkSleepFn> linkSleep;
void LinkSleepMs(std::int64_t ms);

// The answer time-out runs on this monotonic clock (ms; NowMs) and waits
// for answer bytes with this call (LinkPollReadable: > 0 readable, 0 the
// time ran out, < 0 interrupted). Tests replace them with a clock of their own.
using LinkClockFn = std::int64_t (*)();
extern std::atomic<LinkClockFn> linkClock;
using LinkWaitFn = int (*)(int fd, int timeoutMs);
extern std::atomic<LinkWaitFn> linkWaitReadable;
// Blocks in poll until fd has bytes or timeoutMs passed; without a port
// (fd < 0) it sleeps for the time.
int LinkPollReadable(int fd, int timeoutMs);
// Starts the answer time-out; every frame sent calls it.
void LinkAnswerTimerStart();

// Thread body: opens the port and runs the exchange while EnableLinear is
// '1' and works->running is non-zero; closes the port when it ends.
void Linear(Works* works);
// Starts Linear as the thread "Linear" into thrLin when EnableLinear is '1'.
// Returns the start result (0 also when the link is disabled).
int StartThreadLinear(Works* works);

// Opens and configures the port named by LinPort; returns the descriptor
// (also stored in linFD) or -1.
int OpenLinear(Works* works);
// Sends one frame: two lower-case CRC digits and `length` bytes of text.
// Returns 0, or -1 when the port kept failing and the frame was given up
// (the answer time-out then drives the retry).
int writeLinearPort(int fd, const char* text, int length, Works* works);
// Dallas/Maxim CRC-8 (reflected 0x8C, initial 0).
std::uint8_t Sys_Crc8Calculation(const void* data, std::size_t length);

void LastCmdSent(Works* works, char letter1, char letter2, std::int32_t code);
// An answer did not come, was refused or was not decodable.
void GestRetrayCMD(Works* works);
// Chooses the command after an answer other than the status answer.
void NextCmdPriority(Works* works, std::int32_t next);
// Chooses the command after the status answer (autotune steps included).
void NextCmdAfterStatus(Works* works);
// Sends the attenuator text for setting 0..3, recording `code` for a retry.
void SetAttenuatorCMD(Works* works, int setting, std::int32_t code);
// Recomputes the protection thresholds for txFrequency; queues CMD_TS on a change.
void SearchCambioSoglie_TS(Works* works);
// Queues the start-up command list.
// Run-time defaults of the link's fields, laid by InitGlobalVar.
void InitLinkVar(Works* works);
void InitMicroCmd(Works* works);

// Tuner-word lock (atomic test-and-set on works->tunevalLock).
void WaitSemaforoTuneval(Works* works);
void StopSemaforoTuneval(Works* works);

// Command ring. Take is for the link thread only; -1 when the ring is empty.
std::int32_t TakeCmdLinear(Works* works);
bool CmdRingEmpty(Works* works);
// True for the codes of the command table (what the ring accepts).
bool IsLinkCommand(std::int32_t code);

// Sends command `code` with the field values now current, records it for
// a retry and moves to LIN_WAIT_ANSWER (LIN_HALT after "MR1;").
void SendLinkCommand(Works* works, std::int32_t code);

// One step of the state machine (what Linear runs in its loop).
void LinearStep(Works* works, LinkRxBuffer& rx);
// Handles one received byte while an answer is awaited.
void LinearReceiveByte(Works* works, LinkRxBuffer& rx, std::uint8_t byte);
// Decodes the frame held in rx and empties it.
void LinearDecodeStep(Works* works, LinkRxBuffer& rx);

}  // namespace hfamp
