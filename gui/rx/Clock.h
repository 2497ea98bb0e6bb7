// The wall clock of the application's core, injectable so tests set the time
// (gui/testing/TestClock.h).
#pragma once

#include <chrono>

namespace nexalis::gui::rx {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's wall clock.
Clock& SystemClock();
// The installed clock, the system's when none is.
Clock& CurrentClock();

// Installs a clock for its lifetime, then puts back the one before it.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace nexalis::gui::rx
