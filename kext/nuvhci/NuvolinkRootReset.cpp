// Resets of local USB devices at the daemon's request. Each reset runs on a
// kernel thread call of its own, so the daemon's thread that asked returns
// as soon as the call has started; resets run concurrently.
#include <condition_variable>
#include <mutex>

#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "platform/kernel/IOWorkLoop.h"
#include "platform/kernel/UsbNubs.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

constexpr uint64_t kNsPerMs = 1000 * 1000;

// The USB device (host family) at the location, or the device of an
// interface there (retained); null when neither is registered.
OSPtr<IOUSBHostDevice> FindDevice(const char* className, uint32_t location, uint64_t waitNs, bool* noMatching) {
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching(className));
  OSPtr<OSNumber> number = OSPtr<OSNumber>::adopt(OSNumber::withNumber(location, 32));
  if (!matching || !number) {
    *noMatching = true;
    return nullptr;
  }
  matching->setObject("locationID", number.get());
  OSPtr<IOService> found = OSPtr<IOService>::adopt(IOService::waitForMatchingService(matching.get(), waitNs));
  if (IOUSBHostDevice* device = OSDynamicCast<IOUSBHostDevice>(found.get())) {
    return OSPtr<IOUSBHostDevice>::retain(device);
  }
  if (IOUSBHostInterface* interface = OSDynamicCast<IOUSBHostInterface>(found.get())) {
    return OSPtr<IOUSBHostDevice>::retain(interface->getDevice());
  }
  return nullptr;
}

}  // namespace

// What the caller hands the thread call; it lives on the caller's stack
// until the call has taken what it needs and said so.
struct NuvolinkRoot::ResetHandOver {
  OSNumber* number;
  thread_call_t call;
  uint64_t ticket;
  std::mutex lock;
  std::condition_variable startedChanged;
  bool started = false;
};

void NuvolinkRoot::ResetDevices(OSSet* locations) {
  if (locations == nullptr || locations->getCount() == 0) return;
  for (OSObject* member : locations->members()) {
    if (OSNumber* number = OSDynamicCast<OSNumber>(member)) ResetDevice(number);
  }
}

IOReturn NuvolinkRoot::ResetDevice(OSNumber* location) {
  if (location == nullptr) return kIOReturnBadArgument;
  location->retain();
  retain();
  ResetHandOver handOver;
  handOver.number = location;
  handOver.call = thread_call_allocate(&NuvolinkRoot::ResetEntry, this);
  if (handOver.call == nullptr) {
    Log(NUVHCI_LOG_ERROR, "ResetDevice", "failed to allocate thread call");
    release();
    location->release();
    return kIOReturnNoMemory;
  }
  const uint32_t value = location->unsigned32BitValue();
  std::unique_lock<std::mutex> lock(handOver.lock);
  thread_call_enter1(handOver.call, &handOver);
  // The call takes the hand-over only once this thread lets go of its lock,
  // so a call that is not active now got no thread at all.
  if (!thread_call_isactive(handOver.call)) {
    lock.unlock();
    Log(NUVHCI_LOG_ERROR, "ResetDevice", "no thread for the reset of the device at 0x%08X", value);
    thread_call_free(handOver.call);
    release();
    location->release();
    return kIOReturnNoResources;
  }
  handOver.ticket = TakeResetTicket(value);
  handOver.startedChanged.wait(lock, [&] { return handOver.started; });
  return kIOReturnSuccess;
}

void NuvolinkRoot::ResetEntry(void* rootParameter, void* handOverParameter) {
  auto* root = static_cast<NuvolinkRoot*>(rootParameter);
  auto* handOver = static_cast<ResetHandOver*>(handOverParameter);
  OSNumber* number = nullptr;
  thread_call_t call = nullptr;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(handOver->lock);
    number = handOver->number;
    call = handOver->call;
    ticket = handOver->ticket;
    handOver->started = true;
    handOver->startedChanged.notify_all();
  }
  // The hand-over record is the caller's again from here.
  const uint32_t location = number->unsigned32BitValue();
  root->AwaitResetTurn(location, ticket);
  root->DoResetDevice(location);
  root->EndResetTurn(location);
  root->release();
  number->release();
  thread_call_free(call);
}

