// usbsim::DeviceRecord: what the device layer's record of a shared device
// offers the redirection server, for a port of a simulated bus: a device
// proxy on whatever is plugged in there now, the proxy of the parent hub's
// port, the port number and the location text. Test code and later test
// doubles use it until the device layer's own record sits on the bus.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"
#include "usb/nuvo/proxy/DeviceProxy.h"
#include "usb/nuvo/proxy/HubProxy.h"

namespace usbsim {

class DeviceRecord {
 public:
  DeviceRecord(Bus::Ptr bus, uint8_t port, ProxyOptions options = {});

  // Opens the device plugged in at the port; empty when there is none.
  nexalis::USB::DeviceProxy::Ptr CreateDeviceProxy() const;
  // The root hub's proxy; empty when the bus has no hub.
  nexalis::USB::HubProxy::Ptr CreateHubProxy() const;
  uint8_t GetHubPort() const { return port_; }
  uint32_t GetLocationId() const;
  // "USBPORT" and the location id in lower-case hexadecimal.
  std::string GetLocationText() const;
  Device::Ptr GetDevice() const;
  const Bus::Ptr& GetBus() const { return bus_; }

 private:
  const Bus::Ptr bus_;
  const uint8_t port_;
  const ProxyOptions options_;
};

}  // namespace usbsim
