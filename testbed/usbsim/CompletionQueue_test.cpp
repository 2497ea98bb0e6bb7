// The completion thread of a simulated device: every task runs exactly once
// and in the order it was posted, a post wakes a thread that sleeps (also
// one sleeping until a far timed task), timed tasks run at their time, and
// shutdown runs what was posted before it.
#include "testbed/usbsim/CompletionQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace usbsim {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 20s;  // a lost wake-up shows as a wait this long

// A flag a test waits on, set from the queue's thread.
class Flag {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

TEST(CompletionQueue, TasksOfSeveralPostersRunOnceEachInTheirPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kTasks = 5000;
  CompletionQueue queue("test:order");
  std::vector<std::vector<int>> seen(kPosters);  // the queue's thread only
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(queue.Post([&, p, i] {
          seen[p].push_back(i);
          ran.fetch_add(1);
        }));
        // Now and then the thread runs dry and sleeps before the next post.
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  queue.Drain();
  EXPECT_EQ(ran.load(), kPosters * kTasks);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasks)) << "poster " << p;
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

// Two queues pass a token back and forth: every pass finds the other
// thread asleep or about to sleep, so a post that failed to wake it would
// stop the exchange.
TEST(CompletionQueue, TokenPassedBetweenTwoQueuesIsNeverStranded) {
  constexpr int kPasses = 20000;
  auto a = std::make_unique<CompletionQueue>("test:ping");
  auto b = std::make_unique<CompletionQueue>("test:pong");
  std::atomic<int> passes{0};
  Flag done;
  std::function<void(bool)> pass = [&](bool toB) {
    if (passes.fetch_add(1) + 1 == kPasses) {
      done.Set();
      return;
    }
    CompletionQueue& next = toB ? *b : *a;
    next.Post([&pass, toB] { pass(!toB); });
  };
  a->Post([&pass] { pass(true); });
  ASSERT_TRUE(done.Wait()) << "stranded after " << passes.load() << " passes";
  a->Drain();
  b->Drain();
}

TEST(CompletionQueue, PostWakesAThreadSleepingUntilAFarTimedTask) {
  CompletionQueue queue("test:far");
  Flag far, now;
  ASSERT_TRUE(queue.PostAt(CompletionQueue::Clock::now() + 1h, [&] { far.Set(); }));
  // Let the thread go to sleep until the far task.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  ASSERT_TRUE(queue.Post([&] { now.Set(); }));
  EXPECT_TRUE(now.Wait());
  EXPECT_FALSE(far.IsSet());
}

TEST(CompletionQueue, TimedTasksRunAtTheirTimeEarliestFirst) {
  CompletionQueue queue("test:timed");
  Flag late, early;
  std::atomic<bool> lateRanFirst{false};
  const auto start = CompletionQueue::Clock::now();
  ASSERT_TRUE(queue.PostAt(start + 1h, [&] { late.Set(); }));
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  // Posted later but due sooner: the sleeping thread wakes for it.
  CompletionQueue::Clock::time_point ranAt;
  ASSERT_TRUE(queue.PostAt(start + 20ms, [&] {
    ranAt = CompletionQueue::Clock::now();
    lateRanFirst = late.IsSet();
    early.Set();
  }));
  ASSERT_TRUE(early.Wait());
  EXPECT_GE(ranAt, start + 20ms);
  EXPECT_FALSE(lateRanFirst.load());
  EXPECT_FALSE(late.IsSet());
}

TEST(CompletionQueue, ShutdownRunsWhatWasPostedAndDropsTimedTasks) {
  auto queue = std::make_unique<CompletionQueue>("test:shutdown");
  std::atomic<int> ran{0};
  Flag gate;
  // The first task holds the thread, so the others are still queued when
  // the shutdown begins.
  ASSERT_TRUE(queue->Post([&] { gate.Wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue->Post([&] { ran.fetch_add(1); }));
  std::atomic<bool> timedRan{false};
  ASSERT_TRUE(queue->PostAt(CompletionQueue::Clock::now(), [&] { timedRan = true; }));
  // Opened once the shutdown has begun (posts are refused from then on).
  std::thread opener([&] {
    while (queue->Post([] {})) std::this_thread::yield();
    gate.Set();
  });
  queue->Shutdown();
  opener.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(queue->Post([&] { ran.fetch_add(1); }));
  EXPECT_FALSE(queue->PostAt(CompletionQueue::Clock::now(), [&] { ran.fetch_add(1); }));
  queue.reset();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_FALSE(timedRan.load());
}

TEST(CompletionQueue, LastOwnerLettingGoOnTheQueuesThreadEndsIt) {
  auto queue = std::make_shared<CompletionQueue>("test:self");
  Flag go, after;
  std::shared_ptr<CompletionQueue> held = queue;
  ASSERT_TRUE(queue->Post([&held, &go, &after] {
    go.Wait();
    held.reset();  // the last owner: the thread detaches and ends by itself
    after.Set();
  }));
  queue.reset();
  go.Set();
  EXPECT_TRUE(after.Wait());
}

}  // namespace
}  // namespace usbsim
