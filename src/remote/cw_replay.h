// The CW thread: replays the client's key events on the CAT port with the
// client's timing, each event delayed by the network offset measured at
// the last key-down plus the length of the audio pre-buffer, and never
// later than its own arrival plus the pre-buffer and a short margin.
#pragma once

#include <cstdint>

#include "remote/remote_state.h"

namespace hfamp {

struct Works;

// How long an event may wait past its arrival and the pre-buffer: a key-up
// whose client time lies far ahead (a client clock step, a bad field) must
// not keep the transmitter keyed.
inline constexpr std::int64_t kCwLateMarginUs = 200000;

// The thread's clock and pause. nowUs is the server's time of day in µs,
// the clock the server stamps each event's arrival with (its seconds taken
// as the 32-bit count the ring keeps). executed, when set, hears each
// event just after it was carried out (tests).
struct CwTiming {
    std::int64_t (*nowUs)(void* ctx) = nullptr;
    void (*sleepUs)(void* ctx, std::int64_t us) = nullptr;
    void (*executed)(void* ctx, const CwRecord& event, std::int64_t atUs) = nullptr;
    void* ctx = nullptr;
};
CwTiming CwRealTiming();

// A 32-bit second count and a microsecond count as µs.
std::int64_t CwMicros(std::int32_t sec, std::int32_t usec);
// The audio pre-buffer, bufferingPackets x captureFrames x 2500 / 120 µs
// (bounded: both come from the client).
std::int64_t CwPreBuffer(std::int32_t bufferingPackets, std::int32_t captureFrames);
// The delay D of a key-down: (arrival - client time) + the pre-buffer.
std::int64_t CwKeyDownDelay(const CwRecord& keyDown, std::int32_t bufferingPackets, std::int32_t captureFrames);

// The replay loop on `timing`; returns when running clears or a write to
// the CAT port fails. A key left down is released ("CI0;") before it
// returns and as soon as the client leaves (wsAuthorized falls or another
// connection, or the web page, takes its place), whose queued events are
// dropped then.
void CwReplay(Works* works, const CwTiming& timing);

// Thread body, started by StartThreadCW.
void CW(Works* works);

}  // namespace hfamp
