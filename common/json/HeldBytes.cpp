#include "common/json/HeldBytes.h"

#include <vector>

namespace nexalis::JSON {

bool HeldBytes::Take(size_t bytes, Resume resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Waiters go first: a stream of small frames never starves a large one.
  if (waiting_.empty() && FitsLocked(bytes)) {
    held_ += bytes;
    return true;
  }
  waiting_.emplace_back(bytes, std::move(resume));
  return false;
}

void HeldBytes::Give(size_t bytes) {
  for (;;) {
    std::vector<std::pair<size_t, Resume>> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= bytes < held_ ? bytes : held_;
      while (!waiting_.empty() && FitsLocked(waiting_.front().first)) {
        held_ += waiting_.front().first;
        ready.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    // The resumed channels start their reads; one that is gone gives its
    // share back, which may let the next waiter in.
    bytes = 0;
    for (auto& [taken, resume] : ready) {
      if (!resume || !resume()) bytes += taken;
    }
    if (bytes == 0) return;
  }
}

}  // namespace nexalis::JSON
