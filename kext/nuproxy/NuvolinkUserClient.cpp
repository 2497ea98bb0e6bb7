// The user client's life cycle, its queues, notification ports and memory,
// and the external-method table. Claims: NuvolinkUserClientClaim.cpp;
// requests to the daemon: NuvolinkUserClientRequests.cpp.
#include "kext/nuproxy/NuvolinkUserClient.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

// Connects one user task to the driver: it holds the shared queues, routes external calls to their
// bodies and ends the connection. A call enters through externalMethod, which checks state,
// selector and client type, then reaches a static handler that recovers the client object and
// calls the member doing the work. Transfer answers and device operations go on to the host
// controller, but only if this client launched it. Closing first marks the client as closing, so
// that sleeping senders give up, then releases claims and terminates; stop and free finish the
// cleanup. Separate locks guard the controller pointer, the closing flag, launches and device
// changes.
NuvolinkUserClient* Client(OSObject* target) { return OSDynamicCast<NuvolinkUserClient>(target); }

}  // namespace

// Selector: function, scalar inputs, structure input bytes, scalar outputs,
// structure output bytes; the base checks the counts and sizes.
const IOExternalMethodDispatch NuvolinkUserClient::sMethods[NUVHCI_SEL_COUNT] = {
    {&NuvolinkUserClient::sReadResponse, 0, kResponseBytes, 0, 0},              // 0 NUVHCI_SEL_USBCMD
    {&NuvolinkUserClient::sAttachDevice, 0, sizeof(nuvhci_attach_request), 0,  // 1
     sizeof(nuvhci_attach_response)},
    {&NuvolinkUserClient::sDetachDevice, 0, sizeof(nuvhci_detach_request), 0, 0},  // 2 NUVHCI_SEL_DETACH
    {&NuvolinkUserClient::sShareDevice, 0, sizeof(nuvhci_share_request), 0, 0},    // 3 NUVHCI_SEL_SHARE
    {&NuvolinkUserClient::sUnshareDevice, 0, sizeof(nuvhci_unshare_request), 0, 0},// 4 NUVHCI_SEL_UNSHARE
    {&NuvolinkUserClient::sResetDevice, 0, sizeof(nuvhci_reset_request), 0, 0},    // 5
    {&NuvolinkUserClient::sReadResponse, 0, kIsocResponseBytes, 0, 0},           // 6
    {&NuvolinkUserClient::sGetLogLevel, 0, 0, 1, 0},                              // 7
    {&NuvolinkUserClient::sSetLogLevel, 1, 0, 0, 0},                              // 8
    {&NuvolinkUserClient::sLaunchVHC, 0, sizeof(nuvhci_launch_request), 0, 0},     // 9 NUVHCI_SEL_LAUNCH_VHC
};

void NuvolinkUserClient::Log(int level, const char* function, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NuvolinkProxy::VLogIfEnabled(level, function, kClassName, format, arguments);
  va_end(arguments);
}

