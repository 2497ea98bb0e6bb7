// IOUSBHostController::Impl: the controller's state and work, all of it on
// the serial controller queue "USBHostControllerQueue": the command handler
// (IOUSBHostControllerCommands.cpp), attaching and detaching virtual devices
// (IOUSBHostController.cpp), doorbells, the hand-off of transfers to the
// delegate and their completion (IOUSBHostControllerTransfers.cpp).
//
// Per root port of each interface a port record: the virtual device's id,
// the port, device and endpoint state machines. Per endpoint that has seen
// a doorbell a transfer record, keyed by the transfer key; at most one
// transfer per endpoint is with the delegate, and doorbells and pause
// commands that arrive meanwhile wait in their deferred queues.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/usb/driver/IOUSBHostController.h"
#include "platform/usbhost/ControllerInterface.h"
#include "platform/usbhost/Queue.h"
#include "platform/usbhost/StateMachines.h"

class IOUSBHostController::Impl : public std::enable_shared_from_this<IOUSBHostController::Impl> {
 public:
  static constexpr int kInterfaces = 2;
  static constexpr uint32_t kInterruptRateHz = 1024;
  static constexpr const char* kQueueLabel = "USBHostControllerQueue";
  // Capabilities data of the controller and of each port.
  static constexpr uint32_t kControllerCapabilitiesControl = 0xC000;  // type 0, no response, valid
  static constexpr uint32_t kControllerCapabilitiesData0 = 0xC3;
  static constexpr uint32_t kPortCapabilitiesControl = 0xC001;  // type 1, no response, valid
  static constexpr uint32_t kPortCapabilitiesData0 = 0x7D;
  // The updated frame sent before a frame-number reply lies this many
  // frames back.
  static constexpr uint64_t kUpdatedFrameLag = 8;  // frames (ms)

  // Transfer record states.
  enum RecordState : uint32_t { kRecordPending = 1, kRecordIdle = 2, kRecordFailed = 3 };
  static constexpr uint8_t kRecordTypeNew = 0xFF;

  struct PortRecord {
    uint64_t deviceId = 0;
    std::shared_ptr<usbhost::PortStateMachine> port;
    std::shared_ptr<usbhost::DeviceStateMachine> device;
    std::map<uint8_t, std::shared_ptr<usbhost::EndpointStateMachine>> endpoints;
  };

  struct TransferRecord {
    uint8_t type = kRecordTypeNew;
    uint32_t state = kRecordIdle;
    uint32_t deviceAddress = 0;
    uint32_t endpointAddress = 0;
    const usbhost::Message* message = nullptr;  // out with the delegate
    IOUSBDeviceRequest setup;
    uint64_t serial = 0;  // tells a record from its successor under the same key
    bool cancelled = false;  // the delegate was asked to cancel its transfer
  };

  explicit Impl(Delegate* delegate);
  virtual ~Impl();
  // The facade is going: once this returns no handler calls the delegate.
  void ForgetDelegate();

  bool Startup(int ports);
  void Shutdown();
  bool IsStarted();
  bool AttachDevice(uint64_t deviceId, int speed);
  bool DetachDevice(uint64_t deviceId);
  bool CompleteTransfer(uint64_t transferKey, const void* data, int length, int status);

  // The framework's calls, on the queue.
  void OnCommand(usbhost::ControllerInterface& controller, const usbhost::Message& command);
  void OnDoorbells(usbhost::ControllerInterface& controller, const uint32_t* doorbells, uint32_t count);

  // Inspection for tests; each runs on the queue.
  std::shared_ptr<usbhost::ControllerInterface> Interface(int index);
  uint64_t PortDeviceId(int interfaceIndex, uint8_t port);
  size_t TransferRecordCount();
  std::vector<TransferRecord> TransferRecords();
  size_t DeferredDoorbellCount(uint64_t transferKey);
  size_t DeferredCommandCount(uint64_t transferKey);
  std::shared_ptr<usbhost::EndpointStateMachine> EndpointMachine(uint32_t deviceAddress, uint8_t endpointAddress);
  // Synchronous calls onto the queue in flight (the dispatch group).
  int GroupDepth() const { return group_.load(); }

  // The framework speed of a speed code (AttachDevice) and its interface.
  static uint32_t FrameworkSpeed(int speedCode);
  static int InterfaceOfSpeed(int speedCode);

 private:
  enum class DoorbellResult { kPending, kDone };
  enum class PassResult { kStoppedPending, kStoppedFailed, kRan };
  enum class HandOutResult { kTaken, kCompletedInline, kRefused, kCompletedHere, kSkipped, kFailed };

