/*
 * Turns text into CRC-prefixed frames and collects incoming bytes back into checked ones. Both
 * directions compute the check digits with BoardCrc8. The reader keeps its partial frame between
 * calls and judges it when ';' arrives.
 */
#include "sim/controller_board_frame.h"

namespace hfamp::sim {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::uint8_t BoardCrc8(std::string_view text) {
    std::uint8_t crc = 0;
    for (char ch : text) {
        auto byte = static_cast<std::uint8_t>(ch);
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            byte >>= 1;
        }
    }
    return crc;
}

std::string FrameAnswer(std::string_view text, bool lowerCaseDigits) {
    const char* digits = lowerCaseDigits ? "0123456789abcdef" : "0123456789ABCDEF";
    const std::uint8_t crc = BoardCrc8(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += digits[crc >> 4];
    out += digits[crc & 0xF];
    out += text;
    return out;
}

bool BoardFrameReader::feed(char byte, ReceivedFrame& out) {
    if (byte != ';') {
        // A byte that finds 128 already stored starts a new buffer, so the end of an overlong
        // frame is judged as a frame by itself. The ';' skips this test, hence a finished frame
        // can hold 129 bytes.
        if (buffer_.size() >= kMaxFrame) {
            buffer_.clear();
            ++overflows_;
        }
        buffer_ += byte;
        return false;
    }
    buffer_ += byte;
    out = ReceivedFrame{};
    if (buffer_.size() < 3) {
        out.text = buffer_;
        buffer_.clear();
        return true;
    }
    const int hi = HexValue(buffer_[0]);
    const int lo = HexValue(buffer_[1]);
    out.text = buffer_.substr(2);
    out.upperCaseDigits = (buffer_[0] >= 'A' && buffer_[0] <= 'F') || (buffer_[1] >= 'A' && buffer_[1] <= 'F');
    // With the digits 4B, hi is 4 and lo is 11, so the CRC has to be 75.
    out.crcOk = hi >= 0 && lo >= 0 && BoardCrc8(out.text) == ((hi << 4) | lo);
    buffer_.clear();
    return true;
}

}  // namespace hfamp::sim
