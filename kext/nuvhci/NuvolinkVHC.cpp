/*
 * Runs one virtual USB host controller: it publishes a PCI nub for the guest driver to match,
 * drives emulated EHCI registers from a timed thread and moves transfers on a second one. Create
 * builds the object, Launch ties it to a user client and starts the threads before the nub is
 * published, and Disconnect undoes that for good. The fields lock_ guards (client, nub, driver,
 * notifiers, ports) are swapped out under it and acted on after it is dropped. threadsLock_
 * serialises starting and stopping threads, while threadLock_ carries the sleeps and wakeups.
 * Attach and detach requests go through the command gate.
 */
#include "kext/nuvhci/NuvolinkVHC.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KernelTime.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

// Speed code for which LocationFromBase ignores bit 23 while it looks for a free digit.
constexpr uint32_t kSuperSpeedCode = 3;
constexpr uint32_t kUSBCMD = 0x00;  // operational register offset
constexpr uint32_t kCmdRun = 1u << 0;
constexpr integer_t kTickPriority = 95;
constexpr uint32_t kSystemCriticalOption = 0x10;  // the thread record's private option word, at 0x38
// Byte offset into the kernel's own thread record. It must match the record layout of the running
// kernel, because StartRealtimeThread writes through it without any check.
constexpr size_t kThreadOptionOffset = 0x38;
constexpr uint32_t kTickComputation = 1000000;
constexpr uint32_t kTickConstraint = 10000000;
constexpr const char* kGuestPCIDriverClass = "AppleUSBEHCIPCI";
constexpr const char* kGuestDriverClass = "AppleUSBEHCI";
constexpr const char* kRootHubClass = "IOUSBRootHubDevice";
constexpr const char* kLocationKey = "locationID";

using ThreadStartRoutine = kern_return_t (*)(thread_continue_t, void*, integer_t, thread_t*);
using PhysWalker = int (*)(addr64_t, vm_size_t, int (*)(void*, vm_size_t, void*), void*);

// Accepts a match by class or by registry name, so an entry that merely carries the name also
// counts. A null entry is simply no match, which lets callers pass a failed lookup straight in.
bool IsClass(const IORegistryEntry* entry, const char* className) {
  return entry != nullptr && (entry->conformsTo(className) || std::strcmp(entry->getName(), className) == 0);
}

// Zero in the start and stop stamps means "not yet", and the waiting side sleeps until the stamp
// is nonzero. A clock reading of 0 is therefore raised to 1, or that wait would not end.
uint64_t NowNonZero() { return std::max<uint64_t>(mach_absolute_time(), 1); }

// A number of micro-frames as one FRINDEX step: the same value modulo the
// frame wrap, and at least one wrap when it has as many (so the wrap and
// its rollover interrupt are seen).
uint32_t FrameStep(uint64_t frames) {
  // Examples: 5 frames stay 5 and 0x4005 stays 0x4005, while 0x9003 becomes 0x4000 + 0x1003 =
  // 0x5003, the same position in the frame count with one wrap instead of two.
  constexpr uint64_t kWrap = 0x4000;
  return static_cast<uint32_t>(frames < kWrap ? frames : kWrap + frames % kWrap);
}

}  // namespace

void NuvolinkVHC::Log(int level, const char* function, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  NuvolinkRoot::VLogAs(nullptr, level, function, kClassName, format, arguments);
  va_end(arguments);
}

// Returns an object whose single reference belongs to the caller, or null. When init fails, the
// release runs free() on a half-built object, so free() has to cope with every member still being
// null.
NuvolinkVHC* NuvolinkVHC::Create(uint32_t number, uint8_t ports) {
  auto* vhc = new (std::nothrow) NuvolinkVHC;
  if (vhc == nullptr) {
    NuvolinkRoot::LogShared(NUVHCI_LOG_ERROR, "Create", kClassName, "failed to allocate NuvolinkVHC");
    return nullptr;
  }
  if (!vhc->init(number, ports)) {
    NuvolinkRoot::LogShared(NUVHCI_LOG_ERROR, "Create", kClassName, "failed to initialize NuvolinkVHC");
    vhc->release();
    return nullptr;
  }
  return vhc;
}

bool NuvolinkVHC::init(uint32_t number, uint8_t ports) {
  if (!super::init()) return false;
  // Both limits are checked before anything is allocated; zero ports is refused as well as too
  // many. portCount_ later bounds the walks over ports_, so it must not exceed kMaxPorts.
  if (number >= NuvolinkRoot::kMaxVHCs || ports == 0 || ports > kMaxPorts) return false;
  number_ = number;
  // Allocated before anything that could start a thread, since both threads and the functions that
  // start, stop or wake them sleep or signal under this lock.
  threadLock_ = IOLockAlloc();
  configReset();
  if (!InitializeEHCI(ports)) Log(NUVHCI_LOG_ERROR, "init", "failed to initialize EHCI subsystem");
  portCount_ = ports;

  workLoop_ = IOWorkLoop::workLoop();
  if (workLoop_ == nullptr) {
    Log(NUVHCI_LOG_ERROR, "init", "failed to create workloop");
    return false;
  }
  gate_ = IOCommandGate::commandGate(this);
  if (gate_ == nullptr) {
    Log(NUVHCI_LOG_ERROR, "init", "failed to create command gate");
    return false;
  }
  if (IOReturn result = workLoop_->addEventSource(gate_); result != kIOReturnSuccess) {
    Log(NUVHCI_LOG_ERROR, "init", "failed to add gate to work loop: 0x%x", result);
    return false;
  }
  // The timer is created and added to the work loop before it is armed below; a timer source needs
  // its work loop to schedule a timeout.
  timer_ = IOTimerEventSource::timerEventSource(this, TimerFired);
  if (timer_ == nullptr) {
    Log(NUVHCI_LOG_ERROR, "init", "failed to create timer");
    return false;
  }
  if (IOReturn result = workLoop_->addEventSource(timer_); result != kIOReturnSuccess) {
    Log(NUVHCI_LOG_ERROR, "init", "failed to add timer to work loop: 0x%x", result);
    return false;
  }
  timer_->setTimeoutMS(kStatisticsIntervalMs);
  PublishNubProperties();
  char location[16];
  // The location is the controller number in hexadecimal, so number 10 gives "A". It tells apart
  // controllers that share the name "VHC".
  std::snprintf(location, sizeof(location), "%X", number);
  setName("VHC");
  setLocation(location);
  // The result is not needed here: Launch looks at vicAttached_ itself and does not build a nub
  // while no interrupt controller is attached.
  AttachVIC();
  return true;
}

