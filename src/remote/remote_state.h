// Fields of works: WebSocket server, transceiver link, audio, CAT, CW.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct OpusEncoder;
struct OpusDecoder;

namespace hfamp {

struct TrxParams;

inline constexpr int kAudioSampleRate = 48000;  // remote audio, Hz

struct RemoteState {
    // Created by start-up before the audio threads run; destroyed at shutdown.
    OpusEncoder* opusEncoder = nullptr;
    OpusDecoder* opusDecoder = nullptr;
    std::atomic<std::uint8_t> remoteRestart{0};  // 1: the remote threads want a restart
    // Companion mutexes owned by start-up: the transceiver parameter record
    // and spectrum trace, the WebSocket writes, and a spare one.
    std::mutex* serMut = nullptr;
    std::mutex* wsMutex = nullptr;
    std::mutex* spareMutex = nullptr;
    // The transceiver parameter record (companion of works), under serMut.
    TrxParams* trxParams = nullptr;
    std::atomic<bool> trxParamsZeroed{false};    // the first parameter block has cleared the record

    // The transceiver serial link: descriptor, 0 while closed. Every write
    // to it (this link's requests, the client's raw bytes) is one
    // WriteToTransceiver call, under serWriteLock; the link closes the port
    // under the same lock.
    std::atomic<int> serFD{0};
    std::mutex serWriteLock;

    // Client-audio playback ring positions (reset by the transceiver link
    // when it closes the client-audio gate).
    std::atomic<std::int32_t> playPrebuffer{0};
    std::atomic<std::int32_t> playWriteSlot{0};
    std::atomic<std::int32_t> playReadSlot{0};
    std::atomic<std::int32_t> playStarted{0};
};

}  // namespace hfamp
