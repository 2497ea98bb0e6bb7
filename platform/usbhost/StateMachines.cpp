/*
 * Keeps the states of a USB host controller, its ports, devices and endpoints in step with the
 * commands a driver sends, and reports results back as events. A command is first checked by
 * InspectCommand, or by Create for a new device or endpoint, and later settled by
 * RespondToCommand, which takes it off the controller's table, moves the state if the status is
 * success, and then delivers the reply. The machines hold the controller weakly, so calls that
 * return an error give kErrorOffline once it is gone. Each machine guards its state with its own
 * mutex_, which is let go before an event is delivered.
 */
#include "platform/usbhost/StateMachines.h"

namespace usbhost {

namespace {

using Operation = ControllerInterface::Operation;

// Common checks of InspectCommand: a valid command of the right group that
// waits for its reply.
bool Inspect(const std::shared_ptr<ControllerInterface>& controller, const Message& command, bool (*group)(uint32_t),
             int& error) {
  if (!controller) {
    error = kErrorOffline;
    return false;
  }
  // A fault ends the call before the command is looked at, with the error that TakeFault was
  // handed to fill in.
  if (controller->TakeFault(Operation::kInspect, error)) return false;
  if ((command.control & kControlValid) == 0 || !group(TypeOf(command)) || !controller->IsOutstanding(command)) {
    error = kErrorBadArgument;
    return false;
  }
  error = kErrorNone;
  return true;
}

// Common part of RespondToCommand: the fault, then the command table. The
// reply goes out unless the command asked for none.
bool Answer(const std::shared_ptr<ControllerInterface>& controller, const Message& command, int& error) {
  if (!controller) {
    error = kErrorOffline;
    return false;
  }
  if (controller->TakeFault(Operation::kRespond, error)) return false;
  // A command that the table does not accept fails here, before the caller changes its state or
  // sends a reply, so a refused answer leaves no trace in the machine.
  if (!controller->Answer(command)) {
    error = kErrorNotFound;
    return false;
  }
  error = kErrorNone;
  return true;
}

// Called with no state lock held, since Deliver leaves this code. A command that asked for no
// response is still answered and still moves the state; only the event is left out.
void Reply(const std::shared_ptr<ControllerInterface>& controller, const Message& command, int status,
           uint8_t deviceAddress = 0, uint64_t frame = 0, uint64_t timestamp = 0) {
  if ((command.control & kControlNoResponse) != 0) return;
  Event event;
  event.kind = Event::kCommandReply;
  event.message = command;
  event.status = status;
  event.deviceAddress = deviceAddress;
  event.frame = frame;
  event.timestamp = timestamp;
  controller->Deliver(event);
}

}  // namespace

// ControllerStateMachine

int ControllerStateMachine::ControllerState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool ControllerStateMachine::InspectCommand(const Message& command, int& error) {
  return Inspect(controller_.lock(), command, IsControllerCommand, error);
}

bool ControllerStateMachine::RespondToCommand(const Message& command, int status, int& error) {
  return Respond(command, status, 0, 0, error);
}

bool ControllerStateMachine::RespondToCommand(const Message& command, int status, uint64_t frame, uint64_t timestamp,
                                              int& error) {
  return Respond(command, status, frame, timestamp, error);
}

// A status other than success leaves the state as it was, yet the reply still goes out with that
// status. For example, kControllerStart answered with success gives kControllerActive; answered
// with a failure it keeps kControllerPaused, and the driver learns of the failure from the event.
bool ControllerStateMachine::Respond(const Message& command, int status, uint64_t frame, uint64_t timestamp,
                                     int& error) {
  auto controller = controller_.lock();
  if (!Answer(controller, command, error)) return false;
  if (status == kCommandSuccess) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (TypeOf(command)) {
      // Power on ends in the paused state, not the active one: it takes a kControllerStart after
      // it to become active.
      case kControllerPowerOn:
      case kControllerPause:
        state_ = kControllerPaused;
        break;
      case kControllerPowerOff:
        state_ = kControllerOff;
        break;
      case kControllerStart:
        state_ = kControllerActive;
        break;
      default:
        break;
    }
  }
  Reply(controller, command, status, 0, frame, timestamp);
  return true;
}

// Touches neither state_ nor the fault hook: the frame is delivered whatever state the controller
// is in.
bool ControllerStateMachine::EnqueueUpdatedFrame(uint64_t frame, uint64_t timestamp, int& error) {
  auto controller = controller_.lock();
  if (!controller) {
    error = kErrorOffline;
    return false;
  }
  Event event;
  event.kind = Event::kFrameUpdate;
  event.frame = frame;
  event.timestamp = timestamp;
  controller->Deliver(event);
  error = kErrorNone;
  return true;
}

