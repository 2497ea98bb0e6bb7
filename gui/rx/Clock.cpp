/*
 * Hands out the clock in use: a ScopedClock swaps its own into an atomic pointer and restores the
 * previous one at its end, so nested scopes must end in reverse order.
 */
#include "gui/rx/Clock.h"

#include <atomic>

namespace nexalis::gui::rx {

namespace {

class WallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& SystemClock() {
  static WallClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* clock = installed.load();
  return clock ? *clock : SystemClock();
}

ScopedClock::ScopedClock(Clock& clock) : previous_(installed.exchange(&clock)) {}

ScopedClock::~ScopedClock() { installed.store(previous_); }

}  // namespace nexalis::gui::rx
