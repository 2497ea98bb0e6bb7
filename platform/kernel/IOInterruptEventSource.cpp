/*
 * Turns a provider's interrupts into action calls on a work loop. A raised interrupt enters
 * through the static handler, which passes it to the virtual interruptOccurred and on to
 * normalInterruptOccurred, where the filtering class may drop it. What is kept raises an atomic
 * producer count and signals the loop. checkForWork later compares that count with the consumer
 * count and hands the difference to the action, so several interrupts can share one call.
 */
#include "platform/kernel/IOInterruptEventSource.h"

namespace nxkernel {

// ---- IOInterruptEventSource ----

IOInterruptEventSource* IOInterruptEventSource::interruptEventSource(OSObject* owner, Action action,
                                                                     IOService* provider, int intIndex) {
  auto* source = new IOInterruptEventSource;
  if (!source->init(owner, action, provider, intIndex)) {
    source->release();
    return nullptr;
  }
  return source;
}

bool IOInterruptEventSource::init(OSObject* owner, Action action, IOService* provider, int intIndex) {
  if (!IOEventSource::init(owner, nullptr)) return false;
  if (intIndex < 0) return false;
  interruptAction_ = action;
  intIndex_ = intIndex;
  if (provider) {
    // The provider is stored and retained only after registration succeeds, so a source whose
    // registration was refused has nothing to unregister or release in free.
    if (provider->registerInterrupt(intIndex, this, &InterruptHandler, nullptr) != kIOReturnSuccess) return false;
    provider->retain();
    provider_ = provider;
    registered_ = true;
  }
  return true;
}

void IOInterruptEventSource::InterruptHandler(OSObject* target, void* refCon, IOService* nub, int source) {
  if (auto* self = OSDynamicCast<IOInterruptEventSource>(target)) self->interruptOccurred(refCon, nub, source);
}

void IOInterruptEventSource::enable() {
  IOEventSource::enable();
  if (provider_) provider_->enableInterrupt(intIndex_);
}

void IOInterruptEventSource::disable() {
  if (provider_) provider_->disableInterrupt(intIndex_);
  IOEventSource::disable();
}

void IOInterruptEventSource::interruptOccurred(void* refCon, IOService* nub, int source) {
  normalInterruptOccurred(refCon, nub, source);
}

void IOInterruptEventSource::normalInterruptOccurred(void*, IOService*, int) { countInterrupt(); }

void IOInterruptEventSource::countInterrupt() {
  producerCount_.fetch_add(1);
  if (IOWorkLoop* loop = getWorkLoop()) loop->signalWorkAvailable();
}

bool IOInterruptEventSource::checkForWork() {
  const uint32_t produced = producerCount_.load();
  const uint32_t consumed = consumerCount_.load();
  if (produced == consumed) return false;
  // The count is consumed before the action runs, so interrupts raised during the action stay
  // pending for a later check instead of being lost.
  consumerCount_.store(produced);
  // Unsigned subtraction stays right when the counter wraps: produced 2 and consumed 0xFFFFFFFF
  // give 3.
  const int count = static_cast<int>(produced - consumed);
  if (interruptAction_) interruptAction_(owner_, this, count);
  return false;
}

void IOInterruptEventSource::free() {
  if (provider_) {
    // Unregistering goes through the provider, so it comes before the release, which may drop the
    // last reference.
    if (registered_) provider_->unregisterInterrupt(intIndex_);
    provider_->release();
    provider_ = nullptr;
  }
  IOEventSource::free();
}

// ---- IOFilterInterruptEventSource ----

IOFilterInterruptEventSource* IOFilterInterruptEventSource::filterInterruptEventSource(
    OSObject* owner, IOInterruptEventSource::Action action, Filter filter, IOService* provider, int intIndex) {
  auto* source = new IOFilterInterruptEventSource;
  if (!source->init(owner, action, filter, provider, intIndex)) {
    source->release();
    return nullptr;
  }
  return source;
}

bool IOFilterInterruptEventSource::init(OSObject* owner, IOInterruptEventSource::Action action, Filter filter,
                                        IOService* provider, int intIndex) {
  // normalInterruptOccurred calls the filter without a null check, so a missing one has to fail
  // here.
  if (!filter) return false;
  // The filter is in place before the registration can run it.
  filter_ = filter;
  return IOInterruptEventSource::init(owner, action, provider, intIndex);
}

void IOFilterInterruptEventSource::signalInterrupt() { countInterrupt(); }

void IOFilterInterruptEventSource::normalInterruptOccurred(void*, IOService*, int) {
  if (filter_(getOwner(), this)) signalInterrupt();
}

}  // namespace nxkernel
