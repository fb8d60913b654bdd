#include "web/web_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "remote/remote_operator.h"

namespace hfamp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using Ms = std::chrono::milliseconds;

namespace {

// TLS 1.2 suites for an ECDSA key, forward secret and AEAD only; TLS 1.3
// keeps its own three.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

// Pipelined bytes beyond the limits of one request are not worth holding.
constexpr std::size_t kMaxBuffered = 64 * 1024;
constexpr std::size_t kFirstRead = 16 * 1024;  // one TLS record
// Waiting for the peer's close_notify (or its end of stream) after the
// last answer: long enough for the answer to be read before the close.
constexpr int kLingerMs = 2000;

constexpr std::string_view kPlainAnswerBody = "This port speaks HTTPS only: open it with https:// in the address.\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Kinds of refused or failed connections, each logged at most once per
// logEveryMs: a scanner on the LAN must not fill the system log.
enum Refusal : int {
    kTooMany,
    kPlainHttp,
    kHandshake,
    kSlowHandshake,
    kSlowRequest,
    kBadRequest,
    kAcceptFailed,
    kHandlerFailed,
    kWebSocket,
    kRefusalKinds
};

std::string PlainAnswer() {
    std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    text += std::to_string(kPlainAnswerBody.size());
    text += "\r\nConnection: close\r\n\r\n";
    text += kPlainAnswerBody;
    return text;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool FramingHeader(beast::string_view name) {
    return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
           beast::iequals(name, "Connection");
}

bool OpenSslAccepts(int rc) { return rc == 1; }

bool ConfigureTls(ssl::context& tls, const std::string& certPem, const std::string& keyPem, std::string* error) {
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle keep-alive connections give their buffers back (the unit is small).
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (!OpenSslAccepts(SSL_CTX_set_cipher_list(ctx, kTls12Ciphers)) ||
        !OpenSslAccepts(SSL_CTX_set_ciphersuites(ctx, kTls13Suites)) ||
        !OpenSslAccepts(SSL_CTX_set1_groups_list(ctx, kGroups))) {
        if (error) *error = "the TLS library refuses the cipher list";
        return false;
    }
    error_code ec;
    tls.use_certificate_chain(asio::buffer(certPem), ec);
    if (ec) {
        if (error) *error = "certificate not usable: " + ec.message();
        return false;
    }
    tls.use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
    if (ec) {
        const bool mismatch = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
        if (error) *error = mismatch ? "the key does not match the certificate" : "key not usable: " + ec.message();
        return false;
    }
    if (!OpenSslAccepts(SSL_CTX_check_private_key(ctx))) {
        if (error) *error = "the key does not match the certificate";
        return false;
    }
    return true;
}

std::string PeerText(const tcp::socket& socket) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return "?";
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

class Session;
class PageSocket;

// The listener, the tick and the open connections, on the loop thread.
struct Server {
    Server(WebHandler& h, const WebServerLimits& l)
        : handler(h), sockets(dynamic_cast<WebSocketHandler*>(&h)), limits(l) {}

    WebHandler& handler;
    WebSocketHandler* const sockets;  // null: no /ws
    const WebServerLimits limits;
    // Declared before the loop: sessions still queued in it when it goes
    // use the context and take themselves off the list.
    ssl::context tls{ssl::context::tls_server};
    std::set<Session*> sessions;
    std::set<PageSocket*> pages;    // WebSocket connections
    PageSocket* served = nullptr;   // the one whose page is the remote operator
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    asio::steady_timer ticker{ioc};
    std::chrono::steady_clock::time_point nextTick;
    std::thread thread;
    int port = 0;
    bool stopping = false;  // loop thread only

    struct Throttle {
        std::int64_t lastMs = 0;
        bool logged = false;
        int suppressed = 0;
    };
    std::array<Throttle, kRefusalKinds> throttles{};

    void note(Refusal kind, const std::string& text) {
        Throttle& t = throttles[kind];
        const std::int64_t now = NowMs();
        if (t.logged && now - t.lastMs < limits.logEveryMs) {
            ++t.suppressed;
            return;
        }
        if (t.suppressed > 0) {
            LogError("Web panel: %s (and %d more like it since the last such line)", text.c_str(), t.suppressed);
        } else {
            LogError("Web panel: %s", text.c_str());
        }
        t.logged = true;
        t.lastMs = now;
        t.suppressed = 0;
    }

    void accept();
    void onAccept(error_code ec, tcp::socket socket);
    void scheduleTick();
    void closeAll();
    // After each request and tick: a page whose session ended is closed.
    void checkServedSession();
};

// One connection: plain-HTTP detection, the TLS handshake, then requests
// over keep-alive. The TLS stream, the read buffer and the request parser
// live here so a WebSocket upgrade can later take them over as they are.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, tcp::socket socket, std::string peer)
        : server_(server), stream_(beast::tcp_stream(std::move(socket)), server.tls), buffer_(kMaxBuffered),
          peer_(std::move(peer)) {
        server_.sessions.insert(this);
    }
    ~Session() { server_.sessions.erase(this); }

    void start() {
        tcp().expires_after(Ms(server_.limits.requestMs));
        beast::async_detect_ssl(tcp(), buffer_, beast::bind_front_handler(&Session::onDetect, shared_from_this()));
    }

    // For stop(): every pending operation ends with operation_aborted.
    void close() { tcp().close(); }

private:
    beast::tcp_stream& tcp() { return stream_.next_layer(); }

    void onDetect(error_code ec, bool tls) {
        if (ec) {
            if (ec != beast::error::timeout) return;
            if (buffer_.size() > 0) {
                server_.note(kSlowHandshake, "TLS handshake with " + peer_ + " not finished in time, closed");
            } else {
                server_.note(kSlowHandshake, "client " + peer_ + " sent nothing in time, closed");
            }
            return;
        }
        if (!tls) {
            server_.note(kPlainHttp, "plain HTTP from " + peer_ + " answered with 400");
            plain_ = PlainAnswer();
            tcp().expires_after(Ms(server_.limits.requestMs));
            asio::async_write(tcp(), asio::buffer(plain_),
                              [self = shared_from_this()](error_code wec, std::size_t) {
                                  if (!wec) self->drainAndClose();
                              });
            return;
        }
        stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                                beast::bind_front_handler(&Session::onHandshake, shared_from_this()));
    }

