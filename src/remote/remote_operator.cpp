/*
 * Gives the one remote operator role to either the remote port's client or the web page, and runs
 * the page's session. ReservePageOperator takes the role, OpenPageOperator directs outgoing frames
 * to the page's sink and authorises it, and PageOperatorMessage hands over its frames until
 * ClosePageOperator undoes this. WsPageOutbox is a bounded queue between senders and a reader that
 * is woken. The slot and the outbox each have a lock of their own, while wsPage and wsAuthorized
 * change together under wsMutex.
 */
#include "remote/remote_operator.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/works.h"
#include "platform/platform.h"
#include "remote/cat_channel.h"
#include "remote/ws_server.h"

namespace hfamp {

bool RemoteOperatorSlot::take(RemoteHolder who, std::string_view peer, std::time_t now, RemoteHolderInfo* holder) {
    std::lock_guard<std::mutex> lock(lock_);
    const RemoteHolder current = holder_.load();
    // The remote port serves one client at a time: a role it still holds
    // is its own last client's, and goes to the next.
    if (who == RemoteHolder::None || (current != RemoteHolder::None && !(current == who && who == RemoteHolder::Port))) {
        if (holder) *holder = RemoteHolderInfo{current, peer_, since_};
        return false;
    }
    peer_.assign(peer);
    since_ = now;
    // The count rises with each grant, so the CW thread notices a new operator even when
    // wsClientFd has not changed. It is raised before holder_ is stored: whoever sees the new
    // holder also sees the new count.
    generation_.fetch_add(1);
    holder_.store(who);
    return true;
}

void RemoteOperatorSlot::release(RemoteHolder who) {
    std::lock_guard<std::mutex> lock(lock_);
    // A late release from a holder that has lost the role changes nothing: Port releasing while
    // Page holds it leaves Page in place.
    if (who == RemoteHolder::None || holder_.load() != who) return;
    holder_.store(RemoteHolder::None);
    peer_.clear();
    since_ = 0;
}

RemoteHolderInfo RemoteOperatorSlot::info() const {
    std::lock_guard<std::mutex> lock(lock_);
    return RemoteHolderInfo{holder_.load(), peer_, since_};
}

std::string RemoteBusyReason(const RemoteHolderInfo& holder) {
    char clock[16] = "--:--:--";
    std::tm local{};
    if (holder.since != 0 && ::localtime_r(&holder.since, &local))
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    const std::string& peer = holder.peer.empty() ? std::string("?") : holder.peer;
    if (holder.holder == RemoteHolder::Page) return "busy: the web page of " + peer + " since " + clock;
    if (holder.holder == RemoteHolder::Port) return "busy: the remote port (" + peer + ") since " + clock;
    return "busy";
}

// A close frame carries at most 125 bytes, 2 of them the code, which leaves 123 for the reason.
// The code goes high byte first: 1000 is 0x03E8, sent as 03 E8.
std::string WsClosePayload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out.append(reason.substr(0, 123));
    return out;
}

WsPageOutbox::WsPageOutbox(std::function<void()> wake, std::size_t messages, std::size_t bytes)
    : wake_(std::move(wake)), maxMessages_(messages), maxBytes_(bytes) {}

bool WsPageOutbox::send(const std::uint8_t* payload, std::size_t n) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (queue_.size() >= maxMessages_ || bytes_ + n > maxBytes_) {
            ++dropped_;
            const std::int64_t now = NowMs();
            // Of six drops within kLogEveryMs the first is logged and five are counted; the first
            // drop after the interval logs "and 5 more".
            if (lineShown_ && now - lastLineMs_ < kLogEveryMs) {
                ++droppedSinceLine_;
                return false;
            }
            if (droppedSinceLine_ > 0)
                LogError("Web page not reading, frame of %zu bytes dropped (and %d more since the last such line)", n,
                         droppedSinceLine_);
            else
                LogError("Web page not reading, frame of %zu bytes dropped", n);
            lineShown_ = true;
            lastLineMs_ = now;
            droppedSinceLine_ = 0;
            return false;
        }
        queue_.emplace_back(reinterpret_cast<const char*>(payload), n);
        bytes_ += n;
        wake = !woken_;
        woken_ = true;
    }
    if (wake && wake_) wake_();
    return true;
}

