// The command handler of the user-space host controller: the controller,
// port, device and endpoint commands of the operating system, each checked
// against its state machine's state, inspected, carried out and answered.
#include <array>
#include <atomic>
#include <chrono>

#include "daemon/usb/driver/IOUSBHostControllerImpl.h"
#include "usb/nuvo/Log.h"

using usbhost::ControllerInterface;
using usbhost::Message;
using nuvo::kLogDebug;
using nuvo::kLogError;
using nuvo::kLogInfo;
using nuvo::kLogWarning;
using nuvo::writeLog;

namespace {

// The monotonic time of the first start of each interface in the process
// (ns; 0 before it). Frame numbers count milliseconds from it.
std::array<std::atomic<uint64_t>, IOUSBHostController::Impl::kInterfaces> frameOrigins{};

// The steady clock does not follow changes of the wall clock, so the difference between two
// readings is true elapsed time.
uint64_t MonotonicNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The exchange succeeds only while the slot is still 0, so the first caller sets the origin and
// later starts leave it alone. Frame numbers therefore run on through a pause, or through a
// Shutdown and a new Startup in the same process.
void RecordFrameOrigin(int index) {
  uint64_t unset = 0;
  frameOrigins[index].compare_exchange_strong(unset, MonotonicNow());
}

unsigned Hex(int code) { return static_cast<unsigned>(code); }

}  // namespace

// Picks the handler by command type; the index found here selects the port table that the handler
// works on. Create commands also get the controller, because a new state machine is made from it,
// while the other device and endpoint commands find their machine by address. An unknown type is
// logged and gets no answer.
void IOUSBHostController::Impl::OnCommand(ControllerInterface& controller, const Message& command) {
  const int index = IndexOf(controller);
  const uint32_t type = usbhost::TypeOf(command);
  if (index < 0) {
    // A controller this one has forgotten (Shutdown) still hears commands.
    writeLog(kLogDebug, "%s: command 0x%08x for a controller that was shut down", "CommandHandler", command.control);
    return;
  }
  switch (type) {
    case usbhost::kControllerPowerOn:
    case usbhost::kControllerPowerOff:
    case usbhost::kControllerStart:
    case usbhost::kControllerPause:
    case usbhost::kControllerFrameNumber:
      ControllerCommand(index, controller, command);
      return;
    case usbhost::kPortPowerOn:
    case usbhost::kPortPowerOff:
    case usbhost::kPortResume:
    case usbhost::kPortSuspend:
    case usbhost::kPortReset:
    case usbhost::kPortDisable:
    case usbhost::kPortStatus:
      PortCommand(index, controller, command);
      return;
    case usbhost::kDeviceCreate:
      DeviceCreate(index, controller, command);
      return;
    case usbhost::kDeviceDestroy:
    case usbhost::kDeviceStart:
    case usbhost::kDevicePause:
    case usbhost::kDeviceUpdate:
      DeviceCommand(index, command);
      return;
    case usbhost::kEndpointCreate:
      EndpointCreate(index, controller, command);
      return;
    case usbhost::kEndpointDestroy:
    case usbhost::kEndpointPause:
    case usbhost::kEndpointUpdate:
    case usbhost::kEndpointReset:
    case usbhost::kEndpointSetNextTransfer:
      EndpointCommand(index, command);
      return;
    default:
      writeLog(kLogWarning, "%s: unknown command 0x%08x)", "CommandHandler", command.control);
      return;
  }
}

// Calls `answer` with a fresh error code and treats either a false result or a set code as
// failure. A failure is only logged: the caller is not told, and what it changed before answering
// stays changed.
void IOUSBHostController::Impl::Respond(const char* tag, const std::function<bool(int&)>& answer) {
  int error = usbhost::kErrorNone;
  if (!answer(error) || error != usbhost::kErrorNone) {
    writeLog(kLogError, "%s: respondToCommand failed: 0x%08x", tag, Hex(error));
  }
}

