#include "kext/nuvhci/NuvolinkPCIBridgeDevice.h"

namespace nuvolink {

using namespace nxkernel;

namespace {
constexpr const char* kNubName = "NuvolinkPCIBridgeDevice";
}  // namespace

bool NuvolinkPCIBridgeDevice::init(OSDictionary* properties) {
  if (!super::init(properties)) return false;
  setName(kNubName);
  return true;
}

bool NuvolinkPCIBridgeDevice::start(IOService* provider) {
  if (!super::start(provider)) return false;
  if (provider != nullptr) attachToParent(provider, gIODTPlane);
  return true;
}

void NuvolinkPCIBridgeDevice::stop(IOService* provider) {
  if (IORegistryEntry* treeParent = getParentEntry(gIODTPlane)) detachFromParent(treeParent, gIODTPlane);
  super::stop(provider);
}

}  // namespace nuvolink
