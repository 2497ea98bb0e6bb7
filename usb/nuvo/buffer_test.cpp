#include "usb/nuvo/buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nuvo {
namespace {

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override { buffer::trim(0); }
  void TearDown() override { buffer::trim(0); }

  // Fills the cache with `n` vectors.
  static void cache(size_t n) {
    std::vector<buffer> held;
    for (size_t i = 0; i < n; ++i) held.push_back(buffer::create());
  }
};

TEST_F(BufferTest, DefaultHoldsAnEmptyVector) {
  buffer b;
  EXPECT_TRUE(!b);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_NE(b.operator->(), nullptr);
}

TEST_F(BufferTest, CopiesShareOneVectorAndTheLastReturnsItToTheCache) {
  {
    buffer a = buffer::create(4);
    buffer b = a;
    b[0] = 7;
    EXPECT_EQ(a[0], 7);
    EXPECT_TRUE(a.shares(b));
    a = buffer::create();
    EXPECT_FALSE(a.shares(b));
    EXPECT_EQ(buffer::cachedCount(), 0);
  }
  EXPECT_EQ(buffer::cachedCount(), 2);
}

TEST_F(BufferTest, RecycledVectorKeepsStorageAndYieldsZeroBytes) {
  const uint8_t* storage = nullptr;
  {
    buffer big = buffer::create(4096);
    std::fill(big->begin(), big->end(), 0xAB);
    storage = big.data();
  }
  ASSERT_EQ(buffer::cachedCount(), 1);
  buffer small = buffer::create(100);
  EXPECT_EQ(small.data(), storage);  // same storage, no allocation
  EXPECT_GE(small->capacity(), 4096u);
  ASSERT_EQ(small.size(), 100u);
  for (uint8_t byte : *small) ASSERT_EQ(byte, 0);
  EXPECT_EQ(buffer::cachedCount(), 0);
}

// A vector that went back to the cache with its bytes: a buffer meant to be
// overwritten takes its storage, every other way of making one still starts
// empty or zeroed.
TEST_F(BufferTest, OverwriteBufferReusesStorageAndLeavesOthersClean) {
  const uint8_t* storage = nullptr;
  {
    buffer used = buffer::createForOverwrite(4096);
    ASSERT_EQ(used.size(), 4096u);
    std::fill(used->begin(), used->end(), 0xAB);
    storage = used.data();
  }
  {
    buffer again = buffer::createForOverwrite(1000);
    EXPECT_EQ(again.data(), storage);  // no allocation
    EXPECT_EQ(again.size(), 1000u);
    again[0] = 0xCD;
  }
  {
    buffer grown = buffer::createForOverwrite(64 << 10);  // beyond the storage
    EXPECT_EQ(grown.size(), size_t{64 << 10});
    std::fill(grown->begin(), grown->end(), 0xEF);
  }
  EXPECT_TRUE(!buffer::create());
  EXPECT_TRUE(!buffer());
  {
    buffer zeroed = buffer::create(64 << 10);
    ASSERT_EQ(zeroed.size(), size_t{64 << 10});
    for (uint8_t byte : *zeroed) ASSERT_EQ(byte, 0);
  }
  {
    buffer copied = buffer::fromBytes("xy", 2);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0], 'x');
    EXPECT_EQ(copied[1], 'y');
  }
  {
    buffer grown = buffer::createForOverwrite(100);
    std::fill(grown->begin(), grown->end(), 0x77);
    grown.resize(32 << 10);  // the added bytes are zero, whatever the storage held
    ASSERT_EQ(grown.size(), size_t{32 << 10});
    for (size_t i = 0; i < grown.size(); ++i) ASSERT_EQ(grown[i], i < 100 ? 0x77 : 0) << i;
  }
  buffer assigned = buffer::createForOverwrite(8);
  assigned.assign(nullptr, 16);
  ASSERT_EQ(assigned.size(), 16u);
  for (uint8_t byte : *assigned) ASSERT_EQ(byte, 0);
}

