/*
 * Reads, edits and applies the wired interface's IPv4 settings and asks for the network status.
 * ReadLanParam turns the interfaces file into global texts and octets; SaveLanParam takes the
 * octets back, checks them, rewrites the file and restarts the interface, and writes the old file
 * back when the restart fails. Parsing and rewriting work on text in memory and share one line
 * splitter and one stanza finder, so both agree on which lines belong to the interface.
 * lanSaveLock covers a save up to its restart and is taken before lanParamLock, which is held only
 * briefly there. A save that reached the restart then starts the status thread, which publishes
 * its result in works.
 */
#include "net/lan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "amp/telemetry.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/settings_files.h"
#include "core/thread_starters.h"
#include "core/works.h"
#include "platform/platform.h"

namespace hfamp {

// Guards the texts, octets, none flags, cursors and LanMessage below. LanAddress hands out
// pointers to them without taking it, so the locking is up to its caller.
std::mutex lanParamLock;
char IP[kLanTextSize], NetMask[kLanTextSize], Gateway[kLanTextSize], DNS[kLanTextSize];
// A save takes these octets, not the texts above; the texts follow only once the interface has
// come up with the new values.
std::uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
// Non-zero means that no gateway or DNS is set. The octets may then still hold an older address,
// so test the flag first.
std::uint8_t Gateway_none, DNS_none;
int CntIP = 3, CntNetMask = 3, CntGateway = 3, CntDNS = 3;
// Pause in milliseconds between a successful restart and the status query that follows it.
std::atomic<int> lanRestartPauseMs{1000};
// Why the last save was refused or failed; emptied by a save that succeeds.
char LanMessage[kLanTextSize];

namespace {

// One save of the interfaces file at a time, from reading it to its
// rename: a second saver that read the file and the addresses before the
// first wrote would put the older addresses back over the newer ones.
std::mutex lanSaveLock;

constexpr const char* kInterfacesFile = "interfaces";
// Leaves the loopback interface up. ifup runs only when ifdown succeeded, so a non-zero status can
// come from either half.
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
    // substr throws when pos lies beyond the end, and short status lines do lead to such
    // positions.
    if (pos >= s.size()) return 0;
    // The limit counts blanks and a sign as well as digits: "01.012" read at 3 for 3 characters
    // gives 12.
    s = s.substr(pos, n);
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // The cap also keeps the next multiplication by ten within a 32-bit long, however many
        // digits follow.
        if (v > 1000000) v = 1000000;  // far past any octet or version part
    }
    return static_cast<int>(negative ? -v : v);
}

// Cuts a text that is too long and terminates it in every case, so the globals stay valid C
// strings.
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
        // Tested after each block, so at most one buffer more than the limit is ever held in
        // memory.
        if (content->size() > kInterfacesMaxBytes) {
            *err = EFBIG;
            ok = false;
            break;
        }
        // A short read means end of file or an error, and only ferror tells the two apart.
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

// The none pointer is null for the address and the netmask, which can't be left out. An index
// outside 0..3 gives an empty reference.
LanAddressRef LanAddress(int which) {
    switch (which) {
        case 0: return {IP, IP_v, &CntIP, nullptr};
        case 1: return {NetMask, NetMask_v, &CntNetMask, nullptr};
        case 2: return {Gateway, Gateway_v, &CntGateway, &Gateway_none};
        case 3: return {DNS, DNS_v, &CntDNS, &DNS_none};
        default: return {};
    }
}

void SplitAddr(const char* text, std::uint8_t octets[4]) {
    std::string_view s = text ? text : "";
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = s.find('.');
        int v = Number(s.substr(0, dot), 0, std::string_view::npos);
        octets[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    }
}

// Compares the first word exactly, case included, so a commented-out option gives None. The value
// is a view into `line`, holds everything after the keyword (several name servers too) and is
// emptied when there is no keyword.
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

