/*
 * One mutex guards the deque, the counters and the stop flag, and one condition variable wakes
 * both the worker and callers of sync().
 */
#include "gui/bridge/SerialQueue.h"

#include <utility>

#include "common/core/Tools.h"

namespace nexalis::gui {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
    ++queued_;
  }
  changed_.notify_all();
}

void SerialQueue::sync() {
  if (isCurrent()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // With 5 items queued and 3 done, the target is 5; items added later do not prolong the wait.
  const uint64_t target = queued_;
  changed_.wait(lock, [&] { return done_ >= target; });
}

void SerialQueue::run() {
  Core::Tools::SetThreadName(label_.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
    if (work_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    // Work runs unlocked, so it can itself call async() without deadlock.
    lock.unlock();
    work();
    work = nullptr;  // whatever the work held goes before it counts as done
    lock.lock();
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace nexalis::gui
