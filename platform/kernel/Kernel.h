// The user-space kernel as a whole: everything kernel code includes, and the
// control side tests use to start each test from a clean kernel.
#pragma once

#include <cstdint>

#include "platform/kernel/IOService.h"
#include "platform/kernel/IOWorkLoop.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KernelTask.h"
#include "platform/kernel/KernelTime.h"
#include "platform/kernel/KextModules.h"
#include "platform/kernel/OSObject.h"
#include "platform/kernel/UsbNubs.h"

namespace nxkernel {

class Kernel {
 public:
  class Control {
   public:
    static constexpr uint64_t kDefaultQuiesceNs = 20ull * 1000 * 1000 * 1000;

    // Removes every notifier, terminates (without asking) and detaches every
    // service but the root and IOResources, unloads every module (the
    // registrations stay), unplugs every USB nub, empties the platform's
    // table of interrupt controllers, returns to the real clock
    // (empty sleep log) and to the default kernel image, then quiesces.
    static void Reset();
    // Waits until every thread the kernel made has ended and joins it:
    // thread calls, kernel threads, and the threads of work loops that were
    // freed. True when all ended within the bound (which only a thread that
    // never ends reaches). The threads of work loops still alive are not
    // waited for; LiveThreads() counts them.
    static bool Quiesce(uint64_t boundNs = kDefaultQuiesceNs);
    // Threads the kernel made that have not been joined yet (after Quiesce:
    // those of the work loops still alive). A thread that ends is joined by
    // the next one to end, so at most one ended thread is counted.
    static size_t LiveThreads();
    // The next `count` thread starts of the kernel fail, as on a system that
    // has no thread left to give (kernel threads, thread calls, work
    // loops), once `after` more have started; 0 ends that. Reset sets 0.
    static void FailThreadStarts(unsigned count, unsigned after = 0);
    // Thread starts still to fail.
    static unsigned ThreadStartsToFail();
  };
};

}  // namespace nxkernel
