#include "platform/usbhost/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace usbhost {
namespace {

// A latch the test opens by hand: holds the queue's thread inside a task.
struct Gate {
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
};

// Synchronous tasks run on the caller's thread, after everything queued
// before them and before anything queued after, and count as the queue's
// own (IsCurrent, a nested Sync runs inline instead of waiting on itself).
TEST(UsbhostQueue, SyncTasksTakeTheirTurnOnTheCallersThread) {
  Queue::Ptr queue = Queue::Create("test.queue");
  EXPECT_EQ(queue->Label(), "test.queue");
  EXPECT_FALSE(queue->IsCurrent());

  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  auto note = [&](int n) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(n);
  };
  std::promise<void> entered;
  ASSERT_TRUE(queue->Async([&] {
    entered.set_value();
    gate.Wait();
    note(1);
  }));
  entered.get_future().wait();
  ASSERT_TRUE(queue->Async([&] { note(2); }));

  // Queued behind the two tasks above; a task queued after it runs after it.
  std::thread::id ranOn;
  bool currentInside = false;
  bool nestedRan = false;
  auto caller = std::async(std::launch::async, [&] {
    return queue->Sync([&] {
      ranOn = std::this_thread::get_id();
      currentInside = queue->IsCurrent();
      nestedRan = queue->Sync([&] { note(3); });
      queue->Async([&] { note(4); });
    });
  });
  gate.Open();
  ASSERT_TRUE(caller.get());
  queue->Sync([] {});  // after task 4
  EXPECT_TRUE(currentInside);
  EXPECT_TRUE(nestedRan);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(queue->IsCurrent());

  // On an idle queue the task runs at once on this thread.
  std::thread::id idleRanOn;
  ASSERT_TRUE(queue->Sync([&] { idleRanOn = std::this_thread::get_id(); }));
  EXPECT_EQ(idleRanOn, std::this_thread::get_id());
}

// Many threads mixing Sync and Async never run two tasks at once.
TEST(UsbhostQueue, TasksNeverOverlap) {
  Queue::Ptr queue = Queue::Create("test.overlap");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ran{0};
  auto task = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
    ran.fetch_add(1);
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 2 == 0) {
          queue->Async(task);
        } else {
          queue->Sync(task);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  queue->Sync([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(ran.load(), kThreads * kRounds);
}

// The last reference may go inside one of the queue's own tasks, on its
// thread or in a synchronous caller's: what was queued still runs, and
// nothing waits on itself.
TEST(UsbhostQueue, TheLastReferenceMayGoInsideATask) {
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
    std::promise<void> laterRan;
    Queue::Ptr queue = Queue::Create("test.drop");
    Queue::Ptr* held = new Queue::Ptr(queue);
    queue.reset();
    auto drop = [&, held] {
      (*held)->Async([&] { laterRan.set_value(); });
      delete held;  // the last reference
    };
    if (sync) {
      Queue::Ptr keep = *held;  // Sync needs a reference to call through
      Queue* raw = keep.get();
      keep.reset();
      EXPECT_TRUE(raw->Sync(drop));
    } else {
      (*held)->Async(drop);
    }
    laterRan.get_future().wait();
  }
}

// Destroying the queue runs what was queued; afterwards nothing is taken.
TEST(UsbhostQueue, EndingRunsWhatWasQueued) {
  std::atomic<int> ran{0};
  {
    Queue::Ptr queue = Queue::Create("test.end");
    for (int i = 0; i < 100; ++i) queue->Async([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace usbhost
