// The root's life cycle, its partners (proxy, PCI bridge, interrupt
// controller), its controller clients and controller table, and its log
// writer. Resets of local USB devices: NuvolinkRootReset.cpp.
#include "kext/nuvhci/NuvolinkRoot.h"

#include <algorithm>

#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkPCIBridge.h"
#include "kext/nuvhci/NuvolinkPCIBridgeDevice.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KernelTime.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

constexpr const char* kDeviceTreeName = "nuvolink-vusb";
constexpr const char* kInterruptControllerClass = "NuvolinkInterruptController";
constexpr uint32_t kBridgeNubTerminateOptions = 7;

// Guards only the shared pointer; each root's own state is under its lock_. The functions here
// never take one of the two directly while holding the other. Being a local static, the mutex is
// built on first use.
std::mutex& SharedLock() {
  static std::mutex lock;
  return lock;
}
// Not a counted reference: init sets it, and stop and free clear it, so it must not outlive the
// root it names.
NuvolinkRoot*& SharedRoot() {
  static NuvolinkRoot* root = nullptr;
  return root;
}

// Null when the dictionary cannot be made or the timeout passes. Both calls hand back a reference
// that the caller owns, hence adopt and not retain.
OSPtr<IOService> WaitFor(const char* className, uint64_t timeoutNs) {
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching(className));
  if (!matching) return nullptr;
  return OSPtr<IOService>::adopt(IOService::waitForMatchingService(matching.get(), timeoutNs));
}

IONotifier* Notify(const char* type, const char* className, IOServiceMatchingNotificationHandler handler,
                   void* target) {
  // The notification keeps its own hold on the dictionary, so this reference is dropped on return.
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching(className));
  if (!matching) return nullptr;
  return IOService::addMatchingNotification(type, matching.get(), handler, target);
}

// Empties the field before removing, so a second call on the same field does nothing; stop and
// free both remove the same notifiers.
void Remove(IONotifier*& notifier) {
  if (IONotifier* taken = std::exchange(notifier, nullptr)) taken->remove();
}

}  // namespace

OSPtr<NuvolinkRoot> NuvolinkRoot::GetShared() {
  // Reading and retaining under one lock keeps stop from clearing the pointer between the two
  // steps.
  std::lock_guard<std::mutex> lock(SharedLock());
  return OSPtr<NuvolinkRoot>::retain(SharedRoot());
}

// ---- logging ----

bool NuvolinkRoot::LogEnabled(int level) {
  // GetProxy takes lock_, which is not recursive, so logging while holding lock_ would deadlock.
  // That is why the methods below leave their locked blocks before they log. A message passes when
  // its level is not above the proxy's: with the proxy at 2, levels 0 to 2 pass and 3 is dropped.
  OSPtr<NuvolinkProxy> proxy = GetProxy();
  return proxy && !proxy->isInactive() && proxy->GetLogLevel() >= static_cast<uint32_t>(level);
}

void NuvolinkRoot::LogWrite(int level, const char* function, const char* className, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VLogWrite(level, function, className, format, arguments);
  va_end(arguments);
}

void NuvolinkRoot::VLogWrite(int level, const char* function, const char* className, const char* format,
                             va_list arguments) {
  // Does not test the level, which is the caller's part, but looks for a live proxy again, since
  // it may have gone since LogEnabled.
  OSPtr<NuvolinkProxy> proxy = GetProxy();
  if (!proxy || proxy->isInactive()) return;
  proxy->VLog(level, function, className, format, arguments);
}

void NuvolinkRoot::VLogAs(NuvolinkRoot* root, int level, const char* function, const char* className,
                          const char* format, va_list arguments) {
  // Either way the writer is retained, so the root cannot be freed while the line is being
  // written.
  OSPtr<NuvolinkRoot> writer = root != nullptr ? OSPtr<NuvolinkRoot>::retain(root) : GetShared();
  if (!writer || !writer->LogEnabled(level)) return;
  writer->VLogWrite(level, function, className, format, arguments);
}

