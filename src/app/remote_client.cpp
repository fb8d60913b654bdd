/*
 * Builds what the remote client sends and reads what the amplifier answers, all in memory: no
 * socket is opened or read here. A connection starts with a random key that goes into the upgrade
 * request and must be given again to the check of the answer. Outgoing, a typed line becomes a
 * Command and then an unmasked binary frame. Incoming, bytes are fed to FrameReader and taken out
 * frame by frame, then turned into log text or, for a status record, decoded into fields first.
 * FrameReader's buffer is the only state kept between calls.
 */
#include "remote_client.h"

#include "client_text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

namespace hfamp::client {
namespace {

// Appends the high byte first whatever the host's byte order: 10000 (0x2710) becomes 00 00 27 10.
void PutBe32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// NULs are dropped only at the end, where they pad a fixed-width field. The result is a view into
// the caller's text, so it must not outlive or be used after changing that text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

// ASCII header names and tokens differ at most in case. The casts to unsigned char matter: tolower
// on a negative char is undefined.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Matches whole list items, not substrings: "keep-alive, Upgrade" is tried as "keep-alive", then
// as "Upgrade" with its blank trimmed. The last item has no comma, and substr up to npos takes all
// that is left.
bool ContainsToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (EqualNoCase(Trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Takes decimal digits only, and the whole text must be the number: "12x", "-1" and " 1" fail, as
// does a value above `max` or beyond 64 bits. `*out` is written only on success.
bool ParseUnsigned(std::string_view s, std::uint64_t max, std::uint64_t* out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
    *out = v;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps the field's raw text beside the value, so that NumberText can still show what arrived when
// it is no number.
TextNumber NumberField(const std::uint8_t* p, std::size_t size) {
    TextNumber n;
    n.text.assign(reinterpret_cast<const char*>(p), size);
    const std::string_view t = Trim(n.text);
    // Only what printf's fixed notation writes: no "nan", "inf" or exponents.
    const bool plain = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+';
    });
    if (!plain) return n;
    std::string_view digits = t;
    // from_chars accepts a leading minus but no plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.value);
    n.ok = ec == std::errc() && end == digits.data() + digits.size();
    // A text such as "1.2-3" leaves 1.2 behind before the end check fails it; the reset keeps half
    // a number from being used.
    if (!n.ok) n.value = 0;
    return n;
}

// `fmt` must hold exactly one conversion for a double. An unreadable field comes out as ? and its
// quoted raw text, so it can't be mistaken for a measured zero.
std::string NumberText(const TextNumber& n, const char* fmt) {
    if (!n.ok) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(n.text.data());
        // Built by appending: GCC 12 sees a false overlap in "..." + string.
        std::string out = "?\"";
        out += Printable(p, n.text.size());
        out += '"';
        return out;
    }
    return Fmt(fmt, n.value);
}

// Marks a code the status line has no word for: '7' gives "?7", a zero byte gives "?\x00".
std::string CharText(char c) {
    const auto b = static_cast<std::uint8_t>(c);
    std::string out = "?";
    out += Printable(&b, 1);
    return out;
}

// The position is the alarm code, 0 to 27, and the status record carries code + 1. Inserting or
// reordering names would rename every alarm after that place.
constexpr std::array<std::string_view, 28> kAlarmNames = {
    "ERR_TEMP1_PROT",      "ERR_HI_SWR",          "ERR_TEMP1_HIGH",        "ERR_PWR_IN",
    "ERR_COMM",            "ERR_REMOTE_USB",      "ERR_AUDIO_NOT_FOUND",   "ERR_QUV_MODE",
    "ERR_QUV_EXTIO",       "ERR_AUDIO_READ",      "ERR_AUDIO_WRITE",       "ERR_WEBSOCKET",
    "ERR_TUNE_TIMEOUT",    "ERR_TUNE_SWR",        "ERR_TUNE_QUV_ABORT",    "ERR_AMP_PROT",
    "ERR_MICRO_RESET",     "ERR_CMD_NOT_AVAILABLE", "ERR_TUNE_MAX_SWR",    "ERR_BAND_STANDBY",
    "ERR_REMOTE_CAT",      "ERR_TEMP2_PROT",      "ERR_TEMP2_HIGH",        "ERR_TEMP1_WARN",
    "ERR_TEMP2_WARN",      "ERR_SERIAL_OPEN",     "ERR_SOCKET_CLOSE",      "ERR_TUNE_LOW_PWR",
};

}  // namespace

// ---------------------------------------------------------------- handshake

std::string Base64(const std::uint8_t* data, std::size_t size) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes after them. For 16 bytes that is 4 × 6 + 1 = 25; the call returns 24 and the resize
    // drops the NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Sixteen random bytes give a 24-character key. The caller has to keep it, since
// CheckHandshakeAnswer computes the expected answer from the same text.
std::string MakeWebSocketKey() {
    std::array<std::uint8_t, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        // The key only has to differ between connections.
        std::random_device rd;
        for (auto& b : nonce) b = static_cast<std::uint8_t>(rd());
    }
    return Base64(nonce.data(), nonce.size());
}