// Teardown runs from the outside in. The timer and gate leave the work loop first so no callback
// enters a dying object, then Disconnect and StopThreads end the users of the registers, and only
// then are the register pointers cleared and the EHCI state and mappings dropped. threadLock_ goes
// last because stopping a thread sleeps on it.
void NuvolinkVHC::free() {
  if (timer_ != nullptr) {
    timer_->cancelTimeout();
    if (workLoop_ != nullptr) workLoop_->removeEventSource(timer_);
    OSSafeReleaseNULL(timer_);
  }
  if (gate_ != nullptr) {
    if (workLoop_ != nullptr) workLoop_->removeEventSource(gate_);
    OSSafeReleaseNULL(gate_);
  }
  OSSafeReleaseNULL(workLoop_);
  Disconnect();
  StopThreads();
  op_ = nullptr;
  shadowOp_ = nullptr;
  CleanupEHCI();
  ReleaseKeptMappings();
  if (threadLock_ != nullptr) IOLockFree(threadLock_);
  threadLock_ = nullptr;
  super::free();
}

// ---- interrupt controller ----

bool NuvolinkVHC::AttachVIC() {
  if (vicAttached_.load()) {
    Log(NUVHCI_LOG_DEBUG, "AttachVIC", "interrupt controller is attached");
    return true;
  }
  OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
  OSPtr<IOService> vic = root ? root->GetInterruptController() : nullptr;
  if (!vic) {
    Log(NUVHCI_LOG_ERROR, "AttachVIC", "no interrupt controller");
    return false;
  }
  // The interrupt controller's title: its GetTitle, published as its name
  // in the device tree.
  const char* title = vic->getName(gIODTPlane);
  OSPtr<OSArray> controllers = OSPtr<OSArray>::adopt(OSArray::withCapacity(1));
  OSPtr<OSString> titleSymbol = OSPtr<OSString>::adopt(OSString::withCString(title));
  if (!controllers || !titleSymbol) {
    Log(NUVHCI_LOG_ERROR, "AttachVIC", "failed to allocate interrupt controllers array");
    return false;
  }
  controllers->setObject(titleSymbol.get());
  const uint8_t zero[8] = {};
  OSPtr<OSData> vector = OSPtr<OSData>::adopt(OSData::withBytes(zero, sizeof(zero)));
  if (!vector) {
    Log(NUVHCI_LOG_ERROR, "AttachVIC", "failed to allocate vector data");
    return false;
  }
  OSPtr<OSArray> specifiers = OSPtr<OSArray>::adopt(OSArray::withCapacity(1));
  if (!specifiers) {
    Log(NUVHCI_LOG_ERROR, "AttachVIC", "failed to allocate interrupt specifiers array");
    return false;
  }
  specifiers->setObject(vector.get());
  setProperty("IOInterruptControllers", controllers.get());
  setProperty("IOInterruptSpecifiers", specifiers.get());
  vicAttached_.store(true);
  return true;
}

// Only the flag falls; the published properties stay. A later Launch then returns early, and a
// later AttachVIC writes the properties again.
void NuvolinkVHC::DetachVIC() { vicAttached_.store(false); }

// ---- launch ----

bool NuvolinkVHC::Launch(NuvolinkUserClient* client, IOService* bridge) {
  if (client == nullptr || bridge == nullptr) {
    Log(NUVHCI_LOG_ERROR, "Launch", "Bad arguments");
    return false;
  }
  auto fail = [&](const char* message) {
    Log(NUVHCI_LOG_ERROR, "Launch", "%s", message);
    Log(NUVHCI_LOG_ERROR, "Launch", "failed to launch VHC#%X.", number_);
    return false;
  };
  bool disconnected = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    disconnected = disconnected_;
    if (!disconnected) {
      // Stored before the nub exists, because OnGeneralInterest recognises the client by comparing
      // the message's provider with this pointer.
      if (client_.get() != client) client_ = OSPtr<NuvolinkUserClient>::retain(client);
      if (launched_) return true;
    }
  }
  // A controller that was let go (its client closed) never runs again.
  if (disconnected) return fail("controller was disconnected");
  if (!vicAttached_.load()) {
    Log(NUVHCI_LOG_INFO, "Launch", "no interrupt controller attached");
    return true;
  }
  Log(NUVHCI_LOG_INFO, "Launch", "launching VHC#%X...", number_);
  // The nub gets a copy of this object's property table, including the interrupt properties set by
  // AttachVIC, so those have to be in place before this point.
  OSPtr<OSDictionary> properties = OSPtr<OSDictionary>::adopt(dictionaryWithProperties());
  if (!properties) return fail("failed to copy properties");
  OSPtr<IOService> nub = OSPtr<IOService>::adopt(CreateNub(bridge, properties.get()));
  if (!nub) return fail("failed to create nub");
  // The handler receives this object as a bare pointer. The notifier therefore has to be removed
  // before the object goes away, which Disconnect or the failure paths below take care of.
  IONotifier* nubNotifier = nub->registerInterest(gIOGeneralInterest, OnGeneralInterest, this, nullptr);
  if (nubNotifier == nullptr) {
    nub->detachAll(nullptr);
    return fail("failed to register nub interest");
  }
  IONotifier* clientNotifier = client->registerInterest(gIOGeneralInterest, OnGeneralInterest, this, nullptr);
  if (clientNotifier == nullptr) {
    nubNotifier->remove();
    nub->detachAll(nullptr);
    return fail("failed to register user-client interest");
  }
  nub->setName("VPCI");
  // Places the nub beside the bridge in the device tree plane, under the bridge's own provider. A
  // bridge without a provider leaves the nub out of that plane.
  if (IORegistryEntry* above = bridge->getProvider()) nub->attachToParent(above, gIODTPlane);
  // From here on a Disconnect finds the nub and its notifiers and takes
  // them down; before, this launch does.
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!disconnected_) {
      nub_ = nub;
      nubNotifier_ = nubNotifier;
      clientNotifier_ = clientNotifier;
      stored = true;
    }
  }
  if (!stored) {
    nubNotifier->remove();
    clientNotifier->remove();
    nub->detachAll(nullptr);
    return fail("controller was disconnected");
  }
  // Takes down what this launch made (threads, the nub and its notifiers)
  // unless a Disconnect took them meanwhile.
  auto undo = [&](const char* message) {
    StopThreads();
    IONotifier* ownNubNotifier = nullptr;
    IONotifier* ownClientNotifier = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // If nub_ no longer holds this nub, a Disconnect has swapped it out together with both
      // notifiers and removes them itself. Taking them only on a match keeps each notifier from
      // being removed twice.
      if (nub_ == nub) {
        nub_.reset();
        ownNubNotifier = std::exchange(nubNotifier_, nullptr);
        ownClientNotifier = std::exchange(clientNotifier_, nullptr);
      }
    }
    // Removed after lock_ is released, since OnGeneralInterest takes lock_ itself and may be
    // running at this moment.
    if (ownNubNotifier != nullptr) ownNubNotifier->remove();
    if (ownClientNotifier != nullptr) ownClientNotifier->remove();
    nub->detachAll(nullptr);
    return fail(message);
  };
  Log(NUVHCI_LOG_DEBUG, "Launch", "Starting realtime thread...");
  // Each start call returns only once its thread has stamped its start, so the tick and the
  // transfers thread are both alive before a guest driver can match the published nub.
  if (!StartRealtimeThread(kTicksPerSecond)) {
    Log(NUVHCI_LOG_ERROR, "Launch", "Failed to launch realtime thread.");
    return undo("failed to start the controller's threads");
  }
  if (!StartTransfersThread()) {
    Log(NUVHCI_LOG_ERROR, "Launch", "Failed to launch transfers thread.");
    return undo("failed to start the controller's threads");
  }
  if (!PublishNub(bridge, nub.get())) return undo("failed to publish nub");
  bool live = false;
  {
    // The client is handed this controller under the same lock as the
    // Disconnect that would take it back: one of the two comes last.
    std::lock_guard<std::mutex> lock(lock_);
    live = !disconnected_;
    if (live) {
      launched_ = true;
      client->SetHostController(this);
    }
  }
  if (!live) {
    // Let go while launching: the Disconnect took the nub down, and the
    // threads it may have missed stop here.
    StopThreads();
    return fail("controller was disconnected");
  }
  Log(NUVHCI_LOG_INFO, "Launch", "VHC#%X was launched.", number_);
  return true;
}

