#include "kext/nuproxy/NuvolinkProxy.h"

#include <cstdio>

#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "platform/kernel/IOUserClient.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

constexpr size_t kLogLineBytes = 128;  // the formatted message, with its terminating zero

std::mutex& SharedLock() {
  static std::mutex lock;
  return lock;
}
NuvolinkProxy*& SharedProxy() {
  static NuvolinkProxy* proxy = nullptr;
  return proxy;
}

}  // namespace

OSPtr<NuvolinkProxy> NuvolinkProxy::GetShared() {
  std::lock_guard<std::mutex> lock(SharedLock());
  return OSPtr<NuvolinkProxy>::retain(SharedProxy());
}

void NuvolinkProxy::LogIfEnabled(int level, const char* function, const char* className, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VLogIfEnabled(level, function, className, format, arguments);
  va_end(arguments);
}

void NuvolinkProxy::VLogIfEnabled(int level, const char* function, const char* className, const char* format,
                                  va_list arguments) {
  OSPtr<NuvolinkProxy> proxy = GetShared();
  if (!proxy || proxy->isInactive() || proxy->GetLogLevel() < static_cast<uint32_t>(level)) return;
  proxy->VLog(level, function, className, format, arguments);
}

bool NuvolinkProxy::init(OSDictionary* properties) {
  const Timings timings = CurrentTimings();
  {
    OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(serviceMatching(NuvolinkRoot::kClassName));
    OSPtr<IOService> found = OSPtr<IOService>::adopt(waitForMatchingService(matching.get(), timings.matchWaitNs));
    if (NuvolinkRoot* root = OSDynamicCast<NuvolinkRoot>(found.get())) {
      std::lock_guard<std::mutex> lock(rootLock_);
      root_ = OSPtr<NuvolinkRoot>::retain(root);
    }
  }
  {
    OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(serviceMatching(NuvolinkRoot::kClassName));
    rootPublished_ = addMatchingNotification(gIOPublishNotification, matching.get(), &OnRootPublishedNotification, this);
    rootTerminated_ =
        addMatchingNotification(gIOTerminatedNotification, matching.get(), &OnRootTerminatedNotification, this);
  }
  if (!super::init(properties)) return false;
  if (getProperty(kIOUserClientClassKey) == nullptr) setProperty(kIOUserClientClassKey, NuvolinkUserClient::kClassName);
  logLevel_.store(0);
  {
    std::lock_guard<std::mutex> lock(loggerLock_);
    for (NuvolinkUserClient*& slot : loggers_) slot = nullptr;
  }
  std::lock_guard<std::mutex> lock(SharedLock());
  SharedProxy() = this;
  return true;
}

bool NuvolinkProxy::start(IOService* provider) {
  if (!super::start(provider)) return false;
  setName(kClassName);
  registerService();
  return true;
}

bool NuvolinkProxy::terminate(IOOptionBits options) { return super::terminate(options); }

void NuvolinkProxy::stop(IOService* provider) {
  super::stop(provider);
  // A stopped proxy is no one's partner any more: the root goes now, not
  // when a notification says so (the root holds this proxy as well).
  {
    std::lock_guard<std::mutex> lock(SharedLock());
    if (SharedProxy() == this) SharedProxy() = nullptr;
  }
  if (IONotifier* notifier = std::exchange(rootPublished_, nullptr)) notifier->remove();
  if (IONotifier* notifier = std::exchange(rootTerminated_, nullptr)) notifier->remove();
  OSPtr<NuvolinkRoot> released;
  std::lock_guard<std::mutex> lock(rootLock_);
  released.swap(root_);
}

void NuvolinkProxy::free() {
  {
    std::lock_guard<std::mutex> lock(SharedLock());
    if (SharedProxy() == this) SharedProxy() = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(loggerLock_);
    for (NuvolinkUserClient*& slot : loggers_) OSSafeReleaseNULL(slot);
  }
  if (IONotifier* notifier = std::exchange(rootPublished_, nullptr)) notifier->remove();
  if (IONotifier* notifier = std::exchange(rootTerminated_, nullptr)) notifier->remove();
  {
    std::lock_guard<std::mutex> lock(rootLock_);
    root_.reset();
  }
  super::free();
}

