/*
 * Checks that a SerialQueue runs its blocks in submission order on one thread carrying the queue's
 * name, and that leaving its scope finishes the blocks still waiting.
 */
#include "gui/bridge/SerialQueue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/core/Tools.h"

namespace nexalis::gui {
namespace {

TEST(SerialQueueTest, WorkRunsInOrderOnTheQueuesOwnNamedThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::string> threads;
  bool onQueue = true;
  SerialQueue queue("test.serial.queue");
  for (int i = 0; i < 100; ++i) {
    queue.async([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      threads.push_back(Core::Tools::GetThreadName());
      onQueue = onQueue && queue.isCurrent();
    });
  }
  // Waits for the 100 blocks queued above; without it the size check could see a partly filled
  // vector.
  queue.sync();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const std::string& name : threads) EXPECT_EQ(name, "test.serial.queue");
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, SyncOnTheQueueItselfReturnsAndTheEndRunsWhatWasQueued) {
  int ran = 0;
  {
    SerialQueue queue("test.serial.end");
    queue.async([&] {
      queue.sync();  // would wait for itself forever
      ++ran;
    });
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
  }
  // The first block counts 1 and the loop's blocks 10, all run before the scope's end completes.
  EXPECT_EQ(ran, 11);
}

}  // namespace
}  // namespace nexalis::gui
