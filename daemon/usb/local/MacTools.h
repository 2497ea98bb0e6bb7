// nexalis::USB::MacTools: helpers of the whole USB device layer.
//
// The backend choice: whether local devices are reached through the
// IOUSBHost framework and remote devices presented through the user-space
// virtual host controller (operating-system major version 12 or more), or
// through the IOKit plug-ins and the kernel extensions. Both tests share one
// answer, read from the operating-system version on first use and kept for
// the life of the process (local/MacToolsBackend.cpp); in the
// kernel-extension build (`tarvelond`) both are constant false
// (driver/empty/MacToolsBackend.cpp).
//
// The I/O registry helpers, used by device probing, the watcher of physical
// devices, the device, hub and interface proxies and the driver bridge's
// handling of physical devices: every failure is logged at error level on
// channel 0 and yields the stated result.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "platform/usbdev/PlugIns.h"
#include "platform/usbdev/Registry.h"

namespace nexalis::USB {

class MacTools {
 public:
  // The first major version served by the IOUSBHost backends.
  static constexpr int kIOUSBHostMajorVersion = 12;

  // Local devices through IOUSBHostDevice, IOUSBHostInterface and IOUSBHostPipe.
  static bool UseIOUSBHostDevices();
  // Remote devices through the user-space virtual host controller.
  static bool UseIOUSBHostController();

  // Tests: the next question reads the operating-system version again (a test
  // that sets the version through the facts override forgets the answer
  // before and after).
  static void ForgetBackendChoice();

  // The interface `interfaceType` of the plug-in of type `pluginType` made
  // for the service ("Bad arguments" with any argument missing); the plug-in
  // itself is dropped once the interface is taken. Empty on failure.
  static std::shared_ptr<nxplatform::usbdev::PlugInInterface> CreateDriverInterface(
      const nxplatform::usbdev::Uuid& pluginType, const nxplatform::usbdev::Uuid& interfaceType,
      const nxplatform::usbdev::Entry& service);
  // The device interface of a USB device entry, the interface interface of a
  // USB interface entry (CreateDriverInterface with the plug-ins' ids).
  static std::shared_ptr<nxplatform::usbdev::UsbDeviceInterface> CreateDeviceInterface(
      const nxplatform::usbdev::Entry& service);
  static std::shared_ptr<nxplatform::usbdev::UsbInterfaceInterface> CreateInterfaceInterface(
      const nxplatform::usbdev::Entry& service);

  // A number property that fits the type; `out` is written only on success.
  template <typename Number>
  static bool GetNumberProperty(const nxplatform::usbdev::Entry& entry, const char* key, Number& out) {
    static_assert(std::is_integral_v<Number>);
    if (!entry) return false;
    const std::optional<int64_t> value = entry->GetNumber(key);
    if (!value) return false;
    if constexpr (std::is_signed_v<Number>) {
      if (*value < std::numeric_limits<Number>::min() || *value > std::numeric_limits<Number>::max()) return false;
    } else {
      if (*value < 0 || static_cast<uint64_t>(*value) > std::numeric_limits<Number>::max()) return false;
    }
    out = static_cast<Number>(*value);
    return true;
  }
  // Empties `text`; true with the value when the property is text.
  static bool GetStringProperty(const nxplatform::usbdev::Entry& entry, const char* key, std::string& text);
  // "locationID"; 0 when the entry has none.
  static uint32_t DeviceLocationFromIOObject(const nxplatform::usbdev::Entry& entry);
  // Whether "bDeviceClass" is that class (false when the entry has none).
  static bool DeviceIsKindOfClass(const nxplatform::usbdev::Entry& entry, uint8_t deviceClass);
  // The registry name; the location id in hexadecimal when it cannot be read.
  static std::string DeviceNameFromIOObject(const nxplatform::usbdev::Entry& entry);
  // The IOService-plane path; empty when it cannot be read.
  static std::string DevicePathFromIOObject(const nxplatform::usbdev::Entry& entry);
  // Adds the registry names of the entry's IOService-plane children (an
  // empty name for a child whose name cannot be read); false when the
  // children cannot be iterated.
  static bool GetIORegistryEntryChildNames(const nxplatform::usbdev::Entry& entry, std::set<std::string>& names);
  // The first "IOUSBHostDevice" (host) or "IOUSBDevice" service whose
  // "locationID" is the location; empty when there is none.
  static nxplatform::usbdev::Entry FindDeviceByLocation(uint32_t location, bool host);
  // The text's leading hexadecimal digits as a number; 0 when it does not
  // start with one.
  static uint32_t ParseHexNumber(const std::string& text);
  // Lower-case hexadecimal without prefix or leading zeros.
  static std::string HexString(uint32_t number);
};

}  // namespace nexalis::USB
