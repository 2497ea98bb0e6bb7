// usbsim::HubProxyAdapter: nexalis::USB::HubProxy over the root hub of a
// simulated bus. Both operations are synchronous hub class requests on the
// hub's default pipe, as the device layer sends them:
//   GetPortStatus  A3 00 0000 port 0004 -> wPortStatus, wPortChange
//   ResetPort      23 03 0004 port 0000 (SET_FEATURE PORT_RESET)
// A failure is logged "DeviceRequest() failed: 0x%x" and returned.
#pragma once

#include <memory>

#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/ProxyOptions.h"
#include "usb/nuvo/proxy/HubProxy.h"

namespace usbsim {

class HubProxyAdapter : public nexalis::USB::HubProxy {
 public:
  using IOReturn = nexalis::USB::IOReturn;

  static constexpr uint8_t kGetStatusRequestType = 0xA3;
  static constexpr uint8_t kSetFeatureRequestType = 0x23;

  // The proxy of the bus's root hub; empty when the bus has none attached.
  static std::shared_ptr<HubProxyAdapter> Open(const Bus::Ptr& bus, ProxyOptions options = {});

  IOReturn GetPortStatus(uint8_t port, PortStatus& status) override;
  IOReturn ResetPort(uint8_t port) override;

 private:
  HubProxyAdapter(Link link, ProxyOptions options) : link_(std::move(link)), options_(options) {}

  const Link link_;
  const ProxyOptions options_;
};

}  // namespace usbsim
