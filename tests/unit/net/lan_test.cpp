// LAN settings: reading and rewriting the interfaces file, the status
// command's answer with the version comparison, and the query thread.
#include "net/lan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../setup/setup_rig.h"
#include "core/startup.h"
#include "core/works.h"
#include "test_support.h"

namespace hfamp::test {
namespace {

// Ran compares whole strings, so this must match the command the program runs to the letter, or
// the tests that expect a restart fail and those that exclude one pass for nothing. The part after
// && runs only when ifdown succeeded, and lo is left out of both halves.
constexpr const char* kRestart = "sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a";

// std::to_string takes the byte as an int, so an octet prints as a number and not as a character.
// The parameter is really a pointer: the caller must hand over four readable bytes.
std::string Octets(const std::uint8_t o[4]) {
    return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
           std::to_string(o[3]);
}

// The address values, their none flags and lanParamLock live outside the rig, so a new LanRig
// gives a new file but not new values. Tests that edit an address therefore call ReadLanParam
// first, which loads the values from their own file.
struct LanRig : Rig {
    // What ReadLanParam made of the file, as one line.
    std::string Read() {
        // Held until the whole line is built, so that the four parts belong to the same state. The
        // mutex is not recursive: a test must call Read before it takes lanParamLock itself.
        std::lock_guard<std::mutex> lock(lanParamLock);
        // The none flags win over the bytes: a gateway or DNS flagged as none prints "none"
        // whatever its four octets still hold.
        return Octets(IP_v) + " " + Octets(NetMask_v) + " " + (Gateway_none ? "none" : Octets(Gateway_v)) + " " +
               (DNS_none ? "none" : Octets(DNS_v));
    }
    std::vector<std::string> Commands() const { return sim.platform->commandsRun(); }
    bool Ran(const std::string& c) const {
        // Kept in one local vector because the search needs begin and end of the same container.
        const auto all = Commands();
        return std::find(all.begin(), all.end(), c) != all.end();
    }
    // The query SaveLanParam starts has ended.
    bool QueryDone() const { return w->lanInfoTime.load() != 0 && w->lanInfoBusy.load() == 0; }
};

TEST(LanFile, KeywordOfALine) {
    struct Case {
        const char* line;
        LanKeyword key;
        const char* value;
    };
    // A keyword counts only as a whole word, so "addresses" gives None. Blanks and tabs before the
    // keyword and around the value are dropped, a keyword alone gives an empty value, and what
    // follows dns-nameservers comes back as one string, even with two servers in it.
    const Case cases[] = {
        {"address 192.168.1.20", LanKeyword::Address, "192.168.1.20"},
        {"    address 10.0.0.2", LanKeyword::Address, "10.0.0.2"},
        {"\tnetmask\t255.255.0.0  ", LanKeyword::Netmask, "255.255.0.0"},
        {"gateway ", LanKeyword::Gateway, ""},
        {"gateway", LanKeyword::Gateway, ""},
        {"nameserver 8.8.8.8", LanKeyword::Nameserver, "8.8.8.8"},
        {"dns-nameservers 1.1.1.1 8.8.8.8", LanKeyword::Nameserver, "1.1.1.1 8.8.8.8"},
        {"addresses 1.2.3.4", LanKeyword::None, ""},
        {"# address 1.2.3.4", LanKeyword::None, ""},
        {"iface eth0 inet static", LanKeyword::None, ""},
        {"", LanKeyword::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The starting text shows that ParseLanLine sets the value in every case: lines without a
        // keyword must leave it empty, not as it was.
        std::string_view value = "untouched";
        EXPECT_EQ(ParseLanLine(c.line, &value), c.key);
        EXPECT_EQ(value, c.value);
    }
}

TEST(LanFile, SplitAddrReadsEachPartLikeAtoi) {
    struct Case {
        const char* text;
        const char* octets;
    };
    // Parts that are missing or not numbers become 0, and a fifth part or a "/24" is ignored.
    // Numbers are clamped, not wrapped: in the long row 300 gives 255, -4 gives 0, "7x" gives 7,
    // and the number too large for an int gives 255.
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"}, {" 10.0.0.1", "10.0.0.1"},   {"10.1", "10.1.0.0"},
        {"", "0.0.0.0"},                  {"a.b.c.d", "0.0.0.0"},      {"300.-4.7x.99999999999", "255.0.7.255"},
        {"1.2.3.4.5", "1.2.3.4"},         {"192.168.1.20/24", "192.168.1.20"},
    };
    for (const Case& c : cases) {
        // Filled with 9 so that an octet SplitAddr failed to write would show in the result.
        std::uint8_t o[4] = {9, 9, 9, 9};
        SplitAddr(c.text, o);
        EXPECT_EQ(Octets(o), c.octets) << c.text;
    }
}

// The same keywords stand in the wired IPv4, the inet6 and the wlan0 stanza, and eth0 has two
// stanzas. Code that looked only at keywords, or only at the interface name, would take or change
// the wrong lines; name and family must both match.
const std::string kStanzas =
    "auto lo\niface lo inet loopback\n\n"
    "auto eth0\niface eth0 inet static\n    address 192.168.1.20\n    netmask 255.255.255.0\n"
    "    gateway 192.168.1.1\n    dns-nameservers 192.168.1.2\n\n"
    "iface eth0 inet6 static\n    address fd00::20\n    netmask 64\n    gateway fd00::1\n\n"
    "# the radio's own link\nauto wlan0\niface wlan0 inet static\n    address 10.9.9.9\n    netmask 255.0.0.0\n";

TEST(LanFile, ReadLanParamTakesTheKeywordLinesOfTheWiredIPv4Stanza) {
    struct Case {
        const char* name;
        std::string file;
        const char* read;  // ip mask gateway dns
    };
    // The keyword sits more than 300 characters into a comment. A reader that cut long lines into
    // pieces could take the tail for a line of its own, so the row expects the address from the
    // next line instead.
    const std::string longComment = "# " + std::string(300, 'x') + " address 9.9.9.9\n";
    const Case cases[] = {
        {"static", "iface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\ngateway 192.168.1.1\n"
                   "dns-nameservers 192.168.1.2\n",
         "192.168.1.20 255.255.255.0 192.168.1.1 192.168.1.2"},
        {"no gateway, nameserver", "address 10.0.0.5\nnetmask 255.0.0.0\nnameserver 10.0.0.1\n",
         "10.0.0.5 255.0.0.0 none 10.0.0.1"},
        {"empty gateway and dns", "address 10.0.0.5\nnetmask 255.0.0.0\ngateway \ndns-nameservers \n",
         "10.0.0.5 255.0.0.0 none none"},
        {"crlf and indent", "iface eth0 inet static\r\n  address 172.16.0.9\r\n\tnetmask 255.255.0.0\r\n",
         "172.16.0.9 255.255.0.0 none none"},
        {"last line without its end", "address 1.2.3.4\nnetmask 255.255.255.0", "1.2.3.4 255.255.255.0 none none"},
        {"long line skipped whole", longComment + "address 5.6.7.8\n", "5.6.7.8 0.0.0.0 none none"},
        {"malformed values", "address banana\nnetmask 255.255\ngateway 1..2\n", "0.0.0.0 255.255.0.0 1.0.2.0 none"},
        {"binary bytes", std::string("address 1.2.3.4\n\0\xff\xfe\n", 20) + "netmask 255.0.0.0\n",
         "1.2.3.4 255.0.0.0 none none"},
        {"empty file", "", "0.0.0.0 0.0.0.0 none none"},
        // Only the wired IPv4 stanza counts.
        {"inet6 and wlan stanzas beside it", kStanzas, "192.168.1.20 255.255.255.0 192.168.1.1 192.168.1.2"},
        {"inet6 first", "iface eth0 inet6 static\n address fd00::20\n netmask 64\niface eth0 inet static\n"
                        " address 10.0.0.7\n netmask 255.0.0.0\n", "10.0.0.7 255.0.0.0 none none"},
        {"prefix without netmask", "iface eth0 inet static\n address 10.1.2.3/24\n",
         "10.1.2.3 255.255.255.0 none none"},
        {"bit-count netmask", "iface eth0 inet static\n address 10.1.2.3\n netmask 20\n",
         "10.1.2.3 255.255.240.0 none none"},
        {"another wired name", "iface lo inet loopback\niface end0 inet static\n address 172.16.1.2\n",
         "172.16.1.2 0.0.0.0 none none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that a row reads only the file it wrote.
        LanRig r;
        r.put("interfaces", c.file);
        EXPECT_EQ(ReadLanParam(r.w), 0);
        EXPECT_EQ(r.Read(), c.read);
    }
}

TEST(LanFile, ReadLanParamReportsAMissingFile) {
    LanRig r;
    // The first read has to succeed with a gateway set. Only then does the empty Gateway text
    // further down show that the failed read cleared it, and not that it was empty all along.
    r.put("interfaces", "address 1.2.3.4\ngateway 1.2.3.1\n");
    ASSERT_EQ(ReadLanParam(r.w), 0);
    ::unlink(r.sim.dir.file("interfaces").c_str());
    LogCapture log;
    // Code 2 in the log line is ENOENT, the errno of opening a file that does not exist.
    EXPECT_EQ(ReadLanParam(r.w), -1);
    EXPECT_TRUE(log.contains("Error opening network connection configuration file. CODE: 2\n"));
    std::lock_guard<std::mutex> lock(lanParamLock);
    EXPECT_STREQ(Gateway, "");
    EXPECT_STREQ(DNS, "");
}

// The word "none" also goes through SplitAddr, which makes zeros of it, so the octets are always
// defined. The flag is set for that exact word only: a gateway written as four zeros keeps
// gatewayNone false and must be recognised by its value.
LanAddresses Addresses(const char* ip, const char* mask, const char* gateway, const char* dns) {
    LanAddresses a;
    SplitAddr(ip, a.ip);
    SplitAddr(mask, a.netmask);
    SplitAddr(gateway, a.gateway);
    SplitAddr(dns, a.dns);
    a.gatewayNone = std::string(gateway) == "none";
    a.dnsNone = std::string(dns) == "none";
    return a;
}

// What ifupdown's own parser makes of a file for the wired interface: its
// "ip addr add" and "ip route add" lines, or why it refused the file.
// Empty with *skip set when ifupdown is not installed.
std::string IfupReads(const std::string& content, std::string* skip) {
    // Looks in both places a system may keep ifup. The result is null when neither file can be
    // executed.
    const char* ifup = ::access("/usr/sbin/ifup", X_OK) == 0 ? "/usr/sbin/ifup"
                       : ::access("/sbin/ifup", X_OK) == 0   ? "/sbin/ifup"
                                                              : nullptr;
    if (!ifup) {
        // With HFAMP_REQUIRE_PEERS set to 1 a machine without ifupdown fails the test instead of
        // skipping that part. ADD_FAILURE does not leave the function, so the skip text is set and
        // the caller goes on either way.
        const char* require = std::getenv("HFAMP_REQUIRE_PEERS");
        if (require && std::string(require) == "1") ADD_FAILURE() << "ifupdown is not installed";
        *skip = "ifupdown is not installed (apt-get install ifupdown)";
        return {};
    }
    TempDir dir;
    dir.write("interfaces", content);
    ::mkdir(dir.file("state").c_str(), 0755);
    // With --no-act ifup only prints the commands it would run, and --no-scripts keeps the hook
    // scripts out. The interfaces file and the state directory are both in the temporary
    // directory, so the network setup of the machine running the test is neither read nor changed.
    const ProcessResult r = RunProcess({ifup, "--no-act", "--no-scripts", "-i", dir.file("interfaces"),
                                        "--state-dir", dir.file("state"), kLanInterface},
                                       30000);
    // The refusal is returned as text, so the caller's comparison fails and shows ifup's own
    // message.
    if (r.exitStatus != 0) return "refused: " + r.output;
    std::string out;
    std::size_t pos = 0;
    while (pos < r.output.size()) {
        // The last line may lack its newline: find then gives npos, the rest of the output is
        // taken and pos goes to the end, which stops the loop.
        const std::size_t nl = r.output.find('\n', pos);
        std::string line = r.output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? r.output.size() : nl + 1;
        // Cuts off what stands before the command, such as a directory: "/sbin/ip addr add"
        // becomes "ip addr add". The prefix tests below rely on the line starting there.
        const std::size_t at = line.find("ip ");
        if (at == std::string::npos) continue;
        line = line.substr(at);
        // Three kinds of line are kept: IPv4 address, IPv4 route and IPv6 address. That is why the
        // expected text for kStanzas names the inet6 address but not the inet6 gateway.
        if (line.rfind("ip addr add", 0) != 0 && line.rfind("ip route add", 0) != 0 &&
            line.rfind("ip -6 addr add", 0) != 0)
            continue;
        // One blank between words, as the lines differ only in padding.
        std::string squeezed;
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                if (!squeezed.empty() && squeezed.back() != ' ') squeezed += ' ';
            } else {
                squeezed += c;
            }
        }
        while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
        out += squeezed + "\n";
    }
    return out;
}

TEST(LanFile, RewriteTouchesOnlyTheWiredIPv4Stanza) {
    const LanAddresses a = Addresses("192.168.1.21", "255.255.255.0", "192.168.1.1", "8.8.4.4");
    const LanAddresses none = Addresses("192.168.1.21", "255.255.255.0", "none", "none");
    // A mask with 16 bits set, used on files that write the mask as a prefix or a bit count: there
    // it must come out as /16 or 16 and not in dotted form.
    const LanAddresses slash16 = Addresses("10.1.2.3", "255.255.0.0", "10.1.0.1", "none");
    // Goes before and after the address lines, so the file has over 160 lines. A rewrite that kept
    // a fixed number of lines would lose the end or never reach the address.
    std::string many;
    for (int i = 0; i < 80; ++i) many += "# line " + std::to_string(i) + "\n";
    const std::string longLine = "post-up /bin/true " + std::string(400, 'z') + "\n";
    struct Case {
        const char* name;
        std::string in;
        const LanAddresses* with;
        std::string out;
        // The number of address lines RewriteInterfaces reports for the new file. It is 0 where
        // there was no stanza to write the address into, and the text then comes back unchanged.
        int addressLines;
        const char* ifup;  // what ifupdown reads from the result; null: not checked
    };
    // The rewrite keeps the form it finds. A mask given as a prefix stays one and no netmask line
    // is added. Missing lines go behind the stanza's last line, ahead of the blank line and
    // comment that lead to the next stanza, with the indent and line end in use: in the crlf row
    // they get the four blanks of the address line, not the tab of the gateway. A none value
    // removes every line of its keyword, empty ones too. Without any iface line the whole file
    // counts as the stanza.
    const Case cases[] = {
        {"one octet changed", "auto eth0\niface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\n"
                              "gateway 192.168.1.1\ndns-nameservers 8.8.4.4\n", &a,
         "auto eth0\niface eth0 inet static\naddress 192.168.1.21\nnetmask 255.255.255.0\n"
         "gateway 192.168.1.1\ndns-nameservers 8.8.4.4\n", 1,
         "ip addr add 192.168.1.21/255.255.255.0 broadcast 192.168.1.255 dev eth0 label eth0\n"
         "ip route add default via 192.168.1.1 dev eth0 onlink\n"},
        {"other stanzas byte for byte", kStanzas, &a,
         "auto lo\niface lo inet loopback\n\n"
         "auto eth0\niface eth0 inet static\n    address 192.168.1.21\n    netmask 255.255.255.0\n"
         "    gateway 192.168.1.1\n    dns-nameservers 8.8.4.4\n\n"
         "iface eth0 inet6 static\n    address fd00::20\n    netmask 64\n    gateway fd00::1\n\n"
         "# the radio's own link\nauto wlan0\niface wlan0 inet static\n    address 10.9.9.9\n    netmask 255.0.0.0\n",
         1,
         "ip addr add 192.168.1.21/255.255.255.0 broadcast 192.168.1.255 dev eth0 label eth0\n"
         "ip route add default via 192.168.1.1 dev eth0 onlink\n"
         "ip -6 addr add fd00::20/64 dev eth0\n"},
        {"prefix kept", "iface eth0 inet static\n  address 10.1.2.3/24\n", &slash16,
         "iface eth0 inet static\n  address 10.1.2.3/16\n  gateway 10.1.0.1\n", 1,
         "ip addr add 10.1.2.3/255.255.0.0 broadcast 10.1.255.255 dev eth0 label eth0\n"
         "ip route add default via 10.1.0.1 dev eth0 onlink\n"},
        {"bit-count netmask kept", "iface eth0 inet static\n  address 10.1.2.3\n  netmask 24\n", &slash16,
         "iface eth0 inet static\n  address 10.1.2.3\n  netmask 16\n  gateway 10.1.0.1\n", 1,
         "ip addr add 10.1.2.3/16 broadcast + dev eth0 label eth0\n"
         "ip route add default via 10.1.0.1 dev eth0 onlink\n"},
        {"missing lines added before the next stanza",
         "iface eth0 inet static\n\taddress 192.168.1.20\n\n# next\niface wlan0 inet dhcp\n", &a,
         "iface eth0 inet static\n\taddress 192.168.1.21\n\tnetmask 255.255.255.0\n\tgateway 192.168.1.1\n"
         "\tdns-nameservers 8.8.4.4\n\n# next\niface wlan0 inet dhcp\n", 1,
         "ip addr add 192.168.1.21/255.255.255.0 broadcast 192.168.1.255 dev eth0 label eth0\n"
         "ip route add default via 192.168.1.1 dev eth0 onlink\n"},
        {"dhcp becomes static", "auto eth0\niface eth0 inet dhcp\n", &none,
         "auto eth0\niface eth0 inet static\n    address 192.168.1.21\n    netmask 255.255.255.0\n", 1,
         "ip addr add 192.168.1.21/255.255.255.0 broadcast 192.168.1.255 dev eth0 label eth0\n"},
        {"none removes its line", "iface eth0 inet static\naddress 1.1.1.1\ngateway 192.168.1.1\n"
                                  "nameserver 1.1.1.1\ngateway \n", &none,
         "iface eth0 inet static\naddress 192.168.1.21\nnetmask 255.255.255.0\n", 1,
         "ip addr add 192.168.1.21/255.255.255.0 broadcast 192.168.1.255 dev eth0 label eth0\n"},
        {"nameserver becomes dns-nameservers", "nameserver 1.1.1.1\n", &a,
         "dns-nameservers 8.8.4.4\naddress 192.168.1.21\nnetmask 255.255.255.0\ngateway 192.168.1.1\n", 1, nullptr},
        {"indent and crlf kept", "iface eth0 inet static\r\n    address 10.0.0.1\r\n\tgateway 10.0.0.254\r\n", &a,
         "iface eth0 inet static\r\n    address 192.168.1.21\r\n\tgateway 192.168.1.1\r\n"
         "    netmask 255.255.255.0\r\n    dns-nameservers 8.8.4.4\r\n", 1, nullptr},
        {"last line without its end", "iface eth0 inet static\naddress 1.2.3.4", &none,
         "iface eth0 inet static\naddress 192.168.1.21\nnetmask 255.255.255.0\n", 1, nullptr},
        {"other lines byte for byte",
         "iface eth0 inet static\n# address 1.2.3.4\naddresses x\naddress 1.2.3.4\n  \n" + longLine, &none,
         "iface eth0 inet static\n# address 1.2.3.4\naddresses x\naddress 192.168.1.21\n  \n" + longLine +
             "netmask 255.255.255.0\n",
         1, nullptr},
        {"more than fifty lines", "iface eth0 inet static\n" + many + "address 1.2.3.4\nnetmask 255.255.255.0\n" + many,
         &none, "iface eth0 inet static\n" + many + "address 192.168.1.21\nnetmask 255.255.255.0\n" + many, 1, nullptr},
        {"no IPv4 stanza of a wired interface", "iface lo inet loopback\niface eth0 inet6 auto\n  address fd00::2\n",
         &a, "iface lo inet loopback\niface eth0 inet6 auto\n  address fd00::2\n", 0, nullptr},
        {"empty", "", &none, "address 192.168.1.21\nnetmask 255.255.255.0\n", 1, nullptr},
    };
    std::string skip;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no row expects, so a count that was never stored is noticed.
        int lines = -1;
        const std::string out = RewriteInterfaces(c.in, *c.with, &lines);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(lines, c.addressLines);
        // Rewriting its own result must be a fixed point; otherwise each save could add lines or
        // shift blanks. The count is left out here, as it is optional.
        EXPECT_EQ(RewriteInterfaces(out, *c.with), out);  // saving again changes nothing
        if (!c.ifup) continue;
        // IfupReads sets skip but does not clear it, so once ifupdown was found absent the
        // remaining rows still check the rewrite and leave out only this comparison.
        const std::string read = IfupReads(out, &skip);
        if (skip.empty()) {
            EXPECT_EQ(read, c.ifup);
        }
    }
    // The rewrites were checked; only ifupdown's reading of them was not.
    if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(LanFile, SaveWithoutAnEditLeavesEveryStanzaAsItWas) {
    LanRig r;
    // This setting is outside the rig, so the 0 also holds for tests that run later in the same
    // process.
    lanRestartPauseMs.store(0);
    r.put("interfaces", kStanzas);
    ASSERT_EQ(ReadLanParam(r.w), 0);
    EXPECT_EQ(SaveLanParam(r.w), 0);
    EXPECT_EQ(r.get("interfaces"), kStanzas);
    // The save starts a query that works on the rig, so the test must not end before it. QueryDone
    // asks for a stored time as well as for busy being 0, because busy is also 0 before the query
    // has begun.
    ASSERT_TRUE(WaitFor([&] { return r.QueryDone(); }, 10000));
}

TEST(LanFile, RefusedValuesWriteNothing) {
    struct Case {
        const char* ip;
        const char* mask;
        const char* gateway;
        const char* dns;
        const char* message;
    };
    const Case cases[] = {
        {"192.168.1.21", "255.0.255.0", "none", "none", "Bad Subnet"},
        {"192.168.1.21", "0.0.0.0", "none", "none", "Bad Subnet"},
        {"192.168.1.0", "255.255.255.0", "none", "none", "Bad IP"},
        {"192.168.1.255", "255.255.255.0", "none", "none", "Bad IP"},
        {"224.0.0.1", "255.255.255.0", "none", "none", "Bad IP"},
        {"127.0.0.2", "255.0.0.0", "none", "none", "Bad IP"},
        {"0.1.2.3", "255.255.255.0", "none", "none", "Bad IP"},
        {"192.168.1.21", "255.255.255.0", "192.168.2.1", "none", "Gateway not in Subnet"},
        {"192.168.1.21", "255.255.255.0", "192.168.1.21", "none", "Bad Gateway"},
        {"192.168.1.21", "255.255.255.0", "192.168.1.255", "none", "Bad Gateway"},
        {"192.168.1.21", "255.255.255.0", "none", "255.255.255.255", "Bad DNS"},
    };
    const std::string file = "iface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.mask + " " + c.gateway + " " + c.dns);
        LanRig r;
        r.put("interfaces", file);
        ASSERT_EQ(ReadLanParam(r.w), 0);
        const LanAddresses a = Addresses(c.ip, c.mask, c.gateway, c.dns);
        // The check is asked directly first, then the same values go through SaveLanParam, which
        // must refuse them with the same message.
        EXPECT_STREQ(CheckLanAddresses(a), c.message);
        {
            // Held for the edit alone. SaveLanParam works on these same values, and holding a
            // non-recursive mutex across a call that takes it would hang.
            std::lock_guard<std::mutex> lock(lanParamLock);
            std::memcpy(IP_v, a.ip, 4);
            std::memcpy(NetMask_v, a.netmask, 4);
            std::memcpy(Gateway_v, a.gateway, 4);
            std::memcpy(DNS_v, a.dns, 4);
            Gateway_none = a.gatewayNone;
            DNS_none = a.dnsNone;
        }
        EXPECT_EQ(SaveLanParam(r.w), -1);
        EXPECT_EQ(r.get("interfaces"), file);
        // No remount at all: the values are refused before the file system is made writable, not
        // after.
        EXPECT_EQ(r.sim.platform->remountCount(), 0);
        EXPECT_FALSE(r.Ran(kRestart));
        std::lock_guard<std::mutex> lock(lanParamLock);
        EXPECT_STREQ(LanMessage, c.message);
        // The displayed text must still be the address from the file, although the octets were
        // changed to the refused ones.
        EXPECT_STREQ(IP, "192.168.1.20");
    }
    // A gateway or DNS of 0.0.0.0 is none, and /31 has no network address.
    EXPECT_EQ(CheckLanAddresses(Addresses("10.0.0.1", "255.255.255.0", "0.0.0.0", "0.0.0.0")), nullptr);
    // With a mask ending in 254 one bit is left for the host, so the two addresses 0 and 1 are the
    // unit and its gateway and the network rule must not apply. A DNS server on the loopback net
    // is accepted, though the unit's own address may not be there.
    EXPECT_EQ(CheckLanAddresses(Addresses("10.0.0.0", "255.255.255.254", "10.0.0.1", "127.0.0.53")), nullptr);
}

