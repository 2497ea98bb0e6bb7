// nexalis::USB::MacDeviceProxy: a local USB device opened through the
// IOKit device plug-in (the backend before macOS 12 and of the
// kernel-extension build). Initialize opens the device for exclusive use,
// seizing it from other clients with a few retries while one holds it,
// wakes a suspended device and starts delivering completions on the
// device's own serial queue "us.velmaric.nexalis.usb-device", which its
// interface proxies share. SetConfiguration rebuilds the interface proxies,
// numbered 0, 1, 2... in the order the platform lists the interfaces.
//
// Operations run on the caller's thread (the server translator's loop);
// only ControlRequestAsync completes later, on the device's queue.
// Destruction asks the platform to enumerate the device again, so the
// system's own drivers get it back, then closes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/core/Logging.h"
#include "daemon/usb/local/MacBaseProxy.h"
#include "platform/usbdev/PlugIns.h"
#include "usb/nuvo/proxy/DeviceProxy.h"

namespace nexalis::USB {

class MacDeviceProxy : public MacBaseProxy, public DeviceProxy {
 public:
  // The label of every device proxy's completion queue.
  static constexpr const char* kQueueLabel = "us.velmaric.nexalis.usb-device";

  explicit MacDeviceProxy(nxplatform::usbdev::Entry service);
  ~MacDeviceProxy() override;

  virtual bool Initialize();
  virtual void Shutdown();

  IOReturn GetDeviceInfo(uint32_t& info) override;
  IOReturn Reset() override;
  IOReturn AbortPipeZero() override;
  IOReturn GetConfiguration(uint8_t& value) override;
  IOReturn SetConfiguration(uint8_t value) override;
  IOReturn ControlRequestSync(const ControlRequestParams& params, uint32_t& transferred) override;
  IOReturn ControlRequestAsync(const ControlRequestParams& params, OnTransferComplete completion) override;
  IOReturn GetFrameNumber(uint64_t& frame, uint64_t& time, bool microframe) override;
  InterfaceProxy::Ptr GetInterfaceByIndex(uint32_t index) override;

  uint32_t GetLocationId() const { return locationId_; }
  uint8_t GetDeviceSpeed() const { return speed_; }

 protected:
  // A request record of either family with the caller's setup fields (both
  // name them alike); data and the count done are left to the caller.
  template <typename Request>
  static Request SetupOf(const ControlRequestParams& params) {
    Request request;
    request.bmRequestType = params.bmRequestType;
    request.bRequest = params.bRequest;
    request.wValue = params.wValue;
    request.wIndex = params.wIndex;
    request.wLength = params.wLength;
    return request;
  }

  // What both families do through the device plug-in once they hold the
  // device, each failure logged on the caller's logger: waking a suspended
  // device and reading its speed (false when the information or the speed
  // cannot be read), reading the device information, aborting the default
  // pipe, reading the configuration.
  bool WakeAndReadSpeed(Core::Logging::Logger& logger);
  IOReturn ReadDeviceInfo(Core::Logging::Logger& logger, uint32_t& info);
  IOReturn AbortDefaultPipe(Core::Logging::Logger& logger);
  IOReturn ReadConfiguration(Core::Logging::Logger& logger, uint8_t& value);
  // Takes every interface proxy out of the map and shuts it down; they go
  // when their last holder lets go.
  void DropInterfaces();
  // Waits for the device to settle after a configuration change; logs and
  // goes on when it does not.
  void WaitForConfiguration(uint8_t value);

  uint32_t locationId_ = 0;
  std::shared_ptr<nxplatform::usbdev::UsbDeviceInterface> device_;
  bool open_ = false;
  uint8_t speed_ = 0;
  std::mutex interfacesMutex_;
  std::map<uint32_t, InterfaceProxy::Ptr> interfaces_;
};

}  // namespace nexalis::USB
