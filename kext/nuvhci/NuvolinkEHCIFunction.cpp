/*
 * Models the PCI configuration space of an EHCI function as a byte image, and describes the same
 * function through registry properties on a nub. Reads of each width meet in ReadLocked and writes
 * in Write, which handle the image byte by byte in little-endian order. Whatever reaches the
 * command register ends in CommandLocked, which filters it. Image and mutex are both passed in by
 * the owner, and the methods ending in Locked expect that mutex to be held already. Reset has to
 * run before the image shows the function's identity.
 */
#include "kext/nuvhci/NuvolinkEHCIFunction.h"

#include <cstring>
#include <initializer_list>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuvhci/NuvolinkRoot.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

constexpr uint8_t kCommandOffset = 0x04;
constexpr uint16_t kMemorySpaceEnable = 0x0002;
constexpr uint16_t kBusMasterEnable = 0x0004;
// Other command bits are dropped on a write, so a guest that writes 0x0007 reads back 0x0006.
constexpr uint16_t kStoredCommandBits = kMemorySpaceEnable | kBusMasterEnable;

constexpr uint32_t kConfigSpaceTag = 0x00000000;   // "reg": configuration space
constexpr uint32_t kMemory32Bar0Tag = 0x02000010;  // "reg": 32-bit memory at BAR 0
constexpr uint32_t kAssignedBar0Tag = 0x82000010;  // "assigned-addresses": relocatable, 32-bit memory, BAR 0
constexpr uint32_t kPortCurrent = 2100;            // mA
// The device number sits in bits 15..11 of the first address word: number 3 becomes 0x1800, which
// turns the BAR 0 tag into 0x02001810.
constexpr unsigned kDeviceShift = 11;

void PutWord(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

// The buffer holds ten words, just what the two five-word entries of "reg" need. A longer list
// returns false before the property is touched.
bool SetWords(IORegistryEntry* entry, const char* key, std::initializer_list<uint32_t> words) {
  uint8_t bytes[4 * 10];
  unsigned length = 0;
  for (uint32_t word : words) {
    if (length + 4 > sizeof bytes) return false;
    PutWord(bytes + length, word);
    length += 4;
  }
  return entry->setProperty(key, bytes, length);
}

}  // namespace

// ---- the configuration image ----

NuvolinkEHCIConfig::NuvolinkEHCIConfig(uint8_t* image, std::mutex& lock, const char* ownerClass)
    : image_(image), mutex_(lock), ownerClass_(ownerClass) {}

// Clearing the image first also zeroes the command register and the BARs, so memory decoding and
// bus mastering start disabled.
void NuvolinkEHCIConfig::Reset() {
  std::lock_guard lock(mutex_);
  std::memset(image_, 0, kEHCIConfigSize);
  PutWord(&image_[0x00], static_cast<uint32_t>(kEHCIDeviceID) << 16 | kEHCIVendorID);
  // The shift leaves byte 0x08 zero for the revision. A class code of 0x0C0320 would be stored as
  // the bytes 00 20 03 0C.
  PutWord(&image_[0x08], kEHCIClassCode << 8);  // revision 0, then programming interface, subclass, class
  // The subsystem vendor id is stored byte-swapped (bytes 0x80 0x86), as
  // the function has always answered it.
  image_[0x2C] = 0x80;
  image_[0x2D] = 0x86;
  image_[0x2E] = static_cast<uint8_t>(kEHCIDeviceID);
  image_[0x2F] = static_cast<uint8_t>(kEHCIDeviceID >> 8);
  image_[0x3D] = 0x04;  // interrupt pin
  image_[0x60] = 0x20;  // serial bus release number: USB 2.0
  image_[0x61] = 0x20;  // frame length adjustment
  image_[0x62] = 0x00;  // port wake capability
  image_[0x68] = 0x01;  // legacy support capability id
  image_[0x6F] = 0xC0;  // top byte of the legacy support control word
}

// Bytes beyond the image read as 0xFF, as an absent PCI register would. The position is computed
// as unsigned, so an offset near 0xFF runs past the end instead of wrapping to the start. A
// four-byte read that begins two bytes before the end has 0xFFFF in its upper half.
uint32_t NuvolinkEHCIConfig::ReadLocked(uint8_t offset, unsigned bytes) {
  uint32_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned at = offset + i;
    const uint32_t byte = at < kEHCIConfigSize ? image_[at] : 0xFFu;
    value |= byte << (8 * i);
  }
  return value;
}

