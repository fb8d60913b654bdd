// The controller board's side of the serial framing: every frame is two hex
// digits of a CRC-8 followed by the text, which ends with ';'. The CRC is the
// 1-Wire one (reflected polynomial 0x8C, initial 0, no final inversion) over
// the text including the ';'. The board answers with upper-case digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hfamp::sim {

std::uint8_t BoardCrc8(std::string_view text);

// The bytes of one answer frame: CRC digits (upper case unless asked
// otherwise) and the text.
std::string FrameAnswer(std::string_view text, bool lowerCaseDigits = false);

struct ReceivedFrame {
    std::string text;        // after the CRC digits, through ';'
    bool crcOk = false;
    bool upperCaseDigits = false;  // the sender used A-F
};

// Collects bytes into frames. A frame ends at ';'; one with fewer than the
// two digits and ';', non-hex digits or a CRC mismatch is bad. Bytes that
// pile up beyond kMaxFrame without a ';' are dropped (counted in overflows).
class BoardFrameReader {
public:
    static constexpr std::size_t kMaxFrame = 128;

    // Feeds one byte; returns true when `out` holds a finished frame.
    bool feed(char byte, ReceivedFrame& out);
    std::size_t overflows() const { return overflows_; }
    void reset() { buffer_.clear(); }

private:
    std::string buffer_;
    std::size_t overflows_ = 0;
};

}  // namespace hfamp::sim