// Fills in the identity fields, then allocates the wait lock and the queues the client type needs.
// A false return can leave some of these allocated; free() copes with that, since it resets the
// queue pointers and checks the lock for null.
bool NuvolinkUserClient::initWithTask(task_t owningTask, void* securityToken, uint32_t type,
                                      OSDictionary* properties) {
  type_ = type;
  task_ = owningTask;
  // The kernel itself, or a missing task, is recorded as pid 0.
  pid_ = (owningTask == nullptr || owningTask == kernel_task) ? 0 : owningTask->pid;
  // Privilege is sampled once, here at the open. Later checks such as the one in sSetLogLevel use
  // this stored answer and do not ask about the task again.
  privileged_ = owningTask != nullptr &&
                clientHasPrivilege(owningTask, kIOClientPrivilegeAdministrator) == kIOReturnSuccess;
  if (!super::initWithTask(owningTask, securityToken, type, properties)) return false;
  waitLock_ = IOLockAlloc();
  if (waitLock_ == nullptr) return false;
  // The cast through uint32_t keeps a negative pid from being sign-extended: -1 becomes 0xFFFFFFFF
  // instead of 64 one bits.
  setProperty(kPidKey, static_cast<unsigned long long>(static_cast<uint32_t>(pid_)), 32);
  for (uint32_t queueType = NUVHCI_QUEUE_REQUESTS; queueType <= NUVHCI_QUEUE_LOGS; ++queueType) {
    // A logger only ever receives log records: it gets the logs queue alone
    // (each queue is a megabyte).
    if (type_ == NUVHCI_CLIENT_LOGGER && queueType != NUVHCI_QUEUE_LOGS) continue;
    // The queue type is also the index into queues_, so a logger's other slots stay null and
    // GetQueue returns null for them.
    queues_[queueType] =
        OSPtr<IOSharedDataQueue>::adopt(IOSharedDataQueue::withEntries(kQueueEntries, kQueueEntryBytes));
    if (!queues_[queueType]) return false;
  }
  setName(kClassName);
  return true;
}

IOReturn NuvolinkUserClient::clientClose() {
  // A close ends every wait of the client at once: a sender waiting for
  // room on the requests queue gives up instead of holding the close.
  EndWaits();
  // A client that is already inactive has its claims released by stop(), so nothing is left to do
  // here.
  if (!isInactive()) {
    ReleaseLocations();
    terminate();
  }
  return kIOReturnSuccess;
}

// Termination can also start without clientClose, for instance from the provider's side, so the
// waits are ended here too. After a close this is a second call, which merely sets the same flag
// again.
bool NuvolinkUserClient::terminate(IOOptionBits options) {
  EndWaits();
  return super::terminate(options);
}

// Sets the flag and wakes the sleepers under the same lock that WaitUnlessClosing holds while it
// tests the flag. A sender therefore cannot test the flag, miss the wakeup and then sleep on.
// Nothing sets closing_ back to false, so later waits return at once.
void NuvolinkUserClient::EndWaits() {
  if (waitLock_ == nullptr) return;
  IOLockLock(waitLock_);
  closing_ = true;
  // The event is the address of closing_, the same one the sleepers use; false wakes all of them,
  // not just one.
  IOLockWakeup(waitLock_, &closing_, false);
  IOLockUnlock(waitLock_);
}

// Sleeps for the retry delay of EnqueueRequest. True means the time ran out with the client still
// open, so another try makes sense; false means stop trying.
bool NuvolinkUserClient::WaitUnlessClosing(uint32_t ms) {
  if (waitLock_ == nullptr) return false;
  uint64_t deadline = 0;
  // The deadline is an absolute time computed once, so a wakeup without a close goes back to sleep
  // for the remainder only, not for another full `ms`.
  clock_interval_to_deadline(ms, kMillisecondScale, &deadline);
  IOLockLock(waitLock_);
  // Woken early only by a close: the deadline is the retry's.
  while (!closing_ && IOLockSleepDeadline(waitLock_, &closing_, deadline, THREAD_ABORTSAFE) != THREAD_TIMED_OUT) {
  }
  // Read before the unlock, so the answer matches the state seen under the lock.
  const bool open = !closing_;
  IOLockUnlock(waitLock_);
  return open;
}

// Releasing again after clientClose does no harm: ReleaseLocations removes the claims property, so
// a second call finds no set and resets no device.
void NuvolinkUserClient::stop(IOService* provider) {
  // A client that ends without its daemon's close (the proxy went away
  // beneath it) still gives back what it claimed.
  ReleaseLocations();
  super::stop(provider);
}

void NuvolinkUserClient::free() {
  for (OSPtr<IOSharedDataQueue>& queue : queues_) queue.reset();
  if (waitLock_ != nullptr) IOLockFree(std::exchange(waitLock_, nullptr));
  {
    // The inner scope drops the lock before super::free(), which ends the object the mutex belongs
    // to.
    std::lock_guard<std::mutex> lock(controllerLock_);
    controller_.reset();
  }
  super::free();
}