// An unexpected state only earns a warning here. Whether the command is carried out depends on
// InspectCommand, and when that refuses, the handler returns without touching the ports and
// without an answer.
void IOUSBHostController::Impl::ControllerCommand(int index, ControllerInterface& controller, const Message& command) {
  const uint32_t type = usbhost::TypeOf(command);
  const char* tag = type == usbhost::kControllerPowerOn    ? "ProcessControllerPowerOn"
                    : type == usbhost::kControllerPowerOff ? "ProcessControllerPowerOff"
                    : type == usbhost::kControllerStart    ? "ProcessControllerStart"
                    : type == usbhost::kControllerPause    ? "ProcessControllerPause"
                                                           : "ProcessControllerFrameNumber";
  std::shared_ptr<usbhost::ControllerStateMachine> machine = controller.GetControllerStateMachine();
  if (!machine) {
    writeLog(kLogError, "%s: no state machine for controller", tag);
    return;
  }
  const int state = machine->ControllerState();
  // Power off is expected from both paused and active. Pause and frame number share the last
  // branch and expect an active controller.
  const bool expected = type == usbhost::kControllerPowerOn    ? state == usbhost::kControllerOff
                        : type == usbhost::kControllerPowerOff ? state == usbhost::kControllerPaused ||
                                                                     state == usbhost::kControllerActive
                        : type == usbhost::kControllerStart    ? state == usbhost::kControllerPaused
                                                               : state == usbhost::kControllerActive;
  if (!expected) writeLog(kLogWarning, "%s: bad controller state (%d)", tag, state);

  const char* action = type == usbhost::kControllerPowerOn    ? "%s: controller power on"
                       : type == usbhost::kControllerPowerOff ? "%s: controller power off"
                       : type == usbhost::kControllerStart    ? "%s: controller start"
                       : type == usbhost::kControllerPause    ? "%s: controller pause"
                                                              : "%s: controller frame number";
  writeLog(kLogDebug, action, tag);

  int error = usbhost::kErrorNone;
  if (!machine->InspectCommand(command, error) || error != usbhost::kErrorNone) return;

  switch (type) {
    case usbhost::kControllerPowerOff:
      // Two passes: the first tells the delegate and takes every port down while the records are
      // still complete, the second drops the records. RemoveDevice needs the endpoints and
      // transfers that the second pass forgets.
      for (PortRecord& record : ports_[index]) {
        if (!record.port) continue;
        if (record.port->Connected() && record.deviceId != 0) {
          RemoveDevice(record);
        } else {
          record.port->SetConnected(false);
        }
        record.port->SetPowered(false);
      }
      for (PortRecord& record : ports_[index]) {
        // This has to come before the record is replaced, because the transfer keys are built from
        // record.device. Transfers that RemoveDevice has already cancelled are marked, so the
        // delegate is not asked a second time.
        ForgetEndpoints(record);
        // The port's state machine goes as well, so AttachDevice passes over this port until the
        // system powers it on again.
        record = PortRecord();
      }
      break;
    case usbhost::kControllerStart:
      RecordFrameOrigin(index);
      break;
    case usbhost::kControllerFrameNumber:
      // Returns instead of breaking, because FrameNumber sends its own answer with the frame and
      // its time; the common answer below would be a second one.
      FrameNumber(index, *machine, command);
      return;
    default:
      break;
  }
  Respond(tag, [&](int& e) { return machine->RespondToCommand(command, usbhost::kCommandSuccess, e); });
}

// Reports an updated frame first and then answers with the current one. With an origin of
// 5,000,000,000 ns and a clock of 5,012,700,000 ns, 12 whole milliseconds have passed: the answer
// is frame 12 with time 5,012,000,000. The updated frame lies kUpdatedFrameLag frames earlier.
void IOUSBHostController::Impl::FrameNumber(int index, usbhost::ControllerStateMachine& machine,
                                            const Message& command) {
  static const char* kTag = "ProcessControllerFrameNumber";
  RecordFrameOrigin(index);  // a frame number asked before any start counts from now
  const uint64_t origin = frameOrigins[index].load();
  const uint64_t now = MonotonicNow();
  const uint64_t elapsed = (now - origin) / 1000000;  // whole milliseconds, one frame each
  // The time is rebuilt from the whole frame count rather than taken from the clock, so it marks
  // the start of exactly the frame that is reported.
  const uint64_t frameTime = origin + elapsed * 1000000;
  // Within the first frames after the origin the updated frame stays at 0
  // instead of wrapping.
  const uint64_t updated = elapsed >= kUpdatedFrameLag ? elapsed - kUpdatedFrameLag : 0;
  const uint64_t updatedTime = origin + updated * 1000000;
  writeLog(kLogError, "%s: enqueueUpdatedFrame: numFrames %llu timestamp %llu", kTag,
           static_cast<unsigned long long>(updated), static_cast<unsigned long long>(updatedTime));
  int error = usbhost::kErrorNone;
  if (!machine.EnqueueUpdatedFrame(updated, updatedTime, error) || error != usbhost::kErrorNone) {
    writeLog(kLogError, "%s: enqueueUpdatedFrame failed: 0x%08x", kTag, Hex(error));
  }
  writeLog(kLogError, "%s: respondToCommand: numFrames %llu timestamp %llu", kTag,
           static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(frameTime));
  Respond(kTag, [&](int& e) { return machine.RespondToCommand(command, usbhost::kCommandSuccess, elapsed, frameTime, e); });
}

