// LAN settings in the settings folder's "interfaces" file, and the
// network-status query behind the main screen's status text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace hfamp {

struct Works;

inline constexpr int kLanTextSize = 32;
inline constexpr std::size_t kInterfacesLineChars = 127;

// The four addresses as read (texts) and as the menu edits them (octets),
// the menu's cursor of each, and whether the file had no gateway (DNS)
// value. The menu's thread edits them while the supervisor draws them:
// every access holds lanParamLock.
extern std::mutex lanParamLock;
extern char IP[kLanTextSize], NetMask[kLanTextSize], Gateway[kLanTextSize], DNS[kLanTextSize];
extern std::uint8_t IP_v[4], NetMask_v[4], Gateway_v[4], DNS_v[4];
extern std::uint8_t Gateway_none, DNS_none;
extern int CntIP, CntNetMask, CntGateway, CntDNS;

// Why the last save was not applied ("" after a save that was, and once
// an address is edited again); the menu shows it. Under lanParamLock.
extern char LanMessage[kLanTextSize];

// The wired interface whose IPv4 stanza the menu reads and writes.
inline constexpr const char* kLanInterface = "eth0";

// Sets the four cursors (start-up puts them on the last octet).
void SetLanCursors(int cursor);

// One address of the menu: 0 IP, 1 net mask, 2 gateway, 3 DNS. Pointers
// into the globals above; use them with lanParamLock held. `none` is null
// for the IP and the net mask.
struct LanAddressRef {
    char* text = nullptr;
    std::uint8_t* octets = nullptr;
    int* cursor = nullptr;
    std::uint8_t* none = nullptr;
};
LanAddressRef LanAddress(int which);

// Splits a dotted address into four bytes, each part read like atoi and
// held to 0..255; missing parts are 0.
void SplitAddr(const char* text, std::uint8_t octets[4]);

// Reads the interfaces file into the texts and octets. 0, or -1 when it
// cannot be opened (the values stay empty).
int ReadLanParam(Works* works);

// Checks the octets, rewrites the wired interface's IPv4 stanza of the
// interfaces file from them, applies it (ifupdown, or nmcli where
// NetworkManager manages the interface) and starts a status query. The
// texts follow only a save that was applied. 0 saved, 1 saved but the
// read-only remount failed, -1 not applied: refused values, nothing
// written, or the restart failed and the previous file was put back and
// applied again. LanMessage says why.
int SaveLanParam(Works* works);
// The pause between the interfaces restart and the status query, in ms
// (1000); tests that save many times shorten it.
extern std::atomic<int> lanRestartPauseMs;

// ---- The pieces, for tests and fuzzing ----

enum class LanKeyword { None, Address, Netmask, Gateway, Nameserver };

// The keyword of one line (without its line end): its first word after
// leading blanks, one of "address", "netmask", "gateway", "nameserver",
// "dns-nameservers". *value receives the rest, blanks trimmed.
LanKeyword ParseLanLine(std::string_view line, std::string_view* value = nullptr);

struct LanAddresses {
    std::uint8_t ip[4] = {}, netmask[4] = {}, gateway[4] = {}, dns[4] = {};
    bool gatewayNone = false, dnsNone = false;
};

// What the file holds for the wired interface. found is false when the
// file has iface stanzas but no IPv4 one of a wired interface; a file
// without any iface line is read as one stanza. Texts are as in the file,
// except that the address loses its "/prefix" and the net mask is dotted
// (from a bit count, or from the prefix where the stanza has no netmask).
struct LanFileValues {
    bool found = false;
    std::string ip, netmask, gateway, dns;
};
LanFileValues ParseInterfaces(std::string_view content);

// The file with the keyword lines of the wired interface's IPv4 stanza
// rewritten from `a` (indentation and line end kept, "nameserver" written
// as "dns-nameservers", an address prefix and a bit-count netmask kept in
// their form), a missing line added to the stanza, a gateway or DNS that
// is none removed; every other byte as it was. *addressLines counts the
// address lines written. Without such a stanza the file comes back as it
// was and *addressLines is 0.
std::string RewriteInterfaces(std::string_view content, const LanAddresses& a, int* addressLines = nullptr);

// Why `a` cannot be saved (a text for the screen), or nullptr: a net mask
// that is not contiguous, an address that is not a unicast host of its
// subnet, a gateway that is not another host of it, a DNS that is not a
// unicast address.
const char* CheckLanAddresses(const LanAddresses& a);

// Whether NetworkManager manages `device`, from the answer of
// "nmcli -t -f DEVICE,STATE device".
bool NmcliManages(std::string_view deviceList, std::string_view device);
// The UUID of the connection of `device`, from the answer of
// "nmcli -t -f UUID,TYPE,DEVICE connection show": the one on the device,
// else the first wired one. Empty when none, or when it is not a UUID.
std::string NmcliConnection(std::string_view connectionList, std::string_view device);

// What one answer of the status command means.
struct LanStatusReport {
    int lines = 0;              // lines read
    std::string first;          // the first line (at most 31 characters)
    std::string status = "No Conn";  // the last line, cut at a tab or line end
    bool connected = false;     // the status does not say "no connection"
    std::uint8_t updateState = 0;
    int fwRequiredMajor = 0, fwRequiredMinor = 0;  // set when connected
};
LanStatusReport ParseLanStatus(std::string_view output, std::string_view swVersion,
                               std::string_view boardVersion);

// One status query: runs "my_kevo" and stores lanStatus, updateState and
// the required firmware. Exits the program with status 1 when the command
// cannot be started.
void ReadLANconnection(Works* works);

// Thread body: one query between lanInfoBusy 1 and 0, then lanInfoTime.
void LANInfoThread(Works* works);

}  // namespace hfamp
