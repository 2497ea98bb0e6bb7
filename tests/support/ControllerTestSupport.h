// Test support for the user-space host controller: a delegate that records
// what the controller hands it and answers as a test tells it, and a
// scripted operating system that drives the controller interfaces message
// by message (commands, rings of transfer messages, doorbells) and records
// every event they report.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/usb/driver/IOUSBHostController.h"
#include "daemon/usb/driver/IOUSBHostControllerImpl.h"
#include "platform/usbhost/ControllerInterface.h"
#include "platform/usbhost/StateMachines.h"

namespace usbtest {

using namespace std::chrono_literals;
constexpr auto kBound = std::chrono::seconds(20);  // a wait that fails the test, not a timing

// One call the controller made on its delegate.
struct DelegateCall {
  enum Kind { kEnqueue, kDequeue, kResetPort, kResetEndpoint, kDeviceRemoved } kind = kEnqueue;
  uint64_t key = 0;
  uint64_t deviceId = 0;
  uint8_t endpoint = 0;  // number (enqueue, dequeue) or address (reset endpoint)
  uint8_t type = 0;
  uint8_t direction = 0;
  bool hasSetup = false;
  IOUSBDeviceRequest setup;
  void* buffer = nullptr;
  uint32_t length = 0;
  uint64_t port = 0;
  bool flag = false;
};

class RecordingDelegate : public IOUSBHostController::Delegate {
 public:
  // What EnqueueTransfer answers; may complete the transfer inline through
  // `controller` first.
  std::function<bool(const DelegateCall&)> onEnqueue = [](const DelegateCall&) { return true; };
  IOUSBHostController* controller = nullptr;

  bool EnqueueTransfer(uint64_t key, uint64_t deviceId, uint8_t endpoint, uint8_t type, uint8_t direction,
                       IOUSBDeviceRequest* setup, void* buffer, uint32_t length) override {
    DelegateCall call;
    call.kind = DelegateCall::kEnqueue;
    call.key = key;
    call.deviceId = deviceId;
    call.endpoint = endpoint;
    call.type = type;
    call.direction = direction;
    call.hasSetup = setup != nullptr;
    if (setup != nullptr) call.setup = *setup;
    call.buffer = buffer;
    call.length = length;
    Record(call);
    return onEnqueue(call);
  }
  bool DequeueTransfer(uint64_t key, uint64_t deviceId, uint8_t endpoint, uint8_t type, uint8_t direction) override {
    DelegateCall call;
    call.kind = DelegateCall::kDequeue;
    call.key = key;
    call.deviceId = deviceId;
    call.endpoint = endpoint;
    call.type = type;
    call.direction = direction;
    Record(call);
    return true;
  }
  void ResetPort(uint64_t port, uint64_t deviceId) override {
    DelegateCall call;
    call.kind = DelegateCall::kResetPort;
    call.port = port;
    call.deviceId = deviceId;
    Record(call);
  }
  void ResetEndpoint(uint64_t deviceId, uint8_t endpointAddress, uint8_t type, uint8_t direction,
                     bool flag) override {
    DelegateCall call;
    call.kind = DelegateCall::kResetEndpoint;
    call.deviceId = deviceId;
    call.endpoint = endpointAddress;
    call.type = type;
    call.direction = direction;
    call.flag = flag;
    Record(call);
  }
  void DeviceRemoved(uint64_t deviceId) override {
    DelegateCall call;
    call.kind = DelegateCall::kDeviceRemoved;
    call.deviceId = deviceId;
    Record(call);
  }

