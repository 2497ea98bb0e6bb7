/*
 * Checks the queue against a real Qt event loop: order and thread of posted work, cancelled and
 * running timers, and work left over at destruction. Nothing posted runs until a test turns the
 * loop, so each test posts first, then calls RunUntil or processes events itself.
 */
#include "gui/qt/QtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::gui::qt {
namespace {

// Runs the event loop until the condition holds (a generous guard ends a
// broken test instead of hanging it).
bool RunUntil(const std::function<bool()>& done) {
  QEventLoop loop;
  QTimer guard;
  // Once it fires, a single-shot timer is no longer active, which ends the loop below; its timeout
  // also wakes a loop waiting for events.
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  guard.start(10000);
  while (!done() && guard.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
  return done();
}

TEST(QtMainQueue, RunsPostedWorkInOrderOnTheGuiThread) {
  QtMainQueue queue;
  std::vector<int> ran;
  std::thread::id mainThread = std::this_thread::get_id();
  EXPECT_TRUE(queue.isMainThread());
  queue.post([&] { ran.push_back(1); });
  std::thread poster([&] {
    EXPECT_FALSE(queue.isMainThread());
    queue.post([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      ran.push_back(2);
    });
  });
  poster.join();
  // Both posts are queued by now, in a known order thanks to the join, yet neither has run.
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(QtMainQueue, TimersRunUnlessDisposed) {
  QtMainQueue queue;
  std::vector<std::string> ran;
  rx::Disposable cancelled = queue.postAfter(std::chrono::milliseconds(1), [&] { ran.push_back("cancelled"); });
  // The returned Disposable is dropped at once, and the work must still run.
  queue.postAfter(std::chrono::milliseconds(5), [&] { ran.push_back("later"); });
  std::thread poster([&] { queue.postAfter(std::chrono::milliseconds(0), [&] { ran.push_back("soon"); }); });
  poster.join();
  cancelled.dispose();
  ASSERT_TRUE(RunUntil([&] { return ran.size() == 2; }));
  // Sorted because the order of the two timers is not under test.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"later", "soon"}));
}

TEST(QtMainQueue, WorkStillQueuedIsDroppedWithTheQueue) {
  bool ran = false;
  {
    QtMainQueue queue;
    queue.post([&] { ran = true; });
    queue.postAfter(std::chrono::milliseconds(0), [&] { ran = true; });
  }
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nexalis::gui::qt
