// nexalis::USB::DeviceProxy: an opened local USB device as the USB device
// layer offers it to the server side of the redirection library (an IOKit
// device plug-in form before macOS 12, an IOUSBHost form from 12 on; same
// operations). Made by the device layer's device record.
#pragma once

#include <cstdint>
#include <memory>

#include "usb/nuvo/proxy/InterfaceProxy.h"
#include "usb/nuvo/proxy/OnTransferComplete.h"

namespace nexalis::USB {

class DeviceProxy {
 public:
  using Ptr = std::shared_ptr<DeviceProxy>;

  // A standard control request on the default pipe; `data` holds wLength bytes.
  struct ControlRequestParams {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    void* data = nullptr;
  };

  static constexpr uint32_t kDeviceInfoConnected = 1u << 3;  // GetDeviceInfo bits
  static constexpr uint32_t kDeviceInfoEnabled = 1u << 4;
  static constexpr uint32_t kDeviceInfoSuspended = 1u << 5;

  virtual ~DeviceProxy() = default;

  // Operations in the order of their virtual slots.

  virtual IOReturn GetDeviceInfo(uint32_t& info) = 0;
  // Resets the device on its port.
  virtual IOReturn Reset() = 0;
  // Aborts the transfers pending on the default pipe (they report kIOReturnAborted).
  virtual IOReturn AbortPipeZero() = 0;
  virtual IOReturn GetConfiguration(uint8_t& value) = 0;
  // 0 unconfigures. Waits for the device to settle and rebuilds the interface
  // proxies of the new configuration, keyed by interface number.
  virtual IOReturn SetConfiguration(uint8_t value) = 0;
  virtual IOReturn ControlRequestSync(const ControlRequestParams& params, uint32_t& bytesDone) = 0;
  // 0: the completion follows on the completion thread; otherwise it is never called.
  virtual IOReturn ControlRequestAsync(const ControlRequestParams& params, OnTransferComplete completion) = 0;
  // The bus frame number, or micro-frame number when `micro`, and its time stamp.
  virtual IOReturn GetFrameNumber(uint64_t& frame, uint64_t& timeStamp, bool micro) = 0;
  // The interface proxy of that interface number in the current configuration;
  // empty (logged "Unknown index: %d") when there is none.
  virtual InterfaceProxy::Ptr GetInterfaceByIndex(uint32_t interfaceNumber) = 0;
};

}  // namespace nexalis::USB
