/*
 * Reads web.txt into a WebSettings, writes one back as two "Key: value" lines, and at start-up
 * copies the values into the shared record. Parsing fills a local set that starts at the defaults,
 * so a bad line is logged without disturbing the other key, and the caller's struct is assigned
 * only once the file has been gone through or found unreadable.
 */
#include "web/web_settings.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include "core/log.h"
#include "core/settings_files.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {
namespace {

constexpr std::size_t kLineChars = 99;

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool Blank(std::string_view s) { return Trim(s).empty(); }

// A whole decimal number within [lo, hi], nothing before or after it.
bool ParseInt(std::string_view s, int lo, int hi, int& out) {
    // out is written only on success, so a caller keeps its earlier value otherwise. "8443x" fails
    // because parsing stops before the end, and 70000 parses but exceeds a hi of 65535.
    int v = 0;
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, v);
    if (s.empty() || r.ec != std::errc() || r.ptr != end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// What the log shows of a bad value: printable characters only, cut short.
std::string Shown(std::string_view v) {
    std::string out;
    for (char c : v.substr(0, 32)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (v.size() > 32) out += "...";
    return out;
}

}  // namespace

bool ReadWebSettings(Platform& platform, WebSettings& out, std::string* error) {
    WebSettings read;
    int lineNo = 0;
    const ReadResult r = ReadSettingsFile(platform, kWebSettingsFile, kLineChars, [&](std::string_view line) {
        ++lineNo;
        // Blank comes first because front() on an empty view is undefined. A ';' starts a comment
        // only in the first column.
        if (Blank(line) || line.front() == ';') return true;
        // Only the first colon splits the line: "Port: 84:43" gives the value "84:43", which
        // ParseInt then rejects.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            LogError("%s line %d: not a \"Key: value\" line, ignored", kWebSettingsFile, lineNo);
            return true;
        }
        const std::string_view key = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        // Keys match by exact case, so "port: 9000" is logged as unknown.
        if (key == "Enabled") {
            int v = 0;
            if (ParseInt(value, 0, 1, v))
                read.enabled = v == 1;
            else
                LogError("%s line %d: Enabled \"%s\" is not 0 or 1; the panel stays off", kWebSettingsFile, lineNo,
                         Shown(value).c_str());
        } else if (key == "Port") {
            int v = 0;
            if (ParseInt(value, 1, 65535, v))
                read.port = v;
            else
                LogError("%s line %d: Port \"%s\" is not 1 to 65535; %d is used", kWebSettingsFile, lineNo,
                         Shown(value).c_str(), kWebDefaultPort);
        } else {
            LogError("%s line %d: unknown key \"%s\", ignored", kWebSettingsFile, lineNo, Shown(key).c_str());
        }
        return true;
    });
    if (r == ReadResult::Unreadable) {
        if (error) *error = "can't read " + platform.settingsPath(kWebSettingsFile);
        // Defaults are handed out on failure too, which LoadWebSettings relies on when it stores s
        // regardless of the result.
        out = WebSettings{};
        return false;
    }
    out = read;  // a missing file reads as the defaults
    return true;
}

bool WriteWebSettings(Platform& platform, const WebSettings& settings) {
    // Keeps the file within what ReadWebSettings accepts: a port of 0 or 70000 is saved as 8443.
    const int port = settings.port >= 1 && settings.port <= 65535 ? settings.port : kWebDefaultPort;
    const std::string text = Format("Enabled: %d\nPort: %d\n", settings.enabled ? 1 : 0, port);
    const WriteResult r = WriteSettingsFile(platform, kWebSettingsFile, text);
    // Written and renamed before the read-only remount failed: the file is saved.
    if (r == WriteResult::Ok || r == WriteResult::RemountRoFailed) return true;
    LogError("%s not saved", platform.settingsPath(kWebSettingsFile).c_str());
    return false;
}

void LoadWebSettings(Works* works) {
    if (!works || !works->platform) return;
    WebSettings s;
    std::string error;
    if (!ReadWebSettings(*works->platform, s, &error))
        LogError("%s: the web panel stays off", error.c_str());
    works->webPanelOn.store(s.enabled ? 1 : 0);
    // The menu's edit copy starts out equal to the loaded state.
    works->webPanelChoice.store(s.enabled ? 1 : 0);
    works->webPort.store(s.port);
}

}  // namespace hfamp
