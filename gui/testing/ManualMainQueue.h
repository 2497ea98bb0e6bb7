// A main queue that tests drive by hand: posted work waits until the test
// runs it, timers wait for the test to move the queue's virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "gui/rx/MainQueue.h"

namespace nexalis::gui::Testing {

// post() is thread-safe (the bridge posts from the library's thread);
// runPending() and advance() belong to the test's thread, which is the
// queue's main thread.
class ManualMainQueue final : public rx::MainQueue {
 public:
  ManualMainQueue() : mainThread_(std::this_thread::get_id()) {}

  void post(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
  }

  rx::Disposable postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.emplace(std::make_pair(now_ + delay, nextTimer_++), Timer{cancelled, std::move(work)});
    return rx::Disposable([cancelled] { cancelled->store(true); });
  }

  bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

  // Runs everything posted, including work posted while running; timers
  // stay. Answers how many pieces of work ran.
  size_t runPending() {
    size_t ran = 0;
    while (auto work = takeWork()) {
      work();
      ++ran;
    }
    return ran;
  }

  // Moves the virtual time forward, running the pending work and each timer
  // as its time comes (in due order), then the pending work again.
  void advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds target = now() + by;
    runPending();
    while (auto timer = takeTimerDueBy(target)) {
      timer();
      runPending();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = target;
  }

  // Virtual time since the queue was made.
  std::chrono::milliseconds now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  bool hasPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !work_.empty();
  }
  // Timers not yet run nor disposed.
  size_t timersWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& [due, timer] : timers_) count += timer.cancelled->load() ? 0 : 1;
    return count;
  }

 private:
  struct Timer {
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::function<void()> work;
  };

  std::function<void()> takeWork() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (work_.empty()) return nullptr;
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    return work;
  }

  std::function<void()> takeTimerDueBy(std::chrono::milliseconds target) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!timers_.empty() && timers_.begin()->first.first <= target) {
      auto first = timers_.begin();
      now_ = first->first.first;
      Timer timer = std::move(first->second);
      timers_.erase(first);
      if (!timer.cancelled->load()) return std::move(timer.work);
    }
    return nullptr;
  }

  const std::thread::id mainThread_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  std::chrono::milliseconds now_{0};
  // Due time and posting order -> timer.
  std::map<std::pair<std::chrono::milliseconds, uint64_t>, Timer> timers_;
  uint64_t nextTimer_ = 0;
};

}  // namespace nexalis::gui::Testing
