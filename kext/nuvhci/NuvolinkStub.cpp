/*
 * Claims a local USB device or interface for the process that shares it, by seizing the provider
 * during matching and keeping it open until it has to go. init takes a reference to the shared
 * root, probe asks that root whether the provider's location is claimed and opens it into a slot,
 * and start touches up the properties of a held device. From then on message decides who may end
 * the hold: the claiming process or the provider's own termination leads to terminate. terminate,
 * stop and free all go through LetGo, which empties the slots. The slots are shared between these
 * paths and guarded by lock_.
 */
#include "kext/nuvhci/NuvolinkStub.h"

#include <cstdio>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "platform/kernel/KernelTask.h"
#include "platform/kernel/UsbNubs.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

// Indexed by Slot, so the order must follow that enum: slot 2, kDevice, logs as "device".
constexpr const char* kSlotNames[] = {"device ng", "interface ng", "device", "interface"};

void* Ptr(const void* object) { return const_cast<void*>(object); }

}  // namespace

// root_ is still null while init runs, and VLogAs then falls back to the shared root, so early
// lines are not lost.
void NuvolinkStub::Log(int level, const char* function, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NuvolinkRoot::VLogAs(root_.get(), level, function, kClassName, format, arguments);
  va_end(arguments);
}

// Fails before super::init when there is no shared root, since probe cannot check claims without
// one.
bool NuvolinkStub::init(OSDictionary* properties) {
  Log(NUVHCI_LOG_DEBUG, "init", "%p", Ptr(this));
  OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
  if (!root) {
    Log(NUVHCI_LOG_ERROR, "init",
        "stub should not be created because root is terminating or does not exist yet");
    return false;
  }
  if (!super::init(properties)) return false;
  setName(kStubName);
  location_ = 0;
  pid_ = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (OSPtr<IOService>& slot : slots_) slot.reset();
  }
  // Set last, so the stub keeps the root referenced only once init has succeeded; free drops it.
  root_ = root;
  return true;
}

bool NuvolinkStub::Holds(Slot slot) {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<bool>(slots_[slot]);
}
bool NuvolinkStub::HoldsHostDevice() { return Holds(kHostDevice); }
bool NuvolinkStub::HoldsHostInterface() { return Holds(kHostInterface); }
bool NuvolinkStub::HoldsDevice() { return Holds(kDevice); }
bool NuvolinkStub::HoldsInterface() { return Holds(kInterface); }

// The open happens before lock_ is taken, so the provider's code does not run under it. When the
// open is refused, the slot stays as it was.
bool NuvolinkStub::Hold(IOService* provider, Slot slot) {
  if (!provider->open(this, kIOServiceSeize)) return false;
  std::lock_guard<std::mutex> lock(lock_);
  slots_[slot] = OSPtr<IOService>::retain(provider);
  return true;
}

void NuvolinkStub::MarkDevice(IOService* provider) {
  provider->setProperty("kAllowZeroConfigValue", true);
  OSNumber* vendor = OSDynamicCast<OSNumber>(provider->getProperty("idVendor"));
  OSNumber* product = OSDynamicCast<OSNumber>(provider->getProperty("idProduct"));
  if (vendor == nullptr || product == nullptr) return;
  // The real values must be saved before the next two lines overwrite them under the original
  // keys. A provider lacking either number keeps its identity unchanged and only gets the
  // zero-configuration flag.
  provider->setProperty("idVendorReal", vendor);
  provider->setProperty("idProductReal", product);
  provider->setProperty("idVendor", static_cast<unsigned long long>(kReplacementVendor), 16);
  provider->setProperty("idProduct", static_cast<unsigned long long>(kReplacementProduct), 16);
}

