// Events of one kind logged once per burst: the first of a burst is the
// caller's to log, the rest are counted and said in one line once the
// burst is quiet, every interval while it lasts, or when the counter goes;
// each source (key) apart, and the sources beyond a bound together.
#include "common/core/LogBurst.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

TEST(LogBurstTest, EachSourceIsCountedApartAndItsFirstIsTheCallers) {
  LogCapture& log = LogCapture::Get();
  LogBurst burst(0, kWarning, "Probe::Burst", "Refused things", kQuietMs);
  EXPECT_TRUE(burst.Count("of uid 1"));
  EXPECT_TRUE(burst.Count("of uid 2"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(burst.Count("of uid 1"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(burst.Count("of uid 2"));
  ASSERT_TRUE(log.WaitFor("Refused things of uid 1: 5 more within "));
  ASSERT_TRUE(log.WaitFor("Refused things of uid 2: 3 more within "));
  EXPECT_EQ(log.Find("Refused things").size(), 2u);
}

// A flood that never pauses for the quiet time is still summed up, every
// interval, and nothing of it is lost or said twice.
TEST(LogBurstTest, AFloodWithoutPauseIsSummedUpEveryInterval) {
  LogCapture& log = LogCapture::Get();
  constexpr int64_t kEveryMs = 40;
  const std::string said = "Refused things of uid 7: ";
  size_t events = 0;
  size_t opened = 0;
  {
    LogBurst::Options options;
    options.quietMs = 60000;  // never quiet for that long here
    options.sayEveryMs = kEveryMs;
    LogBurst burst(0, kWarning, "Probe::Burst", "Refused things", options);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log.Find(said).size() < 3 && std::chrono::steady_clock::now() < bound) {
      for (int i = 0; i < 100; ++i, ++events) opened += burst.Count("of uid 7") ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(log.Find(said).size(), 3u);
  }
  EXPECT_EQ(opened, 1u);
  EXPECT_EQ(log.Summed(said), events - 1);
}

// Sources beyond the bound share one count, so a flood from many of them
// keeps what is held bounded; the first of that shared count is still the
// caller's to log.
TEST(LogBurstTest, SourcesBeyondTheBoundShareOneCount) {
  LogCapture& log = LogCapture::Get();
  constexpr size_t kKeys = 4;
  constexpr int kSources = 10;
  {
    LogBurst::Options options;
    options.quietMs = 60000;
    options.maxKeys = kKeys;
    LogBurst burst(0, kWarning, "Probe::Burst", "Refused things", options);
    for (int i = 0; i < kSources; ++i) {
      EXPECT_EQ(burst.Count("of uid " + std::to_string(i)), i <= static_cast<int>(kKeys)) << i;
    }
    for (int i = 0; i < kSources; ++i) EXPECT_FALSE(burst.Count("of uid " + std::to_string(i))) << i;
  }
  for (size_t i = 0; i < kKeys; ++i) {
    EXPECT_EQ(log.Find("Refused things of uid " + std::to_string(i) + ": 1 more within ").size(), 1u) << i;
  }
  // Sources 5 to 9 at first, then 4 to 9.
  EXPECT_EQ(log.Find(std::string("Refused things ") + LogBurst::kOtherKeys + ": 11 more within ").size(), 1u);
  EXPECT_EQ(log.Find("Refused things").size(), kKeys + 1);
}

}  // namespace
}  // namespace nexalis::Core::Logging
