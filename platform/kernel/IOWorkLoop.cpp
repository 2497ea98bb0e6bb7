/*
 * Provides kernel threads, event waits, locks, work loops, command gates, timers and thread calls
 * on top of the C++ standard library. Threads started through SpawnThread are kept in one table
 * until they are joined. All event waits share a second table: a thread asserts its wait there
 * first, then gives up its lock or gate and blocks, so a wake-up in between is not lost. A work
 * loop runs its sources on its own thread with the gate closed, and commands from other threads
 * take the same gate, so the two do not overlap.
 */
#include "platform/kernel/IOWorkLoop.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/kernel/KernelInternal.h"

namespace nxkernel {

// The kernel's thread object. `record` comes first so that code writing
// private words at small offsets of the thread writes into it.
struct thread {
  uint8_t record[kThreadRecordBytes] = {};
  uint64_t tid = 0;
  // Starts with the creator's reference; kernel_thread_start_priority raises it to 2 when its
  // caller wants the thread as well.
  std::atomic<int> refs{1};
  bool kernelThread = false;
  thread_continue_t continuation = nullptr;
  void* parameter = nullptr;
  integer_t priority = 0;
  thread_time_constraint_policy policy{};
  // Wait state, guarded by the wait table's mutex.
  std::condition_variable cv;
  event_t event = nullptr;
  // True from AssertWait until thread_block has consumed the wait.
  bool asserted = false;
  // Set by Wakeup. Being a flag, it keeps a wake-up that arrives before thread_block begins to
  // wait.
  bool woken = false;
  uint64_t deadline = UINT64_MAX;
  internal::WaitKind kind = internal::WaitKind::kCaller;
  wait_result_t result = THREAD_AWAKENED;
};

namespace {

// Ids begin at 1, so 0 stays free for thread_tid's answer to a null thread.
std::atomic<uint64_t> nextTid{1};

// Unwinds a kernel thread back to its start, to run a continuation there.
struct ContinuationJump {
  thread_continue_t continuation;
  wait_result_t result;
};
// Unwinds a kernel thread to its end.
struct ThreadExit {};

// Threads with an asserted wait on a non-null event. The entries own nothing: thread_deallocate
// takes a thread's entry out before it deletes the thread.
struct WaitTable {
  std::mutex mutex;
  std::multimap<event_t, thread*> waiters;
};

WaitTable& Waits() {
  static WaitTable* table = new WaitTable;  // lives to the end of the process
  return *table;
}

// The caller holds table.mutex. Nothing happens when the entry is already gone, as after a
// wake-up.
void RemoveWaiterLocked(WaitTable& table, thread* th) {
  auto range = table.waiters.equal_range(th->event);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == th) {
      table.waiters.erase(it);
      return;
    }
  }
}

// Marks waiters as woken and takes them out of the table, either all of them or the one that
// asserted first. Because the entry goes at once, two one-thread wake-ups for waiters A and B
// reach A and then B, even if A has not run yet. With no waiter entered the wake-up is not
// remembered, and KERN_NOT_WAITING says so.
kern_return_t Wakeup(event_t event, bool oneThread) {
  WaitTable& table = Waits();
  std::lock_guard lock(table.mutex);
  auto range = table.waiters.equal_range(event);
  if (range.first == range.second) return KERN_NOT_WAITING;
  for (auto it = range.first; it != range.second;) {
    thread* th = it->second;
    th->woken = true;
    th->result = THREAD_AWAKENED;
    th->cv.notify_all();
    it = table.waiters.erase(it);
    if (oneThread) break;
  }
  return KERN_SUCCESS;
}

thread_local thread* currentThread = nullptr;

// Owns the thread object of a thread the kernel did not make.
struct ForeignThreadHolder {
  thread* th = nullptr;
  ~ForeignThreadHolder() {
    if (th) thread_deallocate(th);
  }
};
thread_local ForeignThreadHolder foreignThread;

// ---- the table of threads the kernel made ----

struct Tracked {
  uint64_t key = 0;
  std::thread thread;
  // Set by EndTracked once the body has returned; a join then takes no longer than the thread's
  // last steps.
  bool done = false;
  // True for a work loop's thread until the loop is freed. JoinThreads does not wait for such a
  // thread.
  bool loopHeld = false;
};

struct ThreadTable {
  std::mutex mutex;
  std::condition_variable changed;
  // Shared pointers let an entry leave the list under the mutex and still live until it has been
  // joined outside it.
  std::list<std::shared_ptr<Tracked>> threads;
  uint64_t nextKey = 1;
  // Thread starts still to fail, once failAfter more have started
  // (Kernel::Control::FailThreadStarts).
  unsigned failStarts = 0;
  unsigned failAfter = 0;
};

ThreadTable& Threads() {
  static ThreadTable* table = new ThreadTable;  // lives to the end of the process
  return *table;
}

