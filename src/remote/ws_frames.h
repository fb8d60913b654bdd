// Frames to the remote client: every byte sent after the handshake. Each
// sender is an unmasked, unfragmented binary frame (0x82) whose payload
// starts with its two-letter type. All of them send nothing while no
// client is authorised, take wsMutex with the bounded try-lock (a frame
// whose lock fails is dropped with its line) and write a frame with one
// call that never waits for a slow client. While the web page is the
// operator, each frame's payload goes to its queue as one message instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hfamp {

struct Works;

inline constexpr int kWsSpectrumChunk = 512;       // spectrum bytes of one "SP" frame
inline constexpr int kWsSpectrumFrame = 526;
inline constexpr int kWsStatusFrame = 62;          // 0x82, 60, "ST", 58-byte record
inline constexpr int kWsHeartbeatFrame = 20;
inline constexpr int kWsShortPayload = 123;        // data of one 7-bit "PA" or "CA" frame
inline constexpr int kAudioSampleBits = 16;        // signed 16-bit little-endian
inline constexpr int kWsMaxAudioBytes = 65533;     // data of one 16-bit-length "SO" frame

// The spectrum of len bytes, in 526-byte "SP" frames of 512 bytes each.
void sendWebSockSerSpectrFrame(Works* works, const std::uint8_t* bytes, int len);
// One transceiver parameter block as "PA" frames (123 bytes each at most).
void sendWebSockSerParFrame(Works* works, const std::uint8_t* block, int len);
// The 58-byte status record as one "ST" frame.
void sendWebSockStatusFrame(Works* works, const std::uint8_t* record, int len);
// A CAT answer as "CA" frames (123 bytes each at most).
void sendWebSockCatFrame(Works* works, const std::uint8_t* text, int len);
// One captured packet of captureFrames interleaved 16-bit stereo frames,
// Opus-encoded when audioBitrate is not 0, else raw.
void sendWebSockAudioFrame(Works* works, const std::int16_t* pcm);
// The same for a packet of `frames` frames.
void sendWebSockAudioFrame(Works* works, const std::int16_t* pcm, int frames);
// The heartbeat answer: server time of day and the client's 8 bytes.
void sendWebSockHebFrame(Works* works, const std::uint8_t* echo, int len);
// The echo of the client's audio configuration.
void sendWebSockCfgFrame(Works* works, const std::uint8_t* data, int len);

// Builders of the frames (for the senders, tests and benchmarks). Each
// returns the frame's size; out must hold it.
int BuildSpectrumChunk(const std::uint8_t* bytes, int len, int offset, std::uint8_t* out);
int BuildShortFrame(const char type[2], const std::uint8_t* data, int n, std::uint8_t* out);
int BuildHeartbeatFrame(const std::uint8_t* echo, int len, std::uint32_t sec, std::uint32_t usec,
                        std::uint8_t* out);

// Writes one whole frame to the client without waiting: a client that is
// not reading loses the frame; one that took only part of it is out of
// step and its connection is shut (the server thread then ends it).
// Returns what the write returned.
long WriteClientFrame(int fd, const std::uint8_t* frame, std::size_t size);

}  // namespace hfamp