namespace {

// Both views point into the text given to SplitLines, which must outlive them. What `whole` has
// beyond `body` is the line end.
struct FileLine {
    std::string_view whole;  // with its line end
    std::string_view body;   // without it
};

// Loses nothing: the `whole` parts joined together give the content back byte for byte. "a\r\nb"
// becomes "a\r\n" with body "a", then "b" without a line end.
std::vector<FileLine> SplitLines(std::string_view content) {
    std::vector<FileLine> lines;
    while (!content.empty()) {
        const std::size_t nl = content.find('\n');
        const std::size_t len = nl == std::string_view::npos ? content.size() : nl + 1;
        FileLine l{content.substr(0, len), content.substr(0, len)};
        if (!l.body.empty() && l.body.back() == '\n') l.body.remove_suffix(1);
        if (!l.body.empty() && l.body.back() == '\r') l.body.remove_suffix(1);
        lines.push_back(l);
        content.remove_prefix(len);
    }
    return lines;
}

// The words of a line, split at blanks.
std::vector<std::string_view> Words(std::string_view s) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && Blank(s[i])) ++i;
        std::size_t e = i;
        while (e < s.size() && !Blank(s[e])) ++e;
        // The word is empty only when blanks end the line.
        if (e > i) w.push_back(s.substr(i, e - i));
        i = e;
    }
    return w;
}

// ifupdown: every option line belongs to the last of these before it.
bool StartsStanza(std::string_view body) {
    const std::vector<std::string_view> w = Words(body);
    if (w.empty()) return false;
    const std::string_view k = w[0];
    // rfind from position 0 is a starts-with test, so that "allow-hotplug" and its like count too.
    return k == "iface" || k == "mapping" || k == "auto" || k == "source" || k == "source-directory" ||
           k == "rename" || k == "no-auto-down" || k == "no-scripts" || k.rfind("allow-", 0) == 0;
}

bool BlankOrComment(std::string_view body) {
    const std::string_view t = Trim(body);
    return t.empty() || t.front() == '#';
}

// The lines [first, end) of the wired interface's IPv4 stanza, its iface
// line at header (npos for a file without iface lines, read whole).
struct Stanza {
    bool found = false;
    std::size_t header = std::string_view::npos, first = 0, end = 0;
};

// Prefers the first inet stanza of kLanInterface, then the first inet stanza of another interface
// except lo. An inet6 stanza never matches, since its third word differs.
Stanza FindStanza(const std::vector<FileLine>& lines) {
    std::size_t eth = std::string_view::npos, other = std::string_view::npos;
    bool anyIface = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string_view> w = Words(lines[i].body);
        if (w.empty() || w[0] != "iface") continue;
        anyIface = true;
        if (w.size() < 3 || w[2] != "inet") continue;
        if (w[1] == kLanInterface && eth == std::string_view::npos) eth = i;
        if (w[1] != "lo" && other == std::string_view::npos) other = i;
    }
    Stanza s;
    // Without iface lines, the whole file is taken as options and header stays npos. An empty file
    // lands here too and counts as found, with no lines in it.
    if (!anyIface) {
        s.found = true;
        s.first = 0;
        s.end = lines.size();
        return s;
    }
    const std::size_t h = eth != std::string_view::npos ? eth : other;
    // There are iface lines but none fits. Found stays false, so that nothing is written into a
    // stanza that belongs to something else.
    if (h == std::string_view::npos) return s;
    s.found = true;
    s.header = h;
    s.first = h + 1;
    // The stanza runs to the next stanza keyword or the end of the file, so blank lines and
    // comments before the next one are still inside it.
    s.end = s.first;
    while (s.end < lines.size() && !StartsStanza(lines[s.end].body)) ++s.end;
    return s;
}

// A bit count of 0..32 written as the whole value.
bool BitCount(std::string_view v, int* bits) {
    if (v.empty() || v.size() > 2) return false;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > 32) return false;
    *bits = n;
    return true;
}

std::string MaskText(int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the case for 0. For 24 bits the shift is
    // 8, which gives 255.255.255.0.
    const std::uint32_t m = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    char t[24];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
    return t;
}

std::uint32_t Value(const std::uint8_t o[4]) {
    // The first octet lands in the top bits, so masks and ranges work on the number. The octets
    // are widened first because 200 << 24 would overflow an int.
    return std::uint32_t{o[0]} << 24 | std::uint32_t{o[1]} << 16 | std::uint32_t{o[2]} << 8 | o[3];
}

// The leading ones of a mask (a mask that is not contiguous is refused
// before anything is written).
int MaskBits(const std::uint8_t o[4]) {
    const std::uint32_t m = Value(o);
    int bits = 0;
    while (bits < 32 && (m & (std::uint32_t{1} << (31 - bits)))) ++bits;
    return bits;
}