bool NuvolinkVHC::IsLaunched() {
  std::lock_guard<std::mutex> lock(lock_);
  return launched_;
}

bool NuvolinkVHC::IsDisconnected() {
  std::lock_guard<std::mutex> lock(lock_);
  return disconnected_;
}

// Ends the controller permanently: disconnected_ is set and not cleared again, so a later Launch
// fails. Everything is moved into locals under lock_, which makes a second call find nothing to do
// and keeps the objects alive until this function returns. The slow work, stopping threads and
// terminating the nub, happens without the lock.
void NuvolinkVHC::Disconnect() {
  OSPtr<NuvolinkUserClient> client;
  OSPtr<IOService> nub;
  OSPtr<IOService> driver;
  IONotifier* nubNotifier = nullptr;
  IONotifier* clientNotifier = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    disconnected_ = true;
    client.swap(client_);
    nub.swap(nub_);
    driver.swap(driver_);
    nubNotifier = std::exchange(nubNotifier_, nullptr);
    clientNotifier = std::exchange(clientNotifier_, nullptr);
    launched_ = false;
  }
  // The notifiers go before the nub is terminated, so its termination is not reported back to
  // OnGeneralInterest, which would answer by terminating the client.
  if (nubNotifier != nullptr) {
    nubNotifier->remove();
  }
  if (clientNotifier != nullptr) {
    clientNotifier->remove();
  }
  StopThreads();
  if (nub && !nub->isInactive()) nub->terminate(0);
  if (client) {
    OSPtr<NuvolinkVHC> served = client->GetHostController();
    // Cleared only if the client still points here; it may have been given another controller
    // since.
    if (served.get() == this) client->SetHostController(nullptr);
  }
}

OSPtr<NuvolinkUserClient> NuvolinkVHC::GetUserClient() {
  std::lock_guard<std::mutex> lock(lock_);
  return client_;
}

OSPtr<IOService> NuvolinkVHC::GetNub() {
  std::lock_guard<std::mutex> lock(lock_);
  return nub_;
}

OSPtr<IOService> NuvolinkVHC::GetGuestDriver() {
  std::lock_guard<std::mutex> lock(lock_);
  return driver_;
}

// Runs when something is about to open the nub, at which point the opener is already attached as a
// child. The first child matching either guest driver class is kept in driver_, and the command
// gate is enabled. If none matches, driver_ keeps its value and the next open attempt searches
// again.
void NuvolinkVHC::FindGuestDriver(IOService* nub) {
  Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "PCI nub is getting open by someone.");
  for (const OSPtr<IORegistryEntry>& child : nub->getChildren(gIOServicePlane)) {
    auto* service = OSDynamicCast<IOService>(child.get());
    if (service == nullptr) continue;
    if (IsClass(service, kGuestPCIDriverClass) || IsClass(service, kGuestDriverClass)) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        driver_ = OSPtr<IOService>::retain(service);
      }
      Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "%s attached. Command gate will be enabled.", service->getName());
      if (gate_ != nullptr) gate_->enable();
      return;
    }
  }
}

// Links the lifetimes of nub and client: when one terminates, the other is terminated too. The
// isInactive checks stop this from echoing, because the second termination message finds its
// counterpart already inactive. Strong references to both are taken first, so a concurrent
// Disconnect cannot free them while the message is handled.
IOReturn NuvolinkVHC::OnGeneralInterest(void* target, void* /*refCon*/, uint32_t messageType, IOService* provider,
                                        void* /*argument*/, size_t /*argSize*/) {
  auto* self = static_cast<NuvolinkVHC*>(target);
  OSPtr<IOService> nub = self->GetNub();
  OSPtr<NuvolinkUserClient> client = self->GetUserClient();
  if (provider == nullptr) {
    self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "unknown message from NULL provider: %08X", messageType);
    return kIOReturnSuccess;
  }
  if (provider == nub.get()) {
    switch (messageType) {
      case kIOMessageServiceIsAttemptingOpen:
        self->FindGuestDriver(provider);
        break;
      case kIOMessageServiceIsTerminated: {
        IONotifier* notifier;
        OSPtr<IOService> driver;
        {
          std::lock_guard<std::mutex> lock(self->lock_);
          // Exchanged for null under lock_ so that either this handler or Disconnect gets the
          // notifier, not both; remove() must run once.
          notifier = std::exchange(self->nubNotifier_, nullptr);
          driver.swap(self->driver_);
        }
        if (notifier != nullptr) notifier->remove();
        self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "PCI nub was terminated.");
        // With the nub gone no guest driver is left to serve, so the threads stop before the
        // client is told to go.
        self->StopThreads();
        if (client && !client->isInactive()) {
          self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "We have to terminate Daemon.");
          client->terminate(0);
        }
        break;
      }
      case kIOMessageDeviceHasPoweredOn:
        self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "PCI nub has powered on.");
        break;
      default:
        self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "unknown message from PCI nub: %08X", messageType);
        break;
    }
    return kIOReturnSuccess;
  }
  if (provider == static_cast<IOService*>(client.get())) {
    if (messageType == kIOMessageServiceIsTerminated) {
      IONotifier* notifier;
      {
        std::lock_guard<std::mutex> lock(self->lock_);
        notifier = std::exchange(self->clientNotifier_, nullptr);
      }
      if (notifier != nullptr) notifier->remove();
      self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "Daemon has gone.");
      if (nub && !nub->isInactive()) {
        self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "We have to terminate PCI nub.");
        nub->terminate(0);
      }
    } else {
      self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "unknown message from daemon: %08X", messageType);
    }
    return kIOReturnSuccess;
  }
  self->Log(NUVHCI_LOG_DEBUG, "OnGeneralInterest", "unknown message from unknown provider (%s): %08X",
            provider->getName(), messageType);
  return kIOReturnSuccess;
}

