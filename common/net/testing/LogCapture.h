// Test helper: records the lines logged on channel 0 so tests can assert the
// system's exact log texts. One writer for the process (writers are never
// removed); Clear between cases.
#pragma once

#include "common/core/Logging.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace nexalis::Testing {

class LogCapture : public Core::Logging::Writer {
 public:
  static LogCapture& Get() {
    static LogCapture* capture = [] {
      auto* writer = new LogCapture();
      Core::Logging::SetLevel(Core::Logging::kVerbose, 0);
      Core::Logging::AddWriter(writer, 0);
      return writer;
    }();
    return *capture;
  }

  void VLog(int, const char*, const char* format, va_list args) override {
    char line[4096];
    vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace nexalis::Testing
