// The schedule walk, request assembly and response write-back of a virtual
// host controller. Guest structures are read and written in place, word by
// word (atomic, relaxed), and every write into them ends with a full fence:
// the guest driver reads them without a lock.
#include "kext/nuvhci/NuvolinkTransfers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace nuvolink {

using namespace ehci;

namespace {

constexpr int kError = NUVHCI_LOG_ERROR;
constexpr int kWarning = NUVHCI_LOG_WARNING;
constexpr int kDebug = NUVHCI_LOG_DEBUG;

constexpr uint32_t kNotFound = 0xE00002F0;     // kIOReturnNotFound

inline uint32_t Load(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
inline void Store(uint32_t& word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELAXED); }
inline void Fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Walks a configuration descriptor set and names, in increasing order, the
// byte offsets of the intervals to rewrite: those of interrupt endpoints
// with an interval of 2 or more. Only descriptors lying wholly inside the
// data are examined; a zero length ends the walk.
class IntervalRewrites {
 public:
  IntervalRewrites(const uint8_t* data, uint32_t length, bool active) : data_(data), length_(length) {
    next_ = active ? Find() : kNone;
  }
  static constexpr uint64_t kNone = ~0ull;
  uint64_t Next() const { return next_; }
  void Pop() { next_ = Find(); }