// The end of a thread the kernel made: it counts as done, and it joins the
// threads that were done before it, so that no ended thread waits for a
// Quiesce (which may never come in the daemon) to give back its stack. A
// thread joins only those done before it, so no two wait for each other;
// the last one to end waits for the next, or for Quiesce.
void EndTracked(Tracked* self) {
  ThreadTable& table = Threads();
  std::vector<std::shared_ptr<Tracked>> ended;
  {
    std::lock_guard lock(table.mutex);
    for (auto it = table.threads.begin(); it != table.threads.end();) {
      if ((*it)->done && it->get() != self) {
        ended.push_back(*it);
        it = table.threads.erase(it);
      } else {
        ++it;
      }
    }
    // Once the mutex is free, another thread may take this entry out and join it, so self is not
    // touched below.
    self->done = true;
  }
  table.changed.notify_all();
  // Joined without the table's mutex, since a thread marked as done may still be busy joining
  // others.
  for (auto& tracked : ended) tracked->thread.join();
}

// Runs the thread's function and then each continuation it blocks with, all from this one frame.
// thread_block throws a ContinuationJump, the handler swaps in the new function and wait result,
// and the loop calls it, so the stack does not grow from one continuation to the next. A plain
// return or ThreadExit ends the loop.
void RunKernelThread(thread* th) {
  currentThread = th;
  thread_continue_t continuation = th->continuation;
  wait_result_t result = THREAD_AWAKENED;
  for (;;) {
    try {
      continuation(th->parameter, result);
      break;
    } catch (const ContinuationJump& jump) {
      continuation = jump.continuation;
      result = jump.result;
    } catch (const ThreadExit&) {
      break;
    }
  }
  currentThread = nullptr;
  // Gives back the running thread's own reference; the creator may still hold another.
  thread_deallocate(th);
}

}  // namespace

namespace internal {

// Starts body on a tracked thread and returns its key, or 0 when no thread could be started. The
// mutex stays held across the start, so even a body that returns at once waits in EndTracked until
// its entry is listed.
uint64_t SpawnThread(std::function<void()> body, bool workLoopThread) {
  ThreadTable& table = Threads();
  auto tracked = std::make_shared<Tracked>();
  std::lock_guard lock(table.mutex);
  Tracked* raw = tracked.get();
  try {
    // With failStarts 2 and failAfter 1, the first start succeeds, the next two throw, and the
    // fourth succeeds again.
    if (table.failStarts != 0 && table.failAfter != 0) {
      --table.failAfter;
    } else if (table.failStarts != 0) {
      --table.failStarts;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The raw pointer is enough: an entry leaves the list only to be joined, and whoever removes
    // it holds it until the join returns.
    tracked->thread = std::thread([raw, body = std::move(body)] {
      body();
      EndTracked(raw);
    });
  } catch (const std::system_error&) {
    return 0;  // no thread to be had: the caller answers with an error
  }
  tracked->key = table.nextKey++;
  tracked->loopHeld = workLoopThread;
  table.threads.push_back(tracked);
  return tracked->key;
}

void FailThreadStarts(unsigned count, unsigned after) {
  ThreadTable& table = Threads();
  std::lock_guard lock(table.mutex);
  table.failStarts = count;
  table.failAfter = count != 0 ? after : 0;
}

unsigned ThreadStartsToFail() {
  ThreadTable& table = Threads();
  std::lock_guard lock(table.mutex);
  return table.failStarts;
}

// Called as a loop is freed, so that JoinThreads counts its thread from now on. The notification
// makes a JoinThreads that already waits look at the table again.
void ReleaseLoopThread(uint64_t threadKey) {
  ThreadTable& table = Threads();
  {
    std::lock_guard lock(table.mutex);
    for (auto& tracked : table.threads)
      if (tracked->key == threadKey) tracked->loopHeld = false;
  }
  table.changed.notify_all();
}

// Joins finished threads until none is left to wait for, or returns false when the bound passes
// during a wait. Each round collects entries under the mutex, joins them outside it and looks
// again, because a thread may have started others before it ended. Threads of living work loops
// are left alone, so true does not mean that the table is empty.
bool JoinThreads(uint64_t boundNs) {
  ThreadTable& table = Threads();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(boundNs);
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::shared_ptr<Tracked>> finished;
    bool waiting = false;
    {
      std::unique_lock lock(table.mutex);
      for (auto it = table.threads.begin(); it != table.threads.end();) {
        // A thread cannot join itself, so a caller that is in the table passes over its own entry.
        if ((*it)->thread.get_id() == self) {
          ++it;
          continue;
        }
        if ((*it)->done) {
          finished.push_back(*it);
          it = table.threads.erase(it);
          continue;
        }
        if (!(*it)->loopHeld) waiting = true;
        ++it;
      }
      if (finished.empty() && waiting) {
        if (table.changed.wait_until(lock, deadline) == std::cv_status::timeout) return false;
        continue;
      }
    }
    for (auto& tracked : finished) tracked->thread.join();
    // With nothing finished, waiting is false here, since the branch above handled the other case;
    // the answer is then true.
    if (finished.empty()) return !waiting;
  }
}

size_t UnjoinedThreads() {
  ThreadTable& table = Threads();
  std::lock_guard lock(table.mutex);
  return table.threads.size();
}

// First half of a wait: records the event and resets the calling thread's wait state; thread_block
// does the waiting. IOLockSleep and sleepGate call this while they still hold their lock or gate,
// so a waker that gets in right after them finds the entry.
wait_result_t AssertWait(event_t event, uint64_t deadline, WaitKind kind) {
  thread* th = current_thread();
  WaitTable& table = Waits();
  std::lock_guard lock(table.mutex);
  // A thread has one asserted wait at a time, and a new one replaces it. This must come before
  // th->event changes, because the old entry is looked up by it.
  if (th->asserted) RemoveWaiterLocked(table, th);
  th->event = event;
  th->asserted = true;
  th->woken = false;
  th->deadline = deadline;
  th->kind = kind;
  th->result = THREAD_WAITING;
  // A wait on a null event gets no entry, so no wake-up can find it.
  if (event) table.waiters.emplace(event, th);
  return THREAD_WAITING;
}

}  // namespace internal

