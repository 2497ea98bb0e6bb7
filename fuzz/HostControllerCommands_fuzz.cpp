// The driver bridge's user-space host controller as the operating system
// drives it: its command handler (IOUSBHostController::Impl::OnCommand) with
// controller, port, device and endpoint commands in any order and value,
// doorbells over transfer rings the input fills, and the driver bridge's
// side (devices attached and detached, transfers taken, refused, completed
// at once or later, with any status and length).
//
// The input is a list of operations, each an operation byte and its
// argument bytes:
//   0  command: a type selector (one of the table's command types, or the
//      byte itself), a flags byte (bit 0: interface 1, bit 1: no response,
//      bit 2: not valid), 2 bytes of data0; an endpoint create adds the 7
//      descriptor bytes (data1 points at them), a set next transfer a ring
//      and a slot (data1 points at that message)
//   1  doorbell: interface, device address, endpoint address
//   2  a transfer message at a ring's producer: ring, type selector (setup,
//      normal, status, isochronous, link, or the byte), flags (bit 0 no
//      response, bit 1 isochronous as soon as possible), 2 length bytes (at
//      most the slot's buffer), 8 setup bytes for a setup, a slot for a link
//   3  attach a device: device selector, speed code
//   4  detach a device: device selector
//   5  complete the n-th transfer the bridge holds: n, status selector,
//      2 length bytes
//   6  how the bridge answers the next transfers: take, refuse, refuse after
//      completing as gone, or complete at once (with a status selector)
//   7  bring an interface up: power on, start, power every port
// After each operation everything queued has run.
//
// Oracles:
//   - the bridge is given a transfer only for a device it attached and not
//     yet removed, never one for a key it still holds, and always the
//     ring's own buffer and a length within it;
//   - only transfers the bridge holds are cancelled; when a device is
//     removed none of its transfers is still with the bridge uncancelled;
//     a port or endpoint reset names an attached device;
//   - every reply or returned command is one the system submitted and that
//     was not answered yet, and every completion names a message of a ring
//     with a length within what it asked for;
//   - nothing hangs: each operation's work ends within a bound.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "daemon/usb/driver/IOUSBHostController.h"
#include "daemon/usb/driver/IOUSBHostControllerImpl.h"
#include "platform/usbhost/ControllerInterface.h"
#include "platform/usbhost/Queue.h"
#include "platform/usbhost/StateMachines.h"
#include "common/core/Logging.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"

namespace {

using usbhost::Event;
using usbhost::Message;

constexpr int kPorts = 15;
constexpr int kRings = 6;
constexpr size_t kSlots = 16;           // messages of a ring before its closing link
constexpr uint32_t kBufferBytes = 512;  // bytes of each slot's transfer buffer
constexpr uint64_t kDeviceIds[] = {0x1001, 0x1002, 0x1003, 0x2004};
constexpr int kSpeeds[] = {IOUSBHostController::kSpeedLow, IOUSBHostController::kSpeedFull,
                           IOUSBHostController::kSpeedHigh, IOUSBHostController::kSpeedSuper, 0, 7};
constexpr int kStatuses[] = {nuvo::kIOReturnSuccess,     nuvo::kIOReturnNoDevice,    nuvo::kIOReturnNotResponding,
                             nuvo::kIOReturnOverrun,     static_cast<int>(0xE00002E9), static_cast<int>(0xE0004002),
                             nuvo::kIOUSBPipeStalled,    nuvo::kIOUSBPipeStalledHost, nuvo::kIOReturnAborted,
                             -1};
constexpr uint32_t kCommandTypes[] = {
    usbhost::kControllerPowerOn, usbhost::kControllerPowerOff, usbhost::kControllerStart,
    usbhost::kControllerPause,   usbhost::kControllerFrameNumber, usbhost::kPortPowerOn,
    usbhost::kPortPowerOff,      usbhost::kPortResume,         usbhost::kPortSuspend,
    usbhost::kPortReset,         usbhost::kPortDisable,        usbhost::kPortStatus,
    usbhost::kDeviceCreate,      usbhost::kDeviceDestroy,      usbhost::kDeviceStart,
    usbhost::kDevicePause,       usbhost::kDeviceUpdate,       usbhost::kEndpointCreate,
    usbhost::kEndpointDestroy,   usbhost::kEndpointPause,      usbhost::kEndpointUpdate,
    usbhost::kEndpointReset,     usbhost::kEndpointSetNextTransfer};
constexpr uint32_t kTransferTypes[] = {usbhost::kTransferSetup, usbhost::kTransferNormal, usbhost::kTransferStatus,
                                       usbhost::kTransferIsochronous, usbhost::kTransferLink};
constexpr auto kBound = std::chrono::seconds(30);  // a wait only a hang reaches

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The operating system's transfer ring of one endpoint: messages, the link
// back to the first, and a buffer per message.
struct Ring {
  std::array<Message, kSlots + 1> slots{};
  std::array<std::array<uint8_t, kBufferBytes>, kSlots> buffers{};
  size_t producer = 0;