uint32_t NuvolinkEHCIConfig::Read32(uint8_t offset) {
  uint32_t value;
  {
    // The lock covers just the copy out of the image; the value is logged after it is released.
    std::lock_guard lock(mutex_);
    value = ReadLocked(offset, 4);
  }
  NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, "configRead32", ownerClass_, "%02X: 0x%08X", offset, value);
  return value;
}

uint16_t NuvolinkEHCIConfig::Read16(uint8_t offset) {
  uint16_t value;
  {
    std::lock_guard lock(mutex_);
    value = static_cast<uint16_t>(ReadLocked(offset, 2));
  }
  NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, "configRead16", ownerClass_, "%02X: 0x%04X", offset, value);
  return value;
}

uint8_t NuvolinkEHCIConfig::Read8(uint8_t offset) {
  uint8_t value;
  {
    std::lock_guard lock(mutex_);
    value = static_cast<uint8_t>(ReadLocked(offset, 1));
  }
  NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, "configRead8", ownerClass_, "%02X: 0x%02X", offset, value);
  return value;
}

void NuvolinkEHCIConfig::Write32(uint8_t offset, uint32_t value) { Write("configWrite32", offset, value, 4); }

void NuvolinkEHCIConfig::Write16(uint8_t offset, uint16_t value) { Write("configWrite16", offset, value, 2); }

void NuvolinkEHCIConfig::Write8(uint8_t offset, uint8_t value) { Write("configWrite8", offset, value, 1); }

// The lock is held from the first read to the last, so the old and new values in the log belong to
// this write alone.
void NuvolinkEHCIConfig::Write(const char* function, uint8_t offset, uint32_t value, unsigned bytes) {
  std::lock_guard lock(mutex_);
  // A write that starts at the command register takes at most its low 16 bits; the upper half of a
  // 32-bit write, which addresses the status register, is discarded. A single byte is widened with
  // a zero high byte, which loses nothing because both stored bits are in the low byte.
  if (offset == kCommandOffset) {
    CommandLocked(static_cast<uint16_t>(bytes == 1 ? value & 0xFFu : value & 0xFFFFu));
    return;
  }
  const uint32_t was = ReadLocked(offset, bytes);
  bool touchesCommand = false;
  // Starting from the stored value keeps the command byte that this write does not cover. With
  // 0x0006 stored, writing 0xFF to offset 0x05 builds 0xFF06, which CommandLocked cuts back to
  // 0x0006.
  uint16_t command = static_cast<uint16_t>(ReadLocked(kCommandOffset, 2));
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned at = offset + i;
    const auto byte = static_cast<uint8_t>(value >> (8 * i));
    // Dropped without an error, matching the 0xFF that ReadLocked gives for these positions.
    if (at >= kEHCIConfigSize) continue;
    if (at == kCommandOffset || at == kCommandOffset + 1u) {
      const unsigned shift = 8 * (at - kCommandOffset);
      command = static_cast<uint16_t>((command & ~(0xFFu << shift)) | static_cast<unsigned>(byte) << shift);
      touchesCommand = true;
      continue;
    }
    image_[at] = byte;
  }
  // Applied after the loop, so a write covering both command bytes is one change and not two.
  if (touchesCommand) CommandLocked(command);
  // Read back from the image because the result can differ from the written value, through masked
  // command bits or bytes past the end.
  const uint32_t now = ReadLocked(offset, bytes);
  switch (bytes) {
    case 4:
      NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, function, ownerClass_, "%02X: 0x%08x -> 0x%08X", offset, was, now);
      break;
    case 2:
      NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, function, ownerClass_, "%02X: 0x%04x -> 0x%04X", offset, was, now);
      break;
    default:
      NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, function, ownerClass_, "%02X: 0x%02x -> 0x%02X", offset, was, now);
      break;
  }
}

// Takes the mutex itself, so a caller already holding it must use CommandLocked: std::mutex is not
// recursive.
void NuvolinkEHCIConfig::Command(uint16_t command) {
  std::lock_guard lock(mutex_);
  CommandLocked(command);
}