// Keeps the speed that the port already reports. A port without one gets its interface's default,
// high speed on interface 0 and SuperSpeed on interface 1. A failed update is logged, and the
// caller still answers its command with success.
void IOUSBHostController::Impl::UpdateLink(int index, usbhost::PortStateMachine& port, uint32_t linkState,
                                           const char* tag) {
  uint32_t speed = port.Speed();
  if (speed == usbhost::kSpeedNone) speed = index == 0 ? usbhost::kSpeedHigh : usbhost::kSpeedSuper;
  int error = usbhost::kErrorNone;
  if (!port.UpdateLinkState(linkState, speed, false, error) || error != usbhost::kErrorNone) {
    writeLog(kLogWarning, "%s: updateLinkState failed: 0x%08x", tag, Hex(error));
  }
}

// Follows the same pattern as the controller commands: a wrong state gives a warning,
// InspectCommand decides, and then the port is changed and the command answered.
void IOUSBHostController::Impl::PortCommand(int index, ControllerInterface& controller, const Message& command) {
  const uint32_t type = usbhost::TypeOf(command);
  static const char* const kTags[] = {"ProcessPortPowerOn", "ProcessPortPowerOff", "ProcessPortResume",
                                      "ProcessPortSuspend", "ProcessPortReset",    "ProcessPortDisable",
                                      "ProcessPortStatus"};
  static const char* const kActions[] = {"%s: port#%d power on", "%s: port#%d power off", "%s: port#%d resume",
                                         "%s: port#%d suspend",  "%s: port#%d reset",     "%s: port#%d disable",
                                         "%s: port#%d status"};
  // Indexing by the distance from kPortPowerOn relies on the seven port command types being
  // consecutive and in the order of both tables. A new type has to be added to the tables in step.
  const char* tag = kTags[type - usbhost::kPortPowerOn];

  int error = usbhost::kErrorNone;
  // The machine comes from the controller and not from the port record, because record.port is
  // filled only once a power on has been answered.
  std::shared_ptr<usbhost::PortStateMachine> port = controller.GetPortStateMachineForCommand(command, error);
  if (!port || error != usbhost::kErrorNone) {
    writeLog(kLogError,
             type == usbhost::kPortPowerOn ? "%s: failed to create port state machine: 0x%08x"
                                           : "%s: no state machine for port: 0x%08x",
             tag, Hex(error));
    return;
  }
  const int state = port->PortState();
  bool expected = true;
  switch (type) {
    case usbhost::kPortPowerOn:
      expected = state == usbhost::kPortOff;
      break;
    case usbhost::kPortResume:
      expected = state == usbhost::kPortSuspended;
      break;
    case usbhost::kPortSuspend:
      expected = state == usbhost::kPortActive;
      break;
    case usbhost::kPortStatus:
      break;
    default:
      // Power off, reset and disable are expected in every state except off; a status command is
      // expected in any state.
      expected = state != usbhost::kPortOff;
      break;
  }
  if (!expected) writeLog(kLogWarning, "%s: bad port state (%d)", tag, state);
  const int number = port->PortNumber();
  writeLog(kLogDebug, kActions[type - usbhost::kPortPowerOn], tag, number);

  if (!port->InspectCommand(command, error) || error != usbhost::kErrorNone) return;
  // Port numbers start at 1 and the table at 0, so port 1 is entry 0.
  PortRecord& record = ports_[index][number - 1];

  switch (type) {
    case usbhost::kPortPowerOn: {
      // The port is powered before the answer, but the record gets its state machine only after
      // the answer went through. On a first power on, AttachDevice therefore cannot pick a port
      // whose answer failed.
      port->SetPowered(true);
      int answerError = usbhost::kErrorNone;
      if (!port->RespondToCommand(command, usbhost::kCommandSuccess, answerError) ||
          answerError != usbhost::kErrorNone) {
        writeLog(kLogError, "%s: respondToCommand failed: 0x%08x", tag, Hex(answerError));
        return;
      }
      record.port = port;
      return;
    }
    case usbhost::kPortPowerOff:
      // With a known device the delegate is told of the removal, otherwise the port is just
      // disconnected. RemoveDevice has to run before the id is cleared, since it reports that id.
      // The device and endpoint machines stay in the record until the system sends the destroy.
      if (port->Connected() && record.deviceId != 0) {
        RemoveDevice(record);
        // The delegate was told: the destroy the system sends for the device
        // later clears the record without telling it again.
        record.deviceId = 0;
      } else {
        port->SetConnected(false);
      }
      port->SetPowered(false);
      break;
    case usbhost::kPortResume:
      UpdateLink(index, *port, usbhost::kLinkU0, tag);
      break;
    case usbhost::kPortSuspend:
      UpdateLink(index, *port, usbhost::kLinkU3, tag);
      break;
    case usbhost::kPortReset:
      // The delegate hears of a reset only once the system has created the device; a reset between
      // connecting and creation just updates the link. The number is the port's own within its
      // interface: port 2 of interface 1 is reported as 2, not as its device address.
      if (delegate_ != nullptr && port->Connected() && record.deviceId != 0 && record.device) {
        delegate_->ResetPort(static_cast<uint64_t>(number), record.deviceId);
      }
      UpdateLink(index, *port, usbhost::kLinkU0, tag);
      break;
    case usbhost::kPortDisable:
      UpdateLink(index, *port, usbhost::kLinkDisabled, tag);
      break;
    case usbhost::kPortStatus:
      // A status command reports the link state the port already has.
      UpdateLink(index, *port, port->LinkState(), tag);
      break;
    default:
      break;
  }
  Respond(tag, [&](int& e) { return port->RespondToCommand(command, usbhost::kCommandSuccess, e); });
}

