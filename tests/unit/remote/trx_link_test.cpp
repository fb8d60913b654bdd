// The transceiver link's receiver and decoders: block headers and
// lengths, the parameter record, the spectrum to the display and to the
// client, the parameter hand-off under serMut and the requests written
// after a block.
#include "remote/trx_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "amp/alarms.h"
#include "core/setup_state.h"
#include "core/works.h"
#include "remote/trx_params.h"
#include "spectrum/spectrum.h"
#include "test_support.h"

namespace hfamp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads from a byte buffer as the port would; fails once it runs dry.
struct BufferReader {
    Bytes bytes;
    std::size_t at = 0;
    // All or nothing: with fewer than `n` bytes left the read fails and consumes none of them.
    // `at` therefore never passes the end and the subtraction cannot wrap.
    static int Read(void* ctx, std::uint8_t* buf, int n) {
        auto* self = static_cast<BufferReader*>(ctx);
        if (self->bytes.size() - self->at < static_cast<std::size_t>(n)) return -1;
        std::memcpy(buf, self->bytes.data() + self->at, static_cast<std::size_t>(n));
        self->at += static_cast<std::size_t>(n);
        return n;
    }
    // Holds a pointer to this buffer, so successive readers made from it continue at the same
    // position.
    TrxReader reader() { return TrxReader{Read, this}; }
};

// Type, sub-type and four length digits, lowest nibble first, each sent as 0x30 plus its value. A
// length of 31 is 0x1F and becomes 3F 31 30 30. Bits above the sixteenth are lost.
Bytes Header(std::uint8_t type, std::uint8_t sub, unsigned len) {
    Bytes out{type, sub};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(0x30 + ((len >> (4 * i)) & 0x0F)));
    return out;
}

// Highest nibble first, the opposite of the length digits in a header. A pitch of 750 is 0x2EE and
// becomes 32 3E 3E.
Bytes Nibbles(unsigned value, int count) {
    Bytes out;
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(0x30 + ((value >> (4 * i)) & 0x0F)));
    return out;
}

// A parameter block as the transceiver lays it out; each field can be set.
struct ParamBlock {
    std::uint8_t b0 = 0x00;
    unsigned hz = 14070000;
    std::uint8_t b9 = 0x80 | 0x01;  // receiving, USB
    std::uint8_t b10 = 0x41;        // client audio allowed
    std::uint8_t b11 = 0x40 | 0x05; // squelch 5
    std::uint8_t b12 = 0x80 | (2 << 3) | 0x01;
    std::uint8_t b13 = 0x40 | 0x03;
    std::uint8_t b14 = 0x34, b15 = 0x32;
    std::uint8_t b16 = 0x63, b17 = 0x65, b18 = 0x32, b19 = 0x65;
    std::uint8_t b20 = 0x40 | 0x08 | 0x02;
    std::uint8_t b21 = 220;
    std::uint8_t b22 = 60;
    unsigned pitch = 750;
    // Kept as raw digits rather than a number, so a test can also set digit strings directly, such
    // as five times 0x3F.
    Bytes offset = Nibbles(0, 5);

    // One byte, 8 frequency digits, 14 single bytes, 3 pitch digits and 5 offset digits make 31
    // bytes, the length the receiver tests put in their headers.
    Bytes bytes() const {
        Bytes out{b0};
        for (std::uint8_t c : Nibbles(hz, 8)) out.push_back(c);
        for (std::uint8_t c : {b9, b10, b11, b12, b13, b14, b15, b16, b17, b18, b19, b20, b21, b22}) out.push_back(c);
        for (std::uint8_t c : Nibbles(pitch, 3)) out.push_back(c);
        out.insert(out.end(), offset.begin(), offset.end());
        return out;
    }
};

// The record is taken by value and returned, so the caller's copy stays as it was and can be
// compared with the result. Without a second argument decoding starts from a fresh record.
TrxParams Decode(const Bytes& block, TrxParams p = {}) {
    DecodeTrxParameters(&p, static_cast<int>(block.size()), block.data());
    return p;
}

TEST(TrxBlockLength, FourNibblesLeastSignificantFirst) {
    struct Case {
        Bytes digits;
        int len;
    };
    // Worked example: 30 3A 30 30 has the nibbles 0, 10, 0, 0, so the length is 10 * 16 = 160.
    const Case cases[] = {
        {{0x30, 0x3A, 0x30, 0x30}, 160}, {{0x30, 0x30, 0x30, 0x30}, 0},     {{0x3F, 0x31, 0x30, 0x30}, 31},
        {{0x30, 0x30, 0x34, 0x30}, 1024}, {{0x30, 0x30, 0x30, 0x31}, 4096}, {{0x3F, 0x3F, 0x3F, 0x3F}, 65535},
    };
    for (const Case& c : cases) EXPECT_EQ(TrxBlockLength(c.digits.data()), c.len) << c.len;
}

struct ReceiveCase {
    const char* name;
    Bytes stream;
    std::vector<TrxBlockKind> kinds;  // one per pass, until the stream runs dry or a pass fails
    std::vector<int> lens;            // length of each block got (parameters, spectrum)
    const char* logged;               // a line that must have been logged, or nullptr
};

