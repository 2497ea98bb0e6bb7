// The controller's PCI side: its configuration image and accessors, the
// nub properties, the nub made through the bridge, and the guest driver's
// interrupt routines. Until the PCI classes of the kernel stand-in arrive,
// the nub is a plain service below the bridge and no interrupt source is
// recognised.
#include <cstdio>
#include <cstring>

#include "kext/nuvhci/NuvolinkVHC.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

void Put16(uint8_t* image, unsigned offset, uint16_t value) {
  image[offset] = static_cast<uint8_t>(value);
  image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void NuvolinkVHC::configReset() {
  std::memset(config_, 0, sizeof(config_));
  Put16(config_, 0x00, 0x8086);
  Put16(config_, 0x02, 0x5C26);
  config_[0x09] = 0x20;
  config_[0x0A] = 0x03;
  config_[0x0B] = 0x0C;
  config_[0x2C] = 0x80;
  config_[0x2D] = 0x86;
  Put16(config_, 0x2E, 0x5C26);
  config_[0x3D] = 0x04;
}

void NuvolinkVHC::configCommand(uint16_t command) {
  const uint16_t stored = static_cast<uint16_t>(config_[4] | (config_[5] << 8));
  const uint16_t kept = static_cast<uint16_t>((stored & ~0x6u) | (command & 0x6u));
  config_[4] = static_cast<uint8_t>(kept);
  config_[5] = static_cast<uint8_t>(kept >> 8);
}

uint32_t NuvolinkVHC::configRead32(uint8_t offset) {
  uint32_t value = 0;
  for (unsigned i = 0; i < 4 && offset + i < sizeof(config_); ++i) value |= uint32_t{config_[offset + i]} << (8 * i);
  return value;
}

uint16_t NuvolinkVHC::configRead16(uint8_t offset) { return static_cast<uint16_t>(configRead32(offset)); }

uint8_t NuvolinkVHC::configRead8(uint8_t offset) { return config_[offset]; }

void NuvolinkVHC::configWrite32(uint8_t offset, uint32_t value) {
  if (offset == 4) {
    configCommand(static_cast<uint16_t>(value));
    return;
  }
  for (unsigned i = 0; i < 4 && offset + i < sizeof(config_); ++i) config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void NuvolinkVHC::configWrite16(uint8_t offset, uint16_t value) {
  if (offset == 4) {
    configCommand(value);
    return;
  }
  for (unsigned i = 0; i < 2 && offset + i < sizeof(config_); ++i) config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void NuvolinkVHC::configWrite8(uint8_t offset, uint8_t value) {
  if (offset == 4) {
    configCommand(value);
    return;
  }
  config_[offset] = value;
}

bool NuvolinkVHC::PublishNubProperties() {
  setProperty("vendor-id", 0x8086, 32);
  setProperty("device-id", 0x5C26, 32);
  setProperty("IOChildIndex", number_, 32);
  return true;
}

IOService* NuvolinkVHC::CreateNub(IOService* bridge, OSDictionary* properties) {
  auto* nub = new IOService;
  if (!nub->init(properties) || !nub->attach(bridge)) {
    nub->release();
    return nullptr;
  }
  return nub;
}

bool NuvolinkVHC::PublishNub(IOService* /*bridge*/, IOService* nub) {
  nub->registerService();
  return true;
}

bool NuvolinkVHC::HasInterruptRoutines(OSObject* /*target*/) { return false; }

bool NuvolinkVHC::CallInterruptFilter(OSObject* /*target*/, OSObject* /*driver*/) { return false; }

void NuvolinkVHC::CallInterruptAction(OSObject* /*target*/, OSObject* /*driver*/) {}

}  // namespace nuvolink