TEST_F(BufferTest, CacheIsBoundedAt512) {
  cache(buffer::kCacheEntries + 1);
  EXPECT_EQ(buffer::cachedCount(), 512);
}

TEST_F(BufferTest, TrimFreesAtLeastOneThenDownToTheLimit) {
  struct Case {
    size_t cached;
    int64_t limit;
    int64_t left;
  };
  for (const Case& c : {Case{5, 8, 4}, Case{20, 8, 8}, Case{0, 8, 0}, Case{3, 0, 0}, Case{512, 0, 0}}) {
    buffer::trim(0);
    cache(c.cached);
    ASSERT_EQ(buffer::cachedCount(), static_cast<int64_t>(c.cached));
    buffer::trim(c.limit);
    EXPECT_EQ(buffer::cachedCount(), c.left) << c.cached << " cached, limit " << c.limit;
  }
}

TEST_F(BufferTest, AssignFromBytesAndFromNull) {
  const uint8_t bytes[] = {1, 2, 3};
  buffer b = buffer::fromBytes(bytes, sizeof(bytes));
  EXPECT_EQ(*b, (std::vector<uint8_t>{1, 2, 3}));
  b.assign(nullptr, 16);
  EXPECT_EQ(*b, std::vector<uint8_t>(16, 0));
  b[3] = 9;
  b.zeroFill();
  EXPECT_EQ(*b, std::vector<uint8_t>(16, 0));
}

// Assigning replaces every byte the buffer held, whether the new bytes fit
// its storage or need more, and whatever a former user left in a recycled
// vector; a null source gives zeros.
TEST_F(BufferTest, AssignReplacesWhateverTheStorageHeld) {
  std::vector<uint8_t> source(3000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13 + 1);
  const struct {
    size_t held;      // bytes the buffer held before
    size_t assigned;  // bytes assigned
    bool null;        // from a null source
  } cases[] = {
      {0, 0, false},    {0, 5, false},      {16, 5, false},     {5, 16, false},     {100, 3000, false},
      {3000, 1, false}, {3000, 3000, false}, {10, 0, false},    {0, 7, true},       {64, 16, true},
      {16, 2000, true}, {2000, 2000, true},
  };
  for (const auto& c : cases) {
    buffer::trim(0);
    {
      // A former user's bytes stay in the storage of the recycled vector.
      buffer former = buffer::createForOverwrite(4096);
      std::fill(former->begin(), former->end(), 0xEE);
    }
    buffer b = buffer::createForOverwrite(c.held);
    std::fill(b->begin(), b->end(), 0xCC);
    b.assign(c.null ? nullptr : source.data(), c.assigned);
    ASSERT_EQ(b.size(), c.assigned) << c.held << " then " << c.assigned;
    const std::vector<uint8_t> expected =
        c.null ? std::vector<uint8_t>(c.assigned, 0)
               : std::vector<uint8_t>(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(c.assigned));
    EXPECT_EQ(*b, expected) << c.held << " then " << c.assigned << (c.null ? " zeros" : " bytes");
  }
}

// Many threads creating, sharing and releasing buffers: the cache stays within
// its bound and nothing leaks or races (run under the sanitizers).
TEST_F(BufferTest, ConcurrentUseKeepsTheCacheConsistent) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::vector<buffer> held;
      for (int i = 0; i < kRounds; ++i) {
        buffer b = buffer::create(static_cast<size_t>((i * 7 + t) % 300));
        if (!b.empty()) b[0] = static_cast<uint8_t>(t);
        held.push_back(b);
        if (held.size() > 100) held.clear();
        if (i % 5000 == 0) buffer::trim(8);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const int64_t count = buffer::cachedCount();
  EXPECT_GE(count, 0);
  EXPECT_LE(count, 512);
  buffer::trim(0);
  EXPECT_EQ(buffer::cachedCount(), 0);
}

}  // namespace
}  // namespace nuvo
