/*
 * Reads the network settings from the interfaces file, writes changed ones back, and asks an
 * external command for the connection status and a possible update. Reading fills shared texts and
 * octets, which LanAddress exposes by index; a save rewrites the file from the octets, restarts
 * the interfaces and then starts a status query. Texts and octets share lanParamLock, while saves
 * queue on lanSaveLock, which is taken first. Query results go to atomics and a locked text in
 * works, and lanInfoBusy admits one query thread at a time.
 */
#include "net/lan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "amp/telemetry.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/thread_starters.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {

// Guards the address texts, octets, none flags and cursors below. LanAddress returns pointers to
// them without taking it, so the lock has to come from whoever follows those pointers.
std::mutex lanParamLock;
char IP[kLanTextSize], NetMask[kLanTextSize], Gateway[kLanTextSize], DNS[kLanTextSize];
std::uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
std::uint8_t Gateway_none, DNS_none;
int CntIP = 3, CntNetMask = 3, CntGateway = 3, CntDNS = 3;
std::atomic<int> lanRestartPauseMs{1000};

namespace {

// One save of the interfaces file at a time, from reading it to its
// rename: a second saver that read the file and the addresses before the
// first wrote would put the older addresses back over the newer ones.
std::mutex lanSaveLock;

constexpr const char* kInterfacesFile = "interfaces";
constexpr const char* kRestartCommand = "sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a";
constexpr std::size_t kStatusLineChars = 31;
// The file is a few hundred bytes; anything far larger is not ours to rewrite.
constexpr std::size_t kInterfacesMaxBytes = 1 << 20;

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

// A number read as atoi reads it, from at most n characters at pos
// (nothing there reads as 0).
int Number(std::string_view s, std::size_t pos, std::size_t n) {
    // Start and length are bounded here, so callers may point past the end of a short text:
    // Number("1.5", 3, 3) gives 0. Reading stops at the first character that is no digit, so "05."
    // gives 5.
    if (pos >= s.size()) return 0;
    s = s.substr(pos, n);
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > 1000000) v = 1000000;  // far past any octet or version part
    }
    return static_cast<int>(negative ? -v : v);
}

void CopyText(char (&to)[kLanTextSize], std::string_view from) {
    const std::size_t n = from.size() < kLanTextSize - 1 ? from.size() : kLanTextSize - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

void FormatAddr(char* out, std::size_t size, const std::uint8_t o[4]) {
    std::snprintf(out, size, "%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
}

// The whole file, byte for byte; false with errno's value in *err.
bool ReadWholeFile(const std::string& path, std::string* content, int* err) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *err = errno;
        return false;
    }
    content->clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n > 0) content->append(buf, n);
        if (content->size() > kInterfacesMaxBytes) {
            *err = EFBIG;
            ok = false;
            break;
        }
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                *err = errno != 0 ? errno : EIO;
                ok = false;
            }
            break;
        }
    }
    std::fclose(f);
    return ok;
}

}  // namespace

void SetLanCursors(int cursor) {
    std::lock_guard<std::mutex> lock(lanParamLock);
    CntIP = CntNetMask = CntGateway = CntDNS = cursor;
}

// Maps 0 to 3 to address, netmask, gateway and DNS. The last pointer is null for the first two,
// which have no none flag; any other index gives an empty reference.
LanAddressRef LanAddress(int which) {
    switch (which) {
        case 0: return {IP, IP_v, &CntIP, nullptr};
        case 1: return {NetMask, NetMask_v, &CntNetMask, nullptr};
        case 2: return {Gateway, Gateway_v, &CntGateway, &Gateway_none};
        case 3: return {DNS, DNS_v, &CntDNS, &DNS_none};
        default: return {};
    }
}

// Fills all four octets whatever the text holds: missing parts become 0 and each value is held to
// 0..255. "10.0.300" gives 10, 0, 255, 0, and null or empty text gives four zeros.
void SplitAddr(const char* text, std::uint8_t octets[4]) {
    std::string_view s = text ? text : "";
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = s.find('.');
        int v = Number(s.substr(0, dot), 0, std::string_view::npos);
        octets[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    }
}

