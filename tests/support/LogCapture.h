// Test support: records the lines logged to one channel so tests can assert
// the system's own log texts. Writers live to the end of the process, so one
// capture per channel is made on first use; every capture is emptied before
// each test (the process-state keeper does it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Tools.h"

namespace nexalis::Testing {

class LogCapture : public Core::Logging::Writer {
 public:
  struct Line {
    int level;
    std::string name;    // the function field
    std::string thread;  // the logging thread's name
    std::string text;
    int64_t timeMs = 0;  // when it was logged, on the monotonic clock (Core::Tools::SteadyTime)
  };

  // The capture of a channel, whose level is raised to debug now (loggers
  // read their level when made, so get the capture before the code under
  // test runs; the keeper restores the level after the test).
  static LogCapture& Get(int channel = 0) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    LogCapture*& capture = registry.captures[channel];
    if (capture == nullptr) {
      capture = new LogCapture();
      Core::Logging::AddWriter(capture, channel);
    }
    if (Core::Logging::GetLevel(channel) < Core::Logging::kDebug) {
      Core::Logging::SetLevel(Core::Logging::kDebug, channel);
    }
    return *capture;
  }

  // Empties every capture made so far.
  static void ClearAll() {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto& [channel, capture] : registry.captures) capture->Clear();
  }

  void VLog(int level, const char* name, const char* format, va_list args) override {
    char buffer[Core::Logging::kLineBufferBytes];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, name ? name : "", Core::Tools::GetThreadName(), buffer, Core::Tools::SteadyTime()});
    changed_.notify_all();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Lines whose text contains the fragment.
  std::vector<Line> Find(const std::string& fragment) {
    std::vector<Line> found;
    for (const Line& line : Lines()) {
      if (line.text.find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The numbers that the lines containing the fragment give right after it
  // (the counts of Core::Logging::LogBurst, "<fragment><n> more ..."),
  // summed.
  size_t Summed(const std::string& fragment) {
    size_t sum = 0;
    for (const Line& line : Find(fragment)) {
      sum += std::strtoul(line.text.c_str() + line.text.find(fragment) + fragment.size(), nullptr, 10);
    }
    return sum;
  }

  // Whether a line's whole text is exactly `text`.
  bool Contains(const std::string& text) {
    for (const Line& line : Lines()) {
      if (line.text == text) return true;
    }
    return false;
  }

  // Waits until at least count lines contain the fragment.
  bool WaitFor(const std::string& fragment, size_t count = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      size_t n = 0;
      for (const Line& line : lines_) n += line.text.find(fragment) != std::string::npos;
      return n >= count;
    });
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::map<int, LogCapture*> captures;
  };
  static Registry& GetRegistry() {
    static auto* registry = new Registry();  // writers outlive every test
    return *registry;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
};

}  // namespace nexalis::Testing