void NuvolinkRoot::Log(int level, const char* function, const char* format, ...) {
  if (!LogEnabled(level)) return;
  va_list arguments;
  va_start(arguments, format);
  VLogWrite(level, function, kClassName, format, arguments);
  va_end(arguments);
}

void NuvolinkRoot::LogShared(int level, const char* function, const char* className, const char* format, ...) {
  OSPtr<NuvolinkRoot> root = GetShared();
  if (!root || !root->LogEnabled(level)) return;
  va_list arguments;
  va_start(arguments, format);
  root->VLogWrite(level, function, className, format, arguments);
  va_end(arguments);
}

OSPtr<NuvolinkProxy> NuvolinkRoot::GetProxy() {
  std::lock_guard<std::mutex> lock(lock_);
  return proxy_;
}

// ---- life cycle ----

bool NuvolinkRoot::init(OSDictionary* properties) {
  const Timings timings = CurrentTimings();
  // Looked up before super::init so that a failure there can already be logged. Having no proxy
  // within the wait is not an error: the publish notification supplies one later.
  OSPtr<IOService> found = WaitFor(NuvolinkProxy::kClassName, timings.matchWaitNs);
  if (NuvolinkProxy* proxy = OSDynamicCast<NuvolinkProxy>(found.get())) {
    std::lock_guard<std::mutex> lock(lock_);
    proxy_ = OSPtr<NuvolinkProxy>::retain(proxy);
  }
  // Registering also reports services that are already published, so a proxy that appeared after
  // the wait ended is still seen; one that is already held is ignored by the handler.
  proxyPublished_ = Notify(gIOPublishNotification, NuvolinkProxy::kClassName, &OnProxyPublished, this);
  proxyTerminated_ = Notify(gIOTerminatedNotification, NuvolinkProxy::kClassName, &OnProxyTerminated, this);
  if (!super::init(properties)) {
    Log(NUVHCI_LOG_ERROR, "init", "super failed");
    return false;
  }
  clients_.store(0);
  threadStart_.store(0);
  physAccess_.store(0);
  {
    std::lock_guard<std::mutex> lock(lock_);
    bridge_.reset();
    vic_.reset();
    for (OSPtr<NuvolinkVHC>& vhc : vhcs_) vhc.reset();
    owners_.fill(nullptr);
    controllerClient_ = nullptr;
  }
  // Published last, so GetShared cannot hand out a root whose tables are still being cleared.
  std::lock_guard<std::mutex> lock(SharedLock());
  SharedRoot() = this;
  return true;
}

bool NuvolinkRoot::start(IOService* provider) {
  Log(NUVHCI_LOG_DEBUG, "start", "+");
  if (!super::start(provider)) {
    Log(NUVHCI_LOG_DEBUG, "start", "- err");
    return false;
  }
  setName(kDeviceTreeName, gIODTPlane);
  IORegistryEntry* registryRoot = getRegistryRoot();
  // The first entry of the device tree plane is the preferred parent; if the plane is empty, the
  // registry root itself serves.
  IORegistryEntry* treeParent = registryRoot->getChildEntry(gIODTPlane);
  attachToParent(treeParent != nullptr ? treeParent : registryRoot, gIODTPlane);
  registerService();

  // Must come before the wait for the bridge: the bridge driver starts only by matching this nub.
  if (!CreateBridgeNub()) return false;

  const Timings timings = CurrentTimings();
  OSPtr<IOService> bridge = WaitFor(NuvolinkPCIBridge::kClassName, timings.matchWaitNs);
  // Neither partner is required for start to succeed. An interrupt controller that comes later is
  // picked up by OnVICPublished, which also launches the controllers that waited for it.
  if (!bridge) Log(NUVHCI_LOG_WARNING, "start", "- no bridge");
  OSPtr<IOService> vic = WaitFor(kInterruptControllerClass, timings.matchWaitNs);
  if (!vic) Log(NUVHCI_LOG_WARNING, "start", "- no interrupt controller");
  {
    std::lock_guard<std::mutex> lock(lock_);
    bridge_ = bridge;
    vic_ = vic;
  }
  // Armed after vic_ is stored, so the report of the controller found above meets a filled field
  // and changes nothing.
  vicPublished_ = Notify(gIOPublishNotification, kInterruptControllerClass, &OnVICPublished, this);
  vicTerminated_ = Notify(gIOTerminatedNotification, kInterruptControllerClass, &OnVICTerminated, this);
  Log(NUVHCI_LOG_DEBUG, "start", "-");
  return true;
}

