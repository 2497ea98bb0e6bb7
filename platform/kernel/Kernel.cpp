/*
 * Returns the shared kernel state to its starting point between tests by running the internal
 * helpers in a fixed order, and passes the other control calls straight on to the thread table.
 */
#include "platform/kernel/Kernel.h"

#include "platform/kernel/KernelInternal.h"

namespace nxkernel {

void Kernel::Control::Reset() {
  internal::FailThreadStarts(0, 0);
  internal::HoldUsbNubs();
  internal::UnlistAllNotifiers();
  internal::UnloadAllModules();
  IORegistryEntry* root = IORegistryEntry::getRegistryRoot();
  IOService* resources = IOService::getResourceService();
  // Everything below IOResources, then every other branch of the root.
  for (auto& child : resources->getClients()) internal::ForceTerminate(child.get());
  for (const IORegistryPlane* plane : {gIOServicePlane, gIODTPlane, gIOPowerPlane, gIOUSBPlane}) {
    for (auto& child : root->getChildren(plane)) {
      // IOResources stays attached to the root because ResetResources() restores it in place; only
      // its own children are detached, after this loop.
      if (child.get() == resources) continue;
      if (auto* service = OSDynamicCast<IOService>(child)) internal::ForceTerminate(service);
      child->detachAll(nullptr);
    }
    for (auto& child : resources->getChildren(plane)) child->detachAll(nullptr);
  }
  internal::ForgetUsbNubs();
  internal::ForgetInterruptControllers();
  internal::ResetResources();
  KernelClock::Control::UseVirtualTime(false);
  KernelClock::Control::ClearSleepLog();
  KernelImage::Control::Reset();
  // Comes last so that threads let go by the terminations above can be joined too. The result is
  // dropped, so running into the bound goes unreported here.
  Quiesce();
}

bool Kernel::Control::Quiesce(uint64_t boundNs) { return internal::JoinThreads(boundNs); }

size_t Kernel::Control::LiveThreads() { return internal::UnjoinedThreads(); }

void Kernel::Control::FailThreadStarts(unsigned count, unsigned after) { internal::FailThreadStarts(count, after); }
unsigned Kernel::Control::ThreadStartsToFail() { return internal::ThreadStartsToFail(); }

}  // namespace nxkernel