// Searches both interfaces, as a device may come back at another speed. `except` is compared by
// address, so it must point into the tables and not at a copy.
const IOUSBHostController::Impl::PortRecord* IOUSBHostController::Impl::ConnectedRecordOf(
    uint64_t deviceId, const PortRecord* except) const {
  for (const std::vector<PortRecord>& table : ports_) {
    for (const PortRecord& record : table) {
      if (&record != except && record.deviceId == deviceId && record.port && record.port->Connected()) return &record;
    }
  }
  return nullptr;
}

// Cancels the device's pending transfers, then disconnects the port, and reports the removal last,
// so that the delegate gets its cancels while the device still exists for it. The id, device and
// endpoints are left in the record for the caller to clear. Callers check first that the id is not
// 0.
void IOUSBHostController::Impl::RemoveDevice(PortRecord& record) {
  const uint64_t deviceId = record.deviceId;
  // For example, device 7 is detached from port 1 and attached to port 2, and then the destroy for
  // port 1 arrives. Port 1 is no longer connected and port 2 holds id 7, so this returns before
  // DeviceRemoved(7) could end the new connection.
  if (!(record.port && record.port->Connected()) && ConnectedRecordOf(deviceId, &record) != nullptr) {
    // Detached here and attached again elsewhere before the system destroyed
    // the old device: the device itself stays (its old transfers were
    // cancelled by the detach).
    writeLog(kLogInfo, "%s: device 0x%08llx left port#%d and is attached on another port", "RemoveDevice",
             static_cast<unsigned long long>(deviceId),
             record.port ? static_cast<int>(record.port->PortNumber()) : 0);
    return;
  }
  if (delegate_ != nullptr) {
    for (const auto& [address, endpoint] : record.endpoints) {
      const uint64_t key = TransferKey(endpoint->DeviceAddress(), address);
      auto it = transfers_.find(key);
      if (it != transfers_.end() && it->second.state == kRecordPending) CancelWithDelegate(key, deviceId, it->second);
    }
  }
  // A port that DetachDevice has already disconnected skips this step, but the delegate is still
  // told below that the device is gone.
  if (record.port && record.port->Connected()) {
    record.port->SetConnected(false);
    writeLog(kLogInfo, "%s: device 0x%08llx detached from port#%d", "DetachDevice_block_invoke",
             static_cast<unsigned long long>(deviceId), static_cast<int>(record.port->PortNumber()));
  }
  if (delegate_ != nullptr) delegate_->DeviceRemoved(deviceId);
}