// ---- threads ----

thread_t current_thread() {
  if (currentThread) return currentThread;
  if (!foreignThread.th) {
    // Threads not started by kernel_thread_start, a work loop's among them, get their object on
    // first use. foreignThread owns it and drops it when the thread ends.
    foreignThread.th = new thread;
    foreignThread.th->tid = nextTid++;
  }
  currentThread = foreignThread.th;
  return currentThread;
}

uint64_t thread_tid(thread_t th) { return th ? th->tid : 0; }

void thread_reference(thread_t th) {
  if (th) th->refs.fetch_add(1);
}

void thread_deallocate(thread_t th) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  if (!th || th->refs.fetch_sub(1) != 1) return;
  {
    // A thread that ended between assert_wait and thread_block leaves no
    // waiter behind for a later wake-up to touch.
    WaitTable& table = Waits();
    std::lock_guard lock(table.mutex);
    if (th->asserted) RemoveWaiterLocked(table, th);
  }
  delete th;
}

kern_return_t kernel_thread_start_priority(thread_continue_t continuation, void* parameter, integer_t priority,
                                           thread_t* newThread) {
  if (!continuation) return KERN_INVALID_ARGUMENT;
  auto* th = new thread;
  th->tid = nextTid++;
  th->kernelThread = true;
  th->continuation = continuation;
  th->parameter = parameter;
  th->priority = priority;
  // One reference belongs to the running thread, the other to the caller if it asked for the
  // thread. Set before the start, because the new thread may end and drop its own before
  // SpawnThread returns.
  th->refs.store(newThread ? 2 : 1);
  if (internal::SpawnThread([th] { RunKernelThread(th); }) == 0) {
    // Nothing ran, so no one else has the object and the reference count does not matter.
    delete th;
    if (newThread) *newThread = nullptr;
    return KERN_RESOURCE_SHORTAGE;
  }
  // The new thread may already be running, or have ended, when the caller's pointer is stored.
  if (newThread) *newThread = th;
  return KERN_SUCCESS;
}

kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* newThread) {
  return kernel_thread_start_priority(continuation, parameter, 0, newThread);
}

wait_result_t assert_wait(event_t event, wait_interrupt_t) {
  return internal::AssertWait(event, UINT64_MAX, internal::WaitKind::kScheduled);
}

wait_result_t assert_wait_deadline(event_t event, wait_interrupt_t, uint64_t deadline) {
  return internal::AssertWait(event, deadline, internal::WaitKind::kScheduled);
}

// Second half of a wait: sleeps until woken or past the deadline, then clears the assertion.
// Without an asserted wait it does not sleep and reports THREAD_AWAKENED. Given a continuation, a
// kernel thread does not return from here: the exception unwinds it to RunKernelThread, running
// destructors on the way, and a catch-all in between would stop it. On other threads the
// continuation is simply called.
wait_result_t thread_block(thread_continue_t continuation) {
  thread* th = current_thread();
  wait_result_t result = THREAD_AWAKENED;
  {
    WaitTable& table = Waits();
    std::unique_lock lock(table.mutex);
    if (th->asserted) {
      const bool woken = internal::WaitUntil(lock, th->cv, th->deadline, th->kind, [th] { return th->woken; });
      if (woken) {
        result = th->result;
      } else {
        // Wakeup removes the entries it wakes, but after a timeout the entry is still there and
        // has to go before the mutex is released.
        RemoveWaiterLocked(table, th);
        result = THREAD_TIMED_OUT;
      }
      th->asserted = false;
      th->woken = false;
    }
  }
  if (continuation) {
    if (th->kernelThread) throw ContinuationJump{continuation, result};
    continuation(th->parameter, result);
  }
  return result;
}

