// usbsim::DeviceProxyAdapter: nexalis::USB::DeviceProxy over a simulated
// device, behaving as the device layer's device proxies do: opened on one
// attachment (after an unplug every operation answers kIOReturnNoDevice),
// control requests completed on the device's completion thread,
// SetConfiguration rebuilding the interface proxies, failures logged with
// the platform's texts on channel 0. The form (ProxyOptions) picks the
// family's differences: Reset is a port reset (IOKit) or SetConfiguration(0)
// (IOUSBHost); interfaces are keyed by their position (IOKit) or their
// bInterfaceNumber (IOUSBHost), the same for devices numbered 0, 1, 2...
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "testbed/usbsim/Device.h"
#include "testbed/usbsim/proxy/InterfaceProxyAdapter.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"
#include "usb/nuvo/proxy/DeviceProxy.h"

namespace usbsim {

class DeviceProxyAdapter : public nexalis::USB::DeviceProxy {
 public:
  using IOReturn = nexalis::USB::IOReturn;

  // GetDeviceInfo bit the device layer sets for a suspended device.
  static constexpr uint32_t kDeviceInfoSuspended = 1u << 5;

  // Opens the device's current attachment; empty when it is not attached.
  static std::shared_ptr<DeviceProxyAdapter> Open(const Device::Ptr& device, ProxyOptions options = {});
  ~DeviceProxyAdapter() override;

  // Shuts the interface proxies down and aborts the default pipe; every
  // operation then answers kIOReturnNoDevice.
  void Close();
  bool IsOpen() const;
  const Link& GetLink() const { return link_; }
  const ProxyOptions& GetOptions() const { return options_; }

  IOReturn GetDeviceInfo(uint32_t& info) override;
  IOReturn Reset() override;
  IOReturn AbortPipeZero() override;
  IOReturn GetConfiguration(uint8_t& value) override;
  IOReturn SetConfiguration(uint8_t value) override;
  IOReturn ControlRequestSync(const ControlRequestParams& params, uint32_t& bytesDone) override;
  IOReturn ControlRequestAsync(const ControlRequestParams& params,
                               nexalis::USB::OnTransferComplete completion) override;
  IOReturn GetFrameNumber(uint64_t& frame, uint64_t& timeStamp, bool micro) override;
  nexalis::USB::InterfaceProxy::Ptr GetInterfaceByIndex(uint32_t interfaceNumber) override;

 private:
  DeviceProxyAdapter(Link link, ProxyOptions options);
  bool Usable() const;
  void DropInterfaces();
  static Setup ToSetup(const ControlRequestParams& params);

  const Link link_;
  const ProxyOptions options_;
  mutable std::mutex mutex_;
  bool open_ = true;
  bool configured_ = false;
  std::map<uint32_t, std::shared_ptr<InterfaceProxyAdapter>> interfaces_;
};

}  // namespace usbsim
