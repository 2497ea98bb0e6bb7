// nexalis::USB::HubProxy: the port of a device's parent hub (an IOKit form and
// an IOUSBHost form), for port status and port reset.
#pragma once

#include <cstdint>
#include <memory>

#include "usb/nuvo/proxy/OnTransferComplete.h"

namespace nexalis::USB {

class HubProxy {
 public:
  using Ptr = std::shared_ptr<HubProxy>;

  // The hub's wPortStatus and wPortChange.
  struct PortStatus {
    uint16_t wPortStatus = 0;
    uint16_t wPortChange = 0;
  };
  static constexpr uint16_t kPortConnection = 1u << 0;  // wPortStatus bits
  static constexpr uint16_t kPortEnable = 1u << 1;

  virtual ~HubProxy() = default;

  // Hub-class GET_STATUS: bmRequestType 0xA3, bRequest 0, wIndex port, wLength 4.
  virtual IOReturn GetPortStatus(uint8_t port, PortStatus& status) = 0;
  // Hub-class SET_FEATURE PORT_RESET: bmRequestType 0x23, bRequest 3, wValue 4, wIndex port.
  virtual IOReturn ResetPort(uint8_t port) = 0;
};

}  // namespace nexalis::USB
