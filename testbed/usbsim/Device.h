// usbsim::Device: one simulated USB device as a host controller sees it. It
// holds the device's descriptors and USB state (address, configuration,
// alternate settings, endpoint halts), answers the standard requests as a
// device does, queues transfers per endpoint and completes them on its own
// completion thread, schedules isochronous transfers on the bus frame clock,
// and lets tests inject faults. Concrete devices (HidDongle, BulkLoopback,
// MassStorage, AudioDevice, Hub) add their class and vendor requests and what
// their endpoints carry through the protected hooks.
//
// A host reaches a device through a Link, made for one attachment: after an
// unplug every operation of the link answers kNoDevice, also when the device
// has been plugged in again since (the host must connect anew).
//
// Threads: every public function may be called from any thread. Hooks run
// with the device's mutex held (their names end in Locked) and must not call
// back into the public interface; completions run on the completion thread
// without any lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testbed/usbsim/CompletionQueue.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/FrameClock.h"
#include "testbed/usbsim/Types.h"

namespace usbsim {

class Bus;
class Device;

class Link {
 public:
  Link() = default;

  // True while the attachment this link was made for lasts.
  bool IsValid() const;
  const std::shared_ptr<Device>& GetDevice() const { return device_; }
  uint32_t Generation() const { return generation_; }

  // Every submission answers kSuccess when the transfer was queued: its
  // completion then runs exactly once on the device's completion thread.
  // Any other answer refuses the transfer; its completion never runs. The
  // data buffer must stay valid until the completion has run.

