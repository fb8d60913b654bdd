// Starting the real WebSocket server thread for a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "core/works.h"
#include "remote/ws_server.h"
#include "test_support.h"

namespace hfamp::test {

// Starts Wsocket on a free port and waits until it listens. The server
// binds 2 s after it starts, so a test running beside this one may take
// the port meanwhile: the server then ends with "Binding error" and it is
// started again on another port. `spread` as for FreeTcpPort.
inline void StartWsServerOnFreePort(Works* works, LogCapture& log, std::thread& server, int& port, int spread) {
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        port = FreeTcpPort(spread);
        ASSERT_NE(port, 0);
        works->TcpPort = static_cast<std::int16_t>(port);
        const std::string listen = "Listening on port " + std::to_string(port);
        const std::size_t bindErrors = log.count("Binding error");
        server = std::thread(Wsocket, works);
        ASSERT_TRUE(WaitFor([&] { return log.contains(listen) || log.count("Binding error") > bindErrors; }, 10000));
        listening = log.contains(listen);
        if (!listening) server.join();
    }
    ASSERT_TRUE(listening);
}

}  // namespace hfamp::test
