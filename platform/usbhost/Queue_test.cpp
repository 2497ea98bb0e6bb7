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

// RunOrQueue runs at once on an idle queue; on a busy one its task waits
// its turn behind what was queued before it, and the caller that holds the
// queue runs it when it gives the queue back (RunOrQueue, or Sync asked to
// take hand-overs), else the queue's thread does. From a task of the queue
// it is queued, not nested.
TEST(UsbhostQueue, RunOrQueueRunsHereWhenIdleAndInTurnWhenBusy) {
  Queue::Ptr queue = Queue::Create("test.runorqueue");
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto note = [&](int n) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(n);
    threads.push_back(std::this_thread::get_id());
  };
  auto taken = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    std::pair<std::vector<int>, std::vector<std::thread::id>> both{order, threads};
    order.clear();
    threads.clear();
    return both;
  };
  const std::thread::id self = std::this_thread::get_id();

  bool ran = false;
  ASSERT_TRUE(queue->RunOrQueue([&] { note(queue->IsCurrent() ? 1 : -1); }, &ran));
  EXPECT_TRUE(ran);
  auto [idleOrder, idleThreads] = taken();
  EXPECT_EQ(idleOrder, (std::vector<int>{1}));
  EXPECT_EQ(idleThreads, (std::vector<std::thread::id>{self}));

  // The queue is held by a caller (RunOrQueue or Sync) while another thread
  // queues an Async task and a RunOrQueue task, in that order.
  struct Case {
    const char* holder;
    bool runOrQueue;      // the holder came in through RunOrQueue, else Sync
    bool takesHandOvers;  // so it runs the hand-overs queued meanwhile
  };
  for (const Case& c : {Case{"run-or-queue", true, true}, Case{"sync taking hand-overs", false, true},
                        Case{"sync", false, false}}) {
    SCOPED_TRACE(c.holder);
    Gate gate;
    std::promise<void> entered;
    auto held = [&] {
      entered.set_value();
      gate.Wait();
      note(1);
    };
    auto holder = std::async(std::launch::async, [&, c] {
      const std::thread::id id = std::this_thread::get_id();
      if (c.runOrQueue) {
        EXPECT_TRUE(queue->RunOrQueue(held));
      } else {
        EXPECT_TRUE(queue->Sync(held, nullptr, c.takesHandOvers));
      }
      return id;
    });
    entered.get_future().wait();
    bool queuedRan = true;
    ASSERT_TRUE(queue->RunOrQueue([&] { note(2); }, &queuedRan));
    EXPECT_FALSE(queuedRan);
    ASSERT_TRUE(queue->Async([&] { note(3); }));
    ASSERT_TRUE(queue->RunOrQueue([&] { note(4); }, &queuedRan));
    EXPECT_FALSE(queuedRan);
    gate.Open();
    const std::thread::id holderId = holder.get();
    queue->Sync([] {});  // after everything above
    auto [busyOrder, busyThreads] = taken();
    EXPECT_EQ(busyOrder, (std::vector<int>{1, 2, 3, 4}));
    ASSERT_EQ(busyThreads.size(), 4u);
    // The hand-over at the front goes with the holder; the Async task, and
    // what is queued behind it, with the queue's thread.
    EXPECT_EQ(busyThreads[1] == holderId, c.takesHandOvers);
    EXPECT_NE(busyThreads[2], holderId);
    EXPECT_NE(busyThreads[3], holderId);
    EXPECT_NE(busyThreads[2], self);
  }

  // From the queue's own task: queued behind it, not run inside it.
  std::promise<void> done;
  ASSERT_TRUE(queue->Async([&] {
    note(1);
    bool inner = true;
    queue->RunOrQueue([&] { note(3); done.set_value(); }, &inner);
    note(inner ? -1 : 2);
  }));
  done.get_future().wait();
  EXPECT_EQ(taken().first, (std::vector<int>{1, 2, 3}));
}

// Many threads mixing Sync (with and without hand-overs), RunOrQueue and
// Async never run two tasks at once, and every task runs.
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
        switch ((i + t) % 4) {
          case 0:
            queue->Async(task);
            break;
          case 1:
            queue->Sync(task);
            break;
          case 2:
            queue->Sync(task, nullptr, true);
            break;
          default:
            queue->RunOrQueue(task);
            break;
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
