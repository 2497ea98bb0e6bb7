// The application's rolling log file: lines stamped "yyMMdd.HHmmss.SSS"
// (local time); a new file when the next line would pass the size limit or
// when the current file is older than the age limit; at most `files` files
// kept (the live stem.ext and the rolled stem.1.ext, newest, ... ). A file
// left by an earlier run keeps its age: it is taken from the stamp of its
// first line. A file that cannot be opened drops lines (the application
// runs on without its log).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "gui/app/AppLog.h"

namespace nexalis::gui {

class RollingLogFile : public AppLog::Sink {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  struct Limits {
    uint64_t maxBytes = 0;         // 0: no size limit
    std::chrono::seconds maxAge{0};  // 0: no age limit
    int files = 1;                 // live file included; below 1 counts as 1
  };

  RollingLogFile(std::filesystem::path directory, std::string stem, std::string extension, Limits limits);
  ~RollingLogFile() override;
  RollingLogFile(const RollingLogFile&) = delete;
  RollingLogFile& operator=(const RollingLogFile&) = delete;

  void write(AppLogKind kind, TimePoint when, const std::string& message) override;

  std::filesystem::path livePath() const;
  // The n-th rolled file (1 newest).
  std::filesystem::path rolledPath(int n) const;

  // "yyMMdd.HHmmss.SSS" in local time, and back (nothing when it is not one).
  static std::string stamp(TimePoint when);
  static std::optional<TimePoint> parseStamp(const std::string& text);

 private:
  void openLocked(TimePoint when);
  void rollLocked(TimePoint when);

  const std::filesystem::path directory_;
  const std::string stem_;
  const std::string extension_;
  const Limits limits_;

  std::mutex mutex_;
  FILE* file_ = nullptr;
  uint64_t size_ = 0;
  std::optional<TimePoint> born_;  // stamp of the live file's first line
  bool opened_ = false;
};

// Lines to the system log (syslog(3), identity "Tarvelon").
class SystemLogSink : public AppLog::Sink {
 public:
  void write(AppLogKind kind, std::chrono::system_clock::time_point when, const std::string& message) override;
  static int priorityOf(AppLogKind kind);
};

}  // namespace nexalis::gui
