/*
 * One loop, run(), takes entries from a work list and a timer map that callers fill under mutex_,
 * and calls them one at a time with the mutex released. Posted work goes ahead of timers that are
 * due, so a timer runs only once the list is empty. Stopping is checked between entries, so the
 * destructor's join waits for the one in progress.
 */
#include "gui/rx/ThreadMainQueue.h"

#include <future>

namespace nexalis::gui::rx {

ThreadMainQueue::ThreadMainQueue() : thread_([this] { run(); }) {}

ThreadMainQueue::~ThreadMainQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ThreadMainQueue::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_all();
}

Disposable ThreadMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter keeps keys distinct, since emplace would drop a second timer with an equal key.
    timers_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, nextTimer_++),
                    Timer{cancelled, std::move(work)});
  }
  wake_.notify_all();
  return Disposable([cancelled] { cancelled->store(true); });
}

bool ThreadMainQueue::isMainThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadMainQueue::sync(const std::function<void()>& work) {
  if (isMainThread()) {
    work();
    return;
  }
  std::promise<void> done;
  post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void ThreadMainQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::function<void()> next;
    if (!work_.empty()) {
      next = std::move(work_.front());
      work_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= std::chrono::steady_clock::now()) {
      Timer timer = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      // A cancelled timer stays in the map until due and is dropped here.
      if (timer.cancelled->load()) continue;
      next = std::move(timer.work);
    } else if (!timers_.empty()) {
      // A notification ends this wait early, so new work or an earlier timer is noticed.
      wake_.wait_until(lock, timers_.begin()->first.first);
      continue;
    } else {
      wake_.wait(lock);
      continue;
    }
    // Unlocked because the work may itself call post() or postAfter(), which lock this
    // non-recursive mutex.
    lock.unlock();
    next();
    // The work's captures go before the lock is taken again.
    next = nullptr;
    lock.lock();
  }
}

}  // namespace nexalis::gui::rx