// PortStateMachine

int PortStateMachine::PortStateLocked() const {
  // The caller holds mutex_. The order of the tests decides: no power hides everything else, and
  // U3 counts as suspended whether or not a device is connected. A powered, connected port whose
  // link is neither U0 nor U3 is only kPortPowered.
  if (!powered_) return kPortOff;
  if (linkState_ == kLinkU3) return kPortSuspended;
  if (connected_ && linkState_ == kLinkU0) return kPortActive;
  return kPortPowered;
}

int PortStateMachine::PortState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PortStateLocked();
}

bool PortStateMachine::Powered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return powered_;
}

// Setting the same value again sends no event. Power off resets link and speed but keeps
// connected_, so a port powered up again with its device still attached reads kPortPowered until
// UpdateLinkState brings the link to U0. The inner block ends the lock before Report, which takes
// the same mutex again.
void PortStateMachine::SetPowered(bool powered) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (powered_ == powered) return;
    powered_ = powered;
    if (!powered) {
      linkState_ = kLinkDisabled;
      speed_ = kSpeedNone;
    }
  }
  Report();
}

bool PortStateMachine::Connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// Works as SetPowered does, with the roles swapped: a disconnect resets link and speed and leaves
// the power alone.
void PortStateMachine::SetConnected(bool connected) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_ == connected) return;
    connected_ = connected;
    if (!connected) {
      linkState_ = kLinkDisabled;
      speed_ = kSpeedNone;
    }
  }
  Report();
}

uint32_t PortStateMachine::Speed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speed_;
}

uint32_t PortStateMachine::LinkState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return linkState_;
}

// Needs a powered port but does not ask for a connected one. Link state and speed are stored as
// given and not compared with the old ones, so a repeated update is reported again. With
// inhibitLinkStateChange the values are stored and no event goes out.
bool PortStateMachine::UpdateLinkState(uint32_t linkState, uint32_t speed, bool inhibitLinkStateChange, int& error) {
  auto controller = controller_.lock();
  if (!controller) {
    error = kErrorOffline;
    return false;
  }
  if (controller->TakeFault(Operation::kUpdateLinkState, error)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!powered_) {
      error = kErrorNotReady;
      return false;
    }
    linkState_ = linkState;
    speed_ = speed;
  }
  error = kErrorNone;
  if (!inhibitLinkStateChange) Report();
  return true;
}

bool PortStateMachine::InspectCommand(const Message& command, int& error) {
  if (!Inspect(controller_.lock(), command, IsPortCommand, error)) return false;
  // Inspect has only established that this is some port's command; the port number in data0 must
  // also be this one.
  if ((command.data0 & kControlPortMask) != number_) {
    error = kErrorBadArgument;
    return false;
  }
  return true;
}

bool PortStateMachine::RespondToCommand(const Message& command, int status, int& error) {
  auto controller = controller_.lock();
  if (!Answer(controller, command, error)) return false;
  Reply(controller, command, status);
  return true;
}

// Delivers a snapshot of the whole port, not the single change that led here, so the fields of one
// event agree with each other. It is copied under the lock and delivered after it. Without a
// controller the event is dropped and the new state stays.
void PortStateMachine::Report() {
  auto controller = controller_.lock();
  if (!controller) return;
  Event event;
  event.kind = Event::kPortChange;
  event.port = number_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event.connected = connected_;
    event.powered = powered_;
    event.linkState = linkState_;
    event.speed = speed_;
    event.portState = PortStateLocked();
  }
  controller->Deliver(event);
}

// DeviceStateMachine

DeviceStateMachine::Ptr DeviceStateMachine::Create(const ControllerInterface::Ptr& controller, const Message& command,
                                                   int& error) {
  // Only checks the command and builds the object; the command stays outstanding. The caller still
  // has to answer it through RespondToCommand, which is what sets the address and the paused
  // state.
  if (!controller) {
    error = kErrorOffline;
    return nullptr;
  }
  if (controller->TakeFault(Operation::kCreateDevice, error)) return nullptr;
  if ((command.control & kControlValid) == 0 || TypeOf(command) != kDeviceCreate ||
      !controller->IsOutstanding(command)) {
    error = kErrorBadArgument;
    return nullptr;
  }
  error = kErrorNone;
  return Ptr(new DeviceStateMachine(controller));
}

uint8_t DeviceStateMachine::DeviceAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

