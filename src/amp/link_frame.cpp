/*
 * Builds outgoing frames and checks received ones, both with the same bitwise CRC-8 over the text
 * behind two hex digits. Sending writes the digits in lower case while checking expects upper
 * case, so the two directions are not interchangeable. No state is kept between calls.
 */
#include "amp/link_frame.h"

#include <cstring>

#include "amp/link.h"

namespace hfamp {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

std::uint8_t Sys_Crc8Calculation(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t byte = p[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Bits enter lowest first; the single byte 0x01 ends as 0x5E.
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            byte >>= 1;
        }
    }
    return crc;
}

int FormatLinkFrame(const char* text, int length, char* out, int outSize) {
    if (length < 0 || outSize < length + 2) return -1;
    const std::uint8_t crc = Sys_Crc8Calculation(text, static_cast<std::size_t>(length));
    out[0] = kLowerHex[crc >> 4];
    out[1] = kLowerHex[crc & 0x0F];
    std::memcpy(out + 2, text, static_cast<std::size_t>(length));
    return length + 2;
}

bool CheckLinkFrame(const char* frame, int length, char expected[3]) {
    const int textLen = length > 2 ? length - 2 : 0;
    // With two bytes or fewer the CRC covers nothing, so expected becomes "00" before the length
    // test refuses the frame.
    const std::uint8_t crc = Sys_Crc8Calculation(frame + (length > 2 ? 2 : length), static_cast<std::size_t>(textLen));
    expected[0] = kUpperHex[crc >> 4];
    expected[1] = kUpperHex[crc & 0x0F];
    expected[2] = '\0';
    // Room for the two digits and at least the ';'.
    if (length < 3) return false;
    return frame[0] == expected[0] && frame[1] == expected[1];
}

}  // namespace hfamp
