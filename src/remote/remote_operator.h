// The remote operator: one at a time, whether the maker's client on the
// remote port or the web panel's page on /ws. The slot says who holds the
// role and since when; the page's side of the role (its frames out, its
// messages in, its end) is here too, so the web server knows nothing of
// the frames' insides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace hfamp {

struct Works;

enum class RemoteHolder : std::uint8_t { None, Port, Page };

struct RemoteHolderInfo {
    RemoteHolder holder = RemoteHolder::None;
    std::string peer;       // dotted address
    std::time_t since = 0;  // wall time it was taken
};

class RemoteOperatorSlot {
public:
    // Takes the role for `who` (from `peer`, at wall time `now`); false,
    // with the one who holds it in `holder`, when it is not free.
    bool take(RemoteHolder who, std::string_view peer, std::time_t now, RemoteHolderInfo* holder = nullptr);
    // Gives it back, if `who` holds it.
    void release(RemoteHolder who);
    RemoteHolder holder() const { return holder_.load(); }
    RemoteHolderInfo info() const;
    // Counts the takes: a leave and a new login between two looks show.
    std::uint32_t generation() const { return generation_.load(); }

private:
    mutable std::mutex lock_;
    std::atomic<RemoteHolder> holder_{RemoteHolder::None};
    std::string peer_;
    std::time_t since_ = 0;
    std::atomic<std::uint32_t> generation_{0};
};

inline constexpr std::uint16_t kWsCloseBusy = 1013;  // "try again later"

// "busy: the remote port (ADDR) since HH:MM:SS" or "busy: the web page of
// ADDR since HH:MM:SS", local time.
std::string RemoteBusyReason(const RemoteHolderInfo& holder);
// A close frame's payload: the code, big-endian, then the reason (cut to
// fit one control frame).
std::string WsClosePayload(std::uint16_t code, std::string_view reason);

// Where the frames go while the page holds the role: each frame's payload
// (the bytes after its 2- or 4-byte header) as one message. Called by the
// senders under wsMutex; never waits.
class WsPageSink {
public:
    virtual ~WsPageSink() = default;
    // false: the message was dropped.
    virtual bool send(const std::uint8_t* payload, std::size_t n) = 0;
};

// The page's bounded queue: the senders put, the web thread takes. A full
// queue drops the frame (a line at most once a minute), as a client that
// does not read loses frames on the remote port. `wake` is called, outside
// the queue's lock, when the queue was empty and waiting for no wake.
class WsPageOutbox : public WsPageSink {
public:
    static constexpr std::size_t kMessages = 256;
    static constexpr std::size_t kBytes = 512 * 1024;
    static constexpr std::int64_t kLogEveryMs = 60000;

    explicit WsPageOutbox(std::function<void()> wake, std::size_t messages = kMessages, std::size_t bytes = kBytes);
    bool send(const std::uint8_t* payload, std::size_t n) override;
    // The oldest message; false (and the next send wakes again) when none.
    bool take(std::string& message);
    std::size_t dropped() const;

private:
    std::function<void()> wake_;
    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    mutable std::mutex lock_;
    std::deque<std::string> queue_;
    std::size_t bytes_ = 0;
    bool woken_ = false;  // a wake is on its way: the taker will come
    std::size_t dropped_ = 0;
    int droppedSinceLine_ = 0;
    std::int64_t lastLineMs_ = 0;
    bool lineShown_ = false;
};

// The page's life as the remote operator, on the web server's thread.
//
// Reserve: the upgrade takes the role (false, with its holder, when busy
// or when the unit is not in remote mode: holder None then). Open: the
// page is served from now on, the frames going to `sink`. Message: one
// message of the page, the payload the remote client sends after its
// login; false when the connection must end. Close: the role given back
// as a remote client's leaving gives it back (the transceiver to receive,
// the CW key let go); `opened` says whether Open came.
bool ReservePageOperator(Works* works, std::string_view peer, RemoteHolderInfo* holder);
void OpenPageOperator(Works* works, WsPageSink* sink);
bool PageOperatorMessage(Works* works, const std::uint8_t* payload, std::size_t n);
void ClosePageOperator(Works* works, bool opened);

// The wall time the slot records (the platform's clock).
std::time_t RemoteWallTime(Works* works);

}  // namespace hfamp
