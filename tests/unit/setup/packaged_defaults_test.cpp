// The package lays these files in /opt/set where the unit has none: they
// must be what the unit itself would write, and read back as intended.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "core/calibration_files.h"
#include "core/setup_file.h"
#include "net/lan.h"
#include "setup_rig.h"

namespace hfamp::test {
namespace {

// Reads a packaged file from the source tree so that the tests can compare it with what the
// program writes or feed it to the program's own reader. It is opened in binary so that line ends
// count in the comparison. A file that cannot be opened fails the test and yields an empty string.
std::string Packaged(const std::string& name) {
    std::ifstream in(std::string(HFAMP_SOURCE_DIR) + "/packaging/defaults/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// Both loaders run on an empty settings directory and create their files as a side effect, so they
// must be called before the comparison.
TEST(PackagedDefaults, AreWhatTheUnitWritesWhenItHasNone) {
    Rig r;
    ASSERT_EQ(readSetup(r.w), 1);
    LoadConfigOffsetFile(r.w);
    for (const char* name : {"setup.txt", "config_offset.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.has(name));
        EXPECT_EQ(Packaged(name), r.get(name));
    }
}

TEST(PackagedDefaults, InterfacesGiveTheStaticAddress) {
    Rig r;
    r.put("interfaces", Packaged("interfaces"));
    ASSERT_EQ(ReadLanParam(r.w), 0);
    // The address arrays are globals shared under this lock, which is taken once ReadLanParam has
    // returned and held while they are read.
    std::lock_guard<std::mutex> lock(lanParamLock);
    char text[128];
    // Joining the four addresses into one string lets a single failed comparison show all of them.
    std::snprintf(text, sizeof text, "%d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d dns %d.%d.%d.%d", IP_v[0], IP_v[1],
                  IP_v[2], IP_v[3], NetMask_v[0], NetMask_v[1], NetMask_v[2], NetMask_v[3], Gateway_v[0],
                  Gateway_v[1], Gateway_v[2], Gateway_v[3], DNS_v[0], DNS_v[1], DNS_v[2], DNS_v[3]);
    EXPECT_STREQ(text, "192.168.1.20/255.255.255.0 gw 192.168.1.1 dns 192.168.1.1");
    EXPECT_FALSE(Gateway_none);
    EXPECT_FALSE(DNS_none);
}

}  // namespace
}  // namespace hfamp::test
