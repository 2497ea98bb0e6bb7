#include "common/devid/FQIDCache.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Logging.h"

namespace nexalis {
namespace {

const std::string kFixed = "USB/VID_0529&PID_0001&REV_0100";

// Keeps the lines of channel 0; attached once, lives to the process's end.
class CaptureWriter : public Core::Logging::Writer {
 public:
  void VLog(int, const char*, const char* format, va_list args) override {
    char line[256];
    std::vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> guard(lock_);
    lines_.emplace_back(line);
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    int count = 0;
    for (const std::string& line : lines_) count += line == text ? 1 : 0;
    return count;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

CaptureWriter* Capture() {
  static CaptureWriter* writer = [] {
    auto* made = new CaptureWriter;
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
    Core::Logging::AddWriter(made, 0);
    return made;
  }();
  return writer;
}

std::string Text(int n) { return kFixed + "&SN_" + std::to_string(n); }

TEST(FQIDCacheTest, EmptiedWholeWhenFull) {
  CaptureWriter* capture = Capture();
  const int resets = capture->Count("#cache reset");

  FQIDCache::Ptr cache = FQIDCache::Create(256);
  UniFQID::Ptr first = cache->GetFQID(Text(0));
  for (int n = 1; n < 256; ++n) cache->GetFQID(Text(n));
  ASSERT_EQ(cache->Size(), 256u);

  // A text already cached comes back without emptying.
  EXPECT_EQ(cache->GetFQID(Text(0)), first);
  EXPECT_EQ(cache->GetFQID(Text(255))->GetSerial(), "255");
  EXPECT_EQ(cache->Size(), 256u);
  EXPECT_EQ(capture->Count("#cache reset"), resets);

  // The 257th text empties the whole map first.
  UniFQID::Ptr new_one = cache->GetFQID(Text(256));
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_EQ(capture->Count("#cache reset"), resets + 1);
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
