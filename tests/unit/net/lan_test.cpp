// LAN settings: reading and rewriting the interfaces file, the status
// command's answer with the version comparison, and the query thread.
#include "net/lan.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Exercises the LAN code from the interfaces file to the reported connection, on a simulated unit
// with a temporary folder. The line and address parsers and RewriteInterfaces are fed tables of
// text; ReadLanParam and SaveLanParam then work on a file in that folder. The parsed addresses are
// globals guarded by lanParamLock, while the query leaves its results behind w, with lanStatus
// under lanStatusLock. A successful save restarts the interfaces and starts a background query, so
// its test waits for that query before it reads the status. The status tests give the my_kevo
// command answers of their own.
constexpr const char* kRestart = "sudo ifdown --exclude=lo -a && sudo ifup --exclude=lo -a";

// std::to_string takes each octet as an int, so 10 becomes the digits "10" and not the character
// with that code.
std::string Octets(const std::uint8_t o[4]) {
    return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
           std::to_string(o[3]);
}

// Adds the address globals as text and the list of commands that were run. QueryDone asks for a
// nonzero lanInfoTime as well as an idle lanInfoBusy, since idle alone could also mean that the
// query has not begun.
struct LanRig : Rig {
    // What ReadLanParam made of the file, as one line.
    std::string Read() {
        // std::mutex is not recursive, so a test must not hold lanParamLock when it calls Read.
        std::lock_guard<std::mutex> lock(lanParamLock);
        // The none flags win over the octets, so whatever is left in Gateway_v or DNS_v stays out
        // of the text.
        return Octets(IP_v) + " " + Octets(NetMask_v) + " " + (Gateway_none ? "none" : Octets(Gateway_v)) + " " +
               (DNS_none ? "none" : Octets(DNS_v));
    }
    // Puts the same octets into all four addresses but leaves Gateway_none and DNS_none as they
    // are. It can be static because the addresses belong to no rig.
    static void SetAll(const std::uint8_t o[4]) {
        std::lock_guard<std::mutex> lock(lanParamLock);
        std::memcpy(IP_v, o, 4);
        std::memcpy(NetMask_v, o, 4);
        std::memcpy(Gateway_v, o, 4);
        std::memcpy(DNS_v, o, 4);
    }
    std::vector<std::string> Commands() const { return sim.platform->commandsRun(); }
    bool Ran(const std::string& c) const {
        // Held in a local because Commands returns its vector by value: begin and end taken from
        // two calls would belong to two different vectors.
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
    // A keyword may be indented with blanks or tabs and must end at a blank or at the end of the
    // line, which is why "addresses" is no match. The value loses the blanks around it but keeps
    // those inside, as in the line with two name servers. A keyword without a value is still
    // recognised, with an empty value.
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
        // Starts with a text that no row expects, so the rows without a keyword show that
        // ParseLanLine empties the value instead of leaving it alone.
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
    // Parts are clamped to 0..255 and a number ends at its first foreign character: 300 becomes
    // 255, -4 becomes 0, 7x becomes 7 and 99999999999 becomes 255. Missing parts are 0, a fifth
    // part is dropped, and "/24" ends the last number.
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"}, {" 10.0.0.1", "10.0.0.1"},   {"10.1", "10.1.0.0"},
        {"", "0.0.0.0"},                  {"a.b.c.d", "0.0.0.0"},      {"300.-4.7x.99999999999", "255.0.7.255"},
        {"1.2.3.4.5", "1.2.3.4"},         {"192.168.1.20/24", "192.168.1.20"},
    };
    for (const Case& c : cases) {
        std::uint8_t o[4] = {9, 9, 9, 9};
        SplitAddr(c.text, o);
        EXPECT_EQ(Octets(o), c.octets) << c.text;
    }
}

TEST(LanFile, ReadLanParamTakesTheKeywordLines) {
    struct Case {
        const char* name;
        std::string file;
        const char* read;  // ip mask gateway dns
    };
    // Longer than 300 characters and ending in what looks like an indented address line. A reader
    // that took long lines in pieces could mistake the tail for a keyword line and report 9.9.9.9.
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanRig r;
        r.put("interfaces", c.file);
        // Malformed values and an empty file still count as a successful read; the failing case, a
        // file that cannot be opened, has its own test below.
        EXPECT_EQ(ReadLanParam(r.w), 0);
        EXPECT_EQ(r.Read(), c.read);
    }
}

TEST(LanFile, ReadLanParamReportsAMissingFile) {
    LanRig r;
    // This file has a gateway and is read successfully first, so the empty Gateway text expected
    // at the end has to come from the failed read.
    r.put("interfaces", "address 1.2.3.4\ngateway 1.2.3.1\n");
    ASSERT_EQ(ReadLanParam(r.w), 0);
    ::unlink(r.sim.dir.file("interfaces").c_str());
    LogCapture log;
    EXPECT_EQ(ReadLanParam(r.w), -1);
    EXPECT_TRUE(log.contains("Error opening network connection configuration file. CODE: 2\n"));
    std::lock_guard<std::mutex> lock(lanParamLock);
    EXPECT_STREQ(Gateway, "");
    EXPECT_STREQ(DNS, "");
}

