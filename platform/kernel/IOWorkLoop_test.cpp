// Locks, work loops with their gate and timers, thread calls, kernel threads
// with continuations, and the virtual clock.
#include "platform/kernel/IOWorkLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/Kernel.h"
#include "tests/support/Eventually.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

using nexalis::Testing::Eventually;
using nexalis::Testing::KernelTest;

// Gives each test a work loop of its own, with its own thread. The OSPtr adopts the reference that
// workLoop() hands out, so the reset in TearDown drops the fixture's only one.
class IOWorkLoopTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    loop_ = OSPtr<IOWorkLoop>::adopt(IOWorkLoop::workLoop());
    // workLoop() may answer null. A fatal failure here keeps the test body from running, so the
    // tests use loop_ without checking it.
    ASSERT_TRUE(loop_);
  }
  void TearDown() override {
    loop_.reset();
    KernelTest::TearDown();
  }
  OSPtr<IOWorkLoop> loop_;
};

// Detects two threads inside the gate at once. inside goes back to 0 after each action, while
// total is a plain int and so depends on the gate for its exclusion.
struct GateCounter {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int total = 0;  // changed only inside the gate
};

IOReturn CountInGate(OSObject*, void* arg0, void*, void*, void*) {
  auto* counter = static_cast<GateCounter*>(arg0);
  // fetch_add gives the value before the addition: 0 for a thread alone in the gate, 1 for one
  // that enters while another is still inside, which counts as an overlap.
  if (counter->inside.fetch_add(1) != 0) ++counter->overlaps;
  ++counter->total;
  // Yields while inside is still raised, giving other threads a chance to run into the section if
  // the gate did not hold them off.
  std::this_thread::yield();
  counter->inside.fetch_sub(1);
  return kIOReturnSuccess;
}

TEST_F(IOWorkLoopTest, GateLetsOneActionRunAtATime) {
  OSPtr<IOCommandGate> gate = OSPtr<IOCommandGate>::adopt(IOCommandGate::commandGate(nullptr, CountInGate));
  ASSERT_EQ(loop_->addEventSource(gate.get()), kIOReturnSuccess);
  GateCounter counter;
  constexpr int kThreads = 4;
  constexpr int kActions = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kActions; ++i) {
        // Odd rounds pass the action explicitly, even ones use the action the gate was created
        // with, so both ways in compete for the same gate.
        if (i % 2)
          gate->runAction(CountInGate, &counter);
        else
          gate->runCommand(&counter);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.overlaps.load(), 0);
  // 4 threads with 500 actions each make 2000; a lost update of the plain int would leave less.
  EXPECT_EQ(counter.total, kThreads * kActions);
  // A null action is refused even though this gate has an action of its own: only runCommand uses
  // that one.
  EXPECT_EQ(gate->runAction(nullptr), kIOReturnBadArgument);
  loop_->removeEventSource(gate.get());
  EXPECT_EQ(gate->runAction(CountInGate, &counter), kIOReturnNotReady);
}

TEST_F(IOWorkLoopTest, GateIsRecursiveAndSleepGivesItUp) {
  OSPtr<IOCommandGate> gate = OSPtr<IOCommandGate>::adopt(IOCommandGate::commandGate(nullptr));
  loop_->addEventSource(gate.get());
  // woken is read and written only with the gate closed, and its address doubles as the event
  // slept on.
  struct Shared {
    IOCommandGate* gate;
    std::atomic<bool> sleeping{false};
    bool woken = false;
  } shared{gate.get()};
  std::thread sleeper([&] {
    gate->runAction(
        [](OSObject*, void* arg, void*, void*, void*) -> IOReturn {
          auto* s = static_cast<Shared*>(arg);
          // Closing the gate again on the same thread does not block.
          s->gate->runAction([](OSObject*, void*, void*, void*, void*) { return kIOReturnSuccess; });
          // Set while the gate is still closed. The main thread may see it before the sleep
          // begins, but its own action cannot start until commandSleep opens the gate, so the
          // wake-up cannot come too early.
          s->sleeping = true;
          const IOReturn slept = s->gate->commandSleep(&s->woken);
          EXPECT_TRUE(s->woken);
          return slept;
        },
        &shared);
  });
  ASSERT_TRUE(Eventually([&] { return shared.sleeping.load(); }));
  // The sleeper gave the gate up: this action runs, and wakes it.
  gate->runAction(
      [](OSObject*, void* arg, void*, void*, void*) {
        auto* s = static_cast<Shared*>(arg);
        // The flag changes before the wake-up and under the same gate, so the sleeper finds it
        // true once it has the gate back.
        s->woken = true;
        s->gate->commandWakeup(&s->woken);
        return kIOReturnSuccess;
      },
      &shared);
  sleeper.join();
  EXPECT_EQ(gate->commandSleep(&shared), kIOReturnNotPermitted);  // outside the gate
}

