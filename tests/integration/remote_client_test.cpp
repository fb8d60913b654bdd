// hfamp-remote against a small fake amplifier on a loopback socket: the
// upgrade, the passphrase and the commands in the bytes the amplifier reads,
// the printed lines, and a clean exit on whatever a broken server sends.
//
// The fake amplifier here is written from the server's side and shares
// nothing with the client (the test does not link the client's code).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace hfamp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::RunProcess;

const std::string kRemote = std::string(HFAMP_BIN_DIR) + "/hfamp-remote";

// A literal arrives through string_view and so ends at its first NUL; zero bytes have to be added
// as brace lists, as Record() does with {0}.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A brace list such as {0x82, 60} becomes a vector of those two bytes, while Bytes(8, '0') in
// parentheses is eight copies of one byte. The frames built below rely on both forms.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The WebSocket accept value: SHA-1 over the key text followed by the protocol's fixed GUID, then
// base64. The 20 digest bytes become 28 characters, well within the 64-byte buffer.
std::string AcceptOf(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
    unsigned char out[64] = {};
    // EVP_EncodeBlock ends its output with a NUL, which the conversion to std::string needs.
    EVP_EncodeBlock(out, digest, static_cast<int>(len));
    return reinterpret_cast<char*>(out);
}

// One accepted connection, read the way the amplifier reads it.
struct Peer {
    // Owned by the Peer: the destructor closes it, so a script that returns hangs up on the
    // client.
    int fd = -1;
    std::string request;
    std::string key;
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }

    // Delivers exactly n bytes or false. The timeout applies to each wait for data, not to the
    // whole call, and after a failure out may hold the part that did arrive.
    bool read(std::size_t n, Bytes* out, int timeoutMs = 5000) {
        out->clear();
        while (out->size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            std::uint8_t buf[4096];
            // Capped at what is still missing, so bytes of the next frame stay in the socket for
            // the next call.
            const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
            if (got <= 0) return false;
            out->insert(out->end(), buf, buf + got);
        }
        return true;
    }

    // Line by line up to the blank line, taking nothing of what follows.
    bool readRequest() {
        Bytes b;
        while (request.size() < 8192) {
            if (!read(1, &b)) return false;
            request.push_back(static_cast<char>(b[0]));
            // The size test comes first because size() - 4 would wrap around on a shorter string
            // and make compare() throw.
            if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        // The prefix is 19 characters long. The lines still carry their carriage return, which
        // must not get into the key, or the accept value would come out wrong.
        for (const std::string& line : test::SplitLines(request))
            if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19, line.find('\r') - 19);
        return true;
    }

    void sendText(const std::string& s) { send(B(s)); }
    void send(const Bytes& b) {
        // MSG_NOSIGNAL turns a write to a client that has already hung up into an error return;
        // without it SIGPIPE would end the whole test program. A partial write counts as a failure
        // too.
        if (::send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) ADD_FAILURE() << "send";
    }

    // The accept value is a parameter so that a script can also send a wrong one.
    void answer(const std::string& accept) {
        sendText("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
    }

    // One client frame as the amplifier takes it: 4 bytes, then by the
    // length byte (7-bit: the rest, plus a 4-byte key for text frames;
    // 126: a 16-bit length).
    std::optional<Bytes> readFrame() {
        // The first read takes 4 bytes because the shortest command frame has that size: two
        // header bytes and two letters. It also covers the 16-bit length when there is one.
        Bytes head, rest;
        if (!read(4, &head)) return std::nullopt;
        std::size_t total;
        // The low bit of the first byte tells text (0x81) from binary (0x82). A 7-character
        // passphrase gives 2 + 7 + 4 = 13 bytes, a heartbeat with length byte 10 gives 12.
        if (head[1] <= 125) total = 2 + head[1] + ((head[0] & 1) ? 4 : 0);
        else if (head[1] == 126) total = 4 + ((std::size_t{head[2]} << 8) | head[3]);
        else return head;  // the amplifier would read a 32-bit length here: not what our client sends
        if (total > 4 && !read(total - 4, &rest)) return std::nullopt;
        return Cat({head, rest});
    }

    // The passphrase frame, decoded; nullopt unless it is a short text frame.
    std::optional<std::string> readPassphrase() {
        const auto f = readFrame();
        // Past this check the frame holds at least 6 bytes plus the text, so the indexes below
        // stay in range.
        if (!f || (*f)[0] != 0x81 || (*f)[1] > 125) return std::nullopt;
        std::string text;
        // The key is in bytes 2 to 5 and the text starts at byte 6; the key repeats every 4
        // characters, so character 5 is byte 11 XOR byte 3.
        for (std::size_t i = 0; i < (*f)[1]; ++i) text.push_back(static_cast<char>((*f)[6 + i] ^ (*f)[2 + i % 4]));
        return text;
    }

    // The server's half of the opening, in the order the protocol demands: the key must be read
    // before the accept value can be computed, and the passphrase is read after the answer. A
    // different passphrase gives false.
    bool upgradeAndAuthenticate(const std::string& passphrase) {
        if (!readRequest()) return false;
        answer(AcceptOf(key));
        const auto pass = readPassphrase();
        return pass && *pass == passphrase;
    }

    // Waits for the client to hang up.
    bool waitForClose(int timeoutMs = 10000) {
        Bytes b;
        // A deadline for the whole wait, unlike the timeout of read(): data that keeps coming is
        // thrown away and does not extend it.
        const std::int64_t end = NowMs() + timeoutMs;
        while (NowMs() < end) {
            pollfd p{fd, POLLIN, 0};
            // Short waits let the loop look at the deadline again.
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t buf[256];
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as hung up.
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
        }
        return false;
    }
};

