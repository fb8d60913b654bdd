// The interfaces file: the reader on the bytes written as the file, the
// rewrite on the same bytes (unchanged when rewritten again, and read back
// as written), the value checks, the nmcli answer parsers, and the status
// command's answer parser on them too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz_rig.h"
#include "net/lan.h"

using namespace hfamp;
using hfamp::fuzz::FuzzRig;
using hfamp::fuzz::Rig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzRig& rig = Rig();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    rig.write("interfaces", bytes);
    (void)ReadLanParam(rig.works.get());
    LanAddresses a;
    {
        std::lock_guard<std::mutex> lock(lanParamLock);
        std::memcpy(a.ip, IP_v, 4);
        std::memcpy(a.netmask, NetMask_v, 4);
        std::memcpy(a.gateway, Gateway_v, 4);
        std::memcpy(a.dns, DNS_v, 4);
        a.gatewayNone = Gateway_none != 0;
        a.dnsNone = DNS_none != 0;
        // The menu's text buffers stay terminated.
        if (!std::memchr(IP, 0, sizeof IP) || !std::memchr(DNS, 0, sizeof DNS)) std::abort();
    }
    a.ip[3] = static_cast<std::uint8_t>(a.ip[3] + 1);
    (void)CheckLanAddresses(a);
    int lines = 0;
    const std::string once = RewriteInterfaces(bytes, a, &lines);
    if (RewriteInterfaces(once, a) != once) std::abort();
    const LanFileValues before = ParseInterfaces(bytes), after = ParseInterfaces(once);
    if (before.found != after.found) std::abort();
    if (!before.found && once != bytes) std::abort();  // not ours: left as it was
    if (after.found && lines > 0) {
        // The address written is the address read back.
        std::uint8_t ip[4];
        SplitAddr(after.ip.c_str(), ip);
        if (std::memcmp(ip, a.ip, 4) != 0) std::abort();
    }

    const std::string uuid = NmcliConnection(bytes, kLanInterface);
    if (uuid.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) std::abort();
    (void)NmcliManages(bytes, kLanInterface);

    const LanStatusReport r = ParseLanStatus(bytes, "01.061", "002.009");
    if (r.first.size() > 31 || r.status.size() > 31 || r.updateState > 2) std::abort();
    return 0;
}
