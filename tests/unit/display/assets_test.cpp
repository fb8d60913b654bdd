// The committed background pictures: each loads as the display expects, and
// the meter scales sit where the needles point.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "core/works.h"
#include "display_fixtures.h"
#include "test_support.h"
#include "ui/framebuffer.h"

namespace hfamp {
namespace {

// From the build, not __FILE__: a package build's -ffile-prefix-map makes
// that relative.
std::string AssetDir() { return std::string(HFAMP_SOURCE_DIR) + "/assets"; }

class Assets : public ::testing::Test {
protected:
    void SetUp() override {
        SimPlatformOptions o;
        o.settingsDir = "/tmp";
        o.assetDir = AssetDir();
        o.logToStderr = false;
        platform = std::make_unique<SimPlatform>(o);
        works = std::make_unique<Works>();
        works->platform = platform.get();
        fb = fbCreateMemory(800, 480, 4);
        works->fb = fb;
    }
    void TearDown() override { fbClose(fb); }
    int Load(const char* name) {
        std::snprintf(works->backgroundName, sizeof works->backgroundName, "%s", name);
        return getPng(works.get(), 1);
    }
    // Brightness of a pixel of the background.
    int Level(double x, double y) const {
        const std::uint8_t* p = fb->backBuffer + int(y) * fb->lineBytes + int(x) * 4;
        return (p[0] + p[1] + p[2]) / 3;
    }
    std::unique_ptr<SimPlatform> platform;
    std::unique_ptr<Works> works;
    FrameBuffer* fb = nullptr;
};

TEST_F(Assets, AllNinePicturesAreWholeDisplayRgbaImages) {
    for (const char* name : {"start", "start120", "statusB", "status", "img1", "img1b", "img3", "img3b", "m5a"}) {
        test::LevelLog log;
        EXPECT_EQ(Load(name), 0) << name;
        EXPECT_TRUE(log.errors().empty()) << name;
        auto png = test::ReadTestPng(AssetDir() + "/" + name + ".png");
        EXPECT_EQ(png.width, 800) << name;
        EXPECT_EQ(png.height, 480) << name;
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGBA) << name;
        EXPECT_EQ(png.bitDepth, 8) << name;
        // White texts of the top line need a dark strip behind them.
        EXPECT_LT(Level(25, 10), 40) << name;
        EXPECT_LT(Level(770, 10), 40) << name;
    }
}

// Point at fraction f of the needle that shows v of n steps, centre cx.
struct P {
    double x, y;
};
P OnNeedle(double cx, double v, double n, double f) {
    const double a = (0.24 - v * 0.48 / n) * 3.141692653;
    const double tx = cx - 200 * std::sin(a) + 15 * std::cos(a + 1.5708463265);
    const double ty = 260 - 200 * std::cos(a) + 15 * std::sin(a + 1.5708463265);
    return {cx + f * (tx - cx), 260 + f * (ty - 260)};
}

TEST_F(Assets, MeterTicksLieOnTheNeedleOfTheirValue) {
    struct Meter {
        const char* picture;
        double cx, n;
        std::vector<double> ticks;  // meter positions with a long tick
        std::vector<double> gaps;   // positions with no tick near the tip
    };
    const std::vector<double> watts60 = {0, 10, 20, 30, 40, 50, 60};
    const std::vector<double> swr = {0, 11, 20, 30, 40, 50, 60};  // SWR 1, 1.5, 2, 3, 5, 10, end
    const Meter meters[] = {
        {"img1", 210, 60, watts60, {0.5, 15.5, 44.5}},
        {"img1", 590, 60, watts60, {0.5, 25.5, 59.5}},
        {"img1b", 210, 120, {0, 20, 40, 60, 80, 100, 120}, {1, 31, 119}},
        {"img1b", 590, 60, watts60, {0.5, 25.5}},
        {"img3", 210, 60, watts60, {0.5, 33.5}},
        {"img3", 590, 60, swr, {5.5, 15.5, 33, 55}},
        {"img3b", 210, 120, {0, 20, 40, 60, 80, 100, 120}, {1, 59}},
        {"img3b", 590, 60, swr, {5.5, 33}},
    };
    for (const auto& m : meters) {
        ASSERT_EQ(Load(m.picture), 0);
        for (double v : m.ticks) {
            const P p = OnNeedle(m.cx, v, m.n, 0.99);
            EXPECT_LT(Level(p.x, p.y), 110) << m.picture << " cx " << m.cx << " tick at " << v;
        }
        for (double v : m.gaps) {
            const P p = OnNeedle(m.cx, v, m.n, 0.99);
            EXPECT_GT(Level(p.x, p.y), 170) << m.picture << " cx " << m.cx << " gap at " << v;
        }
        // Meter labels are black: the face under them is light.
        EXPECT_GT(Level(m.cx - 40, 150), 170) << m.picture;
    }
}

}  // namespace
}  // namespace hfamp
