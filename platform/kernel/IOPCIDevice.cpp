/*
 * Passes a PCI device nub's configuration accesses on to its bridge, and uses the ids read that
 * way to decide whether a driver's property table fits the nub. A nub becomes usable in steps:
 * createNub makes it, the caller runs its init, initializeNub gives it an address and a retained
 * bridge, and publishNub attaches and registers it. Before it has a bridge, its reads answer all
 * ones and its writes are dropped. The base bridge answers the same way, so a bridge with devices
 * behind it has to override the accessors. Memory windows come from the nub's properties, not from
 * configuration space.
 */
#include "platform/kernel/IOPCIDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nxkernel {

namespace {

constexpr unsigned kAddressEntryWords = 5;  // address high, middle, low, size high, size low

// Reads little-endian from any alignment; bytes 00 10 00 00 give 0x1000. The casts come before the
// shifts so that a top byte of 0x80 or more is not shifted into the sign bit of an int. Four bytes
// must be readable.
uint32_t WordAt(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Whether `value` matches one of the space-separated "value[&mask]" terms
// of `terms`. A term that does not parse matches nothing.
bool MatchesTerms(const std::string& terms, uint32_t value) {
  size_t at = 0;
  while (at < terms.size()) {
    while (at < terms.size() && terms[at] == ' ') ++at;
    // Reached when only spaces were left after the last term.
    if (at >= terms.size()) break;
    size_t end = terms.find(' ', at);
    if (end == std::string::npos) end = terms.size();
    const std::string term = terms.substr(at, end - at);
    // Moves past the term before it is parsed, so each `continue` below goes on to the next term
    // instead of repeating this one.
    at = end;
    const size_t amp = term.find('&');
    const std::string wantText = term.substr(0, amp);
    const std::string maskText = amp == std::string::npos ? std::string() : term.substr(amp + 1);
    char* stop = nullptr;
    const unsigned long want = std::strtoul(wantText.c_str(), &stop, 16);
    // Empty text needs its own test: strtoul stops at its terminating zero, which looks like a
    // complete parse. Any other leftover character rejects the term.
    if (wantText.empty() || *stop != '\0') continue;
    unsigned long mask = 0xFFFFFFFFul;
    if (amp != std::string::npos) {
      mask = std::strtoul(maskText.c_str(), &stop, 16);
      if (maskText.empty() || *stop != '\0') continue;
    }
    // Both sides are masked, so bits of the wanted value outside the mask do not matter. The term
    // "0x12340000&0xffff0000" matches 0x12345678, as both sides become 0x12340000.
    if ((value & mask) == (want & mask)) return true;
  }
  return false;
}

// Searches a list of zero-separated names for one that equals `name` in full; a prefix is not
// enough. The last name needs no terminator: for the six bytes "abc", zero, "de", the entries are
// 0..3 and 4..6, and the next start, 7, ends the loop. Null data matches nothing.
bool DataNameMatches(const OSData* data, const std::string& name) {
  if (!data) return false;
  const auto* bytes = static_cast<const char*>(data->getBytesNoCopy());
  const unsigned length = data->getLength();
  unsigned at = 0;
  while (at < length) {
    const void* zero = std::memchr(bytes + at, '\0', length - at);
    const unsigned end = zero ? static_cast<unsigned>(static_cast<const char*>(zero) - bytes) : length;
    if (name.compare(0, std::string::npos, bytes + at, end - at) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

// ---- IOPCIDevice ----

bool IOPCIDevice::init(OSDictionary* properties) { return super::init(properties); }

void IOPCIDevice::free() {
  // Gives back the reference initializeNub took on the bridge.
  OSSafeReleaseNULL(parent_);
  super::free();
}

uint32_t IOPCIDevice::configRead32(IOPCIAddressSpace space, uint8_t offset) {
  // All ones is also what a PCI read returns when no device answers, so a nub without a bridge
  // looks like an empty slot.
  return parent_ ? parent_->configRead32(space, offset) : 0xFFFFFFFFu;
}

void IOPCIDevice::configWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t data) {
  if (parent_) parent_->configWrite32(space, offset, data);
}

uint16_t IOPCIDevice::configRead16(IOPCIAddressSpace space, uint8_t offset) {
  return parent_ ? parent_->configRead16(space, offset) : 0xFFFFu;
}

void IOPCIDevice::configWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t data) {
  if (parent_) parent_->configWrite16(space, offset, data);
}

uint8_t IOPCIDevice::configRead8(IOPCIAddressSpace space, uint8_t offset) {
  return parent_ ? parent_->configRead8(space, offset) : 0xFFu;
}

void IOPCIDevice::configWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t data) {
  if (parent_) parent_->configWrite8(space, offset, data);
}

// Bits outside `mask` are written back as they were read. With 0x0006 in the register, mask 0x0004
// and value 0, it writes 0x0002 and answers 0x0006.
uint16_t IOPCIDevice::setConfigBits(uint8_t offset, uint16_t mask, uint16_t value) {
  const uint16_t was = configRead16(offset);
  configWrite16(offset, static_cast<uint16_t>((was & ~mask) | (value & mask)));
  return was;
}

// Answers the earlier state, not success, so a caller can restore it later. With 0x0001 in the
// command register, enabling writes 0x0003 and answers false. The two switches below work the same
// way on their own bits.
bool IOPCIDevice::setMemoryEnable(bool enable) {
  const uint16_t bit = kIOPCICommandMemorySpace;
  return (setConfigBits(kIOPCIConfigCommand, bit, enable ? bit : 0) & bit) != 0;
}

bool IOPCIDevice::setBusMasterEnable(bool enable) {
  const uint16_t bit = kIOPCICommandBusMaster;
  return (setConfigBits(kIOPCIConfigCommand, bit, enable ? bit : 0) & bit) != 0;
}

bool IOPCIDevice::setIOEnable(bool enable) {
  const uint16_t bit = kIOPCICommandIOSpace;
  return (setConfigBits(kIOPCIConfigCommand, bit, enable ? bit : 0) & bit) != 0;
}

uint32_t IOPCIDevice::findPCICapability(uint8_t capabilityID, uint8_t* offset) {
  // Cleared first, so every path that finds nothing leaves 0 in the caller's variable.
  if (offset) *offset = 0;
  if ((configRead16(kIOPCIConfigStatus) & kIOPCIStatusCapabilities) == 0) return 0;
  // Entries are aligned to four bytes, so the two low bits of a pointer are dropped. From 0x40 to
  // the end of the 256-byte space there are 192 bytes, hence room for 48 entries.
  uint8_t at = configRead8(kIOPCIConfigCapabilitiesPtr) & 0xFC;
  // The list lives above the common header; at most 48 entries fit there,
  // so a looping list ends.
  for (int visited = 0; at >= 0x40 && visited < 48; ++visited) {
    const uint32_t header = configRead32(at);
    if ((header & 0xFF) == capabilityID) {
      if (offset) *offset = at;
      return header;
    }
    // The id is in bits 7..0 and the next pointer in bits 15..8: 0x00805005 is id 0x05 with the
    // next entry at 0x50. A pointer of 0 ends the walk. If every read answers all ones, the offset
    // stays at 0xFC and only the visit count stops it.
    at = static_cast<uint8_t>((header >> 8) & 0xFC);
  }
  return 0;
}

IOReturn IOPCIDevice::getResources() { return kIOReturnSuccess; }

IODeviceMemory* IOPCIDevice::ioDeviceMemory() { return nullptr; }

IODeviceMemory* IOPCIDevice::getDeviceMemoryWithRegister(uint8_t reg) {
  // Has to stay held until the function returns, because `bytes` points into it.
  OSPtr<OSObject> property = OSPtr<OSObject>::adopt(copyProperty("assigned-addresses"));
  auto* data = OSDynamicCast<OSData>(property);
  if (!data) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(data->getBytesNoCopy());
  // Each entry takes 20 bytes; the division leaves out an incomplete one at the end.
  const unsigned entries = data->getLength() / (4 * kAddressEntryWords);
  for (unsigned i = 0; i < entries; ++i) {
    const uint8_t* entry = bytes + i * 4 * kAddressEntryWords;
    // The low byte of an entry's first word is the number of the base-address register it
    // describes.
    if ((WordAt(entry) & 0xFF) != reg) continue;
    // Widened before the shift, which would otherwise lose the high word. High 1 and low
    // 0x80000000 give 0x180000000.
    const uint64_t address = static_cast<uint64_t>(WordAt(entry + 4)) << 32 | WordAt(entry + 8);
    const uint64_t length = static_cast<uint64_t>(WordAt(entry + 12)) << 32 | WordAt(entry + 16);
    // A matching entry of zero length ends the search; later entries are not tried.
    if (length == 0) return nullptr;
    return IOMemoryDescriptor::withPhysicalAddress(address, length, kIODirectionInOut);
  }
  return nullptr;
}

IOMemoryMap* IOPCIDevice::mapDeviceMemoryWithRegister(uint8_t reg, IOOptionBits options) {
  // The local reference to the window is dropped on return; the mapping keeps the memory it needs.
  OSPtr<IODeviceMemory> memory = OSPtr<IODeviceMemory>::adopt(getDeviceMemoryWithRegister(reg));
  if (!memory) return nullptr;
  return memory->map(options);
}

bool IOPCIDevice::compareName(const OSString* name, OSString** matched) const {
  if (super::compareName(name, matched)) return true;
  if (!name) return false;
  OSPtr<OSObject> own = OSPtr<OSObject>::adopt(copyProperty("name"));
  OSPtr<OSObject> compatible = OSPtr<OSObject>::adopt(copyProperty("compatible"));
  if (DataNameMatches(OSDynamicCast<OSData>(own), name->str()) ||
      DataNameMatches(OSDynamicCast<OSData>(compatible), name->str())) {
    // Reports the name that was asked for, which equals the entry found, as a new string.
    if (matched) *matched = OSString::withString(name);
    return true;
  }
  return false;
}

// The keys present must all hold before the base class gets to decide; an absent key asks for
// nothing. Configuration space is read only for the keys that need it.
bool IOPCIDevice::matchPropertyTable(OSDictionary* table, int32_t* score) {
  if (!table) return false;
  // A value that is not a string comes back as null and is treated like an absent key.
  auto terms = [&](const char* key) -> const OSString* { return OSDynamicCast<OSString>(table->getObject(key)); };
  const OSString* primary = terms("IOPCIPrimaryMatch");
  const OSString* secondary = terms("IOPCISecondaryMatch");
  const OSString* either = terms("IOPCIMatch");
  const OSString* classMatch = terms("IOPCIClassMatch");
  if (primary || either) {
    // One 32-bit read returns both ids, vendor in the low half: device 0x5678 of vendor 0x1234
    // reads as 0x56781234, the form the terms have to use.
    const uint32_t ids = configRead32(kIOPCIConfigVendorID);
    const uint32_t subIds = configRead32(kIOPCIConfigSubSystemVendorID);
    if (primary && !MatchesTerms(primary->str(), ids)) return false;
    if (either && !MatchesTerms(either->str(), ids) && !MatchesTerms(either->str(), subIds)) return false;
  }
  if (secondary && !MatchesTerms(secondary->str(), configRead32(kIOPCIConfigSubSystemVendorID))) return false;
  // The lowest byte is the revision and is cleared, so 0x03000002 is compared as 0x03000000 and a
  // term need not know the revision.
  if (classMatch && !MatchesTerms(classMatch->str(), configRead32(kIOPCIConfigRevisionID) & 0xFFFFFF00u)) return false;
  return super::matchPropertyTable(table, score);
}

// ---- IOPCIBridge ----

uint32_t IOPCIBridge::configRead32(IOPCIAddressSpace, uint8_t) { return 0xFFFFFFFFu; }
void IOPCIBridge::configWrite32(IOPCIAddressSpace, uint8_t, uint32_t) {}
uint16_t IOPCIBridge::configRead16(IOPCIAddressSpace, uint8_t) { return 0xFFFFu; }
void IOPCIBridge::configWrite16(IOPCIAddressSpace, uint8_t, uint16_t) {}
uint8_t IOPCIBridge::configRead8(IOPCIAddressSpace, uint8_t) { return 0xFFu; }
void IOPCIBridge::configWrite8(IOPCIAddressSpace, uint8_t, uint8_t) {}

IOPCIAddressSpace IOPCIBridge::getBridgeSpace() { return IOPCIAddressSpace{}; }

IODeviceMemory* IOPCIBridge::ioDeviceMemory() { return nullptr; }

IOPCIDevice* IOPCIBridge::createNub(OSDictionary*) { return new IOPCIDevice; }

bool IOPCIBridge::initializeNub(IOPCIDevice* nub, OSDictionary* from) {
  if (!nub || !from) return false;
  auto* reg = OSDynamicCast<OSData>(from->getObject("reg"));
  if (!reg || reg->getLength() < 4) return false;
  const uint32_t word = WordAt(static_cast<const uint8_t*>(reg->getBytesNoCopy()));
  // Keeps bus, device and function, and drops the register number and the top byte. The word
  // 0x82011810 becomes 0x00011800: bus 1, device 3, function 0.
  nub->space_.bits = word & 0x00FFFF00u;
  // Retains before releasing the old bridge: if the nub already belongs to this one, the count
  // cannot fall to zero in between.
  retain();
  OSSafeReleaseNULL(nub->parent_);
  nub->parent_ = this;
  return true;
}

bool IOPCIBridge::publishNub(IOPCIDevice* nub, uint32_t) {
  // Only a nub that went through this bridge's initializeNub is accepted, so its address is set
  // before the location is made from it.
  if (!nub || nub->parent_ != this) return false;
  // Ample room: the longest text is "1f,7", since a device number has five bits and a function
  // number three.
  char location[16];
  const IOPCIAddressSpace space = nub->getSpace();
  if (space.functionNum() == 0)
    std::snprintf(location, sizeof location, "%x", space.deviceNum());
  else
    std::snprintf(location, sizeof location, "%x,%x", space.deviceNum(), space.functionNum());
  nub->setLocation(location);
  if (!nub->attach(this)) return false;
  // Comes last because registering offers the nub to drivers, which may then rely on its location
  // and its place below the bridge.
  nub->registerService();
  return true;
}

IOReturn IOPCIBridge::setPowerState(unsigned long, IOService*) { return kIOPMAckImplied; }

unsigned long IOPCIBridge::initialPowerStateForDomainState(IOPMPowerFlags domainState) {
  // Looks only at the power-on bit, 0x2: domain flags 0x3 give state 1, and 0x1 gives state 0.
  return (domainState & kIOPMPowerOn) != 0 ? 1 : 0;
}

}  // namespace nxkernel
