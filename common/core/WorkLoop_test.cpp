#include "common/core/WorkLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessState.h"
#include "tests/support/WallClock.h"

namespace nexalis::Core {
namespace {

// Waits in these tests never decide an outcome: they only keep a broken loop
// from hanging the test program.
constexpr long long kGenerousMs = 10000;
constexpr int64_t kHourMs = 3600 * 1000;

// The work loops' own lines (channel 0), verbose ones included, while it
// lives. Loggers read their level when made, so make it before the loop
// under test is launched.
class CoreLog {
 public:
  CoreLog() : verbose_(0, Logging::kVerbose), capture_(Testing::LogCapture::Get(0)) { capture_.Clear(); }
  bool Contains(const std::string& fragment) { return !capture_.Find(fragment).empty(); }
  // Lines with the fragment written on threads of that name.
  size_t CountOn(const std::string& thread, const std::string& fragment) {
    size_t count = 0;
    for (const auto& line : capture_.Find(fragment)) count += line.thread == thread ? 1 : 0;
    return count;
  }

 private:
  Testing::ScopedLogLevel verbose_;
  Testing::LogCapture& capture_;
};

// Collects labels in the order tasks ran.
class Recorder {
 public:
  WorkLoop::Task Task(std::string label) {
    return [this, label] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(label);
      }
      ran_.Signal();
    };
  }
  bool WaitFor(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (!ran_.Wait(kGenerousMs)) return false;
    }
    return true;
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
  Semaphore ran_;
};

// Keeps a one-worker loop busy so that tasks posted meanwhile queue up.
class Gate {
 public:
  bool Hold(const WorkLoop::Ptr& loop) {
    loop->Perform([this] {
      entered_.Signal();
      release_.Wait();
    });
    return entered_.Wait(kGenerousMs);
  }
  void Release() { release_.Signal(); }

 private:
  Semaphore entered_;
  Semaphore release_;
};

TEST(WorkLoop, RunOrderFollowsImmediacyThenDueTime) {
  struct Post {
    int64_t delay;  // -1: Perform, otherwise PerformAfter(delay)
    std::string label;
  };
  struct Case {
    std::string what;
    std::vector<Post> posts;
    std::vector<std::string> order;
    // Smallest difference between two delays whose order matters: the test
    // retries when posting took that long (a stalled machine).
    int64_t min_gap_ms;
  } cases[] = {
      {"immediate tasks in posting order", {{-1, "a"}, {-1, "b"}, {-1, "c"}}, {"a", "b", "c"}, 0},
      {"a zero delay waits for immediate tasks posted later", {{0, "a"}, {-1, "b"}, {-1, "c"}}, {"b", "c", "a"}, 0},
      {"delayed tasks by due time", {{300, "a"}, {100, "b"}, {200, "c"}}, {"b", "c", "a"}, 100},
      {"equal delays in posting order", {{50, "a"}, {50, "b"}, {50, "c"}}, {"a", "b", "c"}, 0},
      {"immediate before every delayed task",
       {{60, "a"}, {-1, "b"}, {0, "c"}, {-1, "d"}, {0, "e"}},
       {"b", "d", "c", "e", "a"},
       60},
  };
  for (const auto& c : cases) {
    std::vector<std::string> order;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto loop = WorkLoop::Create("test:order");
      loop->Launch(1);
      Recorder recorder;
      Gate gate;
      ASSERT_TRUE(gate.Hold(loop)) << c.what;
      const int64_t start = Tools::SteadyTime();
      for (const auto& post : c.posts) {
        if (post.delay < 0) {
          EXPECT_TRUE(loop->Perform(recorder.Task(post.label)));
        } else {
          EXPECT_NE(loop->PerformAfter(post.delay, recorder.Task(post.label)), 0u);
        }
      }
      const int64_t posting_ms = Tools::SteadyTime() - start;
      gate.Release();
      ASSERT_TRUE(recorder.WaitFor(c.posts.size())) << c.what;
      loop->Terminate(false);
      order = recorder.Order();
      if (c.min_gap_ms == 0 || posting_ms < c.min_gap_ms) break;
    }
    EXPECT_EQ(order, c.order) << c.what;
  }
}

