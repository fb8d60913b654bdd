// The WebSocket frames to the remote client, each beside a floor measured
// in the same run over the same kind of socket:
// - the status record built and its frame written (supervisor loop, every
//   cycle), beside a plain write of 62 prepared bytes;
// - a spectrum of 854 and of 1706 bytes in 526-byte chunks, beside plain
//   writes of the same chunks (the senders' 10 us pause before each lock is
//   the difference that remains);
// - a heartbeat round trip over loopback TCP through the server thread,
//   median and 99th percentile, beside a plain echo thread on the same
//   loopback.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/setup_state.h"
#include "core/supervisor.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"
#include "remote/trx_params.h"
#include "remote/ws_frames.h"
#include "remote/ws_server.h"

namespace hfamp {
namespace {

// A connected pair of Unix stream sockets and the Works a frame sender needs. The sender writes
// into one end and the benchmark reads the bytes back from the other on the same thread, so no
// server thread takes part. Works keeps raw pointers to setup and wsMutex; both are declared
// before it and are therefore destroyed after it.
struct PairRig {
    SetupRecord setup;
    std::mutex wsMutex;
    std::unique_ptr<Works> works = std::make_unique<Works>();
    int server = -1, client = -1;
    PairRig() {
        works->setup = &setup;
        works->wsMutex = &wsMutex;
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        server = sv[0];
        client = sv[1];
        // The client counts as connected and logged in from the start, with no handshake or login,
        // so frames can be sent at once.
        works->wsClientFd = server;
        works->wsAuthorized = 1;
        std::snprintf(works->swVersion, sizeof works->swVersion, "%s", kSwVersion);
        works->txFrequency = 14070000;
        works->swr = 1.3f;
        works->pwrFwd = 48.0f;
    }
    ~PairRig() {
        ::close(server);
        ::close(client);
    }
    // Reads back and discards n bytes, so the next iteration starts with an empty socket buffer. A
    // stream may hand over fewer bytes than asked for, hence the loop. n must not exceed what was
    // written: recv would block waiting for the rest.
    void drain(std::size_t n) {
        std::uint8_t buf[4096];
        while (n > 0) {
            const long got = ::recv(client, buf, std::min(n, sizeof buf), 0);
            if (got <= 0) return;
            n -= static_cast<std::size_t>(got);
        }
    }
};

void WsStatusFrame(benchmark::State& state) {
    PairRig rig;
    std::uint8_t record[kStatusRecordSize];
    for (auto _ : state) {
        CreaBufferDiStato(rig.works.get(), record);
        sendWebSockStatusFrame(rig.works.get(), record, kStatusRecordSize);
        // The read back is timed here and in the floor alike, so it adds about the same to both
        // and drops out of the comparison.
        rig.drain(kWsStatusFrame);
    }
}
BENCHMARK(WsStatusFrame)->Repetitions(3)->ReportAggregatesOnly(true);

void WsStatusFrameFloor(benchmark::State& state) {
    PairRig rig;
    // 0x82 opens a final binary frame and 60 is its payload length: 2 + 60 gives the 62 bytes. The
    // bytes after "ST" are zero.
    std::uint8_t frame[kWsStatusFrame] = {0x82, 60, 'S', 'T'};
    for (auto _ : state) {
        ::send(rig.server, frame, sizeof frame, MSG_NOSIGNAL);
        rig.drain(kWsStatusFrame);
    }
}
BENCHMARK(WsStatusFrameFloor)->Repetitions(3)->ReportAggregatesOnly(true);

void WsSpectrum(benchmark::State& state) {
    PairRig rig;
    const int len = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> spectrum(static_cast<std::size_t>(len), 0x60);
    // Rounded up, since a partly filled last chunk still travels as a whole frame: 854 bytes make
    // 2 frames and 1706 make 4. Too high a count would leave drain blocked, too low a one would
    // leave bytes behind.
    const std::size_t frames = static_cast<std::size_t>((len + kWsSpectrumChunk - 1) / kWsSpectrumChunk);
    for (auto _ : state) {
        sendWebSockSerSpectrFrame(rig.works.get(), spectrum.data(), len);
        rig.drain(frames * kWsSpectrumFrame);
    }
    // Counts spectrum bytes only, so frame headers and the filler of the last chunk do not raise
    // the throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * len);
}
BENCHMARK(WsSpectrum)->Arg(854)->Arg(1706)->Repetitions(3)->ReportAggregatesOnly(true);

void WsSpectrumFloor(benchmark::State& state) {
    PairRig rig;
    const int len = static_cast<int>(state.range(0));
    std::vector<std::uint8_t> spectrum(static_cast<std::size_t>(len), 0x60);
    const int frames = (len + kWsSpectrumChunk - 1) / kWsSpectrumChunk;
    std::uint8_t frame[kWsSpectrumFrame];
    for (auto _ : state) {
        for (int k = 0; k < frames; ++k) {
            // The chunk is built inside the timed loop, so the floor pays for the copy too. For
            // 1706 bytes the offsets are 0, 526, 1052 and 1578; the last chunk has 128 spectrum
            // bytes left but is sent at full size.
            BuildSpectrumChunk(spectrum.data(), len, k * kWsSpectrumChunk, frame);
            ::send(rig.server, frame, sizeof frame, MSG_NOSIGNAL);
        }
        rig.drain(static_cast<std::size_t>(frames) * kWsSpectrumFrame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * len);
}
BENCHMARK(WsSpectrumFloor)->Arg(854)->Arg(1706)->Repetitions(3)->ReportAggregatesOnly(true);

// Returns a connected socket the caller must close, or -1 when nobody listens on the port yet,
// which lets a caller retry.
int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, which could hold back a small frame until earlier data is
    // acknowledged and so distort the round trip.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Continues after short reads until n bytes are in. False means the peer closed or recv failed
// first; the echo thread of the floor uses that as its signal to end.
bool ReadExactly(int fd, std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
        const long got = ::recv(fd, buf, n, 0);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Sorts the samples in place and picks by index: of 5000 samples, number 2500 is the median and
// number 4950 the 99th percentile. With no samples it adds no counters.
void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The process id picks the starting port, 20000 to 29999, so processes running side by side
    // usually probe different ones. The upper limit keeps the result within the 16-bit signed
    // TcpPort. 0 means no port could be bound.
    for (int port = 20000 + ::getpid() % 10000; port < 32700; ++port) {
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            ::close(fd);
            return port;
        }
    }
    ::close(fd);
    return 0;
}

void WsHeartbeatRoundTrip(benchmark::State& state) {
    bench::QuietStderr quiet;
    SimPlatformOptions options;
    options.settingsDir = "/tmp";
    options.logToStderr = false;
    SimPlatform platform(options);
    // The log now points at a local object, so it is reset at the end, before platform is
    // destroyed.
    SetLogPlatform(&platform);
    SetupRecord setup;
    std::mutex wsMutex, serMut;
    TrxParams trx;
    auto works = std::make_unique<Works>();
    works->platform = &platform;
    works->setup = &setup;
    works->wsMutex = &wsMutex;
    works->serMut = &serMut;
    works->trxParams = &trx;
    works->running = 1;
    setup.WebSocket = '1';
    std::snprintf(works->Passphrase, sizeof works->Passphrase, "Abench1");
    const int port = FreeLoopbackPort();
    works->TcpPort = static_cast<std::int16_t>(port);
    // The server thread works on locals of this function through raw pointers, so it must be
    // joined before they go out of scope.
    std::thread server(Wsocket, works.get());

    int fd = -1;
    // The thread may not be listening yet: up to 500 attempts, 10 ms apart, give it about 5
    // seconds.
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = ConnectLoopback(port);
        if (fd < 0) SleepMs(10);
    }
    const char* request =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: chat\r\n\r\n";
    ::send(fd, request, std::strlen(request), MSG_NOSIGNAL);
    std::string answer;
    // Read one byte at a time up to the blank line, so that no byte of a following frame is
    // swallowed.
    while (answer.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (::recv(fd, &c, 1, 0) != 1) break;
        answer += c;
    }
    // 0x81 opens a final text frame and 7 is the length of "Abench1", the Passphrase set above.
    // The wait for wsAuthorized keeps the first heartbeat from going out before the login has been
    // accepted.
    const std::uint8_t login[] = {0x81, 7, 0, 0, 0, 0, 'A', 'b', 'e', 'n', 'c', 'h', '1'};
    ::send(fd, login, sizeof login, MSG_NOSIGNAL);
    while (works->wsAuthorized.load() == 0) SleepMs(1);

