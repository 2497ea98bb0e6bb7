#include "common/devid/FQIDCache.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LogCapture.h"

namespace nexalis {
namespace {

const std::string kFixed = "USB/VID_0529&PID_0001&REV_0100";

// How many lines of the capture read exactly `text`.
size_t Count(Testing::LogCapture& capture, const std::string& text) {
  size_t count = 0;
  for (const auto& line : capture.Lines()) count += line.text == text ? 1 : 0;
  return count;
}

std::string Text(int n) { return kFixed + "&SN_" + std::to_string(n); }

TEST(FQIDCacheTest, EmptiedWholeWhenFull) {
  Testing::LogCapture& capture = Testing::LogCapture::Get();
  const size_t resets = Count(capture, "#cache reset");

  FQIDCache::Ptr cache = FQIDCache::Create(256);
  UniFQID::Ptr first = cache->GetFQID(Text(0));
  for (int n = 1; n < 256; ++n) cache->GetFQID(Text(n));
  ASSERT_EQ(cache->Size(), 256u);

  // A text already cached comes back without emptying.
  EXPECT_EQ(cache->GetFQID(Text(0)), first);
  EXPECT_EQ(cache->GetFQID(Text(255))->GetSerial(), "255");
  EXPECT_EQ(cache->Size(), 256u);
  EXPECT_EQ(Count(capture, "#cache reset"), resets);

  // The 257th text empties the whole map first.
  UniFQID::Ptr new_one = cache->GetFQID(Text(256));
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_EQ(Count(capture, "#cache reset"), resets + 1);
  EXPECT_EQ(cache->GetFQID(Text(256)), new_one);

  // Objects handed out stay valid; the text is parsed anew.
  UniFQID::Ptr again = cache->GetFQID(Text(0));
  EXPECT_NE(again, first);
  EXPECT_EQ(first->GetSerial(), "0");
  EXPECT_EQ(cache->Size(), 2u);
}

TEST(FQIDCacheTest, UnboundedNeverEmpties) {
  FQIDCache::Ptr cache = FQIDCache::Create(FQIDCache::kUnbounded);
  UniFQID::Ptr first = cache->GetFQID(Text(0));
  for (int n = 1; n < 1000; ++n) cache->GetFQID(Text(n));
  EXPECT_EQ(cache->Size(), 1000u);
  EXPECT_EQ(cache->GetFQID(Text(0)), first);
}

}  // namespace
}  // namespace nexalis