kern_return_t thread_wakeup(event_t event) { return Wakeup(event, false); }

kern_return_t thread_wakeup_one(event_t event) { return Wakeup(event, true); }

// A kernel thread can end only itself, so this returns only to report an error. On success
// ThreadExit unwinds to RunKernelThread.
kern_return_t thread_terminate(thread_t th) {
  if (!th || th != currentThread || !th->kernelThread) return KERN_INVALID_ARGUMENT;
  throw ThreadExit{};
}

kern_return_t thread_policy_set(thread_t th, int flavor, const void* policyInfo, unsigned) {
  if (!th || !policyInfo) return KERN_INVALID_ARGUMENT;
  if (flavor == THREAD_TIME_CONSTRAINT_POLICY)
    th->policy = *static_cast<const thread_time_constraint_policy*>(policyInfo);
  return KERN_SUCCESS;
}

// ---- locks ----

struct IOLock {
  std::mutex mutex;
};

IOLock* IOLockAlloc() { return new IOLock; }
void IOLockFree(IOLock* lock) { delete lock; }
void IOLockLock(IOLock* lock) { lock->mutex.lock(); }
bool IOLockTryLock(IOLock* lock) { return lock->mutex.try_lock(); }
void IOLockUnlock(IOLock* lock) { lock->mutex.unlock(); }

// The caller holds the lock, and holds it again on return whatever the result. Asserting before
// the unlock is essential: a waker that takes the lock straight afterwards must already find this
// waiter.
int IOLockSleep(IOLock* lock, event_t event, wait_interrupt_t) {
  internal::AssertWait(event, UINT64_MAX, internal::WaitKind::kCaller);
  lock->mutex.unlock();
  const wait_result_t result = thread_block(THREAD_CONTINUE_NULL);
  lock->mutex.lock();
  return result;
}

int IOLockSleepDeadline(IOLock* lock, event_t event, uint64_t deadline, wait_interrupt_t) {
  const bool virtualTime = KernelClock::Control::IsVirtual();
  const uint64_t start = mach_absolute_time();
  internal::AssertWait(event, deadline, internal::WaitKind::kCaller);
  lock->mutex.unlock();
  const wait_result_t result = thread_block(THREAD_CONTINUE_NULL);
  lock->mutex.lock();
  // The log gets the length of the sleep asked for, such as 500 for a start of 1000 and a deadline
  // of 1500. The comparison keeps the unsigned subtraction from wrapping when the deadline had
  // already passed.
  if (virtualTime && result == THREAD_TIMED_OUT && deadline > start) {
    internal::LogTimedOutLockSleep(thread_tid(current_thread()), deadline - start);
  }
  return result;
}

void IOLockWakeup(IOLock*, event_t event, bool oneThread) { Wakeup(event, oneThread); }

struct IORecursiveLock {
  std::recursive_mutex mutex;
  // Atomic, so that IORecursiveLockHaveLock can ask without taking the mutex. depth is touched
  // only by the holder.
  std::atomic<std::thread::id> owner{};
  int depth = 0;
};

IORecursiveLock* IORecursiveLockAlloc() { return new IORecursiveLock; }
void IORecursiveLockFree(IORecursiveLock* lock) { delete lock; }

void IORecursiveLockLock(IORecursiveLock* lock) {
  lock->mutex.lock();
  lock->owner.store(std::this_thread::get_id());
  ++lock->depth;
}

void IORecursiveLockUnlock(IORecursiveLock* lock) {
  // Cleared while the mutex is still held; after the unlock it could wipe out the id of the next
  // holder.
  if (--lock->depth == 0) lock->owner.store(std::thread::id());
  lock->mutex.unlock();
}

bool IORecursiveLockHaveLock(const IORecursiveLock* lock) {
  return lock->owner.load() == std::this_thread::get_id();
}

// ---- event sources ----

bool IOEventSource::init(OSObject* owner, Action action) {
  owner_ = owner;
  action_ = action;
  return OSObject::init();
}

// The signal makes the loop look at work that came up while the source was disabled.
void IOEventSource::enable() {
  enabled_.store(true);
  if (IOWorkLoop* loop = workLoop_.load()) loop->signalWorkAvailable();
}

// Only sets the flag: a checkForWork already under way runs on.
void IOEventSource::disable() { enabled_.store(false); }

bool IOEventSource::isEnabled() const { return enabled_.load(); }

IOWorkLoop* IOEventSource::getWorkLoop() const { return workLoop_.load(); }

