/*
 * Publishes an interrupt controller under a fixed title and relays interrupt operations on a PCI
 * nub to the virtual controller at that nub's bus, device and function. Nothing about a
 * registration is kept here: each operation looks the controller up again through the root
 * service. The title is made in init, because start needs it both as the name in the device-tree
 * plane and as the key for the platform, and stop needs it again to withdraw that key.
 */
#include "kext/nuvic/NuvolinkInterruptController.h"

#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/IOPCIDevice.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

constexpr const char* kRootClass = "NuvolinkRoot";
constexpr unsigned kVectorRecords = 1;  // stands in for the per-source vectors, never filled

}  // namespace

bool NuvolinkInterruptController::init(OSDictionary* properties) {
  // A failure further down returns with the title already made; free() releases it, and
  // OSSafeReleaseNULL accepts a title that is still null.
  title_ = OSSymbol::withCString(kTitle);
  if (title_ == nullptr) return false;
  if (!allocateVectors(kVectorRecords)) return false;
  return super::init(properties);
}

void NuvolinkInterruptController::free() {
  freeVectors();
  OSSafeReleaseNULL(title_);
  super::free();
}

bool NuvolinkInterruptController::start(IOService* provider) {
  if (!super::start(provider)) return false;
  setName(title_->getCStringNoCopy(), gIODTPlane);
  // Below the device-tree root: the registry root's first child in that
  // plane (the registry root itself while the plane is empty).
  IORegistryEntry* registryRoot = IORegistryEntry::getRegistryRoot();
  IORegistryEntry* treeRoot = registryRoot->getChildEntry(gIODTPlane);
  attachToParent(treeRoot != nullptr ? treeRoot : registryRoot, gIODTPlane);
  // Comes before registerService, so that whoever is notified of this service can already find the
  // controller by its title.
  getPlatform()->registerInterruptController(title_, this);
  registerService();
  return true;
}

void NuvolinkInterruptController::stop(IOService* provider) {
  getPlatform()->deregisterInterruptController(title_);
  // start attached this entry to the device-tree plane by hand, so it is detached by hand as well.
  if (IORegistryEntry* treeParent = getParentEntry(gIODTPlane)) detachFromParent(treeParent, gIODTPlane);
  super::stop(provider);
}

const OSSymbol* NuvolinkInterruptController::GetTitle() { return title_; }

OSPtr<NuvolinkVHC> NuvolinkInterruptController::VHCByNub(IOService* nub) {
  auto* pci = OSDynamicCast<IOPCIDevice>(nub);
  if (pci == nullptr) return nullptr;
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching(kRootClass));
  // This can block the caller for up to matchWaitNs, and since the result is not cached, that
  // holds for each of the four operations.
  OSPtr<IOService> found =
      OSPtr<IOService>::adopt(IOService::waitForMatchingService(matching.get(), CurrentTimings().matchWaitNs));
  // A borrowed pointer: found holds the reference that keeps the root alive during the lookup
  // below.
  auto* root = OSDynamicCast<NuvolinkRoot>(found);
  if (root == nullptr) return nullptr;
  const IOPCIAddressSpace space =
      IOPCIAddressSpace::Make(pci->getBusNumber(), pci->getDeviceNumber(), pci->getFunctionNumber());
  return root->VHCBySpace(space.bits);
}

IOReturn NuvolinkInterruptController::registerInterrupt(IOService* nub, int source, OSObject* target,
                                                        IOInterruptHandler handler, void* refCon) {
  OSPtr<NuvolinkVHC> vhc = VHCByNub(nub);
  if (!vhc) return kIOReturnNoResources;
  return vhc->registerInterrupt(source, target, handler, refCon);
}

IOReturn NuvolinkInterruptController::enableInterrupt(IOService* nub, int source) {
  OSPtr<NuvolinkVHC> vhc = VHCByNub(nub);
  if (!vhc) return kIOReturnNoResources;
  return vhc->enableInterrupt(source);
}

IOReturn NuvolinkInterruptController::disableInterrupt(IOService* nub, int source) {
  OSPtr<NuvolinkVHC> vhc = VHCByNub(nub);
  if (!vhc) return kIOReturnNoResources;
  return vhc->disableInterrupt(source);
}

IOReturn NuvolinkInterruptController::unregisterInterrupt(IOService* nub, int source) {
  OSPtr<NuvolinkVHC> vhc = VHCByNub(nub);
  if (!vhc) return kIOReturnNoResources;
  return vhc->unregisterInterrupt(source);
}

}  // namespace nuvolink
