// The simulated devices' command log.
#include "sim/command_log.h"

#include <gtest/gtest.h>

#include <string>

namespace hfamp::sim {
namespace {

// A simulator left running for hours keeps only the newest texts, and the
// indices tests hold stay those of the whole run.
TEST(CommandLog, KeepsTheNewestTextsAndCountsEveryOne) {
    CommandLog log;
    const std::size_t total = CommandLog::kCapacity + 5;
    for (std::size_t i = 0; i < total; ++i) log.add("C" + std::to_string(i) + ";");

    EXPECT_EQ(log.count(), total);
    EXPECT_EQ(log.all().size(), CommandLog::kCapacity);
    EXPECT_EQ(log.all().front(), "C5;");

    const auto tail = log.from(total - 2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0], "C" + std::to_string(total - 2) + ";");
    EXPECT_EQ(log.from(0).size(), CommandLog::kCapacity);  // what was let go is gone
    EXPECT_TRUE(log.from(total).empty());

    EXPECT_EQ(log.waitFor("C7;", 0), std::optional<std::size_t>(7));
    EXPECT_EQ(log.waitFor("C", 0, total - 1), std::optional<std::size_t>(total - 1));
    EXPECT_FALSE(log.waitFor("C1;", 0).has_value());  // dropped

    log.clear();
    EXPECT_EQ(log.count(), 0u);
    log.add("X;");
    EXPECT_EQ(log.waitFor("X", 0), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace hfamp::sim