unsigned NuvolinkProxy::LoggerCount() {
  std::lock_guard<std::mutex> lock(loggerLock_);
  unsigned count = 0;
  for (NuvolinkUserClient* slot : loggers_) count += slot != nullptr ? 1 : 0;
  return count;
}

OSPtr<NuvolinkRoot> NuvolinkProxy::GetRoot() {
  std::lock_guard<std::mutex> lock(rootLock_);
  return root_;
}

bool NuvolinkProxy::OnRootPublishedNotification(void* target, void*, IOService* service, IONotifier*) {
  auto* proxy = static_cast<NuvolinkProxy*>(target);
  NuvolinkRoot* root = OSDynamicCast<NuvolinkRoot>(service);
  if (root == nullptr) return true;
  {
    std::lock_guard<std::mutex> lock(proxy->rootLock_);
    if (proxy->root_) return true;
    proxy->root_ = OSPtr<NuvolinkRoot>::retain(root);
  }
  LogIfEnabled(NUVHCI_LOG_ERROR, "OnRootPublishedNotification", kClassName, "root attached");
  return true;
}

bool NuvolinkProxy::OnRootTerminatedNotification(void* target, void*, IOService* service, IONotifier*) {
  auto* proxy = static_cast<NuvolinkProxy*>(target);
  OSPtr<NuvolinkRoot> released;
  {
    std::lock_guard<std::mutex> lock(proxy->rootLock_);
    if (proxy->root_.get() != service) return true;
    released.swap(proxy->root_);
  }
  LogIfEnabled(NUVHCI_LOG_ERROR, "OnRootTerminatedNotification", kClassName, "root detached");
  return true;
}

IOReturn NuvolinkProxy::newUserClient(task_t owningTask, void* securityID, uint32_t type, OSDictionary* properties,
                                      IOUserClient** handler) {
  if (handler == nullptr) return kIOReturnBadArgument;
  *handler = nullptr;
  // A controller client moves devices and launches controllers: only an
  // administrator may open one.
  if (type == NUVHCI_CLIENT_CONTROLLER &&
      IOUserClient::clientHasPrivilege(owningTask, kIOClientPrivilegeAdministrator) != kIOReturnSuccess) {
    LogIfEnabled(NUVHCI_LOG_ERROR, "newUserClient", kClassName, "controller client refused to pid %d",
                 owningTask != nullptr ? owningTask->pid : -1);
    return kIOReturnNotPrivileged;
  }
  OSPtr<NuvolinkRoot> root = GetRoot();
  if (!root) return kIOReturnNoDevice;

  IOUserClient* made = nullptr;
  IOReturn result = super::newUserClient(owningTask, securityID, type, properties, &made);
  if (result != kIOReturnSuccess || made == nullptr) {
    LogIfEnabled(NUVHCI_LOG_ERROR, "newUserClient", kClassName, "failed to create user client object");
    if (made != nullptr) made->release();
    return result != kIOReturnSuccess ? result : kIOReturnError;
  }
  NuvolinkUserClient* client = OSDynamicCast<NuvolinkUserClient>(made);
  if (client == nullptr) {
    LogIfEnabled(NUVHCI_LOG_ERROR, "newUserClient", kClassName, "wrong type of user client");
    result = kIOReturnError;
  } else if (type == NUVHCI_CLIENT_CONTROLLER) {
    result = root->newUserClient(client);
  }
  if (result != kIOReturnSuccess) {
    // Not handed out: it leaves the registry and goes.
    made->terminate();
    made->detachAll(nullptr);
    made->release();
    return result;
  }
  *handler = made;
  return kIOReturnSuccess;
}