bool NuvolinkRoot::CreateBridgeNub() {
  // new yields one reference, which adopt takes over; on an early return it is dropped and the nub
  // goes with it.
  OSPtr<NuvolinkPCIBridgeDevice> nub = OSPtr<NuvolinkPCIBridgeDevice>::adopt(new NuvolinkPCIBridgeDevice);
  if (!nub->init()) {
    Log(NUVHCI_LOG_ERROR, "start", "init failed");
    return false;
  }
  if (!nub->attach(this)) {
    Log(NUVHCI_LOG_ERROR, "start", "attach in Service plane failed");
    return false;
  }
  if (!nub->start(this)) {
    Log(NUVHCI_LOG_ERROR, "start", "start failed");
    // Undoes the attach above, so that the registry does not keep a nub that never started.
    nub->detachAll(nullptr);
    return false;
  }
  nub->registerService();
  Log(NUVHCI_LOG_DEBUG, "start", "VPCI - %p registered", static_cast<void*>(nub.get()));
  return true;  // the registry holds the nub from here on
}

void NuvolinkRoot::RequestDetachOfAllControllers() {
  const uint32_t pause = CurrentTimings().detachSleepMs;
  // Retained copies are taken so that messages and sleeps happen without lock_; a client that
  // reacts by closing needs that lock in detachFromChild.
  std::vector<OSPtr<NuvolinkVHC>> controllers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const OSPtr<NuvolinkVHC>& vhc : vhcs_) {
      if (vhc) controllers.push_back(vhc);
    }
  }
  for (const OSPtr<NuvolinkVHC>& vhc : controllers) {
    if (OSPtr<NuvolinkUserClient> client = vhc->GetUserClient()) client->SendServiceMessage(NUVHCI_REQ_DETACH, 0);
    // The pause follows each controller, with or without a client, so three controllers cost three
    // pauses.
    IOSleep(pause);
  }
}

bool NuvolinkRoot::terminate(IOOptionBits options) {
  Log(NUVHCI_LOG_DEBUG, "terminate", "+ (options - %x, clients - %d)", options, clients_.load());
  RequestDetachOfAllControllers();
  // A client counts until its detachFromChild has finished. While one remains, termination is
  // refused and neither the nub nor the root has been touched; only the detach requests have gone
  // out.
  if (clients_.load() > 0) return false;
  IORegistryEntry* nub = nullptr;
  // Searched in the device tree plane, where the nub's start attached it below its provider.
  for (const OSPtr<IORegistryEntry>& child : getChildren(gIODTPlane)) {
    if (OSDynamicCast<NuvolinkPCIBridgeDevice>(child.get()) != nullptr) {
      nub = child.get();
      break;
    }
  }
  OSPtr<NuvolinkPCIBridgeDevice> bridgeNub = OSPtr<NuvolinkPCIBridgeDevice>::retain(
      OSDynamicCast<NuvolinkPCIBridgeDevice>(nub));
  Log(NUVHCI_LOG_DEBUG, "terminate", "nub - %p, nub->provider - %p", static_cast<void*>(bridgeNub.get()),
      bridgeNub ? static_cast<void*>(bridgeNub->getProvider()) : nullptr);
  // The nub goes before the root that provides for it.
  if (bridgeNub) bridgeNub->terminate(kBridgeNubTerminateOptions);
  const bool result = super::terminate(options);
  // Bounds the wait for termination work to settle; its outcome does not change the result.
  waitQuiet(CurrentTimings().quietWaitNs);
  return result;
}

