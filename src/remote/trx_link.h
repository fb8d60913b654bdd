// The serial link to the maker's transceiver: the thread Serial receives
// its parameter and spectrum blocks, keeps the decoded parameters in
// trxParams (under serMut), hands the spectrum to the display and to the
// remote client, and after every block sends the requests the amplifier
// has for the transceiver ("RX;", "PT00;", "TU120;TX2;", "TQ%04i;").
//
// A block on the wire: type byte, sub-type byte, four length characters
// (0x30 + nibble, least significant first), then the body.
#pragma once

#include <cstdint>

namespace hfamp {

struct Works;
struct TrxParams;

inline constexpr int kTrxBlockBuffer = 2000;    // block body buffer
inline constexpr int kTrxMaxBlockLength = 1999; // longer lengths are cut to this
inline constexpr int kTrxSilenceMs = 1500;      // no byte this long: the link is silent
inline constexpr int kTrxAlarmHoldMs = 2000;    // hold-off after ERR_QUV_EXTIO
inline constexpr int kTrxSpectrumBins = 1024;   // bins of a spectrum block, 187.5 Hz each
inline constexpr int kTrxTraceFirst = 85;       // first block byte of the display trace
inline constexpr int kTrxTraceLevels = 854;     // levels handed to the display
inline constexpr float kTrxLowestLevel = -192.0f;  // level of a byte 0 (dBm)
inline constexpr std::uint8_t kTrxTypeParameters = 1;
inline constexpr std::uint8_t kTrxTypeSpectrum = 0;
inline constexpr std::uint8_t kTrxMaxType = 14;

// Thread body, started by StartThreadQUV when serialLinkOn is '1': opens
// SerPort (115 200 Bd raw) and receives blocks while serialLinkOn is '1'.
// An open or set-up failure raises ERR_SERIAL_OPEN and ends the thread.
void Serial(Works* works);

// Starts the thread through `start` unless a Serial thread from an earlier
// start is still in its loop (that one sees serialLinkOn '1' again and
// carries on). A thread that has ended is joined first. Returns 0 or the
// start result.
int StartSerialLinkThread(Works* works, int (*start)(Works*));

// Copies the whole parameter record into *dst under serMut (up to 10 tries,
// 1 ms apart). Returns 0, or -1 with dst unchanged after logging
// "serMut mutex cannot be locked".
int getParameters(TrxParams* dst, Works* works);

// Reads exactly n bytes from serFD. Waits in poll(); every 1.5 s without a
// byte (and after a failed read, which is logged "error %d") it applies
// TrxLinkSilent. Returns n; -1 when serialLinkOn leaves '1' or
// a read failed (the block is then given up).
int readSerialPort(Works* works, std::uint8_t* buf, int n);

// The silence rule (1.5 s without a byte, or a failed read): with
// ModeWorkIdx 1 and commAlarmHold 0, raise ERR_QUV_EXTIO and set
// commAlarmHold to 2000 ms; otherwise nothing.
void TrxLinkSilent(Works* works);

// Writes all n bytes, repeating the write until done; a port that accepts
// nothing for 500 ms is given up. Returns n, or -1.
int writeSerialPort(int fd, const std::uint8_t* data, int n);

// One write to the transceiver from any thread: under serWriteLock, and
// never to a closed port (serFD 0). Returns n, or -1.
int WriteToTransceiver(Works* works, const std::uint8_t* data, int n);

// Where the block receiver takes its bytes from: readSerialPort in the
// thread, a buffer in tests and the fuzzer. fn returns n or -1.
struct TrxReader {
    int (*fn)(void* ctx, std::uint8_t* buf, int n) = nullptr;
    void* ctx = nullptr;
    int read(std::uint8_t* buf, int n) const { return fn(ctx, buf, n); }
};

// Length of a block from its four length characters (wire order).
int TrxBlockLength(const std::uint8_t lenDigits[4]);

// Reads the sub-type byte and the four length characters; *len is the
// length, cut to 1999 (with the error-stream line) when 2000 or more.
// Returns 0, or -1 when the reader failed.
int decodeCmdParameters(Works* works, const TrxReader& reader, std::uint8_t lenDigits[4],
                        std::uint8_t* subType, int* len);

// What one pass of the receiver got.
enum class TrxBlockKind {
    Failed,      // the reader failed (stop, read error): nothing was got
    Skipped,     // a type byte above 14, skipped
    Unread,      // another type or sub-type: "Error3" (other types), body not read
    Parameters,  // type 1, sub-type '1'
    Spectrum,    // type 0, sub-type '0'
};

struct TrxBlock {
    std::uint8_t type = 0;
    std::uint8_t subType = 0;
    int len = 0;
    std::uint8_t body[kTrxBlockBuffer] = {};  // bytes past len are 0
};

// Waits for one block header and reads its body.
TrxBlockKind ReceiveTrxBlock(Works* works, const TrxReader& reader, TrxBlock* block);
// Decodes a received block (parameters into trxParams, spectrum to the
// display) and forwards it to the client.
void HandleTrxBlock(Works* works, TrxBlockKind kind, const TrxBlock& block);
// Sends the pending requests to the transceiver, in their order.
void ServeTrxRequests(Works* works);

// Decodes a parameter block into trxParams under serMut (the first one
// after start-up zeroes the record first). Each byte is used only when the
// block is longer than its index.
void storeParameters(Works* works, int len, const std::uint8_t* block);
// The same decoding into a record the caller owns (no lock, no zeroing).
void DecodeTrxParameters(TrxParams* p, int len, const std::uint8_t* block);
// The level rule: v > 0 as it is; 0 keeps the previous level negated
// (switched off); with no previous level, the default.
std::int32_t TrxLevel(std::int32_t previous, std::int32_t v, std::int32_t def);

// Spectrum block to the display trace (bytes 85..938 as dBm; a shorter
// block leaves the rest at -192) and, when FFTactive is '0', the rotated
// window to the client. block must hold kTrxBlockBuffer bytes.
void storeFFT(Works* works, int len, const std::uint8_t* block);
// The display levels of a spectrum block.
void TrxTraceLevels(int len, const std::uint8_t* block, float* levels854);
// First bin of the client's window for the operating mode, pitch and offset.
int TrxWindowStart(std::int32_t mode, std::int32_t pitch, std::int32_t offset);
// The client's window: out[i] = block[(start + i) mod 1024] for the
// len - 170 bytes sent (0..1024). Returns that count.
int TrxClientWindow(const std::uint8_t* block, int len, int start, std::uint8_t* out1024);

}  // namespace hfamp