// Hashes the key as its Base64 text, not the 16 bytes behind it, with the GUID appended. The
// 20-byte SHA-1 digest becomes 28 characters; a failed digest gives an empty string.
std::string AcceptFor(std::string_view key) {
    std::string joined(key);
    joined += kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
    return Base64(digest, len);
}

// Host and key are inserted as given and must contain no line break, which would add a line to
// those the amplifier counts.
std::string HandshakeRequest(std::string_view host, std::string_view key) {
    // The amplifier counts seven request lines by their beginnings and then
    // the blank line; it finishes as soon as it has all eight, so the request
    // carries exactly these, each once, and its Connection line as
    // "keep-alive, Upgrade" (the amplifier matches that text whole).
    std::string r;
    r += "GET / HTTP/1.1\r\n";
    r += "Host: " + std::string(host) + "\r\n";
    r += "Upgrade: websocket\r\n";
    r += "Connection: keep-alive, Upgrade\r\n";
    r += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    r += "Sec-WebSocket-Protocol: chat\r\n";
    r += "Sec-WebSocket-Version: 13\r\n";
    r += "\r\n";
    return r;
}

// Returns an empty string when the answer is accepted, otherwise the reason to show. `head` and
// the views cut from it must stay alive during the call only.
std::string CheckHandshakeAnswer(std::string_view head, std::string_view key) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        // The blank line ends the header; anything after it in `head` is ignored, so a caller that
        // read further has to pass those bytes to the frame reader itself.
        if (eol == 0) break;
        lines.push_back(head.substr(0, eol));
        if (eol == std::string_view::npos) break;
        head.remove_prefix(eol + 2);
    }
    if (lines.empty()) return "empty answer to the upgrade request";
    const std::string_view status = lines[0];
    const auto* sp = reinterpret_cast<const std::uint8_t*>(status.data());
    // The order of the two tests matters: substr(9, 3) throws on a line shorter than nine
    // characters, and it is reached only when the first nine have matched.
    if (status.substr(0, 9) != "HTTP/1.1 " || status.substr(9, 3) != "101")
        return "the server did not switch protocols: \"" + Printable(sp, std::min<std::size_t>(status.size(), 120)) + "\"";
    bool upgrade = false, connection = false;
    std::string accept, protocol;
    bool haveAccept = false, haveProtocol = false;
    // Starts after the status line. Lines without a colon are skipped, names match in any case,
    // and when a header is repeated its last value counts.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = Trim(lines[i].substr(0, colon));
        const std::string_view value = Trim(lines[i].substr(colon + 1));
        if (EqualNoCase(name, "Upgrade")) upgrade = EqualNoCase(value, "websocket");
        else if (EqualNoCase(name, "Connection")) connection = ContainsToken(value, "Upgrade");
        else if (EqualNoCase(name, "Sec-WebSocket-Accept")) { accept = value; haveAccept = true; }
        else if (EqualNoCase(name, "Sec-WebSocket-Protocol")) { protocol = value; haveProtocol = true; }
    }
    if (!upgrade) return "the answer lacks \"Upgrade: websocket\"";
    if (!connection) return "the answer lacks \"Connection: Upgrade\"";
    if (!haveAccept) return "the answer lacks Sec-WebSocket-Accept";
    // An exact comparison, unlike the ones above: Base64 is case-sensitive.
    if (accept != AcceptFor(key)) return "wrong Sec-WebSocket-Accept value from the server";
    // The server may leave the protocol out, but if it names one it must be the "chat" that was
    // requested.
    if (haveProtocol && protocol != "chat") return "the server chose a protocol we did not ask for";
    return {};
}