// Null has two meanings: a type past the last queue, or a queue this client type was not given.
// Callers that must tell them apart check the type first.
OSPtr<IOSharedDataQueue> NuvolinkUserClient::GetQueue(uint32_t type) {
  if (type > NUVHCI_QUEUE_LOGS) return nullptr;
  return queues_[type];
}

IOReturn NuvolinkUserClient::registerNotificationPort(mach_port_t port, uint32_t type, uint64_t /*refCon*/) {
  // Ports are accepted for the two queues the driver fills and the daemon reads. The responses
  // queue runs the other way and is read here inside ReadResponse, so it needs no port.
  if (type != NUVHCI_QUEUE_REQUESTS && type != NUVHCI_QUEUE_LOGS) return kIOReturnBadArgument;
  OSPtr<IOSharedDataQueue> queue = GetQueue(type);
  if (!queue) return kIOReturnNoMemory;
  queue->setNotificationPort(port);
  return kIOReturnSuccess;
}

IOReturn NuvolinkUserClient::clientMemoryForType(uint32_t type, IOOptionBits* /*options*/,
                                                 IOMemoryDescriptor** memory) {
  // The range check comes before GetQueue so that an unknown type gives a bad argument, while a
  // known type without a queue, such as a logger's requests queue, gives no memory.
  if (type > NUVHCI_QUEUE_LOGS) return kIOReturnBadArgument;
  if (memory == nullptr) return kIOReturnBadArgument;
  OSPtr<IOSharedDataQueue> queue = GetQueue(type);
  if (!queue) return kIOReturnNoMemory;
  IOMemoryDescriptor* descriptor = queue->getMemoryDescriptor();
  if (descriptor == nullptr) return kIOReturnNoMemory;
  *memory = descriptor;  // retained for the caller
  return kIOReturnSuccess;
}

// Gates each call before the base class checks its counts and sizes and runs the handler. The
// dispatch entry passed in by the caller is ignored; only sMethods decides what runs.
IOReturn NuvolinkUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                            IOExternalMethodDispatch* /*dispatch*/, OSObject* target,
                                            void* reference) {
  if (isInactive()) return kIOReturnOffline;
  // This must stay ahead of the table look-up below, which indexes sMethods with the selector.
  if (selector >= NUVHCI_SEL_COUNT) return kIOReturnUnsupported;
  // Transfers, device operations, claims and controller launches belong to
  // the controller client; a logger client only reads and sets the level.
  if (type_ != NUVHCI_CLIENT_CONTROLLER && selector != NUVHCI_SEL_GET_LOG_LEVEL &&
      selector != NUVHCI_SEL_SET_LOG_LEVEL) {
    return kIOReturnNotPrivileged;
  }
  // A local copy, because the table is const and the base takes a pointer to a modifiable entry.
  IOExternalMethodDispatch entry = sMethods[selector];
  return super::externalMethod(selector, arguments, &entry, target != nullptr ? target : this, reference);
}

// `held` is declared before the lock and so is destroyed after it. The swap leaves the previous
// controller in `held`, and its reference is dropped with controllerLock_ already released, so a
// controller torn down by that release may call back into this client.
void NuvolinkUserClient::SetHostController(NuvolinkVHC* controller) {
  OSPtr<NuvolinkVHC> held = OSPtr<NuvolinkVHC>::retain(controller);
  std::lock_guard<std::mutex> lock(controllerLock_);
  controller_.swap(held);
}

// The copy returned has its own reference, so the controller stays alive for the caller even if
// SetHostController replaces it meanwhile.
OSPtr<NuvolinkVHC> NuvolinkUserClient::GetHostController() {
  std::lock_guard<std::mutex> lock(controllerLock_);
  return controller_;
}

