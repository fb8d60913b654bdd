/*
 * Runs one client session against the amplifier, from the TCP connection to the hang-up. A session
 * goes through fixed stages: connect, WebSocket upgrade, passphrase, queued commands, then a loop
 * that waits on the socket, standard input and the next timer. Bytes from the socket go into the
 * frame reader, and finished frames are printed, counted or handed to the audio receiver, while
 * typed lines and due audio packets go out through the same socket. Steps of the loop return -1 to
 * go on or an exit code to end it. A process-wide stop flag is looked at between waits.
 */
#include "remote_session.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <openssl/rand.h>
#include <random>

namespace hfamp::client {
namespace {

// Shared by the whole process and nowhere set back to false: once a stop is requested, a session
// started later leaves its loop on the first pass.
std::atomic<bool> gStop{false};

// Monotonic time, so setting the wall clock moves no deadline; its zero point is arbitrary and
// only differences mean something. The stamps inside heartbeats come from Now() instead. The
// widening to 64 bits comes before the multiplication, as 3 s is already 3000000000 ns, too much
// for 32 signed bits.
std::int64_t MonoNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int64_t MonoMs() { return MonoNs() / 1000000; }

constexpr std::int64_t kSecondNs = 1000000000;
// The amplifier lets a client go that has sent nothing for 12 s: after
// this long without sending, the session sends a heartbeat of its own.
constexpr std::int64_t kKeepAliveNs = 5 * kSecondNs;

// Sole owner of a descriptor, -1 meaning none. Copying is off because two owners would close the
// same number twice, the second time perhaps hitting a descriptor opened in between.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands ownership to the caller: the destructor then finds -1 and closes nothing. Connect uses
    // it to let the socket outlive its local owner.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is held before taking the new descriptor, so passing the one already held would
    // leave a closed number behind.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the one before the port: "::1" and "8080" give "[::1]:8080", while "amp" gives "amp:8080".
std::string HostForHeader(const std::string& host, const std::string& port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// Connects to the first address that answers within the time-out.
int Connect(const SessionOptions& o, std::string* error) {
    // Both address families are accepted; naming the socket type keeps the resolver from listing
    // the same address once per type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &list);
    if (rc != 0) {
        *error = "cannot resolve " + o.host + ": " + ::gai_strerror(rc);
        return -1;
    }
    // Holds the reason of the latest failure only; with several addresses, the final message tells
    // why the last one failed.
    std::string last = "no address";
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking so that connect returns at once and poll can bound the wait. The owner
        // lives for one turn of the loop, so each `continue` below also closes the socket of the
        // failed address.
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.get() < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = std::strerror(errno);
                continue;
            }
            // The time-out counts per address: with three addresses that do not answer, the whole
            // call can take three times connectTimeoutMs.
            pollfd p{fd.get(), POLLOUT, 0};
            int n;
            do n = ::poll(&p, 1, o.connectTimeoutMs);
            while (n < 0 && errno == EINTR && !gStop.load());
            if (n <= 0) {
                last = n == 0 ? "timed out" : std::strerror(errno);
                continue;
            }
            // A failed connection makes the socket writable too, so POLLOUT alone proves nothing;
            // SO_ERROR holds the real outcome, 0 for connected.
            int soErr = 0;
            socklen_t len = sizeof soErr;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
            if (soErr != 0) {
                last = std::strerror(soErr);
                continue;
            }
        }
        // Back to blocking mode, because SendAll does not wait for room in the socket buffer and
        // would take EAGAIN for a failure.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        // A peer that stops reading must not hang us for ever on a write.
        timeval tv{12, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::freeaddrinfo(list);
        return fd.release();
    }
    ::freeaddrinfo(list);
    *error = "cannot connect to " + HostForHeader(o.host, o.port) + ": " + last;
    return -1;
}

// One send may take only part of the bytes, hence the loop. The socket has a send time-out from
// Connect, so a peer that stops reading ends up here as an error and not as an endless wait. After
// a failure part of a frame may already be out, so the connection cannot be used for further
// frames.
bool SendAll(int fd, const Bytes& bytes, std::string* error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the process before the WAV file is finished.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = std::string("write to the server failed: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// RAND_bytes returns 1 on success; on anything else the four bytes are drawn from the system's
// random device instead, so a key comes back either way.
std::array<std::uint8_t, 4> MaskKey() {
    std::array<std::uint8_t, 4> key{};
    if (RAND_bytes(key.data(), 4) != 1) {
        std::random_device rd;
        for (auto& b : key) b = static_cast<std::uint8_t>(rd());
    }
    return key;
}

bool Hidden(const SessionOptions& o, const std::string& type) {
    return std::find(o.hidden.begin(), o.hidden.end(), type) != o.hidden.end();
}

// Good for a single run: the constructor moves the audio source and sink out of the options, and
// connected() empties the passphrase. Invariant: receiver_ exists exactly when audioStats_ is
// true, which printAudioStats relies on when it dereferences the pointer.
class Session {
public:
    Session(SessionOptions& o, std::FILE* out, std::FILE* err) : o_(o), out_(out), err_(err) {
        // Must be worked out before the moves below, which take the contents of both options. A
        // receiver is made even when only audio input was asked for, as its counters feed the
        // statistics line.
        audioStats_ = o_.audioOut || o_.audioIn;
        if (audioStats_) receiver_ = std::make_unique<AudioReceiver>(std::move(o_.audioOut));
        if (o_.audioIn) sender_ = std::make_unique<AudioSender>(std::move(o_.audioIn), o_.audioLoop);
    }

    int run() {
        int rc = connected();
        // The WAV file is finished on every way out, a failure included.
        if (receiver_) {
            // A WAV file that cannot be finished turns a good exit code into a failure, but a code
            // that already reports a failure is kept.
            std::string error;
            if (!receiver_->close(&error)) {
                std::fprintf(err_, "hfamp-remote: %s\n", error.c_str());
                if (rc == kExitOk) rc = kExitConnection;
            }
            if (audioStats_)
                std::fprintf(err_, "hfamp-remote: audio received %ld packets (%ld decode errors), sent %ld\n",
                             receiver_->packets(), receiver_->errors(), sender_ ? sender_->packets() : 0L);
        }
        return rc;
    }

private:
    // The order matters: the decoder is checked before any network traffic, and the passphrase
    // goes out before the queued commands, since the server reads it as the first frame. Frames
    // that arrive while the commands go out wait in the socket or the reader until loop() starts.
    int connected() {
        std::string error;
        if (receiver_ && !receiver_->ok()) return fail("cannot create the Opus decoder");
        const int fd = Connect(o_, &error);
        if (fd < 0) return fail(error);
        sock_.reset(fd);
        if (!handshake(&error)) return fail(error);
        std::fprintf(err_, "hfamp-remote: connected to %s\n", HostForHeader(o_.host, o_.port).c_str());

        // The passphrase is the first text frame; the amplifier answers a
        // wrong one by closing the connection without a word.
        const Bytes pass = TextFrame(o_.passphrase, MaskKey());
        std::fill(o_.passphrase.begin(), o_.passphrase.end(), '\0');
        o_.passphrase.clear();
        if (!SendAll(sock_.get(), pass, &error)) return fail(error);
        lastSentNs_ = MonoNs();
        for (const Command& c : o_.sends)
            if (!send(c, &error)) return fail(error);
        const int rc = loop();
        // Only an orderly end gets the polite hang-up; after an error there may be no working
        // connection left to close gently.
        if (rc == kExitOk) hangUp();
        return rc;
    }

    // Prints the reason and yields the exit code in one go, so callers can write `return
    // fail(...)`. The code is not negative, so every `rc >= 0` test in the loop ends the session.
    int fail(const std::string& why) {
        std::fprintf(err_, "hfamp-remote: %s\n", why.c_str());
        return kExitConnection;
    }

    // Collects the answer until its blank line, then splits the buffer there. With the blank line
    // at offset 120 and 130 bytes received, the first 124 are the answer head and the other 6
    // already belong to frames. Those must go to the reader, because the socket will not deliver
    // them again.
    bool handshake(std::string* error) {
        const std::string key = MakeWebSocketKey();
        const std::string request = HandshakeRequest(HostForHeader(o_.host, o_.port), key);
        if (!SendAll(sock_.get(), Bytes(request.begin(), request.end()), error)) return false;
        std::string head;
        const std::int64_t end = MonoMs() + o_.handshakeTimeoutMs;
        while (true) {
            // Looked for before the size check below, so a complete head passes even if frames
            // behind it push the buffer over the limit. As reads add up to 1024 bytes, the buffer
            // can reach 5120 before the limit strikes.
            const std::size_t blank = head.find("\r\n\r\n");
            if (blank != std::string::npos) {
                const std::string why = CheckHandshakeAnswer(std::string_view(head).substr(0, blank + 4), key);
                if (!why.empty()) {
                    *error = why;
                    return false;
                }
                // Frames that came with the answer.
                reader_.feed(reinterpret_cast<const std::uint8_t*>(head.data()) + blank + 4, head.size() - blank - 4);
                return true;
            }
            if (head.size() > kMaxAnswerHead) {
                *error = "the answer to the upgrade request has no end";
                return false;
            }
            const std::int64_t left = end - MonoMs();
            if (gStop.load()) {
                *error = "interrupted during the handshake";
                return false;
            }
            if (left <= 0) {
                *error = "no answer to the upgrade request";
                return false;
            }
            pollfd p{sock_.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            // A time-out is not reported here: the next turn finds no time left and gives the
            // error.
            if (n <= 0) continue;
            char buf[1024];
            const ssize_t got = ::recv(sock_.get(), buf, sizeof buf, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                *error = std::string("read error during the handshake: ") + std::strerror(errno);
                return false;
            }
            if (got == 0) {
                *error = "the server closed the connection during the handshake";
                return false;
            }
            head.append(buf, static_cast<std::size_t>(got));
        }
    }

    // Stamps, sends and echoes one command, whether queued or typed. An empty frame is
    // CommandFrame's sign that the text does not fit. If the connection breaks before a single
    // frame has arrived, the message points to the passphrase, as a refused one looks just like
    // that; later on the plain write error stands.
    bool send(const Command& c, std::string* error) {
        const Bytes frame = CommandFrame(c, Now());
        if (frame.empty()) {
            *error = "command too long for one frame: " + c.text;
            return false;
        }
        if (!SendAll(sock_.get(), frame, error)) {
            if ((errno == EPIPE || errno == ECONNRESET) && frames_ == 0)
                *error = "the server closed the connection before sending anything (wrong passphrase?)";
            return false;
        }
        lastSentNs_ = MonoNs();
        // Audio settings are noted only after the frame has gone out, so a failed send leaves
        // audio_ as it was. pumpAudio takes the packet length and coding from there.
        if (c.type == "CF")
            if (const auto s = ParseAudioSettings(c.data)) audio_.sent(*s);
        std::fprintf(out_, "sent %s\n", c.text.c_str());
        std::fflush(out_);
        return true;
    }

    // Returns -1 to go on, else the exit code.
    int handleFrames() {
        Frame f;
        std::string error;
        // One read can bring several frames, so this goes on until the reader asks for more bytes;
        // stopping after one would leave the rest waiting for the next network traffic.
        while (true) {
            switch (reader_.next(&f, &error)) {
                case FrameReader::Result::NeedMore: return -1;
                case FrameReader::Result::Error: return fail("bad frame from the server: " + error);
                case FrameReader::Result::Frame: break;
            }
            ++frames_;
            if (f.type == "CF" && f.data.size() == 18) {
                if (const auto s = ParseAudioSettings(f.data)) audio_.echoed(*s);
            } else if (f.type == "SO" && receiver_) {
                if (!receiver_->onPacket(f, &audio_, &error)) return fail(error);
            }
            // The audio statistics line stands for the packets.
            const bool hideAudio = audioStats_ && f.type == "SO";
            // answersKeepAlive comes last on purpose: it forgets the heartbeat it matches, and the
            // tests before it spare that step for frames that are not printed anyway.
            if (!hideAudio && !Hidden(o_, f.type) && !answersKeepAlive(f)) {
                // No length is checked here: DecodeStatusRecord reads kStatusRecordSize bytes, so
                // this relies on the reader having refused an "ST" frame of any other length.
                const std::string line = f.type == "ST" ? FormatStatusLine(DecodeStatusRecord(f.data.data()))
                                                        : FormatFrameLine(f, Now());
                std::fprintf(out_, "%s\n", line.c_str());
                std::fflush(out_);
            }
            // Tested after printing, so the last record asked for is still shown: with a count of
            // 3, the third "ST" frame ends the session. A count of 0 means no limit, and records_
            // then stays at 0.
            if (f.type == "ST" && o_.count > 0 && ++records_ >= o_.count) return kExitOk;
        }
    }

    // Returns -1 to go on, else the exit code.
    int handleInput() {
        char buf[1024];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN ? -1 : kExitOk;
        // End of input ends the session successfully. A last line without a line feed is still
        // carried out first.
        if (n == 0) {
            if (!input_.empty()) {
                const int rc = inputLine(input_);
                input_.clear();
                if (rc >= 0) return rc;
            }
            return kExitOk;  // end of the commands
        }
        input_.append(buf, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = input_.find('\n')) != std::string::npos) {
            const std::string line = input_.substr(0, eol);
            input_.erase(0, eol + 1);
            const int rc = inputLine(line);
            if (rc >= 0) return rc;
        }
        // Complete lines are gone by now, so only an unfinished line can be this long. What
        // follows of it up to the next line feed is then taken as a new line.
        if (input_.size() > 4096) {
            std::fprintf(err_, "hfamp-remote: input line too long, dropped\n");
            input_.clear();
        }
        return -1;
    }

    // Works on its own copy, which it trims. A line that does not parse is reported and the
    // session goes on, so a typing error costs nothing; only a failed send or "quit" and "exit"
    // end it.
    int inputLine(std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos) return -1;
        line.erase(0, first);
        if (line == "quit" || line == "exit") return kExitOk;
        std::string error;
        const auto c = ParseCommand(line, &error);
        if (!c) {
            std::fprintf(err_, "hfamp-remote: %s\n", error.c_str());
            return -1;
        }
        if (!send(*c, &error)) return fail(error);
        return -1;
    }

    // Sends a heartbeat once nothing has gone out for kKeepAliveNs. Returns
    // -1 to go on, else the exit code.
    int keepAlive(std::int64_t now) {
        // Any outgoing frame puts the heartbeat off, because send() and pumpAudio() also set
        // lastSentNs_. While audio is being sent, none is needed.
        if (now - lastSentNs_ < kKeepAliveNs) return -1;
        const TimeOfDay stamp = Now();
        std::string error;
        if (!SendAll(sock_.get(), CommandFrame(Command{"HB", {}, "HB"}, stamp), &error)) return fail(error);
        lastSentNs_ = now;
        // Its answer is known by the 8 bytes it echoes; a few are kept in
        // case answers come late.
        keepAlives_.push_back(stamp);
        // Bounds the list when answers never come; an answer to a heartbeat dropped from it would
        // be printed like any other.
        if (keepAlives_.size() > 8) keepAlives_.pop_front();
        return -1;
    }

    // The answer to one of our own heartbeats: not printed (the one a
    // command asked for is).
    bool answersKeepAlive(const Frame& f) {
        // The data is two 8-byte times, and the client's own comes second: seconds at offset 8,
        // microseconds at 12, high byte first. Bytes 00 00 01 02 read as 258. Both values must
        // match, and the stamp is then removed so that it hides one answer only.
        if (f.type != "HB" || f.data.size() != 16) return false;
        const auto be32 = [&f](std::size_t at) {
            return std::uint32_t{f.data[at]} << 24 | std::uint32_t{f.data[at + 1]} << 16 |
                   std::uint32_t{f.data[at + 2]} << 8 | f.data[at + 3];
        };
        for (auto it = keepAlives_.begin(); it != keepAlives_.end(); ++it) {
            if (it->seconds == be32(8) && it->micros == be32(12)) {
                keepAlives_.erase(it);
                return true;
            }
        }
        return false;
    }

    int loop() {
        const std::int64_t start = MonoNs();
        // -1 stands for no time limit.
        const std::int64_t deadline = o_.forSeconds > 0 ? start + static_cast<std::int64_t>(o_.forSeconds * 1e9) : -1;
        statsDue_ = start + kSecondNs;
        // Without a "CF" the packets we send follow the amplifier's own; a
        // second without any, and the unit's defaults are taken.
        audioWaitUntil_ = start + kSecondNs;
        // These bytes have already left the socket, so poll would not report them; without this
        // call they would sit until the server sent something more.
        int rc = handleFrames();  // what came with the handshake answer
        if (rc >= 0) return rc;
        bool inputOpen = o_.interactive;
        while (true) {
            if (gStop.load()) return kExitOk;
            std::int64_t now = MonoNs();
            if (deadline >= 0 && now >= deadline) return kExitOk;
            rc = pumpAudio(now);
            if (rc >= 0) return rc;
            rc = keepAlive(now);
            if (rc >= 0) return rc;
            printAudioStats(now);
            // The earliest of all pending times becomes the wait's limit. With no deadline, a
            // heartbeat due at 5 s and statistics at 1 s, wake goes from -1 to 5 s and then to 1
            // s.
            std::int64_t wake = deadline;
            const auto earliest = [&wake](std::int64_t t) {
                if (t >= 0 && (wake < 0 || t < wake)) wake = t;
            };
            earliest(lastSentNs_ + kKeepAliveNs);
            if (audioStats_) earliest(statsDue_);
            if (sender_ && !senderDone_) earliest(schedule_.started() ? schedule_.nextDueNs() : audioWaitUntil_);
            timespec ts{};
            if (wake >= 0) {
                // A time already past gives 0, so ppoll only looks and returns. Otherwise 1.25 s
                // splits into 1 s and 250000000 ns; the nanosecond form keeps audio packets from
                // being rounded to whole milliseconds.
                const std::int64_t left = std::max<std::int64_t>(0, wake - now);
                ts.tv_sec = static_cast<time_t>(left / kSecondNs);
                ts.tv_nsec = static_cast<long>(left % kSecondNs);
            }
            pollfd p[2] = {{sock_.get(), POLLIN, 0}, {0, POLLIN, 0}};
            const int n = ::ppoll(p, inputOpen ? 2 : 1, wake >= 0 ? &ts : nullptr, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(std::string("poll failed: ") + std::strerror(errno));
            }
            // A timer ran out: the work that is due gets done at the top of the next turn.
            if (n == 0) continue;
            // Hang-ups and errors are read as well, since recv then tells which it is: 0 for a
            // close, -1 with errno for a fault.
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                std::uint8_t buf[16384];
                const ssize_t got = ::recv(sock_.get(), buf, sizeof buf, 0);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    // A server that closes with our bytes unread resets the connection.
                    if (errno == ECONNRESET) return closed();
                    return fail(std::string("read error: ") + std::strerror(errno));
                }
                if (got == 0) return closed();
                reader_.feed(buf, static_cast<std::size_t>(got));
                rc = handleFrames();
                if (rc >= 0) return rc;
            }
            if (inputOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                rc = handleInput();
                if (rc >= 0) return rc;
            }
        }
    }