IOService* NuvolinkStub::probe(IOService* provider, int32_t* score) {
  Log(NUVHCI_LOG_DEBUG, "probe", "%p (%s)", Ptr(provider), provider != nullptr ? provider->getClassName() : "");
  // Every refusal below leaves the score at 0; only a successful open raises it to kStubScore.
  if (score != nullptr) *score = 0;
  if (provider == nullptr) {
    Log(NUVHCI_LOG_ERROR, "probe", "provider is NULL");
    return nullptr;
  }
  // Keeps the provider alive for the whole probe, whatever happens to it meanwhile.
  OSPtr<IOService> held = OSPtr<IOService>::retain(provider);
  const char* className = provider->getClassName();
  if (provider->isInactive()) {
    Log(NUVHCI_LOG_ERROR, "probe", "'%s' is terminating", className);
    return nullptr;
  }
  OSPtr<OSObject> locationProperty = OSPtr<OSObject>::adopt(provider->copyProperty("locationID"));
  OSNumber* locationNumber = OSDynamicCast<OSNumber>(locationProperty.get());
  if (locationNumber == nullptr) {
    Log(NUVHCI_LOG_ERROR, "probe", "'%s' has no location id", className);
    return nullptr;
  }
  const uint32_t location = locationNumber->unsigned32BitValue();
  if (location == 0) {
    Log(NUVHCI_LOG_ERROR, "probe", "'%s' has strange location id", className);
    return nullptr;
  }
  int pid = 0;
  // An unclaimed location is the ordinary case, hence a debug line rather than an error: the
  // device is left to other drivers.
  if (!root_ || !root_->IsLocationClaimed(location, &pid)) {
    Log(NUVHCI_LOG_DEBUG, "probe", "location 0x%08X is not claimed", location);
    return nullptr;
  }
  Log(NUVHCI_LOG_DEBUG, "probe", "location 0x%08X is claimed by %d pid", location, pid);
  location_ = location;
  // message later compares the sender of a close request with this pid.
  pid_ = pid;

  bool matched = false;
  if (provider->conformsTo(IOUSBHostDevice::kClassName)) {
    matched = Hold(provider, kHostDevice);
    if (matched) {
      Log(NUVHCI_LOG_DEBUG, "probe", "opened device ng");
      MarkDevice(provider);
    } else {
      Log(NUVHCI_LOG_ERROR, "probe", "failed to open device nextgen at location 0x%08X", location);
    }
  } else if (provider->conformsTo(IOUSBHostInterface::kClassName)) {
    matched = Hold(provider, kHostInterface);
    if (matched) {
      Log(NUVHCI_LOG_DEBUG, "probe", "opened interface ng");
    } else {
      Log(NUVHCI_LOG_ERROR, "probe", "failed to open interface nextgen at location 0x%08X", location);
    }
  } else if (Holds(kDevice)) {
    if (Holds(kInterface)) {
      Log(NUVHCI_LOG_DEBUG, "probe", "skipped %s", className);
    } else {
      matched = Hold(provider, kInterface);
      if (matched) {
        Log(NUVHCI_LOG_DEBUG, "probe", "opened interface (%s)", className);
      } else {
        Log(NUVHCI_LOG_ERROR, "probe", "failed to open interface at location 0x%08X", location);
      }
    }
  } else {
    matched = Hold(provider, kDevice);
    if (matched) {
      Log(NUVHCI_LOG_DEBUG, "probe", "opened device (%s)", className);
      MarkDevice(provider);
    } else {
      Log(NUVHCI_LOG_ERROR, "probe", "failed to open device at location 0x%08X", location);
    }
  }
  if (!matched) return nullptr;
  if (score != nullptr) *score = kStubScore;
  return this;
}

bool NuvolinkStub::start(IOService* provider) {
  Log(NUVHCI_LOG_DEBUG, "start", "%p", Ptr(this));
  if (!super::start(provider)) {
    Log(NUVHCI_LOG_ERROR, "start", "super::start failed");
    return false;
  }
  // Copies the reference under the lock and works on the copy, so lock_ is not held during the
  // property calls. Only the kDevice slot is looked at; a host device is left alone.
  OSPtr<IOService> device;
  {
    std::lock_guard<std::mutex> lock(lock_);
    device = slots_[kDevice];
  }
  if (device) {
    OSBoolean* supports = OSDynamicCast<OSBoolean>(device->getProperty("SupportsIPhoneOS"));
    if (supports != nullptr) {
      Log(NUVHCI_LOG_DEBUG, "start", "clearing SupportsIPhoneOS");
      device->removeProperty("SupportsIPhoneOS");
    }
  }
  return true;
}