TEST(LanFile, SaveWritesTheFileRestartsTheInterfacesAndAsksTheStatus) {
    LanRig r;
    // The gateway line has no value, so ReadLanParam takes it as none; the save then has a line to
    // remove as well as an octet to change.
    const std::string file = "# unit\nauto eth0\niface eth0 inet static\naddress 192.168.1.20\n"
                             "netmask 255.255.255.0\ngateway \ndns-nameservers 192.168.1.1\n";
    r.put("interfaces", file);
    ::chmod(r.sim.dir.file("interfaces").c_str(), 0600);
    ASSERT_EQ(ReadLanParam(r.w), 0);
    EXPECT_EQ(r.Read(), "192.168.1.20 255.255.255.0 none 192.168.1.1");
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        IP_v[3] = 21;
    }
    LogCapture log;
    EXPECT_EQ(SaveLanParam(r.w), 0);
    // The empty gateway line, which ifupdown refuses, is gone.
    EXPECT_EQ(r.get("interfaces"), "# unit\nauto eth0\niface eth0 inet static\naddress 192.168.1.21\n"
                                   "netmask 255.255.255.0\ndns-nameservers 192.168.1.1\n");
    // The mode was narrowed to 0600 before the save. A rewrite that created a new file with
    // default rights would show here.
    EXPECT_EQ(r.mode("interfaces"), 0600u);
    EXPECT_TRUE(log.contains("--->new ip: 192.168.1.21 \n"));
    EXPECT_TRUE(r.Ran(kRestart));
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        EXPECT_STREQ(IP, "192.168.1.21");
        EXPECT_STREQ(LanMessage, "");
    }
    // The simulated interfaces came up with the new address, and the
    // query the save started says so.
    ASSERT_TRUE(WaitFor([&] { return r.QueryDone(); }, 10000));
    std::lock_guard<std::mutex> lock(r.w->lanStatusLock);
    EXPECT_STREQ(r.w->lanStatus, "192.168.1.21");
}