void NuvolinkRoot::stop(IOService* provider) {
  Log(NUVHCI_LOG_DEBUG, "stop", "+");
  if (IORegistryEntry* treeParent = getParentEntry(gIODTPlane)) detachFromParent(treeParent, gIODTPlane);
  // Removed early, so that no handler fills vic_ or launches controllers on a root that is
  // stopping.
  Remove(vicPublished_);
  Remove(vicTerminated_);
  super::stop(provider);
  Log(NUVHCI_LOG_DEBUG, "stop", "-");
  // A stopped root is no one's partner any more: the proxy goes now, not
  // when a notification says so (the proxy holds this root as well).
  {
    std::lock_guard<std::mutex> lock(SharedLock());
    // Compared first, because another root may have registered itself in the meantime.
    if (SharedRoot() == this) SharedRoot() = nullptr;
  }
  // Has to precede the release of proxy_, or OnProxyPublished could fill the field again.
  Remove(proxyPublished_);
  Remove(proxyTerminated_);
  // Declared before the guard and so destroyed after it: the proxy's reference is dropped once
  // lock_ is free. Log lines of this root after this point go nowhere.
  OSPtr<NuvolinkProxy> released;
  std::lock_guard<std::mutex> lock(lock_);
  released.swap(proxy_);
}

void NuvolinkRoot::free() {
  Log(NUVHCI_LOG_DEBUG, "free", "+");
  {
    std::lock_guard<std::mutex> lock(SharedLock());
    if (SharedRoot() == this) SharedRoot() = nullptr;
  }
  Remove(vicPublished_);
  Remove(vicTerminated_);
  // The table is emptied in one step under the lock, and the controllers are disconnected after
  // it, so a lookup meanwhile finds no controller that is being torn down.
  std::array<OSPtr<NuvolinkVHC>, kMaxVHCs> controllers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    bridge_.reset();
    vic_.reset();
    controllers.swap(vhcs_);
    owners_.fill(nullptr);
  }
  for (OSPtr<NuvolinkVHC>& vhc : controllers) {
    if (vhc) vhc->Disconnect();
    vhc.reset();
  }
  // The last line that can be logged, since the proxy is released below.
  Log(NUVHCI_LOG_DEBUG, "free", "-");
  Remove(proxyPublished_);
  Remove(proxyTerminated_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    proxy_.reset();
  }
  super::free();
}

// Accepts the request and ignores its contents.
IOReturn NuvolinkRoot::setProperties(OSObject*) { return kIOReturnSuccess; }

// ---- partners ----

bool NuvolinkRoot::OnProxyPublished(void* target, void*, IOService* service, IONotifier*) {
  auto* root = static_cast<NuvolinkRoot*>(target);
  NuvolinkProxy* proxy = OSDynamicCast<NuvolinkProxy>(service);
  if (proxy == nullptr) return true;
  {
    std::lock_guard<std::mutex> lock(root->lock_);
    // The first proxy stays until it terminates; a second one is not queued.
    if (root->proxy_) return true;
    root->proxy_ = OSPtr<NuvolinkProxy>::retain(proxy);
  }
  root->Log(NUVHCI_LOG_DEBUG, "OnProxyPublished", "proxy attached");
  return true;
}

bool NuvolinkRoot::OnProxyTerminated(void* target, void*, IOService* service, IONotifier*) {
  auto* root = static_cast<NuvolinkRoot*>(target);
  {
    std::lock_guard<std::mutex> lock(root->lock_);
    // The notification covers every service of the class, so the end of a proxy that this root
    // does not hold is ignored.
    if (root->proxy_.get() != service) return true;
  }
  // Logged before the release because the line travels through that same proxy; it is dropped if
  // the proxy is already inactive.
  root->Log(NUVHCI_LOG_DEBUG, "OnProxyTerminated", "proxy detached");
  OSPtr<NuvolinkProxy> released;
  std::lock_guard<std::mutex> lock(root->lock_);
  released.swap(root->proxy_);
  return true;
}

