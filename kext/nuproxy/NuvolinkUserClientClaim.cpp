// The local USB locations a controller client claims for sharing. The set
// lives in the client's "Claimed" property; changes copy it, edit the copy
// and store it whole, so readers never see a set being changed. Each claim
// or release resets the device at the location so that it enumerates again
// and the stub driver takes it (claim) or lets it go (release).
#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkRoot.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

OSPtr<NuvolinkRoot> SharedProxyRoot() {
  OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
  if (!proxy) return nullptr;
  return proxy->GetRoot();
}

}  // namespace

IOReturn NuvolinkUserClient::ShareDevice(const nuvhci_share_request* request) {
  if (request == nullptr) return kIOReturnBadArgument;
  return SetLocationClaimed(request->locationId, true);
}

IOReturn NuvolinkUserClient::UnshareDevice(const nuvhci_unshare_request* request) {
  if (request == nullptr) return kIOReturnBadArgument;
  return SetLocationClaimed(request->locationId, false);
}

IOReturn NuvolinkUserClient::ResetDevice(const nuvhci_reset_request* request) {
  if (request == nullptr) return kIOReturnBadArgument;
  OSPtr<OSNumber> number = OSPtr<OSNumber>::adopt(OSNumber::withNumber(request->locationId, 32));
  OSPtr<NuvolinkRoot> root = SharedProxyRoot();
  if (!number || !root) return kIOReturnNoMemory;
  return root->ResetDevice(number.get());
}

bool NuvolinkUserClient::IsLocationClaimed(uint32_t location) {
  // Reads the stored set whole; it is replaced, never changed in place.
  OSPtr<OSObject> claimed = OSPtr<OSObject>::adopt(copyProperty(kClaimedKey));
  OSSet* set = OSDynamicCast<OSSet>(claimed.get());
  if (set == nullptr) return false;
  OSPtr<OSNumber> number = OSPtr<OSNumber>::adopt(OSNumber::withNumber(location, 32));
  return number && set->containsObject(number.get());
}

IOReturn NuvolinkUserClient::SetLocationClaimed(uint32_t location, bool claim) {
  std::lock_guard<std::mutex> lock(claimLock_);
  OSPtr<OSNumber> number = OSPtr<OSNumber>::adopt(OSNumber::withNumber(location, 32));
  if (!number) return kIOReturnNoMemory;
  OSPtr<OSObject> current = OSPtr<OSObject>::adopt(copyProperty(kClaimedKey));
  OSSet* currentSet = OSDynamicCast<OSSet>(current.get());
  OSPtr<OSSet> copy = OSPtr<OSSet>::adopt(currentSet != nullptr ? OSSet::withSet(currentSet, currentSet->getCount() + 1)
                                                                 : OSSet::withCapacity(1));
  if (!copy) return kIOReturnNoMemory;
  const bool found = copy->containsObject(number.get());
  if (claim && found) return kIOReturnBadArgument;
  if (!claim && !found) return kIOReturnNotFound;
  if (claim) {
    copy->setObject(number.get());
  } else {
    copy->removeObject(number.get());
  }
  setProperty(kClaimedKey, copy.get());
  if (OSPtr<NuvolinkRoot> root = SharedProxyRoot()) root->ResetDevice(number.get());
  return kIOReturnSuccess;
}

void NuvolinkUserClient::ReleaseLocations() {
  std::lock_guard<std::mutex> lock(claimLock_);
  OSPtr<OSObject> claimed = OSPtr<OSObject>::adopt(copyProperty(kClaimedKey));
  // The claims end before the resets: a device that enumerates again must
  // no longer count as claimed, or the stub would take it once more.
  removeProperty(kClaimedKey);
  OSSet* set = OSDynamicCast<OSSet>(claimed.get());
  if (set == nullptr || set->getCount() == 0) return;
  if (OSPtr<NuvolinkRoot> root = SharedProxyRoot()) root->ResetDevices(set);
}

}  // namespace nuvolink
