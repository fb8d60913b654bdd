// Feeds arbitrary bytes as a client's upgrade request through a socket
// pair to the WebSocket handshake reader, as the server thread reads it.
// A completed handshake must have written the 101 answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/setup_state.h"
#include "core/works.h"
#include "fuzz_rig.h"
#include "remote/ws_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hfamp;
    if (size > 100000) return 0;  // the socket pair holds the whole request
    Works* works = fuzz::Rig().works.get();
    works->running.store(1);
    works->setup->WebSocket.store('1');

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    const int big = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::size_t sent = 0;
    while (sent < size) {
        const long n = ::send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);

    WsSocketSource source{works, sv[0], 1000};
    WsReader reader = SocketReader(&source);
    reader.pauseMs = 0;
    std::string key;
    const bool done = WsHandshake(works, reader, sv[0], &key);
    if (key.size() >= kWsBufferSize) std::abort();
    char answer[64] = {};
    const long got = ::recv(sv[1], answer, sizeof answer - 1, MSG_DONTWAIT);
    if (done && (got < 12 || std::strncmp(answer, "HTTP/1.1 101", 12) != 0)) std::abort();
    if (!done && got > 0) std::abort();  // nothing is answered to an incomplete request
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
