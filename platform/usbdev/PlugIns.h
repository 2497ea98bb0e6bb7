// The USB user-client plug-ins of the IOKit family: a plug-in is made for a
// USB device or interface entry of the registry (CreatePlugInForService),
// and the plug-in hands out the device interface or the interface
// interface (QueryInterface). Their operations run on the simulated device
// the entry stands for; results are the platform's codes, and a device that
// was unplugged answers kIOReturnNoDevice.
//
// Asynchronous requests need the object's async port: when a request ends,
// its completion (callback, refcon, result, argument) is queued on that port
// as a message, and runs when a receiver hands the message to
// AsyncPort::DispatchCallout. The argument is the byte count for control,
// bulk and interrupt requests, and the frame list for isochronous ones.
//
// Endpoint halts: DeviceRequest and DeviceRequestAsync refuse a standard
// CLEAR_FEATURE(ENDPOINT_HALT) to an endpoint with kIOReturnNotPermitted;
// ClearPipeStallBothEnds clears the halt on the host's side and the
// device's, ClearPipeStall and ResetPipe on the host's side only.
//
// Exclusive use: USBDeviceOpenSeize and USBInterfaceOpenSeize fail with
// kIOReturnExclusiveAccess while another client holds the device or the
// interface (another plug-in, an IOUSBHost capture or claim, or a hold the
// simulated device was given). Closing aborts what the object has pending
// and releases it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usbdev/Dispatch.h"
#include "platform/usbdev/IOReturn.h"
#include "platform/usbdev/Registry.h"
#include "platform/usbdev/UsbDevices.h"

namespace nxplatform::usbdev {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  // "9DC7B780-9EC0-11D4-A54F-000A27052861"; all zero when malformed.
  static Uuid Parse(const char* text);
  bool operator==(const Uuid& other) const = default;
  bool IsNull() const { return *this == Uuid{}; }
};

// The identifiers the plug-ins know.
Uuid DeviceUserClientTypeId();  // 9DC7B780-9EC0-11D4-A54F-000A27052861
Uuid DeviceInterfaceId();       // 01A2D0E9-42F6-4A87-8B8B-77057C8CE0CE
Uuid InterfaceUserClientTypeId();  // 2D9786C6-9EF3-11D4-AD51-000A27052861
Uuid InterfaceInterfaceId();    // BCEAADDC-884D-4F27-8340-36D69FAB90F6
Uuid PlugInInterfaceId();       // C244E858-109C-11D4-91D4-0050E4C6426F

// QueryInterface's answer for an interface the plug-in does not have.
constexpr IOReturn kNoInterface = static_cast<IOReturn>(0x80000004);

// An asynchronous completion: (refcon, result, argument).
using AsyncCallback = void (*)(void* refcon, IOReturn result, void* argument);

// A control request: setup fields, the data stage's buffer (wLength bytes)
// and the bytes the data stage moved.
struct DeviceRequest {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  void* pData = nullptr;
  uint32_t wLenDone = 0;
};

// GetUSBDeviceInformation bits.
constexpr uint32_t kInfoAttachedToRootHub = 1u << 1;
constexpr uint32_t kInfoConnected = 1u << 3;
constexpr uint32_t kInfoEnabled = 1u << 4;
constexpr uint32_t kInfoSuspended = 1u << 5;

// One isochronous frame of the IOKit family (8 bytes): u32 status, u16
// requested length, u16 actual length.
struct IsocFrame {
  IOReturn frStatus = 0;
  uint16_t frReqCount = 0;
  uint16_t frActCount = 0;
};
static_assert(sizeof(IsocFrame) == 8, "the IOKit isochronous frame record is 8 bytes");

class PlugInInterface {
 public:
  virtual ~PlugInInterface() = default;
};

class UsbDeviceInterface;
class UsbInterfaceInterface;

class PlugIn {
 public:
  using Ptr = std::shared_ptr<PlugIn>;
  // The plug-in of the plug-in type for the service (a USB device entry for
  // the device type, an interface entry for the interface type).
  static IOReturn CreateForService(const Entry& service, const Uuid& pluginType, const Uuid& interfaceType,
                                   Ptr& plugIn, int32_t& score);
  // The device interface (DeviceInterfaceId) of a device plug-in, the
  // interface interface (InterfaceInterfaceId) of an interface plug-in;
  // kNoInterface for anything else.
  IOReturn QueryInterface(const Uuid& interfaceId, std::shared_ptr<PlugInInterface>& out);

 private:
  PlugIn(Entry service, bool device) : service_(std::move(service)), device_(device) {}
  const Entry service_;
  const bool device_;
};

class UsbDeviceInterface : public PlugInInterface {
 public:
  explicit UsbDeviceInterface(Entry service);
  ~UsbDeviceInterface() override;

