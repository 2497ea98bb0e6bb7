// PCI devices and bridges.
//
// An IOPCIBridge is the driver of a PCI bus segment: it answers the
// configuration-space accesses of the devices behind it and creates,
// initialises and publishes one IOPCIDevice nub per device. A nub knows its
// bridge and its configuration-space address (bus, device, function); its
// configuration accessors go to the bridge. Drivers of a PCI function match
// the nub by class, by "IONameMatch" (against its "IOName", "name" and
// "compatible" names) or by the keys "IOPCIMatch", "IOPCIPrimaryMatch",
// "IOPCISecondaryMatch" and "IOPCIClassMatch"; they reach the function's
// memory windows through "assigned-addresses" and its interrupts through
// the IOService interrupt operations.
#pragma once

#include <cstdint>

#include "platform/kernel/IOMemoryDescriptor.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

// Kernel classes add init() overloads with arguments beside OSObject's
// init(), as the kernel's do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

namespace nxkernel {

// A configuration-space address: register in bits 7..0, function in 10..8,
// device in 15..11, bus in 23..16.
struct IOPCIAddressSpace {
  uint32_t bits = 0;

  static constexpr IOPCIAddressSpace Make(unsigned bus, unsigned device, unsigned function, unsigned reg = 0) {
    return IOPCIAddressSpace{((bus & 0xFFu) << 16) | ((device & 0x1Fu) << 11) | ((function & 0x7u) << 8) |
                             (reg & 0xFFu)};
  }
  constexpr unsigned registerNum() const { return bits & 0xFFu; }
  constexpr unsigned functionNum() const { return (bits >> 8) & 0x7u; }
  constexpr unsigned deviceNum() const { return (bits >> 11) & 0x1Fu; }
  constexpr unsigned busNum() const { return (bits >> 16) & 0xFFu; }
  friend constexpr bool operator==(IOPCIAddressSpace a, IOPCIAddressSpace b) { return a.bits == b.bits; }
};

// Configuration-space offsets of the common header.
constexpr uint8_t kIOPCIConfigVendorID = 0x00;
constexpr uint8_t kIOPCIConfigDeviceID = 0x02;
constexpr uint8_t kIOPCIConfigCommand = 0x04;
constexpr uint8_t kIOPCIConfigStatus = 0x06;
constexpr uint8_t kIOPCIConfigRevisionID = 0x08;
constexpr uint8_t kIOPCIConfigClassCode = 0x09;
constexpr uint8_t kIOPCIConfigCacheLineSize = 0x0C;
constexpr uint8_t kIOPCIConfigLatencyTimer = 0x0D;
constexpr uint8_t kIOPCIConfigHeaderType = 0x0E;
constexpr uint8_t kIOPCIConfigBIST = 0x0F;
constexpr uint8_t kIOPCIConfigBaseAddress0 = 0x10;
constexpr uint8_t kIOPCIConfigBaseAddress1 = 0x14;
constexpr uint8_t kIOPCIConfigBaseAddress2 = 0x18;
constexpr uint8_t kIOPCIConfigBaseAddress3 = 0x1C;
constexpr uint8_t kIOPCIConfigBaseAddress4 = 0x20;
constexpr uint8_t kIOPCIConfigBaseAddress5 = 0x24;
constexpr uint8_t kIOPCIConfigSubSystemVendorID = 0x2C;
constexpr uint8_t kIOPCIConfigSubSystemID = 0x2E;
constexpr uint8_t kIOPCIConfigCapabilitiesPtr = 0x34;
constexpr uint8_t kIOPCIConfigInterruptLine = 0x3C;
constexpr uint8_t kIOPCIConfigInterruptPin = 0x3D;

// Command register bits.
constexpr uint16_t kIOPCICommandIOSpace = 0x0001;
constexpr uint16_t kIOPCICommandMemorySpace = 0x0002;
constexpr uint16_t kIOPCICommandBusMaster = 0x0004;
// Status register: the capability list is present.
constexpr uint16_t kIOPCIStatusCapabilities = 0x0010;

// Power flags and answers of the power operations.
using IOPMPowerFlags = unsigned long;
constexpr IOPMPowerFlags kIOPMPowerOn = 0x00000002;
constexpr IOReturn kIOPMAckImplied = 0;

// A device's memory window: physical memory of the simulated table.
using IODeviceMemory = IOMemoryDescriptor;

class IOPCIBridge;

class IOPCIDevice : public IOService {
  NX_KERNEL_CLASS(IOPCIDevice, IOService)
 public:
  bool init(OSDictionary* properties = nullptr) override;

