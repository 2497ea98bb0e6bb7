#include "usb/nuvo/Log.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "common/core/Logging.h"
#include "common/settings/Global.h"

namespace nuvo {

namespace {

// Logger level by library level 0-7.
constexpr int kLevelMap[8] = {1, 1, 1, 1, 2, 3, 3, 4};

std::atomic<SettingReader> g_setting_reader{nullptr};
std::atomic<int> g_trace_override{-1};

// The two copies of the trace switch: -1 until read, then 0 or 1.
std::atomic<int> g_translator_trace{-1};
std::atomic<int> g_stream_trace{-1};

bool readSwitchOnce(std::atomic<int>& copy) {
  int value = copy.load();
  if (value < 0) {
    int unread = -1;
    copy.compare_exchange_strong(unread, readSetting(kTraceUrbSetting, 0) != 0 ? 1 : 0);
    value = copy.load();  // the first reading wins
  }
  return value > 0;
}

}  // namespace

int mapLogLevel(int libraryLevel) {
  if (libraryLevel < 0) libraryLevel = 0;
  if (libraryLevel > 7) libraryLevel = 7;
  return kLevelMap[libraryLevel];
}

void writeLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The library chose the line's level; its lines reach the channel's
  // writers whatever the channel's level.
  nexalis::Core::Logging::WriteToChannel(kLogChannel, mapLogLevel(level), kLoggerName, format, args);
  va_end(args);
}

SettingReader setSettingReader(SettingReader reader) { return g_setting_reader.exchange(reader); }

int readSetting(const char* key, int defaultValue) {
  SettingReader reader = g_setting_reader.load();
  if (reader != nullptr) return reader(key, defaultValue);
  return nexalis::Settings::Global::GetInt(key, defaultValue, true);
}

bool traceUrbEnabled() {
  const int forced = g_trace_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  return readSwitchOnce(g_translator_trace);
}

bool streamTraceSwitch() { return readSwitchOnce(g_stream_trace); }

void forgetTraceSwitches() {
  g_translator_trace = -1;
  g_stream_trace = -1;
}

void setTraceUrbOverride(int value) { g_trace_override.store(value < 0 ? -1 : value != 0 ? 1 : 0); }

int initLibrary() { return 0; }
int initInstance() { return 0; }

}  // namespace nuvo
