/*
 * Routes PCI configuration accesses on the virtual bus to the controller they address, and logs
 * the bridge's life-cycle calls. An access goes through Owner, which asks the shared root for the
 * controller whose bus, device and function match the address space, then on to that controller's
 * method of the same width. The bridge holds no controller between calls, so one that has left the
 * root's table stops answering at the next access.
 */
#include "kext/nuvhci/NuvolinkPCIBridge.h"

#include <cstdarg>
#include <cstdio>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"

namespace nuvolink {

using namespace nxkernel;

// The null root makes VLogAs look up the shared one, so this works at any point of the bridge's
// life; with no root the line is dropped.
void NuvolinkPCIBridge::Log(int level, const char* function, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NuvolinkRoot::VLogAs(nullptr, level, function, kClassName, format, arguments);
  va_end(arguments);
}

namespace {

// The controller that owns the address space (retained), or null after
// the no-device message.
OSPtr<NuvolinkVHC> Owner(NuvolinkPCIBridge* bridge, IOPCIAddressSpace space, const char* function) {
  // The returned reference keeps the controller alive for the whole access, even if its client
  // detaches meanwhile and the root clears the table entry.
  OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
  OSPtr<NuvolinkVHC> vhc = root ? root->VHCBySpace(space.bits) : nullptr;
  // With a root present, VHCBySpace has already logged its own error, so a stray address gives two
  // lines.
  if (!vhc) NuvolinkRoot::LogShared(NUVHCI_LOG_ERROR, function, bridge->getClassName(), "no device: 0x%x", space.bits);
  return vhc;
}

}  // namespace

bool NuvolinkPCIBridge::init(OSDictionary* properties) {
  Log(NUVHCI_LOG_DEBUG, "init", "+");
  return super::init(properties);
}

bool NuvolinkPCIBridge::start(IOService* provider) {
  Log(NUVHCI_LOG_DEBUG, "start", "+");
  if (!super::start(provider)) {
    Log(NUVHCI_LOG_DEBUG, "start", "- err");
    return false;
  }
  registerService();
  Log(NUVHCI_LOG_DEBUG, "start", "-");
  return true;
}

void NuvolinkPCIBridge::stop(IOService* provider) {
  Log(NUVHCI_LOG_DEBUG, "stop", "+");
  super::stop(provider);
  Log(NUVHCI_LOG_DEBUG, "stop", "-");
}

bool NuvolinkPCIBridge::terminate(IOOptionBits options) {
  Log(NUVHCI_LOG_DEBUG, "terminate", "options - %x", options);
  return super::terminate(options);
}

void NuvolinkPCIBridge::free() {
  Log(NUVHCI_LOG_DEBUG, "free", "+");
  super::free();
}

IOReturn NuvolinkPCIBridge::setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice) {
  const IOReturn result = super::setPowerState(powerStateOrdinal, whatDevice);
  Log(NUVHCI_LOG_DEBUG, "setPowerState", "which - %ld; ret - 0x%x", static_cast<long>(powerStateOrdinal),
      static_cast<unsigned>(result));
  return result;
}

unsigned long NuvolinkPCIBridge::initialPowerStateForDomainState(IOPMPowerFlags domainState) {
  const unsigned long state = super::initialPowerStateForDomainState(domainState);
  Log(NUVHCI_LOG_DEBUG, "initialPowerStateForDomainState", "domainState - 0x%lx, powerState - %ld", domainState,
      static_cast<long>(state));
  return state;
}

IODeviceMemory* NuvolinkPCIBridge::ioDeviceMemory() { return nullptr; }

// 30 << 11 = 0xF000, the same layout as the controllers' addresses, where device 3 is 0x1800.
IOPCIAddressSpace NuvolinkPCIBridge::getBridgeSpace() { return IOPCIAddressSpace{kBridgeSpace}; }

uint32_t NuvolinkPCIBridge::configRead32(IOPCIAddressSpace space, uint8_t offset) {
  OSPtr<NuvolinkVHC> vhc = Owner(this, space, "configRead32");
  // All ones is what a PCI read of an absent device gives, so a probe of an empty slot finds
  // nothing there. The narrower reads do the same.
  return vhc ? vhc->configRead32(offset) : 0xFFFFFFFFu;
}

void NuvolinkPCIBridge::configWrite32(IOPCIAddressSpace space, uint8_t offset, uint32_t data) {
  if (OSPtr<NuvolinkVHC> vhc = Owner(this, space, "configWrite32")) vhc->configWrite32(offset, data);
}

uint16_t NuvolinkPCIBridge::configRead16(IOPCIAddressSpace space, uint8_t offset) {
  OSPtr<NuvolinkVHC> vhc = Owner(this, space, "configRead16");
  return vhc ? vhc->configRead16(offset) : 0xFFFFu;
}

void NuvolinkPCIBridge::configWrite16(IOPCIAddressSpace space, uint8_t offset, uint16_t data) {
  if (OSPtr<NuvolinkVHC> vhc = Owner(this, space, "configWrite16")) vhc->configWrite16(offset, data);
}

uint8_t NuvolinkPCIBridge::configRead8(IOPCIAddressSpace space, uint8_t offset) {
  OSPtr<NuvolinkVHC> vhc = Owner(this, space, "configRead8");
  return vhc ? vhc->configRead8(offset) : 0xFFu;
}

void NuvolinkPCIBridge::configWrite8(IOPCIAddressSpace space, uint8_t offset, uint8_t data) {
  if (OSPtr<NuvolinkVHC> vhc = Owner(this, space, "configWrite8")) vhc->configWrite8(offset, data);
}

}  // namespace nuvolink