 private:
  uint64_t Find() {
    while (offset_ + 2 <= length_) {
      const uint32_t at = offset_;
      const uint32_t size = data_[at];
      if (size == 0 || at + size > length_) {
        offset_ = length_;
        break;
      }
      offset_ += size;
      if (data_[at + 1] == kDescriptorEndpoint && size >= 7 &&
          (data_[at + 3] & kEndpointTransferTypeMask) == kEndpointTypeInterrupt &&
          data_[at + kEndpointDescriptorIntervalOffset] >= 2) {
        return at + kEndpointDescriptorIntervalOffset;
      }
    }
    return kNone;
  }
  const uint8_t* data_;
  uint32_t length_;
  uint32_t offset_ = 0;
  uint64_t next_ = kNone;
};

// Tells when a chain of links being followed comes back to a link it passed
// (Brent's cycle detection): constant memory, and a ring is found within
// about twice its own length plus the run that leads into it.
class RingGuard {
 public:
  // Whether `address`, the next link of the chain, was met before.
  bool Revisits(uint32_t address) {
    if (address == saved_) return true;
    if (++steps_ == span_) {
      saved_ = address;
      span_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  uint32_t saved_ = kLinkTerminate;  // never a link address (those are 32-byte aligned)
  uint32_t span_ = 1;
  uint32_t steps_ = 0;
};

}  // namespace

// ---- helpers ----------------------------------------------------------------

void NuvolinkTransfers::Log(int level, const char* function, const char* format, ...) {
  char message[kLogMessageBytes + 64];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(message, sizeof(message), format, arguments);
  va_end(arguments);
  delegate_->Log(level, function, message);
}

QH* NuvolinkTransfers::ReadQH(uint32_t address) {
  return static_cast<QH*>(delegate_->ToVirtual(LinkAddress(address), sizeof(QH)));
}

QTD* NuvolinkTransfers::ReadQTD(uint32_t address) {
  return static_cast<QTD*>(delegate_->ToVirtual(LinkAddress(address), sizeof(QTD)));
}

bool NuvolinkTransfers::AsyncAllowed(const OpRegs* regs) const {
  const uint32_t command = Load(regs->usbCmd);
  return (command & kCmdAsyncEnable) != 0 && (command & kCmdAsyncDoorbell) == 0;
}

uint32_t NuvolinkTransfers::SlotIndex(uint32_t endpointChar, uint32_t pid) {
  uint32_t index = endpointChar & kQhSlotMask;
  if (QhEndpoint(endpointChar) != 0 && pid == kPidIn) index |= kSlotInBit;
  return index;
}

NuvolinkTransfers::Slot NuvolinkTransfers::GetSlot(uint32_t index) {
  std::lock_guard<std::mutex> lock(slotsLock_);
  return slots_[std::min(index, kSlotCount - 1)];
}

void NuvolinkTransfers::Reset() {
  {
    std::lock_guard<std::mutex> lock(resetsLock_);
    __atomic_store_n(&queuedResetCount_, 0, __ATOMIC_RELEASE);
  }
  std::lock_guard<std::mutex> lock(slotsLock_);
  std::memset(static_cast<void*>(slots_), 0, sizeof(slots_));
  resendHead_ = 0;
  resendCount_ = 0;
  std::memset(resendQueued_, 0, sizeof(resendQueued_));
  state_ = kFetchListHead;
  currentLink_ = 0;
  currentQtd_ = 0;
  asyncResume_ = 0;
  asyncResumeList_ = 0;
  circuitEnd_ = 0;
  sweeping_ = false;
  sweepRound_ = false;
  sweepPasses_ = 0;
  std::memset(periodicSlots_, 0, sizeof(periodicSlots_));
  periodicCheckFrame_ = 0xFFFFFFFF;
  __atomic_store_n(&resetCounter_, 0, __ATOMIC_SEQ_CST);
}

bool NuvolinkTransfers::TakeQtdVisit() {
  if (passQtdsLeft_ == 0 || headQtdsLeft_ == 0) return false;
  --passQtdsLeft_;
  --headQtdsLeft_;
  return true;
}

// ---- the walk ---------------------------------------------------------------

bool NuvolinkTransfers::Walk(bool periodicJustDisabled, bool asyncJustDisabled, bool doorbellRung) {
  SendQueuedResets();
  OpRegs* regs = delegate_->GuestRegisters();
  if (regs == nullptr) return false;
  Lock lock(slotsLock_);
  // A list that stopped: what the guest may take back once it sees that is
  // forgotten before anything else, and cancelled at the daemon.
  if (periodicJustDisabled || asyncJustDisabled) ForgetLists(lock, periodicJustDisabled, asyncJustDisabled);
  // A halted controller runs neither list.
  const bool running = (Load(regs->usbCmd) & kCmdRunStop) != 0;
  // The periodic walk spends at most its share of the pass; the rest, and
  // whatever it left, is the asynchronous walk's.
  passQtdsLeft_ = kMaxPassQtds - kAsyncReservedQtds;
  SendResends(lock);
  // The queue heads this pass's periodic walk meets are marked anew.
  ++periodicMark_;
  const bool periodicWalks = running && (Load(regs->usbCmd) & kCmdPeriodicEnable) != 0 && !periodicJustDisabled;
  if (periodicWalks) {
    const uint32_t frame = Load(regs->frIndex) / 8;
    const uint64_t entryAddress =
        static_cast<uint64_t>(Load(regs->periodicListBase) & kPeriodicListBaseMask) + 4ull * (frame & kFrameListMask);
    auto* entry = static_cast<uint32_t*>(delegate_->ToVirtual(entryAddress, sizeof(uint32_t)));
    if (entry != nullptr) {
      const uint32_t link = Load(*entry);
      if (link != 0) {
        currentLink_ = link;
        ProcessState(lock, kFetchEntry, true);
      }
    }
    CheckPeriodic(lock, regs);
  }
  passQtdsLeft_ += kAsyncReservedQtds;
  // A doorbell begins a sweep: the walks from the next pass on note the
  // transfers they still reach.
  if (doorbellRung) {
    sweeping_ = true;
    ++sweep_;
    sweepRound_ = false;
    sweepPasses_ = 0;
  }
  // A walk of the asynchronous list that ran out of budget resumes at the
  // queue head where it stopped and goes once round from there, so that
  // queue heads which use up a pass in front of others cannot starve them.
  // A doorbell or a disabled list forgets that queue head, and so does a
  // list it is no longer on: the guest may have unlinked it since.
  const uint32_t resume = std::exchange(asyncResume_, 0);
  const bool asyncWalks =
      running && (Load(regs->usbCmd) & kCmdAsyncEnable) != 0 && !asyncJustDisabled && !doorbellRung;
  if (asyncWalks) {
    walkCut_ = false;
    if (resume != 0 && asyncResumeList_ == Load(regs->asyncListAddr) && OnAsyncList(regs, resume)) {
      delegate_->StatusBitsSet(kStsReclamation);
      currentLink_ = resume;
      circuitEnd_ = LinkAddress(resume);
      ProcessState(lock, kFetchEntry, false);
    } else {
      circuitEnd_ = 0;
      ProcessState(lock, kFetchListHead, false);
    }
  }
  if (!sweeping_ || doorbellRung) return false;
  // The sweep is done once a walk ended of itself, or came round to the
  // list's head: the walks since the doorbell have met every queue head
  // still on the list. A walk stopped on its budget leaves the rest to the
  // next pass, for a bounded number of passes: a list too long for them
  // (heads without end, or duplicates) loses what they did not reach, which
  // is sent again when a walk reaches it later.
  if (asyncWalks && walkCut_ && !sweepRound_ && ++sweepPasses_ < kMaxSweepPasses) return false;
  sweeping_ = false;
  // With the asynchronous schedule off, its transfers were forgotten when
  // it stopped, and none was sent since.
  if (asyncWalks) ForgetUnreached(lock);
  return true;
}

bool NuvolinkTransfers::OnAsyncList(const OpRegs* regs, uint32_t link) {
  const uint32_t target = LinkAddress(link);
  uint32_t address = LinkAddress(Load(regs->asyncListAddr));
  RingGuard ring;
  for (uint32_t links = 0; links < kMaxWalkLinks; ++links) {
    if (address == target) return true;
    const QH* qh = ReadQH(address);
    if (qh == nullptr) return false;
    const uint32_t next = Load(qh->link);
    if (LinkTerminates(next) || LinkTypeOf(next) != kTypeQH) return false;
    address = LinkAddress(next);
    if (address != target && ring.Revisits(address)) return false;
  }
  return false;
}

void NuvolinkTransfers::NoteReached(uint32_t qhAddress, uint32_t characteristics) {
  const uint32_t index = characteristics & kQhSlotMask;
  for (uint32_t at : {index, index | kSlotInBit}) {
    Slot& slot = slots_[at];
    if (slot.state != kIdle && slot.qh == qhAddress) slot.reached = sweep_;
    if (QhEndpoint(characteristics) == 0) break;  // the control slot has no direction bit
  }
}

void NuvolinkTransfers::ForgetUnreached(Lock& lock) {
  for (uint32_t index = 0; index < kSlotCount; ++index) {
    const Slot& slot = slots_[index];
    if (slot.state == kIdle || slot.periodic || slot.reached == sweep_) continue;
    ForgetSlot(lock, index, "ForgetUnreached");
  }
}

void NuvolinkTransfers::ForgetLists(Lock& lock, bool periodic, bool async) {
  for (uint32_t index = 0; index < kSlotCount; ++index) {
    const Slot& slot = slots_[index];
    if (slot.state == kIdle || !(slot.periodic ? periodic : async)) continue;
    ForgetSlot(lock, index, "ForgetLists");
  }
}

void NuvolinkTransfers::ForgetSlot(Lock& lock, uint32_t index, const char* why) {
  Slot& slot = slots_[index];
  const Slot gone = slot;
  Log(kDebug, why, "unlinked: qh - 0x%08x, context - 0x%llx, state - %d", gone.qh,
      static_cast<unsigned long long>(gone.context), gone.state);
  std::memset(static_cast<void*>(&slot), 0, sizeof(slot));
  if (gone.state != kAtDaemon) return;
  // Sent after the slot is cleared: an answer crossing the cancel is
  // dropped as one for a slot that is not at the daemon.
  lock.unlock();
  if (!delegate_->SendCancelRequest(gone.context, gone.deviceId, static_cast<uint8_t>(gone.endpoint),
                                    static_cast<uint8_t>(gone.direction))) {
    Log(kError, why, "failed to send cancel to daemon: context - 0x%llx", static_cast<unsigned long long>(gone.context));
  }
  lock.lock();
}

bool NuvolinkTransfers::Quiet(bool periodic, bool async) {
  Lock lock(slotsLock_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  for (const Slot& slot : slots_) {
    if (slot.state != kIdle && (slot.periodic ? periodic : async)) return false;
  }
  return true;
}

// ---- what is still on the periodic list ----------------------------------------

void NuvolinkTransfers::NotePeriodicSeen(uint32_t qhAddress, uint32_t characteristics) {
  const uint32_t index = characteristics & kQhSlotMask;
  for (uint32_t at : {index, index | kSlotInBit}) {
    Slot& slot = slots_[at];
    if (slot.state != kIdle && slot.periodic && slot.qh == qhAddress) slot.periodicSeen = periodicMark_;
    if (QhEndpoint(characteristics) == 0) break;  // the control slot has no direction bit
  }
}

bool NuvolinkTransfers::VisitPeriodicNode(uint32_t address) {
  constexpr uint32_t kMask = kPeriodicTableSize - 1;
  uint32_t at = ((address >> 5) * 2654435761u) & kMask;
  for (uint32_t probes = 0; probes < kPeriodicTableSize; ++probes, at = (at + 1) & kMask) {
    if (periodicNodeRounds_[at] != periodicRound_) {
      periodicNodeRounds_[at] = periodicRound_;
      periodicNodes_[at] = address;
      return true;
    }
    if (periodicNodes_[at] == address) return false;
  }
  return false;
}

bool NuvolinkTransfers::ScanPeriodic(const OpRegs* regs, uint32_t target) {
  if (++periodicRound_ == 0) {
    std::memset(periodicNodeRounds_, 0, sizeof(periodicNodeRounds_));
    periodicRound_ = 1;
  }
  const uint64_t base = Load(regs->periodicListBase) & kPeriodicListBaseMask;
  const auto* list = static_cast<const uint32_t*>(delegate_->ToVirtual(base, kFrameListEntries * sizeof(uint32_t)));
  if (list == nullptr) return false;
  // Frames share the nodes of their chains' tails (an interrupt tree): each
  // chain is followed up to the first node met before, so the whole look
  // costs a read per entry and per distinct node.
  const uint32_t first = Load(regs->frIndex) / 8;
  uint32_t nodes = 0;
  for (uint32_t i = 0; i < kFrameListEntries; ++i) {
    uint32_t link = Load(list[(first + i) & kFrameListMask]);
    while (link != 0 && !LinkTerminates(link)) {
      const uint32_t type = LinkTypeOf(link);
      if (type != kTypeQH && type != kTypeITD) break;  // the walk stops at split-transaction nodes too
      const uint32_t address = LinkAddress(link);
      if (!VisitPeriodicNode(address)) break;
      if (++nodes > kMaxPeriodicNodes) return false;
      if (type == kTypeITD) {
        const auto* itd = static_cast<const ITD*>(delegate_->ToVirtual(address, sizeof(ITD)));
        if (itd == nullptr) break;
        link = Load(itd->link);
        continue;
      }
      const QH* qh = ReadQH(address);
      if (qh == nullptr) break;
      NotePeriodicSeen(address, Load(qh->endpointChar));
      if (address == target) return true;
      link = Load(qh->link);
    }
  }
  return target == 0;
}

void NuvolinkTransfers::CheckPeriodic(Lock& lock, const OpRegs* regs) {
  // Only what the walk of this pass did not meet is looked for.
  bool unseen = false;
  for (uint32_t word = 0; word < std::size(periodicSlots_); ++word) {
    for (uint64_t bits = periodicSlots_[word]; bits != 0; bits &= bits - 1) {
      const uint32_t index = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      const Slot& slot = slots_[index];
      if (slot.state == kIdle || !slot.periodic) {
        periodicSlots_[word] &= ~(1ull << (index % 64));
      } else if (slot.periodicSeen != periodicMark_) {
        unseen = true;
      }
    }
  }
  if (!unseen) return;
  const uint32_t frame = Load(regs->frIndex) / 8;
  if (frame == periodicCheckFrame_) return;
  periodicCheckFrame_ = frame;
  ScanPeriodic(regs, 0);
  // Not found (or the list too big to look through): forgotten. A queue
  // head still linked has its active qTDs sent again by a later walk.
  for (uint32_t word = 0; word < std::size(periodicSlots_); ++word) {
    for (uint64_t bits = periodicSlots_[word]; bits != 0; bits &= bits - 1) {
      const uint32_t index = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      const Slot& slot = slots_[index];
      if (slot.state != kIdle && slot.periodic && slot.periodicSeen != periodicMark_) {
        ForgetSlot(lock, index, "CheckPeriodic");
      }
    }
  }
}

bool NuvolinkTransfers::StillScheduled(const Slot& slot) {
  const QH* qh = ReadQH(slot.qh);
  if (qh == nullptr) return false;
  const uint32_t current = LinkAddress(Load(qh->current));
  bool ours = (slot.hasSetup && current == slot.setupQtd) || (slot.hasStatus && current == slot.statusQtd);
  for (uint32_t i = 0; i < slot.count && !ours; ++i) ours = slot.qtds[i].address == current;
  if (!ours) return false;
  const QTD* qtd = ReadQTD(current);
  if (qtd == nullptr || (Load(qtd->token) & kTokenActive) == 0) return false;
  if (!slot.periodic) return true;
  const OpRegs* regs = delegate_->GuestRegisters();
  return regs != nullptr && ScanPeriodic(regs, slot.qh);
}

void NuvolinkTransfers::NoteBudgetSpent(bool periodic) {
  walkCut_ = true;
  if (periodic) return;
  OpRegs* regs = delegate_->GuestRegisters();
  if (regs == nullptr) return;
  asyncResume_ = currentLink_;
  asyncResumeList_ = Load(regs->asyncListAddr);
}

void NuvolinkTransfers::ProcessState(Lock& lock, uint32_t state, bool periodic) {
  state_ = state;
  walkPeriodic_ = periodic;
  walkQueueHeads_ = 0;
  uint32_t links = 0;
  uint32_t steps = 0;
  // The qTDs met in the present visit of a queue head: a control transfer
  // still missing its status stage goes on through the overlay's next or
  // alternate next qTD, and a guest ring there would lead back for ever.
  RingGuard visit;
  for (;;) {
    uint32_t next = kStop;
    if (++steps > kMaxWalkSteps) {
      Log(kDebug, "ProcessState", "walk too long");
      NoteBudgetSpent(periodic);
      return;
    }
    switch (state_) {
      case kFetchListHead:
        next = FetchListHead();
        break;
      case kFetchEntry:
        if (++links > kMaxWalkLinks) {
          Log(kDebug, "ProcessState", "walk too long");
          NoteBudgetSpent(periodic);
          break;
        }
        next = FetchEntry();
        break;
      case kFetchQH:
        visit = RingGuard();
        headQtdsLeft_ = kMaxQueueHeadQtds;
        next = FetchQH(periodic);
        break;
      case kFetchQTD:
        if (passQtdsLeft_ == 0) {
          Log(kDebug, "ProcessState", "walk too long");
          NoteBudgetSpent(periodic);
          break;
        }
        if (headQtdsLeft_ == 0) {
          Log(kDebug, "ProcessState", "queue too long");
          next = kHorizQH;
          break;
        }
        if (visit.Revisits(LinkAddress(currentQtd_))) {
          Log(kDebug, "ProcessState", "qTD ring");
          next = kHorizQH;
          break;
        }
        next = FetchQTD(lock);
        break;
      case kFetchITD:
        next = FetchITD();
        break;
      case kAdvanceQueue:
        next = AdvanceQueue();
        break;
      case kHorizQH:
        next = HorizQH();
        // A resumed walk of the asynchronous list ends where it began.
        if (!periodic && next == kFetchEntry && circuitEnd_ != 0 && LinkAddress(currentLink_) == circuitEnd_) {
          next = kStop;
        }
        break;
      default:
        Log(kDebug, "ProcessState", "wtf state %d ???", state_);
        break;
    }
    if (next == kStop) return;
    state_ = next;
  }
}

uint32_t NuvolinkTransfers::FetchListHead() {
  OpRegs* regs = delegate_->GuestRegisters();
  if (regs == nullptr) return kStop;
  delegate_->StatusBitsSet(kStsReclamation);
  const uint32_t head = LinkAddress(Load(regs->asyncListAddr));
  uint32_t address = head;
  for (uint32_t visited = 0; visited < kMaxAsyncHeads; ++visited) {
    QH* qh = ReadQH(address);
    if (qh == nullptr) {
      Log(kDebug, "FetchListHead", "!QH");
      return kStop;
    }
    const uint32_t link = Load(qh->link);
    if ((Load(qh->endpointChar) & kQhHead) != 0 && LinkTypeOf(link) == kTypeQH) {
      currentLink_ = MakeLink(address, kTypeQH);
      return kFetchEntry;
    }
    if (LinkTerminates(link) || LinkAddress(link) == head) return kStop;
    address = LinkAddress(link);
  }
  return kStop;
}

uint32_t NuvolinkTransfers::FetchEntry() {
  if (LinkTerminates(currentLink_)) {
    Log(kDebug, "FetchEntry", "T-bit");
    return kStop;
  }
  switch (LinkTypeOf(currentLink_)) {
    case kTypeITD:
      return kFetchITD;
    case kTypeQH:
      return kFetchQH;
    default:
      Log(kDebug, "FetchEntry", "bad transfer descriptor type");
      return kStop;
  }
}

uint32_t NuvolinkTransfers::FetchQH(bool periodic) {
  QH* qh = ReadQH(currentLink_);
  if (qh == nullptr) {
    Log(kDebug, "FetchQH", "!QH");
    return kStop;
  }
  if (LinkTerminates(currentLink_)) {
    Log(kDebug, "FetchQH", "t-bit is set");
    return kStop;
  }
  const uint32_t characteristics = Load(qh->endpointChar);
  ++walkQueueHeads_;
  if (periodic) {
    NotePeriodicSeen(LinkAddress(currentLink_), characteristics);
  } else if (sweeping_) {
    NoteReached(LinkAddress(currentLink_), characteristics);
  }
  if (!periodic && (characteristics & kQhHead) != 0) {
    // Met after another queue head: this walk and the sweep's walks before
    // it have been round the list.
    if (walkQueueHeads_ > 1) sweepRound_ = true;
    OpRegs* regs = delegate_->GuestRegisters();
    // A whole circuit of the list without a transaction ends the walk.
    if (regs == nullptr || (Load(regs->usbSts) & kStsReclamation) == 0) return kStop;
    delegate_->StatusBitsClear(kStsReclamation);
  }
  const uint32_t token = Load(qh->overlay.token);
  if ((token & kTokenHalted) != 0) return kHorizQH;
  if ((characteristics & kQhInactivate) != 0 && (token & kTokenActive) == 0) return kHorizQH;
  const uint32_t current = Load(qh->current);
  if ((token & kTokenActive) != 0 && !LinkTerminates(current)) {
    currentQtd_ = current;
    return kFetchQTD;
  }
  return kAdvanceQueue;
}

uint32_t NuvolinkTransfers::FetchQTD(Lock& lock) {
  if (!TakeQtdVisit()) return kHorizQH;
  QTD* qtd = ReadQTD(currentQtd_);
  if (qtd == nullptr) {
    Log(kDebug, "FetchQTD", "!TD");
    return kHorizQH;
  }
  const uint32_t token = Load(qtd->token);
  QH* qh = ReadQH(currentLink_);
  const uint32_t index = qh != nullptr ? SlotIndex(Load(qh->endpointChar), TokenPid(token)) : kSlotNoQH;
  if (slots_[index].state == kAtDaemon || slots_[index].state == kResend) return kHorizQH;
  if ((token & kTokenActive) == 0) return kHorizQH;
  return Execute(lock, LinkAddress(currentLink_), LinkAddress(currentQtd_));
}

uint32_t NuvolinkTransfers::FetchITD() {
  auto* itd = static_cast<ITD*>(delegate_->ToVirtual(LinkAddress(currentLink_), sizeof(ITD)));
  if (itd == nullptr) {
    Log(kDebug, "FetchITD", "!iTD");
    return kHorizQH;
  }
  currentLink_ = Load(itd->link);
  return kFetchEntry;
}

uint32_t NuvolinkTransfers::AdvanceQueue() {
  QH* qh = ReadQH(currentLink_);
  if (qh == nullptr) {
    Log(kDebug, "AdvanceQueue", "!QH");
    return kStop;
  }
  if ((Load(qh->endpointChar) & kQhInactivate) != 0) {
    Log(kDebug, "AdvanceQueue", "got I-bit");
    __atomic_fetch_and(&qh->overlay.token, ~kTokenActive, __ATOMIC_SEQ_CST);
    return kHorizQH;
  }
  const uint32_t token = Load(qh->overlay.token);
  const uint32_t alternate = Load(qh->overlay.altNext);
  if (TokenBytes(token) != 0 && TokenCerr(token) != 0 && !LinkTerminates(alternate)) {
    currentQtd_ = alternate;
    return kFetchQTD;
  }
  const uint32_t next = Load(qh->overlay.next);
  if (!LinkTerminates(next)) {
    currentQtd_ = next;
    return kFetchQTD;
  }
  return kHorizQH;
}

uint32_t NuvolinkTransfers::HorizQH() {
  QH* qh = ReadQH(currentLink_);
  if (qh == nullptr) {
    Log(kDebug, "HorizQH", "!QH");
    return kStop;
  }
  const uint32_t link = Load(qh->link);
  if (!LinkTerminates(link) && link != currentLink_) {
    currentLink_ = link;
    return kFetchEntry;
  }
  return kStop;
}

// ---- request assembly ---------------------------------------------------------

bool NuvolinkTransfers::DoOverlay(uint32_t qhAddress, uint32_t qtdAddress) {
  QH* qh = ReadQH(qhAddress);
  QTD* qtd = ReadQTD(qtdAddress);
  if (qh == nullptr || qtd == nullptr) return false;
  const uint32_t characteristics = Load(qh->endpointChar);
  QTD& overlay = qh->overlay;
  Store(qh->current, LinkAddress(qtdAddress));
  Store(overlay.next, Load(qtd->next));
  const uint32_t nakReload = QhNakReload(characteristics) & 7;
  Store(overlay.altNext, (Load(qtd->altNext) & ~0xEu) | (nakReload << 1));
  const uint32_t previous = Load(overlay.token);
  uint32_t token = Load(qtd->token);
  if (QhSpeed(characteristics) == kQhSpeedHigh) token = (token & ~kTokenPingState) | (previous & kTokenPingState);
  if ((characteristics & kQhDataToggleControl) == 0) {
    token = (token & ~kTokenDataToggle) | (previous & kTokenDataToggle);
  }
  Store(overlay.token, token);
  Store(overlay.buffer[0], Load(qtd->buffer[0]));
  for (unsigned i = 1; i < kBufferPointers; ++i) {
    Store(overlay.buffer[i], (Load(qtd->buffer[i]) & kBufferPageMask) | (Load(overlay.buffer[i]) & kBufferOffsetMask));
  }
  Store(overlay.buffer[1], Load(overlay.buffer[1]) & ~kOverlayCProgMask);
  Store(overlay.buffer[2], Load(overlay.buffer[2]) & ~kOverlayFrameTagMask);
  Fence();
  return true;
}

uint32_t NuvolinkTransfers::Execute(Lock& lock, uint32_t qhAddress, uint32_t qtdAddress) {
  QH* qh = ReadQH(qhAddress);
  if (qh == nullptr) {
    Log(kDebug, "Execute", "!QH");
    return kStop;
  }
  QTD* qtd = ReadQTD(qtdAddress);
  if (qtd == nullptr) {
    Log(kDebug, "Execute", "!TD");
    return kHorizQH;
  }
  if (QhMult(Load(qh->endpointCaps)) != 1) {
    Log(kDebug, "Execute", "Mult != 1");
    return kHorizQH;
  }
  if (!DoOverlay(qhAddress, qtdAddress)) return kHorizQH;
  const uint32_t token = Load(qtd->token);
  if (TokenBytes(token) > kMaxQtdBytes) {
    Log(kDebug, "Execute", "Bytes > 0x5000");
    return kHorizQH;
  }
  const uint32_t characteristics = Load(qh->endpointChar);
  PortDevice device;
  if (!delegate_->FindPortByAddress(QhAddress(characteristics), &device) || device.deviceId == 0) return kHorizQH;

  const uint32_t index = SlotIndex(characteristics, TokenPid(token));
  Slot& slot = slots_[index];
  if (slot.state != kAssembling) {
    std::memset(static_cast<void*>(&slot), 0, sizeof(slot));
    slot.address = QhAddress(characteristics);
    slot.endpoint = QhEndpoint(characteristics);
    slot.port = device.port;
    slot.deviceId = device.deviceId;
    if (++generation_ == 0) ++generation_;
    slot.context = index | (static_cast<uint64_t>(generation_) << kContextGenerationShift);
    slot.speed = device.speed;
    slot.direction = TokenPid(token);
    slot.byteCount = 0;
    slot.qh = qhAddress;
    slot.state = kAssembling;
    slot.periodic = walkPeriodic_;
    slot.reached = sweep_;
    slot.periodicSeen = periodicMark_;
    if (walkPeriodic_) periodicSlots_[index / 64] |= 1ull << (index % 64);
  }

  bool stop = false;
  uint32_t next = kHorizQH;
  if (slot.endpoint != 0) {
    if (slot.direction != kPidOut && slot.direction != kPidIn) {
      Log(kDebug, "Execute", "bad transfer direction %d", slot.direction);
      slot.state = kIdle;
      return kHorizQH;
    }
    slot.kind = kBulk;
    next = CollectBulk(slot, qh, qtdAddress, &stop);
    if (stop) return kStop;
    if (slot.state == kAssembling) SendGeneralTransfer(lock, index);
    return next;
  }
  slot.kind = kControl;
  next = CollectControl(lock, slot, qtdAddress, &stop);
  return stop ? kStop : next;
}

uint32_t NuvolinkTransfers::CollectBulk(Slot& slot, QH* qh, uint32_t qtdAddress, bool* stop) {
  OpRegs* regs = delegate_->GuestRegisters();
  const bool periodicQH = (Load(qh->endpointCaps) & kQhSMask) != 0;
  uint32_t address = qtdAddress;
  for (;;) {
    // What is collected when the budget runs out goes as it is; the rest
    // waits for a later pass.
    if (!TakeQtdVisit()) break;
    QTD* qtd = ReadQTD(address);
    if (qtd == nullptr) {
      Log(kDebug, "Execute", "!TD->nextTD");
      break;
    }
    const uint32_t token = Load(qtd->token);
    if (TokenPid(token) != slot.direction || (token & kTokenActive) == 0) break;
    const bool allowed = regs != nullptr && (periodicQH ? (Load(regs->usbCmd) & kCmdPeriodicEnable) != 0
                                                         : AsyncAllowed(regs));
    if (!allowed) {
      slot.state = kIdle;
      walkCut_ = true;
      *stop = true;
      return kStop;
    }
    const uint32_t bytes = TokenBytes(token);
    // A follow-up qTD larger than five pages is never executed (it would
    // not fit the data buffer's share of a qTD).
    if (bytes > kMaxQtdBytes) break;
    // A chain that leads back into itself ends there: each qTD moves its
    // data once.
    bool again = false;
    for (uint32_t i = 0; i < slot.count && !again; ++i) again = slot.qtds[i].address == LinkAddress(address);
    if (again) break;
    slot.qtds[slot.count++] = {LinkAddress(address), bytes};
    slot.byteCount += bytes;
    if (slot.count == kMaxQtds || bytes < kMaxQtdBytes) break;
    const uint32_t next = Load(qtd->next);
    if (LinkTerminates(next)) break;
    address = LinkAddress(next);
  }
  if (slot.count == 0) slot.state = kIdle;
  return kHorizQH;
}

uint32_t NuvolinkTransfers::CollectControl(Lock& lock, Slot& slot, uint32_t qtdAddress, bool* stop) {
  OpRegs* regs = delegate_->GuestRegisters();
  const uint32_t index = static_cast<uint32_t>(&slot - slots_);
  uint32_t address = qtdAddress;
  uint32_t stoppedAt = LinkAddress(qtdAddress);
  RingGuard chain;  // a chain that leads back into itself ends there
  // A spent budget ends collecting as a missing status stage does: the
  // stages found so far wait in the slot.
  while (!LinkTerminates(address) && !chain.Revisits(LinkAddress(address)) && TakeQtdVisit()) {
    address = LinkAddress(address);
    QTD* qtd = ReadQTD(address);
    if (qtd == nullptr) {
      Log(kDebug, "Execute", "!TD->nextTD");
      slot.state = kIdle;
      return kHorizQH;
    }
    stoppedAt = address;
    const uint32_t token = Load(qtd->token);
    if ((token & kTokenActive) == 0) break;
    if (regs == nullptr || !AsyncAllowed(regs)) {
      slot.state = kIdle;
      walkCut_ = true;
      *stop = true;
      return kStop;
    }
    // A transfer collected over several passes meets its first qTDs again.
    bool known = slot.hasSetup && slot.setupQtd == address;
    for (uint32_t i = 0; i < slot.count && !known; ++i) known = slot.qtds[i].address == address;
    if (!known) {
      const uint32_t pid = TokenPid(token);
      const uint32_t bytes = TokenBytes(token);
      if (pid == kPidSetup && !slot.hasSetup) {
        slot.hasSetup = true;
        slot.setupQtd = address;
      } else {
        if (!slot.directionSet) {
          slot.direction = pid;
          slot.directionSet = true;
        }
        if (bytes == 0) {
          slot.hasStatus = true;
          slot.statusQtd = address;
          break;
        }
        if (slot.count == kMaxQtds || bytes > kMaxQtdBytes) {
          Log(kWarning, "Execute", "buffer too small for control transfer");
        } else {
          slot.qtds[slot.count++] = {address, bytes};
          slot.byteCount += bytes;
        }
      }
    }
    address = Load(qtd->next);
  }
  if (slot.hasSetup && slot.hasStatus) {
    if (slot.direction != kPidOut && slot.direction != kPidIn) {
      Log(kDebug, "Execute", "bad transfer direction %d", slot.direction);
      slot.state = kIdle;
      return kHorizQH;
    }
    SendGeneralTransfer(lock, index);
    return kHorizQH;
  }
  if (slot.hasSetup) {
    Log(kDebug, "Execute", "no status token");
    DoOverlay(LinkAddress(currentLink_), stoppedAt);
    return kAdvanceQueue;
  }
  Log(kDebug, "Execute", "no setup token");
  slot.state = kIdle;
  return kHorizQH;
}

void NuvolinkTransfers::GatherQtdPages(const QTD& qtd, uint8_t* flat, uint32_t bytes) {
  uint32_t page = TokenCPage(qtd.token);
  uint32_t offset = qtd.buffer[0] & kBufferOffsetMask;
  uint32_t done = 0;
  while (done < bytes) {
    if (page >= kBufferPointers) {
      Log(kWarning, "InitGeneralTransfer", "%d bytes left", static_cast<int>(bytes - done));
      break;
    }
    const uint32_t chunk = std::min(bytes - done, kPageBytes - offset);
    const uint64_t address = static_cast<uint64_t>(qtd.buffer[page] & kBufferPageMask) + offset;
    const auto* guest = static_cast<const uint8_t*>(delegate_->ToVirtual(address, chunk));
    if (guest == nullptr) {
      Log(kDebug, "InitGeneralTransfer", "!src");
      break;
    }
    std::memcpy(flat + done, guest, chunk);
    done += chunk;
    ++page;
    offset = 0;
  }
  // Bytes that cannot be read go out as zeros, never as an earlier
  // request's data.
  if (done < bytes) std::memset(flat + done, 0, bytes - done);
}

uint32_t NuvolinkTransfers::InitGeneralTransfer(const Slot& slot) {
  if (slot.direction != kPidOut || slot.byteCount == 0) return 0;
  uint32_t position = 0;
  for (uint32_t i = 0; i < slot.count; ++i) {
    const uint32_t bytes = std::min(slot.qtds[i].bytes, kDataBufferBytes - position);
    QTD* qtd = ReadQTD(slot.qtds[i].address);
    if (qtd == nullptr) {
      Log(kDebug, "InitGeneralTransfer", "!data_TD");
      break;
    }
    QTD copy;
    copy.token = Load(qtd->token);
    for (unsigned p = 0; p < kBufferPointers; ++p) copy.buffer[p] = Load(qtd->buffer[p]);
    GatherQtdPages(copy, dataBuffer_ + position, bytes);
    position += bytes;
  }
  if (position < slot.byteCount) {
    std::memset(dataBuffer_ + position, 0, std::min(slot.byteCount, kDataBufferBytes) - position);
  }
  return std::min(slot.byteCount, kDataBufferBytes);
}

bool NuvolinkTransfers::ReadSetup(const Slot& slot, SetupPacket* setup, const char* function) {
  QTD* qtd = slot.hasSetup ? ReadQTD(slot.setupQtd) : nullptr;
  if (qtd == nullptr) {
    Log(kDebug, function, "!setup_TD");
    return false;
  }
  const uint32_t page = TokenCPage(Load(qtd->token));
  const void* packet = nullptr;
  if (page < kBufferPointers) {
    const uint64_t address =
        static_cast<uint64_t>(Load(qtd->buffer[page]) & kBufferPageMask) + (Load(qtd->buffer[0]) & kBufferOffsetMask);
    packet = delegate_->ToVirtual(address, sizeof(SetupPacket));
  }
  if (packet == nullptr) {
    Log(kDebug, function, "!req");
    return false;
  }
  std::memcpy(setup, packet, sizeof(SetupPacket));
  return true;
}

void NuvolinkTransfers::SendGeneralTransfer(Lock& lock, uint32_t index) {
  slots_[index].state = kAtDaemon;
  const Slot slot = slots_[index];
  lock.unlock();
  {
    const uint32_t length = InitGeneralTransfer(slot);
    const void* data = length != 0 ? dataBuffer_ : nullptr;
    const auto endpoint = static_cast<uint8_t>(slot.endpoint);
    const auto direction = static_cast<uint8_t>(slot.direction);
    bool sent = false;
    bool completed = false;
    if (slot.kind == kBulk) {
      sent = delegate_->SendBulkRequest(slot.context, slot.deviceId, endpoint, direction, slot.byteCount, data);
      Log(kDebug, "SendGeneralTransfer",
          "bulk or int transfer, PID - 0x%x, FA - %d, EPS - %d, context - 0x%llx, Bytes - %d", slot.direction,
          slot.address, slot.speed, static_cast<unsigned long long>(slot.context), slot.byteCount);
    } else {
      SetupPacket setup;
      if (!ReadSetup(slot, &setup, "SendGeneralTransfer")) {
        // Nothing went out: the slot is free for the next pass.
        lock.lock();
        if (slots_[index].state == kAtDaemon && slots_[index].context == slot.context) slots_[index].state = kIdle;
        return;
      }
      if (setup.requestType == kRequestTypeStandardOut && setup.request == kRequestSetAddress) {
        Log(kDebug, "SendGeneralTransfer", "SET_ADDRESS(%d)", setup.value);
        delegate_->SetPortAddress(slot.port, setup.value & kQhAddressMask);
        sent = true;
        completed = true;
      } else {
        IOUSBDevRequest request;
        std::memcpy(&request, &setup, sizeof(request));
        sent = delegate_->SendCtrlRequest(slot.context, slot.deviceId, endpoint, direction, &request,
                                          slot.direction == kPidOut ? length : 0,
                                          slot.direction == kPidOut ? data : nullptr);
        Log(kDebug, "SendGeneralTransfer",
            "control transfer, PID - 0x%x, FA - %d, EPS - %d, context - 0x%llx, Bytes - %d", slot.direction,
            slot.address, slot.speed, static_cast<unsigned long long>(slot.context), slot.byteCount);
      }
    }
    if (!sent || completed) {
      lock.lock();
      Slot& current = slots_[index];
      if (current.state == kAtDaemon && current.context == slot.context) {
        std::unique_lock<std::mutex> frame(frameLock_, std::defer_lock);
        if (current.periodic) frame.lock();
        if (!StillScheduled(current)) {
          // Taken back by the guest while the request went out: nothing is
          // written into it.
          Log(kDebug, "SendGeneralTransfer", "no longer scheduled: context - 0x%llx",
              static_cast<unsigned long long>(current.context));
          std::memset(static_cast<void*>(&current), 0, sizeof(current));
          return;
        }
        if (!sent) {
          Log(kError, "SendGeneralTransfer", "failed to send request to daemon");
          QH* qh = ReadQH(current.qh);
          if (qh == nullptr) {
            Log(kDebug, "SendGeneralTransfer", "!QH");
            current.state = kIdle;
            return;
          }
          __atomic_fetch_or(&qh->overlay.token, kTokenHalted, __ATOMIC_SEQ_CST);
          delegate_->RaiseInterrupt(kStsUsbErrInt);
        } else {
          // SET_ADDRESS answered here: nothing moved but the setup packet.
          for (uint32_t i = 0; i < current.count; ++i) current.qtds[i].bytes = 0;
          current.byteCount = 0;
        }
        CompleteGeneralTransfer(index);
      }
      return;
    }
  }
  lock.lock();
}

void NuvolinkTransfers::SendResends(Lock& lock) {
  // Time-outs that come while these go out wait for the next pass.
  for (uint32_t due = resendCount_; due != 0 && resendCount_ != 0; --due) {
    const uint32_t index = resends_[resendHead_];
    resendHead_ = (resendHead_ + 1) % kSlotCount;
    --resendCount_;
    resendQueued_[index] = false;
    // A slot that a detach or a controller reset cleared stays idle.
    if (slots_[index].state == kResend) SendGeneralTransfer(lock, index);
  }
}

// ---- responses ------------------------------------------------------------------

uint32_t NuvolinkTransfers::OnTransferComplete(uint64_t context, uint32_t status, const void* data,
                                               uint32_t dataLength) {
  const auto index = static_cast<uint32_t>(context & kContextSlotMask);
  Lock lock(slotsLock_);
  Slot& slot = slots_[index];
  // The whole context must match: a reset-port answer or a stale context
  // never completes another transfer.
  if (slot.state != kAtDaemon || slot.context != context) {
    Log(kDebug, "OnTransferComplete", "bad transfer state: Context - 0x%llx", static_cast<unsigned long long>(context));
    return kNotFound;
  }
  Log(kDebug, "OnTransferComplete", "Status 0x%08x, Context - 0x%llx, buffer_len - %d, type - %d", status,
      static_cast<unsigned long long>(context), dataLength, slot.kind);
  // A periodic queue head stays the guest's until the tick moves to a new
  // frame: the check and the write-back both come before that.
  std::unique_lock<std::mutex> frame(frameLock_, std::defer_lock);
  if (slot.periodic) frame.lock();
  if (!StillScheduled(slot)) {
    // The guest took the queue head or the qTD back: the answer is dropped
    // and the transfer forgotten (the daemon is done with it).
    Log(kDebug, "OnTransferComplete", "no longer scheduled: qh - 0x%08x, Context - 0x%llx", slot.qh,
        static_cast<unsigned long long>(context));
    std::memset(static_cast<void*>(&slot), 0, sizeof(slot));
    return kNotFound;
  }
  QH* qh = ReadQH(slot.qh);
  if (qh == nullptr) {
    Log(kDebug, "OnTransferComplete", "!QH");
    slot.state = kIdle;
    return kNotFound;
  }
  uint32_t& token = qh->overlay.token;
  const uint32_t cerr = TokenCerr(Load(token));
  bool finish = true;
  bool error = false;
  if (status == kStatusSuccess) {
    if (cerr != 0) __atomic_fetch_or(&token, kTokenPingState | kTokenSplitState, __ATOMIC_SEQ_CST);
  } else if (status == kStatusTimeout && cerr != 1) {
    if (cerr != 0) {
      const uint32_t value = Load(token);
      Store(token, (value & ~kTokenCerrMask) | ((cerr - 1) << kTokenCerrShift));
    }
    finish = false;
  } else if (status == kStatusTimeout) {
    const uint32_t value = Load(token) & ~kTokenCerrMask;
    Store(token, value | kTokenHalted | kTokenXactErr);
    error = true;
  } else if (status == kStatusStall) {
    __atomic_fetch_or(&token, kTokenHalted, __ATOMIC_SEQ_CST);
    error = true;
  } else if (status == kStatusOverrun) {
    __atomic_fetch_or(&token, kTokenHalted | kTokenBabble, __ATOMIC_SEQ_CST);
    error = true;
  } else {
    __atomic_fetch_or(&token, kTokenHalted | kTokenXactErr, __ATOMIC_SEQ_CST);
    error = true;
  }
  Fence();
  if (!finish) {
    // Sent again by the transfers thread's next pass: this call (the
    // daemon's) must not wait for room on the requests queue.
    Log(kDebug, "OnTransferComplete", "retrying transacion");
    slot.state = kResend;
    if (!resendQueued_[index]) {
      resendQueued_[index] = true;
      resends_[(resendHead_ + resendCount_++) % kSlotCount] = static_cast<uint16_t>(index);
    }
    return 0;
  }
  if (error) delegate_->RaiseInterrupt(kStsUsbErrInt);
  FinishGeneralTransfer(index, data, dataLength);
  return 0;
}

void NuvolinkTransfers::FinishGeneralTransfer(uint32_t index, const void* data, uint32_t length) {
  Slot& slot = slots_[index];
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) length = 0;
  bool failed = false;
  if (slot.direction == kPidIn && length != 0) {
    bool rewrite = false;
    if (slot.kind == kControl) {
      SetupPacket setup;
      if (!ReadSetup(slot, &setup, "FinishGeneralTransfer")) {
        failed = true;
      } else {
        rewrite = setup.requestType == kRequestTypeStandardIn && setup.request == kRequestGetDescriptor &&
                  (setup.value >> 8) == kDescriptorConfiguration;
      }
    }
    // The guest driver polls every interrupt endpoint as often as it can.
    IntervalRewrites rewrites(bytes, length, rewrite && !failed);
    uint32_t position = 0;
    for (uint32_t i = 0; i < slot.count && !failed; ++i) {
      QTD* qtd = ReadQTD(slot.qtds[i].address);
      if (qtd == nullptr) {
        Log(kDebug, "FinishGeneralTransfer", "!data_TD");
        failed = true;
        break;
      }
      QTD copy;
      copy.token = Load(qtd->token);
      for (unsigned p = 0; p < kBufferPointers; ++p) copy.buffer[p] = Load(qtd->buffer[p]);
      // A qTD the guest changed while its transfer was at the daemon takes
      // no more than it gives now.
      const uint32_t received = std::min({slot.qtds[i].bytes, TokenBytes(copy.token), length - position});
      // The rewrites go into the guest's copy, never into the daemon's data.
      uint8_t patched[kPageBytes];
      uint32_t done = 0;
      uint32_t page = TokenCPage(copy.token);
      uint32_t offset = copy.buffer[0] & kBufferOffsetMask;
      while (done < received) {
        if (page >= kBufferPointers) {
          Log(kWarning, "FinishGeneralTransfer", "%d bytes left", static_cast<int>(received - done));
          break;
        }
        const uint32_t chunk = std::min(received - done, kPageBytes - offset);
        const uint64_t address = static_cast<uint64_t>(copy.buffer[page] & kBufferPageMask) + offset;
        auto* guest = static_cast<uint8_t*>(delegate_->ToVirtual(address, chunk));
        if (guest == nullptr) {
          Log(kDebug, "FinishGeneralTransfer", "!dst");
          failed = true;
          break;
        }
        const uint32_t start = position + done;
        std::memcpy(patched, bytes + start, chunk);
        // Intervals in bytes that were never copied (pages ran out) are gone.
        while (rewrites.Next() < start) rewrites.Pop();
        while (rewrites.Next() < static_cast<uint64_t>(start) + chunk) {
          patched[rewrites.Next() - start] = 1;
          rewrites.Pop();
        }
        std::memcpy(guest, patched, chunk);
        done += chunk;
        ++page;
        offset = 0;
      }
      slot.qtds[i].bytes = received;
      position += received;
    }
  } else if (slot.direction == kPidIn) {
    // No data: nothing moved.
    for (uint32_t i = 0; i < slot.count; ++i) slot.qtds[i].bytes = 0;
  } else {
    // OUT: the daemon answers with its status only. A successful OUT moved
    // every qTD in full (counting them as unmoved would send the later ones
    // again); a failed one moved nothing.
    const QH* qh = ReadQH(slot.qh);
    if (length == 0 && (qh == nullptr || (Load(qh->overlay.token) & kTokenHalted) != 0)) {
      for (uint32_t i = 0; i < slot.count; ++i) slot.qtds[i].bytes = 0;
    }
  }
  if (failed) {
    // The guest buffers cannot take the answer: the transfer fails rather
    // than waiting for ever.
    QH* qh = ReadQH(slot.qh);
    if (qh != nullptr) {
      __atomic_fetch_or(&qh->overlay.token, kTokenHalted | kTokenDataBufferError, __ATOMIC_SEQ_CST);
      Fence();
    }
    delegate_->RaiseInterrupt(kStsUsbErrInt);
  }
  slot.byteCount = length;
  CompleteGeneralTransfer(index);
}

void NuvolinkTransfers::CompleteGeneralTransfer(uint32_t index) {
  Slot& slot = slots_[index];
  OpRegs* regs = delegate_->GuestRegisters();
  const uint32_t frame = regs != nullptr ? Load(regs->frIndex) / 8 : 0;
  Log(kDebug, "CompleteGeneralTransfer", "Context - 0x%llx, buffer_len - %d, qh - 0x%08x, frame - %d",
      static_cast<unsigned long long>(slot.context), slot.byteCount, slot.qh, frame);
  if (slot.kind == kBulk) {
    for (uint32_t i = 0; i < slot.count; ++i) {
      CompleteQTD(slot.qh, slot.qtds[i].address, slot.qtds[i].bytes);
      if (slot.qtds[i].bytes == 0) break;
    }
  } else {
    if (slot.hasSetup) CompleteQTD(slot.qh, slot.setupQtd, kSetupPacketBytes);
    for (uint32_t i = 0; i < slot.count; ++i) CompleteQTD(slot.qh, slot.qtds[i].address, slot.qtds[i].bytes);
    if (slot.hasStatus) CompleteQTD(slot.qh, slot.statusQtd, 0);
  }
  slot.state = kIdle;
}

void NuvolinkTransfers::CompleteQTD(uint32_t qhAddress, uint32_t qtdAddress, uint32_t actual) {
  QH* qh = ReadQH(qhAddress);
  QTD* qtd = ReadQTD(qtdAddress);
  if (qh == nullptr || qtd == nullptr) {
    Log(kDebug, "CompleteQTD", qh == nullptr ? "!QH" : "!TD");
    return;
  }
  QTD& overlay = qh->overlay;
  const uint32_t before = Load(overlay.token);
  Store(qtd->token, (Load(qtd->token) & ~kTokenCerrMask) | (before & (kTokenErrorBits | kTokenCerrMask)));
  DoOverlay(qhAddress, qtdAddress);

  uint32_t token = Load(overlay.token);
  const uint32_t total = TokenBytes(token);
  uint32_t remaining = 0;
  if (total != 0 && TokenPid(token) == kPidIn && actual < total) {
    remaining = total - actual;
    Log(kDebug, "CompleteQTD", "short packet (%d/%d)", remaining, actual);
    delegate_->RaiseInterrupt(kStsUsbInt);
  }
  token = (token & ~kTokenBytesMask) | (remaining << kTokenBytesShift);
  uint32_t buffer0 = Load(overlay.buffer[0]);
  if (remaining != 0) {
    const uint32_t moved = (buffer0 & kBufferOffsetMask) + actual;
    const uint32_t page = (TokenCPage(token) + moved / kPageBytes) & 7;
    buffer0 = (buffer0 & kBufferPageMask) | (moved % kPageBytes);
    token = (token & ~kTokenCPageMask) | (page << kTokenCPageShift);
    Store(overlay.buffer[0], buffer0);
  }
  token ^= kTokenDataToggle;
  token &= ~kTokenActive;
  Store(overlay.token, token);

  constexpr uint32_t kWrittenBack = kTokenBytesMask | kTokenCerrMask | kTokenStatusMask;
  Store(qtd->token, (Load(qtd->token) & ~kWrittenBack) | (token & kWrittenBack));
  Store(qtd->buffer[0], (Load(qtd->buffer[0]) & kBufferPageMask) | (buffer0 & kBufferOffsetMask));
  Fence();
  if ((token & kTokenIoc) != 0) delegate_->RaiseInterrupt(kStsUsbInt);
}

// ---- cancels and resets -----------------------------------------------------------

void NuvolinkTransfers::CancelDevice(uint32_t address, uint64_t deviceId) {
  struct Cancel {
    uint64_t context;
    uint8_t endpoint;
    uint8_t direction;
  };
  Cancel cancels[32];
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(slotsLock_);
    for (uint32_t endpoint = 0; endpoint < 16; ++endpoint) {
      for (uint32_t in = 0; in < 2; ++in) {
        if (endpoint == 0 && in != 0) continue;  // the control slot has no direction bit
        const uint32_t index = (endpoint << kQhEndpointShift) | (address & kQhAddressMask) | (in ? kSlotInBit : 0);
        Slot& slot = slots_[index];
        // Devices without an address share address 0: a transfer of
        // another device there stays as it is.
        if (slot.state != kIdle && slot.deviceId != deviceId) continue;
        if (slot.state == kAtDaemon) {
          cancels[count++] = {slot.context, static_cast<uint8_t>(slot.endpoint), static_cast<uint8_t>(slot.direction)};
        }
        std::memset(static_cast<void*>(&slot), 0, sizeof(slot));
      }
    }
  }
  // Sent after the slots are cleared: an answer crossing the cancel is
  // dropped as one for a slot that is not at the daemon.
  for (uint32_t i = 0; i < count; ++i) {
    delegate_->SendCancelRequest(cancels[i].context, deviceId, cancels[i].endpoint, cancels[i].direction);
  }
}

bool NuvolinkTransfers::QueueResetPort(unsigned port, uint64_t deviceId) {
  std::lock_guard<std::mutex> lock(resetsLock_);
  if (queuedResetCount_ == kMaxQueuedResets) return false;
  queuedResets_[queuedResetCount_] = {port, deviceId};
  __atomic_store_n(&queuedResetCount_, queuedResetCount_ + 1, __ATOMIC_RELEASE);
  return true;
}

bool NuvolinkTransfers::HasQueuedResets() { return __atomic_load_n(&queuedResetCount_, __ATOMIC_ACQUIRE) != 0; }

void NuvolinkTransfers::SendQueuedResets() {
  if (!HasQueuedResets()) return;  // every pass comes here: no lock taken for nothing
  QueuedReset resets[kMaxQueuedResets];
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(resetsLock_);
    count = queuedResetCount_;
    __atomic_store_n(&queuedResetCount_, 0, __ATOMIC_RELEASE);
    std::copy(queuedResets_, queuedResets_ + count, resets);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!SendResetPort(resets[i].port, resets[i].deviceId)) {
      Log(kError, "SendResetPort", "failed to send reset of port %u to daemon", resets[i].port);
    }
  }
}

bool NuvolinkTransfers::SendResetPort(unsigned port, uint64_t deviceId) {
  const uint32_t sequence = __atomic_fetch_add(&resetCounter_, 1, __ATOMIC_SEQ_CST);
  const uint64_t context = (static_cast<uint64_t>(port + 1) << kContextPortShift) |
                           (static_cast<uint64_t>(sequence) << kContextResetShift);
  return delegate_->SendResetPort(context, deviceId);
}

}  // namespace nuvolink