    // Sends the packets that are due. Returns -1 to go on, else the exit code.
    int pumpAudio(std::int64_t now) {
        if (!sender_ || senderDone_) return -1;
        if (!schedule_.started()) {
            if (!audio_.tx().known) {
                // The format is not known yet, so nothing is sent until a "CF" or the amplifier's
                // own audio settles it, or this wait runs out.
                if (now < audioWaitUntil_) return -1;
                audio_.inferred(true, kDefaultPacketFrames);
                std::fprintf(err_, "hfamp-remote: no CF sent and no audio received: sending 10 ms Opus packets at "
                                   "%d bit/s, the unit's defaults\n", kDefaultBitrate);
            } else if (!audio_.saidCf()) {
                std::fprintf(err_, "hfamp-remote: no CF sent: sending %d-frame %s packets, as the amplifier's own\n",
                             audio_.tx().frames, audio_.tx().opus ? "Opus" : "raw PCM");
            }
            std::fprintf(err_, "hfamp-remote: sending %s\n", sender_->source().describe().c_str());
            schedule_.start(now, audio_.tx().frames);
        }
        const AudioDirection& tx = audio_.tx();
        if (tx.frames <= 0) return stopSending("client audio packets of " + std::to_string(tx.frames) +
                                               " frames cannot be sent (set their length with CF)");
        // Repeated on every call because a "CF" typed during the session can change the packet
        // length.
        schedule_.setFrames(tx.frames);
        // Comes before the sending loop, so that after a long stall the overdue packets do not all
        // go out in one burst.
        if (schedule_.catchUp(now))
            std::fprintf(err_, "hfamp-remote: audio sending fell behind by more than %lld ms; going on from now\n",
                         static_cast<long long>(PacketSchedule::kLateLimitNs / 1000000));
        // `now` stays fixed in here, so the loop sends what was due on entry and then returns to
        // the socket and the input.
        while (schedule_.due(now)) {
            Bytes frame;
            std::string error;
            switch (sender_->next(tx, audio_.txBitrate(), &frame, &txPcm_, &error)) {
                case AudioSender::Result::Error: return stopSending(error);
                case AudioSender::Result::End: {
                    std::string padded;
                    if (sender_->paddedFrames() > 0)
                        padded = ", the last one filled with " + std::to_string(sender_->paddedFrames()) +
                                 " frames of silence";
                    std::fprintf(err_, "hfamp-remote: end of %s: %ld packets sent%s\n",
                                 sender_->source().describe().c_str(), sender_->packets(), padded.c_str());
                    senderDone_ = true;
                    return -1;
                }
                case AudioSender::Result::Frame: break;
            }
            warnAudioSize(tx, frame.size() - 6);
            if (!SendAll(sock_.get(), frame, &error)) return fail(error);
            lastSentNs_ = now;
            schedule_.sent();
            ++secondTx_;
            txLevel_.add(txPcm_.data(), txPcm_.size());
        }
        return -1;
    }

