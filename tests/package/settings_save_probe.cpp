// Saves one file of the settings folder as the unit does: the hardware
// platform's remount commands around the settings writer. For the tests of
// the settings file system the package mounts on /opt/set.
//   settings_save_probe FILE CONTENT     status 0 saved, 1 not, 2 usage
#include <cstdio>

#include "core/log.h"
#include "core/settings_files.h"
#include "platform/hw/hw_platform.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE CONTENT\n", argv[0]);
        return 2;
    }
    auto platform = hfamp::MakeHardwarePlatform();
    hfamp::SetLogPlatform(platform.get());
    const hfamp::WriteResult r = hfamp::WriteSettingsFile(*platform, argv[1], argv[2]);
    hfamp::SetLogPlatform(nullptr);
    static const char* const kNames[] = {"saved", "remount read-write failed", "write failed",
                                         "remount read-only failed"};
    std::printf("%s\n", kNames[static_cast<int>(r)]);
    return r == hfamp::WriteResult::Ok ? 0 : 1;
}
