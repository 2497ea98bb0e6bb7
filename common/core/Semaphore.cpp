/*
 * Wraps a POSIX semaphore so that a waiter polls with sem_trywait through Spin before it sleeps in
 * the kernel. The polling time is one process-wide atomic that each wait reads afresh; zero turns
 * polling off. The timed wait fixes its absolute deadline before it polls, so time spent polling
 * counts against the timeout.
 */
#include "common/core/Semaphore.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace nexalis::Core {

namespace {

constexpr int kDefaultSpinMicros = 20;  // us, on four or more processors
constexpr int kMinProcessorsToSpin = 4;

// hardware_concurrency may return 0 when the number is unknown, which also leaves polling off.
std::atomic<int> g_spin_micros{
    std::thread::hardware_concurrency() >= kMinProcessorsToSpin ? kDefaultSpinMicros : 0};

}  // namespace

Semaphore::Semaphore() { sem_init(&sem_, 0, 0); }
Semaphore::~Semaphore() { sem_destroy(&sem_); }

void Semaphore::Signal() { sem_post(&sem_); }

void Semaphore::Wait() {
  if (Spin([this] { return sem_trywait(&sem_) == 0; })) return;
  while (sem_wait(&sem_) != 0) {
    // EINTR: a signal handler ran; wait again.
  }
}

bool Semaphore::Wait(long long milliseconds) {
  if (sem_trywait(&sem_) == 0) return true;
  if (milliseconds <= 0) return false;
  // Longer waits are cut to about a century so the deadline cannot overflow.
  constexpr long long kMaxWaitMs = 100LL * 365 * 24 * 3600 * 1000;
  milliseconds = std::min(milliseconds, kMaxWaitMs);
  struct timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // sem_clockwait rejects a nanosecond part of a full second or more. 1500 ms from 10.7 s gives 11
  // s and 1200000000 ns, carried to 12.2 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // The cap keeps the product within long long; a poll it cuts short goes on to the sleep below.
  if (Spin([this] { return sem_trywait(&sem_) == 0; }, std::min(milliseconds, 1000000LL) * 1000000LL)) return true;
  for (;;) {
    if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno == EINTR) continue;
    // At the deadline a count that arrived meanwhile is still taken.
    return sem_trywait(&sem_) == 0;
  }
}

int Semaphore::GetValue() const {
  int value = 0;
  sem_getvalue(&sem_, &value);
  return std::max(value, 0);
}

int Semaphore::SpinMicros() { return g_spin_micros.load(std::memory_order_relaxed); }

void Semaphore::SetSpinMicros(int micros) { g_spin_micros.store(std::max(micros, 0), std::memory_order_relaxed); }

// Spin takes 0 as "do not poll" and skips its loop.
long long Semaphore::SpinStartNanos() { return SpinMicros() > 0 ? NowNanos() : 0; }

long long Semaphore::NowNanos() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Semaphore::Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace nexalis::Core
