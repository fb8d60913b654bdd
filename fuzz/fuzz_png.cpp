// Background loading on arbitrary file contents: every input is either a
// picture or one of the loader's messages, never a crash or a stray write.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/log.h"
#include "platform/sim/sim_platform.h"
#include "ui/framebuffer.h"

namespace {

struct Setup {
    hfamp::SimPlatform platform{{"/tmp", "/tmp", false, ""}};
    hfamp::FrameBuffer* fb = nullptr;
    std::string path;
    Setup() {
        hfamp::SetLogPlatform(&platform);  // quiet system log
        fb = hfamp::fbCreateMemory(800, 480, 4);
        path = "/tmp/fuzz_png_" + std::to_string(getpid()) + ".png";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup s;
    FILE* f = std::fopen(s.path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    hfamp::getPngFile(s.fb, s.path.c_str(), "fuzz.png");
    // The buffers stay usable after any outcome.
    hfamp::fbSetBack(s.fb);
    hfamp::fbRealize(s.fb);
    return 0;
}
