// The remote client's protocol pieces: the upgrade request and the check
// of its answer, the frames it sends, the cutting of the server's stream
// into frames, and the decoding of the status record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "remote_client.h"
#include "remote_session.h"
#include "test_support.h"

namespace hfamp::client {
namespace {

// From a literal the view stops at the first NUL, so zero bytes in this document's frames come
// from brace lists or Bytes(n, 0).
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given, with nothing added between them. A part in braces is a list
// of byte values, so {16} is the single byte 16, while Bytes(5, 0) is five zeros; swapping the
// brackets changes the frame under test.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------- handshake

TEST(RemoteHandshake, AcceptValueOfTheRfcExample) {
    // The answer depends only on the key, so this fixed pair also serves AnswerCheck below as its
    // matching key and accept value.
    EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string key = MakeWebSocketKey();
    EXPECT_EQ(key.size(), 24u);  // 16 bytes in Base64
    // Two calls must differ: a key that repeated would let an old answer pass for a new one.
    EXPECT_NE(key, MakeWebSocketKey());
}

TEST(RemoteHandshake, RequestCarriesTheSevenCountedLinesOnceThenTheBlankLine) {
    const std::string r = HandshakeRequest("10.0.0.5:6666", "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(r,
              "GET / HTTP/1.1\r\n"
              "Host: 10.0.0.5:6666\r\n"
              "Upgrade: websocket\r\n"
              "Connection: keep-alive, Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Protocol: chat\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "\r\n");
    // Counted as the amplifier counts: each prefix once, and nothing else
    // that would finish the count before the blank line.
    const char* prefixes[] = {"GET ", "Host: ", "Sec-WebSocket-Version: ", "Sec-WebSocket-Protocol: ",
                              "Sec-WebSocket-Key: ", "Connection: keep-alive, Upgrade", "Upgrade: websocket"};
    // The expectations below rely on the split leaving the carriage return on each line: the blank
    // line is then "\r", one character long, and the last entry.
    const auto lines = test::SplitLines(r);
    int count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int hits = 0;
        // rfind with position 0 can match only at the start of the line, so a prefix appearing
        // further along does not count.
        for (const char* p : prefixes) hits += lines[i].rfind(p, 0) == 0;
        count += hits;
        // A line of at most two characters counts as the blank one. With the seven header lines
        // before it, the count goes from 7 to 8 here.
        if (lines[i].size() <= 2) ++count;
        // The count may pass 7 only on the last line. A header that matched two prefixes, or a
        // stray short line, would push it over earlier and fail both checks.
        if (count > 7) {
            EXPECT_EQ(lines[i], "\r") << "finished before the blank line";
            EXPECT_EQ(i, lines.size() - 1);
        }
    }
    EXPECT_EQ(count, 8);
}

TEST(RemoteHandshake, AnswerCheck) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
        "Sec-WebSocket-Protocol: chat\r\n\r\n";
    // An empty string means the answer is accepted; otherwise the returned text is the reason for
    // refusing it.
    EXPECT_EQ(CheckHandshakeAnswer(good, key), "");
    // Each case changes one piece of the good answer, replacing from with to, and expects error
    // somewhere in the reason. An empty error means the changed answer must still pass, as with
    // other letter case in the Upgrade line. Two cases guard against loose matching: the accept
    // value lacks only its final "=", and "superchat" still contains "chat".
    struct Case {
        const char* name;
        std::string from, to, error;
    } cases[] = {
        {"refused", "101 Switching Protocols", "400 Bad Request", "did not switch protocols: \"HTTP/1.1 400 Bad Request\""},
        {"wrong accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo", "wrong Sec-WebSocket-Accept"},
        {"no accept", "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", "", "lacks Sec-WebSocket-Accept"},
        {"no upgrade", "Upgrade: websocket\r\n", "", "lacks \"Upgrade: websocket\""},
        {"no connection", "Connection: Upgrade\r\n", "Connection: close\r\n", "lacks \"Connection: Upgrade\""},
        {"other protocol", "Protocol: chat", "Protocol: superchat", "protocol we did not ask for"},
        {"case of names and values", "Upgrade: websocket", "upgrade: WebSocket", ""},
    };
    for (const Case& c : cases) {
        std::string answer = good;
        // The text in from has to occur in the good answer: if find returned npos, replace would
        // throw std::out_of_range. Only the first occurrence is changed.
        answer.replace(answer.find(c.from), c.from.size(), c.to);
        const std::string why = CheckHandshakeAnswer(answer, key);
        if (c.error.empty()) EXPECT_EQ(why, "") << c.name;
        else EXPECT_NE(why.find(c.error), std::string::npos) << c.name << ": " << why;
    }
    // The same good answer fails for another key, which shows that the accept value is compared
    // with the key we sent and not merely looked for.
    EXPECT_NE(CheckHandshakeAnswer(good, "AAAAAAAAAAAAAAAAAAAAAA=="), "");
    EXPECT_NE(CheckHandshakeAnswer("", key), "");
}

// ---------------------------------------------------------------- frames out

TEST(RemoteFramesOut, PassphraseIsAShortTextFrameWithTheKeyAndTheMaskBitClear) {
    // Four different bytes, so that a key applied in the wrong order or from the wrong start shows
    // up in the result.
    const std::array<std::uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
    const Bytes f = TextFrame("Abc12", key);
    // Byte i of the text is XORed with key byte i % 4, so the fifth character, '2', meets 0x11
    // again. The length byte is a plain 5 rather than 0x85, although the four key bytes follow it.
    const Bytes expected{0x81, 5, 0x11, 0x22, 0x33, 0x44,
                         'A' ^ 0x11, 'b' ^ 0x22, 'c' ^ 0x33, '1' ^ 0x44, '2' ^ 0x11};
    EXPECT_EQ(f, expected);
    EXPECT_EQ(TextFrame("", key), (Bytes{0x81, 0, 0x11, 0x22, 0x33, 0x44}));  // empty passphrase: 6 bytes
    // 131 is 2 header bytes, 4 key bytes and 125 characters of text.
    EXPECT_EQ(TextFrame(std::string(125, 'x'), key).size(), 131u);
    EXPECT_EQ(TextFrame(std::string(125, 'x'), key)[1], 125);
    // 125 is the largest length that fits the single length byte, since 126 announces a 16-bit
    // length. Longer text yields an empty result instead of a frame, so a caller has to check for
    // that.
    EXPECT_TRUE(TextFrame(std::string(126, 'x'), key).empty());
}

TEST(RemoteFramesOut, BinaryLengthForms) {
    // The length covers the two type letters as well as the data: 2 + 8 = 10. Unlike the text
    // frame, a binary frame has no key bytes, and its payload goes out unchanged.
    EXPECT_EQ(BinaryFrame("ST", B("KEVOBANK")), Cat({{0x82, 10}, B("STKEVOBANK")}));
    // 123 data bytes and 2 type letters make 125, the longest short form; the 2 header bytes bring
    // the frame to 127.
    const Bytes at125 = BinaryFrame("CA", Bytes(123, 'a'));
    ASSERT_EQ(at125.size(), 127u);
    EXPECT_EQ(at125[1], 125);
    EXPECT_TRUE(BinaryFrame("CA", Bytes(124, 'a')).empty());  // commands never take the long form
    // The third argument permits the long form. The payload is 1920 + 2 = 1922 = 0x0782, sent high
    // byte first after the marker 126, and the 4-byte header makes 1926 in all.
    const Bytes longForm = BinaryFrame("SO", Bytes(1920, 0), true);
    ASSERT_EQ(longForm.size(), 1926u);
    EXPECT_EQ((Bytes(longForm.begin(), longForm.begin() + 6)), (Bytes{0x82, 126, 0x07, 0x82, 'S', 'O'}));
    // 124 + 2 = 126 is the first payload that needs the long form, here 126 both as marker and as
    // length.
    const Bytes justLong = BinaryFrame("SO", Bytes(124, 0), true);
    EXPECT_EQ((Bytes(justLong.begin(), justLong.begin() + 4)), (Bytes{0x82, 126, 0x00, 126}));
    // 65534 + 2 = 65536 no longer fits in 16 bits, so there is no frame even with the long form
    // permitted.
    EXPECT_TRUE(BinaryFrame("SO", Bytes(65534, 0), true).empty());
    EXPECT_TRUE(BinaryFrame("S", Bytes{}).empty());
}

TEST(RemoteFramesOut, CommandsAsTypedBecomeTheirFrames) {
    // The bytes within each number differ, so a wrong byte order in the HB and CW frames cannot go
    // unnoticed.
    const TimeOfDay t{0x01020304, 0x000A0B0C};
    // Numbers are sent high byte first. CF takes its optional sixth number last but sends it
    // first, as two bytes: 258 becomes {1, 2}, and leaving it out sends {0, 0}. The CF length is
    // then 2 + 2 + 5 * 4 = 24. Hex for SC may be in either case, with or without spaces between
    // whole bytes. The last ST case fills the limit exactly: 2 + 123 = 125.
    struct Case {
        std::string line;
        Bytes frame;
    } cases[] = {
        {"ST KEVOAN2", Cat({{0x82, 9}, B("STKEVOAN2")})},
        {"  ST KEVOTU0\r\n", Cat({{0x82, 9}, B("STKEVOTU0")})},
        {"ST KEVOFD4", Cat({{0x82, 9}, B("STKEVOFD4")})},
        {"HB", Cat({{0x82, 10}, B("HB"), {1, 2, 3, 4, 0, 0x0A, 0x0B, 0x0C}})},
        {"CA FA00014070000;", Cat({{0x82, 16}, B("CAFA00014070000;")})},
        {"CA XX;", Cat({{0x82, 5}, B("CAXX;")})},
        {"CW T", Cat({{0x82, 11}, B("CW"), {1, 2, 3, 4, 0, 0x0A, 0x0B, 0x0C, 'T'}})},
        {"CF 24000 1 20000 10000 4",
         Cat({{0x82, 24}, B("CF"), {0, 0}, {0, 0, 0x5D, 0xC0}, {0, 0, 0, 1}, {0, 0, 0x4E, 0x20}, {0, 0, 0x27, 0x10}, {0, 0, 0, 4}})},
        {"CF 0 0 20000 20000 2 258",
         Cat({{0x82, 24}, B("CF"), {1, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0x4E, 0x20}, {0, 0, 0x4E, 0x20}, {0, 0, 0, 2}})},
        {"SC 0a 1B2c", Cat({{0x82, 5}, B("SC"), {0x0A, 0x1B, 0x2C}})},
        {"PA FF", Cat({{0x82, 3}, B("PA"), {0xFF}})},
        {"ST " + std::string(123, 'k'), Cat({{0x82, 125}, B("ST"), Bytes(123, 'k')})},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto cmd = ParseCommand(c.line, &error);
        // Must be an ASSERT, because the next check dereferences the command.
        ASSERT_TRUE(cmd) << c.line << ": " << error;
        EXPECT_EQ(CommandFrame(*cmd, t), c.frame) << c.line;
    }
}

TEST(RemoteFramesOut, CommandsThatCannotBeSent) {
    // The limits are tried one step past their end: 124 keyword characters, or 248 hex digits
    // giving 124 bytes, make a payload of 126 with the type letters; 4294967296 is 2^32, one more
    // than 32 bits hold; 65536 is one more than the lead's two bytes hold. "SC 0 A" fails because
    // a space may not split the two digits of a byte.
    struct Case {
        std::string line, error;
    } cases[] = {
        {"", "empty command"},
        {"XY 12", "unknown command \"XY\""},
        {"st KEVOBANK", "unknown command"},
        {"STKEVOBANK", "two letters, then a space"},
        {"ST", "ST needs a keyword"},
        {"ST " + std::string(124, 'k'), "too long"},
        {"CA", "CA needs CAT text"},
        {"HB now", "HB takes nothing"},
        {"CW", "one event character"},
        {"CW TR", "one event character"},
        {"CF 1 2 3 4", "BITRATE CODING"},
        {"CF 1 2 3 4 5 6 7", "BITRATE CODING"},
        {"CF 1 2 3 4 -5", "unsigned numbers"},
        {"CF 4294967296 0 0 0 0", "unsigned numbers"},
        {"CF 1 2 3 4 5 65536", "LEAD is 0..65535"},
        {"SC", "at least one byte"},
        {"SC 0g", "hex bytes"},
        {"SC 0 A", "whole hex bytes"},
        {"PA ABC", "whole hex bytes"},
        {"PA " + std::string(248, 'A'), "too long"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseCommand(c.line, &error)) << c.line;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.line << ": " << error;
    }
}

// ---------------------------------------------------------------- frames in

Bytes StatusFrame(const Bytes& record) { return Cat({{0x82, 60}, B("ST"), record}); }

// Builds the record in its wire order, 58 bytes, which with "ST" gives the 60 in StatusFrame. The
// ten bytes of codes come first, then swr, forward and input power at 10, 16 and 22, the
// four-character readings at 28, 32 and 36, bank at 40, alarm at 42, versions from 43 and the tune
// flag at 57. The offsets in the later test depend on these widths, so changing the length of one
// part shifts all that follow it.
Bytes KnownRecord() {
    Bytes r = Cat({B("40m "), B("2"), B("1"), B("2"), B("1"), B("B"), B("1"), B("001.50"), B("100.25"), B("010.00"),
                   B("41.5"), B(" 9.8"), B("03.2"), B("07"), {16}, B("1.61 B2.3"), Bytes(5, 0), {1}});
    return r;
}

TEST(RemoteFramesIn, StreamCutIntoFramesWhateverTheReadSizes) {
    // 18 is the type and two times of 8 bytes each.
    const Bytes hb = Cat({{0x82, 18}, B("HB"), {0, 0, 0, 9, 0, 0, 0, 7}, {0, 0, 0, 5, 0, 0, 0, 3}});
    // 0x020A is 522: 2 for the type, two 4-byte numbers and 512 bytes of data.
    const Bytes sp = Cat({{0x82, 126, 0x02, 0x0A}, B("SP"), {0, 0, 4, 0}, {0, 0, 2, 0}, Bytes(512, 0xAB)});
    // A payload of 6 would fit the short form; the reader has to take the long form for it all the
    // same.
    const Bytes so = Cat({{0x82, 126, 0x00, 0x06}, B("SO"), {1, 2, 3, 4}});
    const Bytes stream = Cat({StatusFrame(KnownRecord()), hb, sp, so, {0x82, 2}, B("PA")});
    // Steps of 1 and 3 cut through headers as well as payloads, 61 stops one byte short of the
    // 62-byte status frame, and the full size delivers all five frames in one feed.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{61}, stream.size()}) {
        FrameReader reader;
        std::vector<Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            // The last piece may be shorter than step, hence the min.
            reader.feed(stream.data() + at, std::min(step, stream.size() - at));
            Frame f;
            std::string error;
            // One feed can complete several frames, so next is called until it stops returning
            // Frame. It must then say NeedMore, which is also the answer when nothing at all is
            // left over.
            FrameReader::Result r;
            while ((r = reader.next(&f, &error)) == FrameReader::Result::Frame) frames.push_back(f);
            ASSERT_EQ(r, FrameReader::Result::NeedMore) << error;
        }
        ASSERT_EQ(frames.size(), 5u) << "step " << step;
        EXPECT_EQ(frames[0].type, "ST");
        EXPECT_EQ(frames[0].data, KnownRecord());
        EXPECT_EQ(frames[1].type, "HB");
        EXPECT_EQ(frames[1].data.size(), 16u);
        EXPECT_EQ(frames[2].type, "SP");
        EXPECT_EQ(frames[2].data.size(), 520u);
        // The data excludes the type letters, so the payload of 6 leaves four bytes.
        EXPECT_EQ(frames[3].data, (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(frames[4].type, "PA");
        // A payload of just the two type letters is a valid frame with empty data.
        EXPECT_TRUE(frames[4].data.empty());
        EXPECT_EQ(reader.pending(), 0u);
    }
}

TEST(RemoteFramesIn, WhatTheServerNeverSendsIsAnError) {
    // The first cases fail on the header alone; the later ones have a proper header but a length
    // that does not belong to the type. An echoed CF has 20 payload bytes, not the 24 of the CF we
    // send. The spectrum case supplies only the type of its declared 256 bytes, so the length must
    // be judged before the rest arrives.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"garbage", B("hello"), "start byte 0x68"},
        {"text frame", Cat({{0x81, 2}, B("ST")}), "start byte 0x81"},
        {"close frame", {0x88, 0}, "start byte 0x88"},
        {"masked", {0x82, 0x82, 1, 2, 3, 4, 'H', 'B'}, "masked frame"},
        {"64-bit length", {0x82, 127, 0, 0, 0, 0, 0, 0, 1, 0}, "64-bit frame length"},
        {"no type", {0x82, 1, 'S'}, "carries no type"},
        {"short status", Cat({{0x82, 10}, B("ST"), Bytes(8, '0')}), "\"ST\" frame of 10 payload bytes (it has 60)"},
        // Refused on its first bytes: no waiting for 65535 more.
        {"oversized status", Cat({{0x82, 126, 0xFF, 0xFF}, B("ST")}), "\"ST\" frame of 65535 payload bytes"},
        {"short heartbeat", Cat({{0x82, 10}, B("HB"), Bytes(8, 0)}), "(it has 18)"},
        {"long config echo", Cat({{0x82, 24}, B("CF"), Bytes(22, 0)}), "(it has 20)"},
        {"short spectrum", Cat({{0x82, 126, 0x01, 0x00}, B("SP")}), "(it has 522)"},
    };
    for (const Case& c : cases) {
        FrameReader reader;
        reader.feed(c.bytes.data(), c.bytes.size());
        Frame f;
        std::string error;
        // The very first call has to report the error; NeedMore here would leave a client waiting
        // on a stream that cannot recover.
        EXPECT_EQ(reader.next(&f, &error), FrameReader::Result::Error) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(RemoteFramesIn, UnfinishedFrameIsPendingWithItsLength) {
    FrameReader reader;
    const Bytes part = Cat({{0x82, 60}, B("ST"), Bytes(20, '0')});
    reader.feed(part.data(), part.size());
    Frame f;
    std::string error;
    EXPECT_EQ(reader.next(&f, &error), FrameReader::Result::NeedMore);
    // Both figures include the header: 2 + 2 + 20 = 24 bytes held, out of 2 + 60 = 62 for the
    // whole frame.
    EXPECT_EQ(reader.pending(), 24u);
    EXPECT_EQ(reader.expected(), 62u);
}

// ---------------------------------------------------------------- status record

TEST(RemoteStatusRecord, KnownRecordFieldByField) {
    const Bytes rec = KnownRecord();
    // The decoder gets a bare pointer and no length, so the size has to be right before it is
    // called.
    ASSERT_EQ(rec.size(), kStatusRecordSize);
    const StatusRecord s = DecodeStatusRecord(rec.data());
    EXPECT_EQ(s.band, "40m");
    EXPECT_EQ(s.source, '2');
    // Attenuator and antenna are turned into numbers, while source, amp, tuner and autotune keep
    // the character received.
    EXPECT_EQ(s.attenuator, 1);
    EXPECT_EQ(s.antennaIdx, 2);
    EXPECT_EQ(s.ampBypassed, '1');
    EXPECT_EQ(s.tuner, 'B');
    EXPECT_EQ(s.autotune, '1');
    EXPECT_TRUE(s.swr.ok);
    EXPECT_DOUBLE_EQ(s.swr.value, 1.5);
    EXPECT_DOUBLE_EQ(s.pwrFwd.value, 100.25);
    EXPECT_DOUBLE_EQ(s.pwrIn.value, 10.0);
    EXPECT_DOUBLE_EQ(s.temperature.value, 41.5);
    EXPECT_TRUE(s.volts.ok);
    // The field holds " 9.8": a leading blank is padding and does not make the number invalid.
    EXPECT_DOUBLE_EQ(s.volts.value, 9.8);
    EXPECT_DOUBLE_EQ(s.amps.value, 3.2);
    EXPECT_DOUBLE_EQ(s.bank.value, 7);
    EXPECT_EQ(s.alarm, 16);
    EXPECT_EQ(s.versions, "1.61 B2.3");
    EXPECT_EQ(s.tuneFlag, 1);
    // Two values are shifted for display: antenna index 2 is shown as 3, and alarm byte 16 as
    // number 15, because alarm bytes count from 1.
    EXPECT_EQ(FormatStatusLine(s),
              "status band=40m source=cat antenna=3 att=1 amp=bypassed tuner=bypassed autotune=busy fwd=100.25W "
              "in=10.00W swr=1.50 temp=41.5C supply=9.8V current=3.2A bank=7 alarm=ERR_AMP_PROT(15) "
              "versions=\"1.61 B2.3\" tune-flag=1");
}

TEST(RemoteStatusRecord, EachCodeOfAByteAndFieldsThatAreNotNumbers) {
    // The bytes overwrite the known record at offset, and shows must then appear in the line. The
    // blank ending most of the expected texts pins the end of the value, so "band=6m " would not
    // match a band with its padding left on. Alarm '0' means none, whereas a zero byte is an
    // unknown code; 0x1C (28) is shown as 27 and 0x1D is already unknown. Numbers with an
    // exponent, two points, "nan" or only blanks are shown raw in quotes after a question mark.
    struct Case {
        std::size_t offset;
        std::string bytes;
        const char* shows;
    } cases[] = {
        {0, "----", "band=---- "},
        {0, "6m  ", "band=6m "},
        {0, std::string("\x01\"m ", 4), "band=\\x01\\x22m "},
        {4, "0", "source=meter "},
        {4, "1", "source=trx-link "},
        {4, "x", "source=?x "},
        {5, "x", "att=? "},
        {6, "0", "antenna=1 "},
        {7, "0", "amp=operate "},
        {8, "N", "tuner=disabled "},
        {8, "T", "tuner=in-line "},
        {9, "0", "autotune=idle "},
        {42, "0", "alarm=none "},
        {42, std::string(1, '\x01'), "alarm=ERR_TEMP1_PROT(0) "},
        {42, std::string(1, '\x02'), "alarm=ERR_HI_SWR(1) "},
        {42, std::string(1, '\x1C'), "alarm=ERR_TUNE_LOW_PWR(27) "},
        {42, std::string(1, '\x1D'), "alarm=?\\x1D "},
        {42, std::string(1, '\x00'), "alarm=?\\x00 "},
        {10, "nan   ", "swr=?\"nan   \" "},
        {10, "1e+003", "swr=?\"1e+003\" "},
        {10, "1.2.3 ", "swr=?\"1.2.3 \" "},
        {16, "      ", "fwd=?\"      \" "},
        {28, "-5.0", "temp=-5.0C "},
        {40, "\xff\xfe", "bank=?\"\\xFF\\xFE\" "},
        {57, std::string(1, '\0'), "tune-flag=0"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh record, so an earlier change cannot affect it.
        Bytes rec = KnownRecord();
        std::copy(c.bytes.begin(), c.bytes.end(), rec.begin() + static_cast<std::ptrdiff_t>(c.offset));
        const std::string line = FormatStatusLine(DecodeStatusRecord(rec.data()));
        EXPECT_NE(line.find(c.shows), std::string::npos) << "offset " << c.offset << ": " << line;
    }
}

TEST(RemoteFrameLines, OtherFramesOneLineEach) {
    // Seconds and microseconds, the receiving time for the HB cases. In the first, the second time
    // in the frame is 1000 s and 0x0789B0 = 494000 us, so the round trip is 500000 - 494000 = 6000
    // us, or 6.000 ms. In the second case that time is all zero, which gives "?" rather than a
    // huge figure.
    const TimeOfDay now{1000, 500000};
    struct Case {
        Frame frame;
        const char* line;
    } cases[] = {
        {{"HB", Cat({{0, 0, 0x03, 0xE8, 0, 0, 0, 0x2A}, {0, 0, 0x03, 0xE8, 0, 0x07, 0x89, 0xB0}})},
         "HB server-time=1000.000042 round-trip=6.000ms"},
        {{"HB", Cat({{0, 0, 0x03, 0xE7, 0, 0x0F, 0x42, 0x3F}, Bytes(8, 0)})},
         "HB server-time=999.999999 round-trip=?"},
        {{"CF", Cat({{0, 7}, {0, 0, 0x5D, 0xC0}, {0, 0, 0, 1}, {0, 0, 0x4E, 0x20}, {0, 0, 0x27, 0x10}})},
         "CF echo lead=7 bitrate=24000 coding=opus server-packet=20000us client-packet=10000us"},
        {{"SP", Cat({{0, 0, 4, 0x4C}, {0, 0, 4, 0}, Bytes(512, 0)})}, "SP total=1100 offset=1024 512 bytes"},
        {{"CA", B("FA00014070000;\r")}, "CA 15 bytes \"FA00014070000;\\x0D\""},
        {{"PA", Bytes(31, 0)}, "PA 31 bytes"},
        {{"SO", Bytes(1920, 0)}, "SO 1920 bytes"},
        {{std::string("Q\x01", 2), Bytes(3, 0)}, "Q\\x01 3 bytes"},
    };
    // The whole line is compared, not a part of it. The byte counts are of the data without the
    // type, and unprintable bytes are escaped in the type as well as in the text.
    for (const Case& c : cases) EXPECT_EQ(FormatFrameLine(c.frame, now), c.line);
}

// ---------------------------------------------------------------- passphrase

TEST(RemotePassphrase, FirstLineOfTheFile) {
    test::TempDir dir;
    // Only the line end is cut off, "\n" or "\r\n"; blanks inside the passphrase stay. An empty
    // file and an empty first line both succeed with an empty passphrase, which TextFrame can
    // send.
    struct Case {
        std::string content, passphrase;
    } cases[] = {
        {"Abc1234\n", "Abc1234"},
        {"Abc1234\r\n", "Abc1234"},
        {"Abc1234", "Abc1234"},
        {"Abc 12 34\nsecond line\n", "Abc 12 34"},
        {"\n", ""},
        {"", ""},
        {std::string(125, 'p') + "\n", std::string(125, 'p')},
    };
    for (const Case& c : cases) {
        dir.write("pass", c.content);
        std::string pass, error;
        EXPECT_TRUE(ReadPassphraseFile(dir.file("pass"), &pass, &error)) << error;
        EXPECT_EQ(pass, c.passphrase);
    }
    std::string pass, error;
    // One character more than TextFrame can carry, so it is refused on reading instead of ending
    // as an empty frame later.
    dir.write("pass", std::string(126, 'p'));
    EXPECT_FALSE(ReadPassphraseFile(dir.file("pass"), &pass, &error));
    EXPECT_NE(error.find("longer than 125"), std::string::npos);
    EXPECT_FALSE(ReadPassphraseFile(dir.file("missing"), &pass, &error));
    EXPECT_NE(error.find("cannot open the passphrase file"), std::string::npos);
}

TEST(RemotePassphrase, TypedOnTheTerminalWithoutEcho) {
    test::PtyPair pty;
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int fd = ::open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    // Echo is switched on first so that the wait below sees a real change and the final check
    // proves that it was restored. ICANON makes the terminal hand over input a line at a time.
    t.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    int promptPipe[2];
    // The prompt gets its own pipe, so what comes back on the pseudo-terminal can be searched for
    // echoed input alone.
    ASSERT_EQ(::pipe(promptPipe), 0);

    // The reader thread writes these and ok; they may be read only after the join.
    std::string pass, error;
    bool ok = false;
    // Needs its own thread, because the call waits for a line that this test types further down.
    std::thread reader([&] { ok = ReadPassphraseFromTerminal(fd, promptPipe[1], &pass, &error); });
    // Typed only once echo is off, as a person types after the prompt.
    ASSERT_TRUE(test::WaitFor(
        [&] {
            termios now{};
            return ::tcgetattr(fd, &now) == 0 && (now.c_lflag & ECHO) == 0;
        },
        5000));
    pty.write("Zq9 secret\r\n");
    reader.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(pass, "Zq9 secret");
    // Nothing of it came back on the terminal, and echo is on again.
    EXPECT_EQ(pty.readSome(50).find("secret"), std::string::npos);
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    // Zero-filled and read with one byte to spare, so the text stays terminated for the
    // comparison.
    char prompt[64] = {};
    EXPECT_GT(::read(promptPipe[0], prompt, sizeof prompt - 1), 0);
    // The newline comes from the function itself, since the typed line end is not echoed and later
    // output would otherwise continue on the prompt's line.
    EXPECT_STREQ(prompt, "Passphrase: \n");
    ::close(promptPipe[0]);
    ::close(promptPipe[1]);
    ::close(fd);
}

}  // namespace
}  // namespace hfamp::client
