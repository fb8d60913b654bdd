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
};

}  // namespace hfamp
