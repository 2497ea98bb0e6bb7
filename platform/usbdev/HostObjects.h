// The IOUSBHost framework's objects for local devices: a device
// (HostDevice), an interface (HostInterface) and a pipe (HostPipe), opened
// on the registry's USB entries and running on the simulated device behind
// them. A call that fails fills the error object (code, description,
// failure reason) and answers false or empty; completion handlers run on
// the object's queue (the framework's own when none was given).
//
// Endpoint halts: SendDeviceRequest and EnqueueDeviceRequest refuse a
// standard CLEAR_FEATURE(ENDPOINT_HALT) to an endpoint with
// kIOReturnNotPermitted; a pipe's ClearStallWithError clears the halt on the
// host's side and the device's.
//
// Exclusive use: a device opened with kOptionCapture holds the device (as
// an IOKit seize does), an interface is always claimed; either fails with
// kIOReturnExclusiveAccess while another client holds it. Destroy gives the
// device or interface back and ends what it has pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usbdev/Dispatch.h"
#include "platform/usbdev/IOReturn.h"
#include "platform/usbdev/Registry.h"
#include "platform/usbdev/UsbDevices.h"

namespace nxplatform::usbdev {

// The framework's default time-out of a control request.
constexpr std::chrono::milliseconds kDefaultControlCompletionTimeout{5000};

struct HostError {
  IOReturn code = kIOReturnSuccess;
  std::string description;  // the error's localized description
  std::string reason;       // its failure reason
};

// A data buffer the framework moves a transfer's bytes through.
class IOData {
 public:
  explicit IOData(size_t capacity) : bytes_(capacity, 0), length_(capacity) {}
  uint8_t* Bytes() { return bytes_.data(); }
  const uint8_t* Bytes() const { return bytes_.data(); }
  size_t Length() const { return length_; }
  size_t Capacity() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t length_;
};

// One isochronous frame of the IOUSBHost family (24 bytes): u32 status,
// u32 requested length, u32 completed length, u32 reserved, u64 time stamp.
struct HostIsochFrame {
  IOReturn status = 0;
  uint32_t requestCount = 0;
  uint32_t completeCount = 0;
  uint32_t reserved = 0;
  uint64_t timeStamp = 0;
};
static_assert(sizeof(HostIsochFrame) == 24, "the IOUSBHost isochronous frame record is 24 bytes");

// What a device request handler hears: status and bytes moved.
using RequestHandler = std::function<void(IOReturn status, uint32_t transferred)>;
using IsochHandler = std::function<void(IOReturn status)>;

class HostPipe;

// What devices and interfaces share.
class HostObject {
 public:
  virtual ~HostObject();
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;

  // The current configuration's descriptor with everything it holds; empty
  // when the device is not configured.
  std::optional<std::vector<uint8_t>> ConfigurationDescriptor() const;
  // The current bus frame; `timeNs` receives its time.
  uint64_t FrameNumberWithTime(uint64_t* timeNs) const;
  std::shared_ptr<IOData> IoDataWithCapacity(size_t capacity, HostError* error) const;
  // A control request; setup is bmRequestType | bRequest << 8 | wValue << 16
  // | wIndex << 32 | wLength << 48. Data holds the data stage (IN: filled).
  bool SendDeviceRequest(uint64_t setup, IOData* data, uint32_t* transferred, std::chrono::milliseconds timeout,
                         HostError* error);
  bool EnqueueDeviceRequest(uint64_t setup, std::shared_ptr<IOData> data, std::chrono::milliseconds timeout,
                            HostError* error, RequestHandler handler);
  // Gives the device or interface back; every later call fails.
  void Destroy();
  bool IsDestroyed() const;

  const DispatchQueue::Ptr& Queue() const { return queue_; }
  const std::shared_ptr<UsbDeviceState>& State() const { return state_; }

 protected:
  HostObject(Entry service, std::shared_ptr<UsbDeviceState> state, DispatchQueue::Ptr queue);
  // Usable: not destroyed and the device still attached; else fills the error.
  bool Check(HostError* error, const char* what) const;
  virtual void OnDestroy() = 0;

