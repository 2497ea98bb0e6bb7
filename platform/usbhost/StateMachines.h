// The state machines of a controller interface, through which its owner
// answers commands and completes transfers:
// - ControllerStateMachine: off (0) -> paused (1) on power on, active (2) on
//   start, paused again on pause, off on power off;
// - PortStateMachine: one per root port; powered, connected, link state and
//   speed are set by the owner; the port state follows from them: off (0)
//   unpowered, suspended (2) in U3, active (3) connected in U0, powered (1)
//   otherwise. Connect and link changes are reported to the operating system;
// - DeviceStateMachine: made for a device-create command; paused (1) once
//   the reply gave it its address, active (2) after start, paused after
//   pause, destroyed (0) after destroy;
// - EndpointStateMachine: made for an endpoint-create command; paused (2)
//   once created, active (3) when a doorbell is processed, halted (1) after
//   a completion with a protocol, transaction, overrun or stall status,
//   paused again after pause, reset or set next transfer, destroyed (0)
//   after destroy.
//
// Replies change a state only when their status is success (1). Every
// operation reports failure through its `error` output (0 success) and a
// false result. A state machine outlives its interface safely: its
// operations then fail with kErrorOffline.
//
// An endpoint reads its transfers from the operating system's ring of
// messages: from the message set by set next transfer, one message after
// the other, a link message leading to its target. Completing a message
// clears its valid bit and moves the endpoint to the message after it; a
// completion may name a later message of the ring, which retires those
// before it without a report (the operating system asked for none).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/usbhost/ControllerInterface.h"
#include "platform/usbhost/Types.h"

namespace usbhost {

class ControllerStateMachine {
 public:
  explicit ControllerStateMachine(std::weak_ptr<ControllerInterface> controller) : controller_(std::move(controller)) {}

  int ControllerState() const;
  bool InspectCommand(const Message& command, int& error);
  bool RespondToCommand(const Message& command, int status, int& error);
  // The frame-number reply.
  bool RespondToCommand(const Message& command, int status, uint64_t frame, uint64_t timestamp, int& error);
  bool EnqueueUpdatedFrame(uint64_t frame, uint64_t timestamp, int& error);

 private:
  bool Respond(const Message& command, int status, uint64_t frame, uint64_t timestamp, int& error);

  std::weak_ptr<ControllerInterface> controller_;
  mutable std::mutex mutex_;
  int state_ = kControllerOff;
};

class PortStateMachine {
 public:
  PortStateMachine(std::weak_ptr<ControllerInterface> controller, uint8_t number)
      : controller_(std::move(controller)), number_(number) {}

  uint8_t PortNumber() const { return number_; }
  int PortState() const;
  bool Powered() const;
  void SetPowered(bool powered);
  bool Connected() const;
  // Reports the change; a disconnect also drops the speed and disables the link.
  void SetConnected(bool connected);
  uint32_t Speed() const;
  uint32_t LinkState() const;
  // Fails with kErrorNotReady on an unpowered port; reported unless inhibited.
  bool UpdateLinkState(uint32_t linkState, uint32_t speed, bool inhibitLinkStateChange, int& error);
  bool InspectCommand(const Message& command, int& error);
  bool RespondToCommand(const Message& command, int status, int& error);

 private:
  int PortStateLocked() const;
  void Report();

  std::weak_ptr<ControllerInterface> controller_;
  const uint8_t number_;
  mutable std::mutex mutex_;
  bool powered_ = false;
  bool connected_ = false;
  uint32_t linkState_ = kLinkDisabled;
  uint32_t speed_ = kSpeedNone;
};

class DeviceStateMachine {
 public:
  using Ptr = std::shared_ptr<DeviceStateMachine>;

  // For a valid device-create command that waits for its reply.
  static Ptr Create(const ControllerInterface::Ptr& controller, const Message& command, int& error);

  uint8_t DeviceAddress() const;
  int DeviceState() const;
  bool InspectCommand(const Message& command, int& error);
  bool RespondToCommand(const Message& command, int status, int& error);
  // The device-create reply, which gives the device its address.
  bool RespondToCommand(const Message& command, int status, uint8_t deviceAddress, int& error);

 private:
  explicit DeviceStateMachine(std::weak_ptr<ControllerInterface> controller) : controller_(std::move(controller)) {}
  bool Respond(const Message& command, int status, uint8_t deviceAddress, int& error);

  std::weak_ptr<ControllerInterface> controller_;
  mutable std::mutex mutex_;
  uint8_t address_ = 0;
  int state_ = kDeviceDestroyed;
};

class EndpointStateMachine {
 public:
  using Ptr = std::shared_ptr<EndpointStateMachine>;

  // The longest walk from the current message to a completed one.
  static constexpr int kMaxRingWalk = 1 << 16;  // messages

  // For a valid endpoint-create command whose data1 holds an endpoint
  // descriptor (bLength at least 7, type 5), waiting for its reply.
  static Ptr Create(const ControllerInterface::Ptr& controller, const Message& command, int& error);

  uint8_t DeviceAddress() const { return deviceAddress_; }
  uint8_t EndpointAddress() const { return endpointAddress_; }
  // bmAttributes bits 0-1: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
  uint8_t TransferType() const { return attributes_ & 3; }
  uint16_t MaxPacketSize() const { return maxPacketSize_; }
  uint8_t Interval() const { return interval_; }
  int EndpointState() const;
  bool ProcessDoorbell(uint32_t doorbell, int& error);
  // The message the endpoint reads next; null before set next transfer.
  const Message* CurrentTransferMessage() const;
  bool EnqueueTransferCompletionForMessage(const Message* message, int status, uint32_t length, int& error);
  bool InspectCommand(const Message& command, int& error);
  bool RespondToCommand(const Message& command, int status, int& error);

  // Control side: the interface halts the endpoint itself (a ring error).
  void Halt();

 private:
  EndpointStateMachine(std::weak_ptr<ControllerInterface> controller, uint8_t deviceAddress, const uint8_t* descriptor);
  static const Message* Next(const Message* message);

  std::weak_ptr<ControllerInterface> controller_;
  const uint8_t deviceAddress_;
  const uint8_t endpointAddress_;
  const uint8_t attributes_;
  const uint16_t maxPacketSize_;
  const uint8_t interval_;
  mutable std::mutex mutex_;
  int state_ = kEndpointDestroyed;
  const Message* current_ = nullptr;
};

}  // namespace usbhost
