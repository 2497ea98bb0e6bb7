#include "usb/nuvo/ReceivedParcels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "tests/support/LogCapture.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/SentParcels.h"

namespace nexalis::USB {
namespace {

TEST(ReceivedParcelsTest, Examples) {
  ReceivedParcels received;
  EXPECT_EQ(received.Describe(), "<empty>");
  EXPECT_TRUE(received.Add(1));
  EXPECT_TRUE(received.Add(2));
  EXPECT_TRUE(received.Add(3));
  EXPECT_EQ(received.Describe(), "{[1,3]}");
  EXPECT_TRUE(received.Add(5));
  EXPECT_EQ(received.Describe(), "{[1,3], [5,5]}");
  EXPECT_TRUE(received.Add(4));
  EXPECT_EQ(received.Describe(), "{[1,5]}");
  EXPECT_FALSE(received.Add(3));
  EXPECT_EQ(received.Describe(), "{[1,5]}");
}

// The ranges a set of numbers makes.
std::vector<ReceivedParcels::Range> rangesOf(const std::set<uint64_t>& numbers) {
  std::vector<ReceivedParcels::Range> out;
  for (uint64_t n : numbers) {
    if (!out.empty() && out.back().second != std::numeric_limits<uint64_t>::max() && out.back().second + 1 == n) {
      out.back().second = n;
    } else {
      out.push_back({n, n});
    }
  }
  return out;
}

// Random arrival order with repeats inside the window, checked against a
// std::set after every add.
TEST(ReceivedParcelsTest, MatchesAReferenceSetUnderRandomArrival) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> arrivals;
    for (uint64_t n = 1; n <= 300; ++n) arrivals.push_back(n);
    for (int i = 0; i < 200; ++i) arrivals.push_back(arrivals[random() % arrivals.size()]);  // resends
    std::shuffle(arrivals.begin(), arrivals.end(), random);
    arrivals.resize(arrivals.size() * (seed % 4 + 1) / 4);  // also partial sets with gaps

    ReceivedParcels received;
    std::set<uint64_t> reference;
    for (uint64_t n : arrivals) {
      const bool isNew = reference.insert(n).second;
      ASSERT_EQ(received.Add(n), isNew) << "seed " << seed << " number " << n;
      ASSERT_EQ(received.Ranges(), rangesOf(reference)) << "seed " << seed << " after " << n;
    }
  }
}

// Senders number from 1 without gaps, so a number is recorded only within
// kMaxNumbersAhead of the first one still missing; the window moves on as the
// gaps fill. A number beyond it is refused and leaves the set as it was.
TEST(ReceivedParcelsTest, NumbersFarAheadOfTheFirstMissingOneAreRefused) {
  constexpr uint64_t kAhead = ReceivedParcels::kMaxNumbersAhead;
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(nuvo::kLogChannel);
  ReceivedParcels received;
  EXPECT_TRUE(received.Add(kAhead));  // the last number of the first window [1, kAhead]
  EXPECT_FALSE(received.Add(kAhead + 1));
  EXPECT_FALSE(received.Add(std::numeric_limits<uint64_t>::max()));
  EXPECT_FALSE(received.Add(0));  // never a parcel number
  EXPECT_EQ(received.Describe(), "{[" + std::to_string(kAhead) + "," + std::to_string(kAhead) + "]}");
  EXPECT_FALSE(log.Find("parcel number " + std::to_string(kAhead + 1)).empty());

  // 1 and 2 arrive: the first missing number is 3, and the window reaches
  // kAhead + 2.
  EXPECT_TRUE(received.Add(2));
  EXPECT_TRUE(received.Add(1));
  EXPECT_TRUE(received.Add(kAhead + 2));
  EXPECT_FALSE(received.Add(kAhead + 3));
  EXPECT_FALSE(received.Add(kAhead + 2));  // recorded: a repeat
  EXPECT_EQ(received.Ranges(), (std::vector<ReceivedParcels::Range>{{1, 2}, {kAhead, kAhead}, {kAhead + 2, kAhead + 2}}));
}

// A peer that sends only every other number cannot grow the set past the
// window: at most one range per two numbers of it.
TEST(ReceivedParcelsTest, SparseNumbersStayWithinTheWindow) {
  constexpr uint64_t kAhead = ReceivedParcels::kMaxNumbersAhead;
  ReceivedParcels received;
  size_t recorded = 0;
  for (uint64_t n = 2; n < 4 * kAhead; n += 2) recorded += received.Add(n) ? 1 : 0;
  EXPECT_EQ(recorded, kAhead / 2);
  EXPECT_EQ(received.Ranges().size(), kAhead / 2);
  // Once the gaps fill, everything up to the highest number is one range and
  // the window has moved on.
  for (uint64_t n = 1; n < kAhead; n += 2) ASSERT_TRUE(received.Add(n)) << n;
  EXPECT_EQ(received.Ranges(), (std::vector<ReceivedParcels::Range>{{1, kAhead}}));
  EXPECT_TRUE(received.Add(2 * kAhead));
}

TEST(SentParcelsTest, StoreAcknowledgeDescribe) {
  SentParcels sent;
  EXPECT_EQ(sent.Describe(), "<empty>");
  sent.Store(9, nuvo::buffer::create(3));
  sent.Store(7, nuvo::buffer::create(1));
  EXPECT_EQ(sent.Describe(), "[2]: 7, 9");
  nuvo::buffer replacement = nuvo::buffer::create(5);
  sent.Store(9, replacement);
  auto pending = sent.Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].first, 7u);
  EXPECT_TRUE(pending[1].second.shares(replacement));
  EXPECT_TRUE(sent.Acknowledge(7));
  EXPECT_FALSE(sent.Acknowledge(7));
  EXPECT_FALSE(sent.Acknowledge(8));
  EXPECT_EQ(sent.Describe(), "[1]: 9");
  EXPECT_EQ(sent.Size(), 1u);
}

}  // namespace
}  // namespace nexalis::USB
