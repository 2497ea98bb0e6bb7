// Test helper: collects the lines that reach channel 5 (the library's log).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "usb/nuvo/Log.h"

namespace nuvo::testing {

class LogCapture : public nexalis::Core::Logging::Writer {
 public:
  struct Line {
    int level;
    std::string text;
  };

  // One writer per process (writers are never removed); Clear() between cases.
  static LogCapture& Get() {
    static LogCapture* capture = [] {
      auto* made = new LogCapture();
      nexalis::Core::Logging::AddWriter(made, kLogChannel);
      return made;
    }();
    return *capture;
  }

  void VLog(int level, const char*, const char* format, va_list args) override {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back({level, text});
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

  bool Contains(const std::string& text) {
    for (const Line& line : Lines()) {
      if (line.text == text) return true;
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<Line> lines_;
};

}  // namespace nuvo::testing