void IOEventSource::setWorkLoop(IOWorkLoop* workLoop) { workLoop_.store(workLoop); }

bool IOEventSource::checkForWork() { return false; }

uint64_t IOEventSource::nextDeadline() const { return UINT64_MAX; }

// ---- work loops ----

struct IOWorkLoop::Impl {
  // The gate: a recursive lock that can be given up whole while sleeping.
  std::mutex gateMutex;
  std::condition_variable gateFree;
  std::thread::id owner;
  int depth = 0;

  std::mutex workMutex;
  std::condition_variable workChanged;
  bool workSignal = false;
  bool exit = false;
  bool ended = false;
  // Set when free() runs on the loop's own thread, which cannot wait for itself; ThreadMain then
  // deletes the Impl.
  bool deleteOnExit = false;
  std::thread::id loopThread;
  uint64_t threadKey = 0;

  std::mutex sourcesMutex;
  std::vector<IOEventSource*> sources;  // retained

  // The owner may close again without waiting, and each close needs its own Open: after two closes
  // the first Open leaves the gate shut.
  void Close() {
    std::unique_lock lock(gateMutex);
    const auto self = std::this_thread::get_id();
    gateFree.wait(lock, [&] { return depth == 0 || owner == self; });
    owner = self;
    ++depth;
  }
  bool TryClose() {
    std::lock_guard lock(gateMutex);
    const auto self = std::this_thread::get_id();
    if (depth != 0 && owner != self) return false;
    owner = self;
    ++depth;
    return true;
  }
  void Open() {
    std::lock_guard lock(gateMutex);
    // An Open from a thread that does not hold the gate is ignored.
    if (depth == 0 || owner != std::this_thread::get_id()) return;
    if (--depth == 0) {
      owner = std::thread::id();
      gateFree.notify_all();
    }
  }
  bool Held() {
    std::lock_guard lock(gateMutex);
    return depth > 0 && owner == std::this_thread::get_id();
  }
};

IOWorkLoop* IOWorkLoop::workLoop() {
  auto* loop = new IOWorkLoop;
  if (!loop->init()) {
    loop->release();
    return nullptr;
  }
  return loop;
}

bool IOWorkLoop::init() {
  if (!super::init() || impl_) return false;
  // The thread is given the Impl and not the loop, because it may outlive the loop object.
  impl_ = new Impl;
  Impl* impl = impl_;
  impl_->threadKey = internal::SpawnThread([impl] { ThreadMain(impl); }, true);
  if (impl_->threadKey == 0) {
    // No thread for the loop: no loop.
    delete std::exchange(impl_, nullptr);
    return false;
  }
  return true;
}

// The body of the loop's thread. Each round copies the list of sources, runs their work with the
// gate closed until none reports more, and then sleeps until the earliest deadline or a signal.
void IOWorkLoop::ThreadMain(Impl* impl) {
  {
    std::lock_guard lock(impl->workMutex);
    impl->loopThread = std::this_thread::get_id();
  }
  for (;;) {
    // The copy holds references, so a source is not deleted while its work runs, and sourcesMutex
    // is free for work that adds or removes sources.
    std::vector<OSPtr<IOEventSource>> sources;
    {
      std::lock_guard lock(impl->sourcesMutex);
      for (IOEventSource* source : impl->sources) sources.push_back(OSPtr<IOEventSource>::retain(source));
    }
    uint64_t next = UINT64_MAX;
    impl->Close();
    for (bool more = true; more;) {
      more = false;
      // checkForWork stands to the left of ||, so an enabled source gets its turn even when an
      // earlier one already reported more.
      for (auto& source : sources)
        if (source->isEnabled()) more = source->checkForWork() || more;
      // Tested after each pass, so a source that keeps reporting work cannot hold off the end of
      // the loop.
      std::lock_guard lock(impl->workMutex);
      if (impl->exit) break;
    }
    // Read only after the work is done, since the work may have set new timeouts. Deadlines of 500
    // and 300 give 300.
    for (auto& source : sources)
      if (source->isEnabled()) next = std::min(next, source->nextDeadline());
    impl->Open();
    // Dropped before the sleep, so that an idle loop does not keep removed sources alive.
    sources.clear();
    std::unique_lock lock(impl->workMutex);
    internal::WaitUntil(lock, impl->workChanged, next, internal::WaitKind::kScheduled,
                        [impl] { return impl->workSignal || impl->exit; });
    // Cleared after the wait and not before it: a signal sent during the pass is still set when
    // the wait begins, and leads to another pass.
    impl->workSignal = false;
    if (impl->exit) break;
  }
  bool deleteImpl = false;
  {
    std::lock_guard lock(impl->workMutex);
    impl->ended = true;
    deleteImpl = impl->deleteOnExit;
  }
  impl->workChanged.notify_all();
  if (deleteImpl) delete impl;
}