TEST_F(IOWorkLoopTest, DisabledGateHoldsCallersUntilEnabled) {
  OSPtr<IOCommandGate> gate = OSPtr<IOCommandGate>::adopt(IOCommandGate::commandGate(nullptr));
  loop_->addEventSource(gate.get());
  gate->disable();
  GateCounter counter;
  // The refused attempt must not run the action, which is why the total at the end is 1 and not 2.
  EXPECT_EQ(gate->attemptAction(CountInGate, &counter), kIOReturnNotPermitted);
  std::atomic<bool> ran{false};
  // The caller may reach the gate before enable() and wait there, or after it and run at once. The
  // action runs exactly once either way.
  std::thread caller([&] {
    gate->runAction(CountInGate, &counter);
    ran = true;
  });
  gate->enable();
  caller.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(counter.total, 1);
}

// Handed to the timers in place of an owner object. It is no OSObject, so the pointer may only be
// passed through and cast back, as OnTimer does.
struct TimerLog {
  std::atomic<int> fired{0};
  std::atomic<bool> onLoopThread{false};
  IOWorkLoop* loop = nullptr;
};

void OnTimer(OSObject* owner, IOTimerEventSource*) {
  auto* log = reinterpret_cast<TimerLog*>(owner);
  // Stored before fired is raised, so a test that has seen fired change can read this result.
  log->onLoopThread = log->loop->onThread() && log->loop->inGate();
  ++log->fired;
}

TEST_F(IOWorkLoopTest, TimerFiresOnTheLoopAfterTheVirtualClockPassesItsDeadline) {
  KernelClock::Control::UseVirtualTime(true);
  TimerLog first, second;
  first.loop = second.loop = loop_.get();
  OSPtr<IOTimerEventSource> a = OSPtr<IOTimerEventSource>::adopt(
      IOTimerEventSource::timerEventSource(reinterpret_cast<OSObject*>(&first), OnTimer));
  OSPtr<IOTimerEventSource> b = OSPtr<IOTimerEventSource>::adopt(
      IOTimerEventSource::timerEventSource(reinterpret_cast<OSObject*>(&second), OnTimer));
  EXPECT_EQ(a->setTimeoutMS(10), kIOReturnNoResources);  // on no loop yet
  loop_->addEventSource(a.get());
  loop_->addEventSource(b.get());
  ASSERT_EQ(a->setTimeoutMS(100), kIOReturnSuccess);
  // Moves the clock by exactly the timeout: reaching the deadline is enough, it need not be
  // exceeded. The action runs on the loop's thread, hence the polling that follows.
  KernelClock::Control::Advance(100ull * kMillisecondScale);
  ASSERT_TRUE(Eventually([&] { return first.fired.load() == 1; }));
  EXPECT_TRUE(first.onLoopThread.load());

  // A cancelled timer stays quiet while a later one fires.
  a->setTimeoutMS(100);
  b->setTimeoutMS(300);
  a->cancelTimeout();
  // Passes both deadlines, 100 ms and 300 ms from the same moment. Once the second timer has
  // fired, the first would have been due as well, so its unchanged count shows that the cancel
  // held.
  KernelClock::Control::Advance(400ull * kMillisecondScale);
  ASSERT_TRUE(Eventually([&] { return second.fired.load() == 1; }));
  EXPECT_EQ(first.fired.load(), 1);
  // The loop retains its sources, and these point to logs on this stack; they come off the loop
  // before the logs go.
  loop_->removeEventSource(a.get());
  loop_->removeEventSource(b.get());
}

TEST_F(IOWorkLoopTest, TimerFiresOnRealTime) {
  TimerLog log;
  log.loop = loop_.get();
  OSPtr<IOTimerEventSource> timer = OSPtr<IOTimerEventSource>::adopt(
      IOTimerEventSource::timerEventSource(reinterpret_cast<OSObject*>(&log), OnTimer));
  loop_->addEventSource(timer.get());
  timer->setTimeoutUS(500);
  ASSERT_TRUE(Eventually([&] { return log.fired.load() == 1; }));
}

