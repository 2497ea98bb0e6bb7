// nexalis::USB::MacHubProxy: the parent hub of a local USB device through
// the IOKit device plug-in (the hub itself is not opened): port status and
// port reset as hub-class requests on the hub's default pipe.
//   GetPortStatus  A3 00 0000 port 0004 -> wPortStatus(2) wPortChange(2)
//   ResetPort      23 03 0004 port 0000 (SET_FEATURE PORT_RESET)
#pragma once

#include <memory>

#include "daemon/usb/local/MacBaseProxy.h"
#include "platform/usbdev/PlugIns.h"
#include "usb/nuvo/proxy/HubProxy.h"

namespace nexalis::USB {

class MacHubProxy : public MacBaseProxy, public HubProxy {
 public:
  static constexpr uint8_t kGetStatusRequestType = 0xA3;
  static constexpr uint8_t kSetFeatureRequestType = 0x23;
  static constexpr uint8_t kGetStatus = 0;
  static constexpr uint8_t kSetFeature = 3;
  static constexpr uint16_t kPortResetFeature = 4;
  static constexpr uint16_t kPortStatusBytes = 4;

  explicit MacHubProxy(nxplatform::usbdev::Entry service);
  ~MacHubProxy() override;

  virtual bool Initialize();
  virtual void Shutdown();

  IOReturn GetPortStatus(uint8_t port, PortStatus& status) override;
  IOReturn ResetPort(uint8_t port) override;

 protected:
  std::shared_ptr<nxplatform::usbdev::UsbDeviceInterface> device_;
};

}  // namespace nexalis::USB