TEST(LanFile, RewriteChangesOnlyTheKeywordLines) {
    LanAddresses a;
    const std::uint8_t ip[4] = {192, 168, 1, 21}, mask[4] = {255, 255, 255, 0}, gw[4] = {192, 168, 1, 1},
                       dns[4] = {8, 8, 4, 4};
    std::memcpy(a.ip, ip, 4);
    std::memcpy(a.netmask, mask, 4);
    std::memcpy(a.gateway, gw, 4);
    std::memcpy(a.dns, dns, 4);
    // The copy keeps the octets of a and sets only the flags, so a gateway line written without a
    // value shows that the flag takes precedence over 192.168.1.1.
    LanAddresses none = a;
    none.gatewayNone = none.dnsNone = true;
    std::string many;
    // Eighty comment lines are placed both before and after one address line, so the rewrite has
    // to carry 161 lines through without losing any.
    for (int i = 0; i < 80; ++i) many += "# line " + std::to_string(i) + "\n";
    const std::string longLine = "post-up /bin/true " + std::string(400, 'z') + "\n";
    struct Case {
        const char* name;
        std::string in;
        const LanAddresses* with;
        std::string out;
        int addressLines;
    };
    // Only the value is replaced: the indent, the kind of line end and a missing last line end
    // stay. Keywords absent from the input are not added, so a file with just a nameserver line
    // gets no address line. With the none flags the keyword stays, followed by one blank. The
    // count covers address lines alone, which makes it 0 for that nameserver file.
    const Case cases[] = {
        {"one octet changed", "auto eth0\naddress 192.168.1.20\nnetmask 255.255.255.0\ngateway 192.168.1.1\n", &a,
         "auto eth0\naddress 192.168.1.21\nnetmask 255.255.255.0\ngateway 192.168.1.1\n", 1},
        {"no values", "address 1.1.1.1\ngateway 192.168.1.1\nnameserver 1.1.1.1\n", &none,
         "address 192.168.1.21\ngateway \ndns-nameservers \n", 1},
        {"nameserver becomes dns-nameservers", "nameserver 1.1.1.1\n", &a, "dns-nameservers 8.8.4.4\n", 0},
        {"indent and crlf kept", "iface eth0 inet static\r\n    address 10.0.0.1\r\n\tgateway 10.0.0.254\r\n", &a,
         "iface eth0 inet static\r\n    address 192.168.1.21\r\n\tgateway 192.168.1.1\r\n", 1},
        {"last line without its end", "# x\naddress 1.2.3.4", &a, "# x\naddress 192.168.1.21", 1},
        {"other lines byte for byte", "# address 1.2.3.4\naddresses\n\n  \nwpa-ssid \"x y\"\n" + longLine, &a,
         "# address 1.2.3.4\naddresses\n\n  \nwpa-ssid \"x y\"\n" + longLine, 0},
        {"more than fifty lines", many + "address 1.2.3.4\n" + many, &a, many + "address 192.168.1.21\n" + many, 1},
        {"empty", "", &a, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Begins at -1 so that an expected 0 must have been stored by RewriteInterfaces.
        int lines = -1;
        EXPECT_EQ(RewriteInterfaces(c.in, *c.with, &lines), c.out);
        EXPECT_EQ(lines, c.addressLines);
    }
}

TEST(LanFile, SaveWritesTheFileRestartsTheInterfacesAndAsksTheStatus) {
    LanRig r;
    const std::string file = "# unit\nauto eth0\niface eth0 inet static\naddress 192.168.1.20\n"
                             "netmask 255.255.255.0\ngateway \ndns-nameservers 192.168.1.1\n";
    r.put("interfaces", file);
    ::chmod(r.sim.dir.file("interfaces").c_str(), 0600);
    // Loads the globals first, because SaveLanParam writes what they hold; after this only the
    // last octet is changed, from 20 to 21, and the other lines must come back the same.
    ASSERT_EQ(ReadLanParam(r.w), 0);
    EXPECT_EQ(r.Read(), "192.168.1.20 255.255.255.0 none 192.168.1.1");
    {
        // The inner block releases the lock before SaveLanParam is called, so the save and the
        // query it starts never meet a lock held by the test.
        std::lock_guard<std::mutex> lock(lanParamLock);
        IP_v[3] = 21;
    }
    LogCapture log;
    EXPECT_EQ(SaveLanParam(r.w), 0);
    EXPECT_EQ(r.get("interfaces"), "# unit\nauto eth0\niface eth0 inet static\naddress 192.168.1.21\n"
                                   "netmask 255.255.255.0\ngateway \ndns-nameservers 192.168.1.1\n");
    // The mode was set to 0600 before the save, so a rewrite that gave the file default
    // permissions would be noticed here.
    EXPECT_EQ(r.mode("interfaces"), 0600u);
    EXPECT_TRUE(log.contains("--->new ip: 192.168.1.21 \n"));
    // Ran compares whole command lines, so both halves must go to the shell as one command, in
    // which ifup runs only after ifdown has succeeded.
    EXPECT_TRUE(r.Ran(kRestart));
    // The simulated interfaces came up with the new address, and the
    // query the save started says so.
    ASSERT_TRUE(WaitFor([&] { return r.QueryDone(); }, 10000));
    // The query fills lanStatus on another thread, hence the wait for QueryDone above and the lock
    // here.
    std::lock_guard<std::mutex> lock(r.w->lanStatusLock);
    EXPECT_STREQ(r.w->lanStatus, "192.168.1.21");
}

TEST(LanFile, SaveWritesNothingWhenItCannot) {
    {
        SCOPED_TRACE("missing file");
        LanRig r;
        LogCapture log;
        EXPECT_EQ(SaveLanParam(r.w), -1);
        EXPECT_TRUE(log.contains("Error opening network connection configuration file. CODE: 2\n"));
        EXPECT_FALSE(r.has("interfaces"));
        EXPECT_FALSE(r.Ran(kRestart));
        // The count of 0 shows that a missing file is noticed before the settings folder is
        // remounted at all.
        EXPECT_EQ(r.sim.platform->remountCount(), 0);
    }
    {
        SCOPED_TRACE("read-write remount refused");
        LanRig r;
        r.put("interfaces", "address 1.2.3.4\n");
        const std::uint8_t o[4] = {10, 0, 0, 1};
        LanRig::SetAll(o);
        r.sim.platform->remountRwResult = 1;
        LogCapture log;
        EXPECT_EQ(SaveLanParam(r.w), -1);
        EXPECT_TRUE(log.contains("can't mount rw /opt/set/ error"));
        EXPECT_EQ(r.get("interfaces"), "address 1.2.3.4\n");
        EXPECT_FALSE(r.Ran(kRestart));
    }
}

TEST(LanFile, StartupReadsTheFileWithTheCursorsOnTheLastOctet) {
    LanRig r;
    r.put("interfaces", "address 192.168.7.7\nnetmask 255.255.255.0\n");
    // Moves the cursors away from the last octet, so the sum checked below has to come from
    // LoadStartupFiles.
    SetLanCursors(0);
    LoadStartupFiles(r.w);
    EXPECT_EQ(r.Read(), "192.168.7.7 255.255.255.0 none none");
    std::lock_guard<std::mutex> lock(lanParamLock);
    // Octets are counted from 0, so four cursors on the last one give 4 * 3 = 12.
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
    // The state is 2 when the offered version is above 01.061 but the board's version is below the
    // required one, 1 when the board suffices, and 0 when nothing is offered. In the first row
    // 01.062 is newer and 002.010 is above 002.009, giving 2; a board at 002.010 gives 1. An empty
    // board version also gives 2. After a tab the required version is not picked up, so it stays 0
    // and 0 and the state is 1.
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
        // In these rows only "No Conn", "not connected" and an empty output count as unconnected.
        // A lone first line serves as the status too, and the garbage row is connected with an
        // empty status.
        EXPECT_EQ(r.connected, c.connected);
        // Without a connection the required version is not compared, so the zeros in those rows
        // are mere fillers.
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
        out = "01.062   002.010\n192.168.1.20\n";
        return 0;
    });
    LogCapture log;
    // Runs the query on the test's own thread, so its results can be checked as soon as it
    // returns.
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
    // The first query left 2 here, so the 0 shows that losing the connection withdraws an earlier
    // offer.
    EXPECT_EQ(r.w->updateState.load(), 0);
    std::lock_guard<std::mutex> lock(r.w->lanStatusLock);
    EXPECT_STREQ(r.w->lanStatus, "No Conn");
}