  const Entry service_;
  const std::shared_ptr<UsbDeviceState> state_;
  const DispatchQueue::Ptr queue_;
  mutable std::mutex mutex_;
  bool destroyed_ = false;
};

class HostDevice : public HostObject, public std::enable_shared_from_this<HostDevice> {
 public:
  using Ptr = std::shared_ptr<HostDevice>;
  static constexpr uint32_t kOptionCapture = 1;

  // Opens a USB device entry (options kOptionCapture: takes the device
  // from the system's drivers); no queue: the framework's own.
  static Ptr Open(const Entry& service, uint32_t options, DispatchQueue::Ptr queue, HostError* error,
                  std::function<void()> interestHandler);
  ~HostDevice() override;

  bool ConfigureWithValue(uint8_t value, HostError* error);
  // Resets the device's port, then selects its configuration again (the
  // interfaces are new entries).
  bool ResetWithError(HostError* error);

 private:
  HostDevice(Entry service, std::shared_ptr<UsbDeviceState> state, DispatchQueue::Ptr queue, bool capture);
  void OnDestroy() override;
  const bool capture_;
};

// An endpoint's descriptor as a pipe reports it.
struct EndpointDescriptor {
  uint8_t bEndpointAddress = 0;
  uint8_t bmAttributes = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;
};

class HostInterface : public HostObject, public std::enable_shared_from_this<HostInterface> {
 public:
  using Ptr = std::shared_ptr<HostInterface>;

  // Claims a USB interface entry.
  static Ptr Open(const Entry& service, uint32_t options, DispatchQueue::Ptr queue, HostError* error,
                  std::function<void()> interestHandler);
  ~HostInterface() override;

  // The 9-byte interface descriptor of the current alternate setting.
  std::vector<uint8_t> InterfaceDescriptor() const;
  std::shared_ptr<HostPipe> CopyPipeWithAddress(uint8_t address, HostError* error);
  bool SelectAlternateSetting(uint8_t alternate, HostError* error);
  uint8_t Number() const { return number_; }

 private:
  friend class HostPipe;
  HostInterface(Entry service, std::shared_ptr<UsbDeviceState> state, DispatchQueue::Ptr queue, uint8_t number);
  void OnDestroy() override;
  bool CheckInterface(HostError* error, const char* what) const;
  const uint8_t number_;
};

class HostPipe {
 public:
  using Ptr = std::shared_ptr<HostPipe>;
  static constexpr uint32_t kAbortSynchronous = 1;

  const EndpointDescriptor& Descriptors() const { return descriptor_; }
  // The interface the pipe belongs to; empty once that object is gone.
  std::shared_ptr<HostInterface> GetHostInterface() const { return interface_.lock(); }
  bool AbortWithOption(uint32_t option, HostError* error);
  // Clears the halt on both ends: the host's pipe, then the device's
  // endpoint (CLEAR_FEATURE(ENDPOINT_HALT)).
  bool ClearStallWithError(HostError* error);
  // A bulk or interrupt transfer the way the pipe points; no data for a
  // zero-length transfer. A time-out of 0 waits for ever.
  bool EnqueueIORequest(std::shared_ptr<IOData> data, std::chrono::milliseconds timeout, HostError* error,
                        RequestHandler handler);
  // An isochronous transfer of `count` frames from `firstFrame`; frame i's
  // bytes lie in `data` at the sum of the requested lengths before it.
  // The frame list is the caller's until the handler has run.
  bool EnqueueIsochIORequest(std::shared_ptr<IOData> data, HostIsochFrame* frames, uint32_t count,
                             uint64_t firstFrame, HostError* error, IsochHandler handler);

 private:
  friend class HostInterface;
  HostPipe(std::weak_ptr<HostInterface> interface, std::shared_ptr<UsbDeviceState> state, EndpointDescriptor descriptor)
      : interface_(std::move(interface)), state_(std::move(state)), descriptor_(descriptor) {}
  // The pipe's interface, usable, with the endpoint in its current setting.
  std::shared_ptr<HostInterface> Usable(HostError* error, const char* what) const;

  const std::weak_ptr<HostInterface> interface_;
  const std::shared_ptr<UsbDeviceState> state_;
  const EndpointDescriptor descriptor_;
};

// The text of an IOReturn as the framework's errors describe it.
std::string DescribeIOReturn(IOReturn code);

}  // namespace nxplatform::usbdev
