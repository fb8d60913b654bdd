// The remote client's readers on arbitrary bytes. First byte: 0 (mod 4) the
// server's frame stream, fed in pieces of the second byte's size (plus 1),
// every frame decoded and printed as the client prints it, its "CF" echoes
// and "SO" audio taken as the session takes them; 1 the answer to the
// upgrade request; 2 one command line; 3 audio packets (each after a 16-bit
// big-endian length) decoded with the settings of the second byte (bit 7
// told, bit 6 Opus, bits 0-5 the packet length in 2.5 ms steps).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote_audio.h"
#include "remote_client.h"

// libopus decodes up to 120 ms a packet: a few packets reach every path
// of ours, a thousand would only slow the fuzzer down.
constexpr long kMostPackets = 24;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace hfamp::client;
    if (size < 2) return 0;
    const std::uint8_t mode = data[0] % 4;
    const std::size_t step = std::size_t{data[1]} + 1;
    data += 2;
    size -= 2;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (mode == 0) {
        FrameReader reader;
        AudioReceiver audio(nullptr);
        AudioSessionState state;
        for (std::size_t at = 0; at < size; at += step) {
            reader.feed(data + at, std::min(step, size - at));
            Frame f;
            std::string error;
            FrameReader::Result r;
            while ((r = reader.next(&f, &error)) == FrameReader::Result::Frame) {
                if (f.type.size() != 2 || f.data.size() + 2 > 0xFFFF) std::abort();
                const std::size_t fixed = FixedPayloadLength(f.type);
                if (fixed != 0 && f.data.size() + 2 != fixed) std::abort();
                if (f.type == "CF" && f.data.size() == 18) {
                    const auto s = ParseAudioSettings(f.data);
                    if (!s) std::abort();
                    state.echoed(*s);
                } else if (f.type == "SO" && audio.packets() < kMostPackets) {
                    std::string audioError;
                    const long before = audio.packets();
                    if (!audio.onPacket(f, &state, &audioError) || audio.packets() != before + 1) std::abort();
                }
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
    } else if (mode == 3) {
        AudioDirection rx;
        rx.known = (step - 1) & 0x80;
        rx.opus = (step - 1) & 0x40;
        rx.frames = static_cast<int>((step - 1) & 0x3F) * 120;
        AudioDecoder decoder;
        std::vector<std::int16_t> pcm;
        std::size_t held = 0;
        for (std::size_t at = 0, n = 0; at + 2 <= size && n < kMostPackets; ++n) {
            const std::size_t len = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
            const std::uint8_t* packet = data + at + 2;
            at += 2 + len;
            (void)GuessCoding(packet, len);
            const std::size_t before = pcm.size();
            const AudioDecoder::Result r = decoder.decode(packet, len, rx, &pcm);
            if (r.frames < 0 || r.errors > r.packets || pcm.size() != before + std::size_t(r.frames) * 2) std::abort();
            held = r.packets == 0 ? held + 1 : 0;
            if (held >= AudioDecoder::kHeldPackets) std::abort();
        }
        const std::size_t before = pcm.size();
        const AudioDecoder::Result r = decoder.flush(&pcm);
        if (pcm.size() != before + std::size_t(r.frames) * 2) std::abort();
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
