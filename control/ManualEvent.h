// A flag that one thread sets and another waits for with a time limit.
// Update stores the flag and wakes one waiter; WaitFor returns at once when
// the flag is set, otherwise waits until it is set or the time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class ManualEvent {
 public:
  void Update(bool flag) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag_ = flag;
    }
    cv_.notify_one();
  }

  // True when the flag was set within ms milliseconds.
  bool WaitFor(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return flag_; });
  }

  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};
