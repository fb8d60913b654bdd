// Remote audio: the transceiver's receive audio to the client (th_leggi)
// and the client's audio to the transceiver (th_scrivi), through the
// controller's USB sound interface with ALSA.
//
// th_leggi captures packets of captureFrames frames and hands each to the
// "SO" sender. th_scrivi plays the ring the WebSocket server fills with
// the client's packets: MyRecCallback writes it to the device in 1 ms
// periods whenever the device has room, and once per ring pass holds the
// lead (what the ring and the device hold) near the pre-buffer.
// MyRecCallback runs on th_scrivi itself, woken through the device's poll
// descriptors (or, while it has nothing to play, before the little it
// keeps queued has played): ALSA's asynchronous handler would run it from
// a signal, where neither ALSA nor the log may be called, and ALSA's
// plugin devices do not offer it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hfamp {

struct Works;

inline constexpr int periodsize = 48;                  // frames the handler writes at a time (1 ms)
inline constexpr int kPlayPeriodBytes = periodsize * 4;  // 16-bit stereo
inline constexpr int kPlayAlsaPeriod = 4 * periodsize;  // the device's period, frames
// Frames the playback device keeps queued while there is nothing to play.
inline constexpr int kPlayKeepFrames = 3 * kPlayAlsaPeriod;
inline constexpr int kAudioOpenTries = 100;
inline constexpr int kZeroBufferBytes = 7680;
// Largest packet one "SO" frame carries: 16-bit stereo in 65533 bytes.
inline constexpr int kMaxCaptureFrames = 65533 / 4;

// Thread bodies, started by StartThreadAudioRead and StartThreadAudioWrite.
void th_leggi(Works* works);
void th_scrivi(Works* works);

// Plays from the ring while the playback device has room for a period.
// With nothing to play it keeps kPlayKeepFrames queued and returns true:
// call it again before those have played, not on the device's wake-up.
bool MyRecCallback(Works* works);
// ALSA library error handler: the library's own messages are dropped.
void MyError(const char* file, int line, const char* function, int err, const char* fmt, ...);
// The failure exits: alarm, device closed, remote restart asked, thread
// run character cleared.
void ExitAUDIOread(Works* works);
void ExitAUDIOwrite(Works* works);

// The ring arithmetic of MyRecCallback. Periods of periodsize frames in
// one ring pass for packets of playFrames frames (n; at least 1, and
// never past the ring however playFrames is set).
int PlayRingPeriods(int playFrames);
// Byte offset of a period in the ring; a period outside the pass (the
// packet size changed) is period 0.
std::size_t PlayPeriodOffset(int period, int periods);
// True when the period's frames lie in slots the writer has finished:
// none of them is the slot it writes next (writeSlot).
bool PlayPeriodWritten(int period, int playFrames, int writeSlot);
// Moves playReadSlot on by one period (it stays 0 until playback has
// started); true when it wrapped to 0.
bool AdvancePlayRead(Works* works);
// At a wrap: holds the latency near the pre-buffer. The lead is what is
// still to be heard, the writer's slots plus the queuedFrames the device
// holds; when it is too long or has nearly run out, and when "CF" changed
// the pre-buffer, the writer is set so that the lead is the pre-buffer.
void HoldPlayLead(Works* works, long queuedFrames);

// Pauses of the two threads (ms). Tests shorten them; the unit keeps these.
struct AudioPauses {
    std::atomic<int> openRetryMs{100};      // between two opening tries
    std::atomic<int> playbackStartMs{3000}; // before the first playback set-up
    std::atomic<int> prepareRetryMs{1000};  // between two playback prepare tries
    std::atomic<int> captureStallMs{2000};  // capture without a frame: the device has failed
};
AudioPauses& audioPauses();

}  // namespace hfamp
