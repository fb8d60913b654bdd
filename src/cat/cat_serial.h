// The FT-817 poller: asks a Yaesu FT-817 for its frequency over the CAT
// port (5-byte commands, 5-byte answers) and leaves it in catFrequency,
// which the supervisor loop follows in the FT-817 work mode.
#pragma once

#include <atomic>
#include <cstdint>

namespace hfamp {

struct Works;

inline constexpr int kCatAnswerSize = 5;
inline constexpr std::uint8_t kCatReadFreqMode = 0x03;  // FT-817 opcode: read frequency and mode
inline constexpr int kCatTimeoutPolls = 1500;           // empty 1 ms polls before a new poll
inline constexpr int kCatAnswerPauseMs = 20;            // pause after every answer
// The line must stay quiet this long after an answer's fifth byte for the
// answer to be used: a byte that follows means a stray byte came with it.
// Longer than the answer itself on the wire (1.4 ms), as a USB adapter may
// hand a byte over one transfer (up to 16 ms) later.
inline constexpr int kCatAnswerQuietMs = 20;

// The poller's own state (only the CatSerial thread writes them).
extern std::atomic<int> catProcessStatus;  // 3 send the poll, 2 collect the answer, 1 decode
extern std::atomic<int> lastCommandSent;   // opcode of the outstanding poll, 0 none
extern std::atomic<int> counterimeoutCAT;  // empty polls since the last command written

// Thread body: opens CatSerialPort and polls while catSerialOn is '1' and
// running is non-zero. An open or set-up failure sets startupError 2.
void CatSerial(Works* works);

// Starts CatSerial as the thread "CATSerial" into thrCatSer when
// catSerialOn is '1'. When a poller from an earlier start is still in its
// loop it is left to carry on and no second one is started. Returns 0 or
// the start result.
int StartThreadCATserial(Works* works);

// Opens and configures the CAT port (38 400 Bd, 8 data bits, 2 stop bits,
// raw). Returns the descriptor, or -1 after setting startupError.
int OpenCatSerial(Works* works);

// Writes all n bytes (partial writes repeated) and resets counterimeoutCAT.
// A port that keeps refusing is given up after a bounded wait: the answer
// time-out then brings a new poll. Returns n, or -1.
int writeSerialCatPort(int fd, const std::uint8_t* data, int n, Works* works);

// Decodes one answer to the poll. Only a 5-byte answer whose four
// frequency bytes are packed BCD changes catFrequency; anything else keeps
// the previous value: n above 5 (bytes that followed the answer, all in
// answer) as well, since the five may have been read out of step. Always
// pauses 20 ms and clears lastCommandSent.
void DecodeCatSerialCmd(Works* works, const std::uint8_t* answer, int n);

// The pure part of the decoding: frequency in Hz of a read-frequency
// answer; false when it is shorter than five bytes or not BCD.
bool CatAnswerFrequency(const std::uint8_t* answer, int n, std::uint32_t* hz);

// True when the byte is not packed BCD (low nibble above 9, or 0xA0 or more).
bool VerifyByteFreq(std::uint8_t byte);

}  // namespace hfamp