// A listening loopback socket that serves one connection with a script.
class FakeAmp {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname() tells which. Since
    // the socket listens from here on, a client may connect before the serving thread gets to
    // accept().
    FakeAmp() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The thread may still be using the listening socket, so it has to finish before the socket is
    // closed.
    ~FakeAmp() {
        join();
        ::close(listen_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The script runs on its own thread and usually writes to locals of the test by reference:
    // call join() before reading them. Call this once per object, since assigning over a thread
    // that is still joinable terminates the program.
    void serve(std::function<void(Peer&)> script) {
        thread_ = std::thread([this, script] {
            pollfd p{listen_, POLLIN, 0};
            // Gives up after 10 seconds without a client, so that join() cannot hang on one that
            // never connects.
            if (::poll(&p, 1, 10000) <= 0) return;
            Peer peer;
            peer.fd = ::accept(listen_, nullptr, nullptr);
            if (peer.fd >= 0) script(peer);
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // A connection waits to be accepted.
    bool pendingConnection() const {
        // A connection completed by the kernel makes the listening socket readable even though
        // nobody has accepted it; the zero timeout makes this a look without waiting.
        pollfd p{listen_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Fixed-width fields without separators, 58 bytes in all: 10 + 6 + 6 + 6 + 4 + 4 + 4 + 2 + 1 + 14
// + 1. Changing any width also breaks the length byte in StatusFrame().
Bytes Record() {
    return Cat({B("20m 1100T0"), B("001.20"), B("050.00"), B("003.50"), B("38.5"), B("13.8"), B("09.1"), B("02"),
                B("0"), B("1.61 2.07     "), {0}});
}
// What the client must print for Record(). Numbers lose their leading zeros (001.20 becomes
// swr=1.20) and the order differs: the record has the SWR ahead of both powers.
const char* kRecordLine =
    "status band=20m source=trx-link antenna=1 att=1 amp=operate tuner=in-line autotune=idle fwd=50.00W in=3.50W "
    "swr=1.20 temp=38.5C supply=13.8V current=9.1A bank=2 alarm=none versions=\"1.61 2.07\" tune-flag=0";

// Length 60 is the two letters plus the 58 bytes of the record.
Bytes StatusFrame() { return Cat({{0x82, 60}, B("ST"), Record()}); }

// Most significant byte first: 24000 is 0x5DC0 and gives 00 00 5D C0.
Bytes Be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

class RemoteClient : public ::testing::Test {
protected:
    test::TempDir dir;
    FakeAmp amp;
    // The file ends in a newline that the client has to strip, as the scripts expect the seven
    // characters alone.
    std::string passFile() {
        dir.write("pass", "Ab3xYz9\n");
        return dir.file("pass");
    }
};

TEST_F(RemoteClient, AuthenticatesSendsTheCommandsAndPrintsWhatComes) {
    std::string request;
    std::optional<std::string> pass;
    std::vector<Bytes> frames;
    amp.serve([&](Peer& peer) {
        if (!peer.readRequest()) return;
        request = peer.request;
        peer.answer(AcceptOf(peer.key));
        pass = peer.readPassphrase();
        // One frame for each --send, in command-line order; the indexes used below depend on that
        // order.
        for (int i = 0; i < 4; ++i) {
            auto f = peer.readFrame();
            if (!f) return;
            frames.push_back(*f);
        }
        // The heartbeat answered with the client's own 8 bytes; the
        // configuration echoed; a spectrum chunk, parameters and CAT text.
        const Bytes& hb = frames[1];
        struct timeval tv{};
        ::gettimeofday(&tv, nullptr);
        // Length 18 is 2 letters, two 4-byte times and the 8 bytes that followed "HB" in the
        // client's frame.
        peer.send(Cat({{0x82, 18}, B("HB"), Be32(static_cast<std::uint32_t>(tv.tv_sec)),
                       Be32(static_cast<std::uint32_t>(tv.tv_usec)), Bytes(hb.begin() + 4, hb.end())}));
        const Bytes& cf = frames[3];
        // Length 20: the letters, the two zero bytes and the first four numbers of the request.
        // The fifth number is left out of the echo.
        peer.send(Cat({{0x82, 20}, B("CF"), Bytes(cf.begin() + 4, cf.begin() + 22)}));
        // 0x020A is 522, that is 2 + 4 + 4 + 512, which takes the 16-bit length form.
        peer.send(Cat({{0x82, 126, 0x02, 0x0A}, B("SP"), Be32(1024), Be32(0), Bytes(512, 0x40)}));
        // Three frames in one write, so the client must find the frame boundaries itself.
        peer.send(Cat({StatusFrame(), {0x82, 33}, B("PA"), Bytes(31, 7), {0x82, 16}, B("CAFA00014070000;")}));
        // The second status record satisfies --count 2. The script then waits, because a close
        // from the server's side would make the client exit with 1.
        peer.send(StatusFrame());
        peer.waitForClose();
    });
    const auto r = RunProcess({kRemote, "--passphrase-file", passFile(), "--send", "ST KEVOAN2", "--send", "HB",
                               "--send", "CA FA00014070000;", "--send", "CF 24000 1 20000 10000 4", "--count", "2",
                               "--quiet-spectrum", amp.address()},
                              20000);
    amp.join();
    EXPECT_EQ(r.exitStatus, 0) << r.output;

    const auto lines = test::SplitLines(request);
    // The key line is built from the received one, so this checks its prefix and place but no
    // particular key.
    const std::vector<std::string> expected = {
        "GET / HTTP/1.1\r",         "Host: " + amp.address() + "\r", "Upgrade: websocket\r",
        "Connection: keep-alive, Upgrade\r", "Sec-WebSocket-Key: " + lines[4].substr(19), "Sec-WebSocket-Protocol: chat\r",
        "Sec-WebSocket-Version: 13\r", "\r"};
    EXPECT_EQ(lines, expected);
    ASSERT_TRUE(pass);
    EXPECT_EQ(*pass, "Ab3xYz9");

    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], Cat({{0x82, 9}, B("STKEVOAN2")}));
    // The 8 bytes after "HB" are not compared; their number is, and the script above needs them
    // for its answer.
    ASSERT_EQ(frames[1].size(), 12u);
    EXPECT_EQ(Bytes(frames[1].begin(), frames[1].begin() + 4), (Bytes{0x82, 10, 'H', 'B'}));
    EXPECT_EQ(frames[2], Cat({{0x82, 16}, B("CAFA00014070000;")}));
    // 24 payload bytes: two letters, two zero bytes and five 32-bit numbers.
    EXPECT_EQ(frames[3], Cat({{0x82, 24}, B("CF"), {0, 0}, Be32(24000), Be32(1), Be32(20000), Be32(10000), Be32(4)}));

    EXPECT_NE(r.output.find(std::string(kRecordLine) + "\n"), std::string::npos) << r.output;
    std::size_t statusLines = 0;
    // Adds one for each line that begins with "status ".
    for (const auto& l : test::SplitLines(r.output)) statusLines += l.rfind("status ", 0) == 0;
    EXPECT_EQ(statusLines, 2u);
    EXPECT_NE(r.output.find("HB server-time="), std::string::npos);
    EXPECT_NE(r.output.find(" round-trip="), std::string::npos);
    EXPECT_EQ(r.output.find("round-trip=?"), std::string::npos);
    EXPECT_NE(r.output.find("CF echo lead=0 bitrate=24000 coding=opus server-packet=20000us client-packet=10000us"),
              std::string::npos);
    EXPECT_NE(r.output.find("PA 31 bytes"), std::string::npos);
    EXPECT_NE(r.output.find("CA 14 bytes \"FA00014070000;\""), std::string::npos);
    EXPECT_NE(r.output.find("sent ST KEVOAN2"), std::string::npos);
    EXPECT_EQ(r.output.find("SP "), std::string::npos) << "spectrum frames hidden";
    EXPECT_EQ(r.output.find("Ab3xYz9"), std::string::npos) << "the passphrase is never shown";
}

TEST_F(RemoteClient, BrokenServerGivesAClearMessageAndExitOne) {
    struct Case {
        const char* name;
        // Sent right after the passphrase; an empty list sends nothing. The oversized case
        // announces 65535 bytes but delivers two, so the client must reject it from the header
        // rather than wait for the rest.
        Bytes bytes;
        // True lets the script return, which closes the connection: 2 + 2 + 20 bytes sent make the
        // "24 of 62" message. False keeps it open, so the client has to end the session by itself.
        bool closeAfter;
        const char* message;
    } cases[] = {
        {"garbage", B("GARBAGE!"), false, "unexpected frame start byte 0x47"},
        {"short status", Cat({{0x82, 10}, B("ST"), Bytes(8, '0')}), false, "\"ST\" frame of 10 payload bytes (it has 60)"},
        {"oversized status", Cat({{0x82, 126, 0xFF, 0xFF}, B("ST")}), false, "\"ST\" frame of 65535 payload bytes"},
        {"64-bit length", {0x82, 127, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, "64-bit frame length"},
        {"close mid-frame", Cat({{0x82, 60}, B("ST"), Bytes(20, '0')}), true,
         "closed the connection in the middle of a frame (24 of 62 bytes)"},
        {"close mid-header", {0x82, 126, 0x02}, true, "in the middle of a frame header"},
        {"passphrase refused (closed at once)", {}, true, "closed the connection before sending anything (wrong passphrase?)"},
        {"close after a frame", StatusFrame(), true, "the server closed the connection"},
    };
    for (const Case& c : cases) {
        // A FakeAmp serves a single connection, so each case gets a new one.
        FakeAmp server;
        bool authenticated = false;
        server.serve([&](Peer& peer) {
            authenticated = peer.upgradeAndAuthenticate("Ab3xYz9");
            if (!c.bytes.empty()) peer.send(c.bytes);
            if (!c.closeAfter) peer.waitForClose();
        });
        const auto r = RunProcess({kRemote, "--passphrase-file", passFile(), server.address()}, 20000);
        server.join();
        EXPECT_TRUE(authenticated) << c.name;
        EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    }
}

TEST_F(RemoteClient, HandshakeFailuresExitOne) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> answer;
        const char* message;
    } cases[] = {
        {"wrong accept", [](Peer& p) { p.answer(AcceptOf(p.key + "x")); }, "wrong Sec-WebSocket-Accept value"},
        {"refused", [](Peer& p) { p.sendText("HTTP/1.1 403 Forbidden\r\n\r\n"); },
         "did not switch protocols: \"HTTP/1.1 403 Forbidden\""},
        {"closed", [](Peer&) {}, "closed the connection during the handshake"},
        {"endless head", [](Peer& p) { p.sendText("HTTP/1.1 101 Switching Protocols\r\n" + std::string(5000, 'x')); },
         "has no end"},
    };
    for (const Case& c : cases) {
        FakeAmp server;
        // Starts as true so that a script that ends before its last read fails the test.
        bool sentFrames = true;
        server.serve([&](Peer& peer) {
            if (!peer.readRequest()) return;
            c.answer(peer);
            ::shutdown(peer.fd, SHUT_WR);
            // A client that gave up sends no passphrase.
            Bytes b;
            // The half-close above lets the client see the end of the data while this side can
            // still receive. False means that nothing came before the client closed or 3 seconds
            // passed.
            sentFrames = peer.read(1, &b, 3000);
        });
        const auto r = RunProcess({kRemote, "--passphrase-file", passFile(), server.address()}, 20000);
        server.join();
        EXPECT_EQ(r.exitStatus, 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
        EXPECT_FALSE(sentFrames) << c.name;
    }

    // Nobody listening.
    std::string closedPort;
    {
        // Takes a free port and releases it at the end of the block, which leaves an address with
        // no listener.
        FakeAmp gone;
        closedPort = gone.address();
    }
    const auto r = RunProcess({kRemote, "--passphrase-file", passFile(), closedPort}, 20000);
    EXPECT_EQ(r.exitStatus, 1) << r.output;
    EXPECT_NE(r.output.find("cannot connect to " + closedPort), std::string::npos) << r.output;
}

TEST_F(RemoteClient, UsageErrorsExitTwoBeforeConnecting) {
    const std::string pf = passFile();
    struct Case {
        // Everything after the program name. In the "too long" case 2 letters and 124 characters
        // make 126 bytes, one more than a 7-bit frame length can express.
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no HOST[:PORT] given"},
        {{"--passphrase", "Ab3xYz9", amp.address()}, "not taken from the command line"},
        {{"--passphrase-file", pf, "--send", "XY 1", amp.address()}, "unknown command \"XY\""},
        {{"--passphrase-file", pf, "--send", "ST " + std::string(124, 'k'), amp.address()}, "too long"},
        {{"--passphrase-file", pf, "--count", "0", amp.address()}, "--count needs"},
        {{"--passphrase-file", pf, "--for", "soon", amp.address()}, "--for needs"},
        {{"--passphrase-file", pf, "--hide", "SPECTRUM", amp.address()}, "--hide needs"},
        {{"--passphrase-file", pf, "--bogus", amp.address()}, "unknown option --bogus"},
        {{"--passphrase-file", pf, "127.0.0.1:99999"}, "as HOST[:PORT]"},
        {{"--passphrase-file", pf, "127.0.0.1:"}, "as HOST[:PORT]"},
        {{"--passphrase-file", pf, amp.address(), "other"}, "one HOST[:PORT] only"},
        {{"--passphrase-file", dir.file("missing"), amp.address()}, "cannot open the passphrase file"},
        {{amp.address()}, "no passphrase: give --passphrase-file FILE"},  // standard input is no terminal
        {{"--passphrase-file"}, "--passphrase-file needs a file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{kRemote};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = RunProcess(argv, 20000);
        EXPECT_EQ(r.exitStatus, 2) << c.message << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    // The fixture's amplifier listens but is never told to serve, so a connection from any of the
    // runs above would still be waiting here.
    EXPECT_FALSE(amp.pendingConnection());
    const auto help = RunProcess({kRemote, "--help"}, 20000);
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.output.find("--passphrase-file FILE"), std::string::npos);
}

TEST_F(RemoteClient, InteractiveCommandsOneALineUntilQuit) {
    std::vector<Bytes> frames;
    bool authenticated = false;
    amp.serve([&](Peer& peer) {
        authenticated = peer.upgradeAndAuthenticate("Ab3xYz9");
        peer.send(StatusFrame());
        while (auto f = peer.readFrame()) frames.push_back(*f);
    });
    // The shell's printf expands the doubled backslashes into line ends. "bogus" and the empty
    // line must produce no frame, and the line after "quit" must not be sent, which leaves two
    // frames.
    const std::string script = "printf 'ST KEVOBANK\\nbogus\\n\\nHB\\nquit\\nST KEVORB\\n' | '" + kRemote +
                               "' --interactive --passphrase-file '" + passFile() + "' " + amp.address();
    // The exit status of a pipeline is that of its last command, here the client.
    const auto r = RunProcess({"/bin/sh", "-c", script}, 20000);
    amp.join();
    EXPECT_TRUE(authenticated);
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    ASSERT_EQ(frames.size(), 2u) << r.output;
    EXPECT_EQ(frames[0], Cat({{0x82, 10}, B("STKEVOBANK")}));
    EXPECT_EQ(frames[1].size(), 12u);
    EXPECT_NE(r.output.find("a command is two letters, then a space"), std::string::npos) << r.output;
}

TEST_F(RemoteClient, ForSecondsEndsAQuietSessionWithZero) {
    bool closedByClient = false;
    amp.serve([&](Peer& peer) {
        if (peer.upgradeAndAuthenticate("Ab3xYz9")) {
            peer.send(StatusFrame());
            // Waits up to 10 seconds, far beyond the 0.3 given to --for, so the client is the one
            // that ends the session. Without a correct passphrase the flag stays false.
            closedByClient = peer.waitForClose();
        }
    });
    const auto r = RunProcess({kRemote, "--passphrase-file", passFile(), "--for", "0.3", amp.address()}, 20000);
    amp.join();
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    EXPECT_TRUE(closedByClient);
    EXPECT_NE(r.output.find(kRecordLine), std::string::npos) << r.output;
}

}  // namespace
}  // namespace hfamp
