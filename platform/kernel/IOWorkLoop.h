// Locks, work loops and their event sources, thread calls and kernel
// threads.
//
// Every thread made here (work loops, thread calls, kernel threads) is known
// to the kernel, so tests can join them all with Kernel::Control::Quiesce().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/KernelTask.h"
#include "platform/kernel/KernelTime.h"
#include "platform/kernel/OSObject.h"

// Kernel classes add init() overloads with arguments beside OSObject's
// init(), as the kernel's do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

namespace nxkernel {

using event_t = void*;
using wait_result_t = int;
using wait_interrupt_t = int;
using integer_t = int;

constexpr wait_result_t THREAD_WAITING = -1;
constexpr wait_result_t THREAD_AWAKENED = 0;
constexpr wait_result_t THREAD_TIMED_OUT = 1;
constexpr wait_result_t THREAD_INTERRUPTED = 2;
constexpr wait_result_t THREAD_RESTART = 3;

constexpr wait_interrupt_t THREAD_UNINT = 0;
constexpr wait_interrupt_t THREAD_INTERRUPTIBLE = 1;
constexpr wait_interrupt_t THREAD_ABORTSAFE = 2;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
constexpr kern_return_t KERN_NOT_WAITING = 24;

// ---- locks ----

// A plain mutex with sleep and wake-up on events (any pointer).
struct IOLock;
IOLock* IOLockAlloc();
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
bool IOLockTryLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
// Called with the lock held: releases it, waits for IOLockWakeup of the
// event, takes it again. THREAD_AWAKENED.
int IOLockSleep(IOLock* lock, event_t event, wait_interrupt_t interruptible);
// As IOLockSleep, ending at the absolute deadline: THREAD_TIMED_OUT.
int IOLockSleepDeadline(IOLock* lock, event_t event, uint64_t deadline, wait_interrupt_t interruptible);
// Wakes the sleepers on the event (the first one only with oneThread). The
// caller may or may not hold the lock.
void IOLockWakeup(IOLock* lock, event_t event, bool oneThread);

struct IORecursiveLock;
IORecursiveLock* IORecursiveLockAlloc();
void IORecursiveLockFree(IORecursiveLock* lock);
void IORecursiveLockLock(IORecursiveLock* lock);
void IORecursiveLockUnlock(IORecursiveLock* lock);
bool IORecursiveLockHaveLock(const IORecursiveLock* lock);

// ---- work loops ----

class IOWorkLoop;

// Something that runs actions on a work loop. Sources start enabled.
class IOEventSource : public OSObject {
  NX_KERNEL_CLASS(IOEventSource, OSObject)
 public:
  // The action's type depends on the source; stored as given.
  using Action = void (*)();
  virtual bool init(OSObject* owner, Action action = nullptr);
  virtual void enable();
  virtual void disable();
  bool isEnabled() const;
  IOWorkLoop* getWorkLoop() const;
  OSObject* getOwner() const { return owner_; }

 protected:
  friend class IOWorkLoop;
  // Set by addEventSource / removeEventSource (not retained).
  virtual void setWorkLoop(IOWorkLoop* workLoop);
  // Run by the loop's thread with the gate held; answers whether more work
  // may be ready. The base does nothing.
  virtual bool checkForWork();
  // The deadline of the source's next work (UINT64_MAX: none).
  virtual uint64_t nextDeadline() const;

  OSObject* owner_ = nullptr;
  Action action_ = nullptr;
  std::atomic<IOWorkLoop*> workLoop_{nullptr};
  std::atomic<bool> enabled_{true};
};

// A thread that runs its event sources' work, and a gate (a recursive
// lock) that callers close to run code excluded from that work.
class IOWorkLoop : public OSObject {
  NX_KERNEL_CLASS(IOWorkLoop, OSObject)
 public:
  using Action = IOReturn (*)(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);

  // A started work loop (own thread), or null.
  static IOWorkLoop* workLoop();
  bool init() override;

  // Retains the source and sets its loop; kIOReturnBadArgument for null,
  // kIOReturnError when it belongs to another loop.
  IOReturn addEventSource(IOEventSource* source);
  IOReturn removeEventSource(IOEventSource* source);

  // Whether the calling thread is the loop's thread.
  bool onThread() const;
  bool inGate() const;
  void closeGate();
  bool tryCloseGate();
  void openGate();
  // Runs the action on the caller's thread with the gate closed.
  IOReturn runAction(Action action, OSObject* target, void* arg0 = nullptr, void* arg1 = nullptr,
                     void* arg2 = nullptr, void* arg3 = nullptr);
  // Called with the gate closed: opens it fully, waits for wakeupGate of
  // the event (or the absolute deadline), closes it again as it was.
  // THREAD_AWAKENED or THREAD_TIMED_OUT.
  int sleepGate(event_t event, wait_interrupt_t interruptible);
  int sleepGate(event_t event, uint64_t deadline, wait_interrupt_t interruptible);
  void wakeupGate(event_t event, bool oneThread);
  // Asks the loop's thread to look at its sources again.
  void signalWorkAvailable();

 protected:
  void free() override;

 private:
  struct Impl;
  static void ThreadMain(Impl* impl);
  Impl* impl_ = nullptr;
};

// Runs actions with the work loop's gate closed, on the caller's thread.
class IOCommandGate : public IOEventSource {
  NX_KERNEL_CLASS(IOCommandGate, IOEventSource)
 public:
  using Action = IOReturn (*)(OSObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);