int DeviceStateMachine::DeviceState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool DeviceStateMachine::InspectCommand(const Message& command, int& error) {
  if (!Inspect(controller_.lock(), command, IsDeviceCommand, error)) return false;
  // kDeviceCreate is refused because it belongs to Create, before this object exists. For the
  // rest, the low byte of data0 must match the address given when the create command was answered.
  if (TypeOf(command) == kDeviceCreate || (command.data0 & 0xFF) != DeviceAddress()) {
    error = kErrorBadArgument;
    return false;
  }
  return true;
}

// Replies with the address the device already has. To assign one when answering kDeviceCreate, use
// the overload that takes deviceAddress.
bool DeviceStateMachine::RespondToCommand(const Message& command, int status, int& error) {
  return Respond(command, status, DeviceAddress(), error);
}

bool DeviceStateMachine::RespondToCommand(const Message& command, int status, uint8_t deviceAddress, int& error) {
  return Respond(command, status, deviceAddress, error);
}

// Only a successful kDeviceCreate stores deviceAddress; for other commands it just travels in the
// reply.
bool DeviceStateMachine::Respond(const Message& command, int status, uint8_t deviceAddress, int& error) {
  auto controller = controller_.lock();
  if (!Answer(controller, command, error)) return false;
  if (status == kCommandSuccess) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (TypeOf(command)) {
      case kDeviceCreate:
        address_ = deviceAddress;
        state_ = kDevicePaused;
        break;
      case kDeviceDestroy:
        state_ = kDeviceDestroyed;
        break;
      case kDeviceStart:
        state_ = kDeviceActive;
        break;
      case kDevicePause:
        state_ = kDevicePaused;
        break;
      default:
        break;
    }
  }
  Reply(controller, command, status, deviceAddress);
  return true;
}

// EndpointStateMachine

EndpointStateMachine::Ptr EndpointStateMachine::Create(const ControllerInterface::Ptr& controller,
                                                       const Message& command, int& error) {
  if (!controller) {
    error = kErrorOffline;
    return nullptr;
  }
  if (controller->TakeFault(Operation::kCreateEndpoint, error)) return nullptr;
  const uint8_t* descriptor = AddressOf<const uint8_t>(command.data1);
  // The null test comes before the bytes are read. The length byte must be at least 7 because the
  // constructor reads up to index 6, and type 5 marks a USB endpoint descriptor.
  if ((command.control & kControlValid) == 0 || TypeOf(command) != kEndpointCreate ||
      !controller->IsOutstanding(command) || descriptor == nullptr || descriptor[0] < 7 || descriptor[1] != 5) {
    error = kErrorBadArgument;
    return nullptr;
  }
  error = kErrorNone;
  return Ptr(new EndpointStateMachine(controller, static_cast<uint8_t>(command.data0 & 0xFF), descriptor));
}

// Copies the fields out of the descriptor, so the driver's memory is not referred to afterwards.
// The packet size is little-endian: bytes 0x00, 0x02 at index 4 and 5 give 0x0200, that is 512.
EndpointStateMachine::EndpointStateMachine(std::weak_ptr<ControllerInterface> controller, uint8_t deviceAddress,
                                           const uint8_t* descriptor)
    : controller_(std::move(controller)),
      deviceAddress_(deviceAddress),
      endpointAddress_(descriptor[2]),
      attributes_(descriptor[3]),
      maxPacketSize_(static_cast<uint16_t>(descriptor[4] | descriptor[5] << 8)),
      interval_(descriptor[6]) {}

int EndpointStateMachine::EndpointState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// The low byte names the device and the next one the endpoint: 0x8103 is endpoint 0x81 of device
// 3. A doorbell only marks the endpoint active and does not read the ring. A halted endpoint
// refuses it until an answered command, such as a reset, has made it paused.
bool EndpointStateMachine::ProcessDoorbell(uint32_t doorbell, int& error) {
  if (auto controller = controller_.lock(); !controller) {
    error = kErrorOffline;
    return false;
  }
  if ((doorbell & 0xFF) != deviceAddress_ || (doorbell >> 8 & 0xFF) != endpointAddress_) {
    error = kErrorBadArgument;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == kEndpointHalted || state_ == kEndpointDestroyed) {
    error = kErrorNotPermitted;
    return false;
  }
  state_ = kEndpointActive;
  error = kErrorNone;
  return true;
}

// Returns a pointer into the driver's ring, not a copy; the lock covers reading the pointer, not
// the message behind it.
const Message* EndpointStateMachine::CurrentTransferMessage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