  std::vector<DelegateCall> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<DelegateCall> Calls(DelegateCall::Kind kind) {
    std::vector<DelegateCall> found;
    for (const DelegateCall& call : Calls()) {
      if (call.kind == kind) found.push_back(call);
    }
    return found;
  }
  // Waits until `count` calls of the kind were made; the last of them.
  std::optional<DelegateCall> WaitFor(DelegateCall::Kind kind, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<DelegateCall> last;
    changed_.wait_for(lock, kBound, [&] {
      size_t n = 0;
      for (const DelegateCall& call : calls_) {
        if (call.kind == kind && ++n == count) last = call;
      }
      return last.has_value();
    });
    return last;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  void Record(const DelegateCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DelegateCall> calls_;
};

// The operating system, one message at a time, on one controller interface.
class ScriptedOs {
 public:
  explicit ScriptedOs(usbhost::ControllerInterface::Ptr controller) : controller_(std::move(controller)) {
    std::weak_ptr<State> weak = state_;
    controller_->AttachHost([weak](const usbhost::Event& event) {
      if (auto state = weak.lock()) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->events.push_back(event);
        state->changed.notify_all();
      }
    });
  }
  ~ScriptedOs() { controller_->DetachHost(); }

  static usbhost::Message Make(uint32_t type, uint32_t data0 = 0, uint64_t data1 = 0) {
    return usbhost::Message{type | usbhost::kControlValid, data0, data1};
  }

  // Sends the command and waits for its reply or its return as an
  // interrupt; nothing when neither came (`bound` is then a real wait).
  std::optional<usbhost::Event> Command(const usbhost::Message& command, std::chrono::milliseconds bound = kBound) {
    const size_t seen = Count();
    controller_->SubmitCommand(command);
    return WaitFor(
        [&](const usbhost::Event& e) {
          return (e.kind == usbhost::Event::kCommandReply || e.kind == usbhost::Event::kInterrupt) &&
                 e.message == command;
        },
        seen, bound);
  }
  // The reply's status, 0 when none came.
  int Status(const usbhost::Message& command) {
    auto reply = Command(command);
    return reply && reply->kind == usbhost::Event::kCommandReply ? reply->status : 0;
  }
  // A command the controller leaves unanswered: waits until the queue has
  // run past it (a later command's reply) and checks that no reply came.
  bool Unanswered(const usbhost::Message& command) {
    const size_t seen = Count();
    controller_->SubmitCommand(command);
    // The queue runs in order: once a later command is answered, this one was handled.
    const usbhost::Message marker = Make(usbhost::kPortStatus, 1);
    Command(marker);
    for (const usbhost::Event& e : Events(seen)) {
      if ((e.kind == usbhost::Event::kCommandReply || e.kind == usbhost::Event::kInterrupt) && e.message == command) {
        return false;
      }
    }
    return true;
  }

  // Powers the controller on, starts it and powers every port.
  void BringUp() {
    ASSERT_EQ(Status(Make(usbhost::kControllerPowerOn)), usbhost::kCommandSuccess);
    ASSERT_EQ(Status(Make(usbhost::kControllerStart)), usbhost::kCommandSuccess);
    for (uint8_t port = 1; port <= controller_->PortCount(); ++port) {
      ASSERT_EQ(Status(Make(usbhost::kPortPowerOn, port)), usbhost::kCommandSuccess);
    }
  }

  // Device create on the port; the address (0 when refused).
  uint8_t CreateDevice(uint8_t port) {
    auto reply = Command(Make(usbhost::kDeviceCreate, port));
    if (!reply || reply->kind != usbhost::Event::kCommandReply) return 0;
    return reply->deviceAddress;
  }

  // An endpoint with its own ring of `slots` messages plus the link slot.
  struct Endpoint {
    uint8_t device = 0;
    uint8_t address = 0;
    uint8_t descriptor[7] = {};
    std::vector<usbhost::Message> ring;
    size_t producer = 0;
  };
  std::unique_ptr<Endpoint> CreateEndpoint(uint8_t device, uint8_t address, uint8_t attributes,
                                           uint16_t maxPacket = 512, size_t slots = 16) {
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->device = device;
    endpoint->address = address;
    const uint8_t descriptor[7] = {7, 5, address, attributes, static_cast<uint8_t>(maxPacket),
                                   static_cast<uint8_t>(maxPacket >> 8), 1};
    std::memcpy(endpoint->descriptor, descriptor, 7);
    endpoint->ring.resize(slots + 1);
    if (Status(Make(usbhost::kEndpointCreate, device, usbhost::WordOf(endpoint->descriptor))) !=
        usbhost::kCommandSuccess) {
      return nullptr;
    }
    if (Status(EndpointCommand(*endpoint, usbhost::kEndpointSetNextTransfer, usbhost::WordOf(&endpoint->ring[0]))) !=
        usbhost::kCommandSuccess) {
      return nullptr;
    }
    return endpoint;
  }
  static usbhost::Message EndpointCommand(const Endpoint& endpoint, uint32_t type, uint64_t data1 = 0) {
    return Make(type, static_cast<uint32_t>(endpoint.device) | static_cast<uint32_t>(endpoint.address) << 8, data1);
  }

  // Writes the messages at the endpoint's producer; their places.
  std::vector<const usbhost::Message*> Queue(Endpoint& endpoint, const std::vector<usbhost::Message>& messages) {
    std::vector<const usbhost::Message*> placed;
    for (const usbhost::Message& message : messages) {
      usbhost::Message& slot = endpoint.ring[endpoint.producer++];
      slot.data0 = message.data0;
      slot.data1 = message.data1;
      usbhost::StoreControl(&slot, message.control);
      placed.push_back(&slot);
    }
    return placed;
  }
  void Ring(const Endpoint& endpoint) {
    controller_->RingDoorbells({static_cast<uint32_t>(endpoint.device) | static_cast<uint32_t>(endpoint.address) << 8});
  }

  // The completion event of a message, waited for.
  std::optional<usbhost::Event> Completion(const usbhost::Message* message, size_t from = 0) {
    return WaitFor(
        [&](const usbhost::Event& e) { return e.kind == usbhost::Event::kTransferCompletion && e.transfer == message; },
        from, kBound);
  }
  // Whether a completion of the message was reported (no waiting).
  bool Completed(const usbhost::Message* message) {
    for (const usbhost::Event& e : Events()) {
      if (e.kind == usbhost::Event::kTransferCompletion && e.transfer == message) return true;
    }
    return false;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events.size();
  }
  std::vector<usbhost::Event> Events(size_t from = 0) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (from >= state_->events.size()) return {};
    return std::vector<usbhost::Event>(state_->events.begin() + static_cast<long>(from), state_->events.end());
  }
  std::optional<usbhost::Event> WaitFor(const std::function<bool(const usbhost::Event&)>& match, size_t from,
                                        std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    std::optional<usbhost::Event> found;
    state_->changed.wait_for(lock, bound, [&] {
      for (size_t i = from; i < state_->events.size(); ++i) {
        if (match(state_->events[i])) {
          found = state_->events[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Runs nothing on the queue and waits for it: everything queued before has run.
  void Drain() { controller_->GetQueue()->Sync([] {}); }

  const usbhost::ControllerInterface::Ptr& Controller() const { return controller_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<usbhost::Event> events;
  };
  usbhost::ControllerInterface::Ptr controller_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Transfer messages.
inline usbhost::Message SetupStage(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  usbhost::DeviceRequest r;
  r.bmRequestType = type;
  r.bRequest = request;
  r.wValue = value;
  r.wIndex = index;
  r.wLength = length;
  return ScriptedOs::Make(usbhost::kTransferSetup, 8, r.ToWord());
}
inline usbhost::Message Normal(void* buffer, uint32_t length) {
  return ScriptedOs::Make(usbhost::kTransferNormal, length, usbhost::WordOf(buffer));
}
inline usbhost::Message StatusStage() { return ScriptedOs::Make(usbhost::kTransferStatus); }

}  // namespace usbtest
