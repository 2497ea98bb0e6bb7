// nuvolink::NuvolinkVHC: a virtual USB 2.0 (EHCI) host controller, created
// by the root for a daemon's controller client and numbered 0 to 127.
//
// The guest EHCI driver sees a PCI function (the nub made through the
// virtual bridge) whose register window is one page of memory. The
// controller keeps a shadow of that page and answers the guest's writes on
// every tick (8000 a second on the kernel's clock): the frame index, status
// and interrupt bits, the 15 root ports with the devices the daemon
// attached. An idle controller (no schedule enabled, or no port occupied,
// and no interrupt bit owed to the guest) looks at its page only every
// idle poll period; while Run is set, every millisecond for a while after
// the guest last changed the page (or a device came or went), and every
// few milliseconds once the guest has been quiet, still within the
// shortest port reset a guest holds. It counts the micro-frames it slept
// through into FRINDEX at each look; an attach, or a completion whose
// interrupt must wait for the threshold, wakes it at once. The page is
// plain memory to the guest: its writes wake nothing, only a look finds
// them. A transfers thread walks the guest's periodic and asynchronous
// schedules and turns queued transfers into requests to the daemon; the
// daemon's answers come back through OnTransferComplete.
//
// Files: NuvolinkVHC.cpp (object, life cycle, threads, interrupt delivery,
// location ids, address translation), NuvolinkVHCRegisters.cpp (register
// page, register worker, interrupt bits, ports, attach and detach),
// NuvolinkVHCTransfers.cpp (schedule walk and transfers) and
// NuvolinkVHCPCI.cpp (configuration image, nub creation, the guest's
// interrupt routines).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuvhci/EHCI.h"
#include "kext/nuvhci/NuvolinkTransfers.h"
#include "platform/kernel/IOMemoryDescriptor.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/IOWorkLoop.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IOBufferMemoryDescriptor;
using nxkernel::IOCommandGate;
using nxkernel::IONotifier;
using nxkernel::IORegistryEntry;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::IOTimerEventSource;
using nxkernel::IOWorkLoop;
using nxkernel::OSDictionary;
using nxkernel::OSObject;
using nxkernel::OSPtr;

class NuvolinkUserClient;

class NuvolinkVHC : public IORegistryEntry {
  NX_KERNEL_CLASS(NuvolinkVHC, IORegistryEntry)

 public:
  static constexpr uint8_t kMaxPorts = 15;
  static constexpr uint32_t kNoLocation = 0xFFFFFFFF;
  static constexpr uint32_t kTicksPerSecond = 8000;
  static constexpr uint64_t kTickPeriod = 1000000000ull / kTicksPerSecond;  // Mach time units (ns)
  static constexpr uint32_t kStatisticsIntervalMs = 1000;
  static constexpr uint32_t kPortSettleMs = 100;  // attach and detach hold Connect Status Change this long
  static constexpr uint64_t kIdlePollPeriod = 20000000;  // Mach time units (ns): an idle controller's looks
  // ... and those of an idle controller that runs (USBCMD Run set) while
  // its guest is busy: it reads FRINDEX as a clock and holds port resets
  // for milliseconds.
  static constexpr uint64_t kRunningIdlePollPeriod = 1000000;
  // How long the guest counts as busy after a look found a write of its own
  // on the page (USBCMD, USBINTR, CONFIGFLAG, the list addresses, a PORTSC)
  // or a device came or went (its driver answers with a reset after its
  // debounce).
  static constexpr uint64_t kGuestBusySpan = 500000000;
  // The looks of a running controller whose guest is quiet: within the
  // 10 ms a conforming port reset lasts at least.
  static constexpr uint64_t kQuietRunningIdlePollPeriod = 5000000;

  // Request context fields (mask, shift).
  static constexpr uint64_t kContextSlotMask = 0xFFF;
  static constexpr unsigned kContextSlotShift = 0;
  static constexpr uint64_t kContextPortMask = 0xF000;
  static constexpr unsigned kContextPortShift = 12;
  static constexpr uint64_t kContextFrameMask = 0x3FF0000;
  static constexpr unsigned kContextFrameShift = 16;
  static constexpr uint64_t kContextResetMask = 0xFFFFFFFF00000000ull;
  static constexpr unsigned kContextResetShift = 32;