TEST(LanFile, FailedRestartPutsThePreviousFileBackAndRestartsWithIt) {
    LanRig r;
    lanRestartPauseMs.store(0);
    const std::string file = "iface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\n";
    r.put("interfaces", file);
    ASSERT_EQ(ReadLanParam(r.w), 0);
    std::mutex m;
    // The save must put the old file back before the second restart, not after it. Keeping the
    // content seen at each restart proves that order; the file at the end of the test alone would
    // not.
    std::vector<std::string> seen;  // the file as each restart found it
    r.sim.platform->setCommandAnswer("sudo ifdown", [&](const std::string&, std::string&) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(r.get("interfaces"));
        // The entry was already added, so the size is 1 on the first restart, which fails, and 2
        // on the second, which succeeds.
        return seen.size() == 1 ? 1 : 0;
    });
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        IP_v[3] = 30;
    }
    // The result stays -1 although the second restart worked: the unit is reachable again, but the
    // settings the user asked for are not in effect.
    EXPECT_EQ(SaveLanParam(r.w), -1);
    EXPECT_EQ(r.get("interfaces"), file);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0].find("address 192.168.1.30\n"), std::string::npos);
        EXPECT_EQ(seen[1], file);
    }
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        EXPECT_STREQ(LanMessage, "Restart failed");
        EXPECT_STREQ(IP, "192.168.1.20");
    }
    ASSERT_TRUE(WaitFor([&] { return r.QueryDone(); }, 10000));
}

