// The PCI face of a virtual EHCI controller: its identity, its 256-byte
// configuration image with the accessors the bridge calls, and the registry
// properties its PCI nub carries.
//
// A controller numbered n is bus 0, device n, function 0: n in bits 15..11
// of its configuration-space address. Its 4096-byte register window is the
// register page, announced by "assigned-addresses" (BAR 0 itself stays as
// written and moves nothing).
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

inline constexpr uint16_t kEHCIVendorID = 0x8086;
inline constexpr uint16_t kEHCIDeviceID = 0x5C26;
inline constexpr uint32_t kEHCIClassCode = 0x000C0320;  // serial bus, USB, EHCI
inline constexpr uint32_t kEHCIRegisterWindowSize = 0x1000;
inline constexpr unsigned kEHCIConfigSize = 256;
inline constexpr const char* kEHCINubName = "VPCI";
inline constexpr const char* kEHCIName = "pci8086,5c26";

// The accessors of a configuration image of kEHCIConfigSize bytes that
// its owner keeps, under the owner's lock (the guest driver's calls through
// the bridge and the owner's own may come at once). Log lines carry the
// owner's class name.
class NuvolinkEHCIConfig {
 public:
  NuvolinkEHCIConfig(uint8_t* image, std::mutex& lock, const char* ownerClass);

  // configReset: the image the function shows: the default table
  // (identity, class, subsystem, interrupt pin) and the EHCI registers
  // (release number, frame length adjustment, port wake, legacy support).
  void Reset();

  // The image at the offset, little-endian; bytes past the image read
  // 0xFF. Logged at debug level.
  uint32_t Read32(uint8_t offset);
  uint16_t Read16(uint8_t offset);
  uint8_t Read8(uint8_t offset);
  // Offset 4 (the command register) goes to Command; every other offset
  // stores the value. A write at another offset that covers a command
  // byte hands that byte to Command as well, so the register keeps only
  // its two bits. Bytes past the image are dropped.
  void Write32(uint8_t offset, uint32_t value);
  void Write16(uint8_t offset, uint16_t value);
  void Write8(uint8_t offset, uint8_t value);
  // configCommand: keeps only memory space enable (bit 1) and bus master
  // enable (bit 2), logging each change.
  void Command(uint16_t command);

  uint16_t StoredCommand();

 private:
  uint32_t ReadLocked(uint8_t offset, unsigned bytes);
  void Write(const char* function, uint8_t offset, uint32_t value, unsigned bytes);
  void CommandLocked(uint16_t command);

  uint8_t* image_;
  std::mutex& mutex_;
  const char* ownerClass_;
};

// Sets the PCI properties of controller `number` on `entry` ("reg",
// "assigned-addresses" with the register page's physical address, the ids,
// "IOName", "name", "compatible", the power figures, "class-code",
// "IOChildIndex"). False when a value cannot be made.
bool SetEHCIFunctionProperties(nxkernel::IORegistryEntry* entry, uint32_t number, uint64_t registerPage);

// The properties copied from the controller onto its nub at launch, in
// order (the interrupt properties last), and their count.
extern const char* const kEHCINubPropertyKeys[];
extern const unsigned kEHCINubPropertyKeyCount;

}  // namespace nuvolink
