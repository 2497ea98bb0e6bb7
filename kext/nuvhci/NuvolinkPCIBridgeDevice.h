// nuvolink::NuvolinkPCIBridgeDevice: the virtual PCI bridge's nub, created
// and registered by the root; the bridge driver (NuvolinkPCIBridge) matches
// it. This is the nub's outer shape: its PCI identity and configuration
// space come with the EHCI work.
#pragma once

#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IOOptionBits;
using nxkernel::IOService;
using nxkernel::OSDictionary;

class NuvolinkPCIBridgeDevice : public IOService {
  NX_KERNEL_CLASS(NuvolinkPCIBridgeDevice, IOService)

 public:
  bool init(OSDictionary* properties = nullptr) override;
  // Also places the nub below its provider in the device tree, where the
  // root finds it when it terminates.
  bool start(IOService* provider) override;
  void stop(IOService* provider) override;
};

}  // namespace nuvolink