TEST(LanFile, SymlinkedFileIsWrittenThroughToItsTarget) {
    LanRig r;
    lanRestartPauseMs.store(0);
    // The target lies in another directory, so the file has to be found through the link and not
    // by its name beside it.
    TempDir elsewhere;
    const std::string file = "iface eth0 inet static\naddress 192.168.1.20\nnetmask 255.255.255.0\n";
    elsewhere.write("interfaces", file);
    ASSERT_EQ(::symlink(elsewhere.file("interfaces").c_str(), r.sim.dir.file("interfaces").c_str()), 0);
    ASSERT_EQ(ReadLanParam(r.w), 0);
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        IP_v[3] = 22;
    }
    EXPECT_EQ(SaveLanParam(r.w), 0);
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A save that renamed a new file
    // over the path would leave a plain file there and the target with the old address.
    ASSERT_EQ(::lstat(r.sim.dir.file("interfaces").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(elsewhere.read("interfaces"), "iface eth0 inet static\naddress 192.168.1.22\nnetmask 255.255.255.0\n");
    EXPECT_TRUE(r.Ran(kRestart));
    ASSERT_TRUE(WaitFor([&] { return r.QueryDone(); }, 10000));
}

// A fake nmcli (and sudo) on the PATH of a real shell: it records its
// arguments one to a line and answers as NetworkManager would where it
// manages eth0.
struct FakeNmcli {
    // Holds the two scripts, the record of the calls in "args" and, while an up is still to fail,
    // the marker "up-fails". It is removed with this object, so the object has to last until the
    // save is over.
    TempDir bin;
    explicit FakeNmcli(LanRig& r, bool upFails) {
        // Simply runs its arguments, so a command with sudo ends in the same fake nmcli and asks
        // for no password.
        bin.write("sudo", "#!/bin/sh\nexec \"$@\"\n");
        // Each argument is recorded in brackets, so an empty one shows as [] and a wrongly quoted
        // one shows as split. The first connection listed has a semicolon in its id and must be
        // passed over for the second. An up fails only while the marker exists and removes it on
        // the way, so the next up succeeds.
        bin.write("nmcli",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '[%s]' \"$a\" >> " + bin.file("args") + "; done\n"
                  "echo >> " + bin.file("args") + "\n"
                  "case \"$*\" in\n"
                  "  '-t -f DEVICE,STATE device') printf 'eth0:connected\\nlo:unmanaged\\n' ;;\n"
                  "  '-t -f UUID,TYPE,DEVICE connection show')\n"
                  "    printf 'bad;uuid:802-3-ethernet:eth0\\n'\n"
                  "    printf '0e5a3c1f-7b7d-4c4b-9d2e-1f0e2d3c4b5a:802-3-ethernet:eth0\\n' ;;\n"
                  "  'connection up '*) [ -e " + bin.file("up-fails") + " ] && { rm " + bin.file("up-fails") +
                      "; exit 4; } ;;\n"
                  "esac\n"
                  "exit 0\n");
        ::chmod(bin.file("sudo").c_str(), 0755);
        ::chmod(bin.file("nmcli").c_str(), 0755);
        if (upFails) bin.write("up-fails", "");
        const std::string path = bin.path();
        // The callback is stored in the rig's platform and outlives this object, which the tests
        // declare after the rig. It therefore copies the path and does not refer to a member.
        auto run = [path](const std::string& command, std::string& out) {
            // The scripts' directory comes first on the PATH, so the shell finds the fakes before
            // any real sudo or nmcli. The usual directories follow because the scripts need tools
            // such as rm.
            const std::string line = "PATH=" + path + ":/usr/bin:/bin; " + command;
            std::FILE* p = ::popen(line.c_str(), "r");
            if (!p) return -1;
            char buf[256];
            std::size_t n;
            out.clear();
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            // pclose returns a wait status, not the exit code. A shell ended by a signal has no
            // exit code and counts as -1, like a failed start.
            const int status = ::pclose(p);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        r.sim.platform->setCommandAnswer("nmcli", run);
        r.sim.platform->setCommandAnswer("sudo nmcli", run);
    }
    std::string args() const { return bin.read("args"); }
};

TEST(LanNetworkManager, ManagedInterfaceGetsTheSettingsThroughNmcli) {
    LanRig r;
    lanRestartPauseMs.store(0);
    FakeNmcli nm(r, false);
    // The address carries its mask as a prefix and there is a DNS line, so the save has both a
    // form to keep and a line to drop.
    r.put("interfaces", "iface eth0 inet static\naddress 192.168.1.20/24\ndns-nameservers 192.168.1.2\n");
    ASSERT_EQ(ReadLanParam(r.w), 0);
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        IP_v[3] = 21;
        DNS_none = 1;
    }
    EXPECT_EQ(SaveLanParam(r.w), 0);
    EXPECT_EQ(r.get("interfaces"), "iface eth0 inet static\naddress 192.168.1.21/24\n");
    // The order matters: first whether the interface is managed, then which connection it uses,
    // then the change, then the up that applies it. Gateway and DNS are passed as empty arguments
    // when they are none, since leaving them out would keep the connection's former values.
    EXPECT_EQ(nm.args(),
              "[-t][-f][DEVICE,STATE][device]\n"
              "[-t][-f][UUID,TYPE,DEVICE][connection][show]\n"
              "[connection][modify][0e5a3c1f-7b7d-4c4b-9d2e-1f0e2d3c4b5a][ipv4.method][manual]"
              "[ipv4.addresses][192.168.1.21/24][ipv4.gateway][][ipv4.dns][]\n"
              "[connection][up][0e5a3c1f-7b7d-4c4b-9d2e-1f0e2d3c4b5a]\n");
    // The interface belongs to NetworkManager here, so ifdown and ifup must stay out of it, though
    // the file is still written.
    EXPECT_FALSE(r.Ran(kRestart));
    ASSERT_TRUE(WaitFor([&] { return r.QueryDone(); }, 10000));
}

TEST(LanNetworkManager, FailedUpPutsThePreviousSettingsBack) {
    LanRig r;
    lanRestartPauseMs.store(0);
    FakeNmcli nm(r, true);
    const std::string file = "iface eth0 inet static\naddress 10.0.0.5\nnetmask 255.0.0.0\ngateway 10.0.0.1\n";
    r.put("interfaces", file);
    ASSERT_EQ(ReadLanParam(r.w), 0);
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        IP_v[3] = 6;
    }
    EXPECT_EQ(SaveLanParam(r.w), -1);
    EXPECT_EQ(r.get("interfaces"), file);
    const std::string uuid = "[0e5a3c1f-7b7d-4c4b-9d2e-1f0e2d3c4b5a]";
    const std::string probe = "[-t][-f][DEVICE,STATE][device]\n[-t][-f][UUID,TYPE,DEVICE][connection][show]\n";
    EXPECT_EQ(nm.args(), probe + "[connection][modify]" + uuid +
                             "[ipv4.method][manual][ipv4.addresses][10.0.0.6/8][ipv4.gateway][10.0.0.1][ipv4.dns][]\n"
                             "[connection][up]" + uuid + "\n" + probe + "[connection][modify]" + uuid +
                             "[ipv4.method][manual][ipv4.addresses][10.0.0.5/8][ipv4.gateway][10.0.0.1][ipv4.dns][]\n"
                             "[connection][up]" + uuid + "\n");
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        EXPECT_STREQ(LanMessage, "Restart failed");
        EXPECT_STREQ(IP, "10.0.0.5");
    }
    ASSERT_TRUE(WaitFor([&] { return r.QueryDone(); }, 10000));
}

