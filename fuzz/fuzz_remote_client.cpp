// The remote client's readers on arbitrary bytes. First byte: 0 (mod 3) the
// server's frame stream, fed in pieces of the second byte's size (plus 1),
// every frame decoded and printed as the client prints it; 1 the answer to
// the upgrade request; 2 one command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hfamp::client;
    if (size < 2) return 0;
    const std::uint8_t mode = data[0] % 3;
    const std::size_t step = std::size_t{data[1]} + 1;
    data += 2;
    size -= 2;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (mode == 0) {
        FrameReader reader;
        for (std::size_t at = 0; at < size; at += step) {
            reader.feed(data + at, std::min(step, size - at));
            Frame f;
            std::string error;
            FrameReader::Result r;
            while ((r = reader.next(&f, &error)) == FrameReader::Result::Frame) {
                if (f.type.size() != 2 || f.data.size() + 2 > 0xFFFF) std::abort();
                const std::size_t fixed = FixedPayloadLength(f.type);
                if (fixed != 0 && f.data.size() + 2 != fixed) std::abort();
                if (f.type == "ST") {
                    if (FormatStatusLine(DecodeStatusRecord(f.data.data())).rfind("status band=", 0) != 0) std::abort();
                } else if (FormatFrameLine(f, TimeOfDay{}).empty()) {
                    std::abort();
                }
            }
            if (r == FrameReader::Result::Error) {
                if (error.empty()) std::abort();
                break;
            }
        }
    } else if (mode == 1) {
        const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
        const std::string why = CheckHandshakeAnswer(text, key);
        // Accepted only with the right accept value in it.
        if (why.empty() && text.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string_view::npos) std::abort();
    } else {
        std::string error;
        const auto command = ParseCommand(text, &error);
        if (command) {
            const Bytes frame = CommandFrame(*command, TimeOfDay{1, 2});
            if (frame.size() < 4 || frame.size() > 2 + kMaxShortPayload || frame[0] != 0x82 ||
                frame[1] != frame.size() - 2)
                std::abort();
        } else if (error.empty()) {
            std::abort();
        }
    }
    return 0;
}
