// Feeds arbitrary bytes as a client's frames through a socket pair to the
// WebSocket frame reader and dispatcher, after the handshake. First byte:
// bit 0 set: already authorised (else the first text frame is the
// passphrase "Afuzz12"); bit 1: raw client audio (else Opus). The rest is
// the stream; it ends with the client gone.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <opus.h>

#include "core/setup_state.h"
#include "core/works.h"
#include "fuzz_rig.h"
#include "remote/trx_params.h"
#include "remote/ws_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hfamp;
    if (size < 1 || size > 100000) return 0;
    // The reboot command waits 4 s and then for the front panel, which is not here.
    if (std::string_view(reinterpret_cast<const char*>(data), size).find("KEVORB") != std::string_view::npos) return 0;

    static OpusDecoder* decoder = [] {
        int err = 0;
        return opus_decoder_create(48000, 2, &err);
    }();
    static auto ring = std::make_unique<std::uint8_t[]>(kPlayRingBytes);

    auto setup = std::make_unique<SetupRecord>();
    hfamp::fuzz::FreshWorks works;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    trx.clientAudioGate = 1;
    works->platform = fuzz::Rig().platform.get();
    works->setup = setup.get();
    works->wsMutex = &wsMutex;
    works->serMut = &serMut;
    works->trxParams = &trx;
    works->running.store(1);
    works->opusDecoder = decoder;
    works->playRing.store(ring.get());
    works->playReady.store(1);
    works->playFrames.store(480);
    works->audioCompressIn.store((data[0] & 0x02) ? 0 : 1);
    setup->WebSocket.store('1');
    std::snprintf(works->Passphrase, sizeof works->Passphrase, "Afuzz12");

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    const int big = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::size_t sent = 1;
    while (sent < size) {
        const long n = ::send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);

    WsSession session;
    session.fd = sv[0];
    session.isFirst = (data[0] & 0x01) ? 2 : 1;
    session.peer = "127.0.0.1";
    works->wsClientFd.store(sv[0]);
    works->wsAuthorized.store((data[0] & 0x01) ? 1 : 0);

    WsSocketSource source{works.get(), sv[0], 1000};
    WsReader reader = SocketReader(&source);
    reader.pauseMs = 0;
    auto frame = std::make_unique<WsFrame>();
    for (;;) {
        const WsReadResult r = ReadWsFrame(reader, frame.get());
        if (r == WsReadResult::Failed || r == WsReadResult::BadTextLength) break;
        if (r == WsReadResult::Dropped) continue;
        if (!DispatchWsFrame(works.get(), session, *frame)) break;
        if (works->playWriteSlot.load() < 0 || works->playWriteSlot.load() >= kPlayRingSlots) std::abort();
        if (works->cwWriteIdx.load() < 0 || works->cwWriteIdx.load() >= kCwRingSize) std::abort();
        if (works->wsCommand[kWsCommandSize - 1] != '\0') std::abort();
    }
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