TEST(LanStatus, MissingCommandEndsTheProgram) {
    // The threadsafe style runs the death test in a freshly started process instead of a plain
    // fork, which matters in a program that uses threads.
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
    r.sim.platform->setCommandAnswer("my_kevo", [&](const std::string&, std::string& out) {
        std::unique_lock<std::mutex> lock(m);
        ++runs;
        // Waiting gives up m, so the test can lock it to read runs while the command is held here.
        cv.wait(lock, [&] { return release; });
        out = "01.061   001.000\n10.1.1.1\n";
        return 0;
    });
    std::thread first([&] { LANInfoThread(r.w); });
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return runs == 1;
    }, 10000));
    EXPECT_EQ(r.w->lanInfoBusy.load(), 1);
    // Since release is still false, a second run of the command would block this thread in the
    // wait above and the test would not go on.
    LANInfoThread(r.w);  // a second one while the first runs leaves at once
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(runs, 1);
        // Changed under m, so the waiting command cannot miss it between testing the condition and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    // Joined before the checks, because lanInfoBusy returns to 0 and lanInfoTime is set on that
    // thread.
    first.join();
    EXPECT_EQ(r.w->lanInfoBusy.load(), 0);
    EXPECT_NE(r.w->lanInfoTime.load(), 0);
    std::lock_guard<std::mutex> lock(r.w->lanStatusLock);
    EXPECT_STREQ(r.w->lanStatus, "10.1.1.1");
}

}  // namespace
}  // namespace hfamp::test
