// Events of one kind logged once per burst: the first of a burst is the
// caller's to log, the rest are counted and said in one line once the
// burst is quiet, or when the counter goes.
#include "common/core/LogBurst.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/LogCapture.h"

namespace nexalis::Core::Logging {
namespace {

using Testing::LogCapture;

constexpr int64_t kQuietMs = 50;

TEST(LogBurstTest, FirstOfABurstIsLoggedAndTheRestCountedOnce) {
  LogCapture& log = LogCapture::Get();
  LogBurst burst(0, kWarning, "Probe::Burst", "Things dropped", kQuietMs);
  EXPECT_TRUE(burst.Count());
  for (int i = 0; i < 999; ++i) EXPECT_FALSE(burst.Count());
  ASSERT_TRUE(log.WaitFor("Things dropped: 999 more within "));
  const std::vector<LogCapture::Line> said = log.Find("Things dropped:");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, kWarning);
  EXPECT_EQ(said[0].name, "Probe::Burst");
  // Quiet since: the next one opens a burst of its own; alone, it adds no
  // count line.
  EXPECT_TRUE(burst.Count());
  EXPECT_FALSE(burst.Count());
  ASSERT_TRUE(log.WaitFor("Things dropped: 1 more within "));
  EXPECT_TRUE(burst.Count());
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kQuietMs));
  EXPECT_EQ(log.Find("Things dropped:").size(), 2u);
}

TEST(LogBurstTest, TheCountStillOpenIsSaidWhenTheCounterGoes) {
  LogCapture& log = LogCapture::Get();
  {
    LogBurst burst(0, kInfo, "Probe::Burst", "Names refused", 60000);
    EXPECT_TRUE(burst.Count());
    EXPECT_FALSE(burst.Count());
    EXPECT_FALSE(burst.Count());
    EXPECT_TRUE(log.Find("Names refused").empty());
  }
  EXPECT_EQ(log.Find("Names refused: 2 more within ").size(), 1u);
}

}  // namespace
}  // namespace nexalis::Core::Logging
