#include "usb/nuvo/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Logging.h"

namespace nuvo {
namespace {

// Captures what reaches channel 5's writers.
class CaptureWriter : public nexalis::Core::Logging::Writer {
 public:
  struct Line {
    int level;
    std::string name;
    std::string text;
  };
  void VLog(int level, const char* name, const char* format, va_list args) override {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back({level, name ? name : "", text});
  }
  std::mutex lock;
  std::vector<Line> lines;
};

CaptureWriter* writer() {
  static CaptureWriter* w = [] {
    auto* created = new CaptureWriter();  // writers live to the end of the process
    nexalis::Core::Logging::AddWriter(created, kLogChannel);
    return created;
  }();
  return w;
}

TEST(LogTest, LevelsMapAndEveryLineReachesChannel5WhateverItsLevel) {
  CaptureWriter* w = writer();
  nexalis::Core::Logging::SetLevel(0, kLogChannel);  // channel off: the library still writes
  for (int level = 3; level <= 7; ++level) writeLog(level, "[C] line %d", level);
  ASSERT_EQ(w->lines.size(), 5u);
  const int expected[] = {1, 2, 3, 3, 4};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(w->lines[i].level, expected[i]);
    EXPECT_EQ(w->lines[i].name, "nuvolink");
    EXPECT_EQ(w->lines[i].text, "[C] line " + std::to_string(i + 3));
  }
  EXPECT_EQ(mapLogLevel(0), 1);
  EXPECT_EQ(mapLogLevel(-4), 1);
  EXPECT_EQ(mapLogLevel(99), 4);
}

int traceOn(const char* key, int defaultValue) {
  return std::string(key) == "nuvolink_log_trace_urb" ? 1 : defaultValue;
}

TEST(LogTest, TraceSwitchReadsTheSettingOnceThroughTheInstalledReader) {
  EXPECT_EQ(readSetting("nuvolink_log_trace_urb", 0), 0);  // no reader: default
  setSettingReader(&traceOn);
  EXPECT_TRUE(traceUrbEnabled());
  setSettingReader(nullptr);
  EXPECT_TRUE(traceUrbEnabled());  // kept for the process
  EXPECT_EQ(initLibrary(), 0);
  EXPECT_EQ(initInstance(), 0);
}

}  // namespace
}  // namespace nuvo