// ---- statistics ----

void NuvolinkVHC::TimerFired(OSObject* owner, IOTimerEventSource* sender) {
  auto* self = static_cast<NuvolinkVHC*>(owner);
  OSPtr<IOService> nub = self->GetNub();
  if (!nub) return;
  char text[64];
  const uint64_t runs = self->tickRuns_.load();
  if (runs != 0) {
    // The tick counters run from the start of the controller, so this is a lifetime average. With
    // an average of 2345 the text is "02.345 mcs/run": the quotient by 1000, then the remainder as
    // three digits.
    const uint64_t average = self->tickTotal_.load() / runs;
    std::snprintf(text, sizeof(text), "%02llu.%03llu mcs/run", static_cast<unsigned long long>(average / 1000),
                  static_cast<unsigned long long>(average % 1000));
    nub->setProperty("VHCRealtimeThread", text);
  }
  // Unlike the tick counters, these are taken and reset on every firing, so the average covers
  // only the passes since the last one. With no passes the previous text stays published.
  const uint64_t passes = self->transfersRuns_.exchange(0);
  const uint64_t total = self->transfersTotal_.exchange(0);
  if (passes != 0) {
    const uint64_t average = total / passes;
    std::snprintf(text, sizeof(text), "%02llu.%03llu mcs/run", static_cast<unsigned long long>(average / 1000),
                  static_cast<unsigned long long>(average % 1000));
    nub->setProperty("VHCTransfersThread", text);
  }
  sender->setTimeoutMS(kStatisticsIntervalMs);
}

// ---- threads ----

bool NuvolinkVHC::StartRealtimeThread(uint32_t ticksPerSecond) {
  std::lock_guard<std::mutex> threads(threadsLock_);
  OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
  auto start = reinterpret_cast<ThreadStartRoutine>(
      root ? KernelImage::Resolve(root->ThreadStartRoutine()) : nullptr);
  if (start == nullptr) {
    Log(NUVHCI_LOG_ERROR, "StartRealtimeThread",
        "failed to resolve address of private method 'kernel_thread_start_priority'");
    return false;
  }
  if (ticksPerSecond == 0) return false;
  if (tickRunning_.exchange(true)) {
    Log(NUVHCI_LOG_ERROR, "StartRealtimeThread", "Already launched.");
    return false;
  }
  // Length of one micro-frame in nanoseconds: 8000 ticks per second give 125000. It is added
  // directly to mach_absolute_time values, so the tick treats one clock unit as one nanosecond.
  tickPeriod_ = 1000000000ull / ticksPerSecond;
  // A zero start stamp sends the new thread into its first-run branch, and a zero stop stamp makes
  // StopRealtimeThread wait. Both must be reset before the thread is created.
  tickStart_.store(0);
  tickStop_.store(0);
  thread_t thread = nullptr;
  if (kern_return_t result = start(RealtimeThread, this, kTickPriority, &thread); result != KERN_SUCCESS) {
    tickRunning_.store(false);
    Log(NUVHCI_LOG_ERROR, "StartRealtimeThread", "failed to launch realtime thread: 0x%x", result);
    return false;
  }
  reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(thread) + kThreadOptionOffset)[0] |= kSystemCriticalOption;
  thread_time_constraint_policy policy{static_cast<uint32_t>(tickPeriod_), kTickComputation, kTickConstraint, 0};
  // The last argument counts 32-bit fields of the policy, not bytes. A refusal is only logged; the
  // thread then keeps ticking at the priority it was started with.
  if (kern_return_t result = thread_policy_set(thread, THREAD_TIME_CONSTRAINT_POLICY, &policy, 4);
      result != KERN_SUCCESS) {
    Log(NUVHCI_LOG_ERROR, "StartRealtimeThread", "thread_policy_set: 0x%x", result);
  }
  // Drops only the reference that the start call returned. The thread itself lives on until it
  // terminates itself.
  thread_deallocate(thread);
  // The stamp is tested and slept on under the lock the thread holds while storing it, so the
  // wakeup cannot fall between the test and the sleep.
  IOLockLock(threadLock_);
  while (tickStart_.load() == 0) IOLockSleep(threadLock_, &tickStart_, THREAD_UNINT);
  IOLockUnlock(threadLock_);
  Log(NUVHCI_LOG_DEBUG, "StartRealtimeThread", "Done.");
  return true;
}