TEST(LanNetworkManager, DeviceAndConnectionLists) {
    // Every state but "unmanaged" counts as managed, "unavailable" included. The device name must
    // match whole, so eth01 is not eth0.
    EXPECT_TRUE(NmcliManages("lo:unmanaged\neth0:connected\n", "eth0"));
    EXPECT_TRUE(NmcliManages("eth0:unavailable", "eth0"));
    EXPECT_FALSE(NmcliManages("eth0:unmanaged\n", "eth0"));
    EXPECT_FALSE(NmcliManages("eth01:connected\nwlan0:connected\n", "eth0"));
    EXPECT_FALSE(NmcliManages("", "eth0"));
    // A wired connection bound to no device is taken only as a fallback: the next line expects the
    // one on eth0 to win although it is listed later. The wireless one is never a candidate.
    EXPECT_EQ(NmcliConnection("aaaa-1:802-11-wireless:wlan0\nbbbb-2:802-3-ethernet:\n", "eth0"), "bbbb-2");
    EXPECT_EQ(NmcliConnection("bbbb-2:802-3-ethernet:\ncccc-3:802-3-ethernet:eth0\n", "eth0"), "cccc-3");
    // The id becomes part of a command line, so one with characters the shell would act on is
    // refused, and the result is empty when no other is left.
    EXPECT_EQ(NmcliConnection("$(reboot):802-3-ethernet:eth0\n'x':802-3-ethernet:eth0\n", "eth0"), "");
    EXPECT_EQ(NmcliConnection("garbage\n::\n", "eth0"), "");
}

