/*
 * Routes a nub's interrupt calls to a controller looked up by name, and runs the handlers held in
 * the base controller's vector table. An IOService call resolves its source through ControllerOf
 * and forwards to the controller, which turns the same source into a vector number. A driver
 * registers first, then enables; raising the vector in between runs nothing. One mutex guards the
 * table and the record of running handlers, but handlers run with it released, so they may call
 * back in. Unregistering and freeing the table meet on one condition variable.
 */
#include "platform/kernel/IOInterruptController.h"

#include <cstring>
#include <new>

#include "platform/kernel/KernelInternal.h"

namespace nxkernel {

// ---- the platform's table ----

IOPlatformExpert* IOPlatformExpert::shared() {
  // The static local is initialized once even when several threads make the first call, and the
  // object is made immortal there, before a caller can see it.
  static IOPlatformExpert* const platform = [] {
    auto* made = new IOPlatformExpert;
    made->makeImmortal();
    return made;
  }();
  return platform;
}

IOReturn IOPlatformExpert::registerInterruptController(const OSSymbol* name, IOInterruptController* controller) {
  if (!name || !controller) return kIOReturnBadArgument;
  // Declared before the lock so that it is destroyed after the unlock. After the swap it holds the
  // controller that was replaced, if there was one, so that controller's release, and a possible
  // free(), does not run under mutex_.
  OSPtr<IOInterruptController> held = OSPtr<IOInterruptController>::retain(controller);
  std::lock_guard lock(mutex_);
  controllers_[name->str()].swap(held);
  return kIOReturnSuccess;
}

IOReturn IOPlatformExpert::deregisterInterruptController(const OSSymbol* name) {
  if (!name) return kIOReturnBadArgument;
  OSPtr<IOInterruptController> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = controllers_.find(name->str());
  if (it == controllers_.end()) return kIOReturnNotFound;
  // The reference moves out before the erase, so erasing the entry releases nothing while the lock
  // is held.
  dropped.swap(it->second);
  controllers_.erase(it);
  return kIOReturnSuccess;
}

OSPtr<IOInterruptController> IOPlatformExpert::lookUpInterruptController(const OSSymbol* name) {
  if (!name) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = controllers_.find(name->str());
  // The reference is copied while the lock is held, so the controller stays alive for the caller
  // even if another thread deregisters it right afterwards.
  return it == controllers_.end() ? nullptr : it->second;
}

void IOPlatformExpert::forgetAll() {
  // The whole map is swapped out under the lock and its references are dropped when this local
  // goes, after the inner block has unlocked.
  std::map<std::string, OSPtr<IOInterruptController>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(controllers_);
  }
}

namespace internal {
void ForgetInterruptControllers() { IOPlatformExpert::shared()->forgetAll(); }
}  // namespace internal

// ---- a service's interrupt sources ----

IOPlatformExpert* IOService::getPlatform() { return IOPlatformExpert::shared(); }

namespace {

// The controller named for the source, or kIOReturnNoInterrupt /
// kIOReturnNoResources in *status.
OSPtr<IOInterruptController> ControllerOf(const IOService* nub, int source, IOReturn* status) {
  *status = kIOReturnNoInterrupt;
  // Owns the array for the rest of the function; the name below is borrowed from it and must not
  // outlive it.
  OSPtr<OSObject> names = OSPtr<OSObject>::adopt(nub->copyProperty("IOInterruptControllers"));
  auto* array = OSDynamicCast<OSArray>(names);
  // The sign is tested before the cast, since -1 would turn into a huge unsigned index. With two
  // names listed, sources 0 and 1 pass and 2 leaves the status at kIOReturnNoInterrupt.
  if (!array || source < 0 || static_cast<unsigned>(source) >= array->getCount()) return nullptr;
  auto* name = OSDynamicCast<OSString>(array->getObject(static_cast<unsigned>(source)));
  if (!name) return nullptr;
  // From here the source itself is valid, so a failed lookup is reported as kIOReturnNoResources
  // instead.
  OSPtr<IOInterruptController> controller = IOPlatformExpert::shared()->lookUpInterruptController(name);
  *status = controller ? kIOReturnSuccess : kIOReturnNoResources;
  return controller;
}

}  // namespace

IOReturn IOService::registerInterrupt(int source, OSObject* target, IOInterruptAction handler, void* refCon) {
  IOReturn status;
  // The local reference keeps the controller alive through the call below, even if it is
  // deregistered meanwhile. The other forwarding methods rely on the same thing.
  OSPtr<IOInterruptController> controller = ControllerOf(this, source, &status);
  if (!controller) return status;
  return controller->registerInterrupt(this, source, target, handler, refCon);
}

