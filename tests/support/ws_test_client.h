// A raw WebSocket client for the tests, written from the client's side of
// the amplifier's frame forms: text frames with a 7-bit length and a 4-byte
// key (top bit of the length byte clear), binary frames unmasked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace hfamp::test {

class WsTestClient {
public:
    using Bytes = std::vector<std::uint8_t>;

    WsTestClient() = default;
    ~WsTestClient() { close(); }
    // The destructor closes fd_, so a copy would close the same descriptor a second time.
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    // `from`: the local address to connect from (another loopback address
    // is another client to the server).
    bool connect(int port, const char* host = "127.0.0.1", const char* from = nullptr) {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return false;
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                close();
                return false;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
            return false;
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        buffer_.clear();
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    static std::string Request(std::string_view connection = "keep-alive, Upgrade") {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: " + std::string(connection) +
               "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Protocol: chat\r\n\r\n";
    }

    bool sendRaw(const void* data, std::size_t n) {
        // A partly sent buffer counts as failure. MSG_NOSIGNAL turns a write to a closed
        // connection into a false result, where SIGPIPE would end the whole test program.
        return fd_ >= 0 && ::send(fd_, data, n, MSG_NOSIGNAL) == static_cast<long>(n);
    }
    bool sendRaw(const Bytes& b) { return sendRaw(b.data(), b.size()); }
    bool sendRaw(std::string_view s) { return sendRaw(s.data(), s.size()); }

    // The answer to the request, up to its blank line; empty when none came.
    std::string handshake(int timeoutMs = 5000, std::string_view connection = "keep-alive, Upgrade") {
        if (!sendRaw(Request(connection))) return {};
        return answer(timeoutMs);
    }
    // The server's answer to a request already sent.
    std::string answer(int timeoutMs = 5000) {
        const std::int64_t end = NowMs() + timeoutMs;
        while (NowMs() < end) {
            const std::string have(buffer_.begin(), buffer_.end());
            const std::size_t blank = have.find("\r\n\r\n");
            if (blank != std::string::npos) {
                // Only the header and its blank line (the 4 added) are removed; bytes behind them
                // are the first frames and stay for readFrame().
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(blank + 4));
                return have.substr(0, blank + 4);
            }
            if (!fill(static_cast<int>(end - NowMs()))) break;
        }
        return {};
    }

