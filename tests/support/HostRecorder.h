// Test double of the daemon as a session's host: records which RDP
// channel-control connections the sessions reported closed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "daemon/session/SessionHost.h"

namespace nexalis::Testing {

class HostRecorder : public Session::Host {
 public:
  void SetUpgradeRequired(bool required) override { upgradeRequired_ = required; }
  bool IsUpgradeRequired() override { return upgradeRequired_; }
  void RdpChannelDisconnected(int sessionNumber) override {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnected_.push_back(sessionNumber);
    changed_.notify_all();
  }

  // Waits until the session number was reported `count` times in all.
  bool WaitDisconnected(int sessionNumber, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count(disconnected_.begin(), disconnected_.end(), sessionNumber)) >= count;
    });
  }
  std::vector<int> Disconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
  }

 private:
  std::atomic<bool> upgradeRequired_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> disconnected_;
};

}  // namespace nexalis::Testing
