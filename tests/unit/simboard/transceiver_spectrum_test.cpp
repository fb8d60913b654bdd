// The simulated transceiver's spectrum blocks: a steady noise floor, the
// band's fixed stations where they are, and weaker signals near the
// operating frequency that drift and fade, the same for the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "sim/transceiver.h"

namespace hfamp::sim {
namespace {

constexpr int kBins = 1024;
constexpr double kBinHz = 187.5;
constexpr double kSignalDbm = -108;  // 8 standard deviations above the floor's noise

// The levels of a block in dBm, after its six header bytes.
std::vector<double> Levels(const std::vector<std::uint8_t>& block) {
    EXPECT_EQ(block.size(), 6u + kBins);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], '0');
    std::vector<double> out;
    for (std::size_t i = 6; i < block.size(); ++i) out.push_back(block[i] - 192.0);
    return out;
}

double Median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

std::set<int> SignalBins(const std::vector<double>& levels) {
    std::set<int> bins;
    for (int i = 0; i < static_cast<int>(levels.size()); ++i)
        if (levels[static_cast<std::size_t>(i)] > kSignalDbm) bins.insert(i);
    return bins;
}

TEST(TransceiverSpectrum, TheSameSeedGivesTheSameSpectra) {
    Transceiver a(7), b(7), c(8);
    bool differs = false;
    for (int i = 0; i < 50; ++i) {
        const std::vector<std::uint8_t> blockA = a.nextSpectrumBlock();
        ASSERT_EQ(blockA, b.nextSpectrumBlock()) << "block " << i;
        differs = differs || blockA != c.nextSpectrumBlock();
    }
    EXPECT_TRUE(differs);
    // Seeding again starts the same sequence over.
    const std::vector<std::uint8_t> first = Transceiver(7).nextSpectrumBlock();
    a.seedSpectrum(7);
    EXPECT_EQ(a.nextSpectrumBlock(), first);
}

// A minute of blocks (ten a second) on a frequency far from every fixed
// station: only the drifting signals rise above the floor.
TEST(TransceiverSpectrum, SignalsNearTheOperatingFrequencyDriftAndFadeOverTheFloor) {
    Transceiver trx;
    trx.setFrequency(24940000);
    std::vector<std::vector<double>> blocks;
    for (int i = 0; i < 600; ++i) blocks.push_back(Levels(trx.nextSpectrumBlock()));

    double lowestPeak = 0, highestPeak = -200;
    int withSignals = 0;
    for (const std::vector<double>& levels : blocks) {
        EXPECT_NEAR(Median(levels), -125.0, 2.0);
        const double peak = *std::max_element(levels.begin(), levels.end());
        EXPECT_LT(peak, -80.0) << "weaker than the band's stations";
        lowestPeak = std::min(lowestPeak, peak);
        highestPeak = std::max(highestPeak, peak);
        if (!SignalBins(levels).empty()) ++withSignals;
    }
    EXPECT_GT(withSignals, 500) << "signals most of the time";
    EXPECT_GT(highestPeak - lowestPeak, 6.0) << "they fade";

    // In the first 25 s every signal has been at the top of its fade; bins
    // that first rise above the floor 10 s after that were reached by drift
    // (fading in place reaches none). From one block to the next the signals
    // move by less than a bin, so the waterfall shows lines.
    std::set<int> seen;
    for (std::size_t i = 0; i < 250; ++i)
        for (int bin : SignalBins(blocks[i])) seen.insert(bin);
    int reached = 0;
    for (std::size_t i = 350; i < blocks.size(); ++i)
        for (int bin : SignalBins(blocks[i])) reached += seen.insert(bin).second ? 1 : 0;
    EXPECT_GT(reached, 20);
    int kept = 0, total = 0;
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const std::set<int> before = SignalBins(blocks[i - 1]);
        for (int bin : SignalBins(blocks[i])) {
            ++total;
            if (before.count(bin) || before.count(bin - 1) || before.count(bin + 1)) ++kept;
        }
    }
    EXPECT_GT(kept, total * 9 / 10);
}

TEST(TransceiverSpectrum, FixedStationsStayAndTheCarrierShowsWhileTransmitting) {
    Transceiver trx;
    trx.setFrequency(14070000);
    const int ft8 = kBins / 2 + static_cast<int>((14074000 - 14070000) / kBinHz + 0.5);
    for (int i = 0; i < 100; ++i) {
        const std::vector<double> levels = Levels(trx.nextSpectrumBlock());
        EXPECT_GT(levels[static_cast<std::size_t>(ft8)], -85.0) << "block " << i;
    }
    trx.setDrivePower(5);
    trx.setTransmitting(true);
    EXPECT_GT(Levels(trx.nextSpectrumBlock())[kBins / 2], -30.0);
}

}  // namespace
}  // namespace hfamp::sim