// The keyword must match as a whole word, so a line starting with # gives None. The value is a
// view into line and lasts only as long as the text behind it.
LanKeyword ParseLanLine(std::string_view line, std::string_view* value) {
    std::size_t i = 0;
    while (i < line.size() && Blank(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !Blank(line[end])) ++end;
    const std::string_view word = line.substr(i, end - i);
    LanKeyword k = LanKeyword::None;
    if (word == "address")
        k = LanKeyword::Address;
    else if (word == "netmask")
        k = LanKeyword::Netmask;
    else if (word == "gateway")
        k = LanKeyword::Gateway;
    else if (word == "nameserver" || word == "dns-nameservers")
        k = LanKeyword::Nameserver;
    if (value) *value = k == LanKeyword::None ? std::string_view{} : Trim(line.substr(end));
    return k;
}

std::string RewriteInterfaces(std::string_view content, const LanAddresses& a, int* addressLines) {
    std::string out;
    out.reserve(content.size() + 64);
    int addresses = 0;
    char addr[24];
    while (!content.empty()) {
        const std::size_t nl = content.find('\n');
        const std::size_t len = nl == std::string_view::npos ? content.size() : nl + 1;
        const std::string_view whole = content.substr(0, len);
        content.remove_prefix(len);
        std::string_view body = whole;
        if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        // The carriage return has to go too, or a bare "gateway" line in a CRLF file would not
        // match its keyword.
        if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        const LanKeyword k = ParseLanLine(body);
        if (k == LanKeyword::None) {
            out.append(whole);
            continue;
        }
        std::size_t indent = 0;
        while (indent < body.size() && Blank(body[indent])) ++indent;
        out.append(body.substr(0, indent));
        switch (k) {
            case LanKeyword::Address:
                FormatAddr(addr, sizeof addr, a.ip);
                out.append("address ").append(addr);
                ++addresses;
                break;
            case LanKeyword::Netmask:
                FormatAddr(addr, sizeof addr, a.netmask);
                out.append("netmask ").append(addr);
                break;
            case LanKeyword::Gateway:
                // With none set, the bare keyword stays: ReadLanParam reads its empty value as
                // none, and a later save still finds a line to fill in.
                out.append("gateway ");
                if (!a.gatewayNone) {
                    FormatAddr(addr, sizeof addr, a.gateway);
                    out.append(addr);
                }
                break;
            // Of the recognised keywords only Nameserver gets here; a "nameserver" line also comes
            // out as dns-nameservers.
            default:
                out.append("dns-nameservers ");
                if (!a.dnsNone) {
                    FormatAddr(addr, sizeof addr, a.dns);
                    out.append(addr);
                }
                break;
        }
        out.append(whole.substr(body.size()));  // the line's own end
    }
    if (addressLines) *addressLines = addresses;
    return out;
}

int ReadLanParam(Works* works) {
    std::lock_guard<std::mutex> lock(lanParamLock);
    DNS[0] = Gateway[0] = '\0';
    if (!works || !works->platform) return -1;
    // Values collect here, so IP, NetMask and the octets change only after a successful read;
    // where a keyword repeats, its last line wins.
    std::string ip, mask, gateway, dns;
    const ReadResult r = ReadSettingsFile(*works->platform, kInterfacesFile, kInterfacesLineChars,
                                          [&](std::string_view line) {
                                              std::string_view value;
                                              switch (ParseLanLine(line, &value)) {
                                                  case LanKeyword::Address: ip.assign(value); break;
                                                  case LanKeyword::Netmask: mask.assign(value); break;
                                                  case LanKeyword::Gateway: gateway.assign(value); break;
                                                  case LanKeyword::Nameserver: dns.assign(value); break;
                                                  default: break;
                                              }
                                              return true;
                                          });
    if (r != ReadResult::Read) {
        ErrPrint("Error opening network connection configuration file. CODE: %d\n", errno);
        return -1;
    }
    CopyText(IP, ip);
    CopyText(NetMask, mask);
    CopyText(Gateway, gateway);
    CopyText(DNS, dns);
    if (!ip.empty()) ErrPrint("ip: %s\n", IP);
    if (!mask.empty()) ErrPrint("NetMask: %s\n", NetMask);
    SplitAddr(IP, IP_v);
    SplitAddr(NetMask, NetMask_v);
    // An empty value sets the flag but leaves the old octets in Gateway_v; a save looks at the
    // flag before using them.
    if (Gateway[0]) {
        SplitAddr(Gateway, Gateway_v);
        Gateway_none = 0;
        ErrPrint("gateway: %s\n", Gateway);
    } else {
        Gateway_none = 1;
    }
    if (DNS[0]) {
        SplitAddr(DNS, DNS_v);
        DNS_none = 0;
        ErrPrint("DNS: %s\n", DNS);
    } else {
        DNS_none = 1;
    }
    ErrPrint("ReadLanParam DNS_none=%d Gateway_none=%d\n", DNS_none, Gateway_none);
    return 0;
}

// Returns -1, without restarting the interfaces, when the file cannot be read or written; 0 after
// a plain success; and 1 when the write reported something else but the restart went ahead. A
// failed restart command is only logged. The caller is blocked through the restart and
// lanRestartPauseMs.
int SaveLanParam(Works* works) {
    if (!works || !works->platform) return -1;
    Platform& platform = *works->platform;
    const std::string path = platform.settingsPath(kInterfacesFile);
    std::unique_lock<std::mutex> saving(lanSaveLock);
    std::string content;
    int err = 0;
    if (!ReadWholeFile(path, &content, &err)) {
        ErrPrint("Error opening network connection configuration file. CODE: %d\n", err);
        return -1;
    }
    struct stat st {};
    // Keeps the file's permission bits through the rewrite; the mask drops the file-type bits, and
    // 0644 serves when stat fails.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;

    // The addresses are copied under lanParamLock, which is then free during the slow write and
    // restart. Copying only after lanSaveLock is held means that a save that waited its turn
    // writes the newest addresses.
    LanAddresses a;
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        std::memcpy(a.ip, IP_v, 4);
        std::memcpy(a.netmask, NetMask_v, 4);
        std::memcpy(a.gateway, Gateway_v, 4);
        std::memcpy(a.dns, DNS_v, 4);
        a.gatewayNone = Gateway_none != 0;
        a.dnsNone = DNS_none != 0;
        // The texts follow what is saved (the information page shows them).
        FormatAddr(IP, kLanTextSize, IP_v);
        FormatAddr(NetMask, kLanTextSize, NetMask_v);
        if (a.gatewayNone) Gateway[0] = '\0'; else FormatAddr(Gateway, kLanTextSize, Gateway_v);
        if (a.dnsNone) DNS[0] = '\0'; else FormatAddr(DNS, kLanTextSize, DNS_v);
    }
    int addressLines = 0;
    const std::string fresh = RewriteInterfaces(content, a, &addressLines);
    if (addressLines > 0) {
        char ip[24];
        FormatAddr(ip, sizeof ip, a.ip);
        ErrPrint("--->new ip: %s \n", ip);
    }
    const WriteResult w = WriteSettingsFile(platform, kInterfacesFile, fresh, mode);
    // The write is over, so the next saver need not wait through the restart and the pause.
    saving.unlock();
    if (w == WriteResult::RemountRwFailed || w == WriteResult::WriteFailed) return -1;

    const int status = platform.runCommand(kRestartCommand);
    if (status != 0) LogError("network interfaces restart failed: status %d", status);
    SleepMs(lanRestartPauseMs.load());
    // This test only spares a pointless start; the exchange on the same flag in LANInfoThread is
    // what keeps two queries apart.
    if (works->lanInfoBusy.load() == 0) StartThreadLANinfo(works);
    return w == WriteResult::Ok ? 0 : 1;
}

