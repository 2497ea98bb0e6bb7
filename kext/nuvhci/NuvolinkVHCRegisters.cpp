// The controller's register page: the guest EHCI driver writes it like
// memory; every tick compares it with a shadow copy and answers the
// changes (run and stop, schedule enables, doorbell, ports), advances the
// frame index and raises interrupt status bits. Attach and detach of the
// daemon's devices drive the root ports.
#include <cstring>
#include <initializer_list>

#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/KernelTime.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kOpBase = 0x20;  // CAPLENGTH: operational registers follow
// Operational register offsets from kOpBase.
constexpr uint32_t kUSBCMD = 0x00;
constexpr uint32_t kUSBSTS = 0x04;
constexpr uint32_t kUSBINTR = 0x08;
constexpr uint32_t kFRINDEX = 0x0C;
constexpr uint32_t kPERIODICLISTBASE = 0x14;
constexpr uint32_t kASYNCLISTADDR = 0x18;
constexpr uint32_t kCONFIGFLAG = 0x40;
constexpr uint32_t kPORTSC = 0x44;

constexpr uint32_t kCmdRun = 1u << 0;
constexpr uint32_t kCmdReset = 1u << 1;
constexpr uint32_t kCmdPeriodic = 1u << 4;
constexpr uint32_t kCmdAsync = 1u << 5;
constexpr uint32_t kCmdDoorbell = 1u << 6;
constexpr uint32_t kCmdResetValue = 0x00080000;  // interrupt threshold 8

constexpr uint32_t kStsInt = 1u << 0;
constexpr uint32_t kStsErr = 1u << 1;
constexpr uint32_t kStsPortChange = 1u << 2;
constexpr uint32_t kStsRollover = 1u << 3;
constexpr uint32_t kStsHostError = 1u << 4;
constexpr uint32_t kStsAsyncAdvance = 1u << 5;
constexpr uint32_t kStsHalted = 1u << 12;
constexpr uint32_t kStsPeriodic = 1u << 14;
constexpr uint32_t kStsAsync = 1u << 15;
constexpr uint32_t kStsKept = 0xF03F;  // bits a guest write hides only until the next merge
constexpr uint32_t kInterruptBits[] = {kStsInt, kStsErr, kStsPortChange, kStsRollover, kStsHostError,
                                       kStsAsyncAdvance};

constexpr uint32_t kPortConnect = 1u << 0;
constexpr uint32_t kPortConnectChange = 1u << 1;
constexpr uint32_t kPortEnabled = 1u << 2;
constexpr uint32_t kPortEnableChange = 1u << 3;
constexpr uint32_t kPortResume = 1u << 6;
constexpr uint32_t kPortSuspend = 1u << 7;
constexpr uint32_t kPortReset = 1u << 8;
constexpr uint32_t kPortPower = 1u << 12;
constexpr uint32_t kPortPowerOffClears = 0x00700DCF;
constexpr uint32_t kPortQuietBits = (1u << 20) | (1u << 21);  // wake enables: changes not reported
constexpr uint32_t kPortHandled = kPortPower | kPortEnableChange | kPortEnabled | kPortReset | kPortSuspend |
                                  kPortResume;

constexpr uint32_t kFrameWrap = 0x4000;
constexpr uint32_t kFrameHalf = 0x2000;
constexpr uint64_t kHoldDisarmed = 0x80000000;
constexpr uint64_t kHoldFrames = 5;

uint32_t Load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void Store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

void Put32(uint8_t* page, uint32_t offset, uint32_t value) { std::memcpy(page + offset, &value, sizeof(value)); }

}  // namespace

uint32_t* NuvolinkVHC::GuestWord(uint32_t offset) const { return op_ + offset / 4; }
uint32_t* NuvolinkVHC::ShadowWord(uint32_t offset) const { return shadowOp_ + offset / 4; }

