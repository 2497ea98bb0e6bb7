// A main queue on a thread of its own, standing in for the application's
// main thread where there is no windowing toolkit (the integration tests).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "gui/rx/MainQueue.h"

namespace nexalis::gui::rx {

// Runs posted work in order on its worker thread, and timers when due
// (steady clock). Work still queued when it is destroyed is dropped; the
// destructor must not run on the worker thread.
class ThreadMainQueue final : public MainQueue {
 public:
  ThreadMainQueue();
  ~ThreadMainQueue() override;
  ThreadMainQueue(const ThreadMainQueue&) = delete;
  ThreadMainQueue& operator=(const ThreadMainQueue&) = delete;

  void post(std::function<void()> work) override;
  Disposable postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
  bool isMainThread() const override;

  // Runs the work on the worker thread and waits for it (not from the worker
  // thread itself: that would wait forever, so there it runs the work at once).
  void sync(const std::function<void()>& work);

 private:
  struct Timer {
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::function<void()> work;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::function<void()>> work_;
  // Due time and posting order -> timer.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Timer> timers_;
  uint64_t nextTimer_ = 0;
  // Last: started once everything above is ready.
  std::thread thread_;
};

}  // namespace nexalis::gui::rx