// Index of the first line of each kind in the stanza, npos when there is none, and the notation
// the file uses for its mask.
struct StanzaLines {
    std::size_t address = std::string_view::npos, netmask = std::string_view::npos,
                gateway = std::string_view::npos, dns = std::string_view::npos;
    bool prefix = false;       // the address carries "/bits"
    bool bitsNetmask = false;  // the netmask is a bit count
};

StanzaLines ScanStanza(const std::vector<FileLine>& lines, const Stanza& st) {
    StanzaLines f;
    for (std::size_t i = st.first; i < st.end; ++i) {
        std::string_view v;
        switch (ParseLanLine(lines[i].body, &v)) {
            case LanKeyword::Address:
                // With repeated options the first line decides the notation; RewriteInterfaces
                // then writes the same value to each repeat.
                if (f.address == std::string_view::npos) {
                    f.address = i;
                    f.prefix = v.find('/') != std::string_view::npos;
                }
                break;
            case LanKeyword::Netmask:
                if (f.netmask == std::string_view::npos) {
                    f.netmask = i;
                    int b = 0;
                    f.bitsNetmask = BitCount(v, &b);
                }
                break;
            case LanKeyword::Gateway:
                if (f.gateway == std::string_view::npos) f.gateway = i;
                break;
            case LanKeyword::Nameserver:
                if (f.dns == std::string_view::npos) f.dns = i;
                break;
            default: break;
        }
    }
    return f;
}

bool Unicast(std::uint32_t v) {
    const std::uint32_t top = v >> 24;
    // Leaves out 0.x, loopback and everything from 224 up (multicast and reserved).
    return top != 0 && top != 127 && top < 224;
}

}  // namespace

LanFileValues ParseInterfaces(std::string_view content) {
    const std::vector<FileLine> lines = SplitLines(content);
    const Stanza st = FindStanza(lines);
    LanFileValues r;
    if (!st.found) return r;
    r.found = true;
    std::string prefix;
    // A later line of the same kind replaces the value of an earlier one.
    for (std::size_t i = st.first; i < st.end; ++i) {
        std::string_view v;
        switch (ParseLanLine(lines[i].body, &v)) {
            case LanKeyword::Address: {
                const std::size_t slash = v.find('/');
                r.ip.assign(v.substr(0, slash));
                prefix.assign(slash == std::string_view::npos ? std::string_view{} : v.substr(slash + 1));
                break;
            }
            case LanKeyword::Netmask: {
                int bits = 0;
                r.netmask = BitCount(v, &bits) ? MaskText(bits) : std::string(v);
                break;
            }
            case LanKeyword::Gateway: r.gateway.assign(v); break;
            // Only the first server of a list is kept, since there is room for one DNS address.
            case LanKeyword::Nameserver: r.dns.assign(v.substr(0, v.find_first_of(" \t"))); break;
            default: break;
        }
    }
    int bits = 0;
    // The prefix counts only when no netmask line gave a value, and a prefix that is not 0..32
    // leaves the netmask empty.
    if (r.netmask.empty() && BitCount(prefix, &bits)) r.netmask = MaskText(bits);
    return r;
}

