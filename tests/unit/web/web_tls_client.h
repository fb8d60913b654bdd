// A small HTTPS client for the transport's tests, on OpenSSL's own client
// API: it checks the server's certificate against the one the test made
// (and its IP name 127.0.0.1), writes raw bytes, and reads answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace hfamp::test {

// A TCP connection to 127.0.0.1:port; -1 when refused.
inline int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Waits until the peer has ended a plain socket (end of stream or reset);
// what it sent meanwhile is appended to `received`.
inline bool WaitPlainClosed(int fd, int timeoutMs, std::string* received = nullptr) {
    const std::int64_t end = NowMs() + timeoutMs;
    char buffer[4096];
    while (NowMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(end - NowMs())) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        if (received) received->append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

struct HttpAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return {};
    }
    std::size_t count(std::string_view name) const {
        std::size_t k = 0;
        for (const auto& h : headers) k += h.first == name;
        return k;
    }
    bool has(std::string_view name) const { return count(name) > 0; }
};

struct TlsOptions {
    int minVersion = 0;  // 0: the library's default
    int maxVersion = 0;
    bool legacySecurity = false;  // security level 0, so old versions are even offered
};

class TlsClient {
public:
    TlsClient() = default;
    ~TlsClient() { close(); }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // TCP connect and TLS handshake, the certificate checked.
    bool open(int port, const std::string& trustedCertPem, const TlsOptions& options = {}) {
        close();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return false;
        if (options.legacySecurity) SSL_CTX_set_security_level(ctx_, 0);
        if (options.minVersion) SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
        if (options.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
        if (options.legacySecurity) SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
        BIO* bio = BIO_new_mem_buf(trustedCertPem.data(), static_cast<int>(trustedCertPem.size()));
        X509* trusted = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!trusted) return false;
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), trusted);
        X509_free(trusted);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = ConnectLoopback(port);
        if (fd_ < 0) return false;
        ssl_ = SSL_new(ctx_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            ERR_clear_error();
            return false;
        }
        return true;
    }

    void close() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
        ssl_ = nullptr;
        fd_ = -1;
        ctx_ = nullptr;
        pending_.clear();
        ended_ = false;
    }

    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next answer (1xx interim answers skipped); nothing when the
    // connection ends first or timeoutMs passes.
    std::optional<HttpAnswer> answer(bool headRequest = false, int timeoutMs = 5000) {
        const std::int64_t end = NowMs() + timeoutMs;
        for (;;) {
            std::size_t headEnd;
            while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
                if (!readMore(end)) return std::nullopt;
            }
            HttpAnswer a;
            const std::string head = pending_.substr(0, headEnd);
            pending_.erase(0, headEnd + 4);
            std::size_t lineEnd = head.find("\r\n");
            const std::string statusLine = head.substr(0, lineEnd);
            if (statusLine.size() < 12) return std::nullopt;
            a.status = std::stoi(statusLine.substr(9, 3));
            while (lineEnd != std::string::npos) {
                const std::size_t start = lineEnd + 2;
                lineEnd = head.find("\r\n", start);
                const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                                          : lineEnd - start);
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                a.headers.emplace_back(name, line.substr(v));
            }
            if (a.status >= 100 && a.status < 200) {
                interim_.push_back(a.status);
                continue;
            }
            std::size_t length = 0;
            if (a.has("content-length") && !headRequest) length = std::stoul(a.header("content-length"));
            while (pending_.size() < length) {
                if (!readMore(end)) return std::nullopt;
            }
            a.body = pending_.substr(0, length);
            pending_.erase(0, length);
            return a;
        }
    }

    // Waits until the server has ended the connection.
    bool waitClosed(int timeoutMs) {
        const std::int64_t end = NowMs() + timeoutMs;
        while (readMore(end)) {
        }
        return ended_;
    }

    const std::vector<int>& interim() const { return interim_; }

private:
    // False when the connection ended (ended_ set) or the time ran out.
    bool readMore(std::int64_t end) {
        char buffer[16384];
        for (;;) {
            if (SSL_pending(ssl_) == 0) {
                const std::int64_t left = end - NowMs();
                if (left <= 0) return false;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            }
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
                return true;
            }
            const int err = SSL_get_error(ssl_, n);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_READ) continue;
            ended_ = true;
            return false;
        }
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string pending_;
    std::vector<int> interim_;
    bool ended_ = false;
};

}  // namespace hfamp::test
