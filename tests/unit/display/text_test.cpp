// Text: the UTF-8 decoder, the blend, font loading and its messages, and
// drawing through the glyph cache against a plain FreeType rendering of
// every character.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "display_fixtures.h"
#include "test_support.h"
#include "ui/framebuffer.h"
#include "ui/text.h"

namespace hfamp {
namespace {

using test::LevelLog;

// The checks climb from single bytes to whole pictures: decoder steps, then the blend arithmetic,
// then drawn text compared with a reference that renders through its own FreeType library. Fonts,
// the cache switch and the FreeType call counter belong to the process and not to a frame buffer.
// The tests that load fonts therefore unload all slots first, and the fixture turns the cache back
// on at both ends. The drawing tests need both font files at these paths.
constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// ---------------------------------------------------------------- UTF-8

struct Step {
    // 1 for a well-formed character, 0 for a step over ill-formed bytes; such a step carries code
    // point 0.
    int valid;
    std::uint32_t codePoint;
    // Byte position after the step, where the following call starts.
    std::size_t next;
};

// Walks the text until the decoder returns something other than 1, then checks what it left in its
// outputs at the end.
std::vector<Step> Decode(const std::string& bytes) {
    std::vector<Step> out;
    std::size_t pos = 0;
    // Neither start value is one the end of text may leave, so even for an empty string the checks
    // below show that the decoder wrote both outputs.
    int valid = -7;
    std::uint32_t cp = 99;
    while (utf8_get_next_char(bytes.data(), bytes.size(), pos, valid, cp) == 1) {
        out.push_back({valid, cp, pos});
        // One step more than there are bytes means that some call consumed nothing. Leaving here
        // avoids an endless loop, and the surplus step makes the caller's comparison fail.
        if (out.size() > bytes.size()) break;  // must always advance
    }
    EXPECT_EQ(valid, 1);  // end of text: valid 1, code point 0
    EXPECT_EQ(cp, 0u);
    return out;
}

bool operator==(const Step& a, const Step& b) {
    return a.valid == b.valid && a.codePoint == b.codePoint && a.next == b.next;
}
// Used by the test library to print a mismatch. The stream goes back to decimal before the
// position, which would otherwise appear in hex.
std::ostream& operator<<(std::ostream& os, const Step& s) {
    return os << "{" << s.valid << ", U+" << std::hex << s.codePoint << std::dec << ", " << s.next << "}";
}

// An ill-formed step covers the bytes that could still have begun a character, and the byte that
// broke the sequence is read afresh. E2 82 followed by A gives one bad step to position 2 and then
// A at 3. In E0 80 80 the first 80 can never follow E0, so the three bytes are three bad steps.
TEST(Utf8, DecodesWellFormedSequencesAndStepsOverIllFormedOnes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"degree C", "\xC2\xB0" "C", {{1, 0xB0, 2}, {1, 'C', 3}}},
        {"lone lead at the end", "A\xC3", {{1, 'A', 1}, {0, 0, 2}}},
        {"overlong E0 80 80", "\xE0\x80\x80", {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}}},
        {"surrogate ED A0 80", "\xED\xA0\x80", {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}}},
        {"largest before surrogates", "\xED\x9F\xBF", {{1, 0xD7FF, 3}}},
        {"smallest three-byte", "\xE0\xA0\x80", {{1, 0x800, 3}}},
        {"euro", "\xE2\x82\xAC", {{1, 0x20AC, 3}}},
        {"three-byte cut after two", "\xE2\x82", {{0, 0, 2}}},
        {"three-byte bad third", "\xE2\x82" "A", {{0, 0, 2}, {1, 'A', 3}}},
        {"four-byte emoji", "\xF0\x9F\x98\x80", {{1, 0x1F600, 4}}},
        {"largest code point", "\xF4\x8F\xBF\xBF", {{1, 0x10FFFF, 4}}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}}},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}}},
        {"four-byte bad third", "\xF0\x9F" "A", {{0, 0, 2}, {1, 'A', 3}}},
        {"four-byte bad fourth", "\xF0\x9F\x98" "A", {{0, 0, 3}, {1, 'A', 4}}},
        {"overlong two-byte C0 AF", "\xC0\xAF", {{0, 0, 1}, {0, 0, 2}}},
        {"two-byte without continuation", "\xC3" "A", {{0, 0, 1}, {1, 'A', 2}}},
        {"F5 and FF", "\xF5\xFF", {{0, 0, 1}, {0, 0, 2}}},
        {"lone continuation", "\x80" "x", {{0, 0, 1}, {1, 'x', 2}}},
        {"largest two-byte", "\xDF\xBF", {{1, 0x7FF, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.steps) << c.what;
}

TEST(Utf8, StopsAtTheGivenLength) {
    // The array holds four bytes of text, but the calls pass length 3, which cuts the degree sign
    // after its lead byte. Starting at 1 also shows that the position is taken from the caller.
    const char text[] = "ab\xC2\xB0";
    std::size_t pos = 1;
    int valid = 0;
    std::uint32_t cp = 0;
    EXPECT_EQ(utf8_get_next_char(text, 3, pos, valid, cp), 1);  // C2 with its continuation past the length
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(cp, 'b');
    EXPECT_EQ(utf8_get_next_char(text, 3, pos, valid, cp), 1);
    EXPECT_EQ(valid, 0);
    // Position 3 equals the length, so this is the end even though the array goes on.
    EXPECT_EQ(utf8_get_next_char(text, 3, pos, valid, cp), -1);
}

// ---------------------------------------------------------------- blend

TEST(Blend, MatchesTheIntegerFormulaForEveryInput) {
    for (unsigned old = 0; old < 256; ++old)
        for (unsigned a = 0; a < 256; ++a)
            for (unsigned ch : {0u, 1u, 100u, 128u, 150u, 250u, 255u}) {
                // The colour is combined with the coverage by a bitwise AND, not a product. For
                // old 200, channel 100 and coverage 150 this is 105 * 200 / 255 = 82, plus 100 &
                // 150 = 4, so 86. The first part is at most 255 - a and the second at most a, so
                // the sum always fits a byte.
                const unsigned expected = (255 - a) * old / 255 + (ch & a);
                ASSERT_EQ(BlendChannel(old, ch, a), expected) << old << " " << ch << " " << a;
            }
    // The documented cases: coverage 0 keeps, 255 sets; orange at 128 adds 128 to red and green.
    EXPECT_EQ(BlendChannel(37, 250, 0), 37);
    EXPECT_EQ(BlendChannel(37, 250, 255), 250);
    EXPECT_EQ(BlendChannel(0, 250, 128), 128);
    EXPECT_EQ(BlendChannel(0, 150, 128), 128);
    EXPECT_EQ(BlendChannel(0, 0, 128), 0);
}

// The three-lane blend of putString: every channel as BlendChannel gives
// it, the lanes never carry into each other, and the fourth byte is left.
TEST(Blend, ThePixelBlendIsTheChannelBlendOnEachLane) {
    const std::uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 128}, {1, 254, 77}, {250, 150, 100}};
    for (const auto& c : colours) {
        // BlendColour takes red, green, blue, whereas the pixel bytes lie blue, green, red; hence
        // c[2] goes with d[0] in the expected values.
        const std::uint64_t colour = BlendColour(c[0], c[1], c[2]);
        for (unsigned old = 0; old < 256; ++old)
            for (unsigned a = 0; a < 256; ++a) {
                // The other channels hold other values, so a carry would show.
                std::uint8_t d[4] = {static_cast<std::uint8_t>(old), static_cast<std::uint8_t>(255 - old),
                                     static_cast<std::uint8_t>(old ^ 0x5A), 0x33};
                const std::uint8_t expected[4] = {BlendChannel(d[0], c[2], static_cast<std::uint8_t>(a)),
                                                  BlendChannel(d[1], c[1], static_cast<std::uint8_t>(a)),
                                                  BlendChannel(d[2], c[0], static_cast<std::uint8_t>(a)), 0x33};
                BlendPixel(d, colour, static_cast<std::uint8_t>(a));
                // All four bytes are compared, so a write to the fourth, which starts as 0x33,
                // fails as well.
                ASSERT_EQ(std::memcmp(d, expected, 4), 0) << old << " " << a << " " << int(c[0]);
            }
    }
}

