/*
 * Exercises the log bridge and the trace switch through their public functions. One test writes
 * lines and reads them back from a capture of the channel; the other swaps setting readers and
 * checks when each copy of the switch looks at the setting again. Both work on process-wide state,
 * so scoped helpers wrap the changes.
 */
#include "usb/nuvo/Log.h"

#include <gtest/gtest.h>

#include <string>

#include "common/core/Logging.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ScopedSettingReader.h"
#include "usb/nuvo/StreamContext.h"

namespace nuvo {
namespace {

TEST(LogTest, LevelsMapAndEveryLineReachesChannel5WhateverItsLevel) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(kLogChannel);
  log.Clear();
  nexalis::Testing::ScopedLogLevel off(kLogChannel, 0);  // channel off: the library still writes
  for (int level = 3; level <= 7; ++level) writeLog(level, "[C] line %d", level);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  // Library levels 3 to 7 in order: notice (5) and information (6) share logger level 3.
  const int expected[] = {1, 2, 3, 3, 4};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].level, expected[i]);
    EXPECT_EQ(lines[i].name, "nuvolink");
    EXPECT_EQ(lines[i].text, "[C] line " + std::to_string(i + 3));
  }
  EXPECT_EQ(mapLogLevel(0), 1);
  EXPECT_EQ(mapLogLevel(-4), 1);
  EXPECT_EQ(mapLogLevel(99), 4);
}

int traceOn(const char* key, int defaultValue) {
  return std::string(key) == "nuvolink_log_trace_urb" ? 1 : defaultValue;
}

int traceOff(const char*, int defaultValue) { return defaultValue; }

TEST(LogTest, TraceSwitchReadsTheSettingOnceThroughTheInstalledReader) {
  ScopedSettingReader reader(&traceOff);  // gives back the reader and the switches
  EXPECT_EQ(readSetting("nuvolink_log_trace_urb", 0), 0);
  EXPECT_FALSE(traceUrbEnabled());
  // Swapping the reader leaves the translators' copy at 0, while the streams' copy, still unread,
  // takes its first reading from traceOn.
  EXPECT_EQ(setSettingReader(&traceOn), &traceOff);
  EXPECT_FALSE(traceUrbEnabled()) << "kept for the process";
  EXPECT_TRUE(streamTraceEnabled()) << "the stream contexts' copy is read on its own";
  forgetTraceSwitches();
  EXPECT_TRUE(traceUrbEnabled());
  setTraceUrbOverride(0);
  EXPECT_FALSE(traceUrbEnabled()) << "forced off";
  setTraceUrbOverride(-1);
  EXPECT_TRUE(traceUrbEnabled()) << "back to the setting";
  EXPECT_EQ(initLibrary(), 0);
  EXPECT_EQ(initInstance(), 0);
}

}  // namespace
}  // namespace nuvo