// Body and continuation of the tick in one. Blocking with this function as continuation does not
// return; the thread comes back in at the top on a fresh stack, so whatever must survive a sleep
// lives in members such as tickDeadline_ and idleFrom_. tickStart_ separates the first entry from
// the later ones.
void NuvolinkVHC::RealtimeThread(void* parameter, wait_result_t /*result*/) {
  auto* self = static_cast<NuvolinkVHC*>(parameter);
  // Zero means awake, so TickCaughtUp answers false until the next wait has been decided.
  self->tickWaitUntil_.store(0);
  self->tickWakes_.fetch_add(1);
  if (self->tickStart_.load() == 0) {
    self->Log(NUVHCI_LOG_DEBUG, "RealtimeThread", "Started.");
    const uint64_t now = NowNonZero();
    // Makes the first micro-frame due at once. Later deadlines are advanced from this one by whole
    // periods, so lateness in one run does not shift the ones after it.
    self->tickDeadline_ = now;
    self->idleFrom_.store(0);
    IOLockLock(self->threadLock_);
    self->tickStart_.store(now);
    IOLockWakeup(self->threadLock_, &self->tickStart_, false);
    IOLockUnlock(self->threadLock_);
  }
  const uint64_t period = self->tickPeriod_;
  while (self->tickRunning_.load()) {
    const uint64_t began = mach_absolute_time();
    if (began >= self->tickDeadline_) {
      // One micro-frame is due; after an idle sleep, every one slept through,
      // counted first so that FrameIndex never sees them twice or not at all.
      uint64_t frames = 1;
      if (self->idleFrom_.load() != 0) {
        // With a period of 125000 and a wakeup 1000000 past the deadline this gives 8 + 1 = 9
        // frames; the extra one is the frame due at the deadline itself. The deadline then moves
        // on by 9 periods, past the time of waking.
        frames = (began - self->tickDeadline_) / period + 1;
        self->CatchUpFrameIndex(FrameStep(frames));
        // Zero, because CatchUpFrameIndex has already advanced the index; passing the count again
        // would add the frames twice.
        self->RegsWorker(0);
      } else {
        self->RegsWorker(1);
      }
      self->tickRuns_.fetch_add(1);
      self->tickTotal_.fetch_add(mach_absolute_time() - began);
      self->tickDeadline_ += frames * period;
      if (self->tickDeadline_ <= mach_absolute_time()) continue;  // late: caught up back to back
    }
    // tickRunning_ is read again under the lock because StopRealtimeThread clears it there.
    // Without this second look a stop arriving just before the wait would go unnoticed until the
    // deadline.
    IOLockLock(self->threadLock_);
    if (self->tickRunning_.load()) {
      // Decided under the thread lock, which WakeupTick takes too: an
      // attach that the decision missed wakes this wait.
      uint64_t wake = self->tickDeadline_;
      const uint64_t idlePeriod = self->IdleLookPeriod();
      if (idlePeriod > period && self->TickMayIdle()) {
        self->idleFrom_.store(self->tickDeadline_);
        // Stretches the sleep by whole periods. With a period of 125000 and an idle period of
        // 1000000 it adds 7 periods, and waking exactly then counts 7 + 1 = 8 frames. An idle
        // period below two ticks adds nothing.
        wake += (idlePeriod / period - 1) * period;
      } else {
        self->idleFrom_.store(0);
      }
      self->tickWaitUntil_.store(wake);
      // The wait is declared before the lock is dropped, so a wakeup that arrives between the
      // unlock and thread_block still ends it.
      assert_wait_deadline(&self->tickRunning_, THREAD_UNINT, wake);
      IOLockUnlock(self->threadLock_);
      thread_block(RealtimeThread);
    }
    IOLockUnlock(self->threadLock_);
  }
  // Stopped while idle: FRINDEX counts the micro-frames up to the stop.
  if (const uint64_t from = self->idleFrom_.load(); from != 0) {
    const uint64_t now = mach_absolute_time();
    // Same count as after an idle sleep. If the stop came before the first idle frame was due, the
    // step is 0 and the call merely clears the idle mark.
    self->CatchUpFrameIndex(now >= from ? FrameStep((now - from) / period + 1) : 0);
  }
  self->Log(NUVHCI_LOG_DEBUG, "RealtimeThread", "Stopped.");
  IOLockLock(self->threadLock_);
  // This stamp lets StopRealtimeThread return, after which the object may be freed. Nothing beyond
  // the wakeup and the unlock may touch self from here on, which is why the log line comes first.
  self->tickStop_.store(NowNonZero());
  IOLockWakeup(self->threadLock_, &self->tickStop_, false);
  IOLockUnlock(self->threadLock_);
  thread_terminate(current_thread());
}

// Ends an idle stretch in one step for readers: frameSeq_ is odd while idleFrom_ is cleared and
// the register is advanced, and even again afterwards. A reader that saw only one of the two
// changes would count the slept frames twice or lose them. Without registers only the idle mark is
// cleared.
void NuvolinkVHC::CatchUpFrameIndex(uint32_t frames) {
  frameSeq_.fetch_add(1);  // odd: FrameIndex waits
  idleFrom_.store(0);
  if (op_ != nullptr) UpdateFRIndex(frames);
  frameSeq_.fetch_add(1);
}

// Cuts an idle sleep short. The caller has to make its change visible before calling: taking the
// lock then means that the tick either sees the change when it decides its wait, or is already
// waiting and gets woken.
void NuvolinkVHC::WakeupTick() {
  if (threadLock_ == nullptr) return;
  IOLockLock(threadLock_);
  thread_wakeup(&tickRunning_);
  IOLockUnlock(threadLock_);
}

// Picks how long the tick may sleep when idle. With periods of 10 ms, 1 ms running and 4 ms quiet,
// a stopped controller gives 10 ms, a running one with recent guest activity 1 ms, and a running
// one without it 4 ms. The first period caps the other two.
uint64_t NuvolinkVHC::IdleLookPeriod() const {
  const uint64_t period = tickIdlePeriod_.load();
  if ((ReadOpRegister(kUSBCMD) & kCmdRun) == 0) return period;
  const uint64_t running = tickRunningIdlePeriod_.load();
  const uint64_t busyFrom = guestBusyFrom_.load();
  if (busyFrom != 0 && mach_absolute_time() < busyFrom + kGuestBusySpan) return std::min(period, running);
  return std::min(period, std::max(running, tickQuietIdlePeriod_.load()));
}

// Since the first period caps the result of IdleLookPeriod, a value no larger than one tick
// switches idle sleeping off altogether.
void NuvolinkVHC::SetIdlePollPeriod(uint64_t period, uint64_t runningPeriod, uint64_t quietPeriod) {
  tickIdlePeriod_.store(period);
  tickRunningIdlePeriod_.store(runningPeriod);
  tickQuietIdlePeriod_.store(quietPeriod);
  if (threadLock_ == nullptr) return;
  // The tick is not caught up until it has decided its wait anew with this
  // period: the wait it sleeps in was decided with the old one.
  IOLockLock(threadLock_);
  tickWaitUntil_.store(0);
  thread_wakeup(&tickRunning_);
  IOLockUnlock(threadLock_);
}

// True if no tick runs, or if it sleeps until a moment still ahead, meaning that nothing is due
// yet. A wait that has just expired counts as behind even before the thread gets to run.
bool NuvolinkVHC::TickCaughtUp() const {
  return !tickRunning_.load() || tickWaitUntil_.load() > mach_absolute_time();
}

// Clears the flag, wakes the tick and sleeps until it has stamped its stop. It must not be called
// on the tick thread, which would wait for itself while holding threadsLock_.
bool NuvolinkVHC::StopRealtimeThread() {
  std::lock_guard<std::mutex> threads(threadsLock_);
  if (!tickRunning_.load()) {
    Log(NUVHCI_LOG_ERROR, "StopRealtimeThread", "Not launched");
    return false;
  }
  Log(NUVHCI_LOG_DEBUG, "StopRealtimeThread", "Stopping realtime thread...");
  IOLockLock(threadLock_);
  tickRunning_.store(false);
  thread_wakeup(&tickRunning_);
  while (tickStop_.load() == 0) IOLockSleep(threadLock_, &tickStop_, THREAD_UNINT);
  IOLockUnlock(threadLock_);
  const uint64_t elapsed = tickStop_.load() - tickStart_.load();
  // Number of periods in the run time, to compare with the runs made. The rating is a percentage:
  // 4000 runs where 8000 were due give 50. A run after an idle sleep covers many frames but counts
  // once, so idling lowers the rating without frames being lost.
  const uint64_t should = tickPeriod_ != 0 ? elapsed / tickPeriod_ : 0;
  const uint64_t actual = tickRuns_.load();
  const uint64_t total = tickTotal_.load();
  Log(NUVHCI_LOG_DEBUG, "StopRealtimeThread", "ms: %llu, should: %llu; actual: %llu; rating: %d; cycles: %llu, cpp: %llu",
      static_cast<unsigned long long>(elapsed / 1000000), static_cast<unsigned long long>(should),
      static_cast<unsigned long long>(actual), should != 0 ? static_cast<int>(actual * 100 / should) : 0,
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(actual != 0 ? total / actual : 0));
  Log(NUVHCI_LOG_DEBUG, "StopRealtimeThread", "Done.");
  return true;
}

