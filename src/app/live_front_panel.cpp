/*
 * Runs a small HTTP server on loopback through which a browser watches the simulated unit's
 * display, presses its keys and changes its world. Request handlers run on the server's threads
 * and call the world directly, while a capture thread copies the display on a steady beat and
 * publishes each changed picture as a PNG. The two sides meet in the newest frame, the key hold
 * times, the time of the last frame request and the stop flag, all guarded by lock_, which is not
 * held during calls into the world. start() binds the port before it launches either thread, and
 * stop() joins both before it drops the server.
 */
#include "app/live_front_panel.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "app/sim_world.h"
#include "core/clock.h"
#include "platform/platform.h"
#include "platform/sim/sim_platform.h"
#include "ui/png_snapshot.h"

namespace hfamp {
namespace {

// The page, made from live_front_panel.html at build time.
constexpr const char kPage[] =
#include "live_front_panel_page.inc"
    ;

// Only its presence is tested, so the value does not matter.
constexpr const char* kPanelHeader = "X-Hfamp-Panel";
// A page that asked for a frame within this time is still watching.
constexpr std::int64_t kViewerGoneMs = 3000;
// zlib's fastest level: a frame is sent once, over loopback.
constexpr int kPngLevel = 1;

// Accepts text only when all of it is one finite number: "12x", "", "nan" and "1e999" fail. out is
// written even then, so use it only after a true result.
bool ParseDouble(const std::string& text, double& out) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end != text.c_str() && *end == '\0' && std::isfinite(out);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminator need 7 bytes. The test above leaves only values
            // from 0 to 31 here, so c cannot be negative and print as more digits.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Returns nothing, so that a handler can leave with "return Refuse(...)" in one statement.
void Refuse(httplib::Response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

}  // namespace

LiveFrontPanel::LiveFrontPanel(SimWorld& world) : world_(world) {}

// Destroying a std::thread that is still joinable ends the program, so both must be joined before
// the members go. This also works when start() was not called or failed: there is no server and no
// thread to join.
LiveFrontPanel::~LiveFrontPanel() { stop(); }

bool LiveFrontPanel::start(int port, std::string* error) {
    server_ = std::make_unique<httplib::Server>();
    // The library's default, SO_REUSEPORT, lets a second simulator share the
    // port and take half the page's requests; a busy port must be refused.
    server_->set_socket_options([](int sock) {
        // SO_REUSEADDR still lets a restarted simulator bind while old connections on the port
        // linger in TIME_WAIT.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The handlers must be in place before the listen thread can take a request.
    routes();
    // Only this machine: the page controls the simulated unit.
    if (port == 0) {
        // The system picks a free port, and port() then reports it.
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    // port_ may be -1 here, so the message names the port that was asked for. The server is
    // dropped and port_ goes back to 0, which leaves stop() nothing to do.
    if (port_ <= 0) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        server_.reset();
        port_ = 0;
        return false;
    }
    listenThread_ = std::thread([this] { server_->listen_after_bind(); });
    captureThread_ = std::thread([this] { captureLoop(); });
    return true;
}

// May be called again after it has finished. stopping_ is not cleared afterwards, so one object
// serves one run.
void LiveFrontPanel::stop() {
    {
        // Set under the lock so that a thread between testing stopping_ and going to sleep cannot
        // miss the notify.
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    // Wakes the capture loop and the /frame requests that are waiting; otherwise the join below
    // could last until their timeout.
    changed_.notify_all();
    if (server_) server_->stop();
    if (listenThread_.joinable()) listenThread_.join();
    if (captureThread_.joinable()) captureThread_.join();
    // Both threads have ended, so keyHeldMs_ can be read without the lock. Keys still held are let
    // go, or the world would keep them pressed after the panel is gone.
    for (int k = 1; k <= 6; ++k) {
        if (keyHeldMs_[static_cast<std::size_t>(k - 1)] != 0) pressKey(k, false);
    }
    server_.reset();
}

void LiveFrontPanel::routes() {
    httplib::Server& s = *server_;
    // Runs before a route is chosen, so a refused request does not reach its handler. A browser's
    // preflight OPTIONS request does not carry the header itself and gets the 403 too.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET" && !req.has_header(kPanelHeader)) {
            Refuse(res, 403, "changes need the header X-Hfamp-Panel");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // The array's size includes the terminating NUL, which is not part of the page.
        res.set_content(kPage, sizeof kPage - 1, "text/html; charset=utf-8");
    });

    s.Get("/frame", [this](const httplib::Request& req, httplib::Response& res) {
        // A missing or unreadable number counts as 0. Frames are numbered from 1, so 0 asks for
        // whatever picture there is.
        std::uint64_t after = 0;
        if (req.has_param("after")) after = std::strtoull(req.get_param_value("after").c_str(), nullptr, 10);
        // The shared pointer keeps this picture alive while it is sent, even if the capture loop
        // publishes a newer one meanwhile. It is null until the first capture.
        const std::shared_ptr<const Frame> f = waitForFrame(after, 1000);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame", std::to_string(f ? f->number : 0));
        // After a timeout the same frame comes back: with after=7 and frame 7 still the newest,
        // the answer is 204 with X-Frame 7. The test is for a different number, not a higher one,
        // so a page that asks with after=500 when the newest is 3 gets frame 3 at once.
        if (!f || f->number == after) {
            res.status = 204;
            return;
        }
        res.set_content(f->png, "image/png");
    });

    // The pattern admits only 1 to 6, which is what keeps the array index in pressKey() in range.
    s.Post(R"(/key/([1-6])/(down|up))", [this](const httplib::Request& req, httplib::Response& res) {
        pressKey(req.matches[1].str()[0] - '0', req.matches[2].str() == "down");
        res.set_content("ok\n", "text/plain");
    });

    s.Get("/world", [this](const httplib::Request&, httplib::Response& res) {
        const WorldControls c = world_.controls();
        const WorldReadings r = world_.readings();
        // Only numbers and booleans go into the fixed buffer. The load is free text, so it is
        // escaped and joined on separately.
        char numbers[512];
        std::snprintf(numbers, sizeof numbers,
                      "\"drive\":%.2f,\"transmit\":%s,\"frequency\":%u,\"ambient\":%.1f,"
                      "\"transmitting\":%s,\"inputW\":%.2f,\"forwardW\":%.2f,\"reflectedW\":%.2f,"
                      "\"swr\":%.2f,\"currentA\":%.2f,\"heatsinkC\":%.1f,\"boardC\":%.1f",
                      c.driveWatts, c.transmit ? "true" : "false", c.radioFrequencyHz, c.ambientC,
                      r.transmitting ? "true" : "false", r.inputW, r.forwardW, r.reflectedW, r.swr, r.currentA,
                      r.heatsinkC, r.boardC);
        res.set_header("Cache-Control", "no-store");
        res.set_content("{\"load\":" + JsonString(c.load) + "," + numbers + "}", "application/json");
    });

    s.Post("/world", [this](const httplib::Request& req, httplib::Response& res) {
        double n = 0;
        // Every field is checked before any is applied.
        if (req.has_param("drive") && (!ParseDouble(req.get_param_value("drive"), n) || n < 0 || n > 200))
            return Refuse(res, 400, "drive: watts from 0 to 200");
        if (req.has_param("frequency") &&
            (!ParseDouble(req.get_param_value("frequency"), n) || n < 100000 || n > 60000000))
            return Refuse(res, 400, "frequency: Hz from 100000 to 60000000");
        if (req.has_param("ambient") && (!ParseDouble(req.get_param_value("ambient"), n) || n < -40 || n > 80))
            return Refuse(res, 400, "ambient: degrees C from -40 to 80");
        if (req.has_param("transmit")) {
            const std::string t = req.get_param_value("transmit");
            if (t != "0" && t != "1") return Refuse(res, 400, "transmit: 0 or 1");
        }
        std::uint8_t trip = 0;
        if (req.has_param("trip")) {
            const std::string t = req.get_param_value("trip");
            // Each name maps to one bit. 0 stands for an unknown name here, and below for a
            // request without this field.
            trip = t == "current" ? 0x01 : t == "reflected" ? 0x02 : t == "forward" ? 0x04 : t == "input" ? 0x20 : 0;
            if (!trip) return Refuse(res, 400, "trip: current, reflected, forward or input");
        }
        if (req.has_param("board") && !SimWorld::IsBoardFault(req.get_param_value("board")))
            return Refuse(res, 400, "board: silent, garbage, refuse-?, refuse-!, refuse-&, reset or normal");
        if (req.has_param("trx") && !SimWorld::IsTransceiverFault(req.get_param_value("trx")))
            return Refuse(res, 400, "trx: silent or normal");
        if (req.has_param("ft817") && !SimWorld::IsFt817Fault(req.get_param_value("ft817")))
            return Refuse(res, 400, "ft817: nonbcd or normal");
        // setLoad() checks and applies in one call, so it comes last among the checks: once it has
        // succeeded, nothing after it can refuse the request.
        if (req.has_param("load") && !world_.setLoad(req.get_param_value("load")))
            return Refuse(res, 400, "load: 50, 12.5, 200, 25-j50, dipole, or R+jX / R-jX in ohms");
        // The number is parsed again because n holds whichever field was checked last.
        if (req.has_param("drive") && ParseDouble(req.get_param_value("drive"), n)) world_.setDrive(n);
        // Rounded to whole Hz, so 7074000.6 becomes 7074001; the upper limit of 60000000 fits in
        // 32 bits.
        if (req.has_param("frequency") && ParseDouble(req.get_param_value("frequency"), n))
            world_.setRadioFrequency(static_cast<std::uint32_t>(std::lround(n)));
        if (req.has_param("ambient") && ParseDouble(req.get_param_value("ambient"), n)) world_.setAmbient(n);
        if (req.has_param("transmit")) world_.setTransmit(req.get_param_value("transmit") == "1");
        if (trip) {
            std::fprintf(stderr, "hfamp-sim: the board's %s protection trips (live front panel)\n",
                         req.get_param_value("trip").c_str());
            world_.tripProtection(trip);
        }
        if (req.has_param("board")) {
            const std::string f = req.get_param_value("board");
            std::fprintf(stderr, "hfamp-sim: board line fault: %s (live front panel)\n", f.c_str());
            world_.setBoardFault(f);
        }
        if (req.has_param("trx")) {
            const std::string f = req.get_param_value("trx");
            std::fprintf(stderr, "hfamp-sim: transceiver line fault: %s (live front panel)\n", f.c_str());
            world_.setTransceiverFault(f);
        }
        if (req.has_param("ft817")) {
            const std::string f = req.get_param_value("ft817");
            std::fprintf(stderr, "hfamp-sim: FT-817 line fault: %s (live front panel)\n", f.c_str());
            world_.setFt817Fault(f);
        }
        res.set_content("ok\n", "text/plain");
    });

    s.Post("/clock", [this](const httplib::Request& req, httplib::Response& res) { jumpClock(req, res); });
}

void LiveFrontPanel::jumpClock(const httplib::Request& req, httplib::Response& res) {
    double hours = 0;
    // A year either way is enough to cross any date the unit shows.
    if (!req.has_param("jump") || !ParseDouble(req.get_param_value("jump"), hours) || hours < -8784 ||
        hours > 8784)
        return Refuse(res, 400, "jump: hours from -8784 to 8784");
    SimPlatform& platform = world_.platform();
    // Fractions of an hour count: 1.5 moves the clock by 5400 seconds.
    platform.jumpWallClock(std::llround(hours * 3600));
    // Read back after the jump, so the log and the answer show the time the unit now has.
    const std::time_t now = platform.wallTime();
    std::tm local{};
    // Handlers may run at the same time, and plain localtime() would share one static buffer
    // between them.
    localtime_r(&now, &local);
    char text[32];
    // When strftime returns 0 the buffer's contents are undefined, so it is made an empty string.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) text[0] = '\0';
    std::fprintf(stderr, "hfamp-sim: wall clock jumps %+g h, now %s (live front panel)\n", hours, text);
    res.set_content(std::string(text) + "\n", "text/plain");
}

// Turns the page's repeated requests into single key changes. "down" at 1000, 1500 and 2000 ms
// reaches the world once, the repeats only refreshing the hold time, and the following "up"
// reaches it once. key must be 1 to 6. Called by request handlers, the capture thread and stop().
void LiveFrontPanel::pressKey(int key, bool down) {
    const std::size_t i = static_cast<std::size_t>(key - 1);
    bool change = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        change = (keyHeldMs_[i] != 0) != down;
        keyHeldMs_[i] = down ? NowMs() : 0;
    }
    // lock_ is already free here, so the world is not called with it held.
    if (!change) return;  // a held key's repeated "down"
    std::fprintf(stderr, "hfamp-sim: key %d %s (live front panel)\n", key, down ? "down" : "up");
    world_.setKey(key, down);
}

// Covers a page that was closed or lost its connection with a key down. With the last "down" at
// 10000 ms, the key is still held at 12000 and is let go at the first beat after that.
void LiveFrontPanel::releaseForgottenKeys(std::int64_t now) {
    for (int k = 1; k <= 6; ++k) {
        bool forgotten = false;
        {
            // The lock must end before pressKey(), which takes it again; std::mutex is not
            // recursive, so holding it there would deadlock.
            std::lock_guard<std::mutex> lock(lock_);
            const std::int64_t held = keyHeldMs_[static_cast<std::size_t>(k - 1)];
            forgotten = held != 0 && now - held > kKeyHoldTimeoutMs;
        }
        if (forgotten) {
            std::fprintf(stderr, "hfamp-sim: key %d let go: the page stopped holding it\n", k);
            pressKey(k, false);
        }
    }
}

// Returns the newest frame, which after a timeout or a stop may be the one the caller has, or
// null.
std::shared_ptr<const LiveFrontPanel::Frame> LiveFrontPanel::waitForFrame(std::uint64_t after, int timeoutMs) {
    std::unique_lock<std::mutex> lock(lock_);
    // Noted before the wait, so that this very request makes the capture loop start looking. The
    // wait of 1000 ms is shorter than kViewerGoneMs, so a waiting page still counts as watching.
    lastViewerMs_ = NowMs();
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return stopping_ || (frame_ && frame_->number != after); });
    return frame_;
}

