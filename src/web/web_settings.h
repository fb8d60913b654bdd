// web.txt in the settings folder: whether the unit serves its web panel and
// on which port. A file of its own, so setup.txt keeps its format.
//   Enabled: 0        1 serves the panel
//   Port: 8443        1..65535
// A missing file means the defaults (off, 8443); a bad line is reported
// and keeps its default.
#pragma once

#include <string>

namespace hfamp {

class Platform;
struct Works;

constexpr const char* kWebSettingsFile = "web.txt";
constexpr int kWebDefaultPort = 8443;

struct WebSettings {
    bool enabled = false;
    int port = kWebDefaultPort;
};

// Reads web.txt; false (with `error`) when the file is there but unreadable.
bool ReadWebSettings(Platform& platform, WebSettings& out, std::string* error = nullptr);
// Rewrites web.txt through WriteSettingsFile; false when it could not.
bool WriteWebSettings(Platform& platform, const WebSettings& settings);
// ReadWebSettings into the record (webPanelOn, webPort), at start-up.
void LoadWebSettings(Works* works);

}  // namespace hfamp
