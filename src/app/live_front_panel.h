// The live front panel of hfamp-sim: a web page on 127.0.0.1 that shows
// the display as it changes, the six soft keys under it and the controls of
// the simulated world.
//
//   hfamp-sim --config DIR --http 8080      then open http://127.0.0.1:8080/
//
// The keys act through the simulated key levels, so the unit's debounce,
// long press and repeat run exactly as on the hardware. What the page asks:
//   GET  /                        the page
//   GET  /frame?after=N           the next display picture (PNG) newer than
//                                 frame N, waiting up to a second for one;
//                                 204 when none came. Header X-Frame: its number
//   POST /key/K/down, /key/K/up   soft key K (1..6); a held key is released
//                                 when the page stops repeating "down"
//   GET  /world                   the world's controls and readings (JSON)
//   POST /world                   form fields drive, transmit, load,
//                                 frequency, ambient; trip (current,
//                                 reflected, forward, input) trips the
//                                 board's protection; board (silent, garbage,
//                                 refuse-?|!|&, reset, normal), trx (silent,
//                                 normal), ft817 (nonbcd, normal) fault the lines
//   POST /clock                   jump=H sets the unit's wall clock H hours
//                                 forward (negative: back), as a time server would
// Requests that change something carry the header X-Hfamp-Panel, which no
// other site's page can send here without the browser asking first.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace hfamp {

class SimWorld;

class LiveFrontPanel {
public:
    explicit LiveFrontPanel(SimWorld& world);
    ~LiveFrontPanel();
    LiveFrontPanel(const LiveFrontPanel&) = delete;
    LiveFrontPanel& operator=(const LiveFrontPanel&) = delete;

    // Listens on 127.0.0.1:port (0: a free port); false with `error`.
    bool start(int port, std::string* error);
    void stop();
    int port() const { return port_; }

    // A key held without a repeated "down" for this long is let go.
    static constexpr std::int64_t kKeyHoldTimeoutMs = 2000;
    // The display is looked at this often while a page watches it.
    static constexpr int kCapturePeriodMs = 50;

private:
    struct Frame {
        std::uint64_t number = 0;
        std::string png;
    };

    void routes();
    void captureLoop();
    void releaseForgottenKeys(std::int64_t now);
    std::shared_ptr<const Frame> waitForFrame(std::uint64_t after, int timeoutMs);
    void pressKey(int key, bool down);
    void jumpClock(const httplib::Request& req, httplib::Response& res);

    SimWorld& world_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listenThread_;
    std::thread captureThread_;
    int port_ = 0;

    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::shared_ptr<const Frame> frame_;
    std::int64_t lastViewerMs_ = 0;           // last frame request
    std::array<std::int64_t, 6> keyHeldMs_{};  // last "down" of each held key; 0 = up
};

}  // namespace hfamp
