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
std::atomic<int> g_trace_setting{-1};  // the setting as read; -1 before the first read

nexalis::Core::Logging::Logger& libraryLogger() {
  static nexalis::Core::Logging::Logger* logger = new nexalis::Core::Logging::Logger(kLoggerName, kLogChannel);
  return *logger;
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
  libraryLogger().LogV(mapLogLevel(level), format, args);
  va_end(args);
}

void setSettingReader(SettingReader reader) { g_setting_reader.store(reader); }

int readSetting(const char* key, int defaultValue) {
  SettingReader reader = g_setting_reader.load();
  if (reader != nullptr) return reader(key, defaultValue);
  return nexalis::Settings::Global::GetInt(key, defaultValue, true);
}

bool traceUrbEnabled() {
  const int forced = g_trace_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  int setting = g_trace_setting.load(std::memory_order_relaxed);
  if (setting < 0) {
    setting = readSetting(kTraceUrbSetting, 0) != 0 ? 1 : 0;
    g_trace_setting.store(setting, std::memory_order_relaxed);
  }
  return setting != 0;
}

void forgetTraceUrbSetting() { g_trace_setting.store(-1); }

void setTraceUrbOverride(int value) { g_trace_override.store(value < 0 ? -1 : value != 0 ? 1 : 0); }

int initLibrary() { return 0; }
int initInstance() { return 0; }

}  // namespace nuvo
