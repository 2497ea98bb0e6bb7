// nexalis::USB::MacHostDeviceProxy: a local USB device driven through the
// IOUSBHost framework (macOS 12 and later). It captures the device as an
// IOUSBHostDevice, so the system's own drivers let go of it, and runs
// configuration, control requests, frame numbers and its interface proxies
// through that object; device information, the wake-up of a suspended
// device, the speed and the default-pipe abort go through the IOKit device
// plug-in, which is not opened. Interface proxies exist between a
// SetConfiguration with a non-zero value and the next configuration change,
// Reset or Shutdown, keyed by their interface numbers. Completions arrive
// on the framework's queue.
//
// A device that cannot be found or captured is not usable: Initialize
// answers false, so the factory hands out no proxy.
#pragma once

#include <memory>

#include "daemon/usb/local/HostWrappers.h"
#include "daemon/usb/local/MacDeviceProxy.h"
#include "daemon/usb/local/MacHubProxy.h"

namespace nexalis::USB {

class MacHostDeviceProxy : public MacDeviceProxy {
 public:
  explicit MacHostDeviceProxy(nxplatform::usbdev::Entry service);
  ~MacHostDeviceProxy() override;

  bool Initialize() override;
  void Shutdown() override;

  IOReturn GetDeviceInfo(uint32_t& info) override;
  IOReturn Reset() override;
  IOReturn AbortPipeZero() override;
  IOReturn GetConfiguration(uint8_t& value) override;
  IOReturn SetConfiguration(uint8_t value) override;
  IOReturn ControlRequestSync(const ControlRequestParams& params, uint32_t& transferred) override;
  IOReturn ControlRequestAsync(const ControlRequestParams& params, OnTransferComplete completion) override;
  IOReturn GetFrameNumber(uint64_t& frame, uint64_t& time, bool microframe) override;
  // GetInterfaceByIndex is the base's: the same map, keyed by interface number here.

 private:
  // Opens a proxy on each interface service of the device and keys it by
  // its interface number; kIOReturnExclusiveAccess when one of them could
  // not be opened.
  IOReturn ClaimInterfaces();

  nuvo::HostDevicePtr hostDevice_;
  bool configured_ = false;
};

// The parent hub of a local USB device through the IOUSBHost framework,
// opened without capture (it stays the system's).
class MacHostHubProxy : public MacHubProxy {
 public:
  explicit MacHostHubProxy(nxplatform::usbdev::Entry service);
  ~MacHostHubProxy() override;

  bool Initialize() override;
  void Shutdown() override;
  IOReturn GetPortStatus(uint8_t port, PortStatus& status) override;
  IOReturn ResetPort(uint8_t port) override;

 private:
  nuvo::HostDevicePtr hub_;
};

}  // namespace nexalis::USB