uint32_t NuvolinkVHC::ReadOpRegister(uint32_t offset) const {
  if (op_ == nullptr) return 0;
  if (offset == kFRINDEX) return FrameIndex();
  return Load(GuestWord(offset));
}

uint32_t NuvolinkVHC::FrameIndex() const {
  if (op_ == nullptr) return 0;
  for (;;) {
    const uint32_t seq = frameSeq_.load();
    if (seq & 1) continue;  // the tick thread is counting slept micro-frames
    const uint64_t from = idleFrom_.load();
    const uint32_t value = Load(GuestWord(kFRINDEX));
    const uint64_t now = mach_absolute_time();
    if (frameSeq_.load() != seq) continue;
    if (from == 0 || now < from) return value;
    return static_cast<uint32_t>((value + (now - from) / tickPeriod_ + 1) & (kFrameWrap - 1));
  }
}

// ---- set-up ----

bool NuvolinkVHC::InitializeEHCI(uint8_t ports) {
  portCount_ = ports;
  for (Port& port : ports_) port = Port{};
  regsBuffer_ = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
      kernel_task, kIODirectionInOut | kIOMemoryPhysicallyContiguous, kPageBytes, 0x00000000FFFFF000ull);
  if (regsBuffer_ == nullptr) {
    Log(NUVHCI_LOG_ERROR, "InitializeEHCI", "failed to allocate %d bytes of device memory buffer",
        static_cast<int>(kPageBytes));
    return false;
  }
  if (regsBuffer_->prepare() != kIOReturnSuccess) {
    OSSafeReleaseNULL(regsBuffer_);
    Log(NUVHCI_LOG_ERROR, "InitializeEHCI", "failed to allocate %d bytes of device memory buffer",
        static_cast<int>(kPageBytes));
    return false;
  }
  regs_ = static_cast<uint8_t*>(regsBuffer_->getBytesNoCopy());
  regsPhysical_ = ToPhysical(regs_);
  ResetEHCI();
  configWrite8(0x60, 0x20);
  configWrite8(0x61, 0x20);
  configWrite8(0x62, 0x00);
  configWrite8(0x68, 0x01);
  configWrite8(0x6F, 0xC0);
  return true;
}

void NuvolinkVHC::ResetEHCI() {
  if (regs_ == nullptr) return;
  // Devices stay attached across the reset: detach them, keep their ids.
  Port kept[kMaxPorts];
  {
    std::lock_guard<std::mutex> lock(lock_);
    std::copy(std::begin(ports_), std::end(ports_), std::begin(kept));
  }
  for (unsigned i = 0; i < portCount_; ++i) {
    if (kept[i].attachTime != 0) DetachDeviceGated(kept[i].deviceId);
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    defaultAddressPort_ = -1;
  }
  std::memset(regs_, 0, kPageBytes);
  std::memset(shadow_, 0, sizeof(shadow_));
  regs_[0x00] = 0x20;
  regs_[0x02] = 0x00;
  regs_[0x03] = 0x01;
  Put32(regs_, 0x04, 0x10 + portCount_);
  Put32(regs_, 0x08, 0x80);
  Put32(regs_, kOpBase + kUSBCMD, kCmdResetValue);
  Put32(regs_, kOpBase + kUSBSTS, kStsHalted);
  for (unsigned i = 0; i < portCount_; ++i) Put32(regs_, kOpBase + kPORTSC + 4 * i, kPortPower);
  op_ = reinterpret_cast<uint32_t*>(regs_ + kOpBase);
  shadowOp_ = reinterpret_cast<uint32_t*>(shadow_ + kOpBase);
  std::memcpy(shadow_, regs_, kPageBytes);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (std::atomic<uint64_t>& hold : holds_) hold.store(kHoldDisarmed);
  pending_.store(0);
  commitFrame_.store(0);
  doorbellsRung_.store(0);
  doorbellsTaken_ = 0;
  doorbellsAnswered_.store(0);
  asyncDisabled_.store(false);
  periodicDisabled_.store(false);
  runStopped_.store(false);
  ResetTransfers();
  for (unsigned i = 0; i < portCount_; ++i) {
    if (kept[i].attachTime != 0) AttachDeviceGated(kept[i].deviceId, kept[i].speed, nullptr);
  }
}