// The first line carries the offered software version and the firmware it requires, the last line
// the status. "01.050 002.010" against software "01.049" is newer (1 = 1, 50 > 49); board
// "002.009" is below the required 2.10, giving updateState 2, while board "002.010" gives 1.
LanStatusReport ParseLanStatus(std::string_view output, std::string_view swVersion,
                               std::string_view boardVersion) {
    LanStatusReport r;
    std::string last;
    while (!output.empty()) {
        const std::size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kStatusLineChars) line = line.substr(0, kStatusLineChars);
        if (r.lines == 0) r.first.assign(line);
        last.assign(line);
        ++r.lines;
    }
    if (r.lines == 0) return r;
    // Tabs and line ends end the text (and so does a NUL, as on the screen).
    r.status = last.substr(0, last.find_first_of(std::string_view("\t\r\n\0", 4)));
    const std::string& s = r.status;
    if ((!s.empty() && s[0] == 'N') || (s.size() > 1 && s[1] == 'o')) return r;
    r.connected = true;

    const std::string_view first = r.first;
    const int a = Number(first, 0, 2), b = Number(first, 3, 3);
    std::size_t i = 6;
    while (i < kStatusLineChars && i < first.size() && first[i] == ' ') ++i;
    r.fwRequiredMajor = Number(first, i, 3);
    r.fwRequiredMinor = Number(first, i + 4, 3);
    const int c = Number(swVersion, 0, 2), d = Number(swVersion, 3, 3);
    const int e = Number(boardVersion, 0, 3), f = Number(boardVersion, 4, 3);
    if (a > c || (a == c && b > d)) {
        const bool needsFirmware = r.fwRequiredMajor > e || (r.fwRequiredMajor == e && r.fwRequiredMinor > f);
        r.updateState = needsFirmware ? 2 : 1;
    }
    return r;
}