  // Transfer slots: device address (bits 0-6), direction (bit 7, 1 = IN),
  // endpoint number (bits 8-11). Slot kNoQHSlot serves a QH that cannot be
  // read.
  static constexpr unsigned kSlotCount = 4097;
  static constexpr unsigned kNoQHSlot = 4096;
  static constexpr unsigned kSlotDirectionBit = 0x80;
  static constexpr unsigned kMaxQTDsPerRequest = 50;
  static constexpr uint32_t kMaxQTDBytes = 0x5000;
  static constexpr size_t kDataBufferBytes = kMaxQTDsPerRequest * kMaxQTDBytes;  // 1,024,000

  // The guest driver's interrupt handler as the interrupt controller passes
  // it on (stored, not called: delivery uses the target's own routines).
  using InterruptHandler = void (*)(OSObject* target, void* refCon, IOService* nub, int source);

  // A new controller (creating reference), or null.
  static NuvolinkVHC* Create(uint32_t number, uint8_t ports);

  using IORegistryEntry::init;
  virtual bool init(uint32_t number, uint8_t ports);

  // ---- virtual operations, in slot order ----
  virtual IOReturn registerInterrupt(int source, OSObject* target, InterruptHandler handler, void* refCon);
  virtual IOReturn enableInterrupt(int source);
  virtual IOReturn disableInterrupt(int source);
  virtual IOReturn unregisterInterrupt(int source);
  virtual IOReturn OnTransferComplete(uint64_t context, uint32_t status, const void* data, uint32_t dataLength,
                                      const nuvhci_iso_frame_response* frames, uint32_t frameCount);
  virtual IOReturn AttachDevice(const nuvhci_attach_request* request, nuvhci_attach_response* response,
                                uint32_t inSize, uint32_t* outSize);
  virtual IOReturn DetachDevice(const nuvhci_detach_request* request, uint32_t inSize);
  virtual IOReturn AttachDeviceGated(uint64_t deviceId, uint32_t speed, uint32_t* location);
  virtual IOReturn DetachDeviceGated(uint64_t deviceId);

  // ---- life cycle ----
  // Connects the controller to its daemon (the client is retained) and,
  // when the interrupt controller is attached, to the PCI bus: creates and
  // publishes the nub, starts both threads and hands the controller to the
  // client. Without an interrupt controller it keeps the client and answers
  // true; the root launches it again when the interrupt controller comes.
  virtual bool Launch(NuvolinkUserClient* client, IOService* bridge);
  // Whether the nub was published and the client handed this controller.
  bool IsLaunched();
  // Lets go of the controller client (and the client of this controller),
  // stops both threads and terminates the nub: the root calls it when the
  // controller leaves its table. For good: a launch under way when it comes
  // ends with the controller stopped, and a later one is refused.
  void Disconnect();
  bool IsDisconnected();
  // The interrupt controller found by the root; a second call succeeds.
  bool AttachVIC();
  void DetachVIC();
  bool IsVICAttached() const { return vicAttached_.load(); }

  // The threads. Start answers false when running already or when the
  // thread cannot be made; Stop answers false when not running.
  bool StartRealtimeThread(uint32_t ticksPerSecond);
  bool StopRealtimeThread();
  bool StartTransfersThread();
  bool StopTransfersThread();
  // Wakes the transfers thread for one pass; a wake-up that comes while a
  // pass runs is lost (the tick wakes it again).
  void WakeupTransfersThread();
  // Wakes the transfers thread for a pass that must come whether or not a
  // schedule runs: after a completion, so that its interrupt and the
  // transfer's next request need not wait for a tick, and for a port reset
  // to send. A wake-up that comes while a pass runs is kept: one more pass
  // follows.
  void WakeupTransfersForWork();
  // Ticks and transfer passes run since the threads started.
  uint64_t TickCount() const { return tickRuns_.load(); }
  uint64_t TransfersPassCount() const { return transfersPasses_.load(); }
  bool IsRealtimeThreadRunning() const { return tickRunning_.load(); }
  bool IsTransfersThreadRunning() const { return transfersRunning_.load(); }
  // When the tick thread made its first tick (0 while it has not).
  uint64_t TickStartTime() const { return tickStart_.load(); }
  uint64_t TickPeriod() const { return tickPeriod_; }
  // How long an idle tick sleeps between two looks at the registers (a
  // whole number of micro-frames is used): `period` while the guest has
  // the controller stopped; while Run is set, the shorter of `period` and
  // `runningPeriod` while the guest is busy (kGuestBusySpan), and of
  // `period` and `quietPeriod` (never below `runningPeriod`) once it is
  // quiet; 0 (or one micro-frame or less): the tick never idles. Takes
  // effect at once.
  void SetIdlePollPeriod(uint64_t period, uint64_t runningPeriod = kRunningIdlePollPeriod,
                         uint64_t quietPeriod = kQuietRunningIdlePollPeriod);
  uint64_t IdlePollPeriod() const { return tickIdlePeriod_.load(); }
  // The period of the looks an idle tick makes now.
  uint64_t IdleLookPeriod() const;
  // Wakes the tick thread: an idle one counts the micro-frames it slept
  // through and looks at the registers at once.
  void WakeupTick();
  // Times the tick thread woke up (ticks, idle looks, early wake-ups).
  uint64_t TickWakeCount() const { return tickWakes_.load(); }
  // Whether the tick sleeps idle.
  bool IsTickIdle() const { return idleFrom_.load() != 0; }
  // Whether every tick due by now has been made: the tick thread waits for
  // a later deadline, or does not run.
  bool TickCaughtUp() const;

