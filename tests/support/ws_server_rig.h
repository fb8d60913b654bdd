// Starting the real WebSocket server thread for a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "remote/ws_server.h"
#include "test_support.h"

namespace hfamp::test {

// A new record with what the server's threads take from it: the settings
// with the server on, its two locks, the transceiver's parameters, the run
// flag and the passphrase a client logs in with.
inline std::unique_ptr<Works> NewWsServerWorks(Platform* platform, SetupRecord& setup, std::mutex& wsMutex,
                                               std::mutex& serMut, TrxParams& trx, const char* passphrase) {
    auto works = std::make_unique<Works>();
    works->platform = platform;
    works->setup = &setup;
    works->wsMutex = &wsMutex;
    works->serMut = &serMut;
    works->trxParams = &trx;
    works->running = 1;
    setup.WebSocket = '1';
    std::lock_guard<std::mutex> lock(works->passphraseLock);
    std::snprintf(works->Passphrase, sizeof works->Passphrase, "%s", passphrase);
    return works;
}

// Starts Wsocket on a free port and waits until it listens. The server
// binds 2 s after it starts, so a test running beside this one may take
// the port meanwhile: the server then ends with "Binding error" and it is
// started again on another port. `spread` as for FreeTcpPort; `times` the
// server's time limits.
inline void StartWsServerOnFreePort(Works* works, LogCapture& log, std::thread& server, int& port, int spread,
                                    WsServerTimes times = {}) {
    bool listening = false;
    for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
        port = FreeTcpPort(spread);
        ASSERT_NE(port, 0);
        works->TcpPort = static_cast<std::int16_t>(port);
        const std::string listen = "Listening on port " + std::to_string(port);
        const std::size_t bindErrors = log.count("Binding error");
        server = std::thread(WsocketWithTimes, works, times);
        ASSERT_TRUE(WaitFor([&] { return log.contains(listen) || log.count("Binding error") > bindErrors; }, 10000));
        listening = log.contains(listen);
        if (!listening) server.join();
    }
    ASSERT_TRUE(listening);
}

}  // namespace hfamp::test
