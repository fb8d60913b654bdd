// Damage tracking: the display redraws and copies only what changed, and
// what it shows is byte for byte the frame a full redraw gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "amp/alarms.h"
#include "core/clock.h"
#include "core/supervisor.h"
#include "remote/trx_params.h"
#include "screen_fixture.h"
#include "spectrum/plotter_file.h"
#include "spectrum/spectrum.h"
#include "ui/captions.h"
#include "ui/main_screen.h"
#include "ui/work_image.h"

namespace hfamp::test {
namespace {

// Runs the display with tracking on and a second display in memory as its reference. The display
// is updated piecemeal while the reference receives the full redraw, so comparing the two after a
// cycle exposes a changed pixel that tracking missed.
class Damage : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        namespace fs = std::filesystem;
        const fs::path assets = fs::path(HFAMP_SOURCE_DIR) / "assets";
        // The page pictures are copied into the fixture's own directory, where the screen code
        // under test loads them from.
        for (const char* name : {"img1", "img1b", "img3", "img3b", "m5a", "start", "start120", "status"})
            fs::copy_file(assets / (std::string(name) + ".png"), fs::path(fx.dir.path()) / (std::string(name) + ".png"),
                          fs::copy_options::overwrite_existing);
        // The same picture under a second name lets the random run change the page name while the
        // pixels stay equal.
        fs::copy_file(assets / "status.png", fs::path(fx.dir.path()) / "statusB.png",
                      fs::copy_options::overwrite_existing);
        // Same width, height and four bytes per pixel as the display, because the comparisons run
        // over fb->memSize bytes of both.
        reference = fbCreateMemory(fb->width, fb->height, 4);
        ASSERT_NE(reference, nullptr);
        fbSetTracking(fb, true);
        fbSetReference(fb, reference);
        works->serMut = &serMut;
        works->lanInfoBusy.store(1);  // no network query threads
        // Activity is set to now so that the screen saver does not start by itself during a test;
        // the random run moves this time back when it wants the saver.
        works->lastActivityTime.store(MonotonicSeconds());
        works->SaveScreenIdx.store(5);
        works->ModeWorkIdx.store(0);
        works->ViewType.store(2);
        works->WTminVal.store(-140.0);
        works->WTmaxVal.store(-40.0);
        InitPlotterTab(works.get(), -20, 10, 10, 0.0);
        // The link state is a character, '1' for on, not the number 1.
        setup.serialLinkOn.store('1');
        SetWorkImg(works.get());
    }
    void TearDown() override {
        // The reference is detached before it is closed, so the display never holds a pointer to a
        // closed one. Both steps come before the base class takes down its part.
        fbSetReference(fb, nullptr);
        fbClose(reference);
        ScreenFixture::TearDown();
    }
    // One supervisor cycle; the information page would start the link
    // thread when the link is marked off.
    void Cycle() {
        setup.serialLinkOn.store('1');
        SupervisorCycle(works.get(), trx);
    }
    // Index of the first byte where the display differs from the full
    // redraw, -1 when none.
    long FirstDifference() const {
        // The quick comparison settles the usual case; the byte loop runs only after a mismatch,
        // to find where it begins. The display memory is compared with the reference's draw
        // buffer, not with its screen.
        if (std::memcmp(fb->screen, reference->drawBuffer, fb->memSize) == 0) return -1;
        for (unsigned i = 0; i < fb->memSize; ++i)
            if (fb->screen[i] != reference->drawBuffer[i]) return static_cast<long>(i);
        return -1;
    }
    // Returns the rectangles of the last copy, with room for 64. A copy of the whole display is
    // reported through all, so a caller has to look at both: an empty list means nothing was
    // copied only when all is false.
    std::vector<FbRect> LastRects(bool* all) const {
        FbRect r[64];
        const int n = fbLastDamage(fb, r, 64, all);
        return {r, r + n};
    }

    FrameBuffer* reference = nullptr;
    std::mutex serMut;
    TrxParams trx{};
};

