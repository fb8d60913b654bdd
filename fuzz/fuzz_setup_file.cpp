// Arbitrary bytes as a settings file, through its reader.
//
// The first byte picks the file: 0 setup.txt, 1 config.txt,
// 2 config_offset.txt, 3 name.txt; the rest is its content. A setup file
// is also written back and read again, and the rewrite must be stable
// (what is saved reads back as itself), but for carriage returns: the
// reader takes one off the end of each line, so a value that ends in
// several loses one per save.
//
// Run: fuzz_setup_file -close_fd_mask=2 [corpus]
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/calibration_files.h"
#include "core/log.h"
#include "core/setup_file.h"
#include "core/works.h"
#include "platform/sim/sim_platform.h"

namespace {

struct World {
    std::string dir;
    std::unique_ptr<ampctl::SimPlatform> platform;

    World() {
        // Memory-backed when there is one: every write is fsynced.
        char shm[] = "/dev/shm/ampctl-fuzz-setup-XXXXXX";
        char tmp[] = "/tmp/ampctl-fuzz-setup-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (!made) made = ::mkdtemp(tmp);
        if (!made) std::abort();
        dir = made;
        ampctl::SimPlatformOptions options;
        options.settingsDir = dir;
        options.assetDir = dir;
        options.logToStderr = false;
        platform = std::make_unique<ampctl::SimPlatform>(options);
        ampctl::SetLogPlatform(platform.get());
    }

    ~World() {
        for (const char* f : {"setup.txt", "config.txt", "config_offset.txt", "name.txt", ".setup.txt.tmp"})
            ::unlink(path(f).c_str());
        ::rmdir(dir.c_str());
    }

    std::string path(const char* file) const { return dir + "/" + file; }

    void put(const char* file, const std::uint8_t* data, std::size_t size) const {
        std::FILE* f = std::fopen(path(file).c_str(), "wb");
        if (!f) std::abort();
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }

    std::string get(const char* file) const {
        std::string out;
        std::FILE* f = std::fopen(path(file).c_str(), "rb");
        if (!f) return out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
        return out;
    }
};

std::string WithoutCr(std::string s) {
    std::erase(s, '\r');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size == 0) return 0;
    static const char* const kFiles[] = {"setup.txt", "config.txt", "config_offset.txt", "name.txt"};
    const int which = data[0] % 4;
    world.put(kFiles[which], data + 1, size - 1);

    auto record = std::make_unique<ampctl::SetupRecord>();
    auto works = std::make_unique<ampctl::Works>();
    works->platform = world.platform.get();
    works->setup = record.get();

    switch (which) {
        case 0: {
            ampctl::readSetup(works.get());
            ampctl::writeSetup(works.get());
            ampctl::readSetup(works.get());
            ampctl::writeSetup(works.get());
            const std::string second = WithoutCr(world.get("setup.txt"));
            ampctl::readSetup(works.get());
            ampctl::writeSetup(works.get());
            if (WithoutCr(world.get("setup.txt")) != second) std::abort();
            break;
        }
        case 1:
            works->KostPWRIN.store(150);
            works->KostFORW.store(140);
            works->KostREFL.store(100);
            ampctl::ReadConfigFile(works.get());
            if (works->calRowCount != static_cast<std::int32_t>(works->calTable.size())) std::abort();
            break;
        case 2:
            ampctl::LoadConfigOffsetFile(works.get());
            break;
        case 3:
            ampctl::LoadNameQUVZEF(works.get());
            break;
    }
    ::unlink(world.path(kFiles[which]).c_str());
    return 0;
}