TEST(LanFile, SaveWritesNothingWhenItCannot) {
    {
        SCOPED_TRACE("missing file");
        LanRig r;
        LogCapture log;
        // A save needs the existing file to rewrite. It must not create one, remount anything or
        // restart the interfaces when there is none.
        EXPECT_EQ(SaveLanParam(r.w), -1);
        EXPECT_TRUE(log.contains("Error opening network connection configuration file. CODE: 2\n"));
        EXPECT_FALSE(r.has("interfaces"));
        EXPECT_FALSE(r.Ran(kRestart));
        EXPECT_EQ(r.sim.platform->remountCount(), 0);
    }
    {
        SCOPED_TRACE("read-write remount refused");
        LanRig r;
        r.put("interfaces", "address 1.2.3.4\nnetmask 255.0.0.0\n");
        ASSERT_EQ(ReadLanParam(r.w), 0);
        {
            std::lock_guard<std::mutex> lock(lanParamLock);
            IP_v[3] = 5;
        }
        // A result other than 0 stands for a refused remount. It comes after the values were
        // checked but before the file is touched, so the old content has to survive.
        r.sim.platform->remountRwResult = 1;
        LogCapture log;
        EXPECT_EQ(SaveLanParam(r.w), -1);
        EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error"));
        EXPECT_EQ(r.get("interfaces"), "address 1.2.3.4\nnetmask 255.0.0.0\n");
        EXPECT_FALSE(r.Ran(kRestart));
        // The screen keeps what the unit runs with, and says the save failed.
        std::lock_guard<std::mutex> lock(lanParamLock);
        EXPECT_STREQ(IP, "1.2.3.4");
        EXPECT_STREQ(LanMessage, "Not saved");
    }
}