TEST_F(Damage, AnUnchangedFrameCopiesNothingAndMovingNeedlesOnlyTheirMeters) {
    // Debug output and peak display are turned off, so that only the meters react to the values
    // changed below.
    works->EnableDebug.store(0);
    works->EnablePwrPeak.store(0);
    works->pwrFwd.store(20.0f);
    Cycle();
    // The clock of the status line may tick meanwhile; otherwise nothing
    // changes.
    bool all = true;
    bool nothing = false;
    // One quiet cycle out of three is enough. The loop ends at the first cycle that copied
    // nothing, and a clock tick in one of them does not fail the test.
    for (int i = 0; i < 3 && !nothing; ++i) {
        Cycle();
        nothing = LastRects(&all).empty() && !all;
    }
    EXPECT_TRUE(nothing);

    // Keeps the display as it was before the needles move; the pixel loop at the end compares
    // against it.
    std::vector<std::uint8_t> before(fb->screen, fb->screen + fb->memSize);
    works->pwrFwd.store(45.0f);
    works->swr.store(2.5f);
    Cycle();
    // The picture has to be right before the size of the update means anything: copying too little
    // would also give few pixels.
    ASSERT_EQ(FirstDifference(), -1);
    const std::vector<FbRect> rects = LastRects(&all);
    ASSERT_FALSE(all);
    ASSERT_FALSE(rects.empty());
    long pixels = 0;
    for (const FbRect& r : rects) {
        pixels += static_cast<long>(r.x1 - r.x0) * (r.y1 - r.y0);
        // y1 is exclusive, so the last row copied is 276 at most.
        EXPECT_LT(r.y1, 278) << "meters only, above the status boxes";
    }
    // The update has to stay under a quarter of the display, which is 96000 pixels at 800 by 480.
    EXPECT_LT(pixels, fb->width * fb->height / 4);
    // Outside the rectangles the display memory was not written.
    for (int y = 0; y < fb->height; ++y)
        for (int x = 0; x < fb->width; ++x) {
            bool inside = false;
            for (const FbRect& r : rects) inside = inside || (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1);
            if (inside) continue;
            // The offset uses lineBytes for the row, since a line in display memory may be longer
            // than its visible pixels.
            const std::size_t o = static_cast<std::size_t>(y) * fb->lineBytes + static_cast<std::size_t>(x) * 4;
            ASSERT_EQ(std::memcmp(fb->screen + o, before.data() + o, 4), 0) << x << "," << y;
        }
}

// A moving needle is redrawn as strips along its path, not as its whole
// box, and no pixel is redrawn twice: the strips are apart, since text
// blended twice over one pixel would differ from the full redraw.
TEST_F(Damage, MovingNeedlesRedrawApartStripsAlongTheirPath) {
    works->EnableDebug.store(0);
    works->EnablePwrPeak.store(1);
    // The needle swings far in both directions, so its old and new positions lie well apart and
    // the box around both is much larger than the needle itself.
    for (float fwd : {5.0f, 55.0f, 20.0f, 58.0f}) {
        works->pwrFwd.store(fwd);
        works->pwrPeakInst.store(fwd + 2.0f);
        works->swr.store(fwd / 10.0f);
        Cycle();
        ASSERT_EQ(FirstDifference(), -1) << fwd;
        bool all = true;
        const std::vector<FbRect> rects = LastRects(&all);
        // A whole copy has no strips to examine. The picture itself was already checked above.
        if (all) continue;  // the first cycle
        ASSERT_FALSE(rects.empty());
        // The forward meter's strips (left half) against their common box.
        FbRect bounds{fb->width, fb->height, 0, 0};
        long pixels = 0;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const FbRect& r = rects[i];
            // Only rectangles that end at or before the middle are counted for the forward meter.
            // One that crosses the middle enters neither the sum nor the box.
            if (r.x1 <= fb->width / 2) {
                pixels += static_cast<long>(r.x1 - r.x0) * (r.y1 - r.y0);
                // The box starts inverted, with x0 at the full width and x1 at 0, so the first
                // rectangle sets all four sides and later ones can only widen it.
                bounds = {std::min(bounds.x0, r.x0), std::min(bounds.y0, r.y0), std::max(bounds.x1, r.x1),
                          std::max(bounds.y1, r.y1)};
            }
            for (std::size_t j = i + 1; j < rects.size(); ++j) {
                const FbRect& o = rects[j];
                // Right and lower edges are exclusive, so strips that merely touch are apart: for
                // x ranges 10 to 20 and 20 to 30, 20 < 20 is false and no overlap is reported.
                EXPECT_FALSE(r.x0 < o.x1 && o.x0 < r.x1 && r.y0 < o.y1 && o.y0 < r.y1)
                    << fwd << ": [" << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1 << ") and [" << o.x0 << ","
                    << o.y0 << " " << o.x1 << "," << o.y1 << ")";
            }
        }
        // Guards the next check against an empty sum. With no strip on the left half the inverted
        // box would give (0 - 800) * (0 - 480) = 384000, and 0 < 384000 would pass without testing
        // anything.
        ASSERT_GT(pixels, 0) << fwd;
        // The strips together must cover less than half of the box around them; redrawing that box
        // as one piece would fail here.
        EXPECT_LT(pixels * 2, static_cast<long>(bounds.x1 - bounds.x0) * (bounds.y1 - bounds.y0)) << fwd;
    }
}