bool NuvolinkRoot::OnVICPublished(void* target, void*, IOService* service, IONotifier*) {
  auto* root = static_cast<NuvolinkRoot*>(target);
  std::vector<OSPtr<NuvolinkVHC>> waiting;
  OSPtr<IOService> bridge;
  {
    std::lock_guard<std::mutex> lock(root->lock_);
    if (root->vic_) return true;
    // Stored before AttachVIC runs, so a controller that asks GetInterruptController gets the new
    // one.
    root->vic_ = OSPtr<IOService>::retain(service);
    bridge = root->bridge_;
    for (const OSPtr<NuvolinkVHC>& vhc : root->vhcs_) {
      // Controllers created while there was no interrupt controller sit in the table unlaunched;
      // these are the ones to start now. Copies let Launch run without lock_.
      if (vhc && !vhc->IsLaunched()) waiting.push_back(vhc);
    }
  }
  for (const OSPtr<NuvolinkVHC>& vhc : waiting) {
    vhc->AttachVIC();
    OSPtr<NuvolinkUserClient> client = vhc->GetUserClient();
    // A failed launch is only logged, and the controller keeps its place in the table.
    if (!vhc->Launch(client.get(), bridge.get())) root->Log(NUVHCI_LOG_DEBUG, "OnVICPublished", "failed to launch vhc");
  }
  root->Log(NUVHCI_LOG_DEBUG, "OnVICPublished", "vic attached");
  return true;
}

bool NuvolinkRoot::OnVICTerminated(void* target, void*, IOService* service, IONotifier*) {
  auto* root = static_cast<NuvolinkRoot*>(target);
  {
    std::lock_guard<std::mutex> lock(root->lock_);
    if (root->vic_.get() != service) return true;
  }
  // The detach requests go out while vic_ is still set, so controllers can reach the interrupt
  // controller as they wind down.
  root->RequestDetachOfAllControllers();
  root->Log(NUVHCI_LOG_DEBUG, "OnVICTerminated", "vic detached");
  OSPtr<IOService> released;
  std::lock_guard<std::mutex> lock(root->lock_);
  released.swap(root->vic_);
  return true;
}

OSPtr<IOService> NuvolinkRoot::GetInterruptController() {
  std::lock_guard<std::mutex> lock(lock_);
  return vic_;
}

OSPtr<IOService> NuvolinkRoot::GetBridge() {
  std::lock_guard<std::mutex> lock(lock_);
  return bridge_;
}

// ---- controller clients ----

IOReturn NuvolinkRoot::newUserClient(NuvolinkUserClient* client) {
  Log(NUVHCI_LOG_DEBUG, "newUserClient", "+");
  IOReturn result = kIOReturnSuccess;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (client == nullptr) {
      // The three outcomes are a bad argument for null, exclusive access for a second client, and
      // success otherwise, which includes the same client asking again. detachFromChild frees the
      // place.
      result = kIOReturnBadArgument;
    } else if (controllerClient_ != nullptr && controllerClient_ != client) {
      // One daemon drives the controllers at a time.
      result = kIOReturnExclusiveAccess;
    } else {
      controllerClient_ = client;
    }
  }
  if (result == kIOReturnExclusiveAccess) {
    Log(NUVHCI_LOG_ERROR, "newUserClient", "a controller client is attached already");
  }
  Log(NUVHCI_LOG_DEBUG, "newUserClient", "- (%x)", static_cast<uint32_t>(result));
  return result;
}

bool NuvolinkRoot::attachToChild(NuvolinkUserClient* client) {
  if (client == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (NuvolinkUserClient* attached : attached_) {
      // A repeated attach is not counted twice, so a single detach brings the count back to where
      // it was.
      if (attached == client) return true;
    }
    attached_.push_back(client);
  }
  // fetch_add returns the old value; adding 1 gives this call's own count even when attaches
  // overlap.
  const int32_t count = clients_.fetch_add(1) + 1;
  Log(NUVHCI_LOG_DEBUG, "attachToChild", "%d clients online", count);
  return true;
}