// Compares the client recorded in the controller with this one, so a client that holds a
// controller launched by another gets null. ReadResponse, AttachDevice and DetachDevice all go
// through this check.
OSPtr<NuvolinkVHC> NuvolinkUserClient::OwnHostController() {
  OSPtr<NuvolinkVHC> controller = GetHostController();
  if (!controller) return nullptr;
  OSPtr<NuvolinkUserClient> launcher = controller->GetUserClient();
  if (launcher.get() != this) return nullptr;
  return controller;
}

// ---- external methods ----

IOReturn NuvolinkUserClient::ReadResponse(const nuvhci_response* response, uint32_t size) {
  // Only the two record forms are accepted, which also fixes how many bytes the copy below reads.
  // The size alone tells an isochronous answer from a plain one.
  if (size != kIsocResponseBytes && size != kResponseBytes) return kIOReturnError;
  if (response == nullptr) return kIOReturnBadArgument;
  // The record is the caller's memory: it is read once, into this copy.
  nuvhci_response copy{};
  std::memcpy(&copy, response, size);
  response = &copy;
  const bool isoc = size == kIsocResponseBytes;
  const nuvhci_iso_frame_response* frames = isoc ? response->frames : nullptr;
  // The count comes from the daemon: never more records than the form holds.
  const uint32_t frameCount = isoc ? std::min(response->frameCount, kMaxIsocFrames) : 0;
  OSPtr<NuvolinkVHC> controller = OwnHostController();

  // Without a payload the responses queue is not touched: an entry at its head belongs to another
  // answer. The call succeeds even when there is no controller to tell.
  if (response->payloadLength == 0) {
    if (controller) controller->OnTransferComplete(response->context, response->status, nullptr, 0, frames, frameCount);
    return kIOReturnSuccess;
  }

  OSPtr<IOSharedDataQueue> queue = GetQueue(NUVHCI_QUEUE_RESPONSES);
  if (!queue) return kIOReturnNoMemory;
  IOReturn result = kIOReturnSuccess;
  // The daemon may rewrite the entry's size word at any time: the size read
  // once and checked by the queue is the only one used.
  uint32_t entrySize = 0;
  // The entry stays in the queue while it is used. For an announced payload of 512 bytes, a head
  // entry of 512 completes the transfer, while one of 500 is reported as a bad argument and then
  // removed.
  IODataQueueEntry* entry = queue->peek(&entrySize);
  if (isInactive()) {
    result = kIOReturnOffline;
  } else if (!controller) {
    result = kIOReturnError;
  } else if (entry == nullptr || entrySize != response->payloadLength) {
    // The payload entry must be there and hold exactly the announced bytes.
    Log(NUVHCI_LOG_ERROR, "ReadResponse", "payload of %u bytes expected, %s", response->payloadLength,
        entry == nullptr ? "none queued" : "another size queued");
    result = kIOReturnBadArgument;
  } else {
    // The controller reads the data straight from the shared queue, so the entry may be removed
    // only after this call returns; removing it first would let the daemon write over it.
    controller->OnTransferComplete(response->context, response->status, entry->data, entrySize, frames, frameCount);
  }
  // The head entry belonged to this call, whatever came of it.
  if (entry != nullptr) {
    uint32_t removed = 0;
    // Removing a mismatched entry as well keeps it from being taken for the payload of the next
    // answer. With no entry at the peek nothing is removed, so one that arrives later stays.
    queue->dequeue(nullptr, &removed);
  }
  return result;
}

IOReturn NuvolinkUserClient::AttachDevice(const nuvhci_attach_request* request, nuvhci_attach_response* response,
                                          uint32_t inSize, uint32_t* outSize) {
  OSPtr<NuvolinkVHC> controller = OwnHostController();
  if (!controller) return kIOReturnNoDevice;
  // The published devices follow the controller's ports in the same order.
  std::lock_guard<std::mutex> lock(devicesLock_);
  IOReturn result = controller->AttachDevice(request, response, inSize, outSize);
  // Only a successful attach is published, since only then does the response carry a location to
  // store.
  if (result == kIOReturnSuccess && request != nullptr && response != nullptr) {
    PublishVirtualDevice(request->deviceId, response->locationId, true);
  }
  return result;
}

