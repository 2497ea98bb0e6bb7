// Local USB devices as the kernel's registry shows them: a device nub with
// one interface nub per interface, registered so that drivers (the stub)
// are offered them by matching. Two families: the host family
// ("IOUSBHostDevice" / "IOUSBHostInterface", reset with reset()) and the
// older family ("IOUSBDevice" / "IOUSBInterface", reset with
// ResetDevice()). A reset terminates the device and its interfaces (and
// whatever drivers hold them) and publishes fresh nubs with the same
// properties, as a re-enumeration would; matching offers them to the
// drivers again.
//
// Layout: the device nubs hang below a bus service ("USB") under the
// registry root in the service plane, and below the root in the USB plane;
// interfaces are children of their device in both planes; a storage device
// has an "IOMedia" entry (with its "BSD Name") below its first interface.
// Properties: device "locationID" (32 bits), "idVendor", "idProduct",
// "bcdDevice" (16 bits), "USB Product Name"; interface "locationID",
// "idVendor", "idProduct", "bInterfaceNumber", "bInterfaceClass" (8 bits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/IOService.h"

namespace nxkernel {

enum class UsbFamily { kHost, kOlder };

struct UsbNubDescription {
  uint32_t location = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string name;
  unsigned interfaces = 1;
  UsbFamily family = UsbFamily::kHost;
  // Not empty: the device is a disk; its media carries this BSD name.
  std::string storageBsdName;
  uint16_t bcdDevice = 0x0100;
};

class IOUSBHostDevice : public IOService {
  NX_KERNEL_CLASS(IOUSBHostDevice, IOService)
 public:
  // Re-enumerates the device (see above). kIOReturnNoDevice when this nub
  // is inactive or was unplugged.
  virtual IOReturn reset();
};

class IOUSBHostInterface : public IOService {
  NX_KERNEL_CLASS(IOUSBHostInterface, IOService)
 public:
  // The interface's device (not retained), or null.
  IOUSBHostDevice* getDevice() const;
};

class IOUSBDevice : public IOService {
  NX_KERNEL_CLASS(IOUSBDevice, IOService)
 public:
  virtual IOReturn ResetDevice();
};

class IOUSBInterface : public IOService {
  NX_KERNEL_CLASS(IOUSBInterface, IOService)
 public:
  IOUSBDevice* GetDevice() const;
};

class IOMedia : public IOService {
  NX_KERNEL_CLASS(IOMedia, IOService)
};

class UsbNubs {
 public:
  static constexpr const char* kBusName = "USB";

  // Registers a device and its interfaces; the device nub (retained), or
  // null when a device is plugged at that location already or the
  // description is bad (location 0, no interfaces).
  static OSPtr<IOService> Plug(const UsbNubDescription& description);
  // Terminates the device at the location; false when none is plugged there.
  static bool Unplug(uint32_t location);
  // The present device nub at the location (retained), or null.
  static OSPtr<IOService> Device(uint32_t location);
  // Resets of the device at the location since it was plugged (through
  // either family's reset call).
  static unsigned ResetCount(uint32_t location);
  static std::vector<uint32_t> Locations();
};

}  // namespace nxkernel