TEST(WorkLoop, DelayedTaskWaitsItsDelayOnTheMonotonicClock) {
  auto loop = WorkLoop::Create("test:delay");
  loop->Launch(1);
  Semaphore ran;
  std::atomic<int64_t> ran_at{0};
  const int64_t posted_at = Tools::SteadyTime();
  ASSERT_NE(loop->PerformAfter(50, [&] {
    ran_at = Tools::SteadyTime();
    ran.Signal();
  }),
            0u);
  ASSERT_TRUE(ran.Wait(kGenerousMs));
  EXPECT_GE(ran_at - posted_at, 50);
  loop->Terminate(false);
}

// A loop that reckoned due times on the wall clock would run a task due in
// an hour once the clock is set two hours ahead, and would keep a task due
// in 200 ms waiting two more hours once it is set back.
TEST(WorkLoop, DelayedTasksIgnoreStepsOfTheWallClock) {
  auto loop = WorkLoop::Create("test:wall-step");
  loop->Launch(1);
  std::atomic<bool> hour_ran{false};
  uint64_t hour = loop->PerformAfter(kHourMs, [&] { hour_ran = true; });
  ASSERT_NE(hour, 0u);
  {
    const int64_t before = Tools::Time();
    Testing::ScopedWallClockStep ahead(2 * kHourMs);
    ASSERT_GE(Tools::Time() - before, 2 * kHourMs) << "the wall clock did not move";
    // Due now: by due time it runs before the hour's task, whose due time
    // has not come on the monotonic clock.
    Semaphore now_ran;
    ASSERT_NE(loop->PerformAfter(0, [&] { now_ran.Signal(); }), 0u);
    ASSERT_TRUE(now_ran.Wait(kGenerousMs));
    EXPECT_FALSE(hour_ran);
  }
  Semaphore soon_ran;
  ASSERT_NE(loop->PerformAfter(200, [&] { soon_ran.Signal(); }), 0u);
  {
    Testing::ScopedWallClockStep back(-2 * kHourMs);
    EXPECT_TRUE(soon_ran.Wait(kGenerousMs));
  }
  EXPECT_FALSE(hour_ran);
  loop->Cancel(hour);
  loop->Terminate(false);
}

TEST(WorkLoop, IdleWorkerWakesForANewTaskBeforeAFarDelayedOne) {
  auto loop = WorkLoop::Create("test:wake");
  loop->Launch(1);
  // The largest delay saturates instead of overflowing the due time.
  uint64_t far = loop->PerformAfter(std::numeric_limits<int64_t>::max(), [] { ADD_FAILURE() << "the far task ran"; });
  ASSERT_NE(far, 0u);
  Semaphore ran;
  ASSERT_TRUE(loop->Perform([&] { ran.Signal(); }));
  EXPECT_TRUE(ran.Wait(kGenerousMs));
  loop->Cancel(far);
  loop->Terminate(false);
}

TEST(WorkLoop, LaunchOnAnActiveLoopAddsNoWorkers) {
  auto loop = WorkLoop::Create("test:launch-twice");
  loop->Launch(1);
  loop->Launch(4);  // already active: still one worker
  Semaphore first_started, second_started, finish;
  loop->Perform([&] {
    first_started.Signal();
    // With a second worker the next task would start now; one worker runs
    // it only after this one. A slow machine can only hide a fault here.
    if (second_started.Wait(200)) ADD_FAILURE() << "two tasks ran at once";
    finish.Signal();
  });
  loop->Perform([&] { second_started.Signal(); });
  EXPECT_TRUE(first_started.Wait(kGenerousMs));
  EXPECT_TRUE(finish.Wait(kGenerousMs));
  loop->Terminate(false);
}

