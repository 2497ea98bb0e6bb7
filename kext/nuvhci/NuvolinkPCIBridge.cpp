#include "kext/nuvhci/NuvolinkPCIBridge.h"

namespace nuvolink {

bool NuvolinkPCIBridge::start(IOService* provider) {
  if (!super::start(provider)) return false;
  registerService();
  return true;
}

}  // namespace nuvolink
