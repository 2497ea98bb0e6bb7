// Polls a condition that no message or log line announces (a state set
// after the event a test waits for), until it holds or the bound passes.
// The bound fails the test; it is not a timing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace nexalis::Testing {

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20),
                       std::chrono::milliseconds recheck = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(recheck);
  }
  return true;
}

}  // namespace nexalis::Testing