// ---------------------------------------------------------------- frames out

Bytes TextFrame(std::string_view text, const std::array<std::uint8_t, 4>& key) {
    // Text that doesn't fit the short form gives an empty result, which the caller has to tell
    // from a frame. An empty text still gives six bytes: two of header and the key.
    if (text.size() > kMaxShortPayload) return {};
    // The amplifier takes "a length byte of at most 125 (the top bit clear)"
    // as a short frame and reads "4 more when bit 0 of the first byte is
    // set": the key follows the length byte, and the mask bit stays clear
    // (with it set the length byte would be taken for a 32-bit length).
    Bytes out{0x81, static_cast<std::uint8_t>(text.size())};
    out.insert(out.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < text.size(); ++i)
        out.push_back(static_cast<std::uint8_t>(text[i]) ^ key[i % 4]);
    return out;
}

// The length on the wire counts the two type letters too. An empty result means a type that isn't
// two bytes long, or data too long for the permitted form.
Bytes BinaryFrame(std::string_view type, const Bytes& data, bool allowLong) {
    if (type.size() != 2) return {};
    const std::size_t payload = 2 + data.size();
    Bytes out{0x82};
    // Binary frames go unmasked: the amplifier reads no key in them.
    if (payload <= kMaxShortPayload) {
        out.push_back(static_cast<std::uint8_t>(payload));
    } else if (allowLong && payload <= 0xFFFF) {
        // 126 announces a 16-bit length, high byte first: 200 data bytes make a payload of 202,
        // sent as 126, 0x00, 0xCA.
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(payload >> 8));
        out.push_back(static_cast<std::uint8_t>(payload));
    } else {
        return {};
    }
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TimeOfDay Now() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // This is the wall clock cut to 32-bit seconds, so setting the clock between a stamp and its
    // echo shifts the round trip computed from them.
    return {static_cast<std::uint32_t>(tv.tv_sec), static_cast<std::uint32_t>(tv.tv_usec)};
}

// Exactly one space after the type is removed. Further blanks, and those at the end of the line,
// stay in `rest`, so they are sent with ST and CA text. On failure the result is nullopt and the
// reason goes to `error`, which may be null.
std::optional<Command> ParseCommand(std::string_view line, std::string* error) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    Command c;
    c.text = std::string(line);
    auto fail = [&](std::string why) -> std::optional<Command> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (line.size() < 2) return fail("empty command");
    c.type = std::string(line.substr(0, 2));
    std::string_view rest;
    if (line.size() > 2) {
        if (line[2] != ' ') return fail("a command is two letters, then a space");
        rest = line.substr(3);
    }
    // Every command travels in one 7-bit-length frame.
    constexpr std::size_t kMaxData = kMaxShortPayload - 2;
    // Shared by the types whose data is free text: it must not be empty, and it goes out byte for
    // byte.
    auto text = [&](const char* what) -> std::optional<Command> {
        if (rest.empty()) return fail(c.type + " needs " + what);
        if (rest.size() > kMaxData) return fail(Fmt("%s text too long (at most %zu bytes)", c.type.c_str(), kMaxData));
        c.data.assign(rest.begin(), rest.end());
        return c;
    };
    if (c.type == "ST") return text("a keyword (e.g. ST KEVOBANK)");
    if (c.type == "CA") return text("CAT text (e.g. CA FA00014070000;)");
    if (c.type == "HB") {
        // The data stays empty here because CommandFrame adds the time stamps when the frame is
        // built.
        if (!Trim(rest).empty()) return fail("HB takes nothing after it");
        return c;
    }
    if (c.type == "CW") {
        if (rest.size() != 1) return fail("CW takes one event character (T, R, + ...)");
        c.data.push_back(static_cast<std::uint8_t>(rest[0]));
        return c;
    }
    if (c.type == "CF") {
        std::vector<std::uint64_t> v;
        std::string_view r = rest;
        while (true) {
            r = Trim(r);
            if (r.empty()) break;
            const std::size_t sp = r.find_first_of(" \t");
            std::uint64_t n = 0;
            // The limit makes the narrowing to 32 bits in PutBe32's calls below lossless.
            if (!ParseUnsigned(r.substr(0, sp), 0xFFFFFFFFu, &n)) return fail("CF takes unsigned numbers");
            v.push_back(n);
            if (sp == std::string_view::npos) break;
            r.remove_prefix(sp);
        }
        if (v.size() != 5 && v.size() != 6)
            return fail("CF takes BITRATE CODING SERVER_US CLIENT_US PREBUFFER [LEAD]");
        // LEAD is typed last and may be left out, but it goes first on the wire. "CF 30000 1 10000
        // 10000 50" becomes 00 00 for the lead, then 00 00 75 30 for the bitrate and four more
        // 32-bit numbers, 22 bytes in all.
        const std::uint64_t lead = v.size() == 6 ? v[5] : 0;
        if (lead > 0xFFFF) return fail("CF LEAD is 0..65535");
        c.data.push_back(static_cast<std::uint8_t>(lead >> 8));
        c.data.push_back(static_cast<std::uint8_t>(lead));
        for (std::size_t i = 0; i < 5; ++i) PutBe32(c.data, static_cast<std::uint32_t>(v[i]));
        return c;
    }
    if (c.type == "SC" || c.type == "PA") {
        // Holds the first digit of a byte until the second comes; -1 means none is waiting. Blanks
        // may stand between bytes but not inside one: "0A 1B" and "0A1B" are the same, "0 A" is
        // refused.
        int high = -1;
        for (char ch : rest) {
            if (ch == ' ' || ch == '\t') {
                if (high >= 0) return fail(c.type + " takes whole hex bytes");
                continue;
            }
            const int d = HexDigit(ch);
            if (d < 0) return fail(c.type + " takes hex bytes (e.g. " + c.type + " 0A1B)");
            if (high < 0) {
                high = d;
            } else {
                c.data.push_back(static_cast<std::uint8_t>(high << 4 | d));
                high = -1;
            }
        }
        // An odd number of digits leaves one waiting at the end.
        if (high >= 0) return fail(c.type + " takes whole hex bytes");
        if (c.data.empty()) return fail(c.type + " needs at least one byte");
        if (c.data.size() > kMaxData) return fail(Fmt("%s data too long (at most %zu bytes)", c.type.c_str(), kMaxData));
        return c;
    }
    return fail("unknown command \"" + c.type + "\" (ST, HB, CF, CA, CW, SC or PA)");
}

