// A sink that keeps every line written to the application's facility
// (tests).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gui/app/AppLog.h"

namespace nexalis::gui::Testing {

class RecordingSink : public AppLog::Sink {
 public:
  void write(AppLogKind kind, std::chrono::system_clock::time_point, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::string(AppLog::kindName(kind)) + " " + message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& each : lines()) n += each == line ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace nexalis::gui::Testing
