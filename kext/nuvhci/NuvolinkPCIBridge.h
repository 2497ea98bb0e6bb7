// nuvolink::NuvolinkPCIBridge: the driver of the virtual bridge nub. It
// keeps no state: every configuration access is passed to the controller
// that owns the address space (found through the root), and the
// controllers' PCI nubs are created, initialised and published through it.
#pragma once

#include <cstdint>

#include "platform/kernel/IOPCIDevice.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IODeviceMemory;
using nxkernel::IOOptionBits;
using nxkernel::IOPCIAddressSpace;
using nxkernel::IOPCIBridge;
using nxkernel::IOPMPowerFlags;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::OSDictionary;

class NuvolinkPCIBridge : public IOPCIBridge {
  NX_KERNEL_CLASS(NuvolinkPCIBridge, IOPCIBridge)

 public:
  static constexpr uint32_t kBridgeSpace = 0xF000;  // bus 0, device 30, function 0

  bool init(OSDictionary* properties = nullptr) override;
  bool start(IOService* provider) override;
  void stop(IOService* provider) override;
  bool terminate(IOOptionBits options = 0) override;
  IOReturn setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice) override;
  unsigned long initialPowerStateForDomainState(IOPMPowerFlags domainState) override;
  IODeviceMemory* ioDeviceMemory() override;
  IOPCIAddressSpace getBridgeSpace() override;

  // The controller of the address space answers (offset: its low 8 bits);
  // without one, "no device: 0x%x" (error), reads answer all ones and
  // writes do nothing.
  uint32_t configRead32(IOPCIAddressSpace space, uint8_t offset) override;
  void configWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t data) override;
  uint16_t configRead16(IOPCIAddressSpace space, uint8_t offset) override;
  void configWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t data) override;
  uint8_t configRead8(IOPCIAddressSpace space, uint8_t offset) override;
  void configWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t data) override;

 protected:
  void free() override;

 private:
  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));
};

}  // namespace nuvolink
