// The transceiver's CAT port as the remote side uses it: finding the port,
// passing the transceiver's answers to the client, and the readiness check
// of remote mode (transceiver on USB, CAT port, audio codec).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hfamp {

struct Works;

inline constexpr int kCatRemoteAnswerSize = 200;  // one answer, ';' included
inline constexpr int kCatPollMs = 5;
inline constexpr int kCatStartDelayMs = 3000;

// 1 while the CAT thread has its port.
extern std::atomic<int> status_cat;

// Cuts the transceiver's bytes into answers that end with ';' (the ';'
// kept). An answer that reaches kCatRemoteAnswerSize bytes without one is
// dropped whole: its bytes up to and including the next ';' are discarded
// too, so that its tail never reaches the client as an answer.
class CatAnswerSplitter {
public:
    using Emit = void (*)(void* ctx, const std::uint8_t* answer, int len);
    // Feeds one byte; calls emit when it completes an answer.
    void feed(std::uint8_t byte, Emit emit, void* ctx);
    void feed(const std::uint8_t* bytes, std::size_t n, Emit emit, void* ctx);
    // Bytes of the answer being collected (0 while a long one is discarded).
    int pending() const { return len_; }

private:
    std::uint8_t buf_[kCatRemoteAnswerSize] = {};
    int len_ = 0;
    bool discarding_ = false;  // in the rest of an over-long answer
};

// Looks for the transceiver on "/dev/ttyUSB*", from the last match to the
// first: the port that answers "DT;" with "DT001" becomes catFD. 0 found,
// -1 not.
int VerifyCAT(Works* works);

// Thread body, started by StartThreadCAT: finds the port and sends every
// answer of the transceiver to the client until EnableCAT clears or the
// port fails, then ExitCAT.
void Cat(Works* works);

// Closes the CAT port and asks for a restart of the remote threads:
// "CAT: EXIT!!", catFD closed and 0, remoteRestart 1, EnableCAT '0',
// ERR_REMOTE_CAT raised.
void ExitCAT(Works* works);

// Number of the transceiver's USB audio codecs (C-Media 0d8c:01af) present.
int VerifyAudioQUV(Works* works);
// Number of USB audio devices of the codec's maker (0d8c) present, each
// printed on standard error.
int Get_AudioQUV(Works* works);

// Whether remote mode can start: 0 ready, 1 transceiver not found on USB,
// 2 CAT port not found, 3 audio codec not found. Leaves the found CAT port
// in catFD.
int Find_Remote_Settings(Works* works);

}  // namespace hfamp
