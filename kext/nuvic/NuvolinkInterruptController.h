// nuvolink::NuvolinkInterruptController: an interrupt controller with no
// line of its own. The PCI nub of every virtual EHCI controller names it
// (by its title) as the controller of its interrupt source, so a driver's
// interrupt registration on the nub arrives here and is passed on to the
// virtual controller that owns the nub, which then runs the driver's
// interrupt routines itself.
#pragma once

#include <cstdint>

#include "platform/kernel/IOInterruptController.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IOInterruptController;
using nxkernel::IOInterruptHandler;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::OSDictionary;
using nxkernel::OSObject;
using nxkernel::OSPtr;
using nxkernel::OSSymbol;

class NuvolinkVHC;

class NuvolinkInterruptController : public IOInterruptController {
  NX_KERNEL_CLASS(NuvolinkInterruptController, IOInterruptController)

 public:
  static constexpr const char* kTitle = "nuvolink-vic";

  bool init(OSDictionary* properties = nullptr) override;
  bool start(IOService* provider) override;
  void stop(IOService* provider) override;

  // The four operations go to the virtual controller of the nub, with the
  // same source and arguments; kIOReturnNoResources when there is none.
  IOReturn registerInterrupt(IOService* nub, int source, OSObject* target, IOInterruptHandler handler,
                             void* refCon) override;
  IOReturn enableInterrupt(IOService* nub, int source) override;
  IOReturn disableInterrupt(IOService* nub, int source) override;
  IOReturn unregisterInterrupt(IOService* nub, int source) override;

  // The name under which the controller is registered with the platform.
  virtual const OSSymbol* GetTitle();

  // The virtual controller of a nub: the nub must be a PCI device; the root
  // is awaited up to the partner wait of the extensions' timings (one
  // second) and asked for the controller at the nub's bus, device and
  // function. Null when any of these is missing.
  static OSPtr<NuvolinkVHC> VHCByNub(IOService* nub);

 protected:
  void free() override;

 private:
  const OSSymbol* title_ = nullptr;  // retained
};

}  // namespace nuvolink