TEST_F(Damage, TheDrawBufferAndTheWholeCopyFollowTheRemembered) {
    // A full cycle first, so that the display already holds a finished frame for the next drawing
    // to differ from.
    Cycle();
    works->pwrFwd.store(33.0f);
    // fbSetBack begins a new frame; the meters drawn after it are only remembered until fbSync or
    // fbRealize carries them out.
    fbSetBack(fb);
    DrawMeters(works.get());
    // Not yet drawn: fbSync brings the draw buffer up to date, the display
    // keeps the last frame until fbRealize.
    const std::vector<std::uint8_t> shown(fb->screen, fb->screen + fb->memSize);
    fbSync(fb);
    EXPECT_EQ(std::memcmp(fb->drawBuffer, reference->drawBuffer, fb->memSize), 0);
    EXPECT_EQ(std::memcmp(fb->screen, shown.data(), fb->memSize), 0);
    // Now the remembered drawing reaches the display, and it must equal the full redraw although
    // fbSync has already worked on the draw buffer.
    fbRealize(fb);
    EXPECT_EQ(FirstDifference(), -1);

    // Drawing on after fbRealize without fbSetBack adds to the frame.
    DrawRectOn(fb, 10, 10, 60, 40, 1, 2, 3);
    // The reference received the rectangle as well, so equality shows that it was added on top of
    // the meters and did not replace the frame.
    fbRealize(fb);
    EXPECT_EQ(FirstDifference(), -1);

    // A display written behind the record's back is mended by a whole copy.
    std::memset(fb->screen, 0x5A, fb->memSize);
    // The overwritten bytes are unknown to tracking, which records drawing calls, so copying only
    // the changed places would leave them standing. fbRealizeAll does not depend on the record.
    fbRealizeAll(fb);
    // Starts as false so that the check can only pass if LastRects reports the whole copy.
    bool all = false;
    LastRects(&all);
    EXPECT_TRUE(all);
    EXPECT_EQ(FirstDifference(), -1);
}