  // ---- interrupts ----
  // Calls the guest driver's filter routine and, when it answers true or
  // `force` is set, its action routine; false when nothing was called.
  bool InvokeInterruptHandler(bool force);

  // ---- location ids and address translation ----
  // The location id of a port: the base's first zero nibble from bits 20-23
  // down takes port + 1 (bit 23 counts as zero for a speed code of 3).
  uint32_t LocationIDByPort(unsigned port);
  static uint32_t LocationFromBase(uint32_t base, unsigned port, uint32_t speed);
  // A bus address written by the guest driver as a kernel address, or null.
  // When the kernel's walker cannot be reached the translation maps the
  // memory itself, and keeps the mapping while the address may be used:
  // inside a translation scope (a transfers pass, a completion) until the
  // last scope that asked for it ends; outside any, until free.
  void* ToVirtual(uint64_t busAddress);
  // The mappings ToVirtual keeps now, one per translated address, at most
  // kMaxKeptMappings.
  size_t KeptMappingCount();
  static constexpr size_t kMaxKeptMappings = 65536;
  // The operations of the schedule walker that use translated addresses, on
  // the thread that runs them: what they translate stays mapped until they
  // end. Scopes nest.
  class TranslationScope {
   public:
    explicit TranslationScope(NuvolinkVHC* owner);
    ~TranslationScope();
    TranslationScope(const TranslationScope&) = delete;
    TranslationScope& operator=(const TranslationScope&) = delete;

   private:
    friend class NuvolinkVHC;
    NuvolinkVHC* owner_;
    TranslationScope* outer_;
    uint64_t id_;
    std::vector<uint64_t> used_;  // bus addresses whose mappings this scope holds
  };
  // The physical address of a kernel address, or 0.
  uint64_t ToPhysical(const void* address);

  // ---- registers (NuvolinkVHCRegisters.cpp) ----
  bool InitializeEHCI(uint8_t ports);
  void ResetEHCI();
  void CleanupEHCI();
  // One tick's register work: frame index (advanced by `frames`
  // micro-frames), USBCMD/USBSTS, ports (also at the look that takes a
  // change of USBCMD: a port reset written with Run is not left for a
  // later look). A guest write found marks the guest busy.
  void RegsWorker(uint32_t frames = 1);
  void UpdateFRIndex(uint32_t frames = 1);
  // Whether the tick may sleep idle: no schedule enabled, or no port
  // occupied while nothing the passes it wakes answer waits (a doorbell,
  // pending interrupt bits). The tick thread asks, holding the thread lock.
  bool TickMayIdle();
  void RaiseInterrupt(uint32_t bit);
  void CommitInterrupts();
  // Clears the status bits whose five micro-frames have passed.
  void WithdrawInterrupts();
  // Adds bits to the pending set (USBINT, USBERRINT) when USBINTR enables them.
  void PendInterrupt(uint32_t bit);
  void statusBitsSet(uint32_t bits);
  void statusBitsClear(uint32_t bits);
  void portFlagsSet(unsigned port, uint32_t bits);
  void portFlagsClear(unsigned port, uint32_t bits);
  void ProcPorts();
  // Whether the register page exists.
  bool HasRegisters() const { return regs_ != nullptr; }
  // The guest's view of the register page (null without registers) and its
  // physical address.
  uint8_t* RegisterPage() const { return regs_; }
  uint64_t RegisterPagePhysical() const { return regsPhysical_; }
  // The guest's operational registers, read atomically.
  uint32_t ReadOpRegister(uint32_t offset) const;
  // FRINDEX; while the tick sleeps idle, what the ticks would have made of
  // it by now.
  uint32_t FrameIndex() const;

