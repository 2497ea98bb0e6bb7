// nuvolink::NuvolinkTransfers: the data path of a virtual host controller.
//
// It walks the periodic and the asynchronous schedule that the guest EHCI
// driver built in its own memory (queue heads, qTDs, iTDs), turns every
// active qTD chain of a device behind a root port into one request to the
// daemon, and writes the daemon's answer back into the guest's qTDs and
// queue head: IN data, actual counts, status bits, toggles, and the
// transfer interrupts (as pending bits).
//
// Who calls it: the controller (NuvolinkVHC) owns one as a member, so the
// 4097 transfer slots and the 1,024,000-byte data buffer are part of the
// controller object and no transfer allocates memory. Its transfers thread
// runs Walk() once per pass (then commits and withdraws interrupt bits
// itself); the user client's response path runs OnTransferComplete(); the
// command gate's detach runs CancelDevice(); the port model runs
// QueueResetPort() (the transfers thread sends the reset); the
// controller's reset runs Reset(). What it needs of
// the controller (guest registers, address translation, ports, interrupt
// bits, the daemon's requests queue, the log) comes through the Delegate.
//
// Transfer slots: the slot of a transfer is the queue head's device address
// (bits 6..0) plus its endpoint number << 8, plus bit 7 for an IN endpoint
// other than 0, so the two directions of one endpoint number never wait for
// each other. Slot kSlotNoQH serves a queue head that cannot be read. A
// transfer's context is its slot index with a generation above it, new for
// every transfer the slot takes, so that a late answer for an earlier
// transfer of the slot (of a device that has left since) is dropped.
//
// Doorbell: a guest that unlinked queue heads from the asynchronous list
// rings the doorbell and, once it sees Interrupt on Async Advance, reuses
// their qTDs and buffers. The pass that takes the doorbell leaves that list
// alone; the walks after it go once round the list afresh, noting the slots
// whose queue heads they reach. When they have been round, every transfer
// of that list whose queue head they did not reach is forgotten (its later
// answer dropped) and, when it is at the daemon, cancelled there; Walk then
// tells the controller to raise Interrupt on Async Advance. From then on
// nothing is written into the guest's memory for a queue head it unlinked.
// A sweep ends after kMaxSweepPasses passes however long the list is: what
// its walks did not reach by then is forgotten (and sent again if it is
// still linked), so the doorbell is always answered.
//
// The other ways a guest takes queue heads back: it removes an interrupt
// queue head from the periodic frame list and waits for a frame boundary;
// it clears ASE and waits for ASS to read 0; it clears Run and waits for
// HCHalted. For the latter two the pass that takes the change forgets (and
// cancels at the daemon) every transfer of the lists that stopped before
// the controller shows the status the guest waits for (Quiet tells the
// tick when nothing is held and it may show it at once); a schedule turned
// on again is walked afresh and its still active qTDs sent anew. For the
// periodic list, an answer is written only while its queue head is still
// reachable from the frame list, checked under the frame lock that the
// tick holds when it moves FRINDEX to a new frame; and once a frame the
// transfers whose queue heads the pass's walk did not meet are looked for
// in the whole frame list (each node followed once), and those not found
// are forgotten and cancelled. Every answer is written only while its queue
// head still points at one of the transfer's qTDs, still active.
//
// Threads: Walk() on the transfers thread, OnTransferComplete() on the
// daemon's thread, CancelDevice() inside the command gate, QueueResetPort()
// on the tick thread. The slot table is guarded by one lock that is never
// held while a request is handed to the daemon (a full requests queue may
// block for a long time). Only the transfers thread hands requests over and
// fills the data buffer: a transaction time-out that is to be retried only
// marks its slot, and a port reset is only queued, and the next pass sends
// them, so that neither the daemon's response call nor the tick ever waits
// for room on the requests queue (which that same daemon drains).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuvhci/EHCI.h"