    const std::uint8_t hb[] = {0x82, 10, 'H', 'B', 1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t reply[kWsHeartbeatFrame];
    std::vector<double> us;
    // Reserved well above the 5000 iterations, so no reallocation happens between samples.
    us.reserve(100000);
    for (auto _ : state) {
        // Each trip is timed separately because the library's own figure is a mean, from which no
        // percentile can be drawn.
        const auto t0 = std::chrono::steady_clock::now();
        ::send(fd, hb, sizeof hb, MSG_NOSIGNAL);
        if (!ReadExactly(fd, reply, sizeof reply)) {
            state.SkipWithError("no heartbeat answer");
            // SkipWithError does not leave the loop by itself. The cleanup below still runs, so
            // the thread is joined.
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    ReportPercentiles(state, us);
    ::close(fd);
    works->running = 0;
    server.join();
    SetLogPlatform(nullptr);
}
// Real time, because much of a trip is spent waiting for the other thread, which this thread's CPU
// time would miss.
BENCHMARK(WsHeartbeatRoundTrip)->Iterations(5000)->UseRealTime();

void WsHeartbeatRoundTripFloor(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind lets the kernel choose a free one and getsockname writes it back
    // into a for the connect below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // listen has already been called, so the connect succeeds even if this thread has not reached
    // accept yet.
    std::thread echo([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::uint8_t in[12], out[20] = {0x82, 18, 'H', 'B'};
        while (ReadExactly(c, in, sizeof in)) ::send(c, out, sizeof out, MSG_NOSIGNAL);
        ::close(c);
    });
    const int fd = ConnectLoopback(ntohs(a.sin_port));
    const std::uint8_t hb[12] = {0x82, 10, 'H', 'B'};
    std::uint8_t reply[20];
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ::send(fd, hb, sizeof hb, MSG_NOSIGNAL);
        ReadExactly(fd, reply, sizeof reply);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    ReportPercentiles(state, us);
    ::close(fd);
    // Closing fd first makes the echo thread's read fail and its loop end; without that, join
    // would wait forever.
    echo.join();
    ::close(listener);
}
BENCHMARK(WsHeartbeatRoundTripFloor)->Iterations(5000)->UseRealTime();

}  // namespace
}  // namespace hfamp