IOReturn NuvolinkUserClient::DetachDevice(const nuvhci_detach_request* request, uint32_t inSize) {
  OSPtr<NuvolinkVHC> controller = OwnHostController();
  if (!controller) return kIOReturnNoDevice;
  std::lock_guard<std::mutex> lock(devicesLock_);
  IOReturn result = controller->DetachDevice(request, inSize);
  // The entry goes whatever the controller answered, as long as the request is large enough to
  // hold a device id.
  if (request != nullptr && inSize >= sizeof(nuvhci_detach_request)) {
    PublishVirtualDevice(request->deviceId, 0, false);
  }
  return result;
}

// Copies the dictionary, edits the copy and stores it whole, so a reader of the property never
// sees it half changed. If an allocation fails, the property stays as it was. devicesLock_ keeps
// two updates from starting from the same old copy and losing one change.
void NuvolinkUserClient::PublishVirtualDevice(uint64_t deviceId, uint32_t location, bool attached) {
  char key[24];
  // A 64-bit id needs at most 16 hexadecimal digits and a terminator, which fits the 24 bytes.
  // Device 0x1A2B gets the key "1a2b", without prefix or padding; attach and detach must build it
  // alike.
  std::snprintf(key, sizeof(key), "%" PRIx64, deviceId);
  OSPtr<OSObject> current = OSPtr<OSObject>::adopt(copyProperty(kVirtualDevicesKey));
  OSDictionary* currentDevices = OSDynamicCast<OSDictionary>(current.get());
  OSPtr<OSDictionary> devices = OSPtr<OSDictionary>::adopt(
      currentDevices != nullptr ? OSDictionary::withDictionary(currentDevices, currentDevices->getCount() + 1)
                                : OSDictionary::withCapacity(1));
  if (!devices) return;
  if (attached) {
    OSPtr<OSNumber> number = OSPtr<OSNumber>::adopt(OSNumber::withNumber(location, 32));
    if (!number) return;
    devices->setObject(key, number.get());
  } else {
    devices->removeObject(key);
  }
  setProperty(kVirtualDevicesKey, devices.get());
}

IOReturn NuvolinkUserClient::sReadResponse(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  NuvolinkUserClient* client = Client(target);
  if (client == nullptr || arguments == nullptr) return kIOReturnBadArgument;
  return client->ReadResponse(static_cast<const nuvhci_response*>(arguments->structureInput),
                              arguments->structureInputSize);
}

IOReturn NuvolinkUserClient::sAttachDevice(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  NuvolinkUserClient* client = Client(target);
  // A null input or output structure is not refused here but passed on to the controller;
  // AttachDevice itself checks both before it publishes.
  if (client == nullptr || arguments == nullptr) return kIOReturnBadArgument;
  return client->AttachDevice(static_cast<const nuvhci_attach_request*>(arguments->structureInput),
                              static_cast<nuvhci_attach_response*>(arguments->structureOutput),
                              arguments->structureInputSize, &arguments->structureOutputSize);
}

IOReturn NuvolinkUserClient::sDetachDevice(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  NuvolinkUserClient* client = Client(target);
  if (client == nullptr || arguments == nullptr) return kIOReturnBadArgument;
  return client->DetachDevice(static_cast<const nuvhci_detach_request*>(arguments->structureInput),
                              arguments->structureInputSize);
}

