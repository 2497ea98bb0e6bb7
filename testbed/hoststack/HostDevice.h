// hoststack::HostDevice: one USB device as the simulated operating system
// knows it after enumeration: its address on a controller interface, its
// descriptors, and one HostEndpoint per endpoint in use, each with its ring
// of transfer messages and the transfers in flight on it.
//
// Transfers: a control transfer is a setup message, a data message when
// wLength is not 0, and a status message; a bulk or interrupt transfer is
// one normal message; an isochronous transfer one message per frame. Each
// is queued on the endpoint's ring, the doorbell is rung, and the transfer
// finishes on the completion of its last message or on the first failed one.
// A failure that halts the endpoint (stall, protocol, transaction, overrun)
// is recovered as an operating system does: the endpoint is reset, what was
// queued behind the failure is given up, the ring goes on after it, and a
// data endpoint's halt is cleared on the device (CLEAR_FEATURE).
//
// A port reset (Reset) is followed as an operating system follows it: the
// device loses its configuration in the reset, so it is addressed and
// configured again before its data endpoints come back.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/usbhost/ControllerInterface.h"
#include "platform/usbhost/Types.h"

namespace hoststack {

// A control transfer's setup packet.
usbhost::DeviceRequest Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

class HostStack;

// The outcome of one transfer.
struct Result {
  bool completed = false;  // false: no completion within the bound, or given up
  int status = 0;          // completion status (usbhost::kTransferSuccess is 1)
  uint32_t length = 0;     // bytes moved (data stage of a control transfer)
  std::vector<uint8_t> data;  // the IN data
  // Isochronous: one result per frame.
  std::vector<Result> frames;
  bool ok() const { return completed && status == usbhost::kTransferSuccess; }
};

// A transfer queued on an endpoint.
class HostTransfer {
 public:
  using Ptr = std::shared_ptr<HostTransfer>;
  enum class Kind { kControl, kNormal, kIsochronous };

  // Waits for the outcome.
  bool Wait(std::chrono::milliseconds bound);
  bool Done();
  Result Outcome();

 private:
  friend class HostDevice;
  friend class HostEndpoint;
  // An event of one of its messages; true when the transfer has taken its
  // last message. `finished`: it is done now, and the caller wakes the
  // waiter (Wake) once it has let its locks go.
  bool OnCompletion(const usbhost::Event& event, bool& finished);
  bool OnCompletionLocked(const usbhost::Event& event);
  void Wake();
  // Under mutex_; wakes the waiter unless the caller does after the lock.
  void Finish(bool completed, int status, bool notify = true);

  Kind kind_ = Kind::kNormal;
  bool in_ = false;
  std::vector<const usbhost::Message*> messages_;  // in ring order
  std::vector<uint8_t> buffer_;                    // data stage / normal / all frames back to back
  std::vector<uint32_t> frameLengths_;
  size_t dataMessage_ = SIZE_MAX;                  // index of the data-carrying message (control, normal)
  bool dataReady_ = false;                         // IN data in buffer_: Outcome hands it out
  size_t consumed_ = 0;                            // messages the controller has given back
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  Result result_;
};

class HostEndpoint {
 public:
  using Ptr = std::shared_ptr<HostEndpoint>;

  HostEndpoint(const uint8_t descriptor[7], size_t slots);

  uint8_t Address() const { return descriptor_[2]; }
  uint8_t Attributes() const { return descriptor_[3]; }
  uint16_t MaxPacketSize() const { return static_cast<uint16_t>(descriptor_[4] | descriptor_[5] << 8); }
  const uint8_t* Descriptor() const { return descriptor_.data(); }
  void SetMaxPacketSize(uint16_t size);
  // Where the endpoint reads first: the ring's next free slot.
  const usbhost::Message* NextSlot();

 private:
  friend class HostDevice;
  // Writes the messages at the producer (a link first when the ring wraps);
  // false when the ring has no room (slots still in use).
  bool QueueLocked(const std::vector<usbhost::Message>& messages, std::vector<const usbhost::Message*>& placed);
  bool FreeLocked(size_t slot) const;

  std::array<uint8_t, 7> descriptor_{};
  std::vector<usbhost::Message> ring_;  // slots, then the link slot
  size_t producer_ = 0;
  std::deque<HostTransfer::Ptr> inflight_;
  bool halted_ = false;      // a failure halted the endpoint; the next submitter recovers it
  bool recovering_ = false;  // a submitter is recovering it
};

class HostDevice : public std::enable_shared_from_this<HostDevice> {
 public:
  using Ptr = std::shared_ptr<HostDevice>;

  HostDevice(HostStack& stack, usbhost::ControllerInterface::Ptr controller, int controllerIndex, uint8_t port,
             uint32_t speed, std::chrono::milliseconds bound, size_t slots);

