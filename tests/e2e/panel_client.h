// A client of the web panel of hfamp-sim (--http 0) for the end-to-end
// tests: HTTPS that trusts only the simulator's own certificate, logged in
// with the passphrase the test laid in the settings folder, sending the
// panel's header with every change.
#pragma once

#include <httplib.h>

#include <fstream>
#include <memory>
#include <string>

#include "test_support.h"

namespace hfamp::test {

inline constexpr const char* kPanelPassphrase = "panel-test-passphrase";

// Lays the passphrase in `settingsDir`'s setup.txt (added to one that is there).
inline void LayPanelPassphrase(const std::string& settingsDir) {
    std::ofstream(settingsDir + "/setup.txt", std::ios::app) << "Passphrase: " << kPanelPassphrase << "\n";
}

// The port of the panel from the simulator's "web panel on" line; -1 if none came.
inline int WebPanelPort(const BackgroundProcess& sim, int timeoutMs = 30000) {
    static constexpr std::string_view kListening = "web panel on https://127.0.0.1:";
    const auto from = sim.waitForOutput(kListening, timeoutMs);
    if (!from) return -1;
    return std::atoi(from->c_str() + kListening.size());
}

// The PNG of the first tile of a GET /api/display body ("" if there is none):
// from frame 0, the whole picture.
inline std::string FirstTilePng(const std::string& body) {
    if (body.size() < 12) return {};
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])); };
    const std::uint32_t length = (byte(8) << 24) | (byte(9) << 16) | (byte(10) << 8) | byte(11);
    if (body.size() - 12 < length) return {};
    return body.substr(12, length);
}

class PanelClient {
public:
    PanelClient(int port, const std::string& settingsDir)
        : client_(std::make_unique<httplib::SSLClient>("127.0.0.1", port)) {
        client_->set_ca_cert_path((settingsDir + "/web_cert.pem").c_str());
        client_->enable_server_certificate_verification(true);
        client_->set_read_timeout(10, 0);
    }

    // Logs in; the answer's status (0: no answer).
    int login(const std::string& passphrase = kPanelPassphrase) {
        auto r = client_->Post("/api/login", httplib::Headers{{"X-Hfamp-Panel", "1"}},
                               "{\"passphrase\":\"" + passphrase + "\"}", "application/json");
        if (!r) return 0;
        const std::string set = r->get_header_value("Set-Cookie");
        const auto end = set.find(';');
        if (r->status == 200) cookie_ = set.substr(0, end);
        return r->status;
    }

    httplib::Result get(const std::string& path) { return client_->Get(path.c_str(), headers()); }
    httplib::Result post(const std::string& path, const std::string& body = {},
                         const char* type = "application/x-www-form-urlencoded") {
        httplib::Headers h = headers();
        h.emplace("X-Hfamp-Panel", "1");
        return client_->Post(path.c_str(), h, body, type);
    }
    httplib::SSLClient& raw() { return *client_; }

private:
    httplib::Headers headers() const {
        httplib::Headers h;
        if (!cookie_.empty()) h.emplace("Cookie", cookie_);
        return h;
    }
    std::unique_ptr<httplib::SSLClient> client_;
    std::string cookie_;
};

}  // namespace hfamp::test