// Holds a loop's workers at their "Thread started" line, before they have
// looked at the queue, until released or until the loop is no longer active:
// whatever the test does meanwhile lands exactly between Launch marking the
// loop active and a worker's first idle moment. Writers live to the end of
// the process, so it is made once and armed per test.
class StartLineGate : public Logging::Writer {
 public:
  static StartLineGate& Get() {
    static StartLineGate* gate = [] {
      auto* made = new StartLineGate();
      Logging::AddWriter(made, 0);
      return made;
    }();
    return *gate;
  }
  void Arm(WorkLoop* loop) {
    released_ = false;
    armed_ = loop;
  }
  void Release() { released_ = true; }
  void Disarm() {
    armed_ = nullptr;
    released_ = true;
  }
  void VLog(int, const char*, const char* format, va_list) override {
    WorkLoop* loop = armed_;
    if (loop == nullptr || std::string(format) != "Thread started") return;
    if (loop->GetName() != Tools::GetThreadName()) return;
    while (!released_ && loop->IsActive()) std::this_thread::yield();
  }

 private:
  std::atomic<WorkLoop*> armed_{nullptr};
  std::atomic<bool> released_{true};
};

TEST(WorkLoop, LaunchReturnsWhenTheLoopEndsBeforeAWorkerIdled) {
  struct Case {
    const char* what;
    std::function<void(const WorkLoop::Ptr&)> end;
  } cases[] = {
      {"Terminate from another thread", [](const WorkLoop::Ptr& loop) { loop->Terminate(false); }},
      {"a task that terminates its own loop",
       [](const WorkLoop::Ptr& loop) {
         ASSERT_TRUE(loop->Perform([loop] { loop->Terminate(false); }));
         StartLineGate::Get().Release();
       }},
  };
  CoreLog log;  // the workers' start line must be written
  StartLineGate& gate = StartLineGate::Get();
  for (const auto& c : cases) {
    auto loop = WorkLoop::Create("test:launch-window");
    gate.Arm(loop.get());
    auto launched = std::make_shared<Semaphore>();
    std::thread launcher([loop, launched] {
      loop->Launch(1);
      launched->Signal();
    });
    while (!loop->IsActive()) std::this_thread::yield();
    c.end(loop);
    const bool returned = launched->Wait(kGenerousMs);
    gate.Disarm();
    if (!returned) {
      launcher.detach();  // it waits for ever; the loop and semaphore stay alive with it
      ADD_FAILURE() << "Launch never returned after " << c.what;
      continue;
    }
    launcher.join();
    loop->Terminate(false);
    EXPECT_FALSE(loop->IsActive()) << c.what;
  }
}

// Mended: a Launch on another thread while Terminate waited for the workers
// turned the loop back on; the old workers then went on serving it and
// Terminate waited for them for ever. Launch now refuses while a Terminate
// runs, and works again once it has returned.
TEST(WorkLoop, LaunchWhileTerminateWaitsForTheWorkersIsRefused) {
  auto loop = WorkLoop::Create("test:launch-in-terminate");
  loop->Launch(1);
  Gate gate;
  ASSERT_TRUE(gate.Hold(loop));  // Terminate must wait for this task
  auto terminated = std::make_shared<Semaphore>();
  std::thread terminator([loop, terminated] {
    loop->Terminate(false);
    terminated->Signal();
  });
  while (loop->IsActive()) std::this_thread::yield();  // Terminate has begun
  loop->Launch(1);
  EXPECT_FALSE(loop->IsActive());
  gate.Release();
  const bool ended = terminated->Wait(kGenerousMs);
  EXPECT_TRUE(ended) << "Terminate waits for the workers of a later Launch";
  if (!ended) loop->Terminate(false);  // ends them all, so the terminator returns
  terminator.join();

  loop->Launch(1);
  EXPECT_TRUE(loop->IsActive());
  bool ran = false;
  EXPECT_TRUE(loop->PerformSync([&] { ran = true; }));
  EXPECT_TRUE(ran);
  loop->Terminate(false);
}