namespace nuvolink {

class NuvolinkTransfers {
 public:
  static constexpr uint32_t kSlotCount = 4097;       // 4096 endpoint slots + one for unreadable QHs
  static constexpr uint32_t kSlotNoQH = 4096;
  static constexpr uint32_t kSlotInBit = 0x80;       // IN direction of a non-control endpoint
  static constexpr uint64_t kContextSlotMask = 0xFFF;
  static constexpr unsigned kContextPortShift = 12;  // reset-port requests: port + 1
  static constexpr unsigned kContextResetShift = 32; // reset-port requests: reset sequence number
  static constexpr unsigned kContextGenerationShift = 32;  // transfer requests: the slot's generation
  static constexpr uint32_t kMaxQtds = 50;           // qTDs per request
  static constexpr uint32_t kDataBufferBytes = kMaxQtds * ehci::kMaxQtdBytes;  // 1,024,000
  static constexpr uint32_t kMaxAsyncHeads = 100;    // QHs visited to find the asynchronous head
  // Bounds on what one walk follows, so that a guest list that loops or
  // runs on cannot hold the transfers thread (nor the slot lock it holds
  // meanwhile).
  static constexpr uint32_t kMaxWalkLinks = 4096;              // links followed
  static constexpr uint32_t kMaxWalkSteps = 16 * kMaxWalkLinks;  // steps of any state
  // qTDs visited in one pass over both schedules, every one counted:
  // fetched, or met while collecting a control or a bulk transfer. Whatever
  // the guest builds, a pass stays within about a frame's work.
  static constexpr uint32_t kMaxPassQtds = 4096;
  // Of those, the share the periodic list never takes: queue heads linked
  // from every frame cannot starve the asynchronous list.
  static constexpr uint32_t kAsyncReservedQtds = kMaxPassQtds / 4;
  // Of those, the qTDs visited in one visit of a queue head: a queue that
  // leads on and on is left for the queue heads behind it.
  static constexpr uint32_t kMaxQueueHeadQtds = 256;
  // Port resets queued for the transfers thread (one per port at a time:
  // a reset is queued only for a device that got an address since, and the
  // transfers thread sends the queued ones before it walks again).
  static constexpr uint32_t kMaxQueuedResets = 32;
  // Passes a doorbell sweep may take before it ends with what it reached.
  static constexpr uint32_t kMaxSweepPasses = 4;
  // Distinct nodes followed in one look through the periodic frame list
  // (every frame's chain up to a node met before), and the size of the
  // table of nodes met.
  static constexpr uint32_t kMaxPeriodicNodes = 4096;
  static constexpr uint32_t kPeriodicTableSize = 2 * kMaxPeriodicNodes;

  // Response statuses with their own effect on the queue head.
  static constexpr uint32_t kStatusSuccess = 0;
  static constexpr uint32_t kStatusTimeout = 0xE0004051;  // transaction time-out: retried
  static constexpr uint32_t kStatusStall = 0xE000404F;    // pipe stalled: Halted
  static constexpr uint32_t kStatusOverrun = 0xE00002E8;  // Halted, Babble

  // Slot states. kResend: answered with a transaction time-out that is
  // retried; the next pass sends it again (meanwhile no walk executes it,
  // and an answer for it is dropped).
  enum SlotState : uint32_t { kIdle = 0, kAtDaemon = 1, kAssembling = 2, kResend = 3 };
  // Slot kinds.
  enum SlotKind : uint32_t { kControl = 0, kBulk = 1 };  // kBulk: bulk or interrupt

  // Walker states (one step each).
  enum WalkState : uint32_t {
    kFetchListHead = 0,
    kFetchEntry = 1,
    kFetchQH = 2,
    kFetchQTD = 3,
    kFetchITD = 4,
    kAdvanceQueue = 5,
    kHorizQH = 6,
  };

