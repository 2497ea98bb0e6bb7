// The controller's PCI side: its configuration image and accessors, the
// nub properties, the nub made through the bridge, and the guest driver's
// interrupt routines.
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuvhci/NuvolinkEHCIFunction.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/IOInterruptEventSource.h"
#include "platform/kernel/IOPCIDevice.h"

namespace nuvolink {

using namespace nxkernel;

// ---- configuration image ----

void NuvolinkVHC::configReset() {
  // Taking sizeof here also proves that config_ is an array member: a pointer would give the wrong
  // size and fail the build.
  static_assert(sizeof(config_) == kEHCIConfigSize, "the configuration image is 256 bytes");
  // The wrapper is a temporary built for each call, so the state lives in config_ alone. It is
  // handed lock_, the same mutex that guards the port table.
  NuvolinkEHCIConfig(config_, lock_, kClassName).Reset();
}

void NuvolinkVHC::configCommand(uint16_t command) { NuvolinkEHCIConfig(config_, lock_, kClassName).Command(command); }

uint32_t NuvolinkVHC::configRead32(uint8_t offset) {
  return NuvolinkEHCIConfig(config_, lock_, kClassName).Read32(offset);
}

uint16_t NuvolinkVHC::configRead16(uint8_t offset) {
  return NuvolinkEHCIConfig(config_, lock_, kClassName).Read16(offset);
}

uint8_t NuvolinkVHC::configRead8(uint8_t offset) {
  return NuvolinkEHCIConfig(config_, lock_, kClassName).Read8(offset);
}

void NuvolinkVHC::configWrite32(uint8_t offset, uint32_t value) {
  NuvolinkEHCIConfig(config_, lock_, kClassName).Write32(offset, value);
}

void NuvolinkVHC::configWrite16(uint8_t offset, uint16_t value) {
  NuvolinkEHCIConfig(config_, lock_, kClassName).Write16(offset, value);
}

void NuvolinkVHC::configWrite8(uint8_t offset, uint8_t value) {
  NuvolinkEHCIConfig(config_, lock_, kClassName).Write8(offset, value);
}

// ---- nub ----

bool NuvolinkVHC::PublishNubProperties() { return SetEHCIFunctionProperties(this, number_, regsPhysical_); }

// Makes a nub but does not publish it; PublishNub is the separate, later step. The caller receives
// the reference on success, and null means nothing is left to release.
IOService* NuvolinkVHC::CreateNub(IOService* bridgeService, OSDictionary* properties) {
  auto* bridge = OSDynamicCast<IOPCIBridge>(bridgeService);
  if (bridge == nullptr || properties == nullptr) return nullptr;
  IOPCIDevice* nub = bridge->createNub(nullptr);
  if (nub == nullptr) return nullptr;
  // The order matters: initializeNub runs only on a nub whose init succeeded, and a failure of
  // either gives up the reference taken from createNub.
  if (!nub->init() || !bridge->initializeNub(nub, properties)) {
    nub->release();
    return nullptr;
  }
  // Copies just the listed keys onto the nub itself. A key absent from the dictionary is skipped
  // and does not fail the call.
  for (unsigned i = 0; i < kEHCINubPropertyKeyCount; ++i) {
    const char* key = kEHCINubPropertyKeys[i];
    if (OSObject* value = properties->getObject(key)) nub->setProperty(key, value);
  }
  return nub;
}

bool NuvolinkVHC::PublishNub(IOService* bridgeService, IOService* nubService) {
  auto* bridge = OSDynamicCast<IOPCIBridge>(bridgeService);
  auto* nub = OSDynamicCast<IOPCIDevice>(nubService);
  if (bridge == nullptr || nub == nullptr) return false;
  // The controller's number serves as the nub's index on the bridge.
  return bridge->publishNub(nub, number_);
}

// ---- the guest driver's interrupt routines ----

bool NuvolinkVHC::HasInterruptRoutines(OSObject* target) {
  // The cast yields null for a null target or another kind of event source, so both give false.
  auto* source = OSDynamicCast<IOFilterInterruptEventSource>(target);
  return source != nullptr && source->getFilterAction() != nullptr && source->getAction() != nullptr;
}

// Passes the filter's own verdict back; a target without a filter counts as false.
bool NuvolinkVHC::CallInterruptFilter(OSObject* target, OSObject* driver) {
  auto* source = OSDynamicCast<IOFilterInterruptEventSource>(target);
  IOFilterInterruptEventSource::Filter filter = source ? source->getFilterAction() : nullptr;
  return filter != nullptr && filter(driver, source);
}

void NuvolinkVHC::CallInterruptAction(OSObject* target, OSObject* driver) {
  auto* source = OSDynamicCast<IOFilterInterruptEventSource>(target);
  IOInterruptEventSource::Action action = source ? source->getAction() : nullptr;
  // The routine is called directly on the current thread, with driver as its owner argument and an
  // interrupt count of 0.
  if (action != nullptr) action(driver, source, 0);
}

}  // namespace nuvolink
