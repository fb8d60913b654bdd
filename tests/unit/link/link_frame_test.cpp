/*
 * Checks how link frames are built and accepted, without a port. A frame is two hexadecimal CRC
 * digits followed by the text through its semicolon, and the expected digits come from the
 * fixture's own bitwise CRC, not from the code under test. The two directions differ: frames sent
 * carry lower-case digits, while frames received must carry upper-case ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "amp/link.h"
#include "amp/link_frame.h"
#include "link_fixture.h"

namespace hfamp {
namespace {

TEST(LinkCrc, CheckValueAndKnownTexts) {
    EXPECT_EQ(Sys_Crc8Calculation("123456789", 9), 0xA1);
    EXPECT_EQ(Sys_Crc8Calculation("", 0), 0x00);
    // Independent bitwise reference on a few command texts.
    for (const char* text : {"ST;", "FM;", "CPFFFF;", "MT100800000;", "FA00014070000;"})
        EXPECT_EQ(Sys_Crc8Calculation(text, std::char_traits<char>::length(text)), test::BoardCrc(text)) << text;
}

TEST(LinkFrame, OutgoingFrameHasLowerCaseDigits) {
    char out[32];
    const std::string text = "MT100800000;";
    const int n = FormatLinkFrame(text.data(), static_cast<int>(text.size()), out, sizeof out);
    ASSERT_EQ(n, static_cast<int>(text.size()) + 2);
    char crc[3];
    std::snprintf(crc, sizeof crc, "%02x", test::BoardCrc(text));
    EXPECT_EQ(std::string(out, 2), crc);
    EXPECT_EQ(std::string(out + 2, static_cast<std::size_t>(n - 2)), text);
    // The frame needs 14 bytes, 2 digits and 12 of text, so a buffer of 10 must be refused with
    // -1.
    EXPECT_EQ(FormatLinkFrame(text.data(), static_cast<int>(text.size()), out, 10), -1);
}

struct FrameCase {
    const char* name;
    std::string frame;
    bool accepted;
};

std::string Upper(const std::string& text) {
    char crc[3];
    std::snprintf(crc, sizeof crc, "%02X", test::BoardCrc(text));
    return crc + text;
}
std::string Lower(const std::string& text) {
    char crc[3];
    std::snprintf(crc, sizeof crc, "%02x", test::BoardCrc(text));
    return crc + text;
}

TEST(LinkFrame, Acceptance) {
    // "AB0;" has a CRC with a letter digit in upper and lower case forms.
    std::string withLetter;
    // Digits such as 42 look the same in both cases, so a text whose CRC contains a letter is
    // needed for the lower-case row to prove anything.
    for (const char* t : {"AB0;", "AB1;", "MP0;", "MP1;", "FN;", "SA1;", "SA2;"}) {
        if (Upper(t) != Lower(t)) {
            withLetter = t;
            break;
        }
    }
    ASSERT_FALSE(withLetter.empty());
    // Two rows compute their expected result, so they stay right even if the true CRC happens to
    // be 00.
    const FrameCase cases[] = {
        {"good", Upper("ST;"), true},
        {"good long", Upper(test::StatusText()), true},
        {"lower-case digits", Lower(withLetter), false},
        {"wrong digits", "00ST;", Upper("ST;").substr(0, 2) == "00"},
        {"semicolon first", ";", false},
        {"semicolon second", "A;", false},
        {"digits only", "00;", Sys_Crc8Calculation(";", 1) == 0},
    };
    for (const auto& c : cases) {
        char expected[3];
        EXPECT_EQ(CheckLinkFrame(c.frame.data(), static_cast<int>(c.frame.size()), expected), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace hfamp