TEST_F(IOWorkLoopTest, ThreadCallsRunOnceWithBothParametersAndMayFreeThemselves) {
  struct Call {
    thread_call_t call = nullptr;
    std::atomic<void*> seen0{nullptr};
    std::atomic<void*> seen1{nullptr};
    std::atomic<bool> freed{false};
  } call;
  call.call = thread_call_allocate(
      [](thread_call_param_t p0, thread_call_param_t p1) {
        auto* c = static_cast<Call*>(p0);
        c->seen1 = p1;
        c->seen0 = p0;
        // Stored last, so once freed is seen both parameters are in place. The call is running and
        // no longer queued, so freeing it answers true.
        c->freed = thread_call_free(c->call);
      },
      &call);
  ASSERT_NE(call.call, nullptr);
  int marker = 0;
  // False means that the call was not queued before, not that queuing failed.
  EXPECT_FALSE(thread_call_enter1(call.call, &marker));
  ASSERT_TRUE(Eventually([&] { return call.freed.load(); }));
  EXPECT_EQ(call.seen0.load(), &call);
  EXPECT_EQ(call.seen1.load(), &marker);
  // The function may still be returning after it set freed; joining its thread here keeps the
  // local call struct alive long enough.
  EXPECT_TRUE(Kernel::Control::Quiesce());
  EXPECT_EQ(thread_call_allocate(nullptr, nullptr), nullptr);
}

// A kernel thread that counts to its limit through continuations, each run
// starting afresh, then ends itself.
struct Counting {
  std::atomic<int> runs{0};
  std::atomic<int> timedOut{0};
  std::atomic<int> armed{0};  // deadline waits asserted
  int limit = 0;
};

void CountingContinuation(void* parameter, wait_result_t result) {
  auto* counting = static_cast<Counting*>(parameter);
  if (result == THREAD_TIMED_OUT) ++counting->timedOut;
  // thread_terminate does not return for the calling kernel thread, so the wait below is reached
  // only on runs short of the limit: 1 to 9999 for a limit of 10000.
  if (++counting->runs >= counting->limit) thread_terminate(current_thread());
  assert_wait(counting, THREAD_UNINT);
  thread_wakeup(counting);  // woken before it blocks: the wake-up is kept
  thread_block(CountingContinuation);
  ADD_FAILURE() << "thread_block with a continuation returned";
}

TEST_F(IOWorkLoopTest, KernelThreadsRunContinuationsWithoutGrowingAndAreJoined) {
  Counting counting;
  counting.limit = 10000;  // deep enough to overflow a stack that grew per block
  thread_t th = nullptr;
  ASSERT_EQ(kernel_thread_start_priority(CountingContinuation, &counting, 95, &th), KERN_SUCCESS);
  ASSERT_NE(th, nullptr);
  EXPECT_NE(thread_tid(th), thread_tid(current_thread()));
  // Drops only the reference received at the start; the thread runs on until it ends itself.
  thread_deallocate(th);
  // Must come before the count is read and before counting leaves the stack, since the thread uses
  // both.
  EXPECT_TRUE(Kernel::Control::Quiesce());
  EXPECT_EQ(counting.runs.load(), counting.limit);
  EXPECT_EQ(thread_terminate(current_thread()), KERN_INVALID_ARGUMENT);  // not a kernel thread
  EXPECT_EQ(kernel_thread_start(nullptr, nullptr, nullptr), KERN_INVALID_ARGUMENT);
}

void DeadlineContinuation(void* parameter, wait_result_t result) {
  auto* counting = static_cast<Counting*>(parameter);
  if (result == THREAD_TIMED_OUT) ++counting->timedOut;
  // The first run is the start and not a timeout, so the comparison is strict: a limit of 2 gives
  // three runs, the last two after timeouts.
  if (++counting->runs > counting->limit) thread_terminate(current_thread());
  uint64_t deadline;
  clock_interval_to_deadline(1, kMillisecondScale, &deadline);
  assert_wait_deadline(counting, THREAD_UNINT, deadline);
  ++counting->armed;
  thread_block(DeadlineContinuation);
}

TEST_F(IOWorkLoopTest, DeadlineBlocksWaitForTheVirtualClock) {
  KernelClock::Control::UseVirtualTime(true);
  Counting counting;
  counting.limit = 2;
  ASSERT_EQ(kernel_thread_start(DeadlineContinuation, &counting, nullptr), KERN_SUCCESS);
  for (int step = 1; step <= 2; ++step) {
    // The clock moves only once the thread took its deadline from it.
    ASSERT_TRUE(Eventually([&] { return counting.armed.load() == step; }));
    KernelClock::Control::Advance(1ull * kMillisecondScale);
    // Step 1 waits for run 2, step 2 for run 3. The continuation raises timedOut before runs, so
    // the check that follows sees the matching count.
    ASSERT_TRUE(Eventually([&] { return counting.runs.load() == step + 1; }));
    EXPECT_EQ(counting.timedOut.load(), step);
  }
  EXPECT_TRUE(Kernel::Control::Quiesce());
}

