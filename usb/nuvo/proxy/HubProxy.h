// nexalis::USB::HubProxy: the port of a device's parent hub (an IOKit form and
// an IOUSBHost form), for port status and port reset. Both operations are
// synchronous hub-class requests to the parent hub.
#pragma once

#include <cstdint>
#include <memory>

#include "usb/nuvo/proxy/OnTransferComplete.h"

namespace nexalis::USB {

class HubProxy {
 public:
  using Ptr = std::shared_ptr<HubProxy>;

  // The 4 bytes of the hub's GET_STATUS answer as one little-endian value:
  //   bits 0-15   wPortStatus (USB 2.0 hub class)
  //   bits 16-31  wPortChange
  using PortStatus = uint32_t;
  static constexpr PortStatus kPortConnection = 1u << 0;  // wPortStatus bits
  static constexpr PortStatus kPortEnable = 1u << 1;
  static constexpr unsigned kPortChangeShift = 16;

  static constexpr uint16_t PortStatusBits(PortStatus status) { return static_cast<uint16_t>(status & 0xFFFF); }
  static constexpr uint16_t PortChangeBits(PortStatus status) {
    return static_cast<uint16_t>(status >> kPortChangeShift);
  }
  static constexpr PortStatus MakePortStatus(uint16_t status, uint16_t change) {
    return static_cast<PortStatus>(status) | static_cast<PortStatus>(change) << kPortChangeShift;
  }

  virtual ~HubProxy() = default;

  // Hub-class GET_STATUS: bmRequestType 0xA3, bRequest 0, wIndex port, wLength 4.
  virtual IOReturn GetPortStatus(uint8_t port, PortStatus& status) = 0;
  // Hub-class SET_FEATURE PORT_RESET: bmRequestType 0x23, bRequest 3, wValue 4, wIndex port.
  virtual IOReturn ResetPort(uint8_t port) = 0;
};

}  // namespace nexalis::USB
