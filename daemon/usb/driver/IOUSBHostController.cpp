/*
 * Passes the facade's calls to Impl, and holds the part of Impl that starts, stops, attaches,
 * detaches and inspects. Startup creates the interfaces with callbacks that carry the system's
 * commands and doorbells into OnCommand and OnDoorbells. The port tables and transfer records are
 * worked on in tasks of the controller queue, while the mutex pointers_ guards the queue and
 * interface pointers. Startup has to come first, and AttachDevice finds a port only after the
 * system has powered one on. A detached device keeps its place in the port record until the system
 * destroys it.
 */
#include "daemon/usb/driver/IOUSBHostController.h"

#include "daemon/usb/driver/IOUSBHostControllerImpl.h"
#include "usb/nuvo/Log.h"

using usbhost::ControllerInterface;
using usbhost::Message;
using nuvo::kLogDebug;
using nuvo::kLogError;
using nuvo::kLogInfo;
using nuvo::kLogWarning;
using nuvo::writeLog;

// The facade

IOUSBHostController::IOUSBHostController(Delegate* delegate) : impl_(std::make_shared<Impl>(delegate)) {}

// A callback that has locked its weak pointer can keep Impl alive past this destructor, so the
// delegate is cut off here instead of being left to Impl's own end.
IOUSBHostController::~IOUSBHostController() { impl_->ForgetDelegate(); }

bool IOUSBHostController::Startup(int ports) { return impl_->Startup(ports); }

void IOUSBHostController::Shutdown() { impl_->Shutdown(); }

bool IOUSBHostController::IsStarted() { return impl_->IsStarted(); }

bool IOUSBHostController::AttachDevice(uint64_t deviceId, int speed) { return impl_->AttachDevice(deviceId, speed); }

bool IOUSBHostController::DetachDevice(uint64_t deviceId) { return impl_->DetachDevice(deviceId); }

bool IOUSBHostController::CompleteTransfer(uint64_t transferKey, const void* data, int length, int status) {
  return impl_->CompleteTransfer(transferKey, data, length, status);
}

// Impl: start-up, attaching and detaching

IOUSBHostController::Impl::Impl(Delegate* delegate) : delegate_(delegate) {}

IOUSBHostController::Impl::~Impl() = default;

void IOUSBHostController::Impl::ForgetDelegate() {
  usbhost::Queue::Ptr queue;
  {
    std::lock_guard<std::mutex> lock(pointers_);
    // Shutdown empties queue_ while handlers may still be running, so the queue is looked up
    // through lastQueue_. The result is null when no queue was ever made or the last one is gone.
    queue = lastQueue_.lock();
  }
  // Handlers may still run on the queue (a doorbell queued before): they
  // find no delegate. Running this on the queue waits for the one running now.
  if (queue && !queue->IsCurrent()) {
    queue->Sync([this] { delegate_ = nullptr; });
  } else {
    // Either no queue is left to wait for, or this already runs on it, where a Sync would wait for
    // itself.
    delegate_ = nullptr;
  }
}

IOUSBHostController::Impl::Started IOUSBHostController::Impl::Snapshot() const {
  // Both members are copied under one lock, so the pair belongs together, and the copies keep the
  // queue and interfaces alive if Shutdown runs meanwhile.
  std::lock_guard<std::mutex> lock(pointers_);
  return Started{queue_, interfaces_};
}

// Runs the task to its end before returning. False means that it did not run, so results captured
// by reference keep the caller's initial values; true says nothing about whether the task achieved
// its aim.
bool IOUSBHostController::Impl::OnQueue(const std::function<void()>& task, bool* waited, bool takeHandOvers) {
  const Started started = Snapshot();
  if (!started.complete()) return false;
  // A caller already on the serial queue runs the task inline, since waiting for the queue from
  // inside it would never end.
  if (started.queue->IsCurrent()) {
    task();
    return true;
  }
  // Counts the callers that are inside Sync at this moment; inline runs are not counted.
  ++group_;
  const bool ran = started.queue->Sync(task, waited, takeHandOvers);
  --group_;
  return ran;
}