TEST(LanFile, StartupReadsTheFileWithTheCursorsOnTheLastOctet) {
    LanRig r;
    r.put("interfaces", "address 192.168.7.7\nnetmask 255.255.255.0\n");
    // Moves the cursors away from where startup should put them; otherwise the sum below could be
    // left over from earlier. Four cursors on the last octet, index 3, add up to 12.
    SetLanCursors(0);
    LoadStartupFiles(r.w);
    EXPECT_EQ(r.Read(), "192.168.7.7 255.255.255.0 none none");
    std::lock_guard<std::mutex> lock(lanParamLock);
    EXPECT_EQ(CntIP + CntNetMask + CntGateway + CntDNS, 12);
}

TEST(LanStatus, VersionsAndConnectionText) {
    struct Case {
        const char* name;
        std::string output;
        const char* board;
        std::uint8_t update;
        const char* status;
        bool connected;
        int fwMajor, fwMinor;
    };
    // The first line of the output holds the offered version and the firmware it needs, the second
    // the connection. State 0 offers nothing, 1 offers the update, and 2 says the board's firmware
    // is too old for it: 01.062 is above 01.061, but board 002.009 is below 002.010, hence 2.
    // Major numbers are compared first and as numbers, so 02.000 and 10.000 are both newer than
    // 01.061. An unknown board version counts as too old, and without a connection the state is 0
    // whatever the versions.
    const Case cases[] = {
        {"needs newer firmware", "01.062   002.010\n192.168.1.20\n", "002.009", 2, "192.168.1.20", true, 2, 10},
        {"firmware is recent enough", "01.062   002.010\n192.168.1.20\n", "002.010", 1, "192.168.1.20", true, 2, 10},
        {"same version", "01.061   002.010\n192.168.1.20\n", "002.009", 0, "192.168.1.20", true, 2, 10},
        {"older version", "01.060   002.010\n192.168.1.20\n", "002.009", 0, "192.168.1.20", true, 2, 10},
        {"newer major", "02.000 001.000\n10.0.0.1\n", "002.000", 1, "10.0.0.1", true, 1, 0},
        {"major 10", "10.000   001.000\n10.0.0.1\n", "002.000", 1, "10.0.0.1", true, 1, 0},
        {"no connection", "01.062   002.010\nNo Conn\n", "002.009", 0, "No Conn", false, 0, 0},
        {"not connected", "02.000   001.000\nnot connected\n", "001.000", 0, "not connected", false, 0, 0},
        {"nothing printed", "", "002.009", 0, "No Conn", false, 0, 0},
        {"one line only", "01.062   002.010\n", "002.009", 2, "01.062   002.010", true, 2, 10},
        {"tabs and crlf", "01.062\t002.010\r\n192.168.1.20\tup\r\n", "002.009", 1, "192.168.1.20", true, 0, 0},
        {"long lines cut", std::string(40, '9') + "\n" + std::string(50, 'a') + "\n", "002.009", 2,
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, 999, 999},
        {"garbage", std::string("\xff\x01.\x80zz\n\0\0\0", 10), "", 0, "", true, 0, 0},
        {"no board version yet", "01.062   002.010\n192.168.1.20\n", "", 2, "192.168.1.20", true, 2, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LanStatusReport r = ParseLanStatus(c.output, "01.061", c.board);
        EXPECT_EQ(r.updateState, c.update);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.connected, c.connected);
        // Without a connection the required firmware is not compared; the zeros in those rows are
        // only fillers.
        if (c.connected) {
            EXPECT_EQ(r.fwRequiredMajor, c.fwMajor);
            EXPECT_EQ(r.fwRequiredMinor, c.fwMinor);
        }
    }
}