// Detaches the sources and then ends the thread. Called from another thread, it waits for
// ThreadMain to finish and deletes the Impl; called from the loop's own thread, it leaves that to
// ThreadMain, since waiting would never end.
void IOWorkLoop::free() {
  if (impl_) {
    std::vector<IOEventSource*> sources;
    {
      std::lock_guard lock(impl_->sourcesMutex);
      sources.swap(impl_->sources);
    }
    for (IOEventSource* source : sources) {
      source->setWorkLoop(nullptr);
      source->release();
    }
    // Asked before workMutex is taken below, because onThread locks that same mutex.
    const bool onLoopThread = onThread();
    std::unique_lock lock(impl_->workMutex);
    impl_->exit = true;
    impl_->workChanged.notify_all();
    internal::ReleaseLoopThread(impl_->threadKey);
    if (onLoopThread) {
      impl_->deleteOnExit = true;
    } else {
      impl_->workChanged.wait(lock, [this] { return impl_->ended; });
      // The lock has to let go of the mutex before the mutex is deleted with the Impl.
      lock.unlock();
      delete impl_;
    }
    impl_ = nullptr;
  }
  super::free();
}

IOReturn IOWorkLoop::addEventSource(IOEventSource* source) {
  if (!source || !impl_) return kIOReturnBadArgument;
  IOWorkLoop* current = source->getWorkLoop();
  if (current == this) return kIOReturnSuccess;
  if (current) return kIOReturnError;
  // The list's own reference, given back by removeEventSource or free().
  source->retain();
  {
    std::lock_guard lock(impl_->sourcesMutex);
    impl_->sources.push_back(source);
  }
  source->setWorkLoop(this);
  signalWorkAvailable();
  return kIOReturnSuccess;
}

IOReturn IOWorkLoop::removeEventSource(IOEventSource* source) {
  if (!source || !impl_) return kIOReturnBadArgument;
  // With the gate closed the source's work is not running meanwhile.
  closeGate();
  bool found = false;
  {
    std::lock_guard lock(impl_->sourcesMutex);
    auto it = std::find(impl_->sources.begin(), impl_->sources.end(), source);
    if (it != impl_->sources.end()) {
      impl_->sources.erase(it);
      found = true;
    }
  }
  if (found) source->setWorkLoop(nullptr);
  openGate();
  if (!found) return kIOReturnNotFound;
  // Comes last and with the gate open, since this may be the source's last reference.
  source->release();
  return kIOReturnSuccess;
}

bool IOWorkLoop::onThread() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->workMutex);
  return impl_->loopThread == std::this_thread::get_id();
}

bool IOWorkLoop::inGate() const { return impl_ && impl_->Held(); }
void IOWorkLoop::closeGate() { impl_->Close(); }
bool IOWorkLoop::tryCloseGate() { return impl_->TryClose(); }
void IOWorkLoop::openGate() { impl_->Open(); }

IOReturn IOWorkLoop::runAction(Action action, OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3) {
  if (!action) return kIOReturnBadArgument;
  closeGate();
  const IOReturn result = action(target, arg0, arg1, arg2, arg3);
  openGate();
  return result;
}

int IOWorkLoop::sleepGate(event_t event, wait_interrupt_t interruptible) {
  return sleepGate(event, UINT64_MAX, interruptible);
}

// Does for the gate what IOLockSleep does for a lock, but gives it up whole. From depth 3 the gate
// falls to 0, others can enter, and on return it is back at 3, so the caller's three openGate
// calls still match. Without the gate it returns THREAD_INTERRUPTED at once.
int IOWorkLoop::sleepGate(event_t event, uint64_t deadline, wait_interrupt_t) {
  Impl* impl = impl_;
  if (!impl || !impl->Held()) return THREAD_INTERRUPTED;
  internal::AssertWait(event, deadline, internal::WaitKind::kCaller);
  int saved = 0;
  {
    std::lock_guard lock(impl->gateMutex);
    saved = impl->depth;
    impl->depth = 0;
    impl->owner = std::thread::id();
    impl->gateFree.notify_all();
  }
  const wait_result_t result = thread_block(THREAD_CONTINUE_NULL);
  std::unique_lock lock(impl->gateMutex);
  // The gate is waited for even after a timeout, so the return may come later than the deadline.
  impl->gateFree.wait(lock, [impl] { return impl->depth == 0; });
  impl->owner = std::this_thread::get_id();
  impl->depth = saved;
  return result;
}

void IOWorkLoop::wakeupGate(event_t event, bool oneThread) { Wakeup(event, oneThread); }

// The flag is set under workMutex, so the loop's thread cannot miss it between testing its
// condition and going to sleep.
void IOWorkLoop::signalWorkAvailable() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->workMutex);
    impl_->workSignal = true;
  }
  impl_->workChanged.notify_all();
}

