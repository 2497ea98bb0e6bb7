// usbsim::Hub: the root hub of a simulated bus, a USB 2.0 hub device whose
// ports are the bus's ports. Besides the standard requests it answers the
// hub class requests a host sends to a parent hub:
//   GET_STATUS hub    A0 00 0000 0000 0004
//   GET_STATUS port   A3 00 0000 port 0004 -> wPortStatus(2) wPortChange(2)
//   SET_FEATURE port  23 03 feature port 0000 (PORT_SUSPEND 2, PORT_RESET 4,
//                     PORT_POWER 8, PORT_TEST 21, PORT_INDICATOR 22)
//   CLEAR_FEATURE     23 01 feature port 0000 (PORT_ENABLE 1, PORT_SUSPEND 2,
//                     PORT_POWER 8, C_PORT_* 16..20, PORT_INDICATOR 22)
//   GET_DESCRIPTOR    A0 06 2900 0000 length: the hub descriptor
// A request with the wrong direction bit (SET_FEATURE as A3, say) is a
// request error and stalls, as on a real hub.
//
// Port status words use the USB 2.0 layout for low-, full- and high-speed
// devices and the USB 3 layout for a SuperSpeed device (the port then acts
// as the SuperSpeed half of a dual root-hub port). Bits 0 (connection) and
// 1 (enable) are the same in both. The status-change endpoint (interrupt IN
// 0x81) reports a bitmap of ports with change bits set (bit 0: the hub).
#pragma once

#include <memory>

#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Device.h"

namespace usbsim {

class Hub : public Device {
 public:
  // Hub class feature selectors.
  static constexpr uint16_t kPortConnection = 0;
  static constexpr uint16_t kPortEnable = 1;
  static constexpr uint16_t kPortSuspend = 2;
  static constexpr uint16_t kPortOverCurrent = 3;
  static constexpr uint16_t kPortReset = 4;
  static constexpr uint16_t kPortPower = 8;
  static constexpr uint16_t kPortLowSpeed = 9;
  static constexpr uint16_t kCPortConnection = 16;
  static constexpr uint16_t kCPortEnable = 17;
  static constexpr uint16_t kCPortSuspend = 18;
  static constexpr uint16_t kCPortOverCurrent = 19;
  static constexpr uint16_t kCPortReset = 20;
  static constexpr uint16_t kPortTest = 21;
  static constexpr uint16_t kPortIndicator = 22;

  // wPortStatus bits, USB 2.0 layout.
  static constexpr uint16_t kStatusConnection = 1u << 0;
  static constexpr uint16_t kStatusEnable = 1u << 1;
  static constexpr uint16_t kStatusSuspend = 1u << 2;
  static constexpr uint16_t kStatusOverCurrent = 1u << 3;
  static constexpr uint16_t kStatusReset = 1u << 4;
  static constexpr uint16_t kStatusPower = 1u << 8;
  static constexpr uint16_t kStatusLowSpeed = 1u << 9;
  static constexpr uint16_t kStatusHighSpeed = 1u << 10;
  // USB 3 layout: link state in bits 5-8, power in bit 9, speed in 10-12.
  static constexpr uint16_t kStatus3Power = 1u << 9;
  static constexpr uint16_t kLinkStateU0 = 0;
  static constexpr uint16_t kLinkStateU3 = 3;
  static constexpr uint16_t kLinkStateDisabled = 4;
  static constexpr uint16_t kLinkStateRxDetect = 5;
  // wPortChange bits (USB 3: C_PORT_LINK_STATE is bit 6).
  static constexpr uint16_t kChange3LinkState = 1u << 6;

  static constexpr uint8_t kStatusEndpoint = 0x81;

  static std::shared_ptr<Hub> Create(const std::shared_ptr<Bus>& bus, uint8_t ports);

  // The two words GET_STATUS(port) answers.
  static void EncodePortStatus(const Bus::PortStatus& port, uint16_t& status, uint16_t& change);

  // The bus flagged a port change: serve a pending status-change read.
  void PortChanged();

 protected:
  std::optional<ControlReply> OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data) override;
  InReply OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room) override;

 private:
  Hub(const std::shared_ptr<Bus>& bus, uint8_t ports);

  std::weak_ptr<Bus> owner_;
  const uint8_t ports_;
};

}  // namespace usbsim
