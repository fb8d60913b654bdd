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
#include "fuzz_rig.h"

namespace {

std::string WithoutCr(std::string s) {
    std::erase(s, '\r');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    hfamp::fuzz::FuzzRig& world = hfamp::fuzz::Rig();
    if (size == 0) return 0;
    static const char* const kFiles[] = {"setup.txt", "config.txt", "config_offset.txt", "name.txt"};
    const int which = data[0] % 4;
    world.write(kFiles[which], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

    auto record = std::make_unique<hfamp::SetupRecord>();
    hfamp::fuzz::FreshWorks works;
    works->platform = world.platform.get();
    works->setup = record.get();

    switch (which) {
        case 0: {
            hfamp::readSetup(works.get());
            hfamp::writeSetup(works.get());
            hfamp::readSetup(works.get());
            hfamp::writeSetup(works.get());
            const std::string second = WithoutCr(world.read("setup.txt"));
            hfamp::readSetup(works.get());
            hfamp::writeSetup(works.get());
            if (WithoutCr(world.read("setup.txt")) != second) std::abort();
            break;
        }
        case 1:
            works->KostPWRIN.store(150);
            works->KostFORW.store(140);
            works->KostREFL.store(100);
            hfamp::ReadConfigFile(works.get());
            if (works->calRowCount != static_cast<std::int32_t>(works->calTable.size())) std::abort();
            break;
        case 2:
            hfamp::LoadConfigOffsetFile(works.get());
            break;
        case 3:
            hfamp::LoadNameQUVZEF(works.get());
            break;
    }
    ::unlink(world.path(kFiles[which]).c_str());
    return 0;
}
