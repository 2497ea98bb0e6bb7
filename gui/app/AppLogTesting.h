// A sink that keeps every line written to the application's facility
// (tests).
#pragma once

#include <memory>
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

// Every line written to the application's facility from the first Get() on,
// with its kind; tests look for theirs and clear what they read.
class AppLogCapture {
 public:
  struct Line {
    AppLogKind kind;
    std::string text;
  };

  static AppLogCapture& Get() {
    static AppLogCapture* capture = [] {
      auto* made = new AppLogCapture();
      AppLog::addSink(made->sink_);
      return made;
    }();
    return *capture;
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->lines;
  }
  std::vector<Line> Find(const std::string& prefix) const {
    std::vector<Line> found;
    for (Line& line : Lines()) {
      if (line.text.rfind(prefix, 0) == 0) found.push_back(std::move(line));
    }
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink : AppLog::Sink {
    void write(AppLogKind kind, std::chrono::system_clock::time_point, const std::string& message) override {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back({kind, message});
    }
    std::mutex mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace nexalis::gui::Testing