TEST(ReceiveTrxBlock, HeadersAndBodiesOfEveryKind) {
    using K = TrxBlockKind;
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes params = ParamBlock{}.bytes();
    const Bytes spectrum(1024, 0x50);
    // The header announces 2100 bytes but only 1999 are read as the body. The other 101 stay in
    // the stream, and each 0x90 is then taken as a block type and skipped.
    std::vector<K> oversized{K::Spectrum};
    oversized.insert(oversized.end(), 101, K::Skipped);  // the tail past 1999, all above 14
    // The Unread cases have no body in the stream, whatever length their header gives. If the
    // receiver consumed one, it would swallow the start of the next header and the following kind
    // would be wrong.
    const ReceiveCase cases[] = {
        {"parameters", cat({Header(1, '1', 31), params}), {K::Parameters}, {31}, nullptr},
        {"spectrum", cat({Header(0, '0', 1024), spectrum}), {K::Spectrum}, {1024}, nullptr},
        {"types above 14 skipped one by one", cat({{0x0F, 0x80, 0xFF}, Header(1, '1', 31), params}),
         {K::Skipped, K::Skipped, K::Skipped, K::Parameters}, {31}, nullptr},
        {"other type: header read, body not", cat({Header(7, '1', 3), Header(1, '1', 31), params}),
         {K::Unread, K::Parameters}, {31}, "Error3"},
        {"parameter type with the spectrum's sub-type", cat({Header(1, '0', 0), Header(0, '0', 1024), spectrum}),
         {K::Unread, K::Spectrum}, {1024}, nullptr},
        {"empty block", cat({Header(1, '1', 0), Header(0, '0', 3), {1, 2, 3}}), {K::Parameters, K::Spectrum},
         {0, 3}, nullptr},
        {"oversized length cut to 1999", cat({Header(0, '0', 2100), Bytes(2100, 0x90)}), oversized, {1999},
         "3SERIAL : ERROR dataLength 2100"},
        {"body cut short", cat({Header(1, '1', 31), Bytes(params.begin(), params.begin() + 20)}), {K::Failed}, {},
         nullptr},
        {"header cut short", {0x01, '1', 0x30}, {K::Failed}, {}, nullptr},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto works = std::make_unique<Works>();
        BufferReader in{c.stream};
        auto block = std::make_unique<TrxBlock>();
        std::vector<K> kinds;
        std::vector<int> lens;
        // A failed pass may leave `at` where it was, hence the break on Failed below. The limit of
        // 200 passes ends a receiver that makes no progress; the longest case needs 102.
        while (in.at < in.bytes.size() && kinds.size() < 200) {
            const K k = ReceiveTrxBlock(works.get(), in.reader(), block.get());
            kinds.push_back(k);
            // The length is compared just for the two kinds that deliver a body.
            if (k == K::Parameters || k == K::Spectrum) lens.push_back(block->len);
            if (k == K::Failed) break;
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(lens, c.lens);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
    }
}

TEST(ReceiveTrxBlock, BodyBytesPastTheLengthAreZero) {
    auto works = std::make_unique<Works>();
    auto block = std::make_unique<TrxBlock>();
    // Filled with a marker first, so a zero found later was written by the receiver and is not
    // simply what the buffer held before.
    std::memset(block->body, 0xEE, sizeof block->body);
    Bytes stream = Header(0, '0', 600);
    stream.resize(stream.size() + 600, 0x77);
    BufferReader in{stream};
    ASSERT_EQ(ReceiveTrxBlock(works.get(), in.reader(), block.get()), TrxBlockKind::Spectrum);
    EXPECT_EQ(block->body[599], 0x77);
    // The decoders work on a fixed buffer. Clearing up to its end keeps bytes of a longer earlier
    // block from showing up behind a shorter one.
    for (int i = 600; i < kTrxBlockBuffer; ++i) ASSERT_EQ(block->body[i], 0) << i;
}

TEST(TrxLevel, SwitchedOffKeepsTheLevelNegatedAndTheDefaultComesFirst) {
    struct Case {
        std::int32_t previous, v, def, stored;
    };
    // A level above zero is stored as it is. Zero stores the previous level negated, so 12 becomes
    // -12 and -7 stays -7. With nothing stored before, zero gives the default.
    const Case cases[] = {
        {0, 7, -1, 7},  {7, 0, -1, -7}, {-7, 0, -1, -7}, {0, 0, -1, -1}, {-7, 3, -1, 3},
        {0, 0, 50, 50}, {0, 0, 0, 0},   {12, 0, 5, -12},
    };
    for (const Case& c : cases) EXPECT_EQ(TrxLevel(c.previous, c.v, c.def), c.stored) << c.previous << " " << c.v;
}

TEST(DecodeTrxParameters, AFullBlockFillsEveryField) {
    ParamBlock b;
    b.b0 = 0x40 | 0x0C;  // status0Bit6, bits 2-3 = 3, VFO A, not memory
    b.b9 = 0x80 | 0x40 | 0x10 | 0x04;  // transmitting, bit 4, CW
    // Bits 3, 2 and 1 are stored inverted: set gives -1, clear gives 1. The gate in bit 0 is the
    // other way round, so clear gives -1 here.
    b.b10 = 0x40 | 0x00 | 0x08 | 0x02;  // volume 0, bit 3 and 1 set, gate closed
    b.b11 = 0x40 | 0x20 | 0x10 | 0x07;
    b.b12 = 0x80 | (5 << 3) | 0x04 | 0x02;  // bit 2 set: the sum is byte 13's + 5
    b.b13 = 0x40 | 0x20 | 0x09;
    b.b20 = 0x40 | 0x10 | 0x06 | 0x01;
    b.b21 = 0xFF;
    b.b22 = 0x80 | 33;
    // Offsets are 20-bit two's complement: 0x100000 - 200 is 0xFFF38.
    b.offset = Nibbles(0xFFF38, 5);  // -200 Hz
    const TrxParams p = Decode(b.bytes());
    EXPECT_EQ(p.status0Bit6, 1);
    EXPECT_EQ(p.useVfoB, 0);
    EXPECT_EQ(p.freqIsVfoB, 0);
    EXPECT_EQ(p.memoryMode, 0);
    EXPECT_EQ(p.status0Bits23, 3);
    EXPECT_EQ(p.rawFrequency, 14070000);
    EXPECT_EQ(p.vfoAFrequency, 14070000);
    EXPECT_EQ(p.frequency, 14070000);
    EXPECT_EQ(p.lastFrequency, 14070000);
    // The previous frequency comes from the record before this block, and a fresh record has none.
    EXPECT_EQ(p.prevFrequency, 0);
    EXPECT_EQ(p.transmitting, 1);
    EXPECT_EQ(p.status9Bit5, 0);
    EXPECT_EQ(p.status9Bit4, 1);
    EXPECT_EQ(p.reportedMode, 4);
    EXPECT_EQ(p.vfoAMode, 4);
    EXPECT_EQ(p.mode, 4);
    EXPECT_EQ(p.volumeSelect, 0);
    EXPECT_EQ(p.status10Bit3, -1);
    EXPECT_EQ(p.status10Bit2, 1);
    EXPECT_EQ(p.status10Bit1, -1);
    EXPECT_EQ(p.clientAudioGate, -1);
    EXPECT_EQ(p.squelch, 7);
    EXPECT_EQ(p.status11Bit5, 1);
    EXPECT_EQ(p.pttOutRequest, 1);
    EXPECT_EQ(p.status12Bit2, 1);
    EXPECT_EQ(p.status12Low, 2);
    EXPECT_EQ(p.status12Mid, 5);
    EXPECT_EQ(p.status13Bit5, 1);
    EXPECT_EQ(p.status13Bit4, 0);
    EXPECT_EQ(p.status13Low, 9);
    // With bit 2 of byte 12 set, the sum is the low nibble of byte 13 plus 5, here 14. The case
    // with the bit clear is in the next test.
    EXPECT_EQ(p.status12Sum, 9 + 5);
    EXPECT_EQ(p.nr, 4);
    EXPECT_EQ(p.nb, 2);
    // Bytes 16 to 18 are stored one higher than the low digit sent: 0x63 gives 4, 0x65 gives 6 and
    // 0x32 gives 3.
    EXPECT_EQ(p.set16, 4);
    EXPECT_EQ(p.set17, 6);
    EXPECT_EQ(p.set18, 3);
    EXPECT_EQ(p.set19High, 2);
    EXPECT_EQ(p.set19Low, 2);
    EXPECT_EQ(p.att, 1);
    EXPECT_EQ(p.lp, -1);  // bit clear, nothing before: the default
    // Byte 20 is 0x57: bits 1 and 2 together hold the value 3, bit 4 switches `att` on, and bit 3
    // is clear, which leaves `lp` at its default of -1.
    EXPECT_EQ(p.an, 3);
    EXPECT_EQ(p.status20Bit0, 1);
    EXPECT_EQ(p.level21, 255 - 211);
    // The top bit of byte 22 is not part of the level: 0x80 | 33 is stored as 33. Bits 4 and 5 of
    // byte 10 are clear, which selects the main volume.
    EXPECT_EQ(p.volume, 33);
    EXPECT_EQ(p.volumeAux, 0);
    EXPECT_EQ(p.volumeSide, 0);
    EXPECT_EQ(p.pitch, 750);
    EXPECT_EQ(p.offset, -200);
    EXPECT_EQ(p.reserved22, 0);
}

TEST(DecodeTrxParameters, FieldByFieldCases) {
    struct Case {
        const char* name;
        std::function<void(ParamBlock&)> change;
        std::function<void(const TrxParams&)> check;
    };
    // Each case alters the default block and decodes it into a fresh record, so a field the block
    // does not set is still 0. In byte 0, 0x10 says whose frequency this is and 0x20 which VFO is
    // in use.
    const Case cases[] = {
        {"VFO B's frequency while VFO A is in use",
         [](ParamBlock& b) { b.b0 = 0x10; b.hz = 7100000; },
         [](const TrxParams& p) {
             EXPECT_EQ(p.vfoBFrequency, 7100000);
             EXPECT_EQ(p.vfoAFrequency, 0);
             // The operating frequency is that of the VFO in use. VFO A has not been reported yet,
             // so it stays 0 although the block carried a frequency.
             EXPECT_EQ(p.frequency, 0);
             EXPECT_EQ(p.vfoBMode, 1);
             EXPECT_EQ(p.mode, 0);
         }},
        {"VFO B in use", [](ParamBlock& b) { b.b0 = 0x30; b.hz = 7100000; },
         [](const TrxParams& p) {
             EXPECT_EQ(p.frequency, 7100000);
             EXPECT_EQ(p.mode, 1);
         }},
        {"memory channel", [](ParamBlock& b) { b.b0 = 0x11; b.hz = 3650000; },
         [](const TrxParams& p) {
             EXPECT_EQ(p.memoryFrequency, 3650000);
             EXPECT_EQ(p.frequency, 3650000);
             // The memory bit takes precedence: 0x11 also has the VFO B bit set, yet the frequency
             // goes to the memory channel alone.
             EXPECT_EQ(p.vfoBFrequency, 0);
         }},
        {"byte 9 bit 5 makes VFO B's frequency the operating one", [](ParamBlock& b) { b.b9 = 0x80 | 0x20 | 0x01; },
         [](const TrxParams& p) {
             EXPECT_EQ(p.status9Bit5, 1);
             EXPECT_EQ(p.frequency, 0);  // VFO B not reported yet
             // This follows the frequency the block carried, even when that is not the operating
             // one.
             EXPECT_EQ(p.lastFrequency, 14070000);
         }},
        {"status bytes without their marks are not used",
         [](ParamBlock& b) {
             // Byte 9 needs bit 7. Bytes 10, 11, 13 and 20 need bit 6 set and bit 7 clear, which
             // is why 0xC7 is refused. Bytes 14 and 18 need 3 as their high digit.
             b.b9 = 0x41;
             b.b10 = 0x81;
             b.b11 = 0xC7;
             b.b13 = 0x83;
             b.b14 = 0x44;
             b.b18 = 0x22;
             b.b20 = 0x9F;
         },
         [](const TrxParams& p) {
             EXPECT_EQ(p.transmitting, 0);
             EXPECT_EQ(p.mode, 0);
             EXPECT_EQ(p.clientAudioGate, 0);
             EXPECT_EQ(p.squelch, 0);
             // Byte 12 keeps its valid default in this case, so the 0 shows that it is not used
             // when the marks around it are missing.
             EXPECT_EQ(p.status12Mid, 0);
             EXPECT_EQ(p.nr, 0);
             EXPECT_EQ(p.set16, 0);
             EXPECT_EQ(p.att, 0);
             EXPECT_EQ(p.nb, 2);  // byte 15 has its mark
         }},
        {"sum from byte 12 when its bit 2 is clear", [](ParamBlock& b) { b.b12 = 0x80 | (6 << 3); },
         [](const TrxParams& p) {
             // With bit 2 of byte 12 clear, the sum is that byte's middle field plus 1: 6 + 1 is
             // 7, and byte 13 does not count.
             EXPECT_EQ(p.status12Sum, 7);
             EXPECT_EQ(p.status12Low, 0);  // no default
         }},
        {"volume byte goes to the selected volume",
         [](ParamBlock& b) {
             // Bits 4 and 5 of byte 10 select the volume that byte 22 belongs to. The value 1
             // selects the auxiliary one, and a level of 0 with nothing stored before gives its
             // default of 50.
             b.b10 = 0x40 | 0x10;
             b.b22 = 0;
         },
         [](const TrxParams& p) {
             EXPECT_EQ(p.volumeAux, 50);
             EXPECT_EQ(p.volume, 0);
         }},
        {"side-tone volume's default", [](ParamBlock& b) { b.b10 = 0x40 | 0x30; b.b22 = 0; },
         [](const TrxParams& p) { EXPECT_EQ(p.volumeSide, 5); }},
        {"level byte 0", [](ParamBlock& b) { b.b21 = 0; }, [](const TrxParams& p) { EXPECT_EQ(p.level21, -211); }},
        {"offset all 0x3F is -1", [](ParamBlock& b) { b.offset = Bytes(5, 0x3F); },
         [](const TrxParams& p) { EXPECT_EQ(p.offset, -1); }},
        {"offset 00010 is 16", [](ParamBlock& b) { b.offset = {0x30, 0x30, 0x30, 0x31, 0x30}; },
         [](const TrxParams& p) { EXPECT_EQ(p.offset, 16); }},
        {"largest positive offset", [](ParamBlock& b) { b.offset = Nibbles(0x7FFFF, 5); },
         [](const TrxParams& p) { EXPECT_EQ(p.offset, 0x7FFFF); }},
        {"most negative offset", [](ParamBlock& b) { b.offset = Nibbles(0x80000, 5); },
         [](const TrxParams& p) { EXPECT_EQ(p.offset, -0x80000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParamBlock b;
        c.change(b);
        c.check(Decode(b.bytes()));
    }
}

// Each frequency byte counts as (byte | 0x30) - 0x30, whatever the line
// carried: a byte above '?' is worth more than a nibble and carries into the
// digit above, one below '0' counts as its low nibble.
TEST(DecodeTrxParameters, FrequencyDigitsCountAsTheyAreCoded) {
    struct Case {
        const char* name;
        Bytes digits;  // bytes 1-8, most significant first
        std::int32_t hz;
    };
    // '@' is 0x40, and (0x40 | 0x30) - 0x30 is 64, more than one digit can hold. In the fifth
    // place it is shifted by 12 bits and gives 262144.
    const Case cases[] = {
        {"':' to '?' are the nibbles 10 to 15", {'0', '0', '0', '0', ':', ';', '<', '?'}, 0xABCF},
        {"'@' in the last place is 64", {'0', '0', '0', '0', '0', '0', '0', '@'}, 64},
        {"'@' carries into the digits above", {'0', '0', '0', '0', '@', '0', '0', '0'}, 64 << 12},
        {"'A' after 14.07 MHz", {'0', '0', '=', '6', ';', '0', '?', 'A'}, 14070000 + 65},
        {"0xFF is 0xCF", {'0', '0', '6', '<', '5', '6', '6', 0xFF}, 7100000 + 0xCF},
        {"a control byte counts as its low nibble", {'0', '0', '0', '0', '0', '0', '0', 0x05}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = ParamBlock{}.bytes();
        // Replaces bytes 1 to 8 and leaves byte 0 at its default, so the value lands in VFO A and
        // is the operating frequency too.
        std::copy(c.digits.begin(), c.digits.end(), block.begin() + 1);
        const TrxParams p = Decode(block);
        EXPECT_EQ(p.rawFrequency, c.hz);
        EXPECT_EQ(p.vfoAFrequency, c.hz);
        EXPECT_EQ(p.frequency, c.hz);
    }
}

TEST(DecodeTrxParameters, ANineByteBlockChangesOnlyByteZeroAndTheFrequencies) {
    ParamBlock first;
    first.b9 = 0x80 | 0x04;
    const TrxParams before = Decode(first.bytes());
    ParamBlock next;
    next.b0 = 0x20 | 0x10;  // VFO B in use, this is VFO B
    next.hz = 21074000;
    Bytes nine = next.bytes();
    // Byte 0 and the eight frequency digits: the shortest block that still carries a frequency.
    nine.resize(9);
    const TrxParams after = Decode(nine, before);
    EXPECT_EQ(after.useVfoB, 1);
    EXPECT_EQ(after.vfoBFrequency, 21074000);
    EXPECT_EQ(after.vfoAFrequency, 14070000);
    EXPECT_EQ(after.frequency, 21074000);
    // The operating frequency of the record passed in becomes the previous one. That needs the
    // decoder to start from `before` and not from an empty record.
    EXPECT_EQ(after.prevFrequency, 14070000);
    EXPECT_EQ(after.lastFrequency, 21074000);
    // Later bytes' fields keep their values; mode is not re-chosen either.
    EXPECT_EQ(after.mode, 4);
    // The mode is in byte 9, which this block does not reach. VFO B therefore has no mode yet, and
    // the operating mode stays that of VFO A.
    EXPECT_EQ(after.vfoBMode, 0);
    EXPECT_EQ(after.squelch, before.squelch);
    EXPECT_EQ(after.clientAudioGate, before.clientAudioGate);
    EXPECT_EQ(after.volume, before.volume);
    EXPECT_EQ(after.pitch, 750);
    EXPECT_EQ(after.offset, before.offset);
    EXPECT_EQ(after.level21, before.level21);

    // Shorter still: the frequency bytes are not all there, so no frequency changes.
    Bytes five = nine;
    five.resize(5);
    const TrxParams cut = Decode(five, after);
    EXPECT_EQ(cut.frequency, 21074000);
    // The previous frequency must not move either. Otherwise a cut block would push 21074000 into
    // it and the last real change would be lost.
    EXPECT_EQ(cut.prevFrequency, 14070000);
}

TEST(DecodeTrxParameters, SquelchOffKeepsItsLevel) {
    struct Step {
        int nibble;
        int stored;
    };
    // A repeated 0 keeps -7 and does not turn it back to 7. A 0 with no level before it gives the
    // default of -1.
    const Step steps[] = {{0, -1}, {7, 7}, {0, -7}, {0, -7}, {3, 3}};
    TrxParams p;
    for (const Step& s : steps) {
        ParamBlock b;
        b.b11 = static_cast<std::uint8_t>(0x40 | s.nibble);
        // The record is passed on from step to step, because the stored result depends on the
        // level before it.
        p = Decode(b.bytes(), p);
        EXPECT_EQ(p.squelch, s.stored) << s.nibble;
    }
}

struct RecordFixture : ::testing::Test {
    std::unique_ptr<Works> works = std::make_unique<Works>();
    SetupRecord setup;
    std::mutex serMut;
    TrxParams record;
    // The works keep pointers to the fixture's setup, lock and record, so tests can look at
    // `record` directly after a store.
    void SetUp() override {
        works->setup = &setup;
        works->serMut = &serMut;
        works->trxParams = &record;
    }
    void store(const Bytes& block) { storeParameters(works.get(), static_cast<int>(block.size()), block.data()); }
};

TEST_F(RecordFixture, TheFirstBlockZeroesTheRecordOnce) {
    // Leftover values the block does not carry. A nine-byte block ends before the pitch, so a
    // pitch of 0 afterwards can only come from clearing the record.
    record.pitch = 2500;
    record.nb = 9;
    record.vfoBFrequency = 3500000;
    Bytes nine = ParamBlock{}.bytes();
    nine.resize(9);
    store(nine);
    EXPECT_EQ(record.frequency, 14070000);
    EXPECT_EQ(record.pitch, 0);
    EXPECT_EQ(record.nb, 0);
    EXPECT_EQ(record.vfoBFrequency, 0);
    // A second block must not clear again, or a short block would wipe the fields that a full one
    // had filled.
    record.pitch = 1234;
    store(nine);
    EXPECT_EQ(record.pitch, 1234);
}

TEST_F(RecordFixture, ClosingTheClientAudioGateResetsThePlayback) {
    // This count returns negated in `playPrebuffer` after the reset, so 10 is read back as -10
    // below.
    works->bufferingPackets.store(10);
    auto playing = [&] {
        works->playPrebuffer.store(3);
        works->playWriteSlot.store(17);
        works->playReadSlot.store(12);
        works->playStarted.store(1);
    };
    // First a block with the gate open, which must leave a running playback alone. It also gives
    // the closing block a gate to close.
    playing();
    ParamBlock open;
    store(open.bytes());
    EXPECT_EQ(record.clientAudioGate, 1);
    EXPECT_EQ(works->playWriteSlot.load(), 17);

    ParamBlock closed;
    // Bit 6 is the byte's mark, and bit 0 is the gate. 0x40 is therefore a valid byte reporting
    // the gate as closed, not one to be ignored.
    closed.b10 = 0x40;
    store(closed.bytes());
    EXPECT_EQ(record.clientAudioGate, -1);
    EXPECT_EQ(works->playPrebuffer.load(), -10);
    EXPECT_EQ(works->playWriteSlot.load(), 0);
    EXPECT_EQ(works->playReadSlot.load(), 0);
    EXPECT_EQ(works->playStarted.load(), 0);
}

TEST_F(RecordFixture, GetParametersCopiesOrLeavesTheCopyWhenTheLockIsHeld) {
    store(ParamBlock{}.bytes());
    TrxParams copy;
    ASSERT_EQ(getParameters(&copy, works.get()), 0);
    EXPECT_EQ(copy.frequency, 14070000);
    EXPECT_EQ(std::memcmp(&copy, &record, sizeof copy), 0);

    test::LogCapture log;
    std::atomic<bool> held{false}, release{false};
    // The lock has to be held by another thread, since trying a std::mutex the same thread already
    // owns is undefined. `held` tells when it is taken, and `release` when to let go.
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(serMut);
        held.store(true);
        while (!release.load()) SleepMs(1);
    });
    ASSERT_TRUE(test::WaitFor([&] { return held.load(); }, 5000));
    TrxParams untouched;
    // A recognizable value that shows the caller's copy is left alone when the lock cannot be had.
    untouched.frequency = 42;
    EXPECT_EQ(getParameters(&untouched, works.get()), -1);
    EXPECT_EQ(untouched.frequency, 42);
    EXPECT_TRUE(log.contains("serMut mutex cannot be locked"));
    // A block that cannot have the lock is not decoded either.
    ParamBlock other;
    other.hz = 7000000;
    // The call gives up instead of waiting. If it blocked on the lock, the test would hang here,
    // because `release` is set only afterwards.
    store(other.bytes());
    release.store(true);
    holder.join();
    // Read after the join, so no other thread is left that could hold the lock or touch the
    // record.
    EXPECT_EQ(record.frequency, 14070000);
}

TEST(TrxLinkSilent, AlarmAndHoldOffOnlyInItsWorkModeAndOutsideTheHoldOff) {
    struct Case {
        int mode;
        std::int32_t hold;
        int alarm;
        std::int32_t holdAfter;
    };
    // Only mode 1 raises the alarm, and only with no hold-off running; it then starts one. A
    // hold-off of 700 is left at 700, so repeated silence does not extend it.
    const Case cases[] = {{1, 0, 1, kTrxAlarmHoldMs}, {1, 700, 0, 700}, {0, 0, 0, 0}, {2, 0, 0, 0}, {-1, 0, 0, 0}};
    for (const Case& c : cases) {
        auto works = std::make_unique<Works>();
        InitAlarmDescriptors(works.get());
        // Unmuted explicitly, so a missing alarm is due to the mode or the hold-off.
        works->alarmsMuted.store(0);
        works->ModeWorkIdx.store(c.mode);
        works->commAlarmHold.store(c.hold);
        TrxLinkSilent(works.get());
        EXPECT_EQ(ExistError(works.get(), ERR_QUV_EXTIO), c.alarm) << c.mode << " " << c.hold;
        EXPECT_EQ(works->commAlarmHold.load(), c.holdAfter) << c.mode << " " << c.hold;
    }
}

TEST(TrxWindowStart, ModePitchAndOffsetShiftTheWindow) {
    struct Case {
        std::int32_t mode, pitch, offset;
        int start;
    };
    // About 187.5 units of pitch or offset make one bin: 750 gives 4. Mode 4 subtracts the pitch
    // and mode 6 adds it. The fraction is cut towards zero before wrapping, so -1557.5 becomes
    // -1557, and adding 2048 gives 491.
    const Case cases[] = {
        {4, 750, 0, 81},          // 85 - 4.0
        {6, 750, 0, 88},          // 85 + 3.99975
        {1, 750, 0, 85},          // the pitch counts in CW only
        {1, 0, 1875, 94},         // 85 + 9.999
        {1, 0, -16000, 1023},     // -0.33 + 1024
        {4, 750, -15000, 1},      // 85 - 4.0 - 80.0 = 1.005
        {1, 0, 500000, 703},      // 2751.5: beyond the block, still inside it
        {1, 0, -500000, 491},     // -2581.5 + 1024 = -1557.5
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrxWindowStart(c.mode, c.pitch, c.offset), c.start) << c.mode << " " << c.pitch << " " << c.offset;
}

TEST(TrxClientWindow, RotatedBinsAndTheBytesSent) {
    std::uint8_t block[kTrxBlockBuffer] = {};
    // Neighbouring bins differ by 7, so a window that starts one bin off is noticed at once.
    for (int i = 0; i < kTrxSpectrumBins; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    struct Case {
        int len, start, sent;
    };
    // The bytes sent are the length less 170, at least 0 and at most 1024: 1100 gives 930, while
    // 1999 would give 1829 and is cut.
    const Case cases[] = {{1024, 81, 854}, {1024, 1000, 854}, {1100, 85, 930}, {170, 85, 0},
                          {100, 85, 0},    {1999, 3, 1024}};
    for (const Case& c : cases) {
        std::uint8_t out[kTrxSpectrumBins];
        std::memset(out, 0xAB, sizeof out);
        ASSERT_EQ(TrxClientWindow(block, c.len, c.start, out), c.sent) << c.len;
        // The window wraps within the 1024 bins. Starting at 1000, byte 24 of the output is bin 0
        // again.
        for (int i = 0; i < c.sent; ++i) ASSERT_EQ(out[i], block[(c.start + i) % 1024]) << c.len << " " << i;
        // The byte after the last one sent must still hold the marker. With 1024 sent there is no
        // such byte in `out`, so the check is left out.
        if (c.sent < kTrxSpectrumBins) {
            EXPECT_EQ(out[c.sent], 0xAB);
        }
    }
}

TEST(TrxTraceLevels, BytesToDbmAndAShortBlockFilledWithTheLowestLevel) {
    std::uint8_t block[kTrxBlockBuffer] = {};
    for (int i = 0; i < 1024; ++i) block[i] = static_cast<std::uint8_t>(i);
    float levels[kTrxTraceLevels];
    TrxTraceLevels(1024, block, levels);
    // The trace starts at bin 85 and a level is the byte less 192, so level 0 is bin 85 and level
    // 853 is bin 938.
    EXPECT_FLOAT_EQ(levels[0], 85.0f - 192.0f);
    EXPECT_FLOAT_EQ(levels[170], 255.0f - 192.0f);
    EXPECT_FLOAT_EQ(levels[171], 0.0f - 192.0f);  // byte 256 & 0xFF
    EXPECT_FLOAT_EQ(levels[853], (938 & 0xFF) - 192.0f);

    TrxTraceLevels(600, block, levels);
    // The last bin of a 600-byte block is 599, which is level 514. From 515 on the trace is filled
    // with -192, although `block` holds other bytes there.
    EXPECT_FLOAT_EQ(levels[514], (599 & 0xFF) - 192.0f);
    for (int i = 515; i < kTrxTraceLevels; ++i) ASSERT_FLOAT_EQ(levels[i], -192.0f) << i;
    // A block that ends before bin 85 has nothing to show, and the whole trace is at the lowest
    // level.
    TrxTraceLevels(10, block, levels);
    for (int i = 0; i < kTrxTraceLevels; ++i) ASSERT_FLOAT_EQ(levels[i], -192.0f) << i;
}

TEST_F(RecordFixture, StoreFftFillsTheDisplayTrace) {
    std::uint8_t block[kTrxBlockBuffer] = {};
    for (int i = 0; i < 1024; ++i) block[i] = static_cast<std::uint8_t>(62 + (i % 10));
    // A level the decoder never produces from this block, so an entry left unwritten would show.
    works->spectrumTrace.fill(5.0f);
    storeFFT(works.get(), 900, block);
    std::array<float, kTraceBins> trace{};
    ASSERT_TRUE(GetSpectrumTrace(works.get(), trace));
    EXPECT_FLOAT_EQ(trace[0], 62 + 85 % 10 - 192.0f);
    // Bin 899 is the last of the 900 bytes: 899 - 85 is 814, and its byte is 71, which gives -121.
    // From 815 on the filler follows.
    EXPECT_FLOAT_EQ(trace[814], 62 + 899 % 10 - 192.0f);
    EXPECT_FLOAT_EQ(trace[815], -192.0f);
    EXPECT_FLOAT_EQ(trace[853], -192.0f);
}

// The requests after a block, written to a pipe standing in for the port.
struct RequestFixture : ::testing::Test {
    std::unique_ptr<Works> works = std::make_unique<Works>();
    int pipeFds[2] = {-1, -1};
    void SetUp() override {
        // Non-blocking at both ends: `written` can read until the pipe is empty without hanging,
        // and a long write comes back partly done, which the test with two threads relies on.
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
        works->serFD.store(pipeFds[1]);
    }
    void TearDown() override {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    std::string written() {
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST_F(RequestFixture, EachRequestItsTextAndItsFlags) {
    struct Case {
        const char* name;
        std::uint8_t tune, ptt, key, antTab;
        std::int32_t antTabValue;
        const char* text;
        std::uint8_t tuneAfter, pttAfter, keyAfter, antTabAfter;
        std::int32_t countdown;
    };
    // A served request trades its flag for a done flag or drops it: 0x04 becomes 0x08, 0x20
    // becomes 0x40, and the 0x02 of a PTT release is cleared. Drive power is padded to four
    // digits, so 500 is sent as "TQ0500;".
    const Case cases[] = {
        {"tune ended", 0x04, 0, 0, 0, 0, "RX;", 0x08, 0, 0, 0, 0},
        {"PTT out", 0, 0x03, 0, 0, 0, "PT00;", 0, 0x01, 0, 0, 0},
        {"tune carrier", 0x30, 0, 0, 0, 0, "TU120;TX2;", 0x50, 0, 0, 0, 0},
        {"keys release the transceiver", 0, 0, 0x01, 0, 0, "RX;", 0, 0, 0x00, 0, 30},
        {"keys transmit", 0, 0, 0x03, 0, 0, "TU120;TX2;", 0, 0, 0x02, 0, 0},
        {"keys wait for the input change", 0, 0, 0x13, 0, 0, "", 0, 0, 0x13, 0, 0},
        {"keys transmit after the input change", 0, 0, 0x33, 0, 0, "TU120;TX2;", 0, 0, 0x32, 0, 0},
        {"drive power", 0, 0, 0, 0x01, 5000, "TQ5000;", 0, 0, 0, 0x02, 0},
        {"small drive power", 0, 0, 0, 0x01, 500, "TQ0500;", 0, 0, 0, 0x02, 0},
        {"nothing due", 0x08, 0x01, 0x02, 0x02, 700, "", 0x08, 0x01, 0x02, 0x02, 0},
        {"all five, in their order", 0x24, 0x02, 0x01, 0x01, 1200, "RX;PT00;TU120;TX2;RX;TQ1200;", 0x48, 0x00,
         0x00, 0x02, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All the flags are set anew, as the cases share one works and the flags left by the
        // previous case would otherwise add requests.
        works->tuneFlags.store(c.tune);
        works->TUNEpttout.store(c.ptt);
        works->keyTuneFlags.store(c.key);
        works->keyTuneCountdown.store(0);
        works->antTabFlags.store(c.antTab);
        works->antTabValue.store(c.antTabValue);
        // One call serves whatever is due. The last case fixes the order on the wire: tune end,
        // PTT, tune carrier, keys, drive power.
        ServeTrxRequests(works.get());
        EXPECT_EQ(written(), c.text);
        EXPECT_EQ(works->tuneFlags.load(), c.tuneAfter);
        EXPECT_EQ(works->TUNEpttout.load(), c.pttAfter);
        EXPECT_EQ(works->keyTuneFlags.load(), c.keyAfter);
        EXPECT_EQ(works->antTabFlags.load(), c.antTabAfter);
        EXPECT_EQ(works->keyTuneCountdown.load(), c.countdown);
    }
}

TEST_F(RequestFixture, AClosedPortIsNeverWritten) {
    // A descriptor of 0 means the port is closed. The pipe itself stays open, so the read below
    // can show that nothing was written.
    const int fd = works->serFD.exchange(0);
    const std::uint8_t bytes[] = {'S', 'C'};
    EXPECT_EQ(WriteToTransceiver(works.get(), bytes, 2), -1);
    works->serFD.store(fd);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(WriteToTransceiver(works.get(), bytes, 2), 2);
    EXPECT_EQ(written(), "SC");
}

TEST_F(RequestFixture, WritesFromTwoThreadsDoNotInterleave) {
    // Messages longer than a pipe takes in one go: each write is partial, so
    // only the lock keeps one message whole.
    constexpr std::size_t kSize = 100000;
    constexpr int kMessages = 5;
    auto writer = [&](char c) {
        // One letter per message, so a foreign letter anywhere within a message's length reveals a
        // mix.
        const std::string msg(kSize, c);
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ(WriteToTransceiver(works.get(), reinterpret_cast<const std::uint8_t*>(msg.data()), kSize),
                      static_cast<int>(kSize));
    };
    std::string all;
    // Has to run alongside the writers: the pipe holds far less than the 1,000,000 bytes in total,
    // so they could not finish unless it is emptied. The deadline ends the loop if bytes go
    // missing.
    std::thread reader([&] {
        const std::int64_t end = NowMs() + 20000;
        while (all.size() < 2 * kMessages * kSize && NowMs() < end) {
            all += written();
            SleepMs(1);
        }
    });
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    reader.join();
    // The reader has been joined, so `all` can be used here. The total must be right first,
    // because the check below assumes that each message starts at a multiple of kSize.
    ASSERT_EQ(all.size(), 2 * kMessages * kSize);
    for (std::size_t i = 0; i < all.size(); i += kSize)
        ASSERT_EQ(std::string_view(all).substr(i, kSize).find_first_not_of(all[i]), std::string_view::npos) << i;
}

}  // namespace
}  // namespace hfamp