// Copies the file line by line, replaces the option lines of the chosen stanza and adds those it
// lacks. Without a fitting stanza the content comes back unchanged and *addressLines is 0;
// otherwise it counts the address lines written.
std::string RewriteInterfaces(std::string_view content, const LanAddresses& a, int* addressLines) {
    const std::vector<FileLine> lines = SplitLines(content);
    const Stanza st = FindStanza(lines);
    if (addressLines) *addressLines = 0;
    if (!st.found) return std::string(content);
    const StanzaLines f = ScanStanza(lines, st);
    const bool gatewayNone = a.gatewayNone || Value(a.gateway) == 0;
    const bool dnsNone = a.dnsNone || Value(a.dns) == 0;

    char ip[24], mask[24], gateway[24], dns[24];
    FormatAddr(ip, sizeof ip, a.ip);
    FormatAddr(mask, sizeof mask, a.netmask);
    FormatAddr(gateway, sizeof gateway, a.gateway);
    FormatAddr(dns, sizeof dns, a.dns);
    const std::string bits = std::to_string(MaskBits(a.netmask));
    const std::string addressValue = f.prefix ? std::string(ip) + "/" + bits : std::string(ip);
    const std::string maskValue = f.bitsNetmask ? bits : std::string(mask);

    // Added lines take the stanza's indentation and line end.
    std::string indent = st.header == std::string_view::npos ? "" : "    ";
    std::string eol = "\n";
    // The first real option line sets the indentation; the default above serves a stanza that has
    // none yet.
    for (std::size_t i = st.first; i < st.end; ++i) {
        if (BlankOrComment(lines[i].body)) continue;
        const std::string_view b = lines[i].body;
        std::size_t n = 0;
        while (n < b.size() && Blank(b[n])) ++n;
        indent.assign(b.substr(0, n));
        break;
    }
    if (st.header != std::string_view::npos) {
        const FileLine& h = lines[st.header];
        // A header that ends the file without a line end has nothing to copy, so a newline is
        // supplied. A lone "\r" becomes "\r\n".
        eol.assign(h.whole.substr(h.body.size()));
        if (eol.empty() || eol == "\r") eol = eol + "\n";
    }
    std::vector<std::string> added;
    auto add = [&](const char* key, const std::string& v) { added.push_back(indent + key + " " + v + eol); };
    // An added address carries no prefix. The prefix flag is then false, so the next test adds a
    // netmask line if that is missing too.
    if (f.address == std::string_view::npos) add("address", ip);
    // A prefix on the address already states the mask, so a missing netmask line is then no gap.
    if (f.netmask == std::string_view::npos && !(f.address != std::string_view::npos && f.prefix))
        add("netmask", mask);
    if (f.gateway == std::string_view::npos && !gatewayNone) add("gateway", gateway);
    if (f.dns == std::string_view::npos && !dnsNone) add("dns-nameservers", dns);
    // After the stanza's last option (or its iface line), before the
    // blank lines and comments that lead to the next one.
    std::size_t after = st.header == std::string_view::npos ? 0 : st.header + 1;
    for (std::size_t i = st.first; i < st.end; ++i)
        if (!BlankOrComment(lines[i].body)) after = i + 1;

    std::string out;
    out.reserve(content.size() + 128);
    // Starts at 1 when the address line is among the added ones, because the loop below counts
    // only replaced lines.
    int addresses = added.empty() || f.address != std::string_view::npos ? 0 : 1;
    auto putAdded = [&] {
        if (added.empty()) return;
        // The line before may be the file's last one without a line end; the first added option
        // would otherwise be glued to it.
        if (!out.empty() && out.back() != '\n') out.append(eol);
        for (const std::string& l : added) out.append(l);
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == after) putAdded();
        const FileLine& l = lines[i];
        if (i == st.header) {
            // The menu's values are a static address: under dhcp and the
            // like ifupdown would take the stanza and ignore them.
            const std::vector<std::string_view> w = Words(l.body);
            const std::string_view method = w.size() > 3 ? w[3] : std::string_view{};
            if (method == "dhcp" || method == "manual" || method == "bootp" || method == "ipv4ll") {
                // The method word is a view into this same line, so the pointer difference is its
                // offset: 16 in "iface eth0 inet dhcp". Only that word is replaced; spacing and
                // line end stay.
                const std::size_t at = static_cast<std::size_t>(method.data() - l.whole.data());
                out.append(l.whole.substr(0, at)).append("static").append(l.whole.substr(at + method.size()));
                continue;
            }
        }
        // Outside the stanza every line counts as None and is copied, which protects the addresses
        // of other interfaces.
        const LanKeyword k = i >= st.first && i < st.end ? ParseLanLine(l.body) : LanKeyword::None;
        if (k == LanKeyword::None) {
            out.append(l.whole);
            continue;
        }
        // Skipping the line removes it along with its line end, so no blank line is left behind.
        if ((k == LanKeyword::Gateway && gatewayNone) || (k == LanKeyword::Nameserver && dnsNone)) continue;
        std::size_t n = 0;
        while (n < l.body.size() && Blank(l.body[n])) ++n;
        out.append(l.body.substr(0, n));
        switch (k) {
            case LanKeyword::Address:
                out.append("address ").append(addressValue);
                ++addresses;
                break;
            case LanKeyword::Netmask: out.append("netmask ").append(maskValue); break;
            case LanKeyword::Gateway: out.append("gateway ").append(gateway); break;
            // A "nameserver" line is renamed here, and a list of several servers shrinks to the
            // one address.
            default: out.append("dns-nameservers ").append(dns); break;
        }
        out.append(l.whole.substr(l.body.size()));  // the line's own end
    }
    // When the stanza's last option is also the file's last line, or the file is empty, the loop
    // never reaches `after`, so the added lines go out here.
    if (after >= lines.size()) putAdded();
    if (addressLines) *addressLines = addresses;
    return out;
}