    // The payload may hold at most 125 bytes, because 126 and 127 in the length byte announce
    // longer length forms. The key repeats every 4 bytes: "AB" becomes 81 02, the key 3C A5 0F 71,
    // then 7D (41 xor 3C) and E7 (42 xor A5).
    static Bytes Text(std::string_view payload) {
        const std::uint8_t key[4] = {0x3C, 0xA5, 0x0F, 0x71};
        Bytes out;
        out.reserve(6 + payload.size());
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(payload.size()));
        for (std::uint8_t k : key) out.push_back(k);
        for (std::size_t i = 0; i < payload.size(); ++i)
            out.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
        return out;
    }
    // The length counts the two type letters too, so 3 data bytes give 5, and 123 is the most that
    // fits the 7-bit form. `type` must have two characters, as both are read without a check.
    static Bytes Binary(std::string_view type, const Bytes& data) {
        Bytes out;
        out.reserve(4 + data.size());
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(data.size() + 2));
        out.push_back(static_cast<std::uint8_t>(type[0]));
        out.push_back(static_cast<std::uint8_t>(type[1]));
        for (std::uint8_t b : data) out.push_back(b);
        return out;
    }
    static Bytes Binary(std::string_view type, std::string_view data) {
        return Binary(type, Bytes(data.begin(), data.end()));
    }

    struct Frame {
        std::string type;  // the two letters
        Bytes data;        // after the type
    };
    // The next server frame (0x82, 7-bit or 16-bit length); nullopt on
    // time-out or when the server closed.
    std::optional<Frame> readFrame(int timeoutMs = 2000) {
        const std::int64_t end = NowMs() + timeoutMs;
        for (;;) {
            if (buffer_.size() >= 2) {
                // `head` is the header's size, and 0 means that a 16-bit length has not fully
                // arrived. Example: 82 7E 01 2C gives n = 300 and head = 4, so the frame is taken
                // once 304 bytes are buffered.
                std::size_t head = 2, n = buffer_[1];
                if (n == 126 && buffer_.size() >= 4) {
                    head = 4;
                    n = std::size_t{buffer_[2]} << 8 | buffer_[3];
                } else if (n == 126) {
                    head = 0;
                }
                if (head && buffer_.size() >= head + n && n >= 2) {
                    Frame f;
                    f.type.assign(reinterpret_cast<const char*>(&buffer_[head]), 2);
                    f.data.assign(buffer_.begin() + static_cast<long>(head + 2),
                                  buffer_.begin() + static_cast<long>(head + n));
                    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(head + n));
                    return f;
                }
            }
            // The deadline is looked at after the buffer, so a frame already received is returned
            // even with a time-out of 0.
            const std::int64_t left = end - NowMs();
            if (left <= 0 || !fill(static_cast<int>(left))) return std::nullopt;
        }
    }
    // The next frame of that type, skipping others.
    std::optional<Frame> readFrameOf(std::string_view type, int timeoutMs = 3000) {
        // One deadline covers all the skipped frames, so a stream of other types cannot prolong
        // the wait. Skipped frames are gone for later calls.
        const std::int64_t end = NowMs() + timeoutMs;
        while (NowMs() < end) {
            auto f = readFrame(static_cast<int>(end - NowMs()));
            if (!f) return std::nullopt;
            if (f->type == type) return f;
        }
        return std::nullopt;
    }
    // True once the server has closed the connection (within timeoutMs).
    bool closedByServer(int timeoutMs = 3000) {
        const std::int64_t end = NowMs() + timeoutMs;
        while (NowMs() < end) {
            pollfd p{fd_, POLLIN, 0};
            // Short waits of 50 ms let the loop look at its deadline again.
            if (::poll(&p, 1, 50) > 0) {
                std::uint8_t b[4096];
                const long n = ::recv(fd_, b, sizeof b, 0);
                // 0 is an orderly close and a negative result an error such as a reset; both count
                // as closed.
                if (n <= 0) return true;
            }
        }
        return false;
    }

private:
    bool fill(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        // The time left can turn negative between a caller's check and this call, and poll() would
        // take a negative time-out as "wait for ever".
        if (fd_ < 0 || ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return false;
        std::uint8_t b[8192];
        const long n = ::recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buffer_.insert(buffer_.end(), b, b + n);
        return true;
    }

    int fd_ = -1;
    Bytes buffer_;
};

// One whole spectrum from the "SP" frames: its chunks from offset 0 on,
// all of one total length; nullopt on time-out or a frame of another size.
inline std::optional<std::vector<std::uint8_t>> ReadSpectrum(WsTestClient& c, int timeoutMs) {
    auto be32 = [](const std::vector<std::uint8_t>& d, std::size_t at) {
        return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
    };
    std::vector<std::uint8_t> spectrum;
    std::uint32_t total = 0;
    const std::int64_t end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        auto f = c.readFrameOf("SP", static_cast<int>(std::max<std::int64_t>(end - NowMs(), 1)));
        if (!f || f->data.size() != 8 + 512) return std::nullopt;
        const std::uint32_t len = be32(f->data, 0), offset = be32(f->data, 4);
        if (offset == 0) {
            spectrum.clear();
            total = len;
        } else if (len != total || offset != spectrum.size()) {
            continue;  // a chunk of a spectrum begun before we listened
        }
        const std::size_t take = std::min<std::size_t>(512, total - offset);
        spectrum.insert(spectrum.end(), f->data.begin() + 8, f->data.begin() + 8 + static_cast<long>(take));
        if (spectrum.size() == total) return spectrum;
    }
    return std::nullopt;
}

}  // namespace hfamp::test
