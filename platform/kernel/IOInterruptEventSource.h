// Event sources that turn a provider's interrupt into work on a work loop.
//
// IOInterruptEventSource registers itself as the handler of an interrupt
// source of its provider (registerInterrupt) and enables it while the event
// source is enabled. Each interrupt is counted; the work loop's thread then
// runs the action with the gate closed and the number of interrupts since
// the last run.
//
// IOFilterInterruptEventSource first runs a filter, on the thread that
// raised the interrupt: only when the filter answers true is the interrupt
// counted (signalInterrupt) and the action run on the work loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/IOService.h"
#include "platform/kernel/IOWorkLoop.h"
#include "platform/kernel/OSObject.h"

// Kernel classes add init() overloads with arguments beside OSObject's
// init(), as the kernel's do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

namespace nxkernel {

class IOInterruptEventSource : public IOEventSource {
  NX_KERNEL_CLASS(IOInterruptEventSource, IOEventSource)
 public:
  using Action = void (*)(OSObject* owner, IOInterruptEventSource* sender, int count);

  // A new source (creating reference), or null when init fails.
  static IOInterruptEventSource* interruptEventSource(OSObject* owner, Action action, IOService* provider = nullptr,
                                                      int intIndex = 0);
  // With a provider, registers the source's handler for interrupt
  // `intIndex` of the provider (the provider is retained; free
  // unregisters); a refused registration fails init. Without one, nothing
  // is registered and only interruptOccurred calls count.
  virtual bool init(OSObject* owner, Action action, IOService* provider = nullptr, int intIndex = 0);

  // Enabling the source enables the provider's interrupt; disabling
  // disables it.
  void enable() override;
  void disable() override;

  IOService* getProvider() const { return provider_; }
  int getIntIndex() const { return intIndex_; }
  bool getAutoDisable() const { return false; }
  Action getAction() const { return interruptAction_; }

  // The registered handler's work: counts one interrupt and asks the work
  // loop to run the action.
  virtual void interruptOccurred(void* refCon, IOService* nub, int source);
  virtual void normalInterruptOccurred(void* refCon, IOService* nub, int source);

  // Interrupts counted and not yet handed to the action.
  uint32_t pendingInterrupts() const { return producerCount_.load() - consumerCount_.load(); }

 protected:
  // The handler registered with the provider: `target` is the source.
  static void InterruptHandler(OSObject* target, void* refCon, IOService* nub, int source);
  // Counts one interrupt and wakes the work loop.
  void countInterrupt();
  bool checkForWork() override;
  void free() override;

 private:
  Action interruptAction_ = nullptr;
  IOService* provider_ = nullptr;  // retained
  int intIndex_ = 0;
  bool registered_ = false;
  std::atomic<uint32_t> producerCount_{0};
  std::atomic<uint32_t> consumerCount_{0};
};

class IOFilterInterruptEventSource : public IOInterruptEventSource {
  NX_KERNEL_CLASS(IOFilterInterruptEventSource, IOInterruptEventSource)
 public:
  using Filter = bool (*)(OSObject* owner, IOFilterInterruptEventSource* sender);

  // A new source (creating reference), or null when init fails (a filter
  // is required).
  static IOFilterInterruptEventSource* filterInterruptEventSource(OSObject* owner,
                                                                  IOInterruptEventSource::Action action, Filter filter,
                                                                  IOService* provider, int intIndex = 0);
  virtual bool init(OSObject* owner, IOInterruptEventSource::Action action, Filter filter, IOService* provider,
                    int intIndex = 0);

  // Counts one interrupt for the action on the work loop (callable from
  // the filter or from anywhere).
  virtual void signalInterrupt();
  virtual Filter getFilterAction() const { return filter_; }

  // Runs the filter with (owner, this); true signals the interrupt.
  void normalInterruptOccurred(void* refCon, IOService* nub, int source) override;

 private:
  Filter filter_ = nullptr;
};

}  // namespace nxkernel

#pragma GCC diagnostic pop