IOReturn IOService::unregisterInterrupt(int source) {
  IOReturn status;
  OSPtr<IOInterruptController> controller = ControllerOf(this, source, &status);
  if (!controller) return status;
  return controller->unregisterInterrupt(this, source);
}

IOReturn IOService::getInterruptType(int source, int* interruptType) {
  IOReturn status;
  OSPtr<IOInterruptController> controller = ControllerOf(this, source, &status);
  if (!controller) return status;
  return controller->getInterruptType(this, source, interruptType);
}

IOReturn IOService::enableInterrupt(int source) {
  IOReturn status;
  OSPtr<IOInterruptController> controller = ControllerOf(this, source, &status);
  if (!controller) return status;
  return controller->enableInterrupt(this, source);
}

IOReturn IOService::disableInterrupt(int source) {
  IOReturn status;
  OSPtr<IOInterruptController> controller = ControllerOf(this, source, &status);
  if (!controller) return status;
  return controller->disableInterrupt(this, source);
}

IOReturn IOService::causeInterrupt(int source) {
  IOReturn status;
  OSPtr<IOInterruptController> controller = ControllerOf(this, source, &status);
  if (!controller) return status;
  return controller->causeInterrupt(this, source);
}

// ---- the base controller ----

bool IOInterruptController::allocateVectors(unsigned count) {
  // The old table goes first, so a false return from here on leaves the controller with no table
  // and a count of 0.
  freeVectors();
  if (count == 0) return false;
  auto* table = new (std::nothrow) IOInterruptVector[count];
  if (!table) return false;
  // new[] leaves these plain fields uninitialized, and a zeroed vector is what the other methods
  // read as unregistered and idle.
  std::memset(static_cast<void*>(table), 0, sizeof(IOInterruptVector) * count);
  std::lock_guard lock(vectorsMutex_);
  vectors = table;
  vectorCount_ = count;
  return true;
}

void IOInterruptController::freeVectors() {
  IOInterruptVector* table;
  {
    // Pointer and count change together under the lock, so a holder of the lock sees either the
    // full table or none.
    std::lock_guard lock(vectorsMutex_);
    table = vectors;
    vectors = nullptr;
    vectorCount_ = 0;
  }
  // A thread waiting in unregisterInterrupt also stops on a null table, so it has to be woken
  // here.
  vectorIdle_.notify_all();
  delete[] table;
}

void IOInterruptController::free() {
  freeVectors();
  super::free();
}

// Takes no lock itself: the callers in this file already hold vectorsMutex_, which is not
// recursive, so locking here would deadlock.
int IOInterruptController::vectorNumberOf(IOService* nub, int source) const {
  if (!nub || source < 0) return -1;
  OSPtr<OSObject> specifiers = OSPtr<OSObject>::adopt(nub->copyProperty("IOInterruptSpecifiers"));
  auto* array = OSDynamicCast<OSArray>(specifiers);
  if (!array || static_cast<unsigned>(source) >= array->getCount()) return -1;
  auto* data = OSDynamicCast<OSData>(array->getObject(static_cast<unsigned>(source)));
  if (!data || data->getLength() < 4) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data->getBytesNoCopy());
  // Bytes 02 00 00 00 give 2, and 00 01 00 00 give 256. Widening to uint32_t first keeps the shift
  // by 24 out of signed int.
  const uint32_t number = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  // Without a table the count is 0 and every number is refused, so a caller that holds the lock
  // and gets 0 or more may index vectors.
  if (number >= vectorCount_) return -1;
  return static_cast<int>(number);
}

