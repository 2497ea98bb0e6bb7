// The application's logging set-up, once during launch after the user
// defaults are registered: the system-log and rolling-file sinks of the
// application's facility, the control library's log on channel 0 in the same
// folder, and the live "loglevel" default, which sets both levels on every
// change for the rest of the run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/app/AppLog.h"
#include "gui/app/Defaults.h"
#include "gui/app/DefaultsSignals.h"
#include "gui/app/RollingLogFile.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui {

struct LoggerSetupOptions {
  // The log folder; empty: the user's "~/Library/Logs/Tarvelon" under the
  // system root (none when it cannot be made: no file logs then).
  std::string logDirectory;
  // The system-log sink; null: syslog(3).
  std::shared_ptr<AppLog::Sink> systemLog;
  // Whether to attach the control library's rotating writer to channel 0
  // (the core runtime keeps a writer to the end of the process).
  bool attachControlLog = true;
};

struct LoggerSetup {
  std::shared_ptr<AppLog::Sink> systemLog;
  std::shared_ptr<RollingLogFile> file;
  std::string logDirectory;
  // The "loglevel" subscription; keep it for the run.
  rx::Disposable levelSubscription;
};

constexpr char kAppLogStem[] = "Tarvelon";
constexpr char kAppLogExtension[] = ".log";
constexpr char kControlLogStem[] = "us.velmaric.nexalis.ctrl";
constexpr char kControlLogExtension[] = ".log";
constexpr char kLogSeparator[] = "========== ---------- ==========";
constexpr int kControlLogChannel = 0;

// The limits are read from the defaults; "loglevel" through the signals.
LoggerSetup SetupNexalisLogger(Defaults& defaults, DefaultsSignals& signals, const LoggerSetupOptions& options = {});

}  // namespace nexalis::gui
