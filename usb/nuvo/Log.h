// The USB redirection library's log bridge and small shared services.
//
// Library levels are syslog's: 3 error, 4 warning, 5 notice, 6 information,
// 7 debug. Every line goes to channel 5's writers under the name "nuvolink",
// whatever the channel's level; translator lines start "[C]" (client) or
// "[S]" (server).
#pragma once

namespace nuvo {

constexpr int kLogChannel = 5;
constexpr const char* kLoggerName = "nuvolink";
constexpr const char* kTraceUrbSetting = "nuvolink_log_trace_urb";

enum LogLevel : int { kLogError = 3, kLogWarning = 4, kLogNotice = 5, kLogInfo = 6, kLogDebug = 7 };

// Logger level for a library level (0-7; values outside are clamped).
int mapLogLevel(int libraryLevel);

void writeLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads an integer setting for any user from the settings store, or through
// the reader a test installed.
using SettingReader = int (*)(const char* key, int defaultValue);
// Installs the reader (null: the settings store again); returns the one
// installed before.
SettingReader setSettingReader(SettingReader reader);
int readSetting(const char* key, int defaultValue);

// "nuvolink_log_trace_urb" non-zero: per-transfer trace lines are written.
// Read at the first call and kept for the process. This copy serves the
// translators and the host controller; stream contexts keep their own
// (streamTraceEnabled, read through streamTraceSwitch).
bool traceUrbEnabled();
// A level-7 line that traces one request: written only while URB tracing is
// on; its arguments are not evaluated otherwise.
#define NUVO_TRACE(...)                                                     \
  do {                                                                      \
    if (::nuvo::traceUrbEnabled()) ::nuvo::writeLog(::nuvo::kLogDebug, __VA_ARGS__); \
  } while (0)

// Tests and fuzz targets: 1 or 0 forces the switch on or off for the whole
// process, -1 gives it back to the setting.
void setTraceUrbOverride(int value);
bool streamTraceSwitch();
// Forgets both copies of the switch, so each reads the setting again at its
// next use (tests that turn tracing on give it back this way).
void forgetTraceSwitches();

// Start-up hooks: nothing to do, 0.
int initLibrary();
int initInstance();

}  // namespace nuvo