bool NuvolinkProxy::attachToChild(IORegistryEntry* child, const IORegistryPlane* plane) {
  NuvolinkUserClient* client = OSDynamicCast<NuvolinkUserClient>(child);
  if (client == nullptr) return false;
  if (!super::attachToChild(child, plane)) return false;
  if (plane != gIOServicePlane) return true;
  bool accepted = false;
  switch (client->GetClientType()) {
    case NUVHCI_CLIENT_CONTROLLER: {
      OSPtr<NuvolinkRoot> root = GetRoot();
      accepted = root && root->attachToChild(client);
      break;
    }
    case NUVHCI_CLIENT_LOGGER: {
      bool reserved = false;  // refused: the free slots left are root's
      {
        std::lock_guard<std::mutex> lock(loggerLock_);
        unsigned unprivileged = 0;
        for (NuvolinkUserClient*& slot : loggers_) {
          if (slot == client) accepted = true;
          if (slot != nullptr && !slot->IsPrivileged()) ++unprivileged;
        }
        reserved = !accepted && !client->IsPrivileged() && unprivileged >= kLoggerSlots - kRootLoggerSlots;
        for (NuvolinkUserClient*& slot : loggers_) {
          if (accepted || reserved) break;
          if (slot == nullptr) {
            client->retain();
            slot = client;
            accepted = true;
          }
        }
      }
      if (reserved) {
        LogIfEnabled(NUVHCI_LOG_ERROR, "attachToChild", kClassName, "logger refused to pid %d: slots left are root's",
                     client->GetPID());
      }
      break;
    }
    default:
      break;
  }
  if (!accepted) super::detachFromChild(child, plane);
  return accepted;
}

void NuvolinkProxy::detachFromChild(IORegistryEntry* child, const IORegistryPlane* plane) {
  NuvolinkUserClient* client = OSDynamicCast<NuvolinkUserClient>(child);
  if (client != nullptr && plane == gIOServicePlane && isChild(child, plane)) {
    switch (client->GetClientType()) {
      case NUVHCI_CLIENT_CONTROLLER:
        if (OSPtr<NuvolinkRoot> root = GetRoot()) root->detachFromChild(client);
        break;
      case NUVHCI_CLIENT_LOGGER: {
        NuvolinkUserClient* released = nullptr;
        {
          std::lock_guard<std::mutex> lock(loggerLock_);
          for (NuvolinkUserClient*& slot : loggers_) {
            if (slot == client) {
              released = slot;
              slot = nullptr;
              break;
            }
          }
        }
        if (released != nullptr) released->release();
        break;
      }
      default:
        break;
    }
  }
  super::detachFromChild(child, plane);
}

IOReturn NuvolinkProxy::setProperties(OSObject* properties) {
  if (OSPtr<NuvolinkRoot> root = GetRoot()) root->setProperties(properties);
  return kIOReturnSuccess;
}

void NuvolinkProxy::Log(int level, const char* function, const char* className, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VLog(level, function, className, format, arguments);
  va_end(arguments);
}

void NuvolinkProxy::VLog(int level, const char* function, const char* className, const char* format,
                         va_list arguments) {
  char text[kLogLineBytes];
  std::vsnprintf(text, sizeof(text), format, arguments);
  std::lock_guard<std::mutex> lock(loggerLock_);
  for (NuvolinkUserClient* slot : loggers_) {
    if (slot != nullptr) slot->SendLogMessage(level, function, className, text);
  }
}

bool NuvolinkProxy::IsLocationClaimed(uint32_t location, int* pid) {
  for (const OSPtr<IORegistryEntry>& child : getChildren(gIOServicePlane)) {
    NuvolinkUserClient* client = OSDynamicCast<NuvolinkUserClient>(child.get());
    if (client == nullptr || !client->IsLocationClaimed(location)) continue;
    if (pid != nullptr) *pid = client->GetPID();
    return true;
  }
  return false;
}

}  // namespace nuvolink