// Compares object identity, so a controller that Shutdown has moved out of interfaces_ gives -1.
int IOUSBHostController::Impl::IndexOf(const ControllerInterface& controller) const {
  std::lock_guard<std::mutex> lock(pointers_);
  for (int i = 0; i < kInterfaces; ++i) {
    if (interfaces_[i].get() == &controller) return i;
  }
  return -1;
}

// Fills only the interface slots that are empty: a second call on a fully started controller
// creates nothing and returns false.
bool IOUSBHostController::Impl::Startup(int ports) {
  std::vector<Message> capabilities;
  // The port count sits in bits 16 to 19 of the control word: 15 ports add 0x000F0000. The
  // messages that follow carry port numbers 1 to `ports` in the same bits.
  capabilities.push_back(Message{kControllerCapabilitiesControl + ((static_cast<uint32_t>(ports) & 0x0F) << 16),
                                 kControllerCapabilitiesData0, 0});
  for (int n = 1; n <= ports; ++n) {
    capabilities.push_back(
        Message{kPortCapabilitiesControl + ((static_cast<uint32_t>(n) & 0x0F) << 16), kPortCapabilitiesData0, 0});
  }

  usbhost::Queue::Ptr queue;
  {
    std::lock_guard<std::mutex> lock(pointers_);
    // An existing queue is kept, so that a new interface shares it with one that is already
    // running.
    if (!queue_) queue_ = usbhost::Queue::Create(kQueueLabel);
    queue = queue_;
    lastQueue_ = queue_;
  }

  // The interfaces own these callbacks and Impl owns the interfaces; a strong pointer here would
  // keep all of them alive in a circle.
  std::weak_ptr<Impl> weak = weak_from_this();
  bool created = false;
  for (int index = 0; index < kInterfaces; ++index) {
    {
      // The lock is released before the Sync calls below. Tasks on the queue take pointers_ too,
      // in IndexOf for instance, so waiting for the queue while holding it could deadlock.
      std::lock_guard<std::mutex> lock(pointers_);
      if (interfaces_[index]) continue;
    }
    // The port table is the queue's; what an earlier interface of this index
    // left behind goes with it.
    queue->Sync([this, index, ports] {
      const uint8_t count = static_cast<uint8_t>(ports);
      ports_[index].assign(count, PortRecord());
      // With 15 ports, interface 0 covers addresses 1 to 15 and interface 1 covers 16 to 30.
      // Interface 0 goes first in the loop because its table size gives the offset.
      const uint32_t first = index == 0 ? 1 : static_cast<uint32_t>(ports_[0].size()) + 1;
      const uint32_t last = first + count - 1;
      for (auto it = transfers_.begin(); it != transfers_.end();) {
        // The cast keeps the low half of the key, the device address: key 0x8100000011 gives 0x11,
        // which is 17, port 2 of interface 1 when there are 15 ports.
        const uint32_t address = static_cast<uint32_t>(it->first);
        if (address >= first && address <= last) {
          deferredDoorbells_.erase(it->first);
          deferredCommands_.erase(it->first);
          it = transfers_.erase(it);
        } else {
          ++it;
        }
      }
    });
    // The interface is published as it is made, and the system may command
    // it at once: make and record it while holding the queue, so that its
    // first commands (queued meanwhile) find it recorded.
    queue->Sync([&] {
      int error = usbhost::kErrorNone;
      ControllerInterface::Ptr controller = ControllerInterface::Create(
          capabilities, queue, kInterruptRateHz,
          [weak](ControllerInterface& c, const Message& command) {
            if (auto self = weak.lock()) self->OnCommand(c, command);
          },
          [weak](ControllerInterface& c, const uint32_t* doorbells, uint32_t count) {
            if (auto self = weak.lock()) self->OnDoorbells(c, doorbells, count);
          },
          nullptr, error);
      if (!controller || error != usbhost::kErrorNone) {
        writeLog(kLogError, "%s: IOUSBHostControllerInterface::initWithCapabilities failed: 0x%08x", "Startup",
                 static_cast<unsigned>(error));
      } else {
        created = true;
      }
      std::lock_guard<std::mutex> lock(pointers_);
      interfaces_[index] = std::move(controller);
    });
  }
  writeLog(kLogInfo, "controller %s", created ? "started" : "not started");
  return created;
}

