// The kernel's clock: absolute time in nanoseconds (the time base is 1/1),
// sleeps and delays, and the conversions kernel code uses.
//
// Tests can switch the clock to virtual time. Then:
// - mach_absolute_time() reads the virtual clock, which moves only by
//   Advance(), IOSleep and IODelay;
// - IOSleep(ms) advances the virtual clock by ms at once and returns (the call
//   is logged, so a retry schedule can be checked without waiting); IODelay
//   advances it too, without a log entry;
// - a wait with a time-out for something another party does (a matching
//   service, a quiet service, a lock or gate event) that is not satisfied at
//   once ends at once as timed out and moves the virtual clock to its
//   deadline;
// - timers of work loops and deadline blocks of kernel threads fire only
//   when Advance() moves the clock past their deadline.
#pragma once

#include <cstdint>
#include <vector>

namespace nxkernel {

constexpr uint32_t kNanosecondScale = 1;
constexpr uint32_t kMicrosecondScale = 1000;
constexpr uint32_t kMillisecondScale = 1000 * 1000;
constexpr uint32_t kSecondScale = 1000 * 1000 * 1000;

// Nanoseconds on the monotonic clock (or the virtual clock).
uint64_t mach_absolute_time();
void clock_get_uptime(uint64_t* result);
void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result);
void absolutetime_to_nanoseconds(uint64_t absolute, uint64_t* result);
// Deadline = now + interval x scale (nanoseconds per unit).
void clock_interval_to_deadline(uint32_t interval, uint32_t scaleFactor, uint64_t* result);
void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scaleFactor, uint64_t* result);

void IOSleep(unsigned milliseconds);
void IODelay(unsigned microseconds);

class KernelClock {
 public:
  class Control {
   public:
    // On: the virtual clock starts at the real clock's present reading.
    // Off: back to the real clock; the sleep log is kept until cleared.
    static void UseVirtualTime(bool on);
    static bool IsVirtual();
    // Moves the virtual clock forward (no effect on the real clock).
    static void Advance(uint64_t nanoseconds);
    // The IOSleep calls made while virtual, in milliseconds, in order.
    static std::vector<unsigned> SleepLog();
    // The lock sleeps with a deadline (IOLockSleepDeadline) that ran out
    // while virtual, on the thread with this thread_tid, in milliseconds
    // from the sleep to its deadline, in order: a retry schedule that waits
    // for an event rather than sleeping can be checked too.
    static std::vector<unsigned> TimedOutLockSleeps(uint64_t threadTid);
    // Clears both logs.
    static void ClearSleepLog();
  };
};

}  // namespace nxkernel