// HB and CW get eight bytes of time stamp before their data, so `now` should be taken right before
// sending. An HB echo is expected to return the stamp, and FormatFrameLine computes the round trip
// from it.
Bytes CommandFrame(const Command& command, TimeOfDay now) {
    Bytes data;
    if (command.type == "HB" || command.type == "CW") {
        PutBe32(data, now.seconds);
        PutBe32(data, now.micros);
    }
    data.insert(data.end(), command.data.begin(), command.data.end());
    return BinaryFrame(command.type, data);
}

// ---------------------------------------------------------------- frames in

std::size_t FixedPayloadLength(std::string_view type) {
    // The lengths include the two type letters, to compare directly with a frame's payload length.
    // 0 means that the type has no fixed length, not that it is empty.
    if (type == "ST") return 2 + kStatusRecordSize;
    if (type == "HB") return 2 + 16;
    if (type == "CF") return 2 + 18;
    if (type == "SP") return 2 + 8 + 512;
    return 0;
}

void FrameReader::feed(const std::uint8_t* data, std::size_t size) {
    // When every byte has been consumed the buffer restarts from the front, which costs no
    // copying.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

// Takes at most one frame, so after each feed it has to be called until it returns NeedMore. `out`
// changes only with Result::Frame. An error consumes nothing: the same bytes fail again on the
// next call, so the stream can't be continued past it.
FrameReader::Result FrameReader::next(Frame* out, std::string* error) {
    const std::uint8_t* p = buffer_.data() + start_;
    const std::size_t avail = buffer_.size() - start_;
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return Result::Error;
    };
    if (avail < 2) return Result::NeedMore;
    // 0x82 is a final binary frame; fragments, text, ping and close frames all end up here as
    // errors.
    if (p[0] != 0x82) return fail(Fmt("unexpected frame start byte 0x%02X (the amplifier sends binary frames only)", p[0]));
    if (p[1] & 0x80) return fail("masked frame from the server");
    std::size_t header = 2, payload = p[1];
    if (payload == 127) return fail("64-bit frame length from the server");
    if (payload == 126) {
        // The extended length may arrive split from the first two bytes, so nothing is read from
        // it before it is complete.
        if (avail < 4) return Result::NeedMore;
        header = 4;
        payload = (std::size_t{p[2]} << 8) | p[3];
    }
    // The full size of the frame under way, header included; it stays set while more bytes are
    // awaited and returns to 0 once the frame is taken. With 126, 0x03, 0xC2 the payload is 962
    // and this is 966.
    expected_ = header + payload;
    // Must come before the type is read, or the type would be taken from the next frame's bytes.
    if (payload < 2) return fail(Fmt("frame of %zu payload bytes carries no type", payload));
    if (avail < header + 2) return Result::NeedMore;
    const std::string type(reinterpret_cast<const char*>(p + header), 2);
    const std::size_t fixed = FixedPayloadLength(type);
    // Checked as soon as the type is there, so a wrong length is reported at once instead of
    // waiting for bytes that may not come.
    if (fixed != 0 && payload != fixed)
        return fail(Fmt("\"%s\" frame of %zu payload bytes (it has %zu)",
                        Printable(p + header, 2).c_str(), payload, fixed));
    if (avail < expected_) return Result::NeedMore;
    out->type = type;
    // Copied out before the buffer is trimmed below, since `p` points into it.
    out->data.assign(p + header + 2, p + expected_);
    start_ += expected_;
    expected_ = 0;
    // Keep the buffer from growing with a long session.
    if (start_ >= 65536) {
        // Erasing moves the bytes left over, so it is done once per 64 KiB consumed rather than
        // for each frame.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return Result::Frame;
}

// ---------------------------------------------------------------- status record

StatusRecord DecodeStatusRecord(const std::uint8_t* r) {
    // Reads fixed offsets up to byte 57 without a length check. The caller must supply a whole
    // record; FrameReader lets only "ST" frames of the right size through.
    StatusRecord s;
    s.band.assign(reinterpret_cast<const char*>(r), 4);
    // Trim returns a view into `s.band` itself, so a separate string is made before the assignment
    // overwrites it.
    s.band = std::string(Trim(s.band));
    s.source = static_cast<char>(r[4]);
    // Anything but a digit becomes -1, which the status line shows as "?".
    s.attenuator = std::isdigit(r[5]) ? r[5] - '0' : -1;
    s.antennaIdx = std::isdigit(r[6]) ? r[6] - '0' : -1;
    s.ampBypassed = static_cast<char>(r[7]);
    s.tuner = static_cast<char>(r[8]);
    s.autotune = static_cast<char>(r[9]);
    s.swr = NumberField(r + 10, 6);
    s.pwrFwd = NumberField(r + 16, 6);
    s.pwrIn = NumberField(r + 22, 6);
    s.temperature = NumberField(r + 28, 4);
    s.volts = NumberField(r + 32, 4);
    s.amps = NumberField(r + 36, 4);
    s.bank = NumberField(r + 40, 2);
    // Kept as the raw byte: '0' for no alarm, otherwise the alarm code plus one.
    s.alarm = r[42];
    s.versions.assign(reinterpret_cast<const char*>(r + 43), 14);
    s.versions = std::string(Trim(s.versions));
    s.tuneFlag = r[57];
    return s;
}

// Takes the zero-based code, not the record's byte, and gives an empty view for a code outside the
// table.
std::string_view AlarmName(int code) {
    if (code < 0 || code >= static_cast<int>(kAlarmNames.size())) return {};
    return kAlarmNames[static_cast<std::size_t>(code)];
}

std::string FormatStatusLine(const StatusRecord& s) {
    auto printable = [](const std::string& t) {
        return Printable(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    };
    std::string line = "status band=" + (s.band.empty() ? std::string("\"\"") : printable(s.band));
    line += " source=";
    switch (s.source) {
        case '0': line += "meter"; break;
        case '1': line += "trx-link"; break;
        case '2': line += "cat"; break;
        // Values without a word are shown as received instead of being forced into one of the
        // known states.
        default: line += CharText(s.source);
    }
    // The antenna as the panel and "KEVOAN" number it: from 1.
    line += " antenna=" + (s.antennaIdx >= 0 ? std::to_string(s.antennaIdx + 1) : std::string("?"));
    line += " att=" + (s.attenuator >= 0 ? std::to_string(s.attenuator) : std::string("?"));
    line += " amp=";
    line += s.ampBypassed == '1' ? "bypassed" : s.ampBypassed == '0' ? "operate" : CharText(s.ampBypassed);
    line += " tuner=";
    line += s.tuner == 'N' ? "disabled" : s.tuner == 'B' ? "bypassed" : s.tuner == 'T' ? "in-line" : CharText(s.tuner);
    line += " autotune=";
    line += s.autotune == '1' ? "busy" : s.autotune == '0' ? "idle" : CharText(s.autotune);
    line += " fwd=" + NumberText(s.pwrFwd, "%.2fW");
    line += " in=" + NumberText(s.pwrIn, "%.2fW");
    line += " swr=" + NumberText(s.swr, "%.2f");
    line += " temp=" + NumberText(s.temperature, "%.1fC");
    line += " supply=" + NumberText(s.volts, "%.1fV");
    line += " current=" + NumberText(s.amps, "%.1fA");
    line += " bank=" + NumberText(s.bank, "%.0f");
    line += " alarm=";
    // The character '0' is 48, beyond the table's 28 entries, so it can't collide with an alarm
    // byte. Byte 2 is code 1 and prints "ERR_HI_SWR(1)"; a byte of 0 or one past the table falls
    // to the last branch.
    if (s.alarm == '0') {
        line += "none";
    } else if (s.alarm >= 1 && s.alarm <= kAlarmNames.size()) {
        line += Fmt("%s(%d)", std::string(AlarmName(s.alarm - 1)).c_str(), s.alarm - 1);
    } else {
        line += "?" + Printable(&s.alarm, 1);
    }
    line += " versions=\"" + printable(s.versions) + "\"";
    line += Fmt(" tune-flag=%u", static_cast<unsigned>(s.tuneFlag));
    return line;
}

// Each case tests the data size before reading at fixed offsets. A frame that fits none, such as
// an HB of another length, gets the plain line with its type and size.
std::string FormatFrameLine(const Frame& f, TimeOfDay now) {
    const auto* t = reinterpret_cast<const std::uint8_t*>(f.type.data());
    const std::string type = Printable(t, f.type.size());
    const std::uint8_t* d = f.data.data();
    if (f.type == "HB" && f.data.size() == 16) {
        const std::uint32_t cs = Be32(d + 8), cu = Be32(d + 12);
        std::string line = Fmt("HB server-time=%" PRIu32 ".%06" PRIu32, Be32(d), Be32(d + 4));
        // A zero client stamp means there is nothing to measure from.
        if (cs == 0 && cu == 0) return line + " round-trip=?";
        // Seconds compared modulo 2^32, as the stamps are 32-bit.
        const auto ds = static_cast<std::int32_t>(now.seconds - cs);
        // The microseconds may go backwards: sent at 100.900000 and back at 101.050000 gives 1000
        // - 850 = 150 ms. The cast to double comes before the subtraction, as an unsigned
        // difference would wrap.
        const double ms = ds * 1000.0 + (static_cast<double>(now.micros) - cu) / 1000.0;
        return line + Fmt(" round-trip=%.3fms", ms);
    }
    if (f.type == "CF" && f.data.size() == 18) {
        const std::uint32_t coding = Be32(d + 6);
        // The echo's numbers are in the order ParseCommand wrote them: lead in bytes 0-1, then
        // bitrate, coding and the two packet lengths. The prebuffer isn't in it.
        return Fmt("CF echo lead=%u bitrate=%" PRIu32 " coding=%s server-packet=%" PRIu32 "us client-packet=%" PRIu32 "us",
                   (unsigned{d[0]} << 8) | d[1], Be32(d + 2), coding ? "opus" : "pcm", Be32(d + 10), Be32(d + 14));
    }
    if (f.type == "SP" && f.data.size() >= 8)
        return Fmt("SP total=%" PRIu32 " offset=%" PRIu32 " %zu bytes", Be32(d), Be32(d + 4), f.data.size() - 8);
    if (f.type == "CA") return Fmt("CA %zu bytes \"", f.data.size()) + Printable(d, f.data.size()) + "\"";
    return Fmt("%s %zu bytes", type.c_str(), f.data.size());
}

// Quotes and backslashes are escaped as well as bytes outside printable ASCII, so the result can
// stand between quotes on one log line and each escape is unambiguous. A newline becomes \x0A, and
// a UTF-8 character one escape per byte.
std::string Printable(const std::uint8_t* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') out.push_back(static_cast<char>(b));
        else out += Fmt("\\x%02X", b);
    }
    return out;
}

}  // namespace hfamp::client
