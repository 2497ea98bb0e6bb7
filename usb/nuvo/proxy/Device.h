// nexalis::USB::Device: the record of one USB device plugged into this
// computer, as the USB device layer's watcher of physical devices probes it
// from the I/O registry (names, serial, where it sits, class codes, ids,
// speed and its root hub), and the factory of its access proxies. The hub of
// a shared device hands it to the server translator (Net::getDevice), which
// opens the device through CreateDeviceProxy and reaches its parent hub's
// port through CreateHubProxy. The platform's form (and the simulated
// devices of the tests) derive from it and implement the two factories.
//
// Fields are written only while the device is probed, under the watcher's
// lock; everyone else reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/devid/BaseDevice.h"
#include "usb/nuvo/proxy/DeviceProxy.h"
#include "usb/nuvo/proxy/HubProxy.h"

namespace nexalis::USB {

class Device : public BaseDevice {
 public:
  using Ptr = std::shared_ptr<Device>;

  // "Device Speed" values of the registry.
  static constexpr int32_t kSpeedUnknown = -1;
  static constexpr int32_t kSpeedLow = 0;
  static constexpr int32_t kSpeedFull = 1;
  static constexpr int32_t kSpeedHigh = 2;
  static constexpr int32_t kSpeedSuper = 3;

  static constexpr uint8_t kClassHid = 3;
  static constexpr uint8_t kProtocolBootKeyboard = 1;
  static constexpr uint8_t kProtocolBootMouse = 2;

  ~Device() override;

  // BaseDevice. The id text is made from vendor id, product id, release,
  // serial and, as its extra part, the location suffix (as "id_usb_suffix"
  // says); SetDevId takes vendor id, product id, release and serial from a
  // parsed id text.
  std::string GetDevId() const override;
  bool SetDevId(const std::string& id) override;
  // A HID-class device with the boot keyboard or mouse protocol, or any other
  // HID-class device except those of a few vendors whose HID devices are
  // dongles and keys rather than input devices.
  bool IsInputDevice() const override;
  std::string GetIdSuffix() const override { return locationSuffix; }

  // Opens the device and returns its proxy; empty when it cannot be opened.
  virtual DeviceProxy::Ptr CreateDeviceProxy() = 0;
  // The proxy of the parent hub's port the device hangs on; empty on failure.
  virtual HubProxy::Ptr CreateHubProxy() = 0;
  // Whether the device has its system service (true once probed).
  virtual bool HasService() const { return false; }

  // "USBPORT" and the location id in lower-case hexadecimal without leading zeros.
  static std::string MakeLocationSuffix(uint32_t locationId);

  std::string vendorName;    // "USB Vendor Name"
  std::string productName;   // "USB Product Name", else the entry's name, else the vendor name
  std::string serial;        // "USB Serial Number", empty when absent
  std::string locationSuffix;  // MakeLocationSuffix of "locationID"
  uint8_t deviceClass = 0;     // possibly replaced by the first interface's class codes
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;  // bcdDevice
  uint8_t configurations = 0;  // bNumConfigurations
  int32_t speed = kSpeedUnknown;
  uint8_t hubPort = 0;  // "PortNum" on the parent hub, 0 when absent
  bool composite = false;
  uint16_t rootHubVendorId = 0;
  uint16_t rootHubProductId = 0;
  uint16_t rootHubRelease = 0;
  uint16_t rootHubBcdUSB = 0;
  std::string rootHubProductName;
  int32_t rootHubSpeed = kSpeedUnknown;

 protected:
  Device() = default;
};

}  // namespace nexalis::USB