    // Ends the sending only: -1 keeps the session going, so status records and received audio
    // still come in.
    int stopSending(const std::string& why) {
        std::fprintf(err_, "hfamp-remote: %s; no more audio is sent\n", why.c_str());
        senderDone_ = true;
        return -1;
    }

    // What the amplifier would drop, said once.
    void warnAudioSize(const AudioDirection& tx, std::size_t bytes) {
        if (bytes > kMaxSentAudioBytes && !warnedBytes_) {
            warnedBytes_ = true;
            std::fprintf(err_, "hfamp-remote: audio packets of %zu bytes do not fit the amplifier's 1024-byte frame "
                               "buffer and are dropped there (raw PCM takes at most 5 ms packets)\n", bytes);
        }
        if (tx.frames > kMaxPlayFrames && !warnedFrames_) {
            warnedFrames_ = true;
            std::fprintf(err_, "hfamp-remote: audio packets of %d frames do not fit the amplifier's playback ring "
                               "(at most %d, 20 ms)\n", tx.frames, kMaxPlayFrames);
        }
    }

    // One line a second while audio is on.
    void printAudioStats(std::int64_t now) {
        if (!audioStats_ || now < statsDue_) return;
        // Stepping from the due time, not from now, keeps the lines a second apart without drift:
        // due at 3.0 s and called at 3.2 s, the next is at 4.0 s. If that is past too, as when
        // called at 5.5 s, counting starts afresh with 6.5 s.
        statsDue_ += kSecondNs;
        if (statsDue_ <= now) statsDue_ = now + kSecondNs;
        AudioReceiver& r = *receiver_;
        const char* coding = r.secondPackets == 0 ? "" : r.lastOpus ? " opus" : " pcm";
        std::fprintf(out_, "audio rx=%ld%s errors=%ld level=%s tx=%ld level=%s\n", r.secondPackets, coding,
                     r.secondErrors, LevelText(r.secondLevel).c_str(), secondTx_, LevelText(txLevel_).c_str());
        std::fflush(out_);
        r.secondPackets = r.secondErrors = 0;
        r.secondLevel.reset();
        secondTx_ = 0;
        txLevel_.reset();
    }