  uint8_t Address() const { return address_; }
  uint8_t Port() const { return port_; }
  int ControllerIndex() const { return controllerIndex_; }
  uint32_t Speed() const { return speed_; }
  const usbhost::ControllerInterface::Ptr& Controller() const { return controller_; }
  std::vector<uint8_t> DeviceDescriptor();
  std::vector<uint8_t> ConfigurationDescriptor();
  uint16_t VendorId();
  uint16_t ProductId();
  std::string Product();
  bool Configured();
  // The device left (teardown ran); every call fails from then on.
  bool Gone();

  // Transfers, waited for within the stack's bound.
  Result Control(const usbhost::DeviceRequest& setup, std::span<const uint8_t> out = {});
  Result Read(uint8_t endpoint, uint32_t length);
  Result Write(uint8_t endpoint, std::span<const uint8_t> data);
  // Isochronous: one frame per entry of `lengths` (IN) or `frames` (OUT).
  Result IsochRead(uint8_t endpoint, const std::vector<uint32_t>& lengths);
  Result IsochWrite(uint8_t endpoint, const std::vector<std::vector<uint8_t>>& frames);
  // Queued and not waited for (null when it could not be queued).
  HostTransfer::Ptr SubmitControl(const usbhost::DeviceRequest& setup, std::span<const uint8_t> out = {});
  HostTransfer::Ptr SubmitRead(uint8_t endpoint, uint32_t length);
  HostTransfer::Ptr SubmitWrite(uint8_t endpoint, std::span<const uint8_t> data);
  Result Finish(const HostTransfer::Ptr& transfer);

  // SET_INTERFACE, with the endpoints of the old alternate setting destroyed
  // and those of the new one created.
  Result SetInterface(uint8_t interfaceNumber, uint8_t alternate);

  // Resets the device's port and brings the device back: its endpoints are
  // paused (the transfers in flight end) and the data endpoints destroyed,
  // the port is reset, the device is paused, updated and started at its
  // address, its device descriptor is read again (it must be the same
  // device) and its configuration selected again (SET_CONFIGURATION), with
  // the endpoints of every interface's first alternate setting. False when
  // a step failed; the device is then left unconfigured.
  bool Reset();

  // Endpoint commands; each answers the reply's status, 0 without a reply.
  int PauseEndpoint(uint8_t endpoint);
  int ResetEndpoint(uint8_t endpoint);
  int UpdateEndpoint(uint8_t endpoint);
  int SetNextTransfer(uint8_t endpoint);
  int DestroyEndpoint(uint8_t endpoint);
  int CreateEndpoint(const uint8_t descriptor[7]);
  std::vector<uint8_t> Endpoints();
  // Endpoint 0x00 through 0xFF by address; null when not in use.
  HostEndpoint::Ptr Endpoint(uint8_t endpoint);

 private:
  friend class HostStack;

  // Enumeration on the stack's loop: device create, endpoint 0, descriptors,
  // configuration, endpoints of the first alternate settings.
  bool Enumerate();
  // SET_CONFIGURATION of the configuration read at enumeration, then the
  // endpoints of every interface's first alternate setting.
  bool Configure();
  // Teardown: endpoints paused and destroyed, the device destroyed. With
  // `commands` false only the host side is given up (the controller is gone).
  void Teardown(bool commands);
  // An event for one of this device's endpoints (controller queue).
  void OnTransferEvent(const usbhost::Event& event);

  HostTransfer::Ptr Queue(uint8_t endpoint, HostTransfer::Ptr transfer, std::vector<usbhost::Message> messages);
  int EndpointCommand(uint32_t type, uint8_t endpoint, uint64_t data1 = 0);
  bool CreateEndpointsOf(uint8_t interfaceNumber, uint8_t alternate);
  void DestroyEndpointsOf(uint8_t interfaceNumber);
  // After a halting failure on the endpoint (run by the next submitter):
  // reset, give up what followed, go on from the next free slot.
  void Recover(uint8_t endpoint);
  // Gives up the endpoint's transfers in flight (they end as errors) and
  // frees the messages the controller has not taken; false when the
  // endpoint is not in use.
  bool GiveUpQueued(uint8_t endpoint);
  void Ring(uint8_t endpoint);

  HostStack& stack_;
  const usbhost::ControllerInterface::Ptr controller_;
  const int controllerIndex_;
  const uint8_t port_;
  const uint32_t speed_;
  const std::chrono::milliseconds bound_;
  const size_t slots_;
  uint8_t address_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint8_t, HostEndpoint::Ptr> endpoints_;
  std::vector<HostEndpoint::Ptr> retired_;  // destroyed endpoints: their rings stay valid
  std::map<uint8_t, uint8_t> alternates_;  // interface -> current alternate setting
  std::map<uint8_t, uint8_t> owners_;      // endpoint -> interface
  std::vector<uint8_t> deviceDescriptor_;
  std::vector<uint8_t> configuration_;
  std::string product_;
  bool configured_ = false;
  bool gone_ = false;
};

}  // namespace hoststack
