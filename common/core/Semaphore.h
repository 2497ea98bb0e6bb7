// Counting semaphore used by the work loops and by components that wait for
// a thread to start or finish. Timed waits run on the monotonic clock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace nexalis::Core {

class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one to the count and wakes one waiter.
  void Signal();
  // Waits until the count is positive, then takes one.
  void Wait();
  // As Wait, giving up after the given milliseconds; a count that arrived by
  // the deadline is still taken. Wait(0) succeeds only when a count is there.
  bool Wait(long long milliseconds);
  int GetValue() const;

 private:
  struct State {
    int count = 0;
    mutable std::mutex mutex;
    std::condition_variable cond;
  };
  std::unique_ptr<State> state_;
};

}  // namespace nexalis::Core