    void onHandshake(error_code ec, std::size_t used) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            if (ec == beast::error::timeout) {
                server_.note(kSlowHandshake, "TLS handshake with " + peer_ + " not finished in time, closed");
            } else {
                server_.note(kHandshake, "TLS handshake with " + peer_ + " failed: " + ec.message());
            }
            return;
        }
        buffer_.consume(used);
        readRequest();
    }

    // Waits (idle limit) for the first bytes of a request, then gives the
    // whole request the request limit from there.
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.headerBytes));
        parser_->body_limit(server_.limits.bodyBytes);
        if (buffer_.size() > 0) {
            tcp().expires_after(Ms(server_.limits.requestMs));
            readHeader();
            return;
        }
        // Raw bytes, not parser progress: a header dribbled a byte at a
        // time must start the request's clock with its first byte.
        tcp().expires_after(Ms(server_.limits.idleMs));
        stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) {
                self->onReadError(ec, true);
                return;
            }
            self->buffer_.commit(n);
            self->tcp().expires_after(Ms(self->server_.limits.requestMs));
            self->readHeader();
        });
    }

    void readHeader() {
        if (parser_->is_header_done()) {
            onHeader();
            return;
        }
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                self->onReadError(ec, false);
                return;
            }
            self->onHeader();
        });
    }

    void onHeader() {
        if (parser_->is_done()) {
            answer();
            return;
        }
        const auto& header = parser_->get();
        const auto expect = header.find(http::field::expect);
        if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  if (!ec) self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                self->onReadError(ec, false);
                return;
            }
            self->answer();
        });
    }

    void onReadError(error_code ec, bool idle) {
        if (ec == asio::error::operation_aborted || server_.stopping) return;
        if (ec == http::error::header_limit) {
            refuse(431, "request headers too large");
        } else if (ec == http::error::body_limit) {
            refuse(413, "request body too large");
        } else if (ec == beast::error::timeout) {
            // The keep-alive wait running out is the normal end of a connection.
            if (!idle) server_.note(kSlowRequest, "client " + peer_ + " too slow with its request, closed");
        } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
                   ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
            // The client went away (or its TLS failed): nothing to answer.
        } else {
            refuse(400, "malformed request");
        }
    }

    // An answer the transport gives itself; the connection ends after it.
    void refuse(unsigned status, const char* what) {
        server_.note(kBadRequest, "request from " + peer_ + " refused: " + what);
        response_ = http::response<http::string_body>{};
        response_.version(11);
        response_.result(status);
        response_.set(http::field::content_type, "application/json");
        response_.set(http::field::cache_control, "no-store");
        response_.body() = std::string("{\"error\":\"") + what + "\"}";
        response_.keep_alive(false);
        response_.prepare_payload();
        send(false);
    }

    void answer() {
        if (server_.stopping) return;
        http::request<http::string_body> request = parser_->release();
        WebRequest in;
        in.method = std::string(request.method_string());
        const std::string_view target(request.target().data(), request.target().size());
        const std::size_t q = target.find('?');
        in.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) in.query = std::string(target.substr(q + 1));
        if (auto it = request.find(http::field::cookie); it != request.end()) in.cookie = std::string(it->value());
        in.panelHeader = request.find("X-Hfamp-Panel") != request.end();
        if (auto it = request.find(http::field::content_type); it != request.end()) {
            in.contentType = std::string(it->value());
        }
        in.body = std::move(request.body());
        in.peer = peer_;

        if (server_.sockets && in.path == "/ws" && websocket::is_upgrade(request)) {
            upgrade(std::move(request), in);
            return;
        }

        WebResponse out;
        try {
            out = server_.handler.handle(in, NowMs());
        } catch (const std::exception& e) {
            server_.note(kHandlerFailed, in.method + " " + in.path + " failed: " + e.what());
            out = WebResponse{};
            out.status = 500;
            out.body = "{\"error\":\"internal error\"}";
        }
        respond(request.version(), request.method() == http::verb::head, std::move(out),
                request.keep_alive() && !server_.stopping);
        server_.checkServedSession();
    }

    // Decided by the handler: refused with an answer, or taken over by a
    // PageSocket with this connection's TLS stream.
    void upgrade(http::request<http::string_body> request, const WebRequest& in);

    void respond(unsigned version, bool head, WebResponse out, bool keepAlive) {
        response_ = http::response<http::string_body>{};
        response_.version(version);
        response_.result(static_cast<unsigned>(out.status < 100 || out.status > 999 ? 500 : out.status));
        for (const auto& [name, value] : out.headers) {
            // The transport owns the framing; a line break would split the answer.
            if (name.empty() || FramingHeader(name) || HasLineBreak(name) || HasLineBreak(value) ||
                name.find(':') != std::string::npos) {
                continue;
            }
            response_.insert(name, value);
        }
        const unsigned status = response_.result_int();
        const bool bodiless = status < 200 || status == 204 || status == 304;
        if (bodiless) {
            response_.erase(http::field::content_type);
        } else {
            if (!HasLineBreak(out.contentType)) response_.set(http::field::content_type, out.contentType);
            response_.body() = std::move(out.body);
            response_.prepare_payload();
            if (head) response_.body().clear();  // Content-Length stays
        }
        response_.keep_alive(keepAlive);
        send(keepAlive);
    }

    void send(bool keepAlive) {
        tcp().expires_after(Ms(server_.limits.requestMs));
        http::async_write(stream_, response_, [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
            if (ec) return;
            if (keepAlive) {
                self->readRequest();
            } else {
                self->shutdown();
            }
        });
    }

    // close_notify, then wait a little for the peer's, so the last answer is
    // read before the socket goes.
    void shutdown() {
        tcp().expires_after(Ms(std::min(kLingerMs, server_.limits.requestMs)));
        stream_.async_shutdown([self = shared_from_this()](error_code) {
            error_code ignored;
            self->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->tcp().close();
        });
    }

    // After the plain answer: end our side and read what the client still
    // sends until it closes, so our answer is not lost to a reset.
    void drainAndClose() {
        error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.clear();
        tcp().expires_after(Ms(std::min(kLingerMs, server_.limits.requestMs)));
        drain();
    }

    void drain() {
        tcp().async_read_some(asio::buffer(sink_), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                self->tcp().close();
                return;
            }
            self->drain();
        });
    }

    Server& server_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::string peer_;
    std::string plain_;
    std::array<char, 1024> sink_{};
};

