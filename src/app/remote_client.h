// The remote client's side of the amplifier's WebSocket protocol: the
// upgrade request and the check of its answer, the frames the client sends
// (passphrase, commands) and the reading and decoding of the frames the
// amplifier sends. No I/O here; remote_session.h drives a connection.
//
// Written from the client's side only: nothing of the server's code is
// used, so a fault on either side shows up between the two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hfamp::client {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- handshake

inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const std::uint8_t* data, std::size_t size);
// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string MakeWebSocketKey();
// Base64 of the SHA-1 of key + GUID, as the server must answer it.
std::string AcceptFor(std::string_view key);
// The upgrade request; `host` goes into the Host line as given ("HOST:PORT").
std::string HandshakeRequest(std::string_view host, std::string_view key);
// Checks the server's answer head (through the blank line): empty when it
// is a 101 upgrade with the right accept value, else what is wrong.
std::string CheckHandshakeAnswer(std::string_view head, std::string_view key);
// Longest answer head we wait for before giving up.
inline constexpr std::size_t kMaxAnswerHead = 4096;

// ---------------------------------------------------------------- frames out

// Most a 7-bit length can carry; every message but audio uses that form.
inline constexpr std::size_t kMaxShortPayload = 125;

// The passphrase (or any text) as the one text frame the server reads.
Bytes TextFrame(std::string_view text, const std::array<std::uint8_t, 4>& key);
// A binary frame: two-letter type, then data. The 7-bit length form when it
// fits, else (only when `allowLong`) the 16-bit form. Empty when too long.
Bytes BinaryFrame(std::string_view type, const Bytes& data, bool allowLong = false);

// The client's time of day, as its "HB" and "CW" messages carry it.
struct TimeOfDay {
    std::uint32_t seconds = 0;
    std::uint32_t micros = 0;
};
TimeOfDay Now();

// One command as typed after --send or on an interactive line:
//   ST TEXT        control keyword ("ST KEVOAN2", "ST KEVOBANK", ...)
//   HB             heartbeat with the client's time (the answer gives the round trip)
//   CF BITRATE CODING SERVER_US CLIENT_US PREBUFFER [LEAD]
//                  audio configuration (CODING: 1 Opus, 0 raw PCM; LEAD: the
//                  two bytes the server echoes, 0..65535, default 0)
//   CA TEXT        CAT text for the transceiver ("CA FA00014070000;")
//   CW EVENT       one CW event character (T, R, + ...) with the client's time
//   SC HEX, PA HEX raw bytes for the transceiver's serial link, in hex
struct Command {
    std::string type;  // two letters
    Bytes data;        // fixed part; "HB" and "CW" get their time when sent
    std::string text;  // as typed, for the echo
};
std::optional<Command> ParseCommand(std::string_view line, std::string* error);
// The frame of a command, stamped with `now` where the message carries a time.
Bytes CommandFrame(const Command& command, TimeOfDay now);

// ---------------------------------------------------------------- frames in

struct Frame {
    std::string type;  // the two type letters
    Bytes data;        // what follows them
};

// Cuts the server's byte stream into frames. The server sends unmasked
// binary frames only, with a 7-bit or a 16-bit length; anything else, or a
// frame whose length does not fit its type, is a protocol error.
class FrameReader {
public:
    enum class Result { Frame, NeedMore, Error };
    void feed(const std::uint8_t* data, std::size_t size);
    Result next(Frame* out, std::string* error);
    // Bytes of a frame begun but not finished (a close now cuts a frame).
    std::size_t pending() const { return buffer_.size() - start_; }
    // Length of the frame begun, once its header has arrived (0 before).
    std::size_t expected() const { return expected_; }

private:
    Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t expected_ = 0;
};

// Payload length (type letters included) a frame type must have; 0 = any.
std::size_t FixedPayloadLength(std::string_view type);

// ---------------------------------------------------------------- status record

inline constexpr std::size_t kStatusRecordSize = 58;

// A number written as text into the record; `ok` false when it is not one.
struct TextNumber {
    double value = 0;
    bool ok = false;
    std::string text;  // the field as it came
};

struct StatusRecord {
    std::string band;         // trailing spaces removed; "----" when outside every band
    char source = 0;          // '0' frequency meter, '1' transceiver link, '2' serial CAT
    int attenuator = -1;      // -1 when the byte is not a digit
    int antennaIdx = -1;      // 0-based; -1 when not a digit
    char ampBypassed = 0;     // '1' bypassed, '0' operating
    char tuner = 0;           // 'N' disabled, 'B' bypassed, 'T' in line
    char autotune = 0;        // '1' while a tune runs
    TextNumber swr, pwrFwd, pwrIn, temperature, volts, amps, bank;
    std::uint8_t alarm = 0;   // '0' none, else code + 1 of the newest alarm
    std::string versions;     // software and board version, trailing blanks removed
    std::uint8_t tuneFlag = 0;  // 1 while a tune runs
};

StatusRecord DecodeStatusRecord(const std::uint8_t* record);  // kStatusRecordSize bytes
// One readable line ("status band=20m ...") without a line feed.
std::string FormatStatusLine(const StatusRecord& record);
// Name of an alarm code 0..27 ("ERR_HI_SWR"), empty for others.
std::string_view AlarmName(int code);

// One line for any other frame ("HB server=... round-trip=...", "SP ...").
// `now` is the client's time at arrival (for the heartbeat's round trip).
std::string FormatFrameLine(const Frame& frame, TimeOfDay now);

// Printable form of bytes: non-printing ones as \xNN.
std::string Printable(const std::uint8_t* data, std::size_t size);

}  // namespace hfamp::client