TEST(LanStatus, QueryStoresWhatTheCommandSays) {
    LanRig r;
    std::strcpy(r.w->swVersion, "01.061");
    {
        std::lock_guard<std::mutex> lock(r.w->identityLock);
        std::strcpy(r.w->boardVersion, "002.009");
    }
    r.sim.platform->setCommandAnswer("my_kevo", [](const std::string&, std::string& out) {
        // Same numbers as the first row of the table above, so the stored state must be 2, with
        // the firmware split into 2 and 10.
        out = "01.062   002.010\n192.168.1.20\n";
        return 0;
    });
    LogCapture log;
    ReadLANconnection(r.w);
    EXPECT_EQ(r.w->updateState.load(), 2);
    EXPECT_EQ(r.w->fwRequiredMajor.load(), 2);
    EXPECT_EQ(r.w->fwRequiredMinor.load(), 10);
    EXPECT_TRUE(log.contains("!!!mykevo: 2 01.062   002.010 192.168.1.20\n"));
    {
        std::lock_guard<std::mutex> lock(r.w->lanStatusLock);
        EXPECT_STREQ(r.w->lanStatus, "192.168.1.20");
    }
    // Without a connection nothing is offered, whatever the first line says.
    r.sim.platform->setCommandAnswer("my_kevo", [](const std::string&, std::string& out) {
        out = "09.999   000.001\nNo Conn\n";
        return 0;
    });
    ReadLANconnection(r.w);
    // The state was 2 from the first query, so 0 shows that the second query reset it and did not
    // just leave a starting value alone.
    EXPECT_EQ(r.w->updateState.load(), 0);
    std::lock_guard<std::mutex> lock(r.w->lanStatusLock);
    EXPECT_STREQ(r.w->lanStatus, "No Conn");
}

TEST(LanStatus, MissingCommandEndsTheProgram) {
    // The threadsafe style starts the test program afresh for the child instead of only forking
    // it, which matters in a process that may already have threads. The rig is built inside the
    // statement, so it belongs to the child that exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LanRig r;
            r.sim.platform->setCommandMissing("my_kevo");
            ReadLANconnection(r.w);
        },
        ::testing::ExitedWithCode(1), "my_kevo cannot be started");
}

TEST(LanStatus, OneQueryAtATime) {
    LanRig r;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int runs = 0;
    // Keeps the first query inside its command until release is set. cv.wait gives up the mutex
    // while it waits, which lets the test read runs in the meantime.
    r.sim.platform->setCommandAnswer("my_kevo", [&](const std::string&, std::string& out) {
        std::unique_lock<std::mutex> lock(m);
        ++runs;
        cv.wait(lock, [&] { return release; });
        out = "01.061   001.000\n10.1.1.1\n";
        return 0;
    });
    std::thread first([&] { LANInfoThread(r.w); });
    // Waits until the first query is really inside the command. Checking busy or starting the
    // second query any earlier would depend on how the threads happen to be scheduled.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return runs == 1;
    }, 10000));
    EXPECT_EQ(r.w->lanInfoBusy.load(), 1);
    // Called on the test's own thread: if it did run the command it would wait for a release that
    // only comes afterwards, and the test would hang.
    LANInfoThread(r.w);  // a second one while the first runs leaves at once
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(runs, 1);
        // Set under the mutex the callback waits with, so the change cannot fall between its check
        // and its sleep and the notify is not lost.
        release = true;
    }
    cv.notify_all();
    // The busy flag, the time and the status are final only once the thread has ended, and the
    // callback uses locals of this test until then.
    first.join();
    EXPECT_EQ(r.w->lanInfoBusy.load(), 0);
    EXPECT_NE(r.w->lanInfoTime.load(), 0);
    std::lock_guard<std::mutex> lock(r.w->lanStatusLock);
    EXPECT_STREQ(r.w->lanStatus, "10.1.1.1");
}

}  // namespace
}  // namespace hfamp::test