// Returns a short reason, which SaveLanParam puts in LanMessage, or null when the set is usable.
// The mask comes first because the network and broadcast addresses of the later tests are computed
// from it.
const char* CheckLanAddresses(const LanAddresses& a) {
    const std::uint32_t mask = Value(a.netmask);
    const int bits = MaskBits(a.netmask);
    const std::uint32_t contiguous = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    if (bits == 0 || mask != contiguous) return "Bad Subnet";
    const std::uint32_t ip = Value(a.ip);
    const std::uint32_t net = ip & mask, broadcast = net | ~mask;
    // /31 and /32 have no network and broadcast addresses of their own.
    const bool hostRange = bits <= 30;
    if (!Unicast(ip) || (hostRange && (ip == net || ip == broadcast))) return "Bad IP";
    if (!a.gatewayNone && Value(a.gateway) != 0) {
        const std::uint32_t gw = Value(a.gateway);
        // A gateway must be reachable directly, so its network part has to match that of the
        // unit's address.
        if ((gw & mask) != net) return "Gateway not in Subnet";
        if (!Unicast(gw) || gw == ip || (hostRange && (gw == net || gw == broadcast))) return "Bad Gateway";
    }
    if (!a.dnsNone && Value(a.dns) != 0) {
        const std::uint32_t dns = Value(a.dns);
        // A resolver on the unit itself (127.x) is fine for DNS.
        if ((dns >> 24) == 0 || (dns >> 24) >= 224) return "Bad DNS";
    }
    return nullptr;
}

// Expects DEVICE:STATE lines, and the first line for the device decides. Empty output or an
// unlisted device gives false, which sends ApplyLan to ifupdown.
bool NmcliManages(std::string_view deviceList, std::string_view device) {
    for (const FileLine& l : SplitLines(deviceList)) {
        const std::size_t colon = l.body.find(':');
        if (colon == std::string_view::npos || l.body.substr(0, colon) != device) continue;
        const std::string_view state = l.body.substr(colon + 1);
        return !state.empty() && state != "unmanaged";
    }
    return false;
}

// Picks the connection active on the device, else the first wired one in the list, else returns an
// empty string. The second choice covers a profile that is down at the moment.
std::string NmcliConnection(std::string_view connectionList, std::string_view device) {
    std::string onDevice, wired;
    for (const FileLine& l : SplitLines(connectionList)) {
        // UUID:TYPE:DEVICE; nmcli -t escapes a colon in a field as "\:".
        const std::string_view b = l.body;
        // UUID and type hold no colon, so the first two colons are the separators and an escaped
        // one can only occur in the device field.
        const std::size_t c1 = b.find(':');
        if (c1 == std::string_view::npos) continue;
        const std::size_t c2 = b.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const std::string_view uuid = b.substr(0, c1), type = b.substr(c1 + 1, c2 - c1 - 1), dev = b.substr(c2 + 1);
        // Only a UUID reaches the command line.
        if (uuid.empty() || uuid.size() > 64 ||
            uuid.find_first_not_of("0123456789abcdefABCDEF-") != std::string_view::npos)
            continue;
        if (dev == device && onDevice.empty()) onDevice.assign(uuid);
        if ((type == "802-3-ethernet" || type == "ethernet") && wired.empty()) wired.assign(uuid);
    }
    return !onDevice.empty() ? onDevice : wired;
}