  Ring() { slots[kSlots] = Message{usbhost::kTransferLink | usbhost::kControlValid, 0, usbhost::WordOf(&slots[0])}; }
  bool Holds(const Message* message) const { return message >= &slots[0] && message <= &slots[kSlots]; }
  // The slot whose buffer holds [buffer, buffer + length), or -1.
  int SlotOfBuffer(const void* buffer, uint32_t length) const {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (size_t i = 0; i < kSlots; ++i) {
      const uint8_t* start = buffers[i].data();
      if (bytes >= start && bytes <= start + kBufferBytes && length <= kBufferBytes - (bytes - start)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
};

// One transfer the bridge holds.
struct Held {
  uint64_t deviceId = 0;
  bool cancelled = false;
};

// How the bridge answers the next transfers: takes them, refuses them,
// refuses them after completing them as gone (as it does for a device it
// does not know), or completes them inside the call and takes them.
enum class Answer { kTake, kRefuse, kRefuseCompleted, kCompleteAtOnce };

// The driver bridge: what it was given and what it does.
class Bridge : public IOUSBHostController::Delegate {
 public:
  std::vector<Ring>* rings = nullptr;
  IOUSBHostController* controller = nullptr;

  // Only between operations (the queue idle) or on the queue.
  Answer answer = Answer::kTake;
  int atOnceStatus = nuvo::kIOReturnSuccess;
  std::set<uint64_t> attached;   // device ids attached and not removed
  std::set<uint64_t> connected;  // attached and not detached since
  std::map<uint64_t, Held> held;
  std::deque<uint64_t> order;  // keys in the order they were taken

  bool EnqueueTransfer(uint64_t key, uint64_t deviceId, uint8_t endpoint, uint8_t type, uint8_t direction,
                       IOUSBDeviceRequest*, void* buffer, uint32_t length) override {
    if (attached.count(deviceId) == 0) Fail("a transfer for a device not attached");
    auto found = held.find(key);
    if (found != held.end() && !found->second.cancelled) Fail("a second transfer for a key the bridge holds");
    if ((key >> 32 & 0x0F) != endpoint) Fail("a transfer's endpoint is not its key's");
    if (type != kTypeControl && type != kTypeBulk && type != kTypeIsochronous) Fail("a transfer of no known type");
    if (direction != 0 && direction != kDirectionIn) Fail("a transfer of no known direction");
    if (buffer == nullptr) {
      if (length != 0) Fail("a length without a buffer");
    } else {
      bool inRing = false;
      for (const Ring& ring : *rings) inRing = inRing || ring.SlotOfBuffer(buffer, length) >= 0;
      if (!inRing) Fail("a transfer buffer outside the rings' buffers");
    }
    switch (answer) {
      case Answer::kRefuse:
        return false;
      case Answer::kRefuseCompleted:
        held.erase(key);
        controller->CompleteTransfer(key, nullptr, 0, nuvo::kIOReturnNoDevice);
        return false;
      case Answer::kCompleteAtOnce: {
        static const uint8_t kData[kBufferBytes] = {0x5A};
        held.erase(key);
        controller->CompleteTransfer(key, kData, static_cast<int>(length), atOnceStatus);
        return true;
      }
      case Answer::kTake:
        held[key] = Held{deviceId, false};
        order.push_back(key);
        return true;
    }
    return false;
  }
  bool DequeueTransfer(uint64_t key, uint64_t deviceId, uint8_t, uint8_t, uint8_t) override {
    auto found = held.find(key);
    if (found == held.end()) Fail("a transfer the bridge does not hold was cancelled");
    if (found->second.deviceId != deviceId) Fail("a transfer was cancelled for another device");
    found->second.cancelled = true;
    return true;
  }
  void ResetPort(uint64_t, uint64_t deviceId) override {
    if (attached.count(deviceId) == 0) Fail("a port reset for a device not attached");
  }
  void ResetEndpoint(uint64_t deviceId, uint8_t, uint8_t, uint8_t, bool) override {
    if (attached.count(deviceId) == 0) Fail("an endpoint reset for a device not attached");
  }
  void DeviceRemoved(uint64_t deviceId) override {
    if (attached.count(deviceId) == 0) Fail("a device removed that was not attached");
    for (auto it = held.begin(); it != held.end();) {
      if (it->second.deviceId != deviceId) {
        ++it;
        continue;
      }
      if (!it->second.cancelled) Fail("a removed device's transfer is still held");
      it = held.erase(it);  // completions of a removed device are dropped
    }
    attached.erase(deviceId);
    connected.erase(deviceId);
  }
};

// The operating system's side of one interface: what it submitted and
// every event it got.
struct System {
  usbhost::ControllerInterface::Ptr controller;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
  size_t checked = 0;
  std::multiset<std::vector<uint8_t>> unanswered;  // submitted commands, as bytes

  static std::vector<uint8_t> Bytes(const Message& message) {
    std::vector<uint8_t> bytes(sizeof(Message));
    std::memcpy(bytes.data(), &message, sizeof(Message));
    return bytes;
  }
};

class Run {
 public:
  Run() : rings_(kRings) {
    bridge_.rings = &rings_;
    controller_ = std::make_unique<IOUSBHostController>(&bridge_);
    bridge_.controller = controller_.get();
    if (!controller_->Startup(kPorts)) Fail("the controller did not start");
    for (int i = 0; i < 2; ++i) {
      System& system = systems_[i];
      system.controller = controller_->GetImpl()->Interface(i);
      if (!system.controller) Fail("no interface");
      auto mutex = system.mutex;
      auto events = system.events;
      system.controller->AttachHost([mutex, events](const Event& event) {
        std::lock_guard<std::mutex> lock(*mutex);
        events->push_back(event);
      });
    }
  }
  ~Run() {
    Drain();
    for (System& system : systems_) system.controller->DetachHost();
    usbhost::Queue::Ptr queue = systems_[0].controller->GetQueue();
    for (System& system : systems_) system.controller.reset();
    controller_->Shutdown();
    controller_.reset();
    // The queue's thread ends with its last holder, before the rings go.
    queue.reset();
  }

  void Operate(const uint8_t* data, size_t size) {
    at_ = data;
    end_ = data + size;
    while (at_ < end_) {
      const uint8_t op = Byte();
      switch (op & 7) {
        case 0:
          Command();
          break;
        case 1:
          Doorbell();
          break;
        case 2:
          Transfer();
          break;
        case 3: {
          const uint64_t id = kDeviceIds[Byte() % std::size(kDeviceIds)];
          const int speed = kSpeeds[Byte() % std::size(kSpeeds)];
          // The bridge attaches an id once until it detaches it. Recorded
          // first: the system may command the new device at once.
          if (bridge_.connected.count(id) != 0) break;
          const bool known = bridge_.attached.count(id) != 0;
          bridge_.attached.insert(id);
          if (controller_->AttachDevice(id, speed)) {
            bridge_.connected.insert(id);
          } else if (!known) {
            bridge_.attached.erase(id);
          }
          break;
        }
        case 4: {
          const uint64_t id = kDeviceIds[Byte() % std::size(kDeviceIds)];
          controller_->DetachDevice(id);
          bridge_.connected.erase(id);
          break;
        }
        case 5:
          Complete();
          break;
        case 6: {
          const uint8_t how = Byte();
          static const Answer kAnswers[] = {Answer::kTake, Answer::kRefuse, Answer::kRefuseCompleted,
                                            Answer::kCompleteAtOnce};
          bridge_.answer = kAnswers[how % std::size(kAnswers)];
          bridge_.atOnceStatus = kStatuses[(how / std::size(kAnswers)) % std::size(kStatuses)];
          break;
        }
        default:
          BringUp(Byte() & 1);
          break;
      }
      Drain();
      Check();
    }
  }

 private:
  uint8_t Byte() { return at_ < end_ ? *at_++ : 0; }
  uint16_t Word() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }

  void Submit(int index, const Message& command) {
    System& system = systems_[index];
    system.unanswered.insert(System::Bytes(command));
    system.controller->SubmitCommand(command);
  }

  void Command() {
    const uint8_t selector = Byte();
    const uint8_t flags = Byte();
    const uint32_t type = selector < std::size(kCommandTypes) * 8 ? kCommandTypes[selector % std::size(kCommandTypes)]
                                                                   : selector & usbhost::kControlTypeMask;
    Message command;
    command.control = type | ((flags & 2) != 0 ? usbhost::kControlNoResponse : 0) |
                      ((flags & 4) != 0 ? 0 : usbhost::kControlValid);
    command.data0 = Word();
    if (type == usbhost::kEndpointCreate) {
      auto descriptor = std::make_unique<std::array<uint8_t, 7>>();
      for (uint8_t& byte : *descriptor) byte = Byte();
      command.data1 = usbhost::WordOf(descriptor->data());
      descriptors_.push_back(std::move(descriptor));
    } else if (type == usbhost::kEndpointSetNextTransfer) {
      Ring& ring = rings_[Byte() % kRings];
      command.data1 = usbhost::WordOf(&ring.slots[Byte() % (kSlots + 1)]);
    }
    Submit(flags & 1, command);
  }

  void Doorbell() {
    const int index = Byte() & 1;
    const uint32_t device = Byte();
    const uint32_t endpoint = Byte();
    systems_[index].controller->RingDoorbells({device | endpoint << 8});
  }

  // Writes a message at the ring's producer, as the system does: only into a
  // slot the controller is done with; the closing link stays.
  void Transfer() {
    Ring& ring = rings_[Byte() % kRings];
    const uint8_t selector = Byte();
    const uint8_t flags = Byte();
    const uint32_t length = Word() % (kBufferBytes + 1);
    const uint32_t type = selector < std::size(kTransferTypes) * 8 ? kTransferTypes[selector % std::size(kTransferTypes)]
                                                                    : selector & usbhost::kControlTypeMask;
    Message& slot = ring.slots[ring.producer];
    uint64_t setup = 0;
    for (int i = 0; i < 8 && type == usbhost::kTransferSetup; ++i) setup |= static_cast<uint64_t>(Byte()) << (8 * i);
    const size_t target = type == usbhost::kTransferLink ? Byte() % (kSlots + 1) : 0;
    if ((usbhost::LoadControl(&slot) & usbhost::kControlValid) != 0) return;  // not consumed yet
    slot.data0 = 0;
    slot.data1 = 0;
    switch (type) {
      case usbhost::kTransferSetup:
        slot.data0 = 8;
        slot.data1 = setup;
        break;
      case usbhost::kTransferNormal:
      case usbhost::kTransferIsochronous:
        slot.data0 = length;
        slot.data1 = usbhost::WordOf(ring.buffers[ring.producer].data());
        break;
      case usbhost::kTransferLink:
        slot.data1 = usbhost::WordOf(&ring.slots[target]);
        break;
      default:
        break;
    }
    uint32_t control = type | usbhost::kControlValid;
    if ((flags & 1) != 0) control |= usbhost::kControlNoResponse;
    if ((flags & 2) != 0 && type == usbhost::kTransferIsochronous) control |= usbhost::kControlIsochAsap;
    usbhost::StoreControl(&slot, control);
    ring.producer = (ring.producer + 1) % kSlots;
    if (ring.producer == 0) {
      // The closing link leads back to the first message again.
      usbhost::StoreControl(&ring.slots[kSlots], usbhost::kTransferLink | usbhost::kControlValid);
    }
  }

  void Complete() {
    const uint8_t pick = Byte();
    const int status = kStatuses[Byte() % std::size(kStatuses)];
    const uint16_t length = Word();
    // The keys the bridge still holds, oldest first.
    std::vector<uint64_t> keys;
    for (uint64_t key : bridge_.order) {
      if (bridge_.held.count(key) != 0 && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    bridge_.order.assign(keys.begin(), keys.end());
    if (keys.empty()) return;
    const uint64_t key = keys[pick % keys.size()];
    bridge_.held.erase(key);
    static const uint8_t kData[65536] = {0xA5};
    controller_->CompleteTransfer(key, kData, length, status);
  }

  void BringUp(int index) {
    Submit(index, Message{usbhost::kControllerPowerOn | usbhost::kControlValid, 0, 0});
    Submit(index, Message{usbhost::kControllerStart | usbhost::kControlValid, 0, 0});
    for (uint32_t port = 1; port <= kPorts; ++port) {
      Submit(index, Message{usbhost::kPortPowerOn | usbhost::kControlValid, port, 0});
    }
  }

  void Drain() {
    const auto start = std::chrono::steady_clock::now();
    systems_[0].controller->GetQueue()->Sync([] {});
    if (std::chrono::steady_clock::now() - start > kBound) Fail("the controller's queue hung");
  }

  void Check() {
    for (System& system : systems_) {
      std::vector<Event> events;
      {
        std::lock_guard<std::mutex> lock(*system.mutex);
        events.assign(system.events->begin() + static_cast<long>(system.checked), system.events->end());
        system.checked = system.events->size();
      }
      for (const Event& event : events) {
        switch (event.kind) {
          case Event::kCommandReply:
          case Event::kInterrupt: {
            auto found = system.unanswered.find(System::Bytes(event.message));
            if (found == system.unanswered.end()) Fail("a reply to a command not submitted or answered before");
            system.unanswered.erase(found);
            break;
          }
          case Event::kTransferCompletion: {
            const Ring* owner = nullptr;
            for (const Ring& ring : rings_) {
              if (ring.Holds(event.transfer)) owner = &ring;
            }
            if (owner == nullptr) Fail("a completion of a message outside the rings");
            const uint32_t type = usbhost::TypeOf(event.message);
            const bool hasLength = type == usbhost::kTransferNormal || type == usbhost::kTransferIsochronous;
            const uint32_t asked = hasLength ? event.message.data0 & usbhost::kLengthMask : 0;
            if (event.length > asked) Fail("a completion longer than its message asked for");
            break;
          }
          default:
            break;
        }
      }
    }
  }

  Bridge bridge_;
  std::vector<Ring> rings_;
  std::vector<std::unique_ptr<std::array<uint8_t, 7>>> descriptors_;
  std::unique_ptr<IOUSBHostController> controller_;
  std::array<System, 2> systems_;
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // Every command writes lines; tracing would read the settings store.
    nexalis::Core::Logging::SetLevel(0, nuvo::kLogChannel);
    nuvo::setTraceUrbOverride(0);
    return true;
  }();
  (void)quiet;
  Run run;
  run.Operate(data, size);
  return 0;
}