// Same start handshake as the tick, but through the ordinary kernel_thread_start and without a
// deadline: this thread sleeps until somebody wakes it.
bool NuvolinkVHC::StartTransfersThread() {
  std::lock_guard<std::mutex> threads(threadsLock_);
  if (transfersRunning_.exchange(true)) {
    Log(NUVHCI_LOG_ERROR, "StartTransfersThread", "Already launched.");
    return false;
  }
  Log(NUVHCI_LOG_DEBUG, "StartTransfersThread", "Starting transfers thread...");
  transfersStart_.store(0);
  transfersStop_.store(0);
  thread_t thread = nullptr;
  if (kern_return_t result = kernel_thread_start(TransfersThread, this, &thread); result != KERN_SUCCESS) {
    transfersRunning_.store(false);
    Log(NUVHCI_LOG_ERROR, "StartTransfersThread", "failed to launch transfers thread: 0x%x", result);
    return false;
  }
  thread_deallocate(thread);
  IOLockLock(threadLock_);
  while (transfersStart_.load() == 0) IOLockSleep(threadLock_, &transfersStart_, THREAD_UNINT);
  IOLockUnlock(threadLock_);
  Log(NUVHCI_LOG_DEBUG, "StartTransfersThread", "Done.");
  return true;
}

// Also its own continuation. The first entry only reports the start and goes to wait; each later
// entry is one wakeup and makes one pass while the thread is meant to run. An entry after the stop
// flag has fallen skips the pass and terminates.
void NuvolinkVHC::TransfersThread(void* parameter, wait_result_t /*result*/) {
  auto* self = static_cast<NuvolinkVHC*>(parameter);
  if (self->transfersStart_.load() == 0) {
    self->Log(NUVHCI_LOG_DEBUG, "TransfersThread", "Started.");
    IOLockLock(self->threadLock_);
    self->transfersStart_.store(NowNonZero());
    IOLockWakeup(self->threadLock_, &self->transfersStart_, false);
    IOLockUnlock(self->threadLock_);
  } else if (self->transfersRunning_.load()) {
    // This pass sees every completion and reset that came before it.
    self->workWake_.store(false);
    const uint64_t began = mach_absolute_time();
    self->TransfersWorker();
    self->transfersPasses_.fetch_add(1);
    self->transfersRuns_.fetch_add(1);
    self->transfersTotal_.fetch_add(mach_absolute_time() - began);
  }
  IOLockLock(self->threadLock_);
  if (self->transfersRunning_.load()) {
    // Declaring the wait before testing workWake_ closes the gap. Work announced earlier is seen
    // in the flag, and work announced later finds the wait already in place and ends it.
    assert_wait(&self->transfersRunning_, THREAD_UNINT);
    // Work that came during the pass: the next one runs at once.
    if (self->workWake_.load()) thread_wakeup(&self->transfersRunning_);
    IOLockUnlock(self->threadLock_);
    thread_block(TransfersThread);
  }
  IOLockUnlock(self->threadLock_);
  self->Log(NUVHCI_LOG_DEBUG, "TransfersThread", "Stopped.");
  IOLockLock(self->threadLock_);
  // As with the tick, the stopping side may go on to free the object once this is set, so self is
  // not used after the unlock.
  self->transfersStop_.store(NowNonZero());
  IOLockWakeup(self->threadLock_, &self->transfersStop_, false);
  IOLockUnlock(self->threadLock_);
  thread_terminate(current_thread());
}

// Leaves no trace if a pass is running at that moment, because no one is waiting on the event. Use
// WakeupTransfersForWork where the work must get a pass.
void NuvolinkVHC::WakeupTransfersThread() { thread_wakeup(&transfersRunning_); }

void NuvolinkVHC::WakeupTransfersForWork() {
  // The flag has to be set before the wakeup. In the other order the thread could test the flag,
  // find it clear and go to sleep after the wakeup had already passed.
  workWake_.store(true);
  thread_wakeup(&transfersRunning_);
}

// Lets a pass in progress finish, then waits for the stop stamp. It must not be called from the
// transfers thread, which would wait for itself.
bool NuvolinkVHC::StopTransfersThread() {
  std::lock_guard<std::mutex> threads(threadsLock_);
  if (!transfersRunning_.load()) {
    Log(NUVHCI_LOG_ERROR, "StopTransfersThread", "Not launched");
    return false;
  }
  Log(NUVHCI_LOG_DEBUG, "StopTransfersThread", "Stopping transfers thread...");
  IOLockLock(threadLock_);
  transfersRunning_.store(false);
  thread_wakeup(&transfersRunning_);
  while (transfersStop_.load() == 0) IOLockSleep(threadLock_, &transfersStop_, THREAD_UNINT);
  IOLockUnlock(threadLock_);
  Log(NUVHCI_LOG_DEBUG, "StopTransfersThread", "Done.");
  return true;
}

// The flags are tested first so that stopping an idle controller does not log "Not launched".
// Launch, Disconnect and free can all come through here; threadsLock_ inside the stop functions
// decides which caller does the work.
void NuvolinkVHC::StopThreads() {
  if (tickRunning_.load()) StopRealtimeThread();
  if (transfersRunning_.load()) StopTransfersThread();
}

// ---- interrupts ----

IOReturn NuvolinkVHC::registerInterrupt(int source, OSObject* target, InterruptHandler handler, void* refCon) {
  if (source != 0) return kIOReturnBadArgument;
  interruptTarget_ = target;
  interruptHandler_ = handler;
  interruptRefCon_ = refCon;
  routinesKnown_ = false;
  return kIOReturnSuccess;
}

// Only opens the gate for InvokeInterruptHandler. An interrupt refused earlier is not kept and
// delivered now.
IOReturn NuvolinkVHC::enableInterrupt(int source) {
  if (source != 0) return kIOReturnBadArgument;
  interruptsEnabled_.store(true);
  return kIOReturnSuccess;
}

IOReturn NuvolinkVHC::disableInterrupt(int source) {
  if (source != 0) return kIOReturnBadArgument;
  interruptsEnabled_.store(false);
  return kIOReturnSuccess;
}

IOReturn NuvolinkVHC::unregisterInterrupt(int source) {
  if (source != 0) return kIOReturnBadArgument;
  interruptTarget_ = nullptr;
  interruptHandler_ = nullptr;
  interruptRefCon_ = nullptr;
  routinesKnown_ = false;
  return kIOReturnSuccess;
}