// Leaves lastQueue_, the port tables and the transfer records as they are. The next Startup resets
// the tables and drops the records of their address range.
void IOUSBHostController::Impl::Shutdown() {
  usbhost::Queue::Ptr queue;
  std::array<ControllerInterface::Ptr, kInterfaces> interfaces;
  {
    std::lock_guard<std::mutex> lock(pointers_);
    queue = std::move(queue_);
    interfaces = std::move(interfaces_);
    queue_.reset();
    for (auto& controller : interfaces_) controller.reset();
  }
  // Dropped here, outside the lock: a controller nobody else holds goes away.
}

bool IOUSBHostController::Impl::IsStarted() { return Snapshot().complete(); }

uint32_t IOUSBHostController::Impl::FrameworkSpeed(int speedCode) {
  switch (speedCode) {
    case kSpeedLow:
      return usbhost::kSpeedLow;
    case kSpeedFull:
      return usbhost::kSpeedFull;
    case kSpeedHigh:
      return usbhost::kSpeedHigh;
    case kSpeedSuper:
      return usbhost::kSpeedSuper;
    default:
      return usbhost::kSpeedNone;
  }
}

// Every code other than SuperSpeed, including wireless and unknown ones, selects interface 0.
int IOUSBHostController::Impl::InterfaceOfSpeed(int speedCode) { return speedCode == kSpeedSuper ? 1 : 0; }

// Takes the lowest port that has a state machine, is powered, is in the powered state and holds no
// earlier device. A failed link update is only logged and the port is still taken.
bool IOUSBHostController::Impl::AttachDevice(uint64_t deviceId, int speed) {
  static const char* kTag = "AttachDevice_block_invoke";
  bool attached = false;
  OnQueue([&] {
    const int index = InterfaceOfSpeed(speed);
    std::vector<PortRecord>& table = ports_[index];
    for (size_t i = 0; i < table.size(); ++i) {
      PortRecord& record = table[i];
      if (!record.port) {
        writeLog(kLogError, "%s: no state machine for port#%d", kTag, static_cast<int>(i));
        continue;
      }
      if (!record.port->Powered()) {
        writeLog(kLogError, "%s: port#%d is not powered", kTag, static_cast<int>(i));
        continue;
      }
      const int state = record.port->PortState();
      if (state != usbhost::kPortPowered) {
        writeLog(kLogError, "%s: port#%d is not in powered state (%d)", kTag, static_cast<int>(i), state);
        continue;
      }
      if (record.device) {
        // A device detached from this port that the system has not destroyed
        // yet: its destroy would take the new device with it.
        writeLog(kLogError, "%s: port#%d still holds device 0x%x", kTag, static_cast<int>(i),
                 static_cast<unsigned>(record.device->DeviceAddress()));
        continue;
      }
      int error = usbhost::kErrorNone;
      if (!record.port->UpdateLinkState(usbhost::kLinkU0, FrameworkSpeed(speed), false, error) ||
          error != usbhost::kErrorNone) {
        writeLog(kLogWarning, "%s: updateLinkState failed: 0x%08x", kTag, static_cast<unsigned>(error));
      }
      // The id is stored before the port shows as connected, because DetachDevice and the removal
      // code look for connected ports by this id.
      record.deviceId = deviceId;
      record.port->SetConnected(true);
      attached = true;
      return;
    }
  });
  return attached;
}

// Cancels the pending transfers but leaves their records, the device id and the endpoints in
// place; the system's destroy command clears those later.
bool IOUSBHostController::Impl::DetachDevice(uint64_t deviceId) {
  static const char* kTag = "DetachDevice_block_invoke";
  return OnQueue([&] {
    for (int index = 0; index < kInterfaces; ++index) {
      for (PortRecord& record : ports_[index]) {
        // A port it was detached from before may still hold the id until the
        // system destroys that device; the device is where it is connected.
        if (record.deviceId != deviceId || !record.port || !record.port->Connected()) continue;
        if (delegate_ != nullptr) {
          for (const auto& [address, endpoint] : record.endpoints) {
            const uint64_t key = TransferKey(endpoint->DeviceAddress(), address);
            auto it = transfers_.find(key);
            if (it != transfers_.end() && it->second.state == kRecordPending) {
              CancelWithDelegate(key, deviceId, it->second);
            }
          }
        }
        record.port->SetConnected(false);
        writeLog(kLogInfo, "%s: device 0x%08llx detached from port#%d", kTag, static_cast<unsigned long long>(deviceId),
                 static_cast<int>(record.port->PortNumber()));
        return;
      }
    }
  });
}