// A WebSocket connection on /ws, on the TLS stream its upgrade came on.
// Served: the page is the remote operator; its messages go to the handler
// and the frames for it come from the senders' queue (woken from their
// threads). Turned away: accepted and closed at once with the reason, so
// the page can show it.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
public:
    using Upgrade = WebSocketHandler::Upgrade;

    PageSocket(Server& server, beast::ssl_stream<beast::tcp_stream>&& stream, std::string peer, Upgrade decision,
               http::request<http::string_body> request)
        : server_(server), ws_(std::move(stream)), peer_(std::move(peer)), decision_(std::move(decision)),
          request_(std::move(request)) {
        server_.pages.insert(this);
        holding_ = decision_.kind == Upgrade::Serve;
        if (holding_) server_.served = this;
    }
    ~PageSocket() {
        release();
        server_.pages.erase(this);
    }

    void start() {
        // The WebSocket stream keeps its own time limits from here on.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout times;
        times.handshake_timeout = Ms(server_.limits.requestMs);
        times.idle_timeout = Ms(server_.limits.socketIdleMs);
        times.keep_alive_pings = true;
        ws_.set_option(times);
        ws_.read_message_max(kWebSocketMessageMax);
        ws_.auto_fragment(false);
        ws_.binary(true);
        ws_.async_accept(request_, beast::bind_front_handler(&PageSocket::onAccept, shared_from_this()));
    }

    const std::string& session() const { return decision_.session; }

    // Ends the page's turn now, then closes with code and reason.
    void closeWith(std::uint16_t code, const std::string& reason) {
        if (closing_) return;
        closing_ = true;
        release();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                                beast::string_view(reason).substr(0, 123)),
                        [self = shared_from_this()](error_code) {
            beast::get_lowest_layer(self->ws_).close();
        });
    }

    // For stop(): the turn ends and every pending operation is aborted.
    void close() {
        closing_ = true;
        release();
        beast::get_lowest_layer(ws_).close();
    }