void NuvolinkEHCIConfig::CommandLocked(uint16_t command) {
  NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, "configCommand", ownerClass_, "cmd: 0x%04X", command);
  const auto stored = static_cast<uint16_t>(ReadLocked(kCommandOffset, 2));
  // Only stored bits that flip are reported. With 0x0002 stored and 0x0406 written, the masked
  // difference is 0x0004, so just the bus master message appears and 0x0006 is kept.
  const uint16_t changed = (stored ^ command) & kStoredCommandBits;
  if (changed & kMemorySpaceEnable)
    NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, "configCommand", ownerClass_,
                            (command & kMemorySpaceEnable) ? "enable memory space" : "disable memory space");
  if (changed & kBusMasterEnable)
    NuvolinkRoot::LogShared(NUVHCI_LOG_DEBUG, "configCommand", ownerClass_,
                            (command & kBusMasterEnable) ? "enable bus master" : "disable bus master");
  const uint16_t kept = command & kStoredCommandBits;
  image_[kCommandOffset] = static_cast<uint8_t>(kept);
  image_[kCommandOffset + 1] = static_cast<uint8_t>(kept >> 8);
}

uint16_t NuvolinkEHCIConfig::StoredCommand() {
  std::lock_guard lock(mutex_);
  return static_cast<uint16_t>(ReadLocked(kCommandOffset, 2));
}

// ---- the nub's properties ----

const char* const kEHCINubPropertyKeys[] = {
    "reg",
    "assigned-addresses",
    "vendor-id",
    "device-id",
    "revision-id",
    "subsystem-vendor-id",
    "subsystem-id",
    "IOName",
    "name",
    "compatible",
    "AAPL,device-internal",
    "built-in",
    "AAPL,current-available",
    "AAPL,current-extra",
    "AAPL,max-port-current-in-sleep",
    "AAPL,current-extra-in-sleep",
    "class-code",
    "IOChildIndex",
    "IOInterruptControllers",
    "IOInterruptSpecifiers",
};
// Derived from the array, so it follows added or removed keys. The list also names the two
// interrupt properties, which SetEHCIFunctionProperties does not set.
const unsigned kEHCINubPropertyKeyCount = sizeof kEHCINubPropertyKeys / sizeof kEHCINubPropertyKeys[0];

// A failed property does not stop the ones after it; the result is false if at least one failed,
// and those already set stay on the entry.
bool SetEHCIFunctionProperties(IORegistryEntry* entry, uint32_t number, uint64_t registerPage) {
  if (entry == nullptr) return false;
  const uint32_t device = number << kDeviceShift;
  bool ok = true;
  // Two entries of five words each: three for the address, two for the size. The configuration
  // space entry has size zero, the BAR 0 entry the register window's size.
  ok &= SetWords(entry, "reg",
                 {device | kConfigSpaceTag, 0, 0, 0, 0, device | kMemory32Bar0Tag, 0, 0, 0, kEHCIRegisterWindowSize});
  // The 64-bit page address goes in high word first: 0x123456000 becomes 0x1 and 0x23456000.
  ok &= SetWords(entry, "assigned-addresses",
                 {device | kAssignedBar0Tag, static_cast<uint32_t>(registerPage >> 32),
                  static_cast<uint32_t>(registerPage), 0, kEHCIRegisterWindowSize});
  ok &= SetWords(entry, "vendor-id", {kEHCIVendorID});
  ok &= SetWords(entry, "subsystem-vendor-id", {kEHCIVendorID});
  ok &= SetWords(entry, "device-id", {kEHCIDeviceID});
  ok &= SetWords(entry, "subsystem-id", {kEHCIDeviceID});
  ok &= SetWords(entry, "revision-id", {0});
  ok &= entry->setProperty(kIONameKey, kEHCIName);
  static constexpr char kName[] = "pci8086,5c26";
  ok &= entry->setProperty("name", kName, sizeof kName);
  // Three strings separated by NUL bytes. Passing sizeof keeps all 34 bytes, final terminator
  // included, where a plain C string would end after the first name.
  static constexpr char kCompatible[] = "pci8086,5c26\0pciclass,0c0320\0VPCI";
  ok &= entry->setProperty("compatible", kCompatible, sizeof kCompatible);
  ok &= entry->setProperty("AAPL,device-internal", 2ull, 8);
  ok &= entry->setProperty("built-in", 0ull, 8);
  for (const char* key : {"AAPL,current-available", "AAPL,current-extra", "AAPL,max-port-current-in-sleep",
                          "AAPL,current-extra-in-sleep"})
    ok &= entry->setProperty(key, static_cast<unsigned long long>(kPortCurrent), 32);
  ok &= SetWords(entry, "class-code", {kEHCIClassCode});
  ok &= entry->setProperty("IOChildIndex", static_cast<unsigned long long>(number), 32);
  return ok;
}

}  // namespace nuvolink