  // ---- transfers (NuvolinkVHCTransfers.cpp) ----
  // One pass over both schedules, then commit and withdrawal of interrupts.
  void TransfersWorker();
  // Has the reset-port request for a port's device sent: queued for the
  // transfers thread, never waiting on the daemon's queue (the tick calls it).
  void SendResetPort(unsigned port);
  // Cancels every slot of a device address that is at the daemon (both
  // directions, 16 endpoints) and clears those slots.
  void CancelDeviceSlots(unsigned port, uint64_t deviceId, uint32_t address);
  // Clears every slot and the walker's state (controller reset).
  void ResetTransfers();

  // ---- PCI side (NuvolinkVHCPCI.cpp) ----
  void configReset();
  void configCommand(uint16_t command);
  uint32_t configRead32(uint8_t offset);
  uint16_t configRead16(uint8_t offset);
  uint8_t configRead8(uint8_t offset);
  void configWrite32(uint8_t offset, uint32_t value);
  void configWrite16(uint8_t offset, uint16_t value);
  void configWrite8(uint8_t offset, uint8_t value);
  // The nub properties of this controller, set on this object at init.
  bool PublishNubProperties();
  // Creates the PCI nub through the bridge and initialises it with the
  // properties (creating reference), or null; publishes it.
  IOService* CreateNub(IOService* bridge, OSDictionary* properties);
  bool PublishNub(IOService* bridge, IOService* nub);
  // The filter and action routines of the guest's interrupt source.
  static bool HasInterruptRoutines(OSObject* target);
  static bool CallInterruptFilter(OSObject* target, OSObject* driver);
  static void CallInterruptAction(OSObject* target, OSObject* driver);

  // ---- state ----
  uint32_t GetNumber() const { return number_; }
  uint16_t GetDeviceNumber() const { return static_cast<uint16_t>(number_ << 11); }
  uint8_t GetPortCount() const { return portCount_; }
  // The controller client (retained) or null.
  OSPtr<NuvolinkUserClient> GetUserClient();
  // The PCI nub (retained) or null.
  OSPtr<IOService> GetNub();
  // The guest driver found on the nub (retained) or null.
  OSPtr<IOService> GetGuestDriver();

  struct Port {
    uint64_t attachTime = 0;  // nonzero: occupied
    uint64_t deviceId = 0;
    uint32_t speed = 0;
    uint32_t address = 0;  // the USB address the guest gave (SET_ADDRESS)
    uint32_t location = 0;
  };
  std::vector<Port> Ports();
  // The port whose device answers at USB address `address`, or -1; fills
  // *record when given. For 0 (the default address) that is the port the
  // guest reset last, while it holds a device that has no address yet and
  // stays enabled; for any other address, the lowest occupied port with it.
  int PortByAddress(uint32_t address, Port* record);
  void SetPortAddress(unsigned port, uint32_t address);

  // The schedule walker with its transfer slots and data buffer.
  NuvolinkTransfers& Transfers() { return transfers_; }

 protected:
  void free() override;

 private:
  friend class NuvolinkVHCTestAccess;

  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // USBSTS: guest |= shadow & 0xF03F, shadow takes the result.
  void MergeStatus();
  // Locked OR / AND-NOT on a register in both pages, then a full fence.
  void BothSet(uint32_t offset, uint32_t bits);
  void BothClear(uint32_t offset, uint32_t bits);
  uint32_t* GuestWord(uint32_t offset) const;
  uint32_t* ShadowWord(uint32_t offset) const;
  void StopThreads();
  void FindGuestDriver(IOService* nub);
  // No device answers at address 0 through `port` any more (disabled,
  // powered off).
  void ForgetDefaultAddressPort(unsigned port);

