// Interrupt controllers and the platform's table of them.
//
// A nub names its interrupt sources in two properties: source n is entry n
// of "IOInterruptControllers" (the name under which a controller registered
// with the platform) and of "IOInterruptSpecifiers" (data that the
// controller reads; for the base controller, its first four bytes are the
// vector number, little-endian). A driver's registerInterrupt,
// enableInterrupt, disableInterrupt and unregisterInterrupt on the nub
// (IOService) reach the named controller with the nub and the source.
//
// The base controller keeps a table of vectors: a registered, enabled
// vector runs its handler when the vector fires (handleInterrupt, the
// line raised). Controllers that route interrupts elsewhere override the
// operations.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

// Kernel classes add init() overloads with arguments beside OSObject's
// init(), as the kernel's do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

namespace nxkernel {

constexpr IOReturn kIOReturnNoInterrupt = static_cast<IOReturn>(0xe00002df);

// Interrupt types (getInterruptType).
constexpr int kIOInterruptTypeEdge = 0x00000000;
constexpr int kIOInterruptTypeLevel = 0x00000001;

// Names of controllers: interned texts in the kernel, plain strings here.
using OSSymbol = OSString;

// The handler type stored by a controller (the one drivers register).
using IOInterruptHandler = IOInterruptAction;

class IOInterruptController;

// The platform's table of interrupt controllers by name.
class IOPlatformExpert : public OSObject {
  NX_KERNEL_CLASS(IOPlatformExpert, OSObject)
 public:
  // The one platform (never freed).
  static IOPlatformExpert* shared();

  // Adds or replaces the controller of that name (retained).
  // kIOReturnBadArgument for a null name or controller.
  IOReturn registerInterruptController(const OSSymbol* name, IOInterruptController* controller);
  // Drops the controller of that name; kIOReturnNotFound when there is none.
  IOReturn deregisterInterruptController(const OSSymbol* name);
  // The controller of that name (retained), or null at once when none is
  // registered (the caller decides whether to wait).
  OSPtr<IOInterruptController> lookUpInterruptController(const OSSymbol* name);

  // Forgets every controller (the kernel's reset between tests).
  void forgetAll();

 private:
  std::mutex mutex_;
  std::map<std::string, OSPtr<IOInterruptController>> controllers_;
};

// One interrupt vector of a controller: plain data, zero when unused.
struct IOInterruptVector {
  uint8_t interruptActive;        // its handler is running
  uint8_t interruptDisabledSoft;  // registered but not enabled
  uint8_t interruptDisabledHard;
  uint8_t interruptRegistered;
  int source;
  IOService* nub;  // not retained: the nub unregisters before it goes
  OSObject* target;
  IOInterruptHandler handler;
  void* refCon;
};

class IOInterruptController : public IOService {
  NX_KERNEL_CLASS(IOInterruptController, IOService)
 public:
  // The operations a nub's interrupt calls reach. The base works on its
  // vector table; the vector of a source is read from the nub's
  // "IOInterruptSpecifiers" (kIOReturnNoInterrupt when that gives none or
  // one beyond the table). registerInterrupt: kIOReturnNoResources when
  // the vector is taken; the handler starts disabled.
  virtual IOReturn registerInterrupt(IOService* nub, int source, OSObject* target, IOInterruptHandler handler,
                                     void* refCon);
  virtual IOReturn unregisterInterrupt(IOService* nub, int source);
  virtual IOReturn getInterruptType(IOService* nub, int source, int* interruptType);
  virtual IOReturn enableInterrupt(IOService* nub, int source);
  virtual IOReturn disableInterrupt(IOService* nub, int source);
  // Fires the source's vector as the line would (handleInterrupt).
  virtual IOReturn causeInterrupt(IOService* nub, int source);
  // The line of a vector was raised: runs its handler, on this thread, when
  // it is registered and enabled. kIOReturnNoInterrupt for a vector
  // beyond the table, kIOReturnNotReady when nothing runs.
  virtual IOReturn handleInterrupt(int vectorNumber);

  // The number of vectors (0: no table).
  unsigned vectorCount() const { return vectorCount_; }

 protected:
  // Allocates a zeroed table of `count` vectors (replacing any); false when
  // it cannot.
  bool allocateVectors(unsigned count);
  void freeVectors();
  // The vector number of a nub's source, or -1.
  int vectorNumberOf(IOService* nub, int source) const;
  void free() override;

  IOInterruptVector* vectors = nullptr;

 private:
  unsigned vectorCount_ = 0;
  std::mutex vectorsMutex_;  // guards the vectors' fields and runningOn_
  std::condition_variable vectorIdle_;
  std::map<int, std::thread::id> runningOn_;  // vectors whose handler runs, and where
};

}  // namespace nxkernel

#pragma GCC diagnostic pop
