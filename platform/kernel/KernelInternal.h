// Internals shared by the kernel's own files (not for kernel extensions):
// timed waits that honour the virtual clock, the table of the threads the
// kernel made, and the event waits of kernel threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel/IOWorkLoop.h"
#include "platform/kernel/KernelTime.h"
#include "platform/kernel/OSObject.h"

namespace nxkernel {
class IOService;
}

namespace nxkernel::internal {

// Who waits with a time-out (see KernelTime.h): a caller waiting for another
// party ends at once under virtual time; a scheduled activity (a timer, a
// deadline block) waits until the virtual clock passes its deadline.
enum class WaitKind { kCaller, kScheduled };

// A scheduled wait under virtual time sleeps until a move of the virtual
// clock reaches its deadline: the move wakes it at once, so no sleeper polls.
// A wake-up can be missed only while another thread holds the sleeper's
// mutex; the fallback step bounds how late it then looks again.
struct ClockWait {
  std::mutex* mutex;
  std::condition_variable* cv;
  uint64_t deadline;
};
constexpr std::chrono::milliseconds kVirtualFallbackStep{20};
void ListClockWait(ClockWait* wait);
void UnlistClockWait(ClockWait* wait);
// Wakes the listed waits whose deadline the virtual clock has reached (all of
// them when `all`). The caller holds no mutex a listed wait sleeps with.
void WakeDueClockWaits(bool all = false);

// Notes a lock sleep of the thread that ran out under virtual time
// (KernelClock::Control::TimedOutLockSleeps).
void LogTimedOutLockSleep(uint64_t threadTid, uint64_t nanoseconds);

// Moves the virtual clock to at least `deadline` (no effect on real time);
// wakes nobody: the caller does that once it holds no sleeper's mutex.
void AdvanceVirtualTo(uint64_t deadline);

// now + interval without overflow (UINT64_MAX stays).
uint64_t DeadlineAfter(uint64_t intervalNs);

// Waits on `cv` (lock held) until `ready()` or the kernel clock reaches the
// absolute deadline (UINT64_MAX: no time-out). Answers ready().
template <class Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline, WaitKind kind,
               Ready ready) {
  for (;;) {
    if (ready()) return true;
    if (deadline == UINT64_MAX) {
      cv.wait(lock);
      continue;
    }
    const uint64_t now = mach_absolute_time();
    if (now >= deadline) return false;
    if (KernelClock::Control::IsVirtual()) {
      if (kind == WaitKind::kCaller) {
        AdvanceVirtualTo(deadline);
        lock.unlock();
        WakeDueClockWaits();
        lock.lock();
        continue;
      }
      ClockWait wait{lock.mutex(), &cv, deadline};
      ListClockWait(&wait);
      cv.wait_for(lock, kVirtualFallbackStep);
      UnlistClockWait(&wait);
    } else {
      cv.wait_for(lock, std::chrono::nanoseconds(deadline - now));
    }
  }
}

// Starts a thread the kernel knows of; its key, or 0 when no thread can be
// had. A thread that ends is joined by the next one to end (or by
// Kernel::Control::Quiesce). A work loop's thread is marked as such: it is
// waited for only once the loop lets it go (ReleaseLoopThread).
uint64_t SpawnThread(std::function<void()> body, bool workLoopThread = false);
// The next `count` starts fail once `after` more have started
// (Kernel::Control::FailThreadStarts).
void FailThreadStarts(unsigned count, unsigned after);
unsigned ThreadStartsToFail();
void ReleaseLoopThread(uint64_t threadKey);
// Joins the threads that ended; waits up to the bound (real time) for the
// others except live work loops'. True when none but those is left.
bool JoinThreads(uint64_t boundNs);
size_t UnjoinedThreads();

// Wait state of the calling thread, for kernel-thread style waits.
wait_result_t AssertWait(event_t event, uint64_t deadline, WaitKind kind);

// Registry upkeep for Kernel::Control::Reset.
// Stops every notifier from hearing more (their owners still remove them).
void UnlistAllNotifiers();
// Terminates the service and its clients without asking its own terminate.
void ForceTerminate(IOService* service);
// IOResources back to its first properties.
void ResetResources();
// Every service in the service plane below the root (retained), parents
// before children.
std::vector<IOService*> AllServicesRetained();
// The kernel's own classes (USB nubs) with the class factory.
void RegisterUsbClasses();
// Matches the personalities against one registered service.
void MatchPersonalities(IOService* provider, const std::vector<OSPtr<OSDictionary>>& personalities);
// Every module unloaded without terminating anything.
void UnloadAllModules();
// Waits for the device re-enumerations under way to end and refuses new
// ones, so that none makes nubs while the registry is being emptied.
void HoldUsbNubs();
// Forgets every USB nub (after the registry let go of them) and lets
// re-enumerations run again.
void ForgetUsbNubs();
// Empties the platform's table of interrupt controllers.
void ForgetInterruptControllers();

}  // namespace nxkernel::internal
