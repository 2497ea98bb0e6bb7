// Test support: steps this process's view of the wall clock (CLOCK_REALTIME,
// gettimeofday, time) without touching the machine's, so a test can show
// that code measures intervals on the monotonic clock: a stepped wall clock
// must change nothing it does. Programs that use it link nx_test_wallclock,
// which takes the place of the C library's wall-clock functions.
#pragma once

#include <cstdint>

namespace nexalis::Testing {

// Moves the wall clock by offset_ms (either way) for its lifetime.
class ScopedWallClockStep {
 public:
  explicit ScopedWallClockStep(int64_t offset_ms);
  ~ScopedWallClockStep();
  ScopedWallClockStep(const ScopedWallClockStep&) = delete;
  ScopedWallClockStep& operator=(const ScopedWallClockStep&) = delete;

 private:
  int64_t offset_ms_;
};

}  // namespace nexalis::Testing