void NuvolinkRoot::detachFromChild(NuvolinkUserClient* client) {
  if (client == nullptr) return;
  std::vector<OSPtr<NuvolinkVHC>> removed;
  // Asked before lock_ is taken. It may be null, which matches no table entry because empty slots
  // are skipped below.
  OSPtr<NuvolinkVHC> served = client->GetHostController();
  {
    std::lock_guard<std::mutex> lock(lock_);
    bool found = false;
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
      if (*it == client) {
        attached_.erase(it);
        found = true;
        break;
      }
    }
    // A client that never attached, or detaches a second time, ends here, so clients_ falls once
    // for each attach.
    if (!found) return;
    // The controllers this client launched go with it (the one it serves
    // and any it launched before that one), a launch still under way
    // included: the table names a controller's client from the moment the
    // controller is in it.
    for (unsigned i = 0; i < kMaxVHCs; ++i) {
      OSPtr<NuvolinkVHC>& vhc = vhcs_[i];
      if (!vhc) continue;
      if (vhc == served || owners_[i] == client || vhc->GetUserClient().get() == client) {
        // Copied before the slot is cleared, so the last reference cannot be dropped while lock_
        // is held.
        removed.push_back(vhc);
        vhc.reset();
        owners_[i] = nullptr;
      }
    }
    if (controllerClient_ == client) controllerClient_ = nullptr;
  }
  for (const OSPtr<NuvolinkVHC>& vhc : removed) {
    Log(NUVHCI_LOG_DEBUG, "detachFromChild", "VHC#%d was terminated.", static_cast<int>(vhc->GetNumber()));
    vhc->Disconnect();
  }
  client->SetHostController(nullptr);
  // Lowered only after the controllers are disconnected: terminate reads this count to decide
  // whether the root may go.
  const int32_t count = clients_.fetch_sub(1) - 1;
  Log(NUVHCI_LOG_DEBUG, "detachFromChild", "%d clients online", count);
}

// ---- controllers ----

IOReturn NuvolinkRoot::LaunchVHC(NuvolinkUserClient* client, uint64_t threadStart, uint64_t physAccess,
                             uint64_t printf) {
  if (client == nullptr) return kIOReturnBadArgument;
  // The addresses come from the daemon: accept a set only when it places
  // both routines inside the running kernel's text by a page-aligned slide.
  if (threadStart == 0 || physAccess == 0 || printf == 0) {
    Log(NUVHCI_LOG_ERROR, "LaunchVHC", "refused: zero routine address");
    return kIOReturnBadArgument;
  }
  // The daemon passes unslid addresses, and printf, whose running address is known, gives the
  // difference. If it runs at 0x12503400 and the daemon names 0x10003400, the slide is 0x2500000
  // and a routine given as 0x10010000 lies at 0x12510000. Unsigned wraparound cancels out in the
  // additions below.
  const uint64_t slide = KernelImage::RunningAddress(KernelImage::kPrintf) - printf;
  if (slide % KernelImage::kPageBytes != 0) {
    Log(NUVHCI_LOG_ERROR, "LaunchVHC", "refused: slide 0x%llx is not page aligned",
        static_cast<unsigned long long>(slide));
    return kIOReturnBadArgument;
  }
  const uint64_t threadStartRunning = threadStart + slide;
  const uint64_t physAccessRunning = physAccess + slide;
  const auto [textFirst, textEnd] = KernelImage::TextRange();
  for (uint64_t routine : {threadStartRunning, physAccessRunning}) {
    // The end is exclusive: a routine exactly at textEnd is refused.
    if (routine < textFirst || routine >= textEnd) {
      Log(NUVHCI_LOG_ERROR, "LaunchVHC", "refused: routine 0x%llx is outside the kernel text",
          static_cast<unsigned long long>(routine));
      return kIOReturnBadArgument;
    }
  }
  // Written only after both have passed, so a refused call leaves the earlier pair in place.
  threadStart_.store(threadStartRunning);
  physAccess_.store(physAccessRunning);

  // Reserve the lowest free number, create the controller outside the
  // lock (it asks the root for the interrupt controller), then store it.
  unsigned number = kMaxVHCs;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (unsigned i = 0; i < kMaxVHCs; ++i) {
      // A number is free only if it is neither in use nor reserved by a launch on another thread.
      // With 0 in the table and 1 reserved, this call takes 2.
      if (!vhcs_[i] && !reserved_[i]) {
        number = i;
        reserved_[i] = true;
        break;
      }
    }
  }
  // kMaxVHCs is never a valid index, so it still stands for "none found".
  if (number == kMaxVHCs) {
    Log(NUVHCI_LOG_ERROR, "LaunchVHC", "too much VHCs");
    return kIOReturnNoResources;
  }
  OSPtr<NuvolinkVHC> vhc = OSPtr<NuvolinkVHC>::adopt(NuvolinkVHC::Create(number, kRootPorts));
  OSPtr<IOService> bridge;
  bool clientGone = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Giving up the reservation and filling the slot happen under one lock, so no other launch can
    // take the number in between. On failure the number is simply free again.
    reserved_[number] = false;
    // The client may have closed since its call came in: its detach found
    // no controller of its own then, and none may stay behind it now.
    clientGone = std::find(attached_.begin(), attached_.end(), client) == attached_.end();
    if (vhc && !clientGone) {
      vhcs_[number] = vhc;
      owners_[number] = client;
    }
    bridge = bridge_;
  }
  // Tested before clientGone, whose branch calls into the controller.
  if (!vhc) {
    Log(NUVHCI_LOG_ERROR, "LaunchVHC", "failed to create VHC");
    return kIOReturnNoResources;
  }
  if (clientGone) {
    Log(NUVHCI_LOG_ERROR, "LaunchVHC", "refused: the client has gone");
    vhc->Disconnect();
    return kIOReturnNotAttached;
  }
  if (!vhc->Launch(client, bridge.get())) {
    Log(NUVHCI_LOG_ERROR, "LaunchVHC", "failed to launch VHC");
    {
      std::lock_guard<std::mutex> lock(lock_);
      // The client may have detached during Launch, and the slot may since hold another
      // controller; only this one's entry is cleared.
      if (vhcs_[number] == vhc) {
        vhcs_[number].reset();
        owners_[number] = nullptr;
      }
    }
    // detachFromChild may have disconnected this controller already, so Disconnect has to tolerate
    // a second call.
    vhc->Disconnect();
    return kIOReturnNoResources;
  }
  return kIOReturnSuccess;
}

