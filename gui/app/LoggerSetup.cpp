/*
 * Starts logging in a fixed order: limits are read from the defaults, sinks are attached, a
 * separator goes to both logs, and then the level subscription is made. The resolved folder
 * decides whether file logs exist, and both file logs share its path, the size limit and the
 * backup count. The returned structure carries the sinks and the subscription to the caller.
 */
#include "gui/app/LoggerSetup.h"

#include <chrono>
#include <filesystem>

#include "common/core/Logging.h"
#include "common/settings/Paths.h"
#include "gui/app/LogLevels.h"

namespace nexalis::gui {

namespace {

constexpr uint64_t kBytesPerKb = 1000;  // "logrotate_size_kb" counts 1000 bytes
constexpr double kSecondsPerHour = 3600;
// The control library's file limit when no size is configured: a writer
// limited to 0 bytes would roll at every line.
constexpr uint64_t kFallbackControlLogBytes = 10485760;

// An exception from the path lookup becomes an empty string, which makes the set-up skip both file
// logs instead of failing.
std::string UserLogDirectory() {
  try {
    return Settings::Paths::GetLogs(false);
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace

LoggerSetup SetupNexalisLogger(Defaults& defaults, DefaultsSignals& signals, const LoggerSetupOptions& options) {
  namespace Logging = Core::Logging;
  LoggerSetup setup;
  const int sizeKb = defaults.integerForKey("logrotate_size_kb");
  const double hours = defaults.doubleForKey("logrotate_time_h");
  const int backups = defaults.integerForKey("logrotate_backups");
  // A setting of 500 gives 500000 bytes; zero or a negative number gives 0, which the control
  // log's writer below replaces with its fallback.
  const uint64_t maxBytes = sizeKb > 0 ? static_cast<uint64_t>(sizeKb) * kBytesPerKb : 0;

  setup.systemLog = options.systemLog ? options.systemLog : std::make_shared<SystemLogSink>();
  AppLog::addSink(setup.systemLog);

  setup.logDirectory = options.logDirectory.empty() ? UserLogDirectory() : options.logDirectory;
  if (!setup.logDirectory.empty()) {
    RollingLogFile::Limits limits;
    limits.maxBytes = maxBytes;
    // The cast drops fractions of a second: 1.5 hours gives 5400 seconds, and zero or negative
    // hours give 0.
    limits.maxAge = std::chrono::seconds(hours > 0 ? static_cast<long long>(hours * kSecondsPerHour) : 0);
    limits.files = backups;
    setup.file = std::make_shared<RollingLogFile>(setup.logDirectory, kAppLogStem, kAppLogExtension, limits);
    AppLog::addSink(setup.file);
  }
  // Comes after the sinks are added, so that they are in place for the run's first line.
  AppLog::write(kAppLogInfo, "%s", kLogSeparator);

  if (options.attachControlLog && !setup.logDirectory.empty()) {
    // Owned by the logging registry to the end of the process.
    Logging::AddWriter(Logging::CreateRotatingFileWriter(setup.logDirectory, kControlLogStem, kControlLogExtension,
                                                         static_cast<int>(maxBytes > 0 ? maxBytes : kFallbackControlLogBytes),
                                                         backups),
                       kControlLogChannel);
  }
  Logging::SetLevel(Logging::kInfo, kControlLogChannel);
  {
    Logging::Logger logger("SetupNexalisLogger", kControlLogChannel);
    logger.Log(Logging::kInfo, "%s", kLogSeparator);
  }

  // The callback captures nothing, so it does not depend on this function's locals after the
  // return.
  setup.levelSubscription = signals.signalForKey("loglevel").subscribe([](const Json::Value& value) {
    // A value that is not a string counts as no name, so it is logged as "(null)" and sets the
    // "info" levels, 7 and 3.
    const std::optional<std::string> name = value.isString() ? std::optional<std::string>(value.asString())
                                                             : std::nullopt;
    // Written before the new mask is set, so the previous mask is still in force for this line.
    AppLog::write(kAppLogInfo, "log level changed to %s", name ? name->c_str() : "(null)");
    AppLog::setMask(AppLogMaskForLevel(name));
    Logging::SetLevel(ControlLogLevelForLevel(name), kControlLogChannel);
  });
  return setup;
}

}  // namespace nexalis::gui