// Delivers an interrupt straight to the guest driver: the filter runs first and the action follows
// if the filter asks for it or force is set. Returns false while interrupts are disabled, the
// driver is unknown, or the target is missing or lacks its routines. True means that the filter
// was called, even if it declined the action.
bool NuvolinkVHC::InvokeInterruptHandler(bool force) {
  if (!interruptsEnabled_.load()) {
    Log(NUVHCI_LOG_ERROR, "InvokeInterruptHandler", "interrupts are not yet enabled");
    return false;
  }
  // Holds a reference for the length of the call, so the driver stays alive even if the nub
  // terminates meanwhile.
  OSPtr<IOService> driver = GetGuestDriver();
  if (!driver) {
    Log(NUVHCI_LOG_ERROR, "InvokeInterruptHandler", "we have not yet found driver of our nub");
    return false;
  }
  OSObject* target = interruptTarget_.load();
  if (target == nullptr) {
    Log(NUVHCI_LOG_ERROR, "InvokeInterruptHandler", "interrupts were not completely initialized");
    return false;
  }
  // The routines are looked up once per registration; a failed lookup is not remembered and is
  // tried again at the next interrupt.
  if (!routinesKnown_.load()) {
    if (!HasInterruptRoutines(target)) {
      Log(NUVHCI_LOG_ERROR, "InvokeInterruptHandler", "failed to get some interrupt handlers");
      return false;
    }
    routinesKnown_.store(true);
  }
  if (CallInterruptFilter(target, driver.get()) || force) {
    CallInterruptAction(target, driver.get());
  }
  return true;
}

// ---- location ids ----

uint32_t NuvolinkVHC::LocationFromBase(uint32_t base, unsigned port, uint32_t speed) {
  // Bit 23 counts as zero for a speed code of 3; the result keeps it.
  const uint32_t searched = speed == kSuperSpeedCode ? (base & ~0x00800000u) : base;
  for (int shift = 20; shift >= 0; shift -= 4) {
    if (((searched >> shift) & 0xF) == 0) return base | ((port + 1) << shift);
  }
  return base;
}

uint32_t NuvolinkVHC::LocationIDByPort(unsigned port) {
  OSPtr<IOService> driver = GetGuestDriver();
  if (!driver) {
    Log(NUVHCI_LOG_ERROR, "LocationIDByPort", "no driver yet");
    return kNoLocation;
  }
  OSPtr<IORegistryEntry> holder = driver;
  // The PCI driver class carries the location itself; for the other driver class it is read from
  // the root hub device among its children. If no such child exists yet, holder stays empty and
  // the lookup ends in kNoLocation.
  if (!IsClass(driver.get(), kGuestPCIDriverClass)) {
    holder.reset();
    for (const OSPtr<IORegistryEntry>& child : driver->getChildren(gIOServicePlane)) {
      if (IsClass(child.get(), kRootHubClass)) {
        holder = child;
        break;
      }
    }
  }
  OSObject* property = holder ? holder->getProperty(kLocationKey) : nullptr;
  if (property == nullptr) {
    Log(NUVHCI_LOG_ERROR, "LocationIDByPort", "driver has no locationID property");
    return kNoLocation;
  }
  auto* number = OSDynamicCast<OSNumber>(property);
  if (number == nullptr) {
    Log(NUVHCI_LOG_ERROR, "LocationIDByPort", "locationID of driver is not OSNumber");
    return kNoLocation;
  }
  uint32_t speed = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A port beyond portCount_ keeps speed 0 and still gets a location computed; only the read of
    // ports_ needs the bound.
    if (port < portCount_) speed = ports_[port].speed;
  }
  return LocationFromBase(number->unsigned32BitValue(), port, speed);
}

// ---- address translation ----

namespace {

// Callback for the physical walker: it hands the address back through arg without touching the
// memory, and 0 reports success.
int StoreVirtual(void* buffer, vm_size_t /*size*/, void* arg) {
  *static_cast<void**>(arg) = buffer;
  return 0;
}

// The innermost translation scope of the calling thread.
thread_local NuvolinkVHC::TranslationScope* currentScope = nullptr;

}  // namespace

// Turns a bus address into a kernel pointer. The kernel's own walker is tried first, since its
// result needs no bookkeeping; if it is unavailable or fails, a mapping is made and kept by bus
// address. Returns null if mapping fails or the table is full. How long a mapped pointer stays
// valid depends on the TranslationScope open on the calling thread.
void* NuvolinkVHC::ToVirtual(uint64_t busAddress) {
  // No I/O mapper stands between the bus and physical memory here.
  void* routine = physWalker_.load(std::memory_order_acquire);
  if (routine == nullptr) {
    OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
    routine = root ? KernelImage::Resolve(root->PhysAccessRoutine()) : nullptr;
    if (routine != nullptr) physWalker_.store(routine, std::memory_order_release);
  }
  if (auto walker = reinterpret_cast<PhysWalker>(routine); walker != nullptr) {
    void* address = nullptr;
    if (walker(busAddress, 0, StoreVirtual, &address) == 0 && address != nullptr) return address;
  }
  // A mapping of its own: the address is valid only while the mapping
  // lives, and the caller goes on using it until its scope ends (or, outside
  // any, for as long as the controller lives).
  TranslationScope* scope = currentScope;
  while (scope != nullptr && scope->owner_ != this) scope = scope->outer_;
  std::lock_guard<std::mutex> lock(mappingsLock_);
  auto kept = keptMappings_.find(busAddress);
  if (kept == keptMappings_.end()) {
    // The limit applies to new addresses only; one that is already mapped is still served when the
    // table is full.
    if (keptMappings_.size() >= kMaxKeptMappings) {
      Log(NUVHCI_LOG_ERROR, "ToVirtual", "too many mappings kept, bus address 0x%llx not mapped",
          static_cast<unsigned long long>(busAddress));
      return nullptr;
    }
    // The descriptor covers a single byte, so callers must not count on the page after this
    // address being mapped.
    IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withPhysicalAddress(busAddress, 1, kIODirectionInOut);
    if (descriptor == nullptr) return nullptr;
    IOMemoryMap* map = descriptor->map();  // holds the descriptor
    descriptor->release();
    if (map == nullptr) return nullptr;
    kept = keptMappings_.emplace(busAddress, KeptMapping{map}).first;
  }
  KeptMapping& mapping = kept->second;
  if (scope == nullptr) {
    // Made outside any scope of this controller, so no scope end can tell when the pointer is done
    // with. The mark is not taken back, and the mapping stays until ReleaseKeptMappings.
    mapping.pinned = true;
  } else if (mapping.lastScope != scope->id_) {
    // Each count is matched by one entry in some scope's used_ list. When scopes A, B and then A
    // again use an address, lastScope differs each time, so users reaches 3 and A lists the
    // address twice; its end subtracts both, and the balance holds.
    ++mapping.users;
    mapping.lastScope = scope->id_;
    scope->used_.push_back(busAddress);
  }
  return reinterpret_cast<void*>(mapping.map->getVirtualAddress());
}