  static void RealtimeThread(void* parameter, nxkernel::wait_result_t result);
  static void TransfersThread(void* parameter, nxkernel::wait_result_t result);
  static IOReturn OnGeneralInterest(void* target, void* refCon, uint32_t messageType, IOService* provider,
                                    void* argument, size_t argSize);
  static void TimerFired(OSObject* owner, IOTimerEventSource* sender);
  static IOReturn AttachAction(OSObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);
  static IOReturn DetachAction(OSObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);

  // identity
  uint32_t number_ = 0;
  uint8_t portCount_ = 0;

  // links
  std::mutex lock_;  // guards the links and the port records
  OSPtr<NuvolinkUserClient> client_;
  IONotifier* clientNotifier_ = nullptr;
  OSPtr<IOService> nub_;
  IONotifier* nubNotifier_ = nullptr;
  OSPtr<IOService> driver_;
  std::atomic<bool> vicAttached_{false};
  bool launched_ = false;
  bool disconnected_ = false;

  // work loop
  IOWorkLoop* workLoop_ = nullptr;
  IOCommandGate* gate_ = nullptr;
  IOTimerEventSource* timer_ = nullptr;

  // interrupt registration
  // Stored by the guest's thread, read by the tick and transfers threads.
  std::atomic<OSObject*> interruptTarget_{nullptr};
  std::atomic<InterruptHandler> interruptHandler_{nullptr};
  std::atomic<void*> interruptRefCon_{nullptr};
  std::atomic<bool> routinesKnown_{false};
  std::atomic<bool> interruptsEnabled_{false};

  // The kernel's physical-memory walker, resolved from the root's address
  // on first use (the root fixes it before any controller exists), so the
  // schedule walk's translations do not look it up again.
  std::atomic<void*> physWalker_{nullptr};
  // The mappings of ToVirtual's fallback, by bus address: each is held by
  // the translation scopes that asked for it (users), or for the
  // controller's life when it was asked for outside any (pinned).
  struct KeptMapping {
    nxkernel::IOMemoryMap* map = nullptr;
    uint32_t users = 0;
    uint64_t lastScope = 0;  // the scope that counted itself last among the users
    bool pinned = false;
  };
  std::mutex mappingsLock_;
  std::map<uint64_t, KeptMapping> keptMappings_;
  std::atomic<uint64_t> scopes_{0};  // translation scopes begun (their ids)
  void ReleaseKeptMappings();
  // A scope ends: the mappings it alone held go.
  void EndTranslationScope(TranslationScope* scope);

  // threads (start and stop hand-shake under threadLock_; threadsLock_
  // keeps the start and the stop of a thread from overlapping, as a launch
  // and a Disconnect on two threads would make them)
  nxkernel::IOLock* threadLock_ = nullptr;
  std::mutex threadsLock_;
  std::atomic<bool> tickRunning_{false};
  uint64_t tickPeriod_ = kTickPeriod;
  std::atomic<uint64_t> tickStart_{0};
  uint64_t tickDeadline_ = 0;
  std::atomic<uint64_t> tickStop_{0};
  std::atomic<uint64_t> tickRuns_{0};
  std::atomic<uint64_t> tickTotal_{0};
  std::atomic<uint64_t> tickIdlePeriod_{kIdlePollPeriod};
  std::atomic<uint64_t> tickRunningIdlePeriod_{kRunningIdlePollPeriod};
  std::atomic<uint64_t> tickQuietIdlePeriod_{kQuietRunningIdlePollPeriod};
  // When a look last found a guest write on the page, or a device came or
  // went (0: never): the guest counts as busy for kGuestBusySpan after it.
  std::atomic<uint64_t> guestBusyFrom_{0};
  void NoteGuestBusy();
  std::atomic<uint64_t> tickWakes_{0};
  std::atomic<uint64_t> tickWaitUntil_{0};  // the deadline the tick thread waits for; 0 while it works
  // While the tick sleeps idle: the deadline of the first micro-frame that
  // FRINDEX does not count yet; 0 otherwise.
  std::atomic<uint64_t> idleFrom_{0};
  // Odd while the tick thread counts slept micro-frames into FRINDEX.
  std::atomic<uint32_t> frameSeq_{0};
  // Ends an idle sleep: FRINDEX advanced by the micro-frames slept through.
  void CatchUpFrameIndex(uint32_t frames);
  std::atomic<bool> transfersRunning_{false};
  std::atomic<uint64_t> transfersStart_{0};
  std::atomic<uint64_t> transfersStop_{0};
  std::atomic<uint64_t> transfersPasses_{0};
  std::atomic<bool> workWake_{false};  // work came since the pass began
  std::atomic<uint64_t> transfersRuns_{0};   // since the last statistics
  std::atomic<uint64_t> transfersTotal_{0};  // since the last statistics