// Claims are kept by the client and the root service, so sharing, unsharing and resetting work
// before any controller has been launched.
IOReturn NuvolinkUserClient::sShareDevice(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  NuvolinkUserClient* client = Client(target);
  if (client == nullptr || arguments == nullptr || arguments->structureInput == nullptr) return kIOReturnBadArgument;
  return client->ShareDevice(static_cast<const nuvhci_share_request*>(arguments->structureInput));
}

IOReturn NuvolinkUserClient::sUnshareDevice(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  NuvolinkUserClient* client = Client(target);
  if (client == nullptr || arguments == nullptr || arguments->structureInput == nullptr) return kIOReturnBadArgument;
  return client->UnshareDevice(static_cast<const nuvhci_unshare_request*>(arguments->structureInput));
}

IOReturn NuvolinkUserClient::sResetDevice(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  NuvolinkUserClient* client = Client(target);
  if (client == nullptr || arguments == nullptr || arguments->structureInput == nullptr) return kIOReturnBadArgument;
  return client->ResetDevice(static_cast<const nuvhci_reset_request*>(arguments->structureInput));
}

// Needs neither the target nor any privilege, because the level belongs to the one shared proxy
// and not to a client.
IOReturn NuvolinkUserClient::sGetLogLevel(OSObject*, void*, IOExternalMethodArguments* arguments) {
  OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
  if (arguments == nullptr || arguments->scalarOutputCount != 1 || arguments->scalarOutput == nullptr || !proxy) {
    return kIOReturnBadArgument;
  }
  if (proxy->isInactive()) return kIOReturnNoDevice;
  arguments->scalarOutput[0] = proxy->GetLogLevel();
  return kIOReturnSuccess;
}

IOReturn NuvolinkUserClient::sSetLogLevel(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  if (arguments == nullptr) return kIOReturnNoMemory;
  if (arguments->scalarInputCount != 1 || arguments->scalarInput == nullptr) return kIOReturnNoResources;
  // The level decides what every logger receives: only root sets it.
  NuvolinkUserClient* client = Client(target);
  // The refusal comes before the proxy is looked up, so an unprivileged caller gets the same
  // answer whether or not a proxy is running.
  if (client == nullptr || !client->IsPrivileged()) {
    NuvolinkProxy::LogIfEnabled(NUVHCI_LOG_ERROR, "SetLogLevel", kClassName, "refused to unprivileged pid %d",
                                client != nullptr ? client->GetPID() : -1);
    return kIOReturnNotPrivileged;
  }
  OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
  if (!proxy) return kIOReturnUnsupported;
  if (proxy->isInactive()) return kIOReturnNoDevice;
  proxy->SetLogLevel(static_cast<uint32_t>(arguments->scalarInput[0]));
  return kIOReturnSuccess;
}

// Finds the root service through the shared proxy and has it start a controller for this client.
IOReturn NuvolinkUserClient::sLaunchVHC(OSObject* target, void*, IOExternalMethodArguments* arguments) {
  NuvolinkUserClient* client = Client(target);
  if (client == nullptr || arguments == nullptr || arguments->structureInput == nullptr) return kIOReturnNoMemory;
  OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
  if (!proxy) return kIOReturnUnsupported;
  if (proxy->isInactive()) return kIOReturnNoDevice;
  OSPtr<NuvolinkRoot> root = proxy->GetRoot();
  if (!root) return kIOReturnNoDevice;
  nuvhci_launch_request request{};
  std::memcpy(&request, arguments->structureInput, sizeof(request));
  // One controller per client: another launch would add another controller
  // with its own tick.
  std::lock_guard<std::mutex> lock(client->launchLock_);
  if (OSPtr<NuvolinkVHC> running = root->VHCOfClient(client)) {
    client->Log(NUVHCI_LOG_ERROR, "LaunchVHC", "refused: VHC#%X already runs for pid %d", running->GetNumber(),
                client->GetPID());
    return kIOReturnBusy;
  }
  return root->LaunchVHC(client, request.threadStart, request.physAccess, request.printf);
}

}  // namespace nuvolink