// Asks the delegate at most once per record, as the flag is set before the call. Endpoint 0 has no
// direction bit of its own, so a control transfer takes it from the request: bmRequestType 0xA1
// gives 0x80 and 0x21 gives 0. Otherwise the address decides: 0x81 becomes endpoint 1 with
// direction 0x80.
void IOUSBHostController::Impl::CancelWithDelegate(uint64_t transferKey, uint64_t deviceId, TransferRecord& record) {
  if (delegate_ == nullptr || record.cancelled) return;
  record.cancelled = true;
  const uint8_t endpointAddress = static_cast<uint8_t>(record.endpointAddress);
  const uint8_t direction = record.type == Delegate::kTypeControl
                                ? static_cast<uint8_t>(record.setup.bmRequestType & 0x80)
                                : static_cast<uint8_t>(endpointAddress & 0x80);
  delegate_->DequeueTransfer(transferKey, deviceId, endpointAddress & 0x0F, record.type, direction);
}

// A negative index searches both interfaces. The pointer leads into a port table, so it is for use
// within the same queue task and must not be kept.
IOUSBHostController::Impl::PortRecord* IOUSBHostController::Impl::FindByAddress(int index, uint32_t deviceAddress) {
  for (int i = 0; i < kInterfaces; ++i) {
    if (index >= 0 && i != index) continue;
    for (PortRecord& record : ports_[i]) {
      if (record.device && record.device->DeviceAddress() == deviceAddress) return &record;
    }
  }
  return nullptr;
}

// Inspection

std::shared_ptr<ControllerInterface> IOUSBHostController::Impl::Interface(int index) {
  std::lock_guard<std::mutex> lock(pointers_);
  return index >= 0 && index < kInterfaces ? interfaces_[index] : nullptr;
}

// Ports count from 1. The result is 0 when the controller is not started or there is no such
// interface or port.
uint64_t IOUSBHostController::Impl::PortDeviceId(int interfaceIndex, uint8_t port) {
  uint64_t id = 0;
  OnQueue([&] {
    if (interfaceIndex < 0 || interfaceIndex >= kInterfaces) return;
    if (port >= 1 && port <= ports_[interfaceIndex].size()) id = ports_[interfaceIndex][port - 1].deviceId;
  });
  return id;
}

size_t IOUSBHostController::Impl::TransferRecordCount() {
  size_t count = 0;
  OnQueue([&] { count = transfers_.size(); });
  return count;
}

std::vector<IOUSBHostController::Impl::TransferRecord> IOUSBHostController::Impl::TransferRecords() {
  std::vector<TransferRecord> records;
  OnQueue([&] {
    for (const auto& [key, record] : transfers_) records.push_back(record);
  });
  return records;
}

// Looks the key up with find, since operator[] would add an empty entry just by asking.
size_t IOUSBHostController::Impl::DeferredDoorbellCount(uint64_t transferKey) {
  size_t count = 0;
  OnQueue([&] {
    auto it = deferredDoorbells_.find(transferKey);
    count = it == deferredDoorbells_.end() ? 0 : it->second.size();
  });
  return count;
}

size_t IOUSBHostController::Impl::DeferredCommandCount(uint64_t transferKey) {
  size_t count = 0;
  OnQueue([&] {
    auto it = deferredCommands_.find(transferKey);
    count = it == deferredCommands_.end() ? 0 : it->second.size();
  });
  return count;
}

// The returned shared pointer keeps the state machine alive even if the system destroys the
// endpoint afterwards.
std::shared_ptr<usbhost::EndpointStateMachine> IOUSBHostController::Impl::EndpointMachine(uint32_t deviceAddress,
                                                                                        uint8_t endpointAddress) {
  std::shared_ptr<usbhost::EndpointStateMachine> found;
  OnQueue([&] {
    if (PortRecord* record = FindByAddress(-1, deviceAddress)) {
      auto it = record->endpoints.find(endpointAddress);
      if (it != record->endpoints.end()) found = it->second;
    }
  });
  return found;
}
