// A works record on a simulated display, with the fonts of the unit loaded
// and the captions and alarm descriptors laid as at start-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/setup_state.h"
#include "core/thread_handles.h"
#include "core/threads.h"
#include "core/works.h"
#include "test_support.h"
#include "ui/framebuffer.h"
#include "ui/menu_init.h"
#include "ui/text.h"

namespace hfamp::test {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// The fonts are loaded once per program and released at its end.
class FontsEnvironment : public ::testing::Environment {
public:
    void TearDown() override { TTFUnloadAll(); }
};
inline ::testing::Environment* const kFontsEnvironment =
    ::testing::AddGlobalTestEnvironment(new FontsEnvironment);

class ScreenFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogPlatform(fx.platform.get());
        static std::once_flag fonts;
        SimPlatform* platform = fx.platform.get();
        std::call_once(fonts, [platform] { TTFLoadTable(platform); });
        fb = fbInit(*fx.platform);
        ASSERT_NE(fb, nullptr);
        ResetWorks();
        Clear(20, 20, 20);
    }
    // A fresh record as start-up leaves it.
    void ResetWorks() {
        works = std::make_unique<Works>();
        works->platform = fx.platform.get();
        works->setup = &setup;
        works->fb = fb;
        std::snprintf(works->swVersion, sizeof works->swVersion, "%s", kSwVersion);
        works->alarmsMuted.store(0);
        works->running.store(1);
        InitMenuNova(works.get());
    }
    void TearDown() override {
        // The information page restarts the transceiver link: its thread
        // ends and is reaped before the record goes.
        setup.serialLinkOn.store('0');
        JoinIfStarted(&thrSer);
        fbClose(fb);
        SetLogPlatform(nullptr);
    }

    // Background and draw buffer of one colour.
    void Clear(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        for (unsigned o = 0; o < fb->memSize; o += 4) {
            const std::uint8_t px[4] = {b, g, r, 0};
            std::memcpy(fb->backBuffer + o, px, 4);
            std::memcpy(fb->drawBuffer + o, px, 4);
        }
    }
    Rgb Pixel(int x, int y) const { return PixelOf(fb->drawBuffer, x, y); }
    Rgb PixelOf(const std::uint8_t* buffer, int x, int y) const {
        const std::uint8_t* p = buffer + static_cast<std::size_t>(y) * fb->lineBytes + static_cast<std::size_t>(x) * 4;
        return {p[2], p[1], p[0]};
    }
    // True when the draw buffer holds exactly the same pixels as `other` in
    // [x0, x1] x [y0, y1].
    bool SameRegion(const std::uint8_t* other, int x0, int y0, int x1, int y1) const {
        for (int y = y0; y <= y1; ++y)
            if (std::memcmp(fb->drawBuffer + y * fb->lineBytes + x0 * 4, other + y * fb->lineBytes + x0 * 4,
                            static_cast<std::size_t>(x1 - x0 + 1) * 4) != 0)
                return false;
        return true;
    }

    SimFixture fx;
    SetupRecord setup;
    FrameBuffer* fb = nullptr;
    std::unique_ptr<Works> works;
};

}  // namespace hfamp::test