// A link message carries the address of its successor in data1; after other messages comes the
// adjacent one.
const Message* EndpointStateMachine::Next(const Message* message) {
  if ((LoadControl(message) & kControlTypeMask) == kTransferLink) return AddressOf<const Message>(message->data1);
  return message + 1;
}

// Completes message and retires everything from the current message up to it, then moves the
// current message past it. Messages skipped on the way get no event of their own. With a ring A,
// B, C, link to A and B current, completing A walks B, C and the link, clears all four and leaves
// B current.
bool EndpointStateMachine::EnqueueTransferCompletionForMessage(const Message* message, int status, uint32_t length,
                                                               int& error) {
  auto controller = controller_.lock();
  if (!controller) {
    error = kErrorOffline;
    return false;
  }
  if (controller->TakeFault(Operation::kTransferCompletion, error)) return false;
  Event event;
  event.kind = Event::kTransferCompletion;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == kEndpointDestroyed) {
      error = kErrorOffline;
      return false;
    }
    // The message must be on the ring ahead: only written messages lie
    // between the current one and it.
    const Message* at = current_;
    // The ring may link back to itself, so a message that is not on it would never be met; the
    // step limit ends such a walk.
    int steps = 0;
    while (at != nullptr && at != message && steps < kMaxRingWalk && (LoadControl(at) & kControlValid) != 0) {
      at = Next(at);
      ++steps;
    }
    // The walk stops on reaching message without testing its valid bit, so that is tested here.
    // Null needs its own test too: with no current message, a null message would compare equal to
    // at.
    const uint32_t control = message != nullptr ? LoadControl(message) : 0;
    if (at != message || message == nullptr || (control & kControlValid) == 0) {
      error = kErrorBadArgument;
      return false;
    }
    // Needs no step limit, as the walk above has just reached message along this same path under
    // the same lock. Clearing the valid bit makes later walks stop at these messages.
    for (const Message* retired = current_; retired != message;) {
      const Message* next = Next(retired);
      StoreControl(const_cast<Message*>(retired), LoadControl(retired) & ~kControlValid);
      retired = next;
    }
    // Copied before the slot is given up, with the control word read earlier, so the event shows
    // the message as the driver wrote it, valid bit included.
    event.message = *message;
    event.message.control = control;
    current_ = Next(message);
    StoreControl(const_cast<Message*>(message), control & ~kControlValid);
    // The current message has moved on even when the status halts the endpoint.
    if (HaltsEndpoint(status)) state_ = kEndpointHalted;
  }
  error = kErrorNone;
  // The ring and the state have already advanced, so a message that wants no response still counts
  // as completed; the test uses the copy, not the retired slot.
  if ((event.message.control & kControlNoResponse) != 0) return true;
  event.transfer = message;
  event.status = status;
  event.length = length;
  event.deviceAddress = deviceAddress_;
  event.endpointAddress = endpointAddress_;
  controller->Deliver(event);
  return true;
}

bool EndpointStateMachine::InspectCommand(const Message& command, int& error) {
  if (!Inspect(controller_.lock(), command, IsEndpointCommand, error)) return false;
  // Create has already dealt with kEndpointCreate. Other commands carry the device address in the
  // low byte of data0 and the endpoint address in the byte above it, as doorbells do.
  if (TypeOf(command) == kEndpointCreate || (command.data0 & 0xFF) != deviceAddress_ ||
      (command.data0 >> 8 & 0xFF) != endpointAddress_) {
    error = kErrorBadArgument;
    return false;
  }
  return true;
}

bool EndpointStateMachine::RespondToCommand(const Message& command, int status, int& error) {
  auto controller = controller_.lock();
  if (!Answer(controller, command, error)) return false;
  if (status == kCommandSuccess) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (TypeOf(command)) {
      // These leave current_ where it is, so an endpoint reset after a halt goes on from the
      // message after the last one completed, once a doorbell makes it active.
      case kEndpointCreate:
      case kEndpointPause:
      case kEndpointUpdate:
      case kEndpointReset:
        state_ = kEndpointPaused;
        break;
      // The one command that repositions the ring: data1 holds the address of the message to go on
      // from.
      case kEndpointSetNextTransfer:
        state_ = kEndpointPaused;
        current_ = AddressOf<const Message>(command.data1);
        break;
      case kEndpointDestroy:
        state_ = kEndpointDestroyed;
        current_ = nullptr;
        break;
      default:
        break;
    }
  }
  Reply(controller, command, status, deviceAddress_);
  return true;
}

// Halts without a command and without an event, and does not bring a destroyed endpoint back into
// another state.
void EndpointStateMachine::Halt() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kEndpointDestroyed) state_ = kEndpointHalted;
}

}  // namespace usbhost