// ---- command gates ----

IOCommandGate* IOCommandGate::commandGate(OSObject* owner, Action action) {
  auto* gate = new IOCommandGate;
  if (!gate->init(owner, action)) {
    gate->release();
    return nullptr;
  }
  return gate;
}

bool IOCommandGate::init(OSObject* owner, Action action) {
  gateAction_ = action;
  return super::init(owner, nullptr);
}

IOReturn IOCommandGate::runCommand(void* arg0, void* arg1, void* arg2, void* arg3) {
  return runAction(gateAction_, arg0, arg1, arg2, arg3);
}

// Runs the action on the caller's thread with the gate closed. While the command gate is disabled,
// other threads sleep with the loop's gate open, which lets enable() in, and test again after
// waking, as it may have been disabled once more. The loop's own thread goes ahead regardless;
// asleep here, it could serve no source.
IOReturn IOCommandGate::runAction(Action action, void* arg0, void* arg1, void* arg2, void* arg3) {
  if (!action) return kIOReturnBadArgument;
  IOWorkLoop* loop = getWorkLoop();
  if (!loop) return kIOReturnNotReady;
  loop->closeGate();
  if (!loop->onThread()) {
    while (!isEnabled()) loop->sleepGate(&enabled_, THREAD_UNINT);
  }
  const IOReturn result = action(owner_, arg0, arg1, arg2, arg3);
  loop->openGate();
  return result;
}

// Like runAction, but a disabled gate is answered with kIOReturnNotPermitted instead of a wait.
IOReturn IOCommandGate::attemptAction(Action action, void* arg0, void* arg1, void* arg2, void* arg3) {
  if (!action) return kIOReturnBadArgument;
  IOWorkLoop* loop = getWorkLoop();
  if (!loop) return kIOReturnNotReady;
  loop->closeGate();
  IOReturn result = kIOReturnNotPermitted;
  if (isEnabled() || loop->onThread()) result = action(owner_, arg0, arg1, arg2, arg3);
  loop->openGate();
  return result;
}

IOReturn IOCommandGate::commandSleep(void* event, uint32_t interruptible) {
  return commandSleep(event, UINT64_MAX, interruptible);
}

IOReturn IOCommandGate::commandSleep(void* event, uint64_t deadline, uint32_t interruptible) {
  IOWorkLoop* loop = getWorkLoop();
  // Tested here because sleepGate's THREAD_INTERRUPTED would otherwise reach the caller as
  // kIOReturnAborted.
  if (!loop || !loop->inGate()) return kIOReturnNotPermitted;
  switch (loop->sleepGate(event, deadline, static_cast<wait_interrupt_t>(interruptible))) {
    case THREAD_AWAKENED:
      return kIOReturnSuccess;
    case THREAD_TIMED_OUT:
      return kIOReturnTimeout;
    default:
      return kIOReturnAborted;
  }
}

void IOCommandGate::commandWakeup(void* event, bool oneThread) { Wakeup(event, oneThread); }

void IOCommandGate::enable() {
  IOWorkLoop* loop = getWorkLoop();
  if (!loop) {
    super::enable();
    return;
  }
  // Under the gate, so a caller between its test and its sleep cannot miss it.
  loop->closeGate();
  enabled_.store(true);
  // runAction sleeps on this same address. All sleepers are woken, since each may now take its
  // turn.
  loop->wakeupGate(&enabled_, false);
  loop->openGate();
}

// Closing the gate first waits until another thread's action has finished or gone to sleep in it.
void IOCommandGate::disable() {
  IOWorkLoop* loop = getWorkLoop();
  if (loop) loop->closeGate();
  enabled_.store(false);
  if (loop) loop->openGate();
}

// ---- timers ----

IOTimerEventSource* IOTimerEventSource::timerEventSource(OSObject* owner, Action action) {
  auto* timer = new IOTimerEventSource;
  if (!timer->init(owner, action)) {
    timer->release();
    return nullptr;
  }
  return timer;
}

bool IOTimerEventSource::init(OSObject* owner, Action action) {
  timerAction_ = action;
  return super::init(owner, nullptr);
}

IOReturn IOTimerEventSource::setTimeoutMS(uint32_t milliseconds) { return setTimeout(milliseconds, kMillisecondScale); }

IOReturn IOTimerEventSource::setTimeoutUS(uint32_t microseconds) { return setTimeout(microseconds, kMicrosecondScale); }

IOReturn IOTimerEventSource::setTimeout(uint32_t interval, uint32_t scaleFactor) {
  // Widened before the multiplication: 5000 at a scale of 1,000,000 is 5,000,000,000, more than 32
  // bits hold.
  return wakeAtTime(internal::DeadlineAfter(static_cast<uint64_t>(interval) * scaleFactor));
}

