// A wall clock that tests set and move.
#pragma once

#include <chrono>
#include <mutex>

#include "gui/rx/Clock.h"

namespace nexalis::gui::Testing {

// Keeps one settable time point behind a mutex, so code on another thread can read the clock while
// a test changes it; time stands still between calls to set() and advance().
class TestClock final : public rx::Clock {
 public:
  // Starts at 2026-01-01 00:00:00 UTC unless told otherwise.
  explicit TestClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)))
      : now_(start) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void set(std::chrono::system_clock::time_point time) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = time;
  }
  void advance(std::chrono::system_clock::duration by) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += by;
  }

 private:
  // Mutable because now() is const and still has to take the lock.
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

}  // namespace nexalis::gui::Testing