void IOUSBHostController::Impl::ForgetEndpoint(const PortRecord& record, uint8_t endpointAddress) {
  // The key needs the device's address, so without a device nothing is forgotten. Callers must
  // therefore run this before they reset record.device.
  if (!record.device) return;
  const uint64_t key = TransferKey(record.device->DeviceAddress(), endpointAddress);
  auto it = transfers_.find(key);
  if (it != transfers_.end()) {
    // A transfer still with the delegate can never complete here: the
    // delegate lets it go, and its late completion finds no record.
    if (it->second.state == kRecordPending) CancelWithDelegate(key, record.deviceId, it->second);
    // Erases by key and not by iterator: the delegate may call CompleteTransfer from within
    // DequeueTransfer, and erasing a key that is no longer there has no effect.
    transfers_.erase(key);
  }
  // Deferred entries go even when there was no transfer record, so that an endpoint made later at
  // the same address does not inherit them.
  deferredDoorbells_.erase(key);
  deferredCommands_.erase(key);
}

// Leaves record.endpoints itself unchanged, which keeps the loop valid; clearing the map is up to
// the caller.
void IOUSBHostController::Impl::ForgetEndpoints(const PortRecord& record) {
  for (const auto& [address, endpoint] : record.endpoints) ForgetEndpoint(record, address);
}

// Creates the state machine, answers with the new address and stores the machine last. The low
// four bits of data0 name the root port, which must exist, be connected and hold no device.
void IOUSBHostController::Impl::DeviceCreate(int index, ControllerInterface& controller, const Message& command) {
  static const char* kTag = "ProcessDeviceCreate";
  const uint32_t number = command.data0 & 0x0F;
  std::vector<PortRecord>& table = ports_[index];
  // Without a device state machine there is nothing to answer through, so a refusal hands the
  // command itself back as an interrupt.
  auto sendBack = [&] {
    int error = usbhost::kErrorNone;
    if (!controller.EnqueueInterrupt(command, error) || error != usbhost::kErrorNone) {
      writeLog(kLogError, "%s: enqueueInterrupt failed: 0x%08x", kTag, Hex(error));
    }
  };
  if (number == 0 || number > table.size()) {
    sendBack();
    return;
  }
  PortRecord& record = table[number - 1];
  // A device that the system has not destroyed yet still owns this port's address, so a second one
  // is refused until the destroy has cleared the record.
  if (record.device || !record.port || !record.port->Connected()) {
    sendBack();
    return;
  }
  // With 15 ports, port 2 is address 2 on interface 0 and address 17 on interface 1. The offset
  // keeps the addresses of the two interfaces apart, and with them the transfer keys.
  const uint32_t address = number + (index == 1 ? static_cast<uint32_t>(ports_[0].size()) : 0);
  int error = usbhost::kErrorNone;
  std::shared_ptr<usbhost::DeviceStateMachine> device =
      usbhost::DeviceStateMachine::Create(controller.shared_from_this(), command, error);
  if (!device || error != usbhost::kErrorNone) {
    writeLog(kLogError, "%s: no state machine for device 0x%x: 0x%08x", kTag, address, Hex(error));
    sendBack();
    return;
  }
  // The answer carries the address to the system, whose later commands name the device by it in
  // the low byte of data0.
  if (!device->RespondToCommand(command, usbhost::kCommandSuccess, static_cast<uint8_t>(address), error) ||
      error != usbhost::kErrorNone) {
    writeLog(kLogError, "%s: respondToCommand failed: 0x%08x", kTag, Hex(error));
    return;
  }
  writeLog(kLogDebug, "%s: device 0x%x created", kTag, address);
  // Stored only after a successful answer. From here on FindByAddress finds the device, and
  // AttachDevice treats the port as taken.
  record.device = std::move(device);
}