private:
    void onAccept(error_code ec) {
        request_ = {};
        if (ec) {
            if (ec != asio::error::operation_aborted)
                server_.note(kWebSocket, "WebSocket upgrade from " + peer_ + " failed: " + ec.message());
            release();
            return;
        }
        if (decision_.kind != Upgrade::Serve) {
            closeWith(decision_.closeCode, decision_.closeReason);
            return;
        }
        if (closing_) return;
        outbox_ = std::make_unique<WsPageOutbox>([weak = weak_from_this(), ioc = &server_.ioc] {
            asio::post(*ioc, [weak] {
                if (auto self = weak.lock()) self->writeNext();
            });
        });
        server_.sockets->wsOpened(outbox_.get(), NowMs());
        read();
    }

    void read() {
        ws_.async_read(in_, beast::bind_front_handler(&PageSocket::onRead, shared_from_this()));
    }

    void onRead(error_code ec, std::size_t) {
        if (ec) {
            // The page closed, went away, fell silent or broke the protocol
            // (Beast has answered that with its close): its turn ends. The
            // last two are worth a line.
            const bool protocol = ec.category() == websocket::make_error_code(websocket::error::closed).category();
            if (!closing_ && ec != websocket::error::closed && (protocol || ec == beast::error::timeout))
                server_.note(kWebSocket, "WebSocket of " + peer_ + " ended: " + ec.message());
            release();
            return;
        }
        if (closing_) return;
        WebSocketHandler::Verdict verdict;
        const auto data = in_.cdata();
        try {
            verdict = server_.sockets->wsMessage(static_cast<const std::uint8_t*>(data.data()), data.size(), NowMs());
        } catch (const std::exception& e) {
            server_.note(kHandlerFailed, std::string("WebSocket message failed: ") + e.what());
            verdict = WebSocketHandler::Verdict{false, 1011, "internal error"};
        }
        in_.consume(in_.size());
        if (!verdict.keep) {
            closeWith(verdict.closeCode, verdict.closeReason);
            return;
        }
        read();
    }

    // One message at a time from the queue, as long as it has any.
    void writeNext() {
        if (writing_ || closing_ || !outbox_) return;
        if (!outbox_->take(out_)) return;
        writing_ = true;
        ws_.async_write(asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return;  // the read ends the connection
            self->writeNext();
        });
    }

    // Gives the role back once; no sender uses the queue after it.
    void release() {
        if (!holding_) return;
        holding_ = false;
        if (server_.served == this) server_.served = nullptr;
        try {
            server_.sockets->wsClosed();
        } catch (const std::exception& e) {
            server_.note(kHandlerFailed, std::string("WebSocket end failed: ") + e.what());
        }
    }

    Server& server_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    std::string peer_;
    Upgrade decision_;
    http::request<http::string_body> request_;  // until the upgrade is answered
    beast::flat_buffer in_;
    std::unique_ptr<WsPageOutbox> outbox_;
    std::string out_;  // the message being written
    bool holding_ = false;
    bool closing_ = false;
    bool writing_ = false;
};

void Session::upgrade(http::request<http::string_body> request, const WebRequest& in) {
    const auto field = [&request](http::field f) {
        const auto it = request.find(f);
        return it == request.end() ? std::string() : std::string(it->value());
    };
    WebSocketHandler::Upgrade decision;
    try {
        decision = server_.sockets->wsUpgrade(in, field(http::field::host), field(http::field::origin), NowMs());
    } catch (const std::exception& e) {
        server_.note(kHandlerFailed, "WebSocket upgrade failed: " + std::string(e.what()));
        decision = WebSocketHandler::Upgrade{};
        decision.refusal.status = 500;
        decision.refusal.body = "{\"error\":\"internal error\"}";
    }
    if (decision.kind == WebSocketHandler::Upgrade::Refuse) {
        respond(request.version(), false, std::move(decision.refusal), false);
        return;
    }
    std::make_shared<PageSocket>(server_, std::move(stream_), peer_, std::move(decision), std::move(request))->start();
}

