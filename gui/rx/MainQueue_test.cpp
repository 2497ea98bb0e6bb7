/*
 * Exercises the main queue abstraction in three forms: the installed queue behind Main(), the
 * manual queue with virtual time, and the real queue with a thread of its own. The manual tests
 * drive everything from the test thread, so work runs only inside runPending() or advance() and
 * the checks between those calls are exact. The threaded tests cannot look between steps. They let
 * the queue's thread fill plain vectors and read them after sync(), which waits for work posted
 * earlier. One test covers the clock, which is installed by scope in the same way.
 */
#include "gui/rx/MainQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gui/rx/Clock.h"
#include "gui/rx/ThreadMainQueue.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/TestClock.h"

namespace nexalis::gui::rx {
namespace {

using namespace std::chrono_literals;
using Testing::ManualMainQueue;
using Testing::TestClock;

TEST(MainQueue, ScopedInstallationsNestAndRestore) {
  // Compared with the state at the end rather than with false, so the test also holds if a queue
  // was installed before it ran.
  const bool before = HasMain();
  ManualMainQueue outer, inner;
  {
    ScopedMainQueue installOuter(outer);
    EXPECT_EQ(&Main(), &outer);
    {
      ScopedMainQueue installInner(inner);
      EXPECT_EQ(&Main(), &inner);
    }
    EXPECT_EQ(&Main(), &outer);
  }
  EXPECT_EQ(HasMain(), before);
}

TEST(Clock, ScopedClockAndTestClock) {
  TestClock clock;
  const auto start = clock.now();
  {
    ScopedClock install(clock);
    clock.advance(90s);
    EXPECT_EQ(CurrentClock().now() - start, 90s);
    clock.set(start);
    EXPECT_EQ(CurrentClock().now(), start);
  }
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

TEST(ManualMainQueue, RunsPostedWorkInOrderIncludingWorkPostedWhileRunning) {
  ManualMainQueue queue;
  std::vector<std::string> ran;
  queue.post([&] {
    ran.push_back("a");
    queue.post([&] { ran.push_back("c"); });
  });
  queue.post([&] { ran.push_back("b"); });
  EXPECT_TRUE(ran.empty());
  // The count includes work added during the run: "a" and "b" were waiting and "a" posts "c",
  // which makes 3. "c" goes behind "b" because it was posted later.
  EXPECT_EQ(queue.runPending(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(queue.isMainThread());
  bool elsewhere = true;
  // The join comes before the read of elsewhere, so the plain bool needs no lock.
  std::thread([&] { elsewhere = queue.isMainThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(ManualMainQueue, TimersRunInDueOrderAsVirtualTimeAdvances) {
  ManualMainQueue queue;
  std::vector<std::string> ran;
  queue.postAfter(5000ms, [&] { ran.push_back("5s"); });
  queue.postAfter(1000ms, [&] {
    ran.push_back("1s");
    // Counted from the moment it runs: due at 3 s.
    queue.postAfter(2000ms, [&] { ran.push_back("3s"); });
  });
  Disposable cancelled = queue.postAfter(2000ms, [&] { ran.push_back("2s"); });
  cancelled.dispose();
  // One millisecond short of the first due time, to pin the boundary: at 999 ms nothing runs, at
  // 1000 ms "1s" does.
  queue.advance(999ms);
  EXPECT_TRUE(ran.empty());
  queue.advance(1ms);
  EXPECT_EQ(ran, std::vector<std::string>{"1s"});
  // The timers for 5 s and 3 s; the disposed one is not counted.
  EXPECT_EQ(queue.timersWaiting(), 2u);
  queue.advance(10s);
  EXPECT_EQ(ran, (std::vector<std::string>{"1s", "3s", "5s"}));
  // 999 ms + 1 ms + 10 s of advances.
  EXPECT_EQ(queue.now(), 11s);
}

TEST(ThreadMainQueue, RunsWorkFromManyThreadsInPostingOrderOnItsThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  ThreadMainQueue queue;
  // Only work on the queue's thread appends here, so the inner vectors need no lock although four
  // threads post.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.post([&, t, i] {
          if (!queue.isMainThread()) offThread.fetch_add(1);
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // The posters have been joined, so this empty work is behind all 800 others; once it has run,
  // seen can be read from this thread.
  queue.sync([] {});
  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
  EXPECT_FALSE(queue.isMainThread());
}

TEST(ThreadMainQueue, TimersRunWhenDueAndNotAfterDisposal) {
  ThreadMainQueue queue;
  std::vector<std::string> ran;
  std::promise<void> done;
  Disposable cancelled = queue.postAfter(1h, [&] { ran.push_back("never"); });
  queue.postAfter(20ms, [&] {
    ran.push_back("later");
    done.set_value();
  });
  queue.postAfter(1ms, [&] { ran.push_back("sooner"); });
  cancelled.dispose();
  done.get_future().wait();
  // The promise is fulfilled from inside the "later" work, so that work may still be finishing
  // when wait() returns.
  queue.sync([] {});
  EXPECT_EQ(ran, (std::vector<std::string>{"sooner", "later"}));
  // Destroying the queue with a timer still waiting drops it.
  queue.postAfter(1h, [&] { ran.push_back("dropped"); });
}

}  // namespace
}  // namespace nexalis::gui::rx
