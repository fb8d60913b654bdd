/*
 * Builds the panel and its host as a pair and keeps them only once the host has started, so a
 * failed start leaves neither. follow() compares the settings in Works with that state and starts,
 * restarts or stops the pair.
 */
#include "web/web_runner.h"

#include "core/log.h"
#include "core/works.h"
#include "web/web_host.h"
#include "web/web_panel.h"

namespace hfamp {
namespace {

constexpr std::int64_t kRetryMs = 60 * 1000;

}  // namespace

WebRunner::WebRunner() = default;

WebRunner::~WebRunner() { stop(); }

bool WebRunner::start(Works* works, int port, std::string* error, ExtraRoutes extra) {
    stop();
    auto panel = std::make_unique<WebPanel>(works);
    if (extra) panel->setExtraRoutes(std::move(extra));
    auto host = std::make_unique<WebHost>();
    if (!host->start(works, *panel, port, error)) return false;
    panel_ = std::move(panel);
    host_ = std::move(host);
    wantedPort_ = port;
    return true;
}

void WebRunner::stop() {
    // The server goes first: no request may reach a panel being destroyed.
    if (host_) host_->stop();
    host_.reset();
    panel_.reset();
}

bool WebRunner::running() const { return host_ && host_->running(); }

int WebRunner::port() const { return host_ ? host_->port() : 0; }

void WebRunner::follow(Works* works, std::int64_t nowMs) {
    const bool wanted = works->webPanelOn.load() != 0;
    const int port = works->webPort.load();
    if (!wanted) {
        if (host_) {
            stop();
            LogInfo("Web panel stopped");
        }
        lastError_.clear();
        retryAtMs_ = 0;
        return;
    }
    // A changed port falls through to start(), which stops the old pair first.
    if (host_ && wantedPort_ == port) return;
    // A non-empty lastError_ marks a failed start; a new port skips the wait.
    if (!host_ && !lastError_.empty() && nowMs < retryAtMs_ && wantedPort_ == port) return;
    std::string error;
    // Recorded before the attempt, as start() stores the port only on success and the wait above
    // needs the failed one.
    wantedPort_ = port;
    if (start(works, port, &error)) {
        lastError_.clear();
        return;
    }
    // Once per cause: a busy port is not worth a line a minute.
    if (error != lastError_) LogError("Web panel not started: %s", error.c_str());
    lastError_ = error;
    retryAtMs_ = nowMs + kRetryMs;
}

}  // namespace hfamp
