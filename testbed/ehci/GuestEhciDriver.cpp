/*
 * Runs the guest EHCI host as a service on a PCI nub and passes the nub's interrupts to it. start
 * acquires the nub, the registers, the work loop and the interrupt source in turn, and Release
 * gives them all back for stop, free and a failed start. The interrupt routines reach the host
 * only through liveHost_, which is set before the source is enabled and cleared before it is
 * disabled.
 */
#include "testbed/ehci/GuestEhciDriver.h"

#include "platform/kernel/KextModules.h"

namespace nxtestbed::ehci {

using namespace nxkernel;

bool GuestEhciDriver::start(IOService* provider) {
  if (!super::start(provider)) return false;
  auto* nub = OSDynamicCast<IOPCIDevice>(provider);
  if (!nub) return false;
  // Device number 3 gives 0xFA030000.
  locationID_ = 0xFA000000u | (nub->getDeviceNumber() & 0xFu) << 16;
  setProperty("locationID", locationID_, 32);
  // Opening the nub tells its interested parties (the virtual controller
  // finds its guest driver so).
  if (!nub->open(this)) return false;
  // Kept only once the open has succeeded, since Release closes whatever nub_ names.
  nub_ = nub;
  nub->setMemoryEnable(true);
  nub->setBusMasterEnable(true);
  registers_ = nub->mapDeviceMemoryWithRegister(kIOPCIConfigBaseAddress0);
  workLoop_ = IOWorkLoop::workLoop();
  if (!registers_ || registers_->getLength() < 4096 || !workLoop_) {
    Release();
    return false;
  }
  interrupt_ = IOFilterInterruptEventSource::filterInterruptEventSource(this, &GuestEhciDriver::Action,
                                                                        &GuestEhciDriver::Filter, nub, 0);
  if (!interrupt_ || workLoop_->addEventSource(interrupt_) != kIOReturnSuccess) {
    Release();
    return false;
  }
  host_ = std::make_unique<GuestEhciHost>(reinterpret_cast<volatile void*>(registers_->getVirtualAddress()),
                                          GuestEhciHost::Options{});
  // Published before the source is enabled, so the first interrupt already finds the host.
  liveHost_.store(host_.get());
  interrupt_->enable();
  registerService();
  return true;
}

// Takes things down in reverse order: interrupts stop before the host goes, and the host goes
// before the registers it uses are unmapped. Each pointer is cleared, so a second call, from free
// after stop, does nothing.
void GuestEhciDriver::Release() {
  liveHost_.store(nullptr);
  if (interrupt_) {
    interrupt_->disable();
    if (workLoop_) workLoop_->removeEventSource(interrupt_);
    OSSafeReleaseNULL(interrupt_);
  }
  host_.reset();
  if (registers_) {
    registers_->unmap();
    OSSafeReleaseNULL(registers_);
  }
  OSSafeReleaseNULL(workLoop_);
  if (nub_) {
    nub_->close(this);
    nub_ = nullptr;
  }
}

void GuestEhciDriver::stop(IOService* provider) {
  Release();
  super::stop(provider);
}

void GuestEhciDriver::free() {
  Release();
  super::free();
}

bool GuestEhciDriver::Filter(OSObject* owner, IOFilterInterruptEventSource*) {
  auto* self = static_cast<GuestEhciDriver*>(owner);
  self->filterCalls_.fetch_add(1);
  GuestEhciHost* host = self->liveHost_.load();
  if (host == nullptr) return false;
  // Status is noted even when the filter then declines. Returning false keeps the action routine
  // from being scheduled.
  host->NoteStatus();
  host->NotePortStatus();
  return host->InterruptPending();
}

void GuestEhciDriver::Action(OSObject* owner, IOInterruptEventSource*, int) {
  auto* self = static_cast<GuestEhciDriver*>(owner);
  self->actionCalls_.fetch_add(1);
  if (GuestEhciHost* host = self->liveHost_.load()) host->OnInterrupt();
}

OSPtr<GuestEhciDriver> GuestEhciDriver::Find(uint64_t timeoutNs) {
  OSDictionary* matching = IOService::serviceMatching(kClassName);
  IOService* found = IOService::waitForMatchingService(matching, timeoutNs);
  matching->release();
  auto* driver = OSDynamicCast<GuestEhciDriver>(found);
  // The lookup returns a retained service. A service of another type gives that reference back
  // here, otherwise it passes to the returned pointer.
  if (!driver && found) found->release();
  return OSPtr<GuestEhciDriver>::adopt(driver);
}

void RegisterGuestEhciModule() {
  KextModule module;
  module.identifier = kGuestEhciIdentifier;
  OSPtr<OSDictionary> personality = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(4));
  auto set = [&](const char* key, const char* text) {
    OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(text));
    personality->setObject(key, value.get());
  };
  set(kIOClassKey, GuestEhciDriver::kClassName);
  set(kIOProviderClassKey, "IOPCIDevice");
  set(kIONameMatchKey, "pciclass,0c0320");
  set(kIOBundleIdentifierKey, kGuestEhciIdentifier);
  module.personalities.push_back(personality);
  module.registerClasses = [] { OSMetaClass::registerClass<GuestEhciDriver>(); };
  Kexts::RegisterModule(std::move(module));
}

}  // namespace nxtestbed::ehci