// Resets of one location run one after the other, in the order they were
// asked for: a reset that started while the one before it was still
// re-enumerating the device would look for the device in between its old
// and its new nub, find neither, and leave the device as it was.
uint64_t NuvolinkRoot::TakeResetTicket(uint32_t location) {
  std::lock_guard<std::mutex> lock(resetLock_);
  return resetTurns_[location].next++;
}

void NuvolinkRoot::AwaitResetTurn(uint32_t location, uint64_t ticket) {
  std::unique_lock<std::mutex> lock(resetLock_);
  resetTurnChanged_.wait(lock, [&] { return resetTurns_[location].serving == ticket; });
}

void NuvolinkRoot::EndResetTurn(uint32_t location) {
  std::lock_guard<std::mutex> lock(resetLock_);
  ResetTurns& turns = resetTurns_[location];
  ++turns.serving;
  if (turns.serving == turns.next) resetTurns_.erase(location);
  resetTurnChanged_.notify_all();
}

void NuvolinkRoot::DoResetDevice(uint32_t location) {
  const Timings timings = CurrentTimings();
  Log(NUVHCI_LOG_DEBUG, "DoResetDevice", "begin reseting device at 0x%08X", location);
  bool noMatching = false;
  OSPtr<IOUSBHostDevice> device = FindDevice(IOUSBHostDevice::kClassName, location, timings.lookupWaitNs, &noMatching);
  if (!device && !noMatching) {
    device = FindDevice(IOUSBHostInterface::kClassName, location, timings.lookupWaitNs, &noMatching);
  }
  if (noMatching) {
    Log(NUVHCI_LOG_ERROR, "DoResetDevice", "IOService::serviceMatching(IOUSBHostDevice) failed");
    return;
  }
  if (!device) {
    Log(NUVHCI_LOG_ERROR, "DoResetDevice", "matching service was not found");
    return;
  }

  if (!device->isInactive() && device->getBusyState() != 0) {
    Log(NUVHCI_LOG_WARNING, "DoResetDevice", "service is busy - waiting %dms %d times",
        static_cast<int>(timings.busyWaitMs), static_cast<int>(timings.busyRetries));
    for (uint32_t attempt = 0; attempt < timings.busyRetries; ++attempt) {
      if (device->isInactive() || device->getBusyState() == 0) break;
      if (attempt % 10 == 0) {
        Log(NUVHCI_LOG_WARNING, "DoResetDevice", "service is still busy; retries remaining: %d",
            static_cast<int>(timings.busyRetries - 1 - attempt));
      }
      if (device->waitQuiet(uint64_t{timings.busyWaitMs} * kNsPerMs) == kIOReturnSuccess) {
        Log(NUVHCI_LOG_DEBUG, "DoResetDevice", "service->waitQuiet(%d) success", static_cast<int>(timings.busyWaitMs));
      }
    }
  }

  const bool inactive = device->isInactive();
  Log(NUVHCI_LOG_DEBUG, "DoResetDevice", "device is %s. we'll reset it.", inactive ? "INACTIVE" : "active");
  const IOReturn result = device->reset();
  if (result != kIOReturnSuccess) {
    Log(NUVHCI_LOG_ERROR, "DoResetDevice", "reset device failed: 0x%x", static_cast<uint32_t>(result));
  }
  if (inactive) {
    Log(NUVHCI_LOG_WARNING, "DoResetDevice", "force-detaching all services...");
    if (const IORegistryPlane* usbPlane = IORegistryEntry::getPlane(kIOUSBPlane)) device->detachAll(usbPlane);
    device->detachAll(gIOServicePlane);
    device->detachAll(gIOPowerPlane);
    Log(NUVHCI_LOG_WARNING, "DoResetDevice", "force-detaching complete.");
  }
  Log(NUVHCI_LOG_DEBUG, "DoResetDevice", "done reseting device at 0x%08X", location);
}

}  // namespace nuvolink
