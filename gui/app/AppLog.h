// The application's own logging facility: a process-wide level mask (one bit
// per kind of line, 0 until the first "loglevel" is applied) and the sinks
// every written line goes to (the system log, the rolling file). The page,
// bridge and menu lines test the mask (log); the launch, page-switch,
// login-item and set-up lines are written whatever it says (write).
// Lines may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "gui/app/LogLevels.h"

namespace nexalis::gui {

class AppLog {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // One formatted message (no line end), its kind and when it was made.
    virtual void write(AppLogKind kind, std::chrono::system_clock::time_point when, const std::string& message) = 0;
  };

  static unsigned mask();
  static void setMask(unsigned mask);
  static bool enabled(AppLogKind kind) { return (mask() & kind) != 0; }

  // The facility keeps the sink until removeSink.
  static void addSink(std::shared_ptr<Sink> sink);
  static void removeSink(const Sink* sink);

  // Written when the mask has the kind's bit.
  static void log(AppLogKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Written whatever the mask says.
  static void write(AppLogKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The short name of a kind in file lines: "ERROR", "WARN", "INFO", "DEBUG", "VERBOSE".
  static const char* kindName(AppLogKind kind);
};

// Adds a sink for its lifetime and puts the mask back at the end (tests).
class ScopedAppLogSink {
 public:
  explicit ScopedAppLogSink(std::shared_ptr<AppLog::Sink> sink);
  ~ScopedAppLogSink();
  ScopedAppLogSink(const ScopedAppLogSink&) = delete;
  ScopedAppLogSink& operator=(const ScopedAppLogSink&) = delete;

 private:
  std::shared_ptr<AppLog::Sink> sink_;
  unsigned mask_;
};

}  // namespace nexalis::gui