// ---------------------------------------------------------------- drawing

// The text of one slot rendered straight from FreeType, character by
// character, into a copy of the buffer: what the cache must reproduce.
class Reference {
public:
    Reference(const char* file, int size) {
        FT_Init_FreeType(&lib_);
        FT_New_Face(lib_, file, 0, &face_);
        // Width 0 tells FreeType to use the height for both directions.
        FT_Set_Pixel_Sizes(face_, 0, size);
    }
    ~Reference() {
        // The face goes first: closing the library also destroys the faces it still owns, and the
        // handle would then be dangling.
        FT_Done_Face(face_);
        FT_Done_FreeType(lib_);
    }
    // Draws with x and y as the pen's start on the baseline, in pixels. It shares the UTF-8
    // decoder with the code under test, so decoding errors have to be caught by the decoder tests
    // and not here.
    void draw(std::vector<std::uint8_t>& buf, unsigned lineBytes, int x, int y, const std::string& text,
              std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        // FreeType counts in 1/64 pixel: x = 20 becomes 1280.
        FT_Vector pen{x * 64, y * 64};
        std::size_t pos = 0;
        int valid = 0;
        std::uint32_t cp = 0;
        // Ill-formed steps are not skipped: they arrive with code point 0 and are loaded like a
        // character.
        while (utf8_get_next_char(text.data(), text.size(), pos, valid, cp) != -1) {
            FT_Matrix m{0x10000, 0, 0, 0x10000};
            // The transform acts while a glyph is loaded, so it must be set before the load. The
            // matrix is the identity in 16.16 fixed point, and the pen shifts the outline, whose
            // fraction of a pixel changes the coverage values.
            FT_Set_Transform(face_, &m, &pen);
            // A character that cannot be loaded draws nothing and leaves the pen where it is.
            if (FT_Load_Char(face_, cp, FT_LOAD_RENDER)) continue;
            const FT_GlyphSlot s = face_->glyph;
            for (int i = 0; i < static_cast<int>(s->bitmap.rows); ++i)
                for (int j = 0; j < s->bitmap.pitch; ++j) {
                    // i counts from the bottom row of the bitmap upwards, matching the - i in the
                    // row computed below.
                    const int a = s->bitmap.buffer[(s->bitmap.rows - 1 - i) * s->bitmap.pitch + j];
                    const long px = pen.x / 64 + j;
                    // Height minus bearing is how far the glyph reaches below the baseline. With
                    // the pen at row 100, a height of 18 pixels and a bearing of 14, the bottom
                    // row lands on 104 and the others go up from there.
                    const long py = (pen.y + s->metrics.height - s->metrics.horiBearingY) / 64 - i;
                    const long off = py * static_cast<long>(lineBytes) + px * 4;
                    // Guards the whole buffer, as for text below the last row. It cannot see a
                    // column past the edge, because column 800 of one row has the same offset as
                    // column 0 of the next; the column test after it handles that.
                    if (off < 0 || off + 3 >= static_cast<long>(buf.size())) continue;
                    if (px < 0 || px >= static_cast<long>(lineBytes / 4)) continue;  // clipped to its row
                    std::uint8_t* d = buf.data() + off;
                    d[0] = static_cast<std::uint8_t>((255 - a) * d[0] / 255 + (b & a));
                    d[1] = static_cast<std::uint8_t>((255 - a) * d[1] / 255 + (g & a));
                    d[2] = static_cast<std::uint8_t>((255 - a) * d[2] / 255 + (r & a));
                    // BlendPixel leaves this byte alone while the reference clears it. The
                    // pictures still agree because SetUp's background has 0 in every fourth byte.
                    d[3] = 0;
                }
            pen.x += s->advance.x;
            pen.y += s->advance.y;
        }
    }
    // Takes one byte as one character, so it suits ASCII text only. The division comes after the
    // sum, so that fractions of a pixel are not lost glyph by glyph.
    long advanceSum(const std::string& text) {
        long sum = 0;
        for (char c : text) {
            // Null for both arguments restores the identity and a zero shift, whatever pen draw
            // left on the face.
            FT_Set_Transform(face_, nullptr, nullptr);
            FT_Load_Char(face_, static_cast<unsigned char>(c), FT_LOAD_RENDER);
            sum += face_->glyph->advance.x;
        }
        return sum / 64;
    }

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

class Text : public ::testing::Test {
protected:
    void SetUp() override {
        // Slots filled by an earlier test would otherwise still be loaded.
        TTFUnloadAll();
        TextSetCacheEnabled(true);
        // The numbers after the file are pixel size and slot: bold 24 in slot 0, sans 20 in slot
        // 8, sans 14 in slot 6. The reference faces in the tests must use the same sizes.
        ASSERT_EQ(TTFLoad(kBold, 24, 0), 0);
        ASSERT_EQ(TTFLoad(kSans, 20, 8), 0);
        ASSERT_EQ(TTFLoad(kSans, 14, 6), 0);
        fb = fbCreateMemory(800, 480, 4);
        // A patterned background, so the blend's old value matters.
        for (unsigned i = 0; i < fb->memSize; ++i) fb->drawBuffer[i] = (i % 4 == 3) ? 0 : static_cast<std::uint8_t>(i * 31 % 251);
    }
    void TearDown() override {
        fbClose(fb);
        TTFUnloadAll();
        // Some tests finish with the cache off, and the switch outlives the fixture.
        TextSetCacheEnabled(true);
    }
    // Returns a copy, so a picture kept by a test does not change with later drawing.
    std::vector<std::uint8_t> Draw() const { return {fb->drawBuffer, fb->drawBuffer + fb->memSize}; }
    FrameBuffer* fb = nullptr;
};

struct Sample {
    int slot, x, y;
    std::string text;
    std::uint8_t r, g, b;
};

// Built once, on the first call. Literals are split after a hex escape where a hex digit follows:
// in "\xB0" "C" the C would otherwise be read as part of the escape.
const std::vector<Sample>& Samples() {
    static const std::vector<Sample> s = {
        {0, 20, 445, "  MEM", 250, 150, 0},
        {8, 10, 327, "PA1:25.3\xC2\xB0" "C   P2:24.8\xC2\xB0" "C", 0, 200, 0},
        {8, 5, 350, "Press Tune Key to abort", 250, 250, 250},
        {6, 781, 17, "cut at the right edge", 255, 255, 255},     // never onto the next row
        {0, -6, 10, "clipped at the start", 255, 255, 255},       // never onto the row above
        {8, 700, 482, "below the last row", 255, 255, 255},       // past the end
        {8, 100, 200, "bad \xC3 utf8 \xE0\x80\x80 end", 10, 20, 30},
        {0, 333, 100, "\xE2\x82\xAC \xCE\xA9 \xE2\x88\x9E", 255, 0, 0},
    };
    return s;
}

TEST_F(Text, CachedDrawingGivesTheSamePixelsAsRenderingEveryCharacter) {
    Reference bold(kBold, 24), sans20(kSans, 20), sans14(kSans, 14);
    std::vector<std::uint8_t> expected = Draw();
    for (const auto& s : Samples()) {
        // Slot 6 is the remaining case; a sample in a new slot would need its own reference.
        Reference& ref = s.slot == 0 ? bold : s.slot == 8 ? sans20 : sans14;
        ref.draw(expected, fb->lineBytes, s.x, s.y, s.text, s.r, s.g, s.b);
    }
    ASSERT_NE(expected, Draw());  // the samples do draw something
    // Twice through the cache (the second pass draws from memory only), then
    // once without it; each time on the same starting picture.
    const std::vector<std::uint8_t> start = Draw();
    for (bool cached : {true, true, false}) {
        TextSetCacheEnabled(cached);
        // The blend depends on the old pixel, so drawing over the previous pass would give other
        // values.
        std::memcpy(fb->drawBuffer, start.data(), start.size());
        for (const auto& s : Samples()) putString(s.slot, s.x, s.y, s.text.c_str(), s.r, s.g, s.b, fb);
        ASSERT_EQ(Draw(), expected) << (cached ? "cached" : "uncached");
    }
}

TEST_F(Text, SteadyStateDrawingMakesNoFreeTypeCall) {
    // One frame draws all samples and measures two labels. The summed width is returned so that
    // the repeats can also be checked for equal measurements.
    auto frame = [&] {
        for (const auto& s : Samples()) putString(s.slot, s.x, s.y, s.text.c_str(), s.r, s.g, s.b, fb);
        return getStringSpace(8, "Band:40m") + getStringSpace(0, "SAVE");
    };
    const int width = frame();
    // By now each glyph has been met at each of its pen positions, so the 50 repeats must leave
    // the counter exactly here.
    const std::uint64_t afterFirst = TextFreeTypeCalls();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(frame(), width);
    EXPECT_EQ(TextFreeTypeCalls(), afterFirst);
    // Without the cache every character goes through FreeType again.
    TextSetCacheEnabled(false);
    frame();
    EXPECT_GT(TextFreeTypeCalls(), afterFirst);
}

TEST_F(Text, SubPixelPenPositionsAreCachedApart) {
    // Many pen positions and strings in one picture: cached equals uncached
    // wherever a glyph lands.
    const std::vector<std::uint8_t> start = Draw();
    std::vector<std::vector<std::uint8_t>> results;
    for (bool cached : {false, true}) {
        TextSetCacheEnabled(cached);
        std::memcpy(fb->drawBuffer, start.data(), start.size());
        // Fourteen strings, with starts from x = 10 to 673 in steps of 51 and baselines from 40 to
        // 79.
        for (int x = 0; x < 40; x += 3) putString(6, 10 + x * 17, 40 + x, "Wave fifi 1.5", 255, 255, 255, fb);
        results.push_back(Draw());
    }
    // Index 0 is the uncached picture and index 1 the cached one, in loop order.
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(Text, WidthIsTheSumOfTheGlyphAdvances) {
    Reference bold(kBold, 24);
    EXPECT_EQ(getStringSpace(0, "SAVE"), bold.advanceSum("SAVE"));
    EXPECT_GT(getStringSpace(0, "SAVE"), 40);
    EXPECT_EQ(getStringSpace(0, ""), 0);
    // A null text measures like an empty one.
    EXPECT_EQ(getStringSpace(0, nullptr), 0);
    EXPECT_EQ(getStringSpace(8, "\xC2\xB0" "C"), getStringSpace(8, "\xC2\xB0") + getStringSpace(8, "C"));
}

TEST_F(Text, NothingIsDrawnForEmptyTextEmptySlotsOrOtherDepths) {
    const std::vector<std::uint8_t> before = Draw();
    putString(0, 100, 100, "", 255, 255, 255, fb);
    putString(3, 100, 100, "slot 3 is never loaded", 255, 255, 255, fb);
    // -1 and kFontSlots lie just outside the two ends of the slot range.
    putString(-1, 100, 100, "x", 255, 255, 255, fb);
    putString(kFontSlots, 100, 100, "x", 255, 255, 255, fb);
    putString(0, 100, 100, nullptr, 255, 255, 255, fb);
    putString(0, 100, 100, "no display", 255, 255, 255, nullptr);
    EXPECT_EQ(Draw(), before);
    EXPECT_EQ(getStringSpace(3, "slot 3"), 0);
    EXPECT_EQ(getStringSpace(99, "x"), 0);

    FrameBuffer* fb16 = fbCreateMemory(64, 32, 2);
    putString(0, 2, 20, "RGB565", 255, 255, 255, fb16);
    // Relies on a new buffer starting out zeroed; any drawn pixel would leave a nonzero byte.
    for (unsigned i = 0; i < fb16->memSize; ++i) ASSERT_EQ(fb16->drawBuffer[i], 0);
    fbClose(fb16);
}

// Each thread draws into a buffer of its own, so the loaded fonts and the glyph cache are what
// they share.
TEST_F(Text, TextersOnTwoThreadsShareTheFonts) {
    FrameBuffer* other = fbCreateMemory(800, 480, 4);
    std::thread t([&] {
        for (int i = 0; i < 200; ++i) putString(8, i % 700, 100 + i % 300, "\xE2\x82\xAC other thread", 255, 0, 0, other);
    });
    int w = 0;
    for (int i = 0; i < 200; ++i) {
        putString(8, 5, 350, "main thread \xCE\xA9", 250, 250, 250, fb);
        w = getStringSpace(8, "main thread");
    }
    // The thread draws into other, so it must have ended before that buffer is closed.
    t.join();
    EXPECT_GT(w, 0);
    fbClose(other);
}

// ---------------------------------------------------------------- loading

TEST(FontLoad, LogsEachStepAndLeavesAFailedSlotEmpty) {
    TTFUnloadAll();
    test::TempDir dir;
    // This file opens normally but holds no font, which separates the format message from the
    // missing-file message.
    dir.write("notafont.ttf", "this is plain text, not a font file");
    struct Case {
        std::string file;
        int result;
        std::vector<std::string> infos, errors;
    };
    const Case cases[] = {
        {kSans, 0, {"Iinitializing FreeType", std::string("Loading face: filename=") + kSans, "Face loaded", "Pixel size sat"}, {}},
        {dir.file("missing.ttf"), -1, {"Iinitializing FreeType", "Loading face: filename=" + dir.file("missing.ttf")},
         {"FreeType: file error"}},
        {dir.file("notafont.ttf"), -1, {"Iinitializing FreeType", "Loading face: filename=" + dir.file("notafont.ttf")},
         {"FreeType: file format not supported"}},
    };
    // The order of the cases matters. The first fills slot 5 and the next two fail on the same
    // slot, so a width of 0 afterwards shows that a failed load empties the slot instead of
    // keeping the old face.
    for (const auto& c : cases) {
        // A new log for each case, so that its lists hold that load's messages alone. They are
        // compared in full, spelling and order included.
        LevelLog log;
        EXPECT_EQ(TTFLoad(c.file.c_str(), 20, 5), c.result) << c.file;
        EXPECT_EQ(log.infos(), c.infos) << c.file;
        EXPECT_EQ(log.errors(), c.errors) << c.file;
        EXPECT_EQ(getStringSpace(5, "Width") > 0, c.result == 0) << c.file;
    }
    TTFUnloadAll();
}

TEST(FontLoad, TheStartUpTableLoadsAllTwelveFacesThroughThePlatformPaths) {
    TTFUnloadAll();
    test::SimFixture fx;
    LevelLog log;
    TTFLoadTable(fx.platform.get());
    EXPECT_EQ(log.errors(), std::vector<std::string>{});
    int loaded = 0;
    // A slot counts as loaded when the letter M has a width; an empty slot measures 0.
    for (int s = 0; s < kFontSlots; ++s) loaded += getStringSpace(s, "M") > 0;
    EXPECT_EQ(loaded, 11);  // slots 0..11 without slot 3
    EXPECT_EQ(getStringSpace(3, "M"), 0);
    // PT Sans comes from the mapped path.
    bool mapped = false;
    for (const auto& l : log.infos()) mapped |= l == "Loading face: filename=/usr/share/fonts/truetype/paratype/PTS75F.ttf";
    EXPECT_TRUE(mapped);
    TTFUnloadAll();
}

}  // namespace
// Every size of one file shares one mapping of it: six mappings of the
// same file kept its touched pages resident six times over.
TEST(FontLoad, SizesOfOneFileShareOneMapping) {
    // Counts the lines of the process's memory map that end in the file name. The length is tested
    // first because compare throws when its start lies beyond the line. The bold file is not
    // counted for the sans one, as its name ends differently.
    auto mappingsOf = [](const char* file) {
        std::ifstream maps("/proc/self/maps");
        int n = 0;
        for (std::string line; std::getline(maps, line);)
            if (line.size() >= std::strlen(file) && line.compare(line.size() - std::strlen(file), std::string::npos, file) == 0)
                ++n;
        return n;
    };
    TTFUnloadAll();
    // Starting from 0 proves that unloading released the mappings of earlier tests.
    ASSERT_EQ(mappingsOf(kSans), 0);
    // Size follows slot: slot 5 gets 15 pixels and slot 9 gets 19. The width comparison below thus
    // shows that sharing the file does not share the size.
    for (int slot : {5, 6, 8, 9, 10}) ASSERT_EQ(TTFLoad(kSans, 10 + slot, slot), 0);
    EXPECT_EQ(mappingsOf(kSans), 1);
    EXPECT_GT(getStringSpace(9, "Width"), getStringSpace(5, "Width"));
    TTFUnloadAll();
    EXPECT_EQ(mappingsOf(kSans), 0);
}

}  // namespace hfamp
