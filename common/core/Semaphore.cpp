#include "common/core/Semaphore.h"

#include <algorithm>
#include <chrono>

namespace nexalis::Core {

Semaphore::Semaphore() : state_(std::make_unique<State>()) {}
Semaphore::~Semaphore() = default;

void Semaphore::Signal() {
  // Notify under the mutex: a waiter that returns and destroys the semaphore
  // must not leave this call touching freed state.
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->count;
  state_->cond.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->cond.wait(lock, [this] { return state_->count > 0; });
  --state_->count;
}

bool Semaphore::Wait(long long milliseconds) {
  // Longer waits are cut to about a century so the deadline cannot overflow
  // the clock's nanosecond count.
  constexpr long long kMaxWaitMs = 100LL * 365 * 24 * 3600 * 1000;
  milliseconds = std::clamp(milliseconds, 0LL, kMaxWaitMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->cond.wait_until(lock, deadline, [this] { return state_->count > 0; })) return false;
  --state_->count;
  return true;
}

int Semaphore::GetValue() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->count;
}

}  // namespace nexalis::Core