TEST_F(IOWorkLoopTest, AThreadThatEndsBeforeBlockingLeavesNoWaiter) {
  int event = 0;
  std::thread asserting([&] { assert_wait(&event, THREAD_UNINT); });
  asserting.join();
  EXPECT_EQ(thread_wakeup(&event), KERN_NOT_WAITING);
  // And a wake-up that comes before the block is kept for it.
  assert_wait(&event, THREAD_UNINT);
  // Succeeds although nobody blocks yet: asserting the wait is what makes this thread a waiter.
  EXPECT_EQ(thread_wakeup(&event), KERN_SUCCESS);
  EXPECT_EQ(thread_block(THREAD_CONTINUE_NULL), THREAD_AWAKENED);
  EXPECT_EQ(thread_block(THREAD_CONTINUE_NULL), THREAD_AWAKENED);  // nothing asserted: at once
}

TEST_F(IOWorkLoopTest, ThreadRecordTakesPrivateWordsAndPolicies) {
  thread_t self = current_thread();
  auto* record = reinterpret_cast<uint32_t*>(self);
  // Byte offset 0x38 is 56, so this is word 14, and the record behind thread_t must span at least
  // 60 bytes. The OR leaves the word's other bits alone.
  record[0x38 / 4] |= 0x10;  // a private option word, as kernel code sets one
  thread_time_constraint_policy policy{125000, 1000000, 10000000, 0};
  EXPECT_EQ(thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, &policy, 4), KERN_SUCCESS);
  EXPECT_EQ(thread_policy_set(nullptr, THREAD_TIME_CONSTRAINT_POLICY, &policy, 4), KERN_INVALID_ARGUMENT);
}

TEST_F(IOWorkLoopTest, LockSleepsUntilWokenOrItsDeadline) {
  IOLock* lock = IOLockAlloc();
  bool ready = false;
  std::atomic<bool> waiting{false};
  std::thread sleeper([&] {
    IOLockLock(lock);
    // Set with the lock held, so the main thread gets the lock only after the sleeper has given it
    // up in IOLockSleep.
    waiting = true;
    while (!ready) IOLockSleep(lock, &ready, THREAD_UNINT);
    IOLockUnlock(lock);
  });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  IOLockLock(lock);
  ready = true;
  IOLockWakeup(lock, &ready, false);
  IOLockUnlock(lock);
  sleeper.join();

  KernelClock::Control::UseVirtualTime(true);
  IOLockLock(lock);
  uint64_t deadline;
  clock_interval_to_deadline(1000, kMillisecondScale, &deadline);
  // Nothing here advances the clock by hand: the sleep has to end by itself with the virtual time
  // at or past the deadline. It returns with the lock held, hence the unlock below.
  EXPECT_EQ(IOLockSleepDeadline(lock, &ready, deadline, THREAD_UNINT), THREAD_TIMED_OUT);
  EXPECT_GE(mach_absolute_time(), deadline);
  IOLockUnlock(lock);
  IOLockFree(lock);
}

TEST_F(IOWorkLoopTest, VirtualSleepsAreLoggedAndAdvanceTheClock) {
  KernelClock::Control::UseVirtualTime(true);
  const uint64_t start = mach_absolute_time();
  IOSleep(15);
  IOSleep(80);
  IODelay(100);
  // 15 ms and 80 ms of sleep plus the 100 microsecond delay: 95.1 ms in all. The delay moves the
  // clock but is absent from the sleep log.
  EXPECT_EQ(mach_absolute_time() - start, 95ull * kMillisecondScale + 100ull * kMicrosecondScale);
  EXPECT_EQ(KernelClock::Control::SleepLog(), (std::vector<unsigned>{15, 80}));
  KernelClock::Control::UseVirtualTime(false);
  // Back on the real clock, time does not run backwards.
  EXPECT_GE(mach_absolute_time(), start + 95ull * kMillisecondScale);
  uint64_t ns = 0;
  absolutetime_to_nanoseconds(1234, &ns);
  EXPECT_EQ(ns, 1234u);
}

TEST(KernelTaskTest, ScopesNameTheCallingTask) {
  EXPECT_EQ(current_task(), kernel_task);
  EXPECT_EQ(proc_selfpid(), 0);
  task_t daemon = UserTask(4321, 501);
  // Asking again with the same arguments yields the same task, so tasks can be compared by
  // pointer.
  EXPECT_EQ(UserTask(4321, 501), daemon);
  {
    TaskScope scope(daemon);
    EXPECT_EQ(current_task(), daemon);
    EXPECT_EQ(proc_selfpid(), 4321);
    {
      // Scopes nest: the inner one hides the outer task, which is current again when the inner one
      // ends.
      TaskScope inner(UserTask(99, 0));
      EXPECT_EQ(proc_selfpid(), 99);
    }
    EXPECT_EQ(proc_selfpid(), 4321);
    // A scope holds for its own thread only; a thread started inside it begins with kernel_task.
    std::thread other([] { EXPECT_EQ(current_task(), kernel_task); });
    other.join();
  }
  EXPECT_EQ(current_task(), kernel_task);
}

}  // namespace
}  // namespace nxkernel