  struct Started {
    usbhost::Queue::Ptr queue;
    std::array<usbhost::ControllerInterface::Ptr, kInterfaces> interfaces;
    bool complete() const { return queue && interfaces[0] && interfaces[1]; }
  };
  Started Snapshot() const;
  // Runs the task on the queue (inline when on it); false when not started.
  // With `waited`, whether the caller waited for the queue's turn; with
  // `takeHandOvers`, the caller runs the doorbells queued meanwhile too
  // (usbhost::Queue::Sync).
  bool OnQueue(const std::function<void()>& task, bool* waited = nullptr, bool takeHandOvers = false);
  int IndexOf(const usbhost::ControllerInterface& controller) const;

  // Commands (IOUSBHostControllerCommands.cpp).
  void ControllerCommand(int index, usbhost::ControllerInterface& controller, const usbhost::Message& command);
  void PortCommand(int index, usbhost::ControllerInterface& controller, const usbhost::Message& command);
  void DeviceCreate(int index, usbhost::ControllerInterface& controller, const usbhost::Message& command);
  void DeviceCommand(int index, const usbhost::Message& command);
  void EndpointCreate(int index, usbhost::ControllerInterface& controller, const usbhost::Message& command);
  void EndpointCommand(int index, const usbhost::Message& command);
  void EndpointPause(PortRecord& record, const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint,
                     const usbhost::Message& command);
  void EndpointReset(PortRecord& record, const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint,
                     const usbhost::Message& command);
  void FrameNumber(int index, usbhost::ControllerStateMachine& machine, const usbhost::Message& command);
  void UpdateLink(int index, usbhost::PortStateMachine& port, uint32_t linkState, const char* tag);
  // The record's device leaves: its transfers with the delegate are
  // cancelled (DetachDevice), then DeviceRemoved. When the device id was
  // detached from this port and is attached on another port by now, only
  // this port's old attachment goes: the delegate is not told.
  void RemoveDevice(PortRecord& record);
  // Another record than `except` whose connected port holds the device id.
  const PortRecord* ConnectedRecordOf(uint64_t deviceId, const PortRecord* except) const;
  // Forgets what the endpoints of a record left behind (records, deferred
  // doorbells and commands); a transfer still with the delegate is cancelled.
  void ForgetEndpoint(const PortRecord& record, uint8_t endpointAddress);
  void ForgetEndpoints(const PortRecord& record);
  void Respond(const char* tag, const std::function<bool(int&)>& answer);

  // Transfers (IOUSBHostControllerTransfers.cpp).
  DoorbellResult ProcessDoorbell(uint64_t deviceId, const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint,
                                 uint32_t doorbell);
  PassResult RunTransfers(uint64_t transferKey, uint64_t deviceId,
                          const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint);
  HandOutResult HandOut(uint64_t transferKey, uint64_t deviceId,
                        const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint,
                        const usbhost::Message* message, uint8_t type, uint8_t direction, bool withSetup, void* buffer,
                        uint32_t length);
  bool Complete(const std::shared_ptr<usbhost::EndpointStateMachine>& endpoint, const usbhost::Message* message,
                int status, uint32_t length, const char* tag);
  bool CompleteOnQueue(uint64_t transferKey, const void* data, int length, int status);
  // Asks the delegate to cancel the record's transfer, once: a record whose
  // cancel went out (a detach, an endpoint reset) is not cancelled again.
  void CancelWithDelegate(uint64_t transferKey, uint64_t deviceId, TransferRecord& record);
  // The port record whose device has the address, searching interface
  // `index` (or both, 0 first, when index is -1).
  PortRecord* FindByAddress(int index, uint32_t deviceAddress);
  static int MapStatus(int status);

  Delegate* delegate_;  // read and cleared on the queue
  std::atomic<int> group_{0};

  mutable std::mutex pointers_;  // the queue and the interfaces (Startup and Shutdown run off the queue)
  usbhost::Queue::Ptr queue_;
  std::weak_ptr<usbhost::Queue> lastQueue_;  // also after Shutdown forgot it
  std::array<usbhost::ControllerInterface::Ptr, kInterfaces> interfaces_;

  // Queue only.
  std::array<std::vector<PortRecord>, kInterfaces> ports_;
  std::unordered_map<uint64_t, TransferRecord> transfers_;
  std::unordered_map<uint64_t, std::deque<uint32_t>> deferredDoorbells_;
  std::unordered_map<uint64_t, std::deque<usbhost::Message>> deferredCommands_;
  std::unordered_set<uint64_t> activePasses_;
  std::unordered_set<uint64_t> rerun_;
  uint64_t nextSerial_ = 0;
};