IOReturn IOInterruptController::registerInterrupt(IOService* nub, int source, OSObject* target,
                                                  IOInterruptHandler handler, void* refCon) {
  if (!handler) return kIOReturnBadArgument;
  std::lock_guard lock(vectorsMutex_);
  const int number = vectorNumberOf(nub, source);
  if (number < 0) return kIOReturnNoInterrupt;
  IOInterruptVector& vector = vectors[number];
  // Taken means taken by anyone: the same nub registering twice is refused as well.
  if (vector.interruptRegistered) return kIOReturnNoResources;
  vector.nub = nub;
  vector.source = source;
  vector.target = target;
  vector.handler = handler;
  vector.refCon = refCon;
  vector.interruptDisabledSoft = 1;
  vector.interruptRegistered = 1;
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::unregisterInterrupt(IOService* nub, int source) {
  std::unique_lock lock(vectorsMutex_);
  const int number = vectorNumberOf(nub, source);
  if (number < 0) return kIOReturnNoInterrupt;
  // Nothing of this nub's is there to remove, which counts as success, and another nub's
  // registration stays untouched.
  if (!vectors[number].interruptRegistered || vectors[number].nub != nub) return kIOReturnSuccess;
  // A handler running on another thread finishes first, so the caller may
  // free the target once this returns; the handler itself may unregister.
  vectors[number].interruptDisabledSoft = 1;
  // The vector was disabled first, so no new run starts while the wait has the lock released. A
  // handler unregistering itself is recognized by its thread id; without that test it would wait
  // for its own end.
  vectorIdle_.wait(lock, [&] {
    auto running = runningOn_.find(number);
    return !vectors || running == runningOn_.end() || running->second == std::this_thread::get_id();
  });
  if (!vectors) return kIOReturnSuccess;
  // Looked up afresh because the table may have changed during the wait.
  IOInterruptVector& vector = vectors[number];
  // The flag survives the clearing. When a handler removes itself it is still running, and a new
  // registration on this vector must not fire until handleInterrupt clears the flag.
  const uint8_t active = vector.interruptActive;
  std::memset(static_cast<void*>(&vector), 0, sizeof vector);
  vector.interruptActive = active;
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::getInterruptType(IOService* nub, int source, int* interruptType) {
  if (!interruptType) return kIOReturnBadArgument;
  std::lock_guard lock(vectorsMutex_);
  // The source needs a valid vector but no registered handler, and the output is left alone on
  // failure.
  if (vectorNumberOf(nub, source) < 0) return kIOReturnNoInterrupt;
  *interruptType = kIOInterruptTypeEdge;
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::enableInterrupt(IOService* nub, int source) {
  std::lock_guard lock(vectorsMutex_);
  const int number = vectorNumberOf(nub, source);
  if (number < 0) return kIOReturnNoInterrupt;
  IOInterruptVector& vector = vectors[number];
  // Several nubs may name one vector, so only the nub that registered it can enable it.
  if (!vector.interruptRegistered || vector.nub != nub) return kIOReturnNoInterrupt;
  // Interrupts raised while the vector was disabled were not recorded, so enabling does not replay
  // them.
  vector.interruptDisabledSoft = 0;
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::disableInterrupt(IOService* nub, int source) {
  std::lock_guard lock(vectorsMutex_);
  const int number = vectorNumberOf(nub, source);
  if (number < 0) return kIOReturnNoInterrupt;
  IOInterruptVector& vector = vectors[number];
  if (!vector.interruptRegistered || vector.nub != nub) return kIOReturnNoInterrupt;
  // Unlike unregisterInterrupt this does not wait: a handler already running may still be running
  // on return.
  vector.interruptDisabledSoft = 1;
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::causeInterrupt(IOService* nub, int source) {
  int number;
  {
    // Held just for the lookup, as handleInterrupt locks the same mutex.
    std::lock_guard lock(vectorsMutex_);
    number = vectorNumberOf(nub, source);
  }
  if (number < 0) return kIOReturnNoInterrupt;
  return handleInterrupt(number);
}

IOReturn IOInterruptController::handleInterrupt(int vectorNumber) {
  IOInterruptVector copy;
  {
    std::lock_guard lock(vectorsMutex_);
    if (vectorNumber < 0 || static_cast<unsigned>(vectorNumber) >= vectorCount_) return kIOReturnNoInterrupt;
    IOInterruptVector& vector = vectors[vectorNumber];
    // An interrupt raised while the handler runs, from the handler itself or from another thread,
    // is turned away and not queued.
    if (!vector.interruptRegistered || vector.interruptDisabledSoft || vector.interruptActive) return kIOReturnNotReady;
    vector.interruptActive = 1;
    runningOn_[vectorNumber] = std::this_thread::get_id();
    // The handler is called from this copy, so clearing the vector during the call does not
    // disturb it.
    copy = vector;
  }
  copy.handler(copy.target, copy.refCon, copy.nub, copy.source);
  {
    std::lock_guard lock(vectorsMutex_);
    runningOn_.erase(vectorNumber);
    // The table may have been freed while the handler ran, so it is checked again before the
    // write.
    if (vectors && static_cast<unsigned>(vectorNumber) < vectorCount_) vectors[vectorNumber].interruptActive = 0;
  }
  // All waiters share one condition whatever their vector, so all are woken and each tests its
  // own.
  vectorIdle_.notify_all();
  return kIOReturnSuccess;
}

}  // namespace nxkernel