int ReadLanParam(Works* works) {
    std::lock_guard<std::mutex> lock(lanParamLock);
    // Emptied before the first exit, so a file that can't be read leaves no gateway or DNS text,
    // while the address and netmask texts stay as they were.
    DNS[0] = Gateway[0] = '\0';
    if (!works || !works->platform) return -1;
    std::string content;
    int err = 0;
    if (!ReadWholeFile(works->platform->settingsPath(kInterfacesFile), &content, &err)) {
        ErrPrint("Error opening network connection configuration file. CODE: %d\n", err);
        return -1;
    }
    const LanFileValues v = ParseInterfaces(content);
    // Only logged: the call goes on with empty texts, sets the none flags and still returns 0.
    if (!v.found) ErrPrint("no IPv4 stanza of %s in the network connection configuration file\n", kLanInterface);
    CopyText(IP, v.ip);
    CopyText(NetMask, v.netmask);
    CopyText(Gateway, v.gateway);
    CopyText(DNS, v.dns);
    if (!v.ip.empty()) ErrPrint("ip: %s\n", IP);
    if (!v.netmask.empty()) ErrPrint("NetMask: %s\n", NetMask);
    SplitAddr(IP, IP_v);
    SplitAddr(NetMask, NetMask_v);
    // Without a gateway in the file the octets keep their old value and only the flag changes; DNS
    // below works the same way.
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

namespace {

void SetMessage(const char* text) {
    // The mutex is not recursive, so SetMessage must not be called with lanParamLock held.
    std::lock_guard<std::mutex> lock(lanParamLock);
    CopyText(LanMessage, text);
}

// The whole file to path, through a symlink to its target: a rename over
// the link would put a plain file in its place.
WriteResult WriteInterfaces(Platform& platform, const std::string& path, const std::string& content, mode_t mode) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. realpath allocates its result,
    // hence the free below; for a plain file or a link that can't be resolved it stays null and
    // WriteSettingsFile does the work.
    char* real = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ::realpath(path.c_str(), nullptr) : nullptr;
    if (!real) return WriteSettingsFile(platform, kInterfacesFile, content, mode);
    const std::string target = real;
    std::free(real);
    WriteResult result = WriteResult::Ok;
    const bool writable = WithSettingsWritable(platform, [&] {
        const std::size_t slash = target.rfind('/');
        // The temporary file sits in the target's own directory, because rename can't cross file
        // systems: "/etc/network/interfaces" uses "/etc/network/.interfaces.tmp".
        const std::string temp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".tmp";
        // The umask trims the mode given here, and a temporary file left from before keeps its old
        // one, so fchmod sets it afterwards.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        bool ok = fd >= 0;
        if (ok) {
            ::fchmod(fd, mode);
            std::size_t done = 0;
            while (ok && done < content.size()) {
                const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
                // A signal before any byte was written is no failure. A partial write isn't
                // either: `done` moves on and the loop writes the rest.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
            }
            // The data must be on disk before the rename, or a power cut could leave the real name
            // on an incomplete file.
            ok = ok && ::fsync(fd) == 0;
            // close comes first in the expression so that the descriptor is released even when an
            // earlier step failed.
            ok = ::close(fd) == 0 && ok;
            // rename swaps the file in one step, so a reader finds either the old content or the
            // new, never a part.
            ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
        }
        if (!ok) {
            LogError("can't write %s: %s", target.c_str(), std::strerror(errno));
            ::unlink(temp.c_str());
            result = WriteResult::WriteFailed;
        }
    });
    return writable ? result : WriteResult::RemountRwFailed;
}

std::string Dotted(const std::uint8_t o[4]) {
    char t[24];
    FormatAddr(t, sizeof t, o);
    return t;
}

// Applies `a` to the interface: ifupdown reads the file just written,
// NetworkManager gets the same values through nmcli. 0 when it came up.
int ApplyLan(Platform& platform, const LanAddresses& a, bool valid) {
    std::string devices;
    // NetworkManager is used only when its query ran and shows the interface as managed; in every
    // other case ifupdown restarts from the file.
    const bool nm = platform.runCommandOutput("nmcli -t -f DEVICE,STATE device 2>/dev/null", devices) &&
                    NmcliManages(devices, kLanInterface);
    if (!nm) return platform.runCommand(kRestartCommand);
    std::string connections;
    if (!platform.runCommandOutput("nmcli -t -f UUID,TYPE,DEVICE connection show 2>/dev/null", connections))
        return -1;
    const std::string uuid = NmcliConnection(connections, kLanInterface);
    if (uuid.empty()) {
        LogError("no NetworkManager connection for %s", kLanInterface);
        return -1;
    }
    // False only when going back to previous settings that don't pass the check. The profile is
    // then left as it stands and just brought up.
    if (valid) {
        // Only dotted quads made from the octets and a checked UUID reach
        // the shell.
        const bool noGateway = a.gatewayNone || Value(a.gateway) == 0;
        const bool noDns = a.dnsNone || Value(a.dns) == 0;
        const std::string modify = "sudo nmcli connection modify " + uuid + " ipv4.method manual ipv4.addresses " +
                                   Dotted(a.ip) + "/" + std::to_string(MaskBits(a.netmask)) + " ipv4.gateway " +
                                   (noGateway ? std::string("''") : Dotted(a.gateway)) + " ipv4.dns " +
                                   (noDns ? std::string("''") : Dotted(a.dns));
        // A refused change ends here, before the connection is touched by "up".
        const int status = platform.runCommand(modify);
        if (status != 0) return status;
    }
    return platform.runCommand("sudo nmcli connection up " + uuid);
}

// Missing values become zero octets, and a missing gateway or DNS also sets its none flag, so the
// result can go through CheckLanAddresses like entered values.
LanAddresses AddressesOf(const LanFileValues& v) {
    LanAddresses a;
    SplitAddr(v.ip.c_str(), a.ip);
    SplitAddr(v.netmask.c_str(), a.netmask);
    SplitAddr(v.gateway.c_str(), a.gateway);
    SplitAddr(v.dns.c_str(), a.dns);
    a.gatewayNone = v.gateway.empty();
    a.dnsNone = v.dns.empty();
    return a;
}

}  // namespace

