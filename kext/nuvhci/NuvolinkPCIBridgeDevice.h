// nuvolink::NuvolinkPCIBridgeDevice: the nub of the virtual PCI-to-PCI
// bridge, created and registered by the root. Its configuration space is a
// fixed 64-byte table (whatever the address space asked for); only the
// bridge driver (NuvolinkPCIBridge) may match it. Named "VPBD" in the device
// tree, below its provider.
#pragma once

#include <cstdint>

#include "platform/kernel/IOPCIDevice.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IODeviceMemory;
using nxkernel::IOOptionBits;
using nxkernel::IOPCIAddressSpace;
using nxkernel::IOPCIDevice;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::OSDictionary;
using nxkernel::OSString;

class NuvolinkPCIBridgeDevice : public IOPCIDevice {
  NX_KERNEL_CLASS(NuvolinkPCIBridgeDevice, IOPCIDevice)

 public:
  static constexpr uint16_t kVendorID = 0x8086;
  static constexpr uint16_t kDeviceID = 0x0151;
  static constexpr uint8_t kRevisionID = 0x09;
  static constexpr uint32_t kClassCode = 0x00060400;  // PCI-to-PCI bridge
  static constexpr unsigned kConfigSize = 64;

  // Sets the identity properties from the nub's own configuration table.
  bool init(OSDictionary* properties = nullptr) override;
  bool start(IOService* provider) override;
  void stop(IOService* provider) override;
  bool terminate(IOOptionBits options = 0) override;

  // No driver matches the nub by name, and only the bridge driver by
  // personality.
  bool compareName(const OSString* name, OSString** matched = nullptr) const override;
  using IOPCIDevice::matchPropertyTable;
  bool matchPropertyTable(OSDictionary* table) override;
  bool matchPropertyTable(OSDictionary* table, int32_t* score) override;
  IOReturn getResources() override;
  uint32_t findPCICapability(uint8_t capabilityID, uint8_t* offset = nullptr) override;
  IODeviceMemory* ioDeviceMemory() override;

  // The table at the offset, for any address space. Reads past the table
  // answer all ones. Writes are the base class's.
  using IOPCIDevice::configRead16;
  using IOPCIDevice::configRead32;
  using IOPCIDevice::configRead8;
  uint32_t configRead32(IOPCIAddressSpace space, uint8_t offset) override;
  uint16_t configRead16(IOPCIAddressSpace space, uint8_t offset) override;
  uint8_t configRead8(IOPCIAddressSpace space, uint8_t offset) override;

 protected:
  void free() override;

 private:
  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));
};

}  // namespace nuvolink