  static IOCommandGate* commandGate(OSObject* owner, Action action = nullptr);
  bool init(OSObject* owner, Action action);

  // The gate's own action with the arguments.
  IOReturn runCommand(void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr, void* arg3 = nullptr);
  // Closes the gate and runs the action. While the gate is disabled, a
  // caller other than the loop's thread waits until it is enabled.
  // kIOReturnBadArgument without an action, kIOReturnNotReady when the gate
  // is on no work loop.
  IOReturn runAction(Action action, void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                     void* arg3 = nullptr);
  // As runAction, but a disabled gate answers kIOReturnNotPermitted.
  IOReturn attemptAction(Action action, void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                         void* arg3 = nullptr);
  // Inside an action: sleep on the event with the gate open.
  IOReturn commandSleep(void* event, uint32_t interruptible = THREAD_ABORTSAFE);
  IOReturn commandSleep(void* event, uint64_t deadline, uint32_t interruptible);
  void commandWakeup(void* event, bool oneThread = false);
  void enable() override;
  void disable() override;

 private:
  Action gateAction_ = nullptr;
};

// A one-shot timer: its action runs on the loop's thread with the gate
// closed, when the timeout set last has passed and the source is enabled.
class IOTimerEventSource : public IOEventSource {
  NX_KERNEL_CLASS(IOTimerEventSource, IOEventSource)
 public:
  using Action = void (*)(OSObject* owner, IOTimerEventSource* sender);

  static IOTimerEventSource* timerEventSource(OSObject* owner, Action action = nullptr);
  bool init(OSObject* owner, Action action);

  // (Re)arms the timer from now; kIOReturnNoResources when it is on no loop.
  IOReturn setTimeoutMS(uint32_t milliseconds);
  IOReturn setTimeoutUS(uint32_t microseconds);
  IOReturn setTimeout(uint32_t interval, uint32_t scaleFactor);
  // Arms at an absolute deadline.
  IOReturn wakeAtTime(uint64_t deadline);
  void cancelTimeout();

 protected:
  bool checkForWork() override;
  uint64_t nextDeadline() const override;

 private:
  Action timerAction_ = nullptr;
  std::atomic<uint64_t> deadline_{UINT64_MAX};
};

// ---- thread calls ----

using thread_call_param_t = void*;
using thread_call_func_t = void (*)(thread_call_param_t param0, thread_call_param_t param1);
struct thread_call;
using thread_call_t = thread_call*;

thread_call_t thread_call_allocate(thread_call_func_t func, thread_call_param_t param0);
// Queues the call to run once on a kernel thread of its own; true when it
// was queued already (then nothing changes). When no thread can be had the
// call is not queued: thread_call_isactive answers false at once.
bool thread_call_enter(thread_call_t call);
bool thread_call_enter1(thread_call_t call, thread_call_param_t param1);
// Whether the call is queued or its function is running.
bool thread_call_isactive(thread_call_t call);
// Takes back a queued call that has not started; true when it did.
bool thread_call_cancel(thread_call_t call);
// Frees the call; it may be called from inside the call's own function. A
// queued call is not freed (false).
bool thread_call_free(thread_call_t call);

// ---- kernel threads ----

using thread_continue_t = void (*)(void* parameter, wait_result_t result);
constexpr thread_continue_t THREAD_CONTINUE_NULL = nullptr;

// Starts a kernel thread running continuation(parameter, THREAD_AWAKENED).
// *newThread receives a reference (thread_deallocate drops it). The priority
// is recorded only. KERN_RESOURCE_SHORTAGE (and *newThread null) when no
// thread can be had.
kern_return_t kernel_thread_start_priority(thread_continue_t continuation, void* parameter, integer_t priority,
                                           thread_t* newThread);
kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* newThread);
void thread_reference(thread_t thread);
void thread_deallocate(thread_t thread);
// The calling thread (its own thread object made on first use).
thread_t current_thread();
// Prepares the calling thread to wait on the event (or until the absolute
// deadline); thread_block then waits. A wake-up between the two is kept.
wait_result_t assert_wait(event_t event, wait_interrupt_t interruptible);
wait_result_t assert_wait_deadline(event_t event, wait_interrupt_t interruptible, uint64_t deadline);
// Waits as asserted (at once THREAD_AWAKENED when nothing is asserted). With
// a continuation, on a kernel thread made here, the thread's stack is given
// up and the continuation runs from its start with the wait result; it never
// returns here (the unwinding is by exception: code between the thread's
// start and thread_block must not swallow every exception). Without one,
// the wait result is returned.
wait_result_t thread_block(thread_continue_t continuation);
// Wakes every thread waiting on the event; KERN_NOT_WAITING when none.
kern_return_t thread_wakeup(event_t event);
kern_return_t thread_wakeup_one(event_t event);
// Only for the calling kernel thread: ends it (never returns).
// KERN_INVALID_ARGUMENT for any other thread.
kern_return_t thread_terminate(thread_t thread);

// Scheduling policies, recorded and otherwise ignored.
constexpr int THREAD_TIME_CONSTRAINT_POLICY = 2;
struct thread_time_constraint_policy {
  uint32_t period;
  uint32_t computation;
  uint32_t constraint;
  uint32_t preemptible;
};
kern_return_t thread_policy_set(thread_t thread, int flavor, const void* policyInfo, unsigned count);

}  // namespace nxkernel

#pragma GCC diagnostic pop
