// The simulated board's CRC and frame reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/controller_board_frame.h"

namespace hfamp::sim {
namespace {

TEST(BoardCrc8, CheckValueAndKnownFrames) {
    EXPECT_EQ(BoardCrc8("123456789"), 0xA1);
    EXPECT_EQ(BoardCrc8(""), 0x00);
    // Worked out by hand from the bit-serial definition.
    EXPECT_EQ(BoardCrc8("ST;"), 0x4D);
    EXPECT_EQ(BoardCrc8("CPFFFF;"), 0x7D);
    EXPECT_EQ(FrameAnswer("VSM;"), "C2VSM;");
    EXPECT_EQ(FrameAnswer("MR0;"), "FAMR0;");
    EXPECT_EQ(FrameAnswer("MR0;", true), "faMR0;");
}

std::vector<ReceivedFrame> FeedAll(BoardFrameReader& r, const std::string& bytes) {
    std::vector<ReceivedFrame> out;
    for (char c : bytes) {
        ReceivedFrame f;
        if (r.feed(c, f)) out.push_back(f);
    }
    return out;
}

TEST(BoardFrameReader, SplitsAndChecksFrames) {
    struct Case {
        const char* bytes;
        const char* text;
        bool ok;
        bool upper;
    };
    const Case cases[] = {
        {"4dST;", "ST;", true, false},
        {"4DST;", "ST;", true, true},     // accepted, counted by the board
        {"4eST;", "ST;", false, false},   // wrong CRC
        {"xxST;", "ST;", false, false},   // not hex
        {"zz4dST;", "4dST;", false, false},  // garbage before the frame spoils it
        {";", ";", false, false},         // no room for the digits
        {"4;", "4;", false, false},
    };
    for (const auto& c : cases) {
        BoardFrameReader r;
        auto frames = FeedAll(r, c.bytes);
        ASSERT_EQ(frames.size(), 1u) << c.bytes;
        EXPECT_EQ(frames[0].text, c.text) << c.bytes;
        EXPECT_EQ(frames[0].crcOk, c.ok) << c.bytes;
        EXPECT_EQ(frames[0].upperCaseDigits, c.upper) << c.bytes;
    }
}

TEST(BoardFrameReader, RecoversAfterBadFrameAndOverflow) {
    BoardFrameReader r;
    auto frames = FeedAll(r, ";4dST;c2VSM;");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FALSE(frames[0].crcOk);
    EXPECT_TRUE(frames[1].crcOk);
    EXPECT_EQ(frames[2].text, "VSM;");
    EXPECT_TRUE(frames[2].crcOk);

    std::string flood(BoardFrameReader::kMaxFrame + 10, 'A');
    frames = FeedAll(r, flood + "4dST;");
    EXPECT_EQ(r.overflows(), 1u);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].crcOk);  // the tail of the flood is still in front
    frames = FeedAll(r, "4dST;");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].crcOk);
}

}  // namespace
}  // namespace hfamp::sim
