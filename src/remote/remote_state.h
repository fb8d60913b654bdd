// Fields of works: WebSocket server, transceiver link, audio, CAT, CW.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "remote/remote_operator.h"

struct OpusEncoder;
struct OpusDecoder;
typedef struct _snd_pcm snd_pcm_t;

namespace hfamp {

struct TrxParams;

inline constexpr int kAudioSampleRate = 48000;  // remote audio, Hz
inline constexpr int kPlayRingSlots = 200;      // client audio packets in the playback ring
inline constexpr int kPlayMaxFrames = 960;      // frames of one playback slot
inline constexpr int kPlayRingBytes = kPlayRingSlots * kPlayMaxFrames * 4;
inline constexpr int kCwRingSize = 8000;        // CW events in the ring
inline constexpr int kWsCommandSize = 200;

// One CW key event from the client: its time, the time it arrived here (on
// the monotonic clock) and the event character ('T' down, 'R' up, '+' DTR
// on, other DTR off).
struct CwRecord {
    std::int32_t clientSec = 0;
    std::int32_t clientUsec = 0;
    std::int32_t rxSec = 0;
    std::int32_t rxUsec = 0;
    char event = 0;
};

struct RemoteState {
    // The WebSocket connection. wsClientFd and wsAuthorized change under
    // wsMutex, so a sender never writes to a descriptor being closed.
    std::atomic<int> wsClientFd{0};             // 0 or -1: no client
    std::atomic<int> wsAuthorized{0};           // 1: an operator is served (either endpoint)
    char wsCommand[kWsCommandSize] = {};        // last "ST" text (the operator's dispatcher only)
    // Who is the remote operator: the remote port's client or the web page
    // (one at a time). While the page is, wsClientFd is 0 and the frames go
    // to wsPage, which changes under wsMutex and is used only under it.
    RemoteOperatorSlot remoteOperator;
    std::atomic<WsPageSink*> wsPage{nullptr};

    // The transceiver's CAT port, 0 while closed. Every read, write or
    // ioctl on it holds catLock shared; its close and replacement hold it
    // alone, so no thread uses a descriptor closed (or reused) meanwhile.
    std::atomic<int> catFD{0};
    std::shared_mutex catLock;
    // CW events from the client: one producer (server), one consumer (CW
    // thread), which reads only records below cwWriteIdx.
    std::array<CwRecord, kCwRingSize> cwRing{};
    std::atomic<std::int32_t> cwWriteIdx{0};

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
    // The playback ring (kPlayRingBytes, allocated by the playback thread;
    // nullptr while there is none), its device and its readiness.
    std::atomic<std::uint8_t*> playRing{nullptr};
    std::atomic<snd_pcm_t*> playPcm{nullptr};
    std::atomic<std::uint8_t> playReady{0};
    std::atomic<std::int32_t> bufferingChanged{0};  // "CF" changed bufferingPackets
    // Owns playRing from its first allocation to the end of works: the
    // server may still hold the pointer when a playback thread ends.
    std::unique_ptr<std::uint8_t[]> playRingStorage;

    // Remote audio: sample format (ALSA's, both directions), the rate the
    // devices granted, the capture channel count, and the capture device
    // (nullptr while closed).
    std::atomic<int> audioFormat{2};              // SND_PCM_FORMAT_S16_LE
    std::atomic<int> sampleRate{kAudioSampleRate};
    std::atomic<int> inChannels{2};
    std::atomic<snd_pcm_t*> capPcm{nullptr};
};

}  // namespace hfamp
