// A count of received frame bytes that a group of channels hold at once (the
// local control clients together), against one bound. A channel takes a
// frame's length before it reads the body and gives it back once the
// message was handled; a frame that does not fit waits, its channel reading
// nothing more, until enough was given back. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace nexalis::JSON {

class HeldBytes {
 public:
  using Ptr = std::shared_ptr<HeldBytes>;
  // Called, with no lock held, once the waiting bytes were taken for it;
  // false when its channel is gone (the bytes are then given back).
  using Resume = std::function<bool()>;

  explicit HeldBytes(size_t limit) : limit_(limit) {}

  // Takes the bytes when they fit under the bound, or when nothing is held
  // (a frame of any allowed length gets through alone); else keeps `resume`
  // to call, in order of arrival, once they fit, and returns false.
  bool Take(size_t bytes, Resume resume);
  // Gives taken bytes back and takes them for waiters that now fit.
  void Give(size_t bytes);

  size_t Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  size_t Limit() const { return limit_; }

 private:
  bool FitsLocked(size_t bytes) const { return held_ == 0 || (bytes <= limit_ && held_ <= limit_ - bytes); }

  const size_t limit_;
  mutable std::mutex mutex_;  // held_, waiting_
  size_t held_ = 0;
  std::deque<std::pair<size_t, Resume>> waiting_;
};

}  // namespace nexalis::JSON