  // A control request on the default pipe; data holds wLength bytes (IN: the
  // device writes them). A timeout above 0 ends a request still pending then
  // with kTimeout.
  Status Control(const Setup& setup, void* data, Completion completion,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;
  // Control and wait for it. The answer does not go through the completion
  // thread, so a completion may make a synchronous request (as a stall
  // recovery does); a pending request ends with kTimeout after `timeout`.
  Status ControlSync(const Setup& setup, void* data, uint32_t& bytes,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;
  // A bulk or interrupt transfer on an endpoint of the current setting.
  Status Transfer(uint8_t endpoint, void* data, uint32_t length, Completion completion) const;
  // As Transfer, but the completion runs where the transfer ends instead of
  // on the completion thread: on the submitting thread when the device
  // answers at once, else on the thread that ends it, with the device's
  // lock held. It must only pass the answer on to a queue of the caller's,
  // never call the device. For the platform stand-ins, whose own queues
  // deliver completions as the kernel hands them to the process: the
  // completion thread would be a hand-off no real device costs.
  Status TransferInPlace(uint8_t endpoint, void* data, uint32_t length, Completion completion) const;
  // An isochronous transfer: one frame record per length, the first at bus
  // frame firstFrame, each later one a service interval after the previous
  // (a frame at full speed, 2^(bInterval-1) micro-frames at high speed and
  // SuperSpeed). Frame i's bytes are at the sum of the lengths before it.
  // Refused with kIsoTooOld when firstFrame is not after the current frame,
  // kIsoTooNew when it is more than the bus's lead limit ahead.
  Status Isoch(uint8_t endpoint, void* data, std::vector<uint32_t> lengths, uint64_t firstFrame,
               IsochCompletion completion) const;
  // Ends the endpoint's pending transfers with kAborted (endpoint 0: the
  // default pipe's control requests).
  Status Abort(uint8_t endpoint) const;
  // Host side of a pipe reset: aborts its pending transfers and clears the
  // host's halt after a STALL. The device's own halt stays (CLEAR_FEATURE
  // clears that).
  Status ClearHostHalt(uint8_t endpoint) const;
  // Resets the device through its port: pending transfers end with
  // kAborted, the device is unconfigured and gets its address back.
  Status ResetPort() const;
  // Current bus frame and micro-frame numbers, and the frame's bus time.
  Status FrameNumber(uint64_t& frame, uint64_t& microFrame, uint64_t& timeNs) const;
  // The port's enable and suspend state.
  Status PortState(bool& enabled, bool& suspended) const;

 private:
  friend class Device;
  Link(std::shared_ptr<Device> device, uint32_t generation) : device_(std::move(device)), generation_(generation) {}

  std::shared_ptr<Device> device_;
  uint32_t generation_ = 0;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  using Ptr = std::shared_ptr<Device>;

  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& GetName() const { return name_; }
  Speed GetSpeed() const { return descriptors_.speed; }
  const DescriptorSet& GetDescriptors() const { return descriptors_; }

  // A link for the current attachment; an invalid one when not attached.
  Link Connect();

  bool IsAttached() const;
  uint32_t GetGeneration() const;
  uint8_t GetAddress() const;
  // Port and location id on the bus (0 when not attached).
  uint8_t GetPort() const;
  uint32_t GetLocationId() const;
  std::shared_ptr<Bus> GetBus() const;

  uint8_t GetConfiguration() const;
  // The interface numbers of the current configuration (none unconfigured).
  std::vector<uint8_t> GetInterfaces() const;
  std::optional<uint8_t> GetAlternateSetting(uint8_t interface) const;
  // The endpoints of the interface's current setting, in descriptor order.
  std::vector<EndpointSpec> GetEndpoints(uint8_t interface) const;
  // Whether the device has halted the endpoint (ENDPOINT_HALT feature).
  bool IsHalted(uint8_t endpoint) const;
  // Transfers waiting on the endpoint (0: the default pipe).
  size_t PendingTransfers(uint8_t endpoint) const;

  // Fault injection. Endpoint faults are kept by endpoint address across
  // configuration changes until used.
  // Halts an endpoint of the current setting as the device does on an
  // error: its transfers end with kStall until CLEAR_FEATURE(ENDPOINT_HALT).
  // Endpoint 0: the next control request is answered with a STALL.
  bool StallEndpoint(uint8_t endpoint);
  // The next `count` transfers on the endpoint end with `status`, no data
  // (on an isochronous endpoint: with that status, their frames as usual).
  void FailNextTransfers(uint8_t endpoint, Status status, unsigned count = 1);
  // Control, bulk and interrupt transfers on the endpoint stay pending (the
  // device NAKs) until released.
  void HoldEndpoint(uint8_t endpoint);
  void ReleaseEndpoint(uint8_t endpoint);
  // The next isochronous frames on the endpoint get these statuses and no
  // data; kSuccess leaves its frame alone.
  void InjectIsochFrameStatuses(uint8_t endpoint, std::vector<Status> statuses);
  // The next isochronous frames on the endpoint end as given: the status,
  // and the bytes that move (at most the frame's length; the device's own
  // data for IN). A result without a byte count keeps the device's own
  // count; a success without one leaves its frame alone.
  struct IsochFrameResult {
    Status status = Status::kSuccess;
    std::optional<uint32_t> actual;
  };
  void InjectIsochFrameResults(uint8_t endpoint, std::vector<IsochFrameResult> results);
  // The next isochronous submissions on the endpoint are refused with these
  // statuses, one each (kIsoTooOld, kIsoTooNew, ...).
  void RefuseNextIsochSubmissions(uint8_t endpoint, std::vector<Status> statuses);

  // Another client holds the device (interface kWholeDevice) or one of its
  // interfaces open exclusively: a host's exclusive open of it is refused
  // until the hold ends. The hold lasts `duration` on the bus frame clock
  // (1 ms a frame: the test's manual clock, or real time), or until
  // released when the duration is zero or the device is not attached.
  // Unplugging ends every hold; a port reset ends the holds of interfaces.
  static constexpr int kWholeDevice = -1;
  void HoldExclusive(std::chrono::milliseconds duration = std::chrono::milliseconds(0),
                     int interface = kWholeDevice);
  void ReleaseExclusive(int interface = kWholeDevice);
  bool IsHeldExclusively(int interface = kWholeDevice) const;

  // Whether the port has the device suspended. A suspended device answers
  // nothing: control, bulk, interrupt and isochronous submissions are
  // refused with kNotResponding until the port resumes it.
  bool IsSuspended() const;

  // What the platform's I/O registry shows below the device besides its
  // interfaces: the drivers and clients attached to it (a foreign driver, a
  // stub that holds the device, a storage driver with its media), each
  // with its name, the classes it conforms to (most derived first), its
  // number and text properties and its own children. Read by the registry
  // when the device is plugged in.
  struct RegistryNode {
    std::string name;
    std::vector<std::string> classes;
    std::map<std::string, int64_t> numbers;
    std::map<std::string, std::string> texts;
    std::vector<RegistryNode> children;
  };
  void AddRegistryChild(RegistryNode node);
  void ClearRegistryChildren();
  std::vector<RegistryNode> GetRegistryChildren() const;

  // Waits until every completion posted so far has run (not on the
  // completion thread).
  void DrainCompletions();

 protected:
  Device(std::string name, DescriptorSet descriptors);

  struct ControlReply {
    bool stall = false;
    uint32_t bytes = 0;  // data stage bytes (IN: written into the data span)
  };
  static ControlReply Stall() { return ControlReply{true, 0}; }
  static ControlReply Ack() { return ControlReply{false, 0}; }
  // Copies at most data.size() bytes of the reply.
  static ControlReply Reply(std::span<uint8_t> data, std::span<const uint8_t> reply);

  struct InReply {
    uint32_t bytes = 0;    // written into the room
    bool ended = false;    // the transfer ends here (short packet or full)
    bool stall = false;    // the device halts the endpoint
    bool overrun = false;  // babble
  };
  struct OutReply {
    uint32_t accepted = 0;  // bytes taken from the front of the data
    bool stall = false;     // the device halts the endpoint
    bool wait = false;      // NAK: keep the rest pending until woken
  };

  // Hooks, called with the mutex held.
  // Any control request first; an empty answer hands it to the standard
  // handling (class and vendor requests then stall).
  virtual std::optional<ControlReply> OnControlRequestLocked(const Setup& setup, std::span<uint8_t> data);
  // Bulk or interrupt IN: fill the room (the part of the host buffer not yet
  // filled). Not ended and 0 bytes: nothing ready, the transfer waits.
  virtual InReply OnInLocked(const EndpointSpec& endpoint, std::span<uint8_t> room);
  // Bulk or interrupt OUT: data is what the host has not yet delivered.
  virtual OutReply OnOutLocked(const EndpointSpec& endpoint, std::span<const uint8_t> data);
  // Isochronous IN: the bytes the device sends in that micro-frame (more
  // than room.size() is babble; only room.size() are written).
  virtual uint32_t OnIsochInLocked(const EndpointSpec& endpoint, uint64_t microFrame, std::span<uint8_t> room);
  virtual void OnIsochOutLocked(const EndpointSpec& endpoint, uint64_t microFrame, std::span<const uint8_t> data);
  virtual void OnConfigurationLocked(uint8_t value);
  virtual void OnAlternateSettingLocked(uint8_t interface, uint8_t alternate);
  // Port reset, unplug, or a fresh attachment.
  virtual void OnBusResetLocked();
  // CLEAR_FEATURE(ENDPOINT_HALT) arrived: false keeps the endpoint halted.
  virtual bool OnClearHaltLocked(uint8_t endpoint);

  // Helpers for hooks and concrete devices (mutex held).
  // Runs the endpoint's pending transfers again (new data, room, ...).
  void WakeEndpointLocked(uint8_t endpoint);
  void HaltEndpointLocked(uint8_t endpoint);
  const EndpointSpec* FindEndpointLocked(uint8_t endpoint) const;
  bool IsConfiguredLocked() const { return configuration_ != 0; }
  uint64_t CurrentMicroFrameLocked() const;

  mutable std::mutex mutex_;

 private:
  friend class Link;
  friend class Bus;

  struct Pending;
  struct EndpointState;
  struct Faults {
    std::deque<Status> failNext;
    std::deque<IsochFrameResult> frameResults;
    std::deque<Status> refuseIsoch;
    bool hold = false;
    bool stallNextControl = false;
  };

  // Host operations (Link), checking the attachment's generation.
  // direct: the completion runs right where the request ends (with the
  // mutex held) instead of on the completion thread; for waiters only.
  Status SubmitControl(uint32_t generation, const Setup& setup, void* data, Completion completion,
                       std::chrono::milliseconds timeout, bool direct = false, uint64_t* id = nullptr);
  Status SubmitTransfer(uint32_t generation, uint8_t endpoint, void* data, uint32_t length, Completion completion,
                        bool direct = false);
  Status SubmitIsoch(uint32_t generation, uint8_t endpoint, void* data, std::vector<uint32_t> lengths,
                     uint64_t firstFrame, IsochCompletion completion);
  Status AbortEndpoint(uint32_t generation, uint8_t endpoint);
  Status ClearHostHalt(uint32_t generation, uint8_t endpoint);
  bool IsCurrent(uint32_t generation) const;
  bool IsCurrentLocked(uint32_t generation) const;

  // Bus side.
  void Attach(const std::shared_ptr<Bus>& bus, std::shared_ptr<FrameClock> clock, uint8_t port,
              uint32_t locationId, uint8_t address, uint64_t maxIsochLeadFrames);
  void Detach();
  // Port reset: the device loses its state and the bus gives it its address again.
  void BusReset();
  // The port suspended or resumed the device.
  void SetSuspended(bool suspended);
  // Runs the isochronous transfers whose frames have all passed.
  void ProcessIsochDue();

  // Internals (mutex held).
  void ServiceControlLocked();
  ControlReply HandleControlLocked(const Setup& setup, std::span<uint8_t> data);
  ControlReply HandleStandardLocked(const Setup& setup, std::span<uint8_t> data);
  ControlReply HandleGetDescriptorLocked(const Setup& setup, std::span<uint8_t> data);
  ControlReply HandleFeatureLocked(const Setup& setup, bool set);
  bool SetConfigurationLocked(uint8_t value);
  void RebuildEndpointsLocked(std::optional<uint8_t> changedInterface);
  void ServiceEndpointLocked(uint8_t endpoint);
  void ServiceOneLocked(uint8_t endpoint);
  void CompleteLocked(std::unique_ptr<Pending> pending, Status status);
  void AbortQueueLocked(std::deque<std::unique_ptr<Pending>>& queue, Status status);
  void AbortAllLocked(Status status);
  void ResetStateLocked();
  void TimeoutControl(uint64_t id);
  void ProcessIsochDueLocked();
  void RunIsochLocked(EndpointState& state, Pending& pending);
  Faults* FindFaultsLocked(uint8_t endpoint);

  const std::string name_;
  const DescriptorSet descriptors_;
  std::unique_ptr<CompletionQueue> completions_;

  // Attachment.
  bool attached_ = false;
  uint32_t generation_ = 0;
  std::weak_ptr<Bus> bus_;
  std::shared_ptr<FrameClock> clock_;
  uint8_t port_ = 0;
  uint32_t locationId_ = 0;
  uint64_t maxIsochLeadFrames_ = 0;
  bool suspended_ = false;

  // Exclusive holds of other clients, by interface (kWholeDevice: the
  // device): the micro-frame the hold ends at, 0 until released.
  std::map<int, uint64_t> exclusiveHolds_;
  std::vector<RegistryNode> registryChildren_;

  // USB state.
  uint8_t address_ = 0;
  uint8_t configuration_ = 0;
  std::map<uint8_t, uint8_t> alternates_;  // interface -> setting
  bool remoteWakeup_ = false;
  bool u1Enabled_ = false;
  bool u2Enabled_ = false;
  bool ltmEnabled_ = false;
  std::map<uint8_t, std::unique_ptr<EndpointState>> endpoints_;  // active, by address
  std::deque<std::unique_ptr<Pending>> control_;
  std::map<uint8_t, Faults> faults_;
  uint64_t nextId_ = 1;
  bool servicing_ = false;
  std::set<uint8_t> wake_;
};

}  // namespace usbsim