OSPtr<NuvolinkVHC> NuvolinkRoot::VHCBySpace(uint32_t space) {
  // Leaves out the register bits 0-7 and the flags above bit 23: 0x80001840 becomes 0x1800, which
  // is device 3, function 0.
  constexpr uint32_t kBusDeviceFunction = 0x00FFFF00;  // bits 8-23
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const OSPtr<NuvolinkVHC>& vhc : vhcs_) {
      if (vhc && (vhc->GetDeviceNumber() & kBusDeviceFunction) == (space & kBusDeviceFunction)) return vhc;
    }
  }
  Log(NUVHCI_LOG_ERROR, "VHCBySpace", "did not found some VHC");
  return nullptr;
}

OSPtr<NuvolinkVHC> NuvolinkRoot::VHCByNumber(unsigned number) {
  // Checked before indexing; an unused number within range also gives null.
  if (number >= kMaxVHCs) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  return vhcs_[number];
}

OSPtr<NuvolinkVHC> NuvolinkRoot::VHCOfClient(NuvolinkUserClient* client) {
  if (client == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  for (unsigned i = 0; i < kMaxVHCs; ++i) {
    // owners_ finds a controller whose launch is still under way, before it need know its client.
    // If the client has several, the lowest number is returned.
    if (vhcs_[i] && (owners_[i] == client || vhcs_[i]->GetUserClient().get() == client)) return vhcs_[i];
  }
  return nullptr;
}

bool NuvolinkRoot::IsLocationClaimed(uint32_t location, int* pid) {
  OSPtr<NuvolinkProxy> proxy = GetProxy();
  // Without a live proxy the location counts as unclaimed, and pid is not written.
  if (!proxy || proxy->isInactive()) return false;
  return proxy->IsLocationClaimed(location, pid);
}

}  // namespace nuvolink
