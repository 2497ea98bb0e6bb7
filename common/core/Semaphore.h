// Counting semaphore used by the work loops and by components that wait for
// a thread to start or finish. Timed waits run on the monotonic clock.
//
// Built on the C library's futex-backed semaphore: Signal costs one atomic
// operation, and one system call only when a thread sleeps in Wait. A waiter
// first spins briefly (see SpinMicros) so that a hand-off between two busy
// threads does not pay for a sleep and a wake-up. A waiter that returns may
// destroy the semaphore while the signalling thread is still in Signal.
#pragma once

#include <semaphore.h>

namespace nexalis::Core {

class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one to the count and wakes one waiter.
  void Signal();
  // Waits until the count is positive, then takes one.
  void Wait();
  // As Wait, giving up after the given milliseconds; a count that arrived by
  // the deadline is still taken. Wait(0) succeeds only when a count is there.
  bool Wait(long long milliseconds);
  int GetValue() const;

  // How long a waiter, or an idle work-loop worker, polls before it sleeps:
  // by default a few tens of microseconds on machines with four or more
  // processors and none on smaller ones, where the poller would take the
  // processor the signalling thread needs. Process-wide; tests change it.
  static int SpinMicros();
  static void SetSpinMicros(int micros);
  // Polls `ready` for up to SpinMicros, and never longer than limit_nanos
  // when that is positive; true once it returned true.
  template <class Ready>
  static bool Spin(Ready ready, long long limit_nanos = 0);

 private:
  // The clock when spinning is on, else 0.
  static long long SpinStartNanos();
  static long long NowNanos();
  static void Pause();

  mutable sem_t sem_;
};

template <class Ready>
bool Semaphore::Spin(Ready ready, long long limit_nanos) {
  if (ready()) return true;
  const long long start = SpinStartNanos();
  if (start == 0) return false;
  // Pure polling: yielding instead would hand a loaded processor to another
  // thread for a whole time slice, far longer than the sleep it saves.
  long long spin_nanos = SpinMicros() * 1000LL;
  if (limit_nanos > 0 && limit_nanos < spin_nanos) spin_nanos = limit_nanos;
  const long long deadline = start + spin_nanos;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      Pause();
      if (ready()) return true;
    }
    if (NowNanos() >= deadline) return false;
  }
}

}  // namespace nexalis::Core