void NuvolinkVHC::CleanupEHCI() {
  op_ = nullptr;
  shadowOp_ = nullptr;
  regs_ = nullptr;
  if (regsBuffer_ != nullptr) {
    regsBuffer_->complete();
    OSSafeReleaseNULL(regsBuffer_);
  }
}

// ---- bits in both copies ----

void NuvolinkVHC::BothSet(uint32_t offset, uint32_t bits) {
  __atomic_fetch_or(GuestWord(offset), bits, __ATOMIC_SEQ_CST);
  __atomic_fetch_or(ShadowWord(offset), bits, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void NuvolinkVHC::BothClear(uint32_t offset, uint32_t bits) {
  __atomic_fetch_and(GuestWord(offset), ~bits, __ATOMIC_SEQ_CST);
  __atomic_fetch_and(ShadowWord(offset), ~bits, __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void NuvolinkVHC::statusBitsSet(uint32_t bits) {
  if (op_ != nullptr) BothSet(kUSBSTS, bits);
}

void NuvolinkVHC::statusBitsClear(uint32_t bits) {
  if (op_ != nullptr) BothClear(kUSBSTS, bits);
}

void NuvolinkVHC::portFlagsSet(unsigned port, uint32_t bits) {
  if (op_ == nullptr || port >= portCount_) return;
  Log(NUVHCI_LOG_DEBUG, "portFlagsSet", "Port#%d: setting %08X", static_cast<int>(port), bits);
  BothSet(kPORTSC + 4 * port, bits);
}

void NuvolinkVHC::portFlagsClear(unsigned port, uint32_t bits) {
  if (op_ == nullptr || port >= portCount_) return;
  Log(NUVHCI_LOG_DEBUG, "portFlagsClear", "Port#%d: clearing %08X", static_cast<int>(port), bits);
  BothClear(kPORTSC + 4 * port, bits);
}

void NuvolinkVHC::MergeStatus() {
  uint32_t* guest = GuestWord(kUSBSTS);
  uint32_t* shadow = ShadowWord(kUSBSTS);
  const uint32_t seen = Load(guest);
  const uint32_t kept = Load(shadow);
  if (seen == kept) return;
  const uint32_t merged = seen | (kept & kStsKept);
  // Only bits are added to the guest's copy: a concurrent locked OR or AND
  // of the controller wins over this merge.
  __atomic_fetch_or(guest, merged & ~seen, __ATOMIC_SEQ_CST);
  Store(shadow, Load(guest));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// ---- the tick ----

void NuvolinkVHC::RegsWorker(uint32_t frames) {
  if (op_ == nullptr) return;
  if (frames != 0) UpdateFRIndex(frames);
  MergeStatus();
  const uint32_t command = Load(GuestWord(kUSBCMD));
  const uint32_t previous = Load(ShadowWord(kUSBCMD));
  bool stopped = false;
  if (command != previous) {
    // The pass that shows a stop (FinishStops) sees the command as this
    // look leaves it.
    std::lock_guard<std::mutex> schedule(scheduleLock_);
    NoteGuestBusy();
    Store(ShadowWord(kUSBCMD), command);
    const uint32_t set = command & ~previous;
    const uint32_t cleared = previous & ~command;
    if (set & kCmdReset) {
      BothClear(kUSBCMD, kCmdReset);
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "got HCReset. halted...");
      return;
    }
    if (set & kCmdRun) {
      statusBitsClear(kStsHalted);
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "got Run.");
    } else if (cleared & kCmdRun) {
      // HCHalted lets the guest take back every queue head: shown at once
      // when no transfer is held, else by the pass that forgets them.
      runStopped_.store(true);
      stopped = true;
      if (transfers_.Quiet(true, true)) statusBitsSet(kStsHalted);
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "got Stop. halted...");
    }
    if (set & kCmdPeriodic) {
      statusBitsSet(kStsPeriodic);
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "enabled Periodic (USBSTS %08X).", Load(GuestWord(kUSBSTS)));
    } else if (cleared & kCmdPeriodic) {
      periodicDisabled_.store(true);
      stopped = true;
      if (transfers_.Quiet(true, false)) statusBitsClear(kStsPeriodic);
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "disabled Periodic (USBSTS %08X).", Load(GuestWord(kUSBSTS)));
    }
    if (set & kCmdAsync) {
      statusBitsSet(kStsAsync);
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "enabled Async (USBSTS %08X).", Load(GuestWord(kUSBSTS)));
    } else if (cleared & kCmdAsync) {
      asyncDisabled_.store(true);
      stopped = true;
      if (transfers_.Quiet(false, true)) statusBitsClear(kStsAsync);
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "disabled Async (USBSTS %08X).", Load(GuestWord(kUSBSTS)));
    }
    if (set & kCmdDoorbell) {
      Log(NUVHCI_LOG_DEBUG, "RegsWorker", "got AsyncDoorbell.");
      BothClear(kUSBCMD, kCmdDoorbell);
      // Interrupt on Async Advance follows from the transfers passes.
      doorbellsRung_.fetch_add(1);
    }
  }
  // The ports also at the look that takes Run: a reset the guest wrote
  // with it may be over before the next look.
  ProcPorts();
  for (uint32_t offset : {kUSBINTR, kCONFIGFLAG, kPERIODICLISTBASE, kASYNCLISTADDR}) {
    const uint32_t value = Load(GuestWord(offset));
    if (value == Load(ShadowWord(offset))) continue;
    Store(ShadowWord(offset), value);
    NoteGuestBusy();
  }
  // Passes serve the schedules, and commit the interrupt bits owed to the
  // guest whether or not a schedule still runs.
  if ((Load(GuestWord(kUSBCMD)) & (kCmdAsync | kCmdPeriodic)) != 0 || pending_.load() != 0) {
    WakeupTransfersThread();
  }
  // A stop is shown by a pass, which must come even when the pass now
  // running missed it and no schedule runs any more.
  if (stopped) WakeupTransfersForWork();
}

