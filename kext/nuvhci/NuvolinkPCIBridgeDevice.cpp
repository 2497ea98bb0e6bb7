/*
 * Presents a virtual PCI-to-PCI bridge to the registry: a constant configuration table, the
 * identity properties derived from it, and matching rules that admit one driver class. init reads
 * the table through the class's own configRead methods, so properties and configuration space
 * agree on vendor, device, revision and class. start then places the nub in the device tree below
 * its provider and registers it, which lets the bridge driver match. The root later finds the nub
 * through that device tree link when it terminates.
 */
#include "kext/nuvhci/NuvolinkPCIBridgeDevice.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuvhci/NuvolinkRoot.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

// kNubName is the general registry name set in init, kTreeName the one used in the device tree
// plane only. kDriverClass is compared with the IOClass of a personality, so it must equal the
// driver's class name exactly.
constexpr const char* kNubName = "NuvolinkPCIBridgeDevice";
constexpr const char* kTreeName = "VPBD";
constexpr const char* kDriverClass = "NuvolinkPCIBridge";

// The bridge's configuration space (offsets 0x00-0x3F, little-endian).
// clang-format off
constexpr uint8_t kTable[NuvolinkPCIBridgeDevice::kConfigSize] = {
    0x86, 0x80, 0x51, 0x01,  // 0x00 vendor id, device id
    0x00, 0x00, 0x00, 0x00,  // 0x04 command, status
    0x09, 0x00, 0x04, 0x06,  // 0x08 revision id, class code 0x060400
    0x00, 0x00, 0x00, 0x00,  // 0x0C cache line, latency, header type 0, BIST
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // 0x20
    0x0F, 0x00, 0x00, 0x00,                          // 0x2C
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
};
// clang-format on

// `bytes` bytes of the table at the offset; bytes past it read 0xFF.
uint32_t TableAt(uint8_t offset, unsigned bytes) {
  // Assembles the value low byte first: offset 0 with 4 bytes gives 0x01518086. A read across the
  // end mixes both sources: offset 62 with 4 bytes takes two zero bytes from the table and two of
  // 0xFF, giving 0xFFFF0000. The sum is unsigned int, so offset 0xFF does not wrap back to the
  // start.
  uint32_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned at = offset + i;
    const uint32_t byte = at < sizeof kTable ? kTable[at] : 0xFFu;
    value |= byte << (8 * i);
  }
  return value;
}

void SetData(IORegistryEntry* entry, const char* key, const void* bytes, unsigned length) {
  entry->setProperty(key, bytes, length);
}

// A number property as data: a little-endian u32.
void SetWord(IORegistryEntry* entry, const char* key, uint32_t value) {
  // Shifting the bytes out makes the stored order independent of the host's.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  entry->setProperty(key, bytes, sizeof bytes);
}

}  // namespace

void NuvolinkPCIBridgeDevice::Log(int level, const char* function, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NuvolinkRoot::VLogAs(nullptr, level, function, kClassName, format, arguments);
  va_end(arguments);
}

bool NuvolinkPCIBridgeDevice::init(OSDictionary* properties) {
  if (!super::init(properties)) {
    Log(NUVHCI_LOG_ERROR, "init", "super failed");
    return false;
  }
  setName(kNubName);
  // These calls reach the overrides below, which ignore the address space, so the value of space_
  // does not matter here.
  const uint32_t vendor = configRead16(space_, kIOPCIConfigVendorID);
  const uint32_t device = configRead16(space_, kIOPCIConfigDeviceID);
  const uint32_t revision = configRead8(space_, kIOPCIConfigRevisionID);
  // The dword at offset 8 is 0x06040009, revision in the low byte; shifting it out leaves the
  // class code 0x060400.
  const uint32_t classCode = configRead32(space_, kIOPCIConfigRevisionID) >> 8;
  SetWord(this, "vendor-id", vendor);
  // The subsystem properties repeat the main ids; the table's own bytes at 0x2C are not used for
  // them.
  SetWord(this, "subsystem-vendor-id", vendor);
  SetWord(this, "device-id", device);
  SetWord(this, "subsystem-id", device);
  SetWord(this, "revision-id", revision);
  setProperty(kIONameKey, "pci-bridge");
  static constexpr char kName[] = "pci-bridge";
  SetData(this, "name", kName, sizeof kName);
  // Three strings in one property, each ended by a zero byte. sizeof covers the inner zeros and
  // the last one; a strlen would stop after the first string.
  static constexpr char kCompatible[] = "pci8086,151\0pciclass,060400\0NuvolinkPCIBridgeDevice";
  SetData(this, "compatible", kCompatible, sizeof kCompatible);
  setProperty("built-in", 0ull, 8);
  SetWord(this, "class-code", classCode);
  return true;
}