// The other order: a Terminate while Launch waits for its workers joins them
// (they end on the inactive loop) and Launch returns.
TEST(WorkLoop, TerminateWhileLaunchWaitsJoinsTheLaunchedWorkers) {
  CoreLog log;  // the workers' start and stop lines must be written
  StartLineGate& gate = StartLineGate::Get();
  auto loop = WorkLoop::Create("test:terminate-in-launch");
  gate.Arm(loop.get());  // the worker waits at its start line while the loop is active
  auto launched = std::make_shared<Semaphore>();
  std::thread launcher([loop, launched] {
    loop->Launch(2);
    launched->Signal();
  });
  while (!loop->IsActive()) std::this_thread::yield();
  loop->Terminate(false);
  EXPECT_EQ(log.CountOn("test:terminate-in-launch", "Thread stopped"), 2u);  // joined before Terminate returned
  EXPECT_FALSE(loop->IsActive());
  const bool returned = launched->Wait(kGenerousMs);
  gate.Disarm();
  ASSERT_TRUE(returned) << "Launch never returned";
  launcher.join();
}

TEST(WorkLoop, InactiveLoopRefusesWork) {
  auto loop = WorkLoop::Create("test:inactive");
  bool ran = false;
  EXPECT_FALSE(loop->IsActive());
  EXPECT_FALSE(loop->Perform([&] { ran = true; }));
  EXPECT_EQ(loop->PerformAfter(0, [&] { ran = true; }), 0u);
  EXPECT_FALSE(loop->PerformSync([&] { ran = true; }));
  loop->Terminate(false);  // never launched: returns at once

  auto used = WorkLoop::Create("test:ended");
  used->Launch(1);
  EXPECT_TRUE(used->IsActive());
  used->Terminate(false);
  EXPECT_FALSE(used->IsActive());
  EXPECT_FALSE(used->Perform([&] { ran = true; }));
  EXPECT_EQ(used->PerformAfter(10, [&] { ran = true; }), 0u);
  EXPECT_FALSE(used->PerformSync([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(WorkLoop, PerformSyncRunsOnAWorkerAndWaits) {
  auto loop = WorkLoop::Create("test:sync");
  loop->Launch(1);
  EXPECT_FALSE(loop->IsInWorkerThread());
  EXPECT_EQ(WorkLoop::GetCurrent(), nullptr);
  bool ran = false;
  bool in_worker = false;
  WorkLoop* current = nullptr;
  std::string thread_name;
  EXPECT_TRUE(loop->PerformSync([&] {
    ran = true;
    in_worker = loop->IsInWorkerThread();
    current = WorkLoop::GetCurrent();
    thread_name = Tools::GetThreadName();
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(in_worker);
  EXPECT_EQ(current, loop.get());
  EXPECT_EQ(thread_name, "test:sync");
  loop->Terminate(false);
}

TEST(WorkLoop, PerformSyncCancelledBeforeItRanReturnsFalse) {
  auto loop = WorkLoop::Create("test:sync-cancel");
  loop->Launch(1);
  Gate gate;
  ASSERT_TRUE(gate.Hold(loop));
  std::atomic<bool> ran{false};
  std::atomic<int> result{-1};
  std::thread caller([&] { result = loop->PerformSync([&] { ran = true; }) ? 1 : 0; });
  // CancelAll finds the synchronous task once the caller has queued it.
  uint64_t removed = 0;
  while ((removed = loop->CancelAll()) == 0) std::this_thread::yield();
  EXPECT_EQ(removed, 1u);
  caller.join();
  EXPECT_EQ(result, 0);
  gate.Release();
  loop->Terminate(false);
  EXPECT_FALSE(ran);
}

TEST(WorkLoop, PerformSyncAnswersByWhetherItsTaskRanWhenTheLoopEnds) {
  for (const bool cancel : {false, true}) {
    auto loop = WorkLoop::Create("test:sync-end");
    loop->Launch(1);
    Gate gate;
    ASSERT_TRUE(gate.Hold(loop));
    // Ids come from one counter, taken under the queue lock, and only this
    // test posts now: a probe id more than one past the previous probe means
    // the synchronous task was queued in between.
    auto probe = [&loop] {
      const uint64_t id = loop->PerformAfter(kHourMs, [] {});
      uint64_t cancel_id = id;
      loop->Cancel(cancel_id);
      return id;
    };
    uint64_t previous = probe();
    std::atomic<bool> ran{false};
    std::atomic<int> result{-1};
    std::thread caller([&] { result = loop->PerformSync([&] { ran = true; }) ? 1 : 0; });
    for (uint64_t id = probe(); id == previous + 1; id = probe()) previous = id;

    std::thread terminator([&] { loop->Terminate(cancel); });
    while (loop->IsActive()) std::this_thread::yield();
    gate.Release();
    terminator.join();
    caller.join();
    // Terminate(true) ends the queued synchronous task with false; without
    // cancel the task still runs, and its caller learns that it ran.
    EXPECT_EQ(ran, !cancel);
    EXPECT_EQ(result, cancel ? 0 : 1);
  }
}

TEST(WorkLoop, CancelRemovesAQueuedTaskAndZeroesTheId) {
  auto loop = WorkLoop::Create("test:cancel");
  loop->Launch(1);
  std::atomic<bool> far_ran{false};
  uint64_t far = loop->PerformAfter(kHourMs, [&] { far_ran = true; });
  ASSERT_NE(far, 0u);
  uint64_t zero = 0;
  loop->Cancel(zero);  // nothing to do
  EXPECT_EQ(zero, 0u);

  // An id that already ran: only the caller's variable changes.
  Semaphore ran;
  uint64_t done = loop->PerformAfter(0, [&] { ran.Signal(); });
  ASSERT_NE(done, 0u);
  ASSERT_TRUE(ran.Wait(kGenerousMs));
  loop->Cancel(done);
  EXPECT_EQ(done, 0u);

  loop->Cancel(far);
  EXPECT_EQ(far, 0u);
  EXPECT_EQ(loop->CancelAll(), 0u);  // the far task is gone

  uint64_t a = loop->PerformAfter(kHourMs, [] {});
  uint64_t b = loop->PerformAfter(kHourMs, [] {});
  EXPECT_EQ(loop->CancelAll(), 2u);
  loop->Terminate(false);

  // On an inactive loop Cancel does nothing, not even zeroing.
  loop->Cancel(a);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_FALSE(far_ran);
}

// Posts to its loop when destroyed, as a component's destructor may.
struct PostsWhenDestroyed {
  WorkLoop::Ptr loop;
  Semaphore* posted;
  ~PostsWhenDestroyed() {
    Semaphore* signal = posted;
    loop->Perform([signal] { signal->Signal(); });
  }
};

TEST(WorkLoop, CancelledTaskIsDestroyedOutsideTheQueueLock) {
  auto loop = WorkLoop::Create("test:cancel-destroy");
  loop->Launch(1);
  Semaphore posted;
  Semaphore cancelled;
  for (const bool all : {false, true}) {
    auto holder = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{loop, &posted});
    uint64_t id = loop->PerformAfter(kHourMs, [holder] {});
    holder.reset();  // the queued task holds the last reference
    // A destructor that posts while the queue lock is held would spin for
    // ever: cancel on a thread of its own so a fault fails instead of hanging.
    std::thread canceller([&, all] {
      if (all) {
        loop->CancelAll();
      } else {
        loop->Cancel(id);
      }
      cancelled.Signal();
    });
    if (!cancelled.Wait(kGenerousMs)) {
      canceller.detach();
      FAIL() << "cancelling deadlocked, all " << all;
    }
    canceller.join();
    EXPECT_TRUE(posted.Wait(kGenerousMs)) << "all " << all;
  }
  loop->Terminate(false);
}

TEST(WorkLoop, EveryOutsideTerminateWaitsForTheWorkers) {
  auto loop = WorkLoop::Create("test:terminate-twice");
  loop->Launch(1);
  Gate gate;
  ASSERT_TRUE(gate.Hold(loop));
  std::atomic<bool> last_task_done{false};
  loop->Perform([&] { last_task_done = true; });
  std::atomic<int> returned_early{0};
  auto terminate = [&] {
    loop->Terminate(false);
    if (!last_task_done) ++returned_early;
  };
  std::thread first(terminate);
  while (loop->IsActive()) std::this_thread::yield();
  Semaphore second_started;
  std::thread second([&] {
    second_started.Signal();
    terminate();
  });
  ASSERT_TRUE(second_started.Wait(kGenerousMs));
  gate.Release();
  first.join();
  second.join();
  EXPECT_EQ(returned_early, 0);
}

TEST(WorkLoop, TerminateWithoutCancelRunsWhatIsDueAndDropsDelayedTasks) {
  CoreLog log;
  auto loop = WorkLoop::Create("test:terminate");
  loop->Launch(1);
  Gate gate;
  ASSERT_TRUE(gate.Hold(loop));
  Recorder recorder;
  std::atomic<bool> delayed_ran{false};
  for (const char* label : {"1", "2", "3"}) loop->Perform(recorder.Task(label));
  ASSERT_NE(loop->PerformAfter(kHourMs, [&] { delayed_ran = true; }), 0u);

  std::thread terminator([&] { loop->Terminate(false); });
  while (loop->IsActive()) std::this_thread::yield();
  gate.Release();
  terminator.join();  // returns once the worker has ended

  EXPECT_EQ(recorder.Order(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(delayed_ran);
  EXPECT_TRUE(log.Contains("We're terminated. There are 4 more enqueued operations."));
  EXPECT_TRUE(log.Contains("There are 1 delayed operations were canceled."));
}

TEST(WorkLoop, TerminateWithCancelRunsNothingMore) {
  CoreLog log;
  auto loop = WorkLoop::Create("test:terminate-cancel");
  loop->Launch(1);
  Gate gate;
  ASSERT_TRUE(gate.Hold(loop));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) loop->Perform([&] { ++ran; });

  std::thread terminator([&] { loop->Terminate(true); });
  while (loop->IsActive()) std::this_thread::yield();
  gate.Release();  // the task that already started finishes
  terminator.join();

  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(log.Contains("There are 3 operations were canceled just before terminating."));
  EXPECT_TRUE(log.Contains("We're terminated. No more operations to execute."));
}

TEST(WorkLoop, TaskTerminatingItsOwnLoopReturnsAndTheLoopEnds) {
  auto loop = WorkLoop::Create("test:self");
  loop->Launch(1);
  Gate gate;
  ASSERT_TRUE(gate.Hold(loop));
  Recorder recorder;
  std::atomic<bool> refused{false};
  loop->Perform([&] {
    loop->Terminate(false);  // from the loop's own worker: no join, no deadlock
    refused = !loop->Perform([] {});
    recorder.Task("terminator")();
  });
  loop->Perform(recorder.Task("queued before the end"));
  gate.Release();
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_TRUE(refused);
  EXPECT_FALSE(loop->IsActive());
  EXPECT_EQ(recorder.Order(), (std::vector<std::string>{"terminator", "queued before the end"}));
  loop->Terminate(false);  // from outside: joins the worker, which has ended
}

TEST(WorkLoop, TaskThatThrowsIsLoggedAndTheLoopGoesOn) {
  CoreLog log;
  auto loop = WorkLoop::Create("test:throw");
  loop->Launch(1);
  loop->Perform([] { throw std::runtime_error("boom"); });
  loop->Perform([] { throw 7; });
  EXPECT_TRUE(loop->PerformSync([] { throw std::logic_error("sync boom"); }));
  bool ran = false;
  EXPECT_TRUE(loop->PerformSync([&] { ran = true; }));
  EXPECT_TRUE(ran);
  loop->Terminate(false);
  EXPECT_TRUE(log.Contains("threw: boom"));
  EXPECT_TRUE(log.Contains("threw: sync boom"));
  EXPECT_TRUE(log.Contains("threw an unknown exception"));
}

TEST(WorkLoop, IterationCountsTasksAndWrapsToOne) {
  EXPECT_EQ(WorkLoop::GetCurrentWorkLoopIteration(), 0);
  auto loop = WorkLoop::Create("test:iteration");
  loop->Launch(1);
  std::vector<int> seen;
  constexpr int kTasks = 258;
  for (int i = 0; i < kTasks; ++i) {
    loop->Perform([&seen] { seen.push_back(WorkLoop::GetCurrentWorkLoopIteration()); });
  }
  loop->Terminate(false);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < 255; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(seen[255], 1);
  EXPECT_EQ(seen[256], 2);
  EXPECT_EQ(seen[257], 3);
}

TEST(WorkLoop, IdsAreUniqueAcrossLoopsAndThreads) {
  auto first = WorkLoop::Create("test:ids-1");
  auto second = WorkLoop::Create("test:ids-2");
  first->Launch(1);
  second->Launch(2);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto& loop = (i % 2 == 0) ? first : second;
        ids[static_cast<size_t>(t)].push_back(loop->PerformAfter(kHourMs, [] {}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.count(0), 0u);
  first->Terminate(true);
  second->Terminate(true);
}

TEST(WorkLoop, SeveralWorkersRunTasksInParallel) {
  constexpr int kWorkers = 3;
  auto loop = WorkLoop::Create("test:parallel");
  loop->Launch(kWorkers);
  Semaphore arrived;
  Semaphore go;
  std::atomic<int> in_worker{0};
  for (int i = 0; i < kWorkers; ++i) {
    loop->Perform([&] {
      if (loop->IsInWorkerThread()) ++in_worker;
      arrived.Signal();
      go.Wait();
    });
  }
  // All three are running at once, or the waits below fail.
  for (int i = 0; i < kWorkers; ++i) EXPECT_TRUE(arrived.Wait(kGenerousMs));
  for (int i = 0; i < kWorkers; ++i) go.Signal();
  loop->Terminate(false);
  EXPECT_EQ(in_worker, kWorkers);
}

TEST(WorkLoop, MainLoopRunsOnTheCallingThreadUntilStopMain) {
  WorkLoop::Ptr main_loop = WorkLoop::GetMain();
  ASSERT_EQ(main_loop, WorkLoop::GetMain());
  EXPECT_EQ(main_loop->GetName(), "main");
  const auto test_thread = std::this_thread::get_id();

  // Tasks wait until the loop is active: "main" is active from its creation
  // and again from each RunMain.
  auto when_active = [main_loop](std::function<void()> post) {
    return std::thread([main_loop, post] {
      while (!main_loop->IsActive()) std::this_thread::yield();
      post();
    });
  };

  bool on_test_thread = false, in_worker = true;
  int iteration = 0;
  std::string name;
  std::thread poster = when_active([&] {
    main_loop->Perform([&] {
      on_test_thread = std::this_thread::get_id() == test_thread;
      in_worker = main_loop->IsInWorkerThread();
      iteration = WorkLoop::GetCurrentWorkLoopIteration();
      name = Tools::GetThreadName();
    });
    WorkLoop::StopMain(7);
  });
  EXPECT_EQ(WorkLoop::RunMain(), 7);
  poster.join();
  EXPECT_TRUE(on_test_thread);
  EXPECT_FALSE(in_worker);  // the main thread is not a launched worker
  EXPECT_NE(iteration, 0);
  EXPECT_EQ(name, "main");
  EXPECT_FALSE(main_loop->IsActive());

  // Terminate(false) from another thread while RunMain runs still lets the
  // main thread run the tasks that are due.
  Semaphore entered, release;
  std::atomic<bool> later_ran{false};
  std::thread stopper = when_active([&] {
    main_loop->Perform([&] {
      entered.Signal();
      release.Wait();
    });
    main_loop->Perform([&] { later_ran = true; });
    EXPECT_TRUE(entered.Wait(kGenerousMs));
    main_loop->Terminate(false);
    release.Signal();
  });
  EXPECT_EQ(WorkLoop::RunMain(), 0);
  stopper.join();
  EXPECT_TRUE(later_ran);
}

}  // namespace
}  // namespace nexalis::Core

namespace nexalis::Core {
namespace {

// Sets how long idle workers and waiters poll, and restores it.
class SpinSetting {
 public:
  explicit SpinSetting(int micros) : saved_(Semaphore::SpinMicros()) { Semaphore::SetSpinMicros(micros); }
  ~SpinSetting() { Semaphore::SetSpinMicros(saved_); }

 private:
  const int saved_;
};

// Idle workers poll their queue before they sleep. Whatever the polling time
// (none, the default, far longer than any delay here), a task posted while a
// worker polls or sleeps runs, a delayed task runs when it is due rather than
// when polling ends, and Terminate ends a polling worker at once.
TEST(WorkLoopPolling, PollingNeverDelaysWorkOrTermination) {
  constexpr int kLongPollMicros = 20 * 1000 * 1000;  // 20 s
  constexpr int64_t kFarFromLongPollMs = 10000;      // half of it
  for (const int micros : {0, Semaphore::SpinMicros(), kLongPollMicros}) {
    SpinSetting spin(micros);
    auto loop = WorkLoop::Create("test:poll");
    loop->Launch(1);
    for (int round = 0; round < 50; ++round) {
      Semaphore ran;
      ASSERT_TRUE(loop->Perform([&] { ran.Signal(); }));
      ASSERT_TRUE(ran.Wait(kGenerousMs)) << micros << " us, round " << round;
    }
    // Posted while the worker polls (it just ran a task): due in 30 ms.
    Semaphore delayed_ran;
    const int64_t posted_at = Tools::SteadyTime();
    ASSERT_NE(loop->PerformAfter(30, [&] { delayed_ran.Signal(); }), 0u);
    ASSERT_TRUE(delayed_ran.Wait(kGenerousMs));
    EXPECT_LT(Tools::SteadyTime() - posted_at, kFarFromLongPollMs) << micros << " us";
    const int64_t terminate_at = Tools::SteadyTime();
    loop->Terminate(false);
    EXPECT_LT(Tools::SteadyTime() - terminate_at, kFarFromLongPollMs) << micros << " us";
  }
}

// Many posters against several workers that keep going idle: no task is
// lost between a worker's last look at the queue and its sleep.
TEST(WorkLoopPolling, NoTaskIsLostBetweenPollingAndSleeping) {
  for (const int micros : {0, 1, Semaphore::SpinMicros()}) {
    SpinSetting spin(micros);
    auto loop = WorkLoop::Create("test:lost");
    loop->Launch(3);
    constexpr int kPosters = 4;
    constexpr int kTasks = 2000;
    std::atomic<int> ran{0};
    Semaphore all_ran;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kTasks; ++i) {
          loop->Perform([&] {
            if (++ran == kPosters * kTasks) all_ran.Signal();
          });
          // Now and then leave the workers time to go to sleep.
          if ((i + p) % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (auto& poster : posters) poster.join();
    EXPECT_TRUE(all_ran.Wait(kGenerousMs)) << micros << " us: " << ran << " ran";
    loop->Terminate(false);
  }
}

}  // namespace
}  // namespace nexalis::Core