  // Configuration access at an address space: the bridge's answer. Without
  // a bridge, reads answer all ones and writes do nothing.
  virtual uint32_t configRead32(IOPCIAddressSpace space, uint8_t offset);
  virtual void configWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t data);
  virtual uint16_t configRead16(IOPCIAddressSpace space, uint8_t offset);
  virtual void configWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t data);
  virtual uint8_t configRead8(IOPCIAddressSpace space, uint8_t offset);
  virtual void configWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t data);
  // The same at the nub's own address space.
  uint32_t configRead32(uint8_t offset) { return configRead32(space_, offset); }
  void configWrite32(uint8_t offset, uint32_t data) { configWrite32(space_, offset, data); }
  uint16_t configRead16(uint8_t offset) { return configRead16(space_, offset); }
  void configWrite16(uint8_t offset, uint16_t data) { configWrite16(space_, offset, data); }
  uint8_t configRead8(uint8_t offset) { return configRead8(space_, offset); }
  void configWrite8(uint8_t offset, uint8_t data) { configWrite8(space_, offset, data); }
  // Sets the bits of `mask` in the 16-bit register at `offset` to those of
  // `value`; answers the register's previous value.
  uint16_t setConfigBits(uint8_t offset, uint16_t mask, uint16_t value);
  // Command-register switches; each answers whether the bit was set.
  bool setMemoryEnable(bool enable);
  bool setBusMasterEnable(bool enable);
  bool setIOEnable(bool enable);

  // The offset of a capability in the capability list (in *offset when
  // given) and its first 32 bits; 0 when the list does not have it.
  virtual uint32_t findPCICapability(uint8_t capabilityID, uint8_t* offset = nullptr);
  // Builds the nub's resources from its properties; the base has none to
  // build.
  virtual IOReturn getResources();
  // The nub's own address window (the base: none).
  virtual IODeviceMemory* ioDeviceMemory();

  // The memory window of a base-address register (kIOPCIConfigBaseAddress0
  // ...) as given by "assigned-addresses": a physical descriptor (creating
  // reference), or null when the property has no such entry.
  IODeviceMemory* getDeviceMemoryWithRegister(uint8_t reg);
  // That window mapped into the kernel (creating reference), or null.
  IOMemoryMap* mapDeviceMemoryWithRegister(uint8_t reg, IOOptionBits options = 0);

  IOPCIAddressSpace getSpace() const { return space_; }
  unsigned getBusNumber() const { return space_.busNum(); }
  unsigned getDeviceNumber() const { return space_.deviceNum(); }
  unsigned getFunctionNumber() const { return space_.functionNum(); }
  // The bridge the nub belongs to (not retained), or null.
  IOPCIBridge* getBridge() const { return parent_; }

  // Also matches the nub's "name" and each of its "compatible" names.
  bool compareName(const OSString* name, OSString** matched = nullptr) const override;
  // The PCI keys of a personality: "IOPCIMatch" (any of the ids: device id
  // and vendor id, or subsystem id and subsystem vendor id),
  // "IOPCIPrimaryMatch" (device and vendor id), "IOPCISecondaryMatch"
  // (subsystem ids), "IOPCIClassMatch" (the class code, shifted left by 8).
  // Each is a text of space-separated 32-bit hexadecimal values, each
  // optionally followed by "&mask".
  bool matchPropertyTable(OSDictionary* table, int32_t* score) override;
  using IOService::matchPropertyTable;

 protected:
  friend class IOPCIBridge;
  void free() override;

  IOPCIAddressSpace space_;
  IOPCIBridge* parent_ = nullptr;  // retained
};

class IOPCIBridge : public IOService {
  NX_KERNEL_CLASS(IOPCIBridge, IOService)
 public:
  // Configuration access of the devices behind the bridge. The base has no
  // devices: reads answer all ones, writes do nothing.
  virtual uint32_t configRead32(IOPCIAddressSpace space, uint8_t offset);
  virtual void configWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t data);
  virtual uint16_t configRead16(IOPCIAddressSpace space, uint8_t offset);
  virtual void configWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t data);
  virtual uint8_t configRead8(IOPCIAddressSpace space, uint8_t offset);
  virtual void configWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t data);

  // The bridge's own configuration-space address (the base: 0).
  virtual IOPCIAddressSpace getBridgeSpace();
  // The address window the bridge forwards (the base: none).
  virtual IODeviceMemory* ioDeviceMemory();

  // A new nub (creating reference, not yet initialised: the caller runs
  // its init). `from` is for bridges that choose the nub's class by it;
  // the base ignores it.
  virtual IOPCIDevice* createNub(OSDictionary* from);
  // Makes `nub` a device of this bridge at the address space of the first
  // entry of `from`'s "reg" property (data, the first 32-bit word, bits
  // 23..8). False without a usable "reg".
  virtual bool initializeNub(IOPCIDevice* nub, OSDictionary* from);
  // Attaches the nub below the bridge in the service plane, gives it its
  // location ("device" or "device,function" in hexadecimal) and registers
  // it. False for a nub of another bridge or when the attach fails.
  virtual bool publishNub(IOPCIDevice* nub, uint32_t index);

  // Power: the base accepts every change (kIOPMAckImplied) and starts on
  // (state 1) in a powered domain, off (0) otherwise.
  virtual IOReturn setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice);
  virtual unsigned long initialPowerStateForDomainState(IOPMPowerFlags domainState);
};

}  // namespace nxkernel

#pragma GCC diagnostic pop
