/*
 * Supplies kernel code with one nanosecond clock that runs either on the steady clock plus an
 * offset or on a counter moved by hand. mach_absolute_time() picks the source from a shared flag.
 * In virtual mode, sleeps, delays and Advance() add to the counter first and then wake the listed
 * waits whose deadline it has reached; waits enter and leave that list through the internal
 * functions. Two logs under a mutex of their own record virtual sleeps and timed-out lock sleeps.
 */
#include "platform/kernel/KernelTime.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/KernelInternal.h"

namespace nxkernel {

namespace {

struct ClockState {
  std::atomic<bool> isVirtual{false};
  std::atomic<uint64_t> virtualNow{0};
  // Added to the steady clock, so the clock never runs backwards when
  // virtual time ends ahead of real time.
  std::atomic<uint64_t> realOffset{0};
  std::mutex logMutex;
  std::vector<unsigned> sleepLog;
  std::vector<std::pair<uint64_t, unsigned>> lockSleepLog;  // thread_tid, ms
  // The scheduled waits sleeping on the virtual clock. Taken after a
  // sleeper's mutex, never before one: a waker only tries that mutex.
  std::mutex waitsMutex;
  std::vector<internal::ClockWait*> waits;
};

ClockState& Clock() {
  static ClockState* state = new ClockState;  // lives to the end of the process
  return *state;
}

uint64_t RealNow() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) +
         Clock().realOffset.load();
}

// Clamps instead of wrapping, so a huge interval gives a deadline far off rather than one in the
// past: UINT64_MAX - 5 plus 10 gives UINT64_MAX, not 4.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t mach_absolute_time() {
  ClockState& clock = Clock();
  return clock.isVirtual.load() ? clock.virtualNow.load() : RealNow();
}

void clock_get_uptime(uint64_t* result) {
  if (result) *result = mach_absolute_time();
}

void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result) {
  if (result) *result = nanoseconds;
}

void absolutetime_to_nanoseconds(uint64_t absolute, uint64_t* result) {
  if (result) *result = absolute;
}

void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scaleFactor, uint64_t* result) {
  // Widening before the multiplication matters: 5 units of kSecondScale are 5,000,000,000, more
  // than 32 bits hold. The product of two 32-bit values always fits in 64.
  if (result) *result = static_cast<uint64_t>(interval) * scaleFactor;
}

void clock_interval_to_deadline(uint32_t interval, uint32_t scaleFactor, uint64_t* result) {
  if (result) *result = SaturatingAdd(mach_absolute_time(), static_cast<uint64_t>(interval) * scaleFactor);
}

void IOSleep(unsigned milliseconds) {
  ClockState& clock = Clock();
  if (clock.isVirtual.load()) {
    {
      std::lock_guard lock(clock.logMutex);
      clock.sleepLog.push_back(milliseconds);
    }
    clock.virtualNow.fetch_add(static_cast<uint64_t>(milliseconds) * kMillisecondScale);
    internal::WakeDueClockWaits();
    // Gives threads just woken a chance to run, since no real time passes here.
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void IODelay(unsigned microseconds) {
  ClockState& clock = Clock();
  if (clock.isVirtual.load()) {
    clock.virtualNow.fetch_add(static_cast<uint64_t>(microseconds) * kMicrosecondScale);
    internal::WakeDueClockWaits();
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void KernelClock::Control::UseVirtualTime(bool on) {
  ClockState& clock = Clock();
  if (on == clock.isVirtual.load()) return;
  if (on) {
    // The start time is stored before the flag, so a reader that sees virtual time on cannot pick
    // up a stale counter.
    clock.virtualNow.store(RealNow());
    clock.isVirtual.store(true);
    return;
  }
  const uint64_t reached = clock.virtualNow.load();
  const uint64_t real = RealNow();
  // Only a lead of the virtual clock is carried over: reached 900 against real 600 raises the
  // offset by 300, so real time resumes at 900. This comes before the flag drops, or a reader
  // could see time step back.
  if (reached > real) clock.realOffset.fetch_add(reached - real);
  clock.isVirtual.store(false);
  internal::WakeDueClockWaits(true);  // they wait on the real clock from now
}

bool KernelClock::Control::IsVirtual() { return Clock().isVirtual.load(); }

void KernelClock::Control::Advance(uint64_t nanoseconds) {
  ClockState& clock = Clock();
  if (!clock.isVirtual.load()) return;
  clock.virtualNow.fetch_add(nanoseconds);
  internal::WakeDueClockWaits();
}

std::vector<unsigned> KernelClock::Control::SleepLog() {
  ClockState& clock = Clock();
  std::lock_guard lock(clock.logMutex);
  return clock.sleepLog;
}

std::vector<unsigned> KernelClock::Control::TimedOutLockSleeps(uint64_t threadTid) {
  ClockState& clock = Clock();
  std::lock_guard lock(clock.logMutex);
  std::vector<unsigned> sleeps;
  for (const auto& [tid, ms] : clock.lockSleepLog) {
    if (tid == threadTid) sleeps.push_back(ms);
  }
  return sleeps;
}

void KernelClock::Control::ClearSleepLog() {
  ClockState& clock = Clock();
  std::lock_guard lock(clock.logMutex);
  clock.sleepLog.clear();
  clock.lockSleepLog.clear();
}

namespace internal {

void LogTimedOutLockSleep(uint64_t threadTid, uint64_t nanoseconds) {
  ClockState& clock = Clock();
  std::lock_guard lock(clock.logMutex);
  // The division drops the fraction: 1,999,999 ns is logged as 1 ms.
  clock.lockSleepLog.emplace_back(threadTid, static_cast<unsigned>(nanoseconds / kMillisecondScale));
}

void AdvanceVirtualTo(uint64_t deadline) {
  std::atomic<uint64_t>& now = Clock().virtualNow;
  uint64_t seen = now.load();
  // A failed exchange reloads `seen`, so the loop ends as soon as any thread has brought the clock
  // to the deadline or past it; the clock is never moved back.
  while (seen < deadline && !now.compare_exchange_weak(seen, deadline)) {
  }
}

void ListClockWait(ClockWait* wait) {
  ClockState& clock = Clock();
  std::lock_guard lock(clock.waitsMutex);
  clock.waits.push_back(wait);
}

// The waker holds waitsMutex for its whole pass, so once this returns no waker still uses the
// pointer and the wait may be destroyed.
void UnlistClockWait(ClockWait* wait) {
  ClockState& clock = Clock();
  std::lock_guard lock(clock.waitsMutex);
  std::erase(clock.waits, wait);
}

void WakeDueClockWaits(bool all) {
  ClockState& clock = Clock();
  const uint64_t now = clock.virtualNow.load();
  std::lock_guard lock(clock.waitsMutex);
  for (ClockWait* wait : clock.waits) {
    if (!all && wait->deadline > now) continue;
    // Holding the sleeper's mutex for a moment means it is not between
    // reading the clock and sleeping, so the notification cannot fall into
    // that gap. Its holder may be waiting for waitsMutex: only try it.
    if (wait->mutex->try_lock()) wait->mutex->unlock();
    wait->cv->notify_all();
  }
}

uint64_t DeadlineAfter(uint64_t intervalNs) {
  if (intervalNs == UINT64_MAX) return UINT64_MAX;
  return SaturatingAdd(mach_absolute_time(), intervalNs);
}

}  // namespace internal

}  // namespace nxkernel