  // A root port holding a device, as the walker needs it.
  struct PortDevice {
    unsigned port = 0;
    uint64_t deviceId = 0;
    uint32_t speed = 0;
  };

  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The guest's operational registers (page offset 0x20), or null while
    // the controller has no registers.
    virtual ehci::OpRegs* GuestRegisters() = 0;
    // The kernel address of `length` bytes of guest memory at a bus address,
    // or null when they cannot be reached.
    virtual void* ToVirtual(uint64_t busAddress, uint32_t length) = 0;
    // USBSTS bits changed in both register copies (Reclamation here).
    virtual void StatusBitsSet(uint32_t bits) = 0;
    virtual void StatusBitsClear(uint32_t bits) = 0;
    // An interrupt status bit (USBINT, USBERRINT): pending when USBINTR
    // enables it, committed at the end of the pass.
    virtual void RaiseInterrupt(uint32_t bit) = 0;
    // The port whose device answers at USB address `address` and has a
    // device id (for address 0: the port the guest reset last, while its
    // device has no address yet); false when none.
    virtual bool FindPortByAddress(uint32_t address, PortDevice* device) = 0;
    // SET_ADDRESS: the port's device now answers at `address`.
    virtual void SetPortAddress(unsigned port, uint32_t address) = 0;
    // Requests to the daemon; true when queued.
    virtual bool SendCtrlRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                                 const IOUSBDevRequest* setup, uint32_t length, const void* data) = 0;
    virtual bool SendBulkRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                                 uint32_t length, const void* data) = 0;
    virtual bool SendCancelRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction) = 0;
    virtual bool SendResetPort(uint64_t context, uint64_t deviceId) = 0;
    // One log line (1 error, 2 warning, 3 information, 4 debug).
    virtual void Log(int level, const char* function, const char* message) = 0;
  };

  // A transfer slot. After completion the byte counts of the qTD list hold
  // the bytes actually moved per qTD.
  struct QtdEntry {
    uint32_t address;
    uint32_t bytes;
  };
  struct Slot {
    uint32_t kind;
    uint32_t address;
    uint32_t endpoint;
    uint32_t port;
    uint64_t deviceId;
    uint64_t context;
    uint32_t speed;
    uint32_t direction;  // PID code of the data stage: 0 OUT, 1 IN
    uint32_t byteCount;  // requested; after completion the response's length
    uint32_t qh;
    uint32_t state;
    // Bulk and interrupt: the request's qTDs. Control: the data stages.
    uint32_t count;
    QtdEntry qtds[kMaxQtds];
    // Control only.
    uint32_t setupQtd;
    uint32_t statusQtd;
    bool hasSetup;
    bool hasStatus;
    bool directionSet;
    // Found by the periodic walk (the doorbell's sweep leaves it alone).
    bool periodic;
    // The doorbell sweep in which a walk last reached the slot's queue head
    // on the asynchronous list.
    uint32_t reached;
    // Periodic: the mark of the last walk or look through the frame list
    // that met the slot's queue head.
    uint32_t periodicSeen;
  };

  explicit NuvolinkTransfers(Delegate* delegate) : delegate_(delegate) {}
  NuvolinkTransfers(const NuvolinkTransfers&) = delete;
  NuvolinkTransfers& operator=(const NuvolinkTransfers&) = delete;

  // One pass, as the transfers thread runs it before committing
  // interrupts: first the transfers to retry, in the order their time-outs
  // came, then one walk of both schedules (periodic first). A walk of the
  // asynchronous list that ran out of budget in the pass before begins
  // where it stopped, when that queue head is still on the list. The flags
  // are the controller's one-shot flags of this pass. True when the
  // doorbells taken so far are answered: the walks since the last of them
  // have been round the asynchronous list and what they no longer reached is
  // forgotten (or the asynchronous schedule is off); the controller raises
  // Interrupt on Async Advance.
  // A list just disabled (the controller passes both when Run was
  // cleared) has its transfers forgotten and cancelled at the daemon first.
  // Neither list is walked while Run is clear.
  bool Walk(bool periodicJustDisabled, bool asyncJustDisabled, bool doorbellRung);

  // Whether no transfer of the lists named is held (at the daemon, being
  // assembled or waiting to be sent again), so that the controller may show
  // the guest at once that they stopped. False as well when a walk or an
  // answer holds the slots now. Never waits.
  bool Quiet(bool periodic, bool async);

  // Held by the tick while it moves FRINDEX into a new frame, and by an
  // answer of the periodic list from its check that the queue head is
  // still linked until its write-back is done: a guest that removed the
  // queue head and waits for a frame boundary gets it back only after.
  std::mutex& FrameLock() { return frameLock_; }

  // The daemon's response for the request with `context`: 0 when it was
  // taken (completed, or left for the next pass to send again). It never
  // hands a request to the daemon.
  uint32_t OnTransferComplete(uint64_t context, uint32_t status, const void* data, uint32_t dataLength);

  // Detach of the device at `address`: cancels its transfers at the daemon
  // (both directions of all 16 endpoints) and clears its slots.
  void CancelDevice(uint32_t address, uint64_t deviceId);

  // A guest reset of the port of an addressed device, from the tick: the
  // reset is queued for the transfers thread, which sends it at the start
  // of its next pass (the caller wakes it). False when the queue is full.
  bool QueueResetPort(unsigned port, uint64_t deviceId);
  // Sends a reset-port request now; nothing waits for the answer.
  // Transfers thread (the start of a pass), or tests.
  bool SendResetPort(unsigned port, uint64_t deviceId);
  // Whether resets wait to be sent.
  bool HasQueuedResets();

  // Controller reset: every slot idle and empty, walker and reset counter
  // 0, no reset queued. Slot generations go on counting, so an answer for
  // a transfer from before the reset is still dropped.
  void Reset();

  // The slot index of a queue head's characteristics and a qTD's PID code.
  static uint32_t SlotIndex(uint32_t endpointChar, uint32_t pid);

  // For tests and the controller's statistics: a copy of a slot.
  Slot GetSlot(uint32_t index);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // One walk from `state`; `periodic` tells the periodic list from the
  // asynchronous one. Runs with the slot lock held (released while a
  // request is handed over).
  void ProcessState(Lock& lock, uint32_t state, bool periodic);
  // Each step answers the next state, or kStop to end the walk.
  static constexpr uint32_t kStop = 0xFFFFFFFF;
  uint32_t FetchListHead();
  uint32_t FetchEntry();
  uint32_t FetchQH(bool periodic);
  uint32_t FetchQTD(Lock& lock);
  uint32_t FetchITD();
  uint32_t AdvanceQueue();
  uint32_t HorizQH();
  uint32_t Execute(Lock& lock, uint32_t qhAddress, uint32_t qtdAddress);
  // Counts one qTD visit against the pass's and the queue head's budgets;
  // false (nothing counted) when either is spent.
  bool TakeQtdVisit();
  // A walk stops on its budget: a walk of the asynchronous list notes the
  // queue head it stopped at for the next pass.
  void NoteBudgetSpent(bool periodic);
  // Whether the queue head of `link` is on the asynchronous list: reached
  // from ASYNCLISTADDR along horizontal links.
  bool OnAsyncList(const ehci::OpRegs* regs, uint32_t link);
  // The asynchronous walk of a sweep reached the queue head at `qhAddress`
  // with these characteristics: its slots are still scheduled.
  void NoteReached(uint32_t qhAddress, uint32_t characteristics);
  // The end of a sweep: forgets every transfer of the asynchronous list
  // whose queue head no walk of the sweep reached, and cancels those at the
  // daemon (with the lock released while a cancel is handed over).
  void ForgetUnreached(Lock& lock);
  // Forgets every transfer of the lists named (all when both), cancelling
  // those at the daemon.
  void ForgetLists(Lock& lock, bool periodic, bool async);
  // Forgets the slot at `index` (a copy of it in `gone`) and cancels its
  // transfer when it was at the daemon, with the lock released meanwhile.
  void ForgetSlot(Lock& lock, uint32_t index, const char* why);
  // Once a frame: the transfers of the periodic list whose queue heads the
  // pass's walk did not meet are looked for in the whole frame list;
  // those not found there are forgotten and cancelled.
  void CheckPeriodic(Lock& lock, const ehci::OpRegs* regs);
  // Follows every frame's chain (the current frame's first) up to a node
  // met before, marking the periodic slots whose queue heads it meets with
  // periodicMark_. True when it met `target` (0: none looked for), or, for
  // none, when it went through the whole list within its bounds.
  bool ScanPeriodic(const ehci::OpRegs* regs, uint32_t target);
  // A periodic walk or look met the queue head at `qhAddress`.
  void NotePeriodicSeen(uint32_t qhAddress, uint32_t characteristics);
  // Notes a node in the look's table; false when it was met before or the
  // table is full.
  bool VisitPeriodicNode(uint32_t address);
  // Whether an answer for the slot may be written now: its queue head still
  // points at one of its qTDs, still active, and, for the periodic list, is
  // still reachable from the frame list (the caller holds the frame lock).
  bool StillScheduled(const Slot& slot);
  // Sends the queued port resets, oldest first. Transfers thread.
  void SendQueuedResets();
  uint32_t CollectBulk(Slot& slot, ehci::QH* qh, uint32_t qtdAddress, bool* stop);
  uint32_t CollectControl(Lock& lock, Slot& slot, uint32_t qtdAddress, bool* stop);

  // Loads the queue head's overlay from a qTD. False when either is
  // unreadable.
  bool DoOverlay(uint32_t qhAddress, uint32_t qtdAddress);
  // Hands a slot's request to the daemon (the slot is at the daemon).
  // Transfers thread only.
  void SendGeneralTransfer(Lock& lock, uint32_t index);
  // Sends again the slots whose time-outs were queued before this call.
  void SendResends(Lock& lock);
  // Gathers the slot's OUT data into the data buffer; answers the bytes.
  uint32_t InitGeneralTransfer(const Slot& slot);
  // Reads the setup packet of a control slot; false when unreadable.
  bool ReadSetup(const Slot& slot, ehci::SetupPacket* setup, const char* function);
  void FinishGeneralTransfer(uint32_t index, const void* data, uint32_t length);
  void CompleteGeneralTransfer(uint32_t index);
  void CompleteQTD(uint32_t qhAddress, uint32_t qtdAddress, uint32_t actual);
  // Copies a qTD's bytes, page by page from its current offset, into a
  // flat buffer; bytes that cannot be read become zeros.
  void GatherQtdPages(const ehci::QTD& qtd, uint8_t* flat, uint32_t bytes);

  ehci::QH* ReadQH(uint32_t address);
  ehci::QTD* ReadQTD(uint32_t address);
  bool AsyncAllowed(const ehci::OpRegs* regs) const;

  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));

  Delegate* delegate_;
  std::mutex slotsLock_;  // the slot table and the resend queue
  // Slots to send again, oldest first (a ring). A slot is in it at most
  // once (resendQueued_), so it never holds more than kSlotCount.
  uint16_t resends_[kSlotCount] = {};
  uint32_t resendHead_ = 0;
  uint32_t resendCount_ = 0;
  bool resendQueued_[kSlotCount] = {};
  // Walker (transfers thread only).
  uint32_t state_ = kFetchListHead;
  uint32_t currentLink_ = 0;
  uint32_t currentQtd_ = 0;
  uint32_t passQtdsLeft_ = 0;  // qTD visits left in this pass
  uint32_t headQtdsLeft_ = 0;  // of them, left in this visit of a queue head
  // The queue head link where the last walk of the asynchronous list ran
  // out of budget (0: it did not), with ASYNCLISTADDR then: the next walk
  // resumes there, and ends when it comes round to circuitEnd_.
  uint32_t asyncResume_ = 0;
  uint32_t asyncResumeList_ = 0;
  uint32_t circuitEnd_ = 0;
  bool walkPeriodic_ = false;    // the present walk is the periodic one
  bool walkCut_ = false;         // the present walk stopped on its budget or a schedule change
  uint32_t walkQueueHeads_ = 0;  // queue heads the present walk fetched
  // The doorbell sweep (slot lock): under way since a pass took the
  // doorbell; its number, new for every doorbell; whether a walk of it came
  // round to the list's head after beginning elsewhere.
  bool sweeping_ = false;
  uint32_t sweep_ = 0;
  bool sweepRound_ = false;
  uint32_t sweepPasses_ = 0;   // passes of the sweep under way
  // Periodic transfers (slot lock): the slots that may hold one (a bit
  // each, cleared when found idle), the mark of the present walk or look,
  // the frame last looked through, and the table of nodes a look met.
  uint64_t periodicSlots_[(kSlotCount + 63) / 64] = {};
  uint32_t periodicMark_ = 0;
  uint32_t periodicCheckFrame_ = 0xFFFFFFFF;
  uint32_t periodicRound_ = 0;
  uint32_t periodicNodes_[kPeriodicTableSize] = {};
  uint32_t periodicNodeRounds_[kPeriodicTableSize] = {};
  std::mutex frameLock_;
  uint32_t generation_ = 0;    // the last slot generation given (slot lock)
  uint32_t resetCounter_ = 0;  // atomic: reset sequence numbers
  // Port resets waiting for the transfers thread, oldest first.
  struct QueuedReset {
    unsigned port;
    uint64_t deviceId;
  };
  std::mutex resetsLock_;  // the queued resets only; held for a copy at most
  QueuedReset queuedResets_[kMaxQueuedResets] = {};
  uint32_t queuedResetCount_ = 0;  // written under resetsLock_, read atomically without it
  Slot slots_[kSlotCount] = {};
  uint8_t dataBuffer_[kDataBufferBytes] = {};
};

}  // namespace nuvolink