// Ends the hold on a provider's termination or on a close request from the claiming pid; other
// message types go to the superclass. With pid_ 412, a close request from 500 gets
// kIOReturnExclusiveAccess, while one from 412 terminates the stub.
IOReturn NuvolinkStub::message(uint32_t type, IOService* provider, void* argument) {
  task_t task = current_task();
  // Kernel senders count as pid 0.
  const int caller = (task == nullptr || task == kernel_task) ? 0 : task->pid;
  Log(NUVHCI_LOG_DEBUG, "message", "%p, type - 0x%x, caller - %d", Ptr(this), type, caller);
  const bool requestingClose = type == kIOMessageServiceIsRequestingClose;
  if (requestingClose && caller != pid_) {
    Log(NUVHCI_LOG_ERROR, "message", "we won't give our device to %d, but may be we should", caller);
    return kIOReturnExclusiveAccess;
  }
  if (!requestingClose && type != kIOMessageServiceIsTerminated) return super::message(type, provider, argument);

  {
    std::lock_guard<std::mutex> lock(lock_);
    // This loop only picks the log line; the termination below does not depend on a slot matching.
    for (int slot = 0; slot < kSlots; ++slot) {
      if (provider != nullptr && slots_[slot].get() == provider) {
        Log(NUVHCI_LOG_DEBUG, "message", "%p, we should self destroy (%s)", Ptr(this), kSlotNames[slot]);
      }
    }
  }
  const IOReturn result = super::message(type, provider, argument);
  Log(NUVHCI_LOG_DEBUG, "message", "%p, calling terminate()", Ptr(this));
  // lock_ must be free by now, because terminate reaches LetGo, which locks it again and the mutex
  // is not recursive.
  terminate();
  Log(NUVHCI_LOG_DEBUG, "message", "%p, messaging clients", Ptr(this));
  messageClients(kIOMessageServiceIsTerminated);
  Log(NUVHCI_LOG_DEBUG, "message", "%p, done", Ptr(this));
  return result;
}

// Swaps the slots out under the lock and closes them after releasing it, so a message arriving
// during a close can still take lock_. A repeated call finds empty slots and does nothing, which
// lets terminate, stop and free each call it.
void NuvolinkStub::LetGo(const char* function) {
  OSPtr<IOService> held[kSlots];
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (int slot = 0; slot < kSlots; ++slot) held[slot].swap(slots_[slot]);
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!held[slot]) continue;
    Log(NUVHCI_LOG_DEBUG, function, "%p, %s", Ptr(this), kSlotNames[slot]);
    // Closes only what this stub still has open; the reference is dropped either way.
    if (held[slot]->isOpen(this)) {
      Log(NUVHCI_LOG_DEBUG, function, "%p, closing %s...", Ptr(this), kSlotNames[slot]);
      held[slot]->close(this);
    }
    held[slot].reset();
  }
}

bool NuvolinkStub::terminate(IOOptionBits options) {
  Log(NUVHCI_LOG_DEBUG, "terminate", "%p, options - 0x%x, isInactive - %d", Ptr(this), options,
      isInactive() ? 1 : 0);
  if (isInactive()) {
    Log(NUVHCI_LOG_DEBUG, "terminate", "%p, allready inactive", Ptr(this));
    return false;
  }
  // Providers are closed while the stub is still active, before the superclass starts tearing it
  // down.
  LetGo("terminate");
  const bool result = super::terminate(options);
  Log(NUVHCI_LOG_DEBUG, "terminate", "%p, result - %d, options - 0x%x, isInactive - %d", Ptr(this), result ? 1 : 0,
      options, isInactive() ? 1 : 0);
  return result;
}

void NuvolinkStub::stop(IOService* provider) {
  Log(NUVHCI_LOG_DEBUG, "stop", "%p", Ptr(this));
  LetGo("stop");
  super::stop(provider);
}

void NuvolinkStub::free() {
  Log(NUVHCI_LOG_DEBUG, "free", "%p", Ptr(this));
  // Has to precede root_.reset(), as LetGo logs through root_.
  LetGo("free");
  root_.reset();
  super::free();
}

}  // namespace nuvolink
