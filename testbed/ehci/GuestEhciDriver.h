// nxtestbed::ehci::GuestEhciDriver: the guest EHCI host driver as a kernel
// service. It matches a PCI function of class USB / EHCI ("pciclass,0c0320")
// and, on start: publishes its "locationID", announces that it opens the nub and opens it, switches on
// memory space and bus mastering, maps the register window of BAR 0,
// registers its interrupt through the nub with a filter routine (is an
// enabled status bit set?) and an action routine (wake the waiting caller)
// on its own work loop, and makes the GuestEhciHost that programs the
// controller. It registers itself, so tests find it by its class name.
//
// It carries the class name that the virtual controller recognises as the
// platform's EHCI driver of a PCI function.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/kernel/IOInterruptEventSource.h"
#include "platform/kernel/IOMemoryDescriptor.h"
#include "platform/kernel/IOPCIDevice.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/IOWorkLoop.h"
#include "testbed/ehci/GuestEhciHost.h"

namespace nxtestbed::ehci {

inline constexpr const char* kGuestEhciIdentifier = "us.velmaric.testbed.guest-ehci";

class GuestEhciDriver : public nxkernel::IOService {
 public:
  using super = nxkernel::IOService;
  static constexpr const char* kClassName = "AppleUSBEHCIPCI";
  const char* getClassName() const override { return kClassName; }

  bool start(nxkernel::IOService* provider) override;
  void stop(nxkernel::IOService* provider) override;

  // The host (null before start and after stop). The caller sets its
  // waiting options before the first use.
  GuestEhciHost* Host() const { return host_.get(); }
  nxkernel::IOPCIDevice* Nub() const { return nub_; }
  nxkernel::IOFilterInterruptEventSource* InterruptSource() const { return interrupt_; }
  // The driver's "locationID": 0xFA in the top byte, the nub's device
  // number in bits 19..16 (its ports take bits 23..20).
  uint32_t LocationID() const { return locationID_; }
  // Filter calls and action calls so far.
  uint64_t FilterCalls() const { return filterCalls_.load(); }
  uint64_t ActionCalls() const { return actionCalls_.load(); }

  // The first started driver (retained), waiting up to the time-out.
  static nxkernel::OSPtr<GuestEhciDriver> Find(uint64_t timeoutNs = 0);

 protected:
  bool conformsToClassName(std::string_view name) const override {
    return name == kClassName || super::conformsToClassName(name);
  }
  void free() override;

 private:
  static bool Filter(nxkernel::OSObject* owner, nxkernel::IOFilterInterruptEventSource* sender);
  static void Action(nxkernel::OSObject* owner, nxkernel::IOInterruptEventSource* sender, int count);
  void Release();

  nxkernel::IOPCIDevice* nub_ = nullptr;  // open while started
  nxkernel::IOMemoryMap* registers_ = nullptr;
  nxkernel::IOWorkLoop* workLoop_ = nullptr;
  nxkernel::IOFilterInterruptEventSource* interrupt_ = nullptr;
  std::unique_ptr<GuestEhciHost> host_;
  uint32_t locationID_ = 0;
  std::atomic<GuestEhciHost*> liveHost_{nullptr};  // what the interrupt routines reach
  std::atomic<uint64_t> filterCalls_{0};
  std::atomic<uint64_t> actionCalls_{0};
};

// Registers the driver's module (kGuestEhciIdentifier); load it with
// Kexts::Load.
void RegisterGuestEhciModule();

}  // namespace nxtestbed::ehci