// Handles destroy, start, pause and update for a device found by its address. Only destroy changes
// the port record; the others are left to the state machine.
void IOUSBHostController::Impl::DeviceCommand(int index, const Message& command) {
  const uint32_t type = usbhost::TypeOf(command);
  static const char* const kTags[] = {"ProcessDeviceDestroy", "ProcessDeviceStart", "ProcessDevicePause",
                                      "ProcessDeviceUpdate"};
  static const char* const kActions[] = {"%s: device 0x%x destroy", "%s: device 0x%x start", "%s: device 0x%x pause",
                                         "%s: device 0x%x update"};
  // Relies on the four types being consecutive from kDeviceDestroy, in the order of both tables.
  const char* tag = kTags[type - usbhost::kDeviceDestroy];
  const uint32_t address = command.data0 & 0xFF;
  PortRecord* record = FindByAddress(index, address);
  if (record == nullptr) {
    writeLog(kLogError, "%s: no state machine for device 0x%x", tag, address);
    return;
  }
  // This copy keeps the state machine alive: a destroy resets record->device below, yet the
  // machine is still needed to inspect and answer the command.
  std::shared_ptr<usbhost::DeviceStateMachine> device = record->device;
  const int state = device->DeviceState();
  const bool expected = type == usbhost::kDeviceStart   ? state == usbhost::kDevicePaused
                        : type == usbhost::kDevicePause ? state == usbhost::kDeviceActive
                                                        : state != usbhost::kDeviceDestroyed;
  if (!expected) writeLog(kLogWarning, "%s: bad device state (%d)", tag, state);

  // The order matters: RemoveDevice needs the id and the endpoints, ForgetEndpoints needs the
  // device for its keys, and only then are all three cleared. An id of 0 means that a port power
  // off has already told the delegate. This clean-up runs before InspectCommand, so the port
  // becomes free even if the command is then refused.
  if (type == usbhost::kDeviceDestroy) {
    if (record->deviceId != 0) RemoveDevice(*record);
    ForgetEndpoints(*record);
    record->deviceId = 0;
    record->device.reset();
    record->endpoints.clear();
  }
  writeLog(kLogDebug, kActions[type - usbhost::kDeviceDestroy], tag, address);
  int error = usbhost::kErrorNone;
  if (!device->InspectCommand(command, error) || error != usbhost::kErrorNone) return;
  Respond(tag, [&](int& e) { return device->RespondToCommand(command, usbhost::kCommandSuccess, e); });
}

// Makes the endpoint's state machine, files it under its device and answers through it. When
// creation fails there is no machine to answer with, so the command goes back as an interrupt.
void IOUSBHostController::Impl::EndpointCreate(int index, ControllerInterface& controller, const Message& command) {
  static const char* kTag = "ProcessEndpointCreate";
  // The descriptor is read just for the log, and a null address skips it. The packet size is
  // stored low byte first: bytes 0x00 and 0x02 give 512.
  if (const uint8_t* descriptor = usbhost::AddressOf<const uint8_t>(command.data1)) {
    writeLog(kLogDebug, "%s: bEndpointAddress 0x%x, bmAttributes 0x%x, wMaxPacketSize %d, bInterval %d", kTag,
             descriptor[2], descriptor[3], descriptor[4] | descriptor[5] << 8, descriptor[6]);
  }
  int error = usbhost::kErrorNone;
  std::shared_ptr<usbhost::EndpointStateMachine> endpoint =
      usbhost::EndpointStateMachine::Create(controller.shared_from_this(), command, error);
  if (!endpoint || error != usbhost::kErrorNone) {
    writeLog(kLogError, "%s: failed to create endpoint state machine: 0x%08x", kTag, Hex(error));
    int interruptError = usbhost::kErrorNone;
    if (!controller.EnqueueInterrupt(command, interruptError) || interruptError != usbhost::kErrorNone) {
      writeLog(kLogError, "%s: enqueueInterrupt failed: 0x%08x", kTag, Hex(interruptError));
    }
    return;
  }
  const uint32_t deviceAddress = command.data0 & 0xFF;
  if (PortRecord* record = FindByAddress(index, deviceAddress)) {
    // An endpoint made again in place of one never destroyed takes over a
    // clean slate.
    if (record->endpoints.count(endpoint->EndpointAddress()) != 0) ForgetEndpoint(*record, endpoint->EndpointAddress());
    record->endpoints[endpoint->EndpointAddress()] = endpoint;
  }
  Respond(kTag, [&](int& e) { return endpoint->RespondToCommand(command, usbhost::kCommandSuccess, e); });
  writeLog(kLogDebug, "%s: endpoint 0x%x:0x%x created", kTag, deviceAddress, endpoint->EndpointAddress());
}