  // PCI configuration image
  uint8_t config_[256] = {};

  // ports
  Port ports_[kMaxPorts];
  // The port whose device answers at address 0 (the one the guest reset
  // last, while it holds a device), or -1. Guarded by lock_.
  int defaultAddressPort_ = -1;

  // registers
  IOBufferMemoryDescriptor* regsBuffer_ = nullptr;
  uint8_t* regs_ = nullptr;  // the guest's page
  uint64_t regsPhysical_ = 0;
  alignas(4096) uint8_t shadow_[4096] = {};
  uint32_t* op_ = nullptr;        // guest operational registers (page + 0x20)
  uint32_t* shadowOp_ = nullptr;  // shadow operational registers
  std::atomic<uint64_t> holds_[33] = {};  // indexed by status bit value 1..32
  std::atomic<uint32_t> pending_{0};
  std::atomic<uint32_t> commitFrame_{0};
  // Doorbells: rung by the guest (counted by the tick), taken by a pass
  // (transfers thread; the pass leaves the asynchronous list alone), and
  // answered with Interrupt on Async Advance by the pass whose walk ends the
  // sweep of the asynchronous list that the doorbell began (the pass after
  // it, unless that walk ran out of budget).
  std::atomic<uint32_t> doorbellsRung_{0};
  uint32_t doorbellsTaken_ = 0;
  std::atomic<uint32_t> doorbellsAnswered_{0};
  std::atomic<bool> asyncDisabled_{false};
  std::atomic<bool> periodicDisabled_{false};
  std::atomic<bool> runStopped_{false};
  // Serialises the tick's answer to USBCMD with a pass showing the stops
  // it forgot the transfers for (ASS and PSS cleared, HCHalted set).
  std::mutex scheduleLock_;
  // After a pass forgot the transfers of the lists that stopped: shows the
  // stops it took that are still stops and did not come again since.
  void FinishStops(bool periodic, bool async, bool run);

 private:
  // ---- schedule walk and transfers (NuvolinkVHCTransfers.cpp) ----
  // What the walker reaches of this controller.
  class TransfersLink : public NuvolinkTransfers::Delegate {
   public:
    explicit TransfersLink(NuvolinkVHC* owner) : owner_(owner) {}
    ehci::OpRegs* GuestRegisters() override;
    void* ToVirtual(uint64_t busAddress, uint32_t length) override;
    void StatusBitsSet(uint32_t bits) override;
    void StatusBitsClear(uint32_t bits) override;
    void RaiseInterrupt(uint32_t bit) override;
    bool FindPortByAddress(uint32_t address, NuvolinkTransfers::PortDevice* device) override;
    void SetPortAddress(unsigned port, uint32_t address) override;
    bool SendCtrlRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                         const IOUSBDevRequest* setup, uint32_t length, const void* data) override;
    bool SendBulkRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction, uint32_t length,
                         const void* data) override;
    bool SendCancelRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction) override;
    bool SendResetPort(uint64_t context, uint64_t deviceId) override;
    void Log(int level, const char* function, const char* message) override;

   private:
    NuvolinkVHC* owner_;
  };
  TransfersLink transfersLink_{this};
  NuvolinkTransfers transfers_{&transfersLink_};

 public:
  // One-shot flags for the walker: true once after the event.
  bool TakeDoorbell() {
    const uint32_t rung = doorbellsRung_.load();
    return std::exchange(doorbellsTaken_, rung) != rung;
  }
  bool TakeAsyncDisabled() { return asyncDisabled_.exchange(false); }
  bool TakePeriodicDisabled() { return periodicDisabled_.exchange(false); }
  bool TakeRunStopped() { return runStopped_.exchange(false); }
};

}  // namespace nuvolink