// The reader must take until it gets false: only then is woken_ cleared, and until then send adds
// messages without another wake. Both run under lock_, so a message added after the empty look
// wakes the reader again.
bool WsPageOutbox::take(std::string& message) {
    std::lock_guard<std::mutex> lock(lock_);
    if (queue_.empty()) {
        woken_ = false;
        return false;
    }
    message = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= message.size();
    return true;
}

std::size_t WsPageOutbox::dropped() const {
    std::lock_guard<std::mutex> lock(lock_);
    return dropped_;
}

std::time_t RemoteWallTime(Works* works) {
    return works->platform ? works->platform->wallTime() : std::time(nullptr);
}

namespace {

std::unique_lock<std::mutex> LockWsMutex(Works* works) {
    if (!works->wsMutex) return {};
    return std::unique_lock<std::mutex>(*works->wsMutex);
}

bool RemoteMode(Works* works) { return WsServing(works); }

}  // namespace

bool ReservePageOperator(Works* works, std::string_view peer, RemoteHolderInfo* holder) {
    // The transceiver is served only in remote mode.
    if (!RemoteMode(works)) {
        if (holder) *holder = RemoteHolderInfo{};
        return false;
    }
    const std::time_t now = RemoteWallTime(works);
    auto lock = LockWsMutex(works);
    return works->remoteOperator.take(RemoteHolder::Page, peer, now, holder);
}

void OpenPageOperator(Works* works, WsPageSink* sink) {
    const RemoteHolderInfo me = works->remoteOperator.info();
    {
        auto lock = LockWsMutex(works);
        if (me.holder != RemoteHolder::Page) return;
        // A remote port client that has not logged in keeps its socket, not the frames.
        works->wsClientFd.store(0);
        // The sink is stored before wsAuthorized, so a thread that sees the page authorised also
        // finds its sink.
        works->wsPage.store(sink);
        works->wsAuthorized.store(1);
    }
    LogInfo("Web page %s is the remote operator", me.peer.c_str());
    // As a remote client's login does: the playback ring starts again.
    works->playPrebuffer.store(-works->bufferingPackets.load());
    works->playWriteSlot.store(0);
    works->playReadSlot.store(0);
}

bool PageOperatorMessage(Works* works, const std::uint8_t* payload, std::size_t n) {
    if (works->remoteOperator.holder() != RemoteHolder::Page || works->wsPage.load() == nullptr) return true;
    WsFrame frame;
    if (!WsFrameOfMessage(payload, n, &frame)) return true;
    return DispatchOperatorFrame(works, frame);
}

// With opened false the page reserved the role but was not opened: nothing was switched for it, so
// only the role is given back.
void ClosePageOperator(Works* works, bool opened) {
    const RemoteHolderInfo me = works->remoteOperator.info();
    if (me.holder != RemoteHolder::Page) return;
    if (opened) {
        {
            // No sender uses the page's queue after this.
            auto lock = LockWsMutex(works);
            works->wsPage.store(nullptr);
            works->wsAuthorized.store(0);
        }
        works->playStarted.store(0);
        LogInfo("Web page %s is no longer the remote operator", me.peer.c_str());
        // Back to receive, as after a remote client; the CW key goes with wsAuthorized.
        bool failed = false;
        {
            std::shared_lock<std::shared_mutex> lock(works->catLock);
            const int cat = works->catFD.load();
            failed = cat > 0 && ::write(cat, "RX;", 3) != 3;
        }
        // ExitCAT takes catLock exclusively, so it is called only after the shared lock above has
        // gone; inside that block it would wait for itself.
        if (failed) {
            LogError("TCP CAT RX error %d", errno);
            ExitCAT(works);
        }
    }
    // Released last, so the next operator cannot come in before the page's sink is gone and the
    // switch back to receive is over.
    works->remoteOperator.release(RemoteHolder::Page);
}

}  // namespace hfamp