    // Closing with unread bytes would reset the connection, and the server
    // could lose the last commands: say we are done, then read until the
    // server closes too (or a second has passed).
    void hangUp() {
        ::shutdown(sock_.get(), SHUT_WR);
        const std::int64_t end = MonoMs() + 1000;
        std::uint8_t buf[16384];
        while (true) {
            const std::int64_t left = end - MonoMs();
            if (left <= 0) return;
            pollfd p{sock_.get(), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const ssize_t got = ::recv(sock_.get(), buf, sizeof buf, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
        }
    }

    // A close by the server counts as a failure at any point, even between two frames; the
    // successful ends are all on the client's side. What is left in the reader decides the
    // message.
    int closed() {
        if (reader_.pending() > 0) {
            if (reader_.expected() > 0)
                return fail("the server closed the connection in the middle of a frame (" +
                            std::to_string(reader_.pending()) + " of " + std::to_string(reader_.expected()) + " bytes)");
            return fail("the server closed the connection in the middle of a frame header");
        }
        if (frames_ == 0) return fail("the server closed the connection before sending anything (wrong passphrase?)");
        return fail("the server closed the connection");
    }

    // A reference to the caller's options, which the session changes, so they cannot serve for a
    // second run.
    SessionOptions& o_;
    std::FILE* out_;
    std::FILE* err_;
    Fd sock_;
    FrameReader reader_;
    std::string input_;
    long records_ = 0;
    // Complete frames of any type; still 0 when the connection ends suggests a refused passphrase.
    long frames_ = 0;
    std::int64_t lastSentNs_ = 0;          // the last frame that went out
    std::deque<TimeOfDay> keepAlives_;     // stamps of our own heartbeats not yet answered

    bool audioStats_ = false;
    std::unique_ptr<AudioReceiver> receiver_;
    std::unique_ptr<AudioSender> sender_;
    AudioSessionState audio_;
    PacketSchedule schedule_;
    std::int64_t statsDue_ = 0;
    std::int64_t audioWaitUntil_ = 0;
    bool senderDone_ = false;
    bool warnedBytes_ = false, warnedFrames_ = false;
    // The samples of the packet just built, kept for the level meter and reused from one packet to
    // the next.
    std::vector<std::int16_t> txPcm_;
    long secondTx_ = 0;
    LevelMeter txLevel_;
};

}  // namespace

int RunSession(SessionOptions& options, std::FILE* out, std::FILE* err) {
    Session s(options, out, err);
    return s.run();
}

// Sets the flag and no more. A wait in progress notices it only once it returns, which for poll
// happens when a signal interrupts it.
void RequestStop() { gStop.store(true); }

namespace {

// The passphrase has to fit one text frame with a 7-bit length. The limit counts bytes, not
// characters: 125 pass, 126 do not, and an accented letter in UTF-8 takes two or more.
bool CheckPassphraseLength(const std::string& passphrase, std::string* error) {
    if (passphrase.size() <= kMaxShortPayload) return true;
    *error = "the passphrase is longer than " + std::to_string(kMaxShortPayload) + " bytes";
    return false;
}

}  // namespace

bool ReadPassphraseFile(const std::string& path, std::string* passphrase, std::string* error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = "cannot open the passphrase file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[512];
    // Only the first line counts, so reading stops at a line feed, or soon after 4096 bytes in a
    // file that has none. A file holding "abc\r\nmore" yields "abc".
    while (text.find('\n') == std::string::npos && text.size() <= 4096) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = "cannot read the passphrase file " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t eol = text.find('\n');
    if (eol != std::string::npos) text.resize(eol);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::fill(buf, buf + sizeof buf, '\0');
    *passphrase = std::move(text);
    return CheckPassphraseLength(*passphrase, error);
}

bool ReadPassphraseFromTerminal(int fd, int promptFd, std::string* passphrase, std::string* error) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        *error = std::string("cannot set up the terminal: ") + std::strerror(errno);
        return false;
    }
    // Echo goes off, but line mode stays on, so the terminal itself still handles backspace. From
    // here on each path must reach the restoring call below, which is why the read loop breaks out
    // and does not return.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        *error = std::string("cannot turn the terminal's echo off: ") + std::strerror(errno);
        return false;
    }
    static const char kPrompt[] = "Passphrase: ";
    if (::write(promptFd, kPrompt, sizeof kPrompt - 1) < 0) {
        // The prompt is a courtesy; the line is read all the same.
    }
    std::string line;
    bool ok = true;
    while (true) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        // An interrupted read is taken up again unless a stop was requested. That works only if
        // the signal's handler was installed without SA_RESTART; otherwise the system resumes the
        // read by itself.
        if (n < 0 && errno == EINTR && !gStop.load()) continue;
        if (n < 0) {
            *error = gStop.load() ? std::string("interrupted") : std::string("cannot read the terminal: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0 || c == '\n') break;
        // Characters beyond the limit are still read, so that they do not end up as input for
        // whatever reads the terminal next, but are not stored. The length check refuses such a
        // line anyway.
        if (line.size() <= 4096) line.push_back(c);
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either, so the cursor is still on the prompt's line.
    if (::write(promptFd, "\n", 1) < 0) {
        // As above.
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *passphrase = std::move(line);
    return ok && CheckPassphraseLength(*passphrase, error);
}

}  // namespace hfamp::client