// Replaces a timeout still pending, as a timer has one deadline. It is stored before the signal,
// so the pass that follows sees it.
IOReturn IOTimerEventSource::wakeAtTime(uint64_t deadline) {
  IOWorkLoop* loop = getWorkLoop();
  if (!loop) return kIOReturnNoResources;
  deadline_.store(deadline);
  loop->signalWorkAvailable();
  return kIOReturnSuccess;
}

void IOTimerEventSource::cancelTimeout() {
  IOWorkLoop* loop = getWorkLoop();
  if (loop) loop->closeGate();
  deadline_.store(UINT64_MAX);
  if (loop) loop->openGate();
}

// Fires once the clock has reached the deadline. The deadline is taken out before the action runs,
// so the action can set the next timeout without having it erased afterwards.
bool IOTimerEventSource::checkForWork() {
  uint64_t deadline = deadline_.load();
  if (deadline == UINT64_MAX || mach_absolute_time() < deadline) return false;
  // Failure means the deadline changed after it was read; true makes the loop come back and judge
  // the new one.
  if (!deadline_.compare_exchange_strong(deadline, UINT64_MAX)) return true;
  if (timerAction_) timerAction_(owner_, this);
  return false;
}

uint64_t IOTimerEventSource::nextDeadline() const { return deadline_.load(); }

// ---- thread calls ----

namespace {

// Shared between the call object and the threads started for it, so the object can be freed while
// a run is still under way.
struct CallState {
  std::mutex mutex;
  thread_call_func_t func = nullptr;
  thread_call_param_t param0 = nullptr;
  thread_call_param_t param1 = nullptr;
  bool pending = false;
  unsigned running = 0;  // runs of the function under way
  // Number of the latest entry, by which a started thread can tell whether its own entry still
  // stands.
  uint64_t generation = 0;
};

}  // namespace

struct thread_call {
  std::shared_ptr<CallState> state;
};

thread_call_t thread_call_allocate(thread_call_func_t func, thread_call_param_t param0) {
  if (!func) return nullptr;
  auto* call = new thread_call{std::make_shared<CallState>()};
  call->state->func = func;
  call->state->param0 = param0;
  return call;
}

bool thread_call_enter(thread_call_t call) {
  if (!call) return false;
  thread_call_param_t param1;
  {
    std::lock_guard lock(call->state->mutex);
    param1 = call->state->param1;
  }
  return thread_call_enter1(call, param1);
}

// Returns true when the call was already pending; that entry then stands and the new param1 is
// dropped. False covers a newly queued call, a null call and a thread that could not be started.
bool thread_call_enter1(thread_call_t call, thread_call_param_t param1) {
  if (!call) return false;
  std::shared_ptr<CallState> state = call->state;
  uint64_t generation;
  {
    std::lock_guard lock(state->mutex);
    if (state->pending) return true;
    state->pending = true;
    state->param1 = param1;
    generation = ++state->generation;
  }
  const uint64_t started = internal::SpawnThread([state, generation] {
    thread_call_func_t func;
    thread_call_param_t p0, p1;
    {
      std::lock_guard lock(state->mutex);
      // If entry 1 was cancelled and entry 2 made before this thread got here, it holds 1 against
      // a state of 2 and leaves, so the function runs once, on the second thread.
      if (!state->pending || state->generation != generation) return;
      // Cleared before the function runs, so the function may enter its own call again. Runs can
      // then overlap, which is why running is a count.
      state->pending = false;
      ++state->running;
      func = state->func;
      p0 = state->param0;
      p1 = state->param1;
    }
    func(p0, p1);
    std::lock_guard lock(state->mutex);
    --state->running;
  });
  if (started == 0) {
    // No thread to run it: the call is not queued (thread_call_isactive
    // tells the caller).
    std::lock_guard lock(state->mutex);
    // Left alone if the call was cancelled and entered again meanwhile, since pending then belongs
    // to the newer entry.
    if (state->generation == generation) state->pending = false;
  }
  return false;
}

bool thread_call_isactive(thread_call_t call) {
  if (!call) return false;
  std::lock_guard lock(call->state->mutex);
  return call->state->pending || call->state->running != 0;
}

// Stops only an entry whose function has not begun; for a run under way it returns false and the
// run goes on.
bool thread_call_cancel(thread_call_t call) {
  if (!call) return false;
  std::lock_guard lock(call->state->mutex);
  if (!call->state->pending) return false;
  call->state->pending = false;
  return true;
}

// False leaves a pending call with the caller, to be cancelled first. A run under way is no
// obstacle, because its thread holds the state.
bool thread_call_free(thread_call_t call) {
  if (!call) return false;
  {
    std::lock_guard lock(call->state->mutex);
    if (call->state->pending) return false;
  }
  delete call;
  return true;
}

}  // namespace nxkernel