  IOReturn USBDeviceOpenSeize();
  IOReturn USBDeviceClose();
  IOReturn GetUSBDeviceInformation(uint32_t& info);
  IOReturn USBDeviceSuspend(bool suspend);
  // Unplugs and plugs in the device again (new registry entries); needs the
  // device open.
  IOReturn USBDeviceReEnumerate(uint32_t options);
  IOReturn USBDeviceAbortPipeZero();
  IOReturn GetDeviceSpeed(uint8_t& speed);
  IOReturn GetLocationID(uint32_t& location);
  IOReturn CreateDeviceAsyncPort(AsyncPort::Ptr& port);
  IOReturn GetConfiguration(uint8_t& value);
  IOReturn SetConfiguration(uint8_t value);
  IOReturn ResetDevice();
  IOReturn DeviceRequest(usbdev::DeviceRequest& request);
  IOReturn DeviceRequestAsync(usbdev::DeviceRequest& request, AsyncCallback callback, void* refcon);
  IOReturn GetBusFrameNumber(uint64_t& frame, uint64_t& timeNs);
  IOReturn GetBusMicroFrameNumber(uint64_t& microFrame, uint64_t& timeNs);
  // The configuration descriptor at that index, as the platform read it
  // when the device was attached; kIOUSBConfigNotFound when it has none.
  IOReturn GetConfigurationDescriptor(uint8_t index, std::vector<uint8_t>& descriptor);
  // The interfaces of the current configuration (all of them: the
  // platform's "don't care" request).
  IOReturn CreateInterfaceIterator(ServiceIterator::Ptr& iterator);

 private:
  IOReturn Usable(bool needOpen) const;

  const Entry service_;
  const std::shared_ptr<UsbDeviceState> state_;
  mutable std::mutex mutex_;
  bool open_ = false;
  AsyncPort::Ptr port_;
};

class UsbInterfaceInterface : public PlugInInterface {
 public:
  explicit UsbInterfaceInterface(Entry service);
  ~UsbInterfaceInterface() override;

  IOReturn USBInterfaceOpenSeize();
  IOReturn USBInterfaceClose();
  IOReturn CreateInterfaceAsyncPort(AsyncPort::Ptr& port);
  IOReturn GetInterfaceNumber(uint8_t& number);
  IOReturn GetInterfaceClass(uint8_t& value);
  IOReturn GetInterfaceSubClass(uint8_t& value);
  IOReturn GetInterfaceProtocol(uint8_t& value);
  IOReturn GetAlternateSetting(uint8_t& value);
  IOReturn GetNumEndpoints(uint8_t& count);
  // Pipe references count from 1 (0 is the default pipe): the endpoints of
  // the current setting in descriptor order. Direction: 0 out, 1 in.
  IOReturn GetPipeProperties(uint8_t pipeRef, uint8_t& direction, uint8_t& number, uint8_t& transferType,
                             uint16_t& maxPacketSize, uint8_t& interval);
  IOReturn SetAlternateInterface(uint8_t alternate);
  IOReturn ReadPipeAsync(uint8_t pipeRef, void* buffer, uint32_t size, AsyncCallback callback, void* refcon);
  IOReturn WritePipeAsync(uint8_t pipeRef, void* buffer, uint32_t size, AsyncCallback callback, void* refcon);
  // Frame i's bytes lie at the sum of the requested lengths before it; the
  // completion's argument is the frame list.
  IOReturn ReadIsochPipeAsync(uint8_t pipeRef, void* buffer, uint64_t frameStart, uint32_t numFrames,
                              IsocFrame* frameList, AsyncCallback callback, void* refcon);
  IOReturn WriteIsochPipeAsync(uint8_t pipeRef, void* buffer, uint64_t frameStart, uint32_t numFrames,
                               IsocFrame* frameList, AsyncCallback callback, void* refcon);
  IOReturn AbortPipe(uint8_t pipeRef);
  IOReturn ResetPipe(uint8_t pipeRef);
  IOReturn ClearPipeStall(uint8_t pipeRef);
  IOReturn ClearPipeStallBothEnds(uint8_t pipeRef);
  IOReturn GetBusFrameNumber(uint64_t& frame, uint64_t& timeNs);

 private:
  IOReturn Usable(bool needOpen) const;
  IOReturn Endpoint(uint8_t pipeRef, usbsim::EndpointSpec& endpoint) const;
  IOReturn Transfer(bool read, uint8_t pipeRef, void* buffer, uint32_t size, AsyncCallback callback, void* refcon);
  IOReturn Isoch(bool read, uint8_t pipeRef, void* buffer, uint64_t frameStart, uint32_t numFrames,
                 IsocFrame* frameList, AsyncCallback callback, void* refcon);
  IOReturn ClearStall(uint8_t pipeRef, bool deviceToo);

  const Entry service_;
  const std::shared_ptr<UsbDeviceState> state_;
  const uint8_t number_;
  mutable std::mutex mutex_;
  bool open_ = false;
  AsyncPort::Ptr port_;
};

}  // namespace nxplatform::usbdev