bool NuvolinkPCIBridgeDevice::start(IOService* provider) {
  Log(NUVHCI_LOG_DEBUG, "start", "+");
  if (!super::start(provider)) {
    Log(NUVHCI_LOG_DEBUG, "start", "- err");
    return false;
  }
  setName(kTreeName, gIODTPlane);
  // This link is what NuvolinkRoot::terminate searches for the nub, among the root's children in
  // the device tree plane.
  if (provider != nullptr) attachToParent(provider, gIODTPlane);
  registerService();
  Log(NUVHCI_LOG_DEBUG, "start", "-");
  return true;
}

void NuvolinkPCIBridgeDevice::stop(IOService* provider) {
  // Undoes the attachment made in start, while the nub still has its provider; without a tree
  // parent there is nothing to undo.
  if (IORegistryEntry* treeParent = getParentEntry(gIODTPlane)) detachFromParent(treeParent, gIODTPlane);
  super::stop(provider);
}

bool NuvolinkPCIBridgeDevice::terminate(IOOptionBits options) {
  Log(NUVHCI_LOG_DEBUG, "terminate", "options - %x", options);
  return super::terminate(options);
}

void NuvolinkPCIBridgeDevice::free() {
  Log(NUVHCI_LOG_DEBUG, "free", "+");
  super::free();
}

bool NuvolinkPCIBridgeDevice::compareName(const OSString*, OSString**) const { return false; }

bool NuvolinkPCIBridgeDevice::matchPropertyTable(OSDictionary* table) {
  // A null table, or one whose IOClass is absent or not a string, is refused like a wrong class.
  auto* ioClass = table ? OSDynamicCast<OSString>(table->getObject(kIOClassKey)) : nullptr;
  return ioClass != nullptr && ioClass->isEqualTo(kDriverClass);
}

// The score is left as the caller set it.
bool NuvolinkPCIBridgeDevice::matchPropertyTable(OSDictionary* table, int32_t*) { return matchPropertyTable(table); }

IOReturn NuvolinkPCIBridgeDevice::getResources() { return kIOReturnSuccess; }

uint32_t NuvolinkPCIBridgeDevice::findPCICapability(uint8_t, uint8_t* offset) {
  // Zero in both places means that no capability was found, whichever id is asked for.
  if (offset) *offset = 0;
  return 0;
}

IODeviceMemory* NuvolinkPCIBridgeDevice::ioDeviceMemory() { return nullptr; }

uint32_t NuvolinkPCIBridgeDevice::configRead32(IOPCIAddressSpace, uint8_t offset) {
  const uint32_t value = TableAt(offset, 4);
  Log(NUVHCI_LOG_DEBUG, "configRead32", "%02X: 0x%08X", offset, value);
  return value;
}

uint16_t NuvolinkPCIBridgeDevice::configRead16(IOPCIAddressSpace, uint8_t offset) {
  const auto value = static_cast<uint16_t>(TableAt(offset, 2));
  Log(NUVHCI_LOG_DEBUG, "configRead16", "%02X: 0x%04X", offset, value);
  return value;
}

uint8_t NuvolinkPCIBridgeDevice::configRead8(IOPCIAddressSpace, uint8_t offset) {
  const auto value = static_cast<uint8_t>(TableAt(offset, 1));
  Log(NUVHCI_LOG_DEBUG, "configRead8", "%02X: 0x%02X", offset, value);
  return value;
}

}  // namespace nuvolink
