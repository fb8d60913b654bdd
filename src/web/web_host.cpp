/*
 * Brings the HTTPS server up and down and publishes its URL and certificate fingerprint in the
 * shared record. A start first ends any earlier run, then needs the certificate before the server
 * can listen, and writes to the record only once it does. works_ is set only after a successful
 * start, which tells stop whether there is an address to clear.
 */
#include "web/web_host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/works.h"
#include "web/web_tls.h"

namespace hfamp {
namespace {

bool WiredName(const char* name) { return std::strncmp(name, "eth", 3) == 0 || std::strncmp(name, "en", 2) == 0; }

}  // namespace

std::string WebReachableAddress(const std::string& bindAddress) {
    // Only the IPv4 wildcard needs the search; any other bind address is returned as it is.
    if (bindAddress != "0.0.0.0") return bindAddress;
    std::string wired;
    std::string other;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return bindAddress;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        // Keeps the first match of each kind: with wlan0 listed before eth0, other holds wlan0's
        // address and wired holds eth0's, and wired wins below.
        if (wired.empty() && it->ifa_name && WiredName(it->ifa_name)) wired = text;
        if (other.empty()) other = text;
    }
    ::freeifaddrs(list);
    if (!wired.empty()) return wired;
    if (!other.empty()) return other;
    return bindAddress;
}

WebHost::WebHost() = default;

WebHost::~WebHost() { stop(); }

bool WebHost::start(Works* works, WebHandler& handler, int port, std::string* error, const WebServerLimits& limits) {
    stop();
    if (!works || !works->platform) {
        if (error) *error = "no platform to serve on";
        return false;
    }
    WebCertificate certificate;
    if (!EnsureWebCertificate(*works->platform, certificate, error)) return false;
    const std::string bindAddress = works->platform->webSocketBindAddress();
    if (!server_.start(handler, bindAddress, port, certificate.certPem, certificate.keyPem, error, limits)) {
        return false;
    }
    works_ = works;
    // Asks the server for its port instead of using the argument, which may be 0 for a free one.
    const std::string url = "https://" + WebReachableAddress(bindAddress) + ":" + std::to_string(server_.port()) + "/";
    LogInfo("Web panel on %s", url.c_str());
    LogInfo("Web panel certificate SHA-256 fingerprint %s", certificate.fingerprint.c_str());
    std::lock_guard<std::mutex> lock(works->webInfoLock);
    std::snprintf(works->webFingerprint, sizeof works->webFingerprint, "%s", certificate.fingerprint.c_str());
    std::snprintf(works->webAddress, sizeof works->webAddress, "%s", url.c_str());
    return true;
}

void WebHost::stop() {
    server_.stop();
    // Null after a failed start or an earlier stop, so a repeated stop, the destructor's included,
    // leaves the record alone.
    if (!works_) return;
    std::lock_guard<std::mutex> lock(works_->webInfoLock);
    works_->webAddress[0] = '\0';
    works_ = nullptr;
}

bool WebHost::running() const { return server_.running(); }

int WebHost::port() const { return server_.port(); }

}  // namespace hfamp
