// A bound on the bytes that the send queues of a group of channels (the local
// control clients together) hold at once. A channel takes what a frame costs
// before it queues it and gives it back once the frame was written or the
// channel is gone; a frame that does not fit drops its channel, unless the
// channel's own queue is empty (one frame of a client that reads always
// goes). Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace nexalis::JSON {

class QueueBudget {
 public:
  using Ptr = std::shared_ptr<QueueBudget>;

  explicit QueueBudget(size_t limit) : limit_(limit) {}

  // Takes the bytes when they fit under the bound, or whatever is held when
  // `always`; false (nothing taken) otherwise.
  bool Take(size_t bytes, bool always) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!always && (bytes > limit_ || held_ > limit_ - bytes)) return false;
    held_ += bytes;
    return true;
  }
  void Give(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes < held_ ? bytes : held_;
  }

  size_t Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  mutable std::mutex mutex_;  // held_
  size_t held_ = 0;
};

}  // namespace nexalis::JSON