// Returns 0 when saved and applied, 1 when applied although the write gave a result other than Ok,
// and -1 when refused or failed. Blocks while the commands run, and for the pause after a success.
int SaveLanParam(Works* works) {
    if (!works || !works->platform) return -1;
    Platform& platform = *works->platform;
    const std::string path = platform.settingsPath(kInterfacesFile);
    // A unique_lock, because it is released early: before the status query is started and, after a
    // success, before the pause.
    std::unique_lock<std::mutex> saving(lanSaveLock);
    std::string content;
    int err = 0;
    if (!ReadWholeFile(path, &content, &err)) {
        ErrPrint("Error opening network connection configuration file. CODE: %d\n", err);
        SetMessage("Not saved");
        return -1;
    }
    struct stat st {};
    // The new file takes over the permission bits of the old one.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;

    LanAddresses a;
    {
        // Works from a copy, so that the address lock is not held while the file is written and
        // the commands run.
        std::lock_guard<std::mutex> lock(lanParamLock);
        std::memcpy(a.ip, IP_v, 4);
        std::memcpy(a.netmask, NetMask_v, 4);
        std::memcpy(a.gateway, Gateway_v, 4);
        std::memcpy(a.dns, DNS_v, 4);
        a.gatewayNone = Gateway_none != 0 || Value(Gateway_v) == 0;
        a.dnsNone = DNS_none != 0 || Value(DNS_v) == 0;
    }
    if (const char* why = CheckLanAddresses(a)) {
        ErrPrint("LAN settings refused: %s\n", why);
        SetMessage(why);
        return -1;
    }
    // RewriteInterfaces would hand such a file back unchanged, and the save would then report
    // success without having stored anything.
    if (!ParseInterfaces(content).found) {
        ErrPrint("no IPv4 stanza of %s in the network connection configuration file\n", kLanInterface);
        SetMessage("Not saved");
        return -1;
    }
    int addressLines = 0;
    const std::string fresh = RewriteInterfaces(content, a, &addressLines);
    if (addressLines > 0) {
        char ip[24];
        FormatAddr(ip, sizeof ip, a.ip);
        ErrPrint("--->new ip: %s \n", ip);
    }
    const WriteResult w = WriteInterfaces(platform, path, fresh, mode);
    // These two results mean the new content is not in place, so the interface is not restarted.
    // Any other result goes on and shows in the return value.
    if (w == WriteResult::RemountRwFailed || w == WriteResult::WriteFailed) {
        SetMessage("Not saved");
        return -1;
    }

    const int status = ApplyLan(platform, a, true);
    if (status != 0) {
        // Back to the file that had the unit on the network.
        LogError("network interfaces restart failed: status %d; previous settings restored", status);
        ErrPrint("network interfaces restart failed: status %d; previous settings restored\n", status);
        // `content` still holds the file as it was before the write, so both the file and the
        // addresses can be recovered from it.
        const LanFileValues old = ParseInterfaces(content);
        const LanAddresses before = AddressesOf(old);
        const WriteResult back = WriteInterfaces(platform, path, content, mode);
        if (back == WriteResult::RemountRwFailed || back == WriteResult::WriteFailed)
            LogError("can't put back the previous network connection configuration file");
        // NetworkManager keeps its own copy of the values, so the old addresses have to be applied
        // again; putting the file back is not enough for it.
        const int again = ApplyLan(platform, before, CheckLanAddresses(before) == nullptr);
        if (again != 0) LogError("network interfaces restart with the previous settings failed: status %d", again);
        SetMessage("Restart failed");
        saving.unlock();
        // The test only spares a needless thread; LANInfoThread makes the binding check itself.
        // The entered octets stay in the globals after this failure, while the texts still show
        // the earlier values.
        if (works->lanInfoBusy.load() == 0) StartThreadLANinfo(works);
        return -1;
    }
    {
        // The texts show what the unit now runs with.
        std::lock_guard<std::mutex> lock(lanParamLock);
        FormatAddr(IP, kLanTextSize, a.ip);
        FormatAddr(NetMask, kLanTextSize, a.netmask);
        if (a.gatewayNone) Gateway[0] = '\0'; else FormatAddr(Gateway, kLanTextSize, a.gateway);
        if (a.dnsNone) DNS[0] = '\0'; else FormatAddr(DNS, kLanTextSize, a.dns);
        LanMessage[0] = '\0';
    }
    saving.unlock();
    // Waits with no lock held, so that another save or a reader of the addresses is not held up.
    SleepMs(lanRestartPauseMs.load());
    if (works->lanInfoBusy.load() == 0) StartThreadLANinfo(works);
    return w == WriteResult::Ok ? 0 : 1;
}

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
        // The first line carries the versions and the last one the status; with a single line of
        // output, both come from it.
        if (r.lines == 0) r.first.assign(line);
        last.assign(line);
        ++r.lines;
    }
    if (r.lines == 0) return r;
    // Tabs and line ends end the text (and so does a NUL, as on the screen).
    r.status = last.substr(0, last.find_first_of(std::string_view("\t\r\n\0", 4)));
    const std::string& s = r.status;
    // A status that starts with "N" or has "o" as its second letter, such as "No Conn", ends the
    // parse with connected unset and no versions read.
    if ((!s.empty() && s[0] == 'N') || (s.size() > 1 && s[1] == 'o')) return r;
    r.connected = true;

    const std::string_view first = r.first;
    // Reads fixed columns: in "01.012 002.005" the program version is 1 and 12. After the blanks,
    // i is 7, so the required firmware is 2 and 5.
    const int a = Number(first, 0, 2), b = Number(first, 3, 3);
    std::size_t i = 6;
    while (i < kStatusLineChars && i < first.size() && first[i] == ' ') ++i;
    r.fwRequiredMajor = Number(first, i, 3);
    r.fwRequiredMinor = Number(first, i + 4, 3);
    const int c = Number(swVersion, 0, 2), d = Number(swVersion, 3, 3);
    const int e = Number(boardVersion, 0, 3), f = Number(boardVersion, 4, 3);
    // Minor numbers count only when the major ones are equal. With the line above, a running
    // "01.010" is older because 12 > 10.
    if (a > c || (a == c && b > d)) {
        // Carrying on, a board at "002.004" is below the required 2.5 and gives state 2; one at
        // "002.005" gives state 1.
        const bool needsFirmware = r.fwRequiredMajor > e || (r.fwRequiredMajor == e && r.fwRequiredMinor > f);
        r.updateState = needsFirmware ? 2 : 1;
    }
    return r;
}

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
        // Stored before updateState, so that a thread that sees the new state also finds the
        // firmware version belonging to it. Without a connection the earlier version numbers stay.
        works->fwRequiredMajor.store(r.fwRequiredMajor);
        works->fwRequiredMinor.store(r.fwRequiredMinor);
    }
    works->updateState.store(r.updateState);
    // The text is a plain character array, so unlike the atomics above it needs the lock against a
    // reader seeing half of it.
    std::lock_guard<std::mutex> lock(works->lanStatusLock);
    std::snprintf(works->lanStatus, sizeof works->lanStatus, "%s", r.status.c_str());
}

void LANInfoThread(Works* works) {
    // The supervisor and a menu save may both start one: the later leaves.
    if (works->lanInfoBusy.exchange(1) != 0) return;
    ReadLANconnection(works);
    // Stored before the busy flag drops, so whoever sees the flag at 0 also finds the time of this
    // query.
    works->lanInfoTime.store(std::max<std::int64_t>(1, MonotonicSeconds()));  // 0 means none yet
    works->lanInfoBusy.store(0);
}

}  // namespace hfamp
