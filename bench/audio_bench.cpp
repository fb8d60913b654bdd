// Remote audio: the Opus work for one 10 ms stereo packet at the default
// bitrate (30000 bit/s), each beside floors measured in the same run over
// the same 480 frames:
// - encoding (capture thread, under wsMutex for every packet), beside a
//   plain copy of the packet's 1920 bytes and a conversion of its samples
//   to little-endian bytes (what the raw path and the ring writer do);
// - decoding (server thread, every client packet), beside the same floors.
// The signal is receiver-like: a 700 Hz tone at -20 dBFS in noise.
#include <benchmark/benchmark.h>

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kFrames = 480;
constexpr int kRate = 48000;
constexpr int kBitrate = 30000;

std::vector<opus_int16> Signal(int packets) {
    std::vector<opus_int16> pcm(static_cast<std::size_t>(kFrames) * 2 * packets);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 32767.0 * 0.00316 / std::sqrt(2.0));
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
        const double v = 3277.0 * std::sin(2 * M_PI * 700.0 * static_cast<double>(i) / kRate) + noise(rng);
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<opus_int16>(std::lround(v));
    }
    return pcm;
}

constexpr int kPackets = 100;  // one second, cycled

void BM_OpusEncode10msStereo(benchmark::State& state) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
    const std::vector<opus_int16> pcm = Signal(kPackets);
    unsigned char out[kFrames * 4];
    int p = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const int n = opus_encode(enc, pcm.data() + static_cast<std::size_t>(p) * kFrames * 2, kFrames, out,
                                  sizeof out);
        benchmark::DoNotOptimize(n);
        bytes += n;
        p = (p + 1) % kPackets;
    }
    state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusEncode10msStereo);

void BM_OpusDecode10msStereo(benchmark::State& state) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(kBitrate));
    const std::vector<opus_int16> pcm = Signal(kPackets);
    std::vector<std::vector<unsigned char>> packets;
    for (int p = 0; p < kPackets; ++p) {
        unsigned char out[kFrames * 4];
        const int n = opus_encode(enc, pcm.data() + static_cast<std::size_t>(p) * kFrames * 2, kFrames, out,
                                  sizeof out);
        packets.emplace_back(out, out + (n > 0 ? n : 0));
    }
    opus_encoder_destroy(enc);
    OpusDecoder* dec = opus_decoder_create(kRate, 2, &err);
    opus_int16 decoded[kFrames * 2];
    int p = 0;
    for (auto _ : state) {
        const auto& packet = packets[static_cast<std::size_t>(p)];
        const int n = opus_decode(dec, packet.data(), static_cast<opus_int32>(packet.size()), decoded, kFrames, 0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(decoded);
        p = (p + 1) % kPackets;
    }
    opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusDecode10msStereo);

// Floor: the packet's bytes copied as they are.
void BM_Floor_CopyPacket10msStereo(benchmark::State& state) {
    const std::vector<opus_int16> pcm = Signal(kPackets);
    std::vector<std::uint8_t> ring(static_cast<std::size_t>(kFrames) * 4 * kPackets);
    int p = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + static_cast<std::size_t>(p) * kFrames * 4,
                    pcm.data() + static_cast<std::size_t>(p) * kFrames * 2, kFrames * 4);
        benchmark::ClobberMemory();
        p = (p + 1) % kPackets;
    }
}
BENCHMARK(BM_Floor_CopyPacket10msStereo);

// Floor: the packet's samples stored as little-endian bytes, one by one.
void BM_Floor_ConvertPacket10msStereo(benchmark::State& state) {
    const std::vector<opus_int16> pcm = Signal(kPackets);
    std::vector<std::uint8_t> ring(static_cast<std::size_t>(kFrames) * 4 * kPackets);
    int p = 0;
    for (auto _ : state) {
        const opus_int16* src = pcm.data() + static_cast<std::size_t>(p) * kFrames * 2;
        std::uint8_t* dst = ring.data() + static_cast<std::size_t>(p) * kFrames * 4;
        for (int i = 0; i < kFrames * 2; ++i) {
            const auto v = static_cast<std::uint16_t>(src[i]);
            dst[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
            dst[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        benchmark::ClobberMemory();
        p = (p + 1) % kPackets;
    }
}
BENCHMARK(BM_Floor_ConvertPacket10msStereo);

}  // namespace
