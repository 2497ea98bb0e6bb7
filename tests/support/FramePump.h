// Drives a bus's manual frame clock for tests of isochronous streams: one
// frame at a time, and only while the device holds an isochronous transfer.
// A transfer therefore ends however slowly the chain in front of the device
// runs (a busy machine only slows the test down), and no frame passes while
// nothing is queued, so a stream sees no gaps that the test did not make.
// A submission that finds its frame passed is moved on by the proxies, as on
// a real bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Device.h"

namespace nexalis::Testing {

class FramePump {
 public:
  static constexpr auto kIdleWait = std::chrono::microseconds(200);  // between looks at an idle device

  FramePump(usbsim::Bus::Ptr bus, usbsim::Device::Ptr device, std::vector<uint8_t> endpoints)
      : bus_(std::move(bus)), device_(std::move(device)), endpoints_(std::move(endpoints)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FramePump() {
    stop_ = true;
    thread_.join();
  }
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  uint64_t FramesAdvanced() const { return frames_.load(); }

 private:
  bool Pending() const {
    for (uint8_t endpoint : endpoints_) {
      if (device_->PendingTransfers(endpoint) > 0) return true;
    }
    return false;
  }
  void Run() {
    while (!stop_) {
      if (Pending()) {
        bus_->AdvanceFrames(1);
        ++frames_;
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(kIdleWait);
      }
    }
  }

  const usbsim::Bus::Ptr bus_;
  const usbsim::Device::Ptr device_;
  const std::vector<uint8_t> endpoints_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

}  // namespace nexalis::Testing