void Server::checkServedSession() {
    if (!served || !sockets || stopping) return;
    WebSocketHandler::Verdict verdict;
    try {
        verdict = sockets->wsCheck(served->session());
    } catch (const std::exception& e) {
        note(kHandlerFailed, std::string("WebSocket check failed: ") + e.what());
    }
    if (!verdict.keep) served->closeWith(verdict.closeCode, verdict.closeReason);
}

void Server::accept() {
    acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::onAccept(error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors and the like: try again shortly, not in a spin.
        note(kAcceptFailed, "accept failed: " + ec.message());
        acceptRetry.expires_after(Ms(100));
        acceptRetry.async_wait([this](error_code wec) {
            if (!wec && !stopping) accept();
        });
        return;
    }
    std::string peer = PeerText(socket);
    const std::size_t open = sessions.size() + pages.size();
    if (static_cast<int>(open) >= limits.maxConnections) {
        note(kTooMany, "connection from " + peer + " refused: " + std::to_string(open) +
                           " connections already open");
        error_code ignored;
        socket.close(ignored);
    } else {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(*this, std::move(socket), std::move(peer))->start();
    }
    accept();
}

void Server::scheduleTick() {
    // Fixed steps from the start; after a stall (a slow handler, a suspend)
    // the next tick is one period away, never a burst of them.
    const auto now = std::chrono::steady_clock::now();
    nextTick += Ms(limits.tickMs);
    if (nextTick <= now) nextTick = now + Ms(limits.tickMs);
    ticker.expires_at(nextTick);
    ticker.async_wait([this](error_code ec) {
        if (ec || stopping) return;
        try {
            handler.tick(NowMs());
        } catch (const std::exception& e) {
            note(kHandlerFailed, std::string("tick failed: ") + e.what());
        }
        checkServedSession();
        scheduleTick();
    });
}

void Server::closeAll() {
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    ticker.cancel();
    const std::vector<Session*> open(sessions.begin(), sessions.end());
    for (Session* s : open) s->close();
    // The page's turn ends here, while the loop still runs: no sender wakes
    // it after this.
    const std::vector<PageSocket*> openPages(pages.begin(), pages.end());
    for (PageSocket* p : openPages) p->close();
}

}  // namespace

struct WebServer::Impl : Server {
    using Server::Server;
};

WebServer::WebServer() = default;

WebServer::~WebServer() { stop(); }

bool WebServer::start(WebHandler& handler, const std::string& bindAddress, int port, const std::string& certPem,
                      const std::string& keyPem, std::string* error, const WebServerLimits& limits) {
    stop();
    auto impl = std::make_unique<Impl>(handler, limits);
    if (!ConfigureTls(impl->tls, certPem, keyPem, error)) return false;

    const std::string where = bindAddress + ":" + std::to_string(port);
    auto fail = [&](const error_code& ec) {
        if (error) *error = "cannot listen on " + where + ": " + ec.message();
        return false;
    };
    if (port < 0 || port > 65535) {
        if (error) *error = "cannot listen on " + where + ": no such port";
        return false;
    }
    error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(bindAddress, ec);
    if (ec) return fail(ec);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    // Reuse of a port in TIME_WAIT, never sharing it with a live listener.
    if (impl->acceptor.open(endpoint.protocol(), ec) ||
        impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec) || impl->acceptor.bind(endpoint, ec) ||
        impl->acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        return fail(ec);
    }
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return fail(ec);

    impl->accept();
    impl->nextTick = std::chrono::steady_clock::now();
    impl->scheduleTick();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "Web");
        for (;;) {
            try {
                raw->ioc.run();
                return;
            } catch (const std::exception& e) {
                LogError("Web panel: %s", e.what());
            }
        }
    });
    impl_ = std::move(impl);
    return true;
}

void WebServer::stop() {
    if (!impl_) return;
    Impl* raw = impl_.get();
    asio::post(raw->ioc, [raw] { raw->closeAll(); });
    if (raw->thread.joinable()) raw->thread.join();
    impl_.reset();
}

bool WebServer::running() const { return impl_ != nullptr; }

int WebServer::port() const { return impl_ ? impl_->port : 0; }

}  // namespace hfamp