// Long random runs of what changes a picture; after every cycle the display
// must equal the full redraw.
TEST_F(Damage, RandomRunsMatchTheFullRedrawByteForByte) {
    // Each run takes a new seed from the clock. The failure texts print it, and setting it in
    // HFAMP_DAMAGE_SEED repeats the same random choices.
    unsigned seed = static_cast<unsigned>(std::time(nullptr));
    if (const char* s = std::getenv("HFAMP_DAMAGE_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, so n must be above zero. The division is unsigned, which keeps the result
    // from turning negative.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto real = [&rng](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    const std::int32_t codes[] = {ERR_HI_SWR,   ERR_COMM,      ERR_TEMP1_WARN,  ERR_TUNE_SWR,
                                  ERR_AMP_PROT, ERR_QUV_EXTIO, ERR_BAND_STANDBY, ERR_TEMP2_HIGH};
    // Repeated entries act as weights: the main screen comes up in three of eight picks. The zeros
    // in the overlay list do the same for "no overlay", with three of seven.
    const std::int32_t screens[] = {SCR_MAIN, SCR_MAIN, SCR_MAIN, SCR_TUNE, SCR_MENU_LIST, SCR_BANK_VIEW, SCR_INFO,
                                    SCR_UTIL};
    const char* pages[] = {"status", "statusB", "img1", "m5a"};
    const std::uint8_t overlays[] = {0, 0, 0, kOverlayInfo, kOverlayBank, kOverlayFilter, kOverlaySpectrum};
    {
        // A single 20m row is enough: of the two frequencies picked below, 14070000 lies inside it
        // and 7100000 outside, so the band box changes its text.
        std::lock_guard<std::mutex> lock(works->bandLock);
        std::snprintf(works->bandRows[0].name, sizeof works->bandRows[0].name, "20m");
        works->bandRows[0].start = 14000000;
        works->bandRows[0].stop = 14350000;
        works->bandCount = 1;
    }
    std::vector<float> trace(kTraceBins);

    // Cycles that copied some rectangles and cycles that copied none; those with a whole copy
    // count as neither.
    int partial = 0;
    int unchanged = 0;
#if defined(__SANITIZE_THREAD__)
    constexpr int kCycles = 100;  // each cycle is some thirty times slower there
#else
    constexpr int kCycles = 1000;
#endif
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const int changes = pick(4);  // 0: a cycle in which nothing changed
        for (int c = 0; c < changes; ++c) {
            switch (pick(14)) {
                // Two case numbers share this body, so the meters change about twice as often as
                // any other group.
                case 0:
                case 1:
                    works->pwrFwd.store(real(0, 130));
                    works->pwrPeakInst.store(real(0, 130));
                    works->swr.store(real(1, 6));
                    works->pwrRefl.store(real(0, 20));
                    works->pwrIn.store(real(0, 10));
                    break;
                case 2:
                    works->temp1.store(real(20, 70));
                    works->temp2.store(real(20, 70));
                    works->adcCurrent.store(real(0, 4095));
                    works->tinyAdcAmp.store(static_cast<std::uint16_t>(pick(300)));
                    works->txFrequency.store(pick(2) ? 14070000u : 7100000u);
                    break;
                case 3:
                    // The code is picked without regard to the present list, so adding one that is
                    // already there and deleting one that is absent both occur.
                    if (pick(2)) AddErrore(works.get(), codes[pick(8)]);
                    else DeleteErrore(works.get(), codes[pick(8)]);
                    break;
                case 4: {
                    char text[kCaptionSize];
                    std::snprintf(text, sizeof text, "K%d", pick(1000));
                    SetCaption(works.get(), pick(2) ? SCR_MAIN : SCR_TUNE, 1 + pick(6), 1 + pick(2), text);
                    break;
                }
                case 5: works->screenId.store(screens[pick(8)]); break;
                case 6:
                    works->ViewType.store(pick(6));
                    works->viewReload.store(1);
                    break;
                case 7: {
                    const std::uint8_t o = overlays[pick(7)];
                    // The overlay flag and the page picture change together: an overlay brings a
                    // full page, and clearing it brings the working picture back.
                    works->overlayFlags.store(o);
                    if (o) ShowFullPage(works.get(), pages[pick(4)]);
                    else SetWorkImg(works.get());
                    break;
                }
                case 8:
                    // The saver starts on the next cycle, and a key ends it.
                    if (works->screenSaverActive.load()) DisattivoScreenSave(works.get());
                    else works->lastActivityTime.store(MonotonicSeconds() - 600);
                    break;
                case 9:
                    // Sets exactly one of the eight bits, replacing those set before.
                    works->keyUiFlags.store(static_cast<std::uint8_t>(1u << pick(8)));
                    works->autotuneState.store(pick(4) == 0);
                    break;
                case 10:
                    works->EnableDebug.store(pick(2));
                    works->EnablePwrPeak.store(pick(2));
                    works->PowerUnits.store(static_cast<std::uint8_t>(pick(2)));
                    works->TempMode.store(pick(2));
                    break;
                case 11:
                    works->ampStatus1.store(static_cast<std::uint8_t>(pick(2)));
                    works->LocalRemote.store(pick(2));
                    // Zero in three of four picks, otherwise 1 to 3.
                    works->powerOffState.store(static_cast<std::uint8_t>(pick(4) == 0 ? 1 + pick(3) : 0));
                    break;
                case 12: {
                    // The label is written under its lock, as other users of the text expect. With
                    // the empty format the number is still drawn from the generator and then
                    // ignored.
                    std::lock_guard<std::mutex> lock(works->tuneLabelLock);
                    std::snprintf(works->tuneLabel, sizeof works->tuneLabel, pick(3) ? "Tune Data Loaded (L%d)" : "",
                                  pick(200));
                    break;
                }
                case 13:
                    // Values reach up to -30, past the -40 set as WTmaxVal, so the trace also runs
                    // beyond the top of its range.
                    for (float& t : trace) t = real(-140, -30);
                    PutSpectrumTrace(works.get(), trace.data(), trace.size());
                    works->waterfallFlags.store(static_cast<std::uint8_t>(pick(4) == 0 ? 0x81 : 0x01));
                    break;
            }
        }
        Cycle();
        // The keys F5 .. F9 copy the display once more.
        if (pick(20) == 0) fbRealize(fb);
        const long diff = FirstDifference();
        if (diff >= 0) {
            // Four bytes make a pixel, and pixels count row by row. Byte 323204 is pixel 80801,
            // which at a width of 800 is x 1, y 101.
            const long pixel = diff / 4;
            // FAIL leaves the test at once, so the report names the first cycle that went wrong
            // and not the ones that follow from it.
            FAIL() << "seed " << seed << " (HFAMP_DAMAGE_SEED), cycle " << cycle << ": first difference at x "
                   << pixel % fb->width << ", y " << pixel / fb->width << " (screen " << works->screenId.load()
                   << ", view " << works->ViewType.load() << ", overlay " << int(works->overlayFlags.load())
                   << ", saver " << int(works->screenSaverActive.load()) << ")";
        }
        bool all = true;
        const std::size_t rects = LastRects(&all).size();
        if (!all) (rects ? partial : unchanged) += 1;
    }
    // The runs went through the incremental paths, not only whole frames.
    EXPECT_GT(partial, kCycles / 10) << "seed " << seed;
    // With 1000 cycles more than 100 must be partial and more than 50 unchanged. Without these
    // floors, tracking that copied the whole display every time would pass the comparison.
    EXPECT_GT(unchanged, kCycles / 20) << "seed " << seed;
}

}  // namespace
}  // namespace hfamp::test