// Unlike the controller, port and device handlers, this one refuses a command that does not fit
// the endpoint's state instead of only warning. A command for an unknown endpoint is logged and
// not answered, as there is no machine to answer through.
void IOUSBHostController::Impl::EndpointCommand(int index, const Message& command) {
  const uint32_t type = usbhost::TypeOf(command);
  const char* tag = type == usbhost::kEndpointDestroy  ? "ProcessEndpointDestroy"
                    : type == usbhost::kEndpointPause  ? "ProcessEndpointPause"
                    : type == usbhost::kEndpointUpdate ? "ProcessEndpointUpdate"
                    : type == usbhost::kEndpointReset  ? "ProcessEndpointReset"
                                                       : "ProcessEndpointSetNextTransfer";
  const uint32_t deviceAddress = command.data0 & 0xFF;
  // The shift binds tighter than the mask: data0 of 0x8103 means device 3 and endpoint 0x81.
  const uint32_t endpointAddress = command.data0 >> 8 & 0xFF;
  PortRecord* record = FindByAddress(index, deviceAddress);
  std::shared_ptr<usbhost::EndpointStateMachine> endpoint;
  if (record != nullptr) {
    auto it = record->endpoints.find(static_cast<uint8_t>(endpointAddress));
    if (it != record->endpoints.end()) endpoint = it->second;
  }
  if (!endpoint) {
    writeLog(kLogError, "%s: no state machine for endpoint 0x%x:0x%x", tag, deviceAddress, endpointAddress);
    return;
  }
  // Taken before any inspection, so the checks below judge the state in which the command found
  // the endpoint.
  const int state = endpoint->EndpointState();
  int error = usbhost::kErrorNone;
  // A refusal still passes through InspectCommand first, and the answer "not permitted" is sent
  // only if that accepts the command.
  auto refuse = [&] {
    if (!endpoint->InspectCommand(command, error) || error != usbhost::kErrorNone) return;
    Respond(tag, [&](int& e) { return endpoint->RespondToCommand(command, usbhost::kCommandNotPermitted, e); });
  };
  auto answer = [&] { Respond(tag, [&](int& e) { return endpoint->RespondToCommand(command, usbhost::kCommandSuccess, e); }); };

  switch (type) {
    case usbhost::kEndpointDestroy: {
      // The local `endpoint` still holds the machine after this erase, so the command can be
      // answered. ForgetEndpoint builds its key from the device and does not need the map entry.
      // Both run whatever the state, so no transfer record outlives the endpoint.
      record->endpoints.erase(static_cast<uint8_t>(endpointAddress));
      ForgetEndpoint(*record, static_cast<uint8_t>(endpointAddress));
      writeLog(kLogDebug, "%s: endpoint 0x%x:0x%x destroy", tag, deviceAddress, endpointAddress);
      if (state == usbhost::kEndpointDestroyed) {
        writeLog(kLogWarning, "%s: bad endpoint state (%d)", tag, state);
        refuse();
      } else if (endpoint->InspectCommand(command, error) && error == usbhost::kErrorNone) {
        answer();
      }
      writeLog(kLogInfo, "%s: endpoint 0x%x:0x%x destroyed", tag, deviceAddress, endpointAddress);
      return;
    }
    case usbhost::kEndpointPause:
      if (state != usbhost::kEndpointActive) {
        writeLog(kLogWarning, "%s: bad state (%d) for endpoint 0x%x:0x%x", tag, state, deviceAddress, endpointAddress);
        refuse();
        return;
      }
      writeLog(kLogDebug, "%s: endpoint 0x%x:0x%x pause", tag, deviceAddress, endpointAddress);
      if (!endpoint->InspectCommand(command, error) || error != usbhost::kErrorNone) return;
      EndpointPause(*record, endpoint, command);
      return;
    case usbhost::kEndpointUpdate:
    case usbhost::kEndpointSetNextTransfer:
      // Both commands need a paused endpoint. They touch no transfer record and no deferred entry;
      // the state machine takes them in and they are answered at once.
      if (state != usbhost::kEndpointPaused) {
        writeLog(kLogWarning, "%s: bad endpoint state (%d)", tag, state);
        refuse();
        return;
      }
      writeLog(kLogDebug,
               type == usbhost::kEndpointUpdate ? "%s: endpoint 0x%x:0x%x update"
                                                : "%s: endpoint 0x%x:0x%x set next transfer",
               tag, deviceAddress, endpointAddress);
      if (!endpoint->InspectCommand(command, error) || error != usbhost::kErrorNone) return;
      answer();
      return;
    case usbhost::kEndpointReset:
      // Only a halted endpoint can be reset. The answer is left to EndpointReset, which first
      // deals with a transfer that is still with the delegate.
      if (state != usbhost::kEndpointHalted) {
        writeLog(kLogWarning, "%s: bad endpoint state (%d)", tag, state);
        refuse();
        return;
      }
      writeLog(kLogDebug, "%s: endpoint 0x%x:0x%x reset", tag, deviceAddress, endpointAddress);
      if (!endpoint->InspectCommand(command, error) || error != usbhost::kErrorNone) return;
      EndpointReset(*record, endpoint, command);
      return;
    default:
      return;
  }
}

