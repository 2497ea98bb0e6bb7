// nexalis::USB::DriverDevices: what the per-device hubs ask of the driver
// bridge: present a remote device on this computer, take it away again, take
// a local device away from the operating system for sharing, give it back,
// and tell whether a local device is already held. The driver bridge
// installs its implementation once at start-up; tests install doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nexalis::USB {

class DriverDevices {
 public:
  using Ptr = std::shared_ptr<DriverDevices>;
  // 0 on success, 14 on failure.
  using Completion = std::function<void(int status)>;

  static constexpr int kCompletionFailed = 14;

  virtual ~DriverDevices() = default;

  // deviceId is the virtual device's id towards the host controller and the
  // hub registry (the using side's connection id). The completion runs once
  // the device exists, or with 14, unless the result is false because the
  // bridge has no connection (then it never runs).
  virtual bool CreateVirtualDevice(uint32_t deviceId, int speed, Completion completion) = 0;
  virtual bool RemoveVirtualDevice(uint32_t deviceId, Completion completion) = 0;
  // location: the local device's "locationID" as hexadecimal text.
  virtual bool ClaimPhysicalDevice(const std::string& location) = 0;
  virtual bool ReleasePhysicalDevice(const std::string& location) = 0;
  virtual bool IsPhysicalDeviceClaimed(const std::string& location) = 0;

  // The installed bridge, or null: then every operation fails as without a
  // driver connection (false, no completion).
  static Ptr Get();
  // Installs the bridge (null uninstalls); returns the one installed before.
  static Ptr Install(Ptr devices);
};

}  // namespace nexalis::USB
