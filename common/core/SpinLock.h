// Busy-waiting lock for tiny critical sections (a few container operations,
// never held across a task, a wait or I/O). Meets BasicLockable.
#pragma once

#include <atomic>
#include <thread>

namespace nexalis::Core {

class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
      if (spins > 64) std::this_thread::yield();
    }
  }
  bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() noexcept { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace nexalis::Core