// With nothing pending, the pause is answered at once. On endpoint 0 a pending transfer delays the
// answer, and on the other endpoints the transfer is first ended as stopped.
void IOUSBHostController::Impl::EndpointPause(PortRecord& record,
                                              const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint,
                                              const Message& command) {
  static const char* kTag = "ProcessEndpointPause";
  const uint8_t endpointAddress = endpoint->EndpointAddress();
  const uint64_t key = TransferKey(endpoint->DeviceAddress(), endpointAddress);
  auto it = transfers_.find(key);
  if (it != transfers_.end() && it->second.state == kRecordPending) {
    if (endpointAddress == 0) {
      // A control transfer is not cut in the middle: the pause is answered
      // when it completes.
      writeLog(kLogWarning, "%s: wait for pending transfers to complete", kTag);
      // Kept under the transfer's key, so that the completion of that transfer can find the
      // waiting pause.
      deferredCommands_[key].push_back(command);
      return;
    }
    // The system gets its transfer back as stopped, with length 0, before the pause is answered.
    // If that fails, the record stays and the delegate keeps the transfer.
    if (Complete(endpoint, it->second.message, usbhost::kTransferEndpointStopped, 0, kTag)) {
      writeLog(kLogDebug, "%s: transfer 0x%0llx successfully canceled", kTag, static_cast<unsigned long long>(key));
      // The record is copied because erasing it invalidates `it`, while the cancel still needs its
      // type and setup. Erasing first means that a completion arriving during or after the cancel
      // finds no record.
      TransferRecord cancelled = it->second;
      transfers_.erase(it);
      CancelWithDelegate(key, record.deviceId, cancelled);
    }
  }
  Respond(kTag, [&](int& e) { return endpoint->RespondToCommand(command, usbhost::kCommandSuccess, e); });
}

// Unlike a pause, a reset does not complete the transfer itself: it cancels it with the delegate
// and answers without waiting. When nothing is pending, the delegate is not told of the reset.
void IOUSBHostController::Impl::EndpointReset(PortRecord& record,
                                              const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint,
                                              const Message& command) {
  static const char* kTag = "ProcessEndpointReset";
  const uint8_t endpointAddress = endpoint->EndpointAddress();
  const uint64_t key = TransferKey(endpoint->DeviceAddress(), endpointAddress);
  auto it = transfers_.find(key);
  if (delegate_ != nullptr && it != transfers_.end() && it->second.state == kRecordPending) {
    // The record stays pending until the delegate completes the transfer.
    const uint8_t type = it->second.type;
    const uint8_t direction = static_cast<uint8_t>(endpointAddress & 0x80);
    // A transfer already cancelled, by a detach for instance, is not dequeued again, but the
    // delegate still hears of the reset below.
    if (!it->second.cancelled) delegate_->DequeueTransfer(key, record.deviceId, endpointAddress & 0x0F, type, direction);
    it->second.cancelled = true;
    // Bit 0 of data1 is handed on as the flag.
    delegate_->ResetEndpoint(record.deviceId, endpointAddress, type, direction, (command.data1 & 1) != 0);
  }
  Respond(kTag, [&](int& e) { return endpoint->RespondToCommand(command, usbhost::kCommandSuccess, e); });
}
