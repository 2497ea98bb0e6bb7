// nuvolink::NuvolinkPCIBridge: the driver of the virtual PCI bridge nub,
// which the root waits for and hands to every controller's launch. This is
// the driver's outer shape: it starts and publishes itself; the
// configuration-space accessors come with the EHCI work.
#pragma once

#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IOService;

class NuvolinkPCIBridge : public IOService {
  NX_KERNEL_CLASS(NuvolinkPCIBridge, IOService)

 public:
  bool start(IOService* provider) override;
};

}  // namespace nuvolink