// Links itself in front of the thread's current scope. Scopes therefore have to end on the thread
// that opened them and in reverse order, as local variables do.
NuvolinkVHC::TranslationScope::TranslationScope(NuvolinkVHC* owner)
    : owner_(owner), outer_(currentScope), id_(owner->scopes_.fetch_add(1) + 1) {
  currentScope = this;
}

NuvolinkVHC::TranslationScope::~TranslationScope() {
  currentScope = outer_;
  if (!used_.empty()) owner_->EndTranslationScope(this);
}

// Gives back one use per recorded entry and drops a mapping when its last user leaves, unless it
// is pinned. An address no longer in the table is skipped. The maps are collected under the lock
// and released after it, so unmapping does not hold up other translations.
void NuvolinkVHC::EndTranslationScope(TranslationScope* scope) {
  std::vector<IOMemoryMap*> released;
  {
    std::lock_guard<std::mutex> lock(mappingsLock_);
    for (uint64_t busAddress : scope->used_) {
      auto kept = keptMappings_.find(busAddress);
      if (kept == keptMappings_.end()) continue;
      KeptMapping& mapping = kept->second;
      if (mapping.users != 0) --mapping.users;
      if (mapping.users == 0 && !mapping.pinned) {
        released.push_back(mapping.map);
        keptMappings_.erase(kept);
      }
    }
  }
  for (IOMemoryMap* map : released) map->release();
}

size_t NuvolinkVHC::KeptMappingCount() {
  std::lock_guard<std::mutex> lock(mappingsLock_);
  return keptMappings_.size();
}

// Releases every kept mapping, whether pinned or still counted as in use, so pointers from
// ToVirtual that rest on them become invalid. free() calls it only after both threads have
// stopped.
void NuvolinkVHC::ReleaseKeptMappings() {
  std::map<uint64_t, KeptMapping> kept;
  {
    std::lock_guard<std::mutex> lock(mappingsLock_);
    kept.swap(keptMappings_);
  }
  for (auto& [busAddress, mapping] : kept) mapping.map->release();
}

// Finds the physical address of one byte of kernel memory, bypassing any I/O mapper, or 0 on
// failure. prepare() has to come before the segment is read, and complete() undoes it before
// returning. The answer thus lasts only if the caller's memory stays wired by other means.
uint64_t NuvolinkVHC::ToPhysical(const void* address) {
  IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddressRange(
      reinterpret_cast<mach_vm_address_t>(address), 1, kIODirectionInOut | kIOMemoryMapperNone, kernel_task);
  if (descriptor == nullptr) {
    Log(NUVHCI_LOG_ERROR, "ToPhysical", "IOMemoryDescriptor::withAddressRange failed");
    return 0;
  }
  if (IOReturn result = descriptor->prepare(); result != kIOReturnSuccess) {
    Log(NUVHCI_LOG_ERROR, "ToPhysical", "IOMemoryDescriptor::prepare failed with 0x%08x", result);
    descriptor->release();
    return 0;
  }
  IOByteCount length = 0;
  const uint64_t physical = descriptor->getPhysicalSegment(0, &length, kIOMemoryMapperNoneSegment);
  descriptor->complete();
  descriptor->release();
  return physical;
}

// ---- ports ----

std::vector<NuvolinkVHC::Port> NuvolinkVHC::Ports() {
  std::lock_guard<std::mutex> lock(lock_);
  return std::vector<Port>(ports_, ports_ + portCount_);
}

// Finds the attached port that answers to a USB address, or -1. A nonzero attachTime marks a port
// as occupied, so the stale address of an empty one does not match. The record is copied under the
// same lock as the search and is left untouched when nothing is found.
int NuvolinkVHC::PortByAddress(uint32_t address, Port* record) {
  std::lock_guard<std::mutex> lock(lock_);
  if (address == 0) {
    // Only one device answers at the default address: the one the guest
    // reset last, until it takes an address of its own.
    const int port = defaultAddressPort_;
    if (port < 0 || ports_[port].attachTime == 0 || ports_[port].address != 0) return -1;
    if (record != nullptr) *record = ports_[port];
    return port;
  }
  for (unsigned i = 0; i < portCount_; ++i) {
    if (ports_[i].attachTime != 0 && ports_[i].address == address) {
      if (record != nullptr) *record = ports_[i];
      return static_cast<int>(i);
    }
  }
  return -1;
}

void NuvolinkVHC::SetPortAddress(unsigned port, uint32_t address) {
  // An out-of-range port is ignored. Giving the default-address port a nonzero address also ends
  // its answering to address 0 in PortByAddress.
  std::lock_guard<std::mutex> lock(lock_);
  if (port < portCount_) ports_[port].address = address;
}

// ---- device operations ----

IOReturn NuvolinkVHC::AttachDevice(const nuvhci_attach_request* request, nuvhci_attach_response* response,
                                   uint32_t inSize, uint32_t* outSize) {
  if (request == nullptr || response == nullptr || inSize < sizeof(nuvhci_attach_request) || outSize == nullptr ||
      *outSize < sizeof(nuvhci_attach_response)) {
    return kIOReturnBadArgument;
  }
  *outSize = sizeof(nuvhci_attach_response);
  // Copied to locals whose addresses are passed through the gate. That works because runAction
  // returns only after the action has finished, and it serialises attach and detach with the other
  // work on the work loop.
  uint64_t deviceId = request->deviceId;
  uint64_t speed = request->speed;
  return gate_->runAction(AttachAction, &deviceId, &speed, &response->locationId, nullptr);
}

IOReturn NuvolinkVHC::DetachDevice(const nuvhci_detach_request* request, uint32_t inSize) {
  if (request == nullptr || inSize < sizeof(nuvhci_detach_request)) return kIOReturnBadArgument;
  uint64_t deviceId = request->deviceId;
  return gate_->runAction(DetachAction, &deviceId, nullptr, nullptr, nullptr);
}

// Unpacks the pointers in the order AttachDevice passed them: device id, speed, then where to
// write the location id. The speed arrives as 64 bits and is cut to 32 here.
IOReturn NuvolinkVHC::AttachAction(OSObject* owner, void* arg0, void* arg1, void* arg2, void* /*arg3*/) {
  auto* self = static_cast<NuvolinkVHC*>(owner);
  return self->AttachDeviceGated(*static_cast<uint64_t*>(arg0), static_cast<uint32_t>(*static_cast<uint64_t*>(arg1)),
                                 static_cast<uint32_t*>(arg2));
}

// Only the device id is read; DetachDevice passes null for the other arguments.
IOReturn NuvolinkVHC::DetachAction(OSObject* owner, void* arg0, void* /*arg1*/, void* /*arg2*/, void* /*arg3*/) {
  return static_cast<NuvolinkVHC*>(owner)->DetachDeviceGated(*static_cast<uint64_t*>(arg0));
}

}  // namespace nuvolink
