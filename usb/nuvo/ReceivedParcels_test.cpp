#include "usb/nuvo/ReceivedParcels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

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

// Random arrival order with repeats, checked against a std::set after every add.
TEST(ReceivedParcelsTest, MatchesAReferenceSetUnderRandomArrival) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> arrivals;
    for (uint64_t n = 0; n < 300; ++n) arrivals.push_back(n);
    for (uint64_t n = kMax - 40; n != 0; ++n) arrivals.push_back(n);  // up to the largest number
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
