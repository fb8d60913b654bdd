// Text drawing and measuring on arbitrary bytes at arbitrary positions:
// invalid UTF-8 and glyphs off the display must stay inside the buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/sim/sim_platform.h"
#include "ui/framebuffer.h"
#include "ui/text.h"

namespace {

struct Setup {
    hfamp::SimPlatform platform{{"/tmp", "/tmp", false, ""}};
    hfamp::FrameBuffer* fb = nullptr;
    Setup() {
        hfamp::SetLogPlatform(&platform);
        hfamp::TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20, 8);
        hfamp::TTFLoad("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 24, 0);
        fb = hfamp::fbCreateMemory(800, 480, 4);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup s;
    if (size < 5) return 0;
    // Position and slot from the first bytes, the text from the rest.
    const int x = static_cast<std::int16_t>(data[0] | (data[1] << 8)) % 1200;
    const int y = static_cast<std::int16_t>(data[2] | (data[3] << 8)) % 800;
    const int slot = (data[4] & 1) ? 8 : 0;
    const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);

    // The decoder always advances and stays within the text.
    std::size_t pos = 0;
    int valid = 0;
    std::uint32_t cp = 0;
    while (hfamp::utf8_get_next_char(text.data(), text.size(), pos, valid, cp) == 1) {
        if (pos > text.size() || (valid == 0 && cp != 0) || cp > 0x10FFFF) __builtin_trap();
    }
    hfamp::putString(slot, x, y, text.c_str(), data[0], data[1], data[2], s.fb);
    hfamp::getStringSpace(slot, text.c_str());
    return 0;
}