// Only this thread uses the two pixel buffers and the counter, so they need no lock; the finished
// frame is handed over under lock_.
void LiveFrontPanel::captureLoop() {
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> shown;
    ScreenInfo info;
    std::uint64_t number = 0;
    // A fixed beat, so that the time spent encoding does not lower the rate.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        bool watched = false;
        {
            // If the work took 20 ms of a 50 ms period, the sleep is the other 30. When a beat has
            // been missed, next moves up to now, so that missed beats are dropped and not run in a
            // burst.
            next += std::chrono::milliseconds(kCapturePeriodMs);
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;
            std::unique_lock<std::mutex> lock(lock_);
            changed_.wait_until(lock, next, [&] { return stopping_; });
            if (stopping_) return;
            watched = NowMs() - lastViewerMs_ < kViewerGoneMs;
        }
        // Comes before the test for a viewer, since a key is most likely forgotten just when the
        // page has gone.
        releaseForgottenKeys(NowMs());
        // Nobody watching: the unit's display costs nothing extra.
        if (!watched || !world_.copyDisplay(pixels, info)) continue;
        // An unchanged display makes no new frame, so the waiting requests run into their 204.
        if (pixels == shown) continue;
        const unsigned bpp = info.bitsPerPixel == 16 ? 2 : 4;
        // Each picture gets a new object, because a handler may still be sending the previous one.
        auto frame = std::make_shared<Frame>();
        std::string error;
        if (EncodePixelsPng(pixels.data(), pixels.size(), info.xres, info.yres, static_cast<unsigned>(info.xres) * bpp,
                            bpp, kPngLevel, frame->png, &error) != 0) {
            // shown keeps its old contents here, so the same picture is tried again on the next
            // beat.
            std::fprintf(stderr, "hfamp-sim: live front panel: %s\n", error.c_str());
            continue;
        }
        // Keeps the published pixels for the next comparison and reuses the older buffer without
        // copying.
        shown.swap(pixels);
        frame->number = ++number;
        {
            std::lock_guard<std::mutex> lock(lock_);
            frame_ = std::move(frame);
        }
        changed_.notify_all();
    }
}

}  // namespace hfamp