// Blocks for as long as my_kevo runs. If the command cannot be started the whole program ends with
// status 1; _exit flushes no stdio buffers, which is why fflush comes first.
void ReadLANconnection(Works* works) {
    if (!works || !works->platform) return;
    std::string out;
    if (!works->platform->runCommandOutput("my_kevo", out)) {
        LogError("my_kevo cannot be started");
        ErrPrint("my_kevo cannot be started\n");
        // Other threads still use works and the process-wide tables: leave
        // without running the static destructors under them.
        std::fflush(nullptr);
        ::_exit(1);
    }
    const std::string board = BoardVersionText(works);
    const LanStatusReport r = ParseLanStatus(out, works->swVersion, board);
    ErrPrint("!!!mykevo: %i %s %s\n", r.lines, r.first.c_str(), r.status.c_str());
    // Published together at the end, so that the screen and the update
    // menu never see the half-way "No Conn" of a query that is running.
    if (r.connected) {
        // Stored before updateState, so a reader that sees 2 there finds the matching version.
        // Without a connection the earlier values stay.
        works->fwRequiredMajor.store(r.fwRequiredMajor);
        works->fwRequiredMinor.store(r.fwRequiredMinor);
    }
    works->updateState.store(r.updateState);
    std::lock_guard<std::mutex> lock(works->lanStatusLock);
    std::snprintf(works->lanStatus, sizeof works->lanStatus, "%s", r.status.c_str());
}

void LANInfoThread(Works* works) {
    // The supervisor and a menu save may both start one: the later leaves.
    if (works->lanInfoBusy.exchange(1) != 0) return;
    ReadLANconnection(works);
    works->lanInfoTime.store(std::max<std::int64_t>(1, MonotonicSeconds()));  // 0 means none yet
    // Cleared last, so a thread that sees 0 also finds the new status and time, and no second
    // query thread gets in before these are stored.
    works->lanInfoBusy.store(0);
}

}  // namespace hfamp
