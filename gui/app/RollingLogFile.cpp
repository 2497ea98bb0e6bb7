/*
 * Formats log lines and appends them to a live file that is rolled by size or age, with a second
 * sink that hands messages to syslog. write() is the way in: it builds the line, then under the
 * mutex opens the file on first use, rolls it if a limit is reached and appends. The open file,
 * its size and its birth time are shared by the private helpers, which expect the mutex to be
 * held. stamp() and parseStamp() are a pair, since the age of a file found on disk is read back
 * from its first line.
 */
#include "gui/app/RollingLogFile.h"

#include <syslog.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

namespace nexalis::gui {

namespace {

constexpr size_t kStampChars = 17;  // "yyMMdd.HHmmss.SSS"

}  // namespace

RollingLogFile::RollingLogFile(std::filesystem::path directory, std::string stem, std::string extension, Limits limits)
    : directory_(std::move(directory)), stem_(std::move(stem)), extension_(std::move(extension)), limits_(limits) {}

RollingLogFile::~RollingLogFile() {
  if (file_ != nullptr) fclose(file_);
}

std::filesystem::path RollingLogFile::livePath() const { return directory_ / (stem_ + extension_); }

std::filesystem::path RollingLogFile::rolledPath(int n) const {
  return directory_ / (stem_ + "." + std::to_string(n) + extension_);
}

std::string RollingLogFile::stamp(TimePoint when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  // The reentrant call matters because write() builds its stamp before taking the mutex.
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  snprintf(text, sizeof text, "%02d%02d%02d.%02d%02d%02d.%03d", local.tm_year % 100, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis < 0 ? 0 : millis));
  return text;
}

// Looks at the first 17 characters and ignores the rest, so openLocked can pass a whole log line.
std::optional<RollingLogFile::TimePoint> RollingLogFile::parseStamp(const std::string& text) {
  if (text.size() < kStampChars) return std::nullopt;
  for (size_t i = 0; i < kStampChars; ++i) {
    const bool dot = i == 6 || i == 13;
    if (dot ? text[i] != '.' : (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  auto number = [&](size_t at, size_t count) { return std::stoi(text.substr(at, count)); };
  struct tm local {};
  // tm_year counts from 1900, so "26" becomes 126, the year 2026.
  local.tm_year = 100 + number(0, 2);
  local.tm_mon = number(2, 2) - 1;
  local.tm_mday = number(4, 2);
  local.tm_hour = number(7, 2);
  local.tm_min = number(9, 2);
  local.tm_sec = number(11, 2);
  // Lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  // Checked before mktime, which would otherwise turn month 13 into January of the next year.
  // Second 60 is let through for leap seconds.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 60) {
    return std::nullopt;
  }
  const time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(number(14, 3));
}

void RollingLogFile::openLocked(TimePoint when) {
  opened_ = true;
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  const std::filesystem::path path = livePath();
  born_.reset();
  size_ = 0;
  {
    // Reads the first line before the file is opened for appending; a missing file leaves born_
    // empty.
    std::ifstream existing(path);
    std::string first;
    if (existing && std::getline(existing, first)) born_ = parseStamp(first);
  }
  file_ = fopen(path.c_str(), "a");
  if (file_ == nullptr) return;
  const long end = ftell(file_);
  size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  if (size_ == 0) born_.reset();
  if (size_ > 0 && !born_) born_ = when;  // a file of another format: its age starts now
}

void RollingLogFile::rollLocked(TimePoint when) {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
  const int files = limits_.files < 1 ? 1 : limits_.files;
  std::error_code error;
  if (files == 1) {
    std::filesystem::remove(livePath(), error);
  } else {
    std::filesystem::remove(rolledPath(files - 1), error);
    // Goes from the oldest down so that no rename lands on a file still to be moved. With files =
    // 4, number 3 is removed, 2 becomes 3, 1 becomes 2, and the live file then becomes 1.
    for (int n = files - 2; n >= 1; --n) {
      if (std::filesystem::exists(rolledPath(n), error)) std::filesystem::rename(rolledPath(n), rolledPath(n + 1), error);
    }
    std::filesystem::rename(livePath(), rolledPath(1), error);
  }
  openLocked(when);
}

void RollingLogFile::write(AppLogKind kind, TimePoint when, const std::string& message) {
  const std::string line = stamp(when) + " " + AppLog::kindName(kind) + "  " + message + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (!opened_) openLocked(when);
  // A line that exactly reaches the limit still fits: with maxBytes 100 and 60 bytes written, 40
  // more stay and 41 roll. An empty file is not rolled for size, so a line longer than the limit
  // is still written.
  const bool tooBig = limits_.maxBytes > 0 && size_ > 0 && size_ + line.size() > limits_.maxBytes;
  const bool tooOld = limits_.maxAge.count() > 0 && born_ && when - *born_ >= limits_.maxAge;
  if (tooBig || tooOld) rollLocked(when);
  if (file_ == nullptr) return;
  if (fwrite(line.data(), 1, line.size(), file_) != line.size()) return;
  fflush(file_);
  // The first line written to an empty file sets its age, matching the stamp a later run would
  // read.
  if (size_ == 0) born_ = when;
  size_ += line.size();
}

int SystemLogSink::priorityOf(AppLogKind kind) {
  switch (kind) {
    case kAppLogError:
      return LOG_ERR;
    case kAppLogWarning:
      return LOG_WARNING;
    case kAppLogInfo:
      return LOG_INFO;
    case kAppLogDebug:
    case kAppLogVerbose:
      return LOG_DEBUG;
  }
  return LOG_INFO;
}

void SystemLogSink::write(AppLogKind kind, std::chrono::system_clock::time_point, const std::string& message) {
  // The fixed "%s" keeps percent signs in a message from being taken as conversions.
  syslog(priorityOf(kind), "%s", message.c_str());
}

}  // namespace nexalis::gui