void NuvolinkVHC::FinishStops(bool periodic, bool async, bool run) {
  std::lock_guard<std::mutex> schedule(scheduleLock_);
  const uint32_t command = Load(ShadowWord(kUSBCMD));
  // Only the stops this pass forgot for, and none that came again since.
  if (periodic && (command & kCmdPeriodic) == 0 && !periodicDisabled_.load()) statusBitsClear(kStsPeriodic);
  if (async && (command & kCmdAsync) == 0 && !asyncDisabled_.load()) statusBitsClear(kStsAsync);
  if (run && (command & kCmdRun) == 0 && !runStopped_.load()) statusBitsSet(kStsHalted);
}

void NuvolinkVHC::UpdateFRIndex(uint32_t frames) {
  uint32_t* frindex = GuestWord(kFRINDEX);
  // A new frame is shown only while no answer of the periodic list is
  // between its check that the queue head is linked and its write-back: a
  // guest that removed the queue head waits for the frame boundary.
  uint32_t value = 0;
  {
    std::unique_lock<std::mutex> frameHold(transfers_.FrameLock(), std::defer_lock);
    if ((Load(frindex) & 7) + frames >= 8) frameHold.lock();
    // One micro-frame per tick; more after an idle sleep (less than two
    // wraps, as the tick thread gives them).
    value = __atomic_add_fetch(frindex, frames, __ATOMIC_SEQ_CST);
  }
  const uint32_t before = value - frames;
  if (before < kFrameHalf && value >= kFrameHalf && value < kFrameWrap) {
    Log(NUVHCI_LOG_DEBUG, "UpdateFRIndex", "rollover");
    RaiseInterrupt(kStsRollover);
  } else if (before < kFrameWrap && value >= kFrameWrap) {
    Log(NUVHCI_LOG_DEBUG, "UpdateFRIndex", "rollover");
    // Wrapped before the guest's routines run, so they never read 0x4000.
    uint32_t expected = value;
    __atomic_compare_exchange_n(frindex, &expected, value & (kFrameWrap - 1), false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    RaiseInterrupt(kStsRollover);
    uint32_t commit = commitFrame_.load();
    while (!commitFrame_.compare_exchange_weak(commit, commit >= kFrameWrap ? commit - kFrameWrap : 0)) {
    }
    for (uint32_t bit : kInterruptBits) {
      uint64_t hold = holds_[bit].load();
      while (hold != kHoldDisarmed && (hold & 0xC000) != 0 &&
             !holds_[bit].compare_exchange_weak(hold, hold >= kFrameWrap ? hold - kFrameWrap : 0)) {
      }
    }
  } else if (before >= kFrameWrap) {
    // The guest wrote a frame index out of range: keep counting within it.
    uint32_t expected = value;
    __atomic_compare_exchange_n(frindex, &expected, value & (kFrameWrap - 1), false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
}

void NuvolinkVHC::NoteGuestBusy() { guestBusyFrom_.store(std::max<uint64_t>(mach_absolute_time(), 1)); }

bool NuvolinkVHC::TickMayIdle() {
  if (op_ == nullptr) return true;
  // Interrupt bits owed to the guest are committed by the passes the ticks
  // wake, schedules or not: they wait for no look.
  if (pending_.load() != 0) return false;
  // No schedule runs: no pass either, nothing to serve.
  if ((Load(GuestWord(kUSBCMD)) & (kCmdAsync | kCmdPeriodic)) == 0) return true;
  // The passes the ticks wake answer a doorbell (two of them): it does not
  // wait for a look.
  if (doorbellsRung_.load() != doorbellsAnswered_.load()) return false;
  // A schedule runs, but no device is there to serve.
  std::lock_guard<std::mutex> lock(lock_);
  for (unsigned i = 0; i < portCount_; ++i) {
    if (ports_[i].attachTime != 0) return false;
  }
  return true;
}

// ---- interrupts ----

void NuvolinkVHC::PendInterrupt(uint32_t bit) {
  if (op_ == nullptr) return;
  if ((Load(GuestWord(kUSBINTR)) & bit) == 0) return;
  pending_.fetch_or(bit);
}

void NuvolinkVHC::RaiseInterrupt(uint32_t bit) {
  if (op_ == nullptr) return;
  if (bit != kStsAsyncAdvance && (Load(GuestWord(kUSBINTR)) & bit) == 0) return;
  if (bit == kStsInt || bit == kStsErr || bit == kStsAsyncAdvance) {
    pending_.fetch_or(bit);
    return;
  }
  statusBitsSet(bit);
  MergeStatus();
  InvokeInterruptHandler(false);
  MergeStatus();
  holds_[bit].store(Load(GuestWord(kFRINDEX)) + kHoldFrames);
}

void NuvolinkVHC::CommitInterrupts() {
  if (op_ == nullptr) return;
  if (pending_.load() == 0) return;
  // The frame index as time has moved it, also while the tick sleeps idle.
  const uint32_t frame = FrameIndex();
  if (frame < commitFrame_.load()) {
    // Not yet: an idle tick resumes, and its ticks wake the passes that
    // commit once the threshold has passed.
    if (IsTickIdle()) WakeupTick();
    return;
  }
  if (Load(GuestWord(kUSBSTS)) & kStsRollover) return;
  const uint32_t threshold = (Load(GuestWord(kUSBCMD)) >> 16) & 0xFF;
  commitFrame_.store(frame + threshold);
  const uint32_t bits = pending_.exchange(0);
  if (bits == 0) return;
  statusBitsSet(bits);
  MergeStatus();
  InvokeInterruptHandler(false);
  MergeStatus();
  const uint32_t now = Load(GuestWord(kFRINDEX));
  for (uint32_t bit : kInterruptBits) {
    if (bits & bit) holds_[bit].store(now + kHoldFrames);
  }
}

void NuvolinkVHC::WithdrawInterrupts() {
  if (op_ == nullptr) return;
  const uint32_t frame = Load(GuestWord(kFRINDEX));
  const uint32_t status = Load(GuestWord(kUSBSTS));
  for (uint32_t bit : kInterruptBits) {
    if ((status & bit) == 0) continue;
    uint64_t hold = holds_[bit].load();
    if (hold == kHoldDisarmed || hold >= frame) continue;
    if (holds_[bit].compare_exchange_strong(hold, kHoldDisarmed)) BothClear(kUSBSTS, bit);
  }
}

// ---- ports ----

void NuvolinkVHC::ProcPorts() {
  for (unsigned n = 0; n < portCount_; ++n) {
    const uint32_t offset = kPORTSC + 4 * n;
    const uint32_t value = Load(GuestWord(offset));
    const uint32_t previous = Load(ShadowWord(offset));
    if (value == previous) continue;
    Store(ShadowWord(offset), value);
    NoteGuestBusy();
    const uint32_t set = value & ~previous;
    const uint32_t cleared = previous & ~value;
    const int port = static_cast<int>(n);
    Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: %08X -> %08X (enabled: %08X, disabled: %08X)", port, previous,
        value, set, cleared);
    if (set & kPortPower) {
      BothSet(offset, kPortPower);
      Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Enabled power.", port);
    } else if (cleared & kPortPower) {
      BothClear(offset, kPortPowerOffClears);
      ForgetDefaultAddressPort(n);
      Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Disabled power.", port);
    }
    // A disabled port passes no traffic: its device no longer answers at
    // the default address.
    if (cleared & kPortEnabled) ForgetDefaultAddressPort(n);
    if (set & kPortEnableChange) {
      BothClear(offset, kPortEnableChange);
      if (set & kPortEnabled) Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Enable.", port);
      if (cleared & kPortEnabled) Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Disable.", port);
    }
    if (set & kPortReset) {
      bool addressed = false;
      {
        std::lock_guard<std::mutex> lock(lock_);
        if (ports_[n].address != 0) {
          ports_[n].address = 0;
          addressed = ports_[n].attachTime != 0;
        }
        // The reset device now answers at the default address, and no other.
        if (ports_[n].attachTime != 0) defaultAddressPort_ = port;
      }
      if (addressed) SendResetPort(n);
      BothClear(offset, kPortSuspend);
      BothSet(offset, kPortEnabled);
      Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Reset.", port);
    } else if (cleared & kPortReset) {
      BothSet(offset, kPortEnabled);
      Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Cancel reset.", port);
    }
    if (set & kPortSuspend) {
      BothClear(offset, kPortResume);
      Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Suspend.", port);
    }
    if (set & kPortResume) {
      Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Resume.", port);
    } else if (cleared & kPortResume) {
      BothClear(offset, kPortSuspend);
      Log(NUVHCI_LOG_DEBUG, "ProcPorts", "Port#%d: Cancel resume.", port);
    }
    const uint32_t unknownSet = set & ~(kPortHandled | kPortQuietBits);
    const uint32_t unknownCleared = cleared & ~(kPortHandled | kPortQuietBits);
    if (unknownSet != 0) Log(NUVHCI_LOG_WARNING, "ProcPorts", "Port#%d: Unknown bits enabled: %08X", port, unknownSet);
    if (unknownCleared != 0) {
      Log(NUVHCI_LOG_WARNING, "ProcPorts", "Port#%d: Unknown bits disabled: %08X", port, unknownCleared);
    }
  }
}

void NuvolinkVHC::ForgetDefaultAddressPort(unsigned port) {
  std::lock_guard<std::mutex> lock(lock_);
  if (defaultAddressPort_ == static_cast<int>(port)) defaultAddressPort_ = -1;
}

// ---- attach and detach ----

IOReturn NuvolinkVHC::AttachDeviceGated(uint64_t deviceId, uint32_t speed, uint32_t* location) {
  int port = -1;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (unsigned i = 0; i < portCount_; ++i) {
      if (ports_[i].attachTime == 0) {
        port = static_cast<int>(i);
        ports_[i].attachTime = std::max<uint64_t>(mach_absolute_time(), 1);
        ports_[i].deviceId = deviceId;
        ports_[i].speed = speed;
        ports_[i].address = 0;
        // A newly connected device answers nothing until the guest resets
        // its port.
        if (defaultAddressPort_ == static_cast<int>(i)) defaultAddressPort_ = -1;
        break;
      }
    }
  }
  if (port < 0) {
    Log(NUVHCI_LOG_ERROR, "AttachDeviceGated", "No empty port to attach device #%llu",
        static_cast<unsigned long long>(deviceId));
    return kIOReturnNoResources;
  }
  Log(NUVHCI_LOG_INFO, "AttachDeviceGated", "Attaching device #%llu (speed %d) to port#%d...",
      static_cast<unsigned long long>(deviceId), static_cast<int>(speed), port);
  const uint32_t portLocation = LocationIDByPort(static_cast<unsigned>(port));
  {
    std::lock_guard<std::mutex> lock(lock_);
    ports_[port].location = portLocation;
  }
  if (location != nullptr) *location = portLocation;
  NoteGuestBusy();  // the guest answers the connection with a reset
  WakeupTick();     // an idle tick resumes at once
  portFlagsSet(static_cast<unsigned>(port), kPortConnect | kPortConnectChange);
  RaiseInterrupt(kStsPortChange);
  IOSleep(kPortSettleMs);
  portFlagsClear(static_cast<unsigned>(port), kPortConnectChange);
  Log(NUVHCI_LOG_INFO, "AttachDeviceGated", "Device #%llu attached to port#%d with location 0x%08X.",
      static_cast<unsigned long long>(deviceId), port, portLocation);
  if (OSPtr<NuvolinkUserClient> client = GetUserClient()) client->SendServiceMessage(NUVHCI_REQ_CONNECTED, deviceId);
  return kIOReturnSuccess;
}

IOReturn NuvolinkVHC::DetachDeviceGated(uint64_t deviceId) {
  int port = -1;
  uint32_t address = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (unsigned i = 0; i < portCount_; ++i) {
      if (ports_[i].attachTime != 0 && ports_[i].deviceId == deviceId) {
        port = static_cast<int>(i);
        address = ports_[i].address;
        ports_[i] = Port{};
        if (defaultAddressPort_ == port) defaultAddressPort_ = -1;
        break;
      }
    }
  }
  IOReturn result = kIOReturnNotFound;
  if (port >= 0) {
    Log(NUVHCI_LOG_INFO, "DetachDeviceGated", "Detaching device #%llu from port#%d...",
        static_cast<unsigned long long>(deviceId), port);
    CancelDeviceSlots(static_cast<unsigned>(port), deviceId, address);
    NoteGuestBusy();
    portFlagsClear(static_cast<unsigned>(port), kPortConnect | kPortEnabled);
    portFlagsSet(static_cast<unsigned>(port), kPortConnectChange);
    RaiseInterrupt(kStsPortChange);
    IOSleep(kPortSettleMs);
    portFlagsClear(static_cast<unsigned>(port), kPortConnectChange);
    Log(NUVHCI_LOG_INFO, "DetachDeviceGated", "Device #%llu detached from port#%d.",
        static_cast<unsigned long long>(deviceId), port);
    result = kIOReturnSuccess;
  }
  if (OSPtr<NuvolinkUserClient> client = GetUserClient()) client->SendServiceMessage(NUVHCI_REQ_DISCONNECTED, deviceId);
  return result;
}

}  // namespace nuvolink
