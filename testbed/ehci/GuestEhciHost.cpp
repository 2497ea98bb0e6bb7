/*
 * Drives an EHCI controller the way an operating system's driver does, through its registers and
 * through queue heads and qTDs in shared memory. Start resets the controller and builds the frame
 * list and the ring head, so it comes before any transfer. Control, Bulk and Interrupt transfers
 * fetch a pipe from GetPipe, fill its qTDs and let RunQueue start them and collect the result.
 * Every wait goes through WaitFor, which sleeps in Idle until an interrupt or a short time-out.
 * pipesMutex_ guards the pipe map and the links, while a pipe's qTDs and buffer serve one transfer
 * at a time.
 */
#include "testbed/ehci/GuestEhciHost.h"

#include <algorithm>
#include <cstring>

namespace nxtestbed::ehci {

using namespace nxkernel;

namespace {

// Guest memory and registers are shared with the controller's threads,
// which change them with locked operations: every access here is atomic.
uint32_t Load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
// Release order pairs with the acquire in Load: whoever sees this value also sees what was stored
// before it, such as a qTD's buffers before its token.
void Store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }
void Fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

uint32_t PhysicalOf(IOBufferMemoryDescriptor* memory, uint64_t offset = 0) {
  IOByteCount length = 0;
  // One address stands for the whole block because these buffers are allocated physically
  // contiguous. The controller's 32-bit pointers take the low half.
  return static_cast<uint32_t>(memory->getPhysicalSegment(offset, &length, kIOMemoryMapperNone));
}

// Points a qTD's five buffer pointers at `bytes` from `physical` on.
void SetBuffers(TransferDescriptor* td, uint32_t physical) {
  // Only the first pointer keeps the offset within its page: for 0x12345200 the list is
  // 0x12345200, 0x12346000, 0x12347000 and so on.
  Store(&td->buffer[0], physical);
  for (unsigned page = 1; page < 5; ++page) Store(&td->buffer[page], (physical & ~0xFFFu) + page * 4096u);
}

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint16_t kDeviceDescriptor = 1 << 8;
constexpr uint16_t kConfigurationDescriptor = 2 << 8;

}  // namespace

// One pipe: its queue head, a stop qTD (never active: short packets end the
// queue there) and the qTDs of a transfer, in one page; its data buffer.
struct GuestEhciHost::Pipe {
  static constexpr unsigned kTds = 64;
  static constexpr uint32_t kStopOffset = 64;
  static constexpr uint32_t kTdOffset = 128;
  // Queue head, stop qTD and transfer qTDs have to share the one page that GetPipe allocates, so
  // raising kTds is bounded here.
  static_assert(kTdOffset + kTds * sizeof(TransferDescriptor) <= 4096);

  OSPtr<IOBufferMemoryDescriptor> memory;
  QueueHead* qh = nullptr;
  uint32_t qhPhysical = 0;
  TransferDescriptor* tds = nullptr;
  uint32_t tdsPhysical = 0;
  uint32_t stopPhysical = 0;
  OSPtr<IOBufferMemoryDescriptor> data;
  uint8_t* dataHost = nullptr;
  uint32_t dataPhysical = 0;
  uint32_t dataCapacity = 0;
  unsigned interval = 0;            // frames; 0: on the asynchronous ring, else an interrupt pipe
  bool linked = true;               // on its schedule (pipes mutex)
  std::atomic<bool> aborted{false};  // the waiting transfer ends: the pipe was aborted

  uint32_t TdPhysical(unsigned index) const { return tdsPhysical + index * sizeof(TransferDescriptor); }
};

GuestEhciHost::GuestEhciHost(volatile void* registers, Options options)
    : registers_(static_cast<volatile uint8_t*>(registers)), options_(std::move(options)) {
  capLength_ = registers_[kCapLength];
}

GuestEhciHost::~GuestEhciHost() = default;

uint32_t GuestEhciHost::Read(uint32_t offset) const {
  return Load(const_cast<uint32_t*>(reinterpret_cast<volatile uint32_t*>(registers_ + offset)));
}

void GuestEhciHost::Write(uint32_t offset, uint32_t value) {
  Store(const_cast<uint32_t*>(reinterpret_cast<volatile uint32_t*>(registers_ + offset)), value);
  // A full barrier, so that memory read after a register write is not read ahead of it.
  Fence();
}

unsigned GuestEhciHost::PortCount() const { return Read(kHcsParams) & 0xF; }

// A status bit counts only when the same bit is enabled in the interrupt register.
bool GuestEhciHost::InterruptPending() const { return (ReadOp(kUsbSts) & ReadOp(kUsbIntr) & kStsInterruptBits) != 0; }

// The count changes under signalMutex_, so a waiter in Idle cannot miss it between reading the
// count and going to sleep.
void GuestEhciHost::OnInterrupt() {
  {
    std::lock_guard<std::mutex> lock(signalMutex_);
    ++interrupts_;
  }
  signal_.notify_all();
}

// Gathers bits with OR, so a status bit that the controller withdraws before a waiter polls is
// still on record. AbortPipe relies on this for the doorbell.
void GuestEhciHost::NoteStatus() { statusAtInterrupts_.fetch_or(ReadOp(kUsbSts) & kStsInterruptBits); }

void GuestEhciHost::NotePortStatus() {
  const unsigned ports = std::min(PortCount(), kNotedPorts);
  for (unsigned port = 0; port < ports; ++port) portStatusAtInterrupts_[port].fetch_or(PortStatus(port));
}

uint32_t GuestEhciHost::PortStatusAtInterrupts(unsigned port) const {
  return port < kNotedPorts ? portStatusAtInterrupts_[port].load() : 0;
}

void GuestEhciHost::ClearPortStatusAtInterrupts() {
  for (std::atomic<uint32_t>& status : portStatusAtInterrupts_) status.store(0);
}

uint64_t GuestEhciHost::InterruptCount() const {
  std::lock_guard<std::mutex> lock(signalMutex_);
  return interrupts_;
}

void GuestEhciHost::Idle() {
  if (options_.idle) {
    options_.idle();
    return;
  }
  // The wait ends after 1 ms even without an interrupt, because many conditions, such as a command
  // bit clearing, raise none. An interrupt that came just before the count was read costs at most
  // that delay.
  std::unique_lock<std::mutex> lock(signalMutex_);
  const uint64_t seen = interrupts_;
  signal_.wait_for(lock, std::chrono::milliseconds(1), [&] { return interrupts_ != seen; });
}

// The flag stays set: none of the functions here clears it, so later waits fail as well unless
// their condition already holds.
void GuestEhciHost::Abort() {
  aborted_.store(true);
  OnInterrupt();
}

void GuestEhciHost::SetOptions(Options options) { options_ = std::move(options); }

bool GuestEhciHost::WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + options_.bound;
  // The condition is tested before the flag and the deadline, so something already true succeeds
  // even after an abort.
  while (!condition()) {
    if (aborted_.load() || std::chrono::steady_clock::now() > deadline) return false;
    Idle();
  }
  return true;
}

IOReturn GuestEhciHost::Start() {
  capLength_ = registers_[kCapLength];
  WriteOp(kUsbCmd, ReadOp(kUsbCmd) | kCmdReset);
  // The controller clears the reset bit itself when it is done, and the registers are set up only
  // after that.
  if (!WaitFor([&] { return (ReadOp(kUsbCmd) & kCmdReset) == 0; })) return kIOReturnTimeout;

  // Made on the first start only. A restart uses the same lists again, so pipes linked earlier
  // stay linked.
  if (!schedule_) {
    schedule_ = OSPtr<IOBufferMemoryDescriptor>::adopt(
        IOBufferMemoryDescriptor::withCapacity(2 * 4096, kIODirectionInOut, true));
    if (!schedule_) return kIOReturnNoMemory;
    frameList_ = static_cast<uint32_t*>(schedule_->getBytesNoCopy());
    // The first page holds the 1024 frame entries of 4 bytes each, and the ring head sits in the
    // second. With every entry terminated, the periodic schedule has no work until LinkPeriodic
    // runs.
    for (unsigned frame = 0; frame < 1024; ++frame) Store(&frameList_[frame], kLinkTerminate);
    head_ = reinterpret_cast<QueueHead*>(static_cast<uint8_t*>(schedule_->getBytesNoCopy()) + 4096);
    headPhysical_ = PhysicalOf(schedule_.get(), 4096);
    // The head of the ring: halted, so the controller only passes it.
    Store(&head_->characteristics, QhCharacteristics(0, 0, 64) | kQhHead);
    Store(&head_->capabilities, kQhMultOne);
    Store(&head_->nextTD, kLinkTerminate);
    Store(&head_->altNextTD, kLinkTerminate);
    Store(&head_->token, kTokHalted);
    // A ring of one: the head links to itself, and LinkIntoRing inserts others behind it.
    Store(&head_->link, headPhysical_ | kLinkQH);
    Fence();
  }
  // Both list addresses are written before the run and schedule bits, since the controller starts
  // walking the lists once those are set.
  WriteOp(kPeriodicListBase, PhysicalOf(schedule_.get()));
  WriteOp(kAsyncListAddr, headPhysical_);
  WriteOp(kUsbIntr, kStsInt | kStsError | kStsPortChange | kStsAsyncAdvance);
  WriteOp(kConfigFlag, 1);
  // Interrupts at most once a micro-frame, as operating systems' drivers
  // program it (the reset value holds them back for eight).
  WriteOp(kUsbCmd, kCmdThreshold1 | kCmdRun | kCmdAsync | (options_.periodic ? kCmdPeriodic : 0));
  // Command bits only ask for a schedule and the status bits tell when it is really running, so
  // the wait needs both requested schedules on and the halted bit gone.
  const uint32_t want = kStsAsyncOn | (options_.periodic ? kStsPeriodicOn : 0);
  if (!WaitFor([&] {
        const uint32_t status = ReadOp(kUsbSts);
        return (status & kStsHalted) == 0 && (status & want) == want;
      })) {
    return kIOReturnTimeout;
  }
  return kIOReturnSuccess;
}

IOReturn GuestEhciHost::Stop() {
  WriteOp(kUsbCmd, ReadOp(kUsbCmd) & ~(kCmdRun | kCmdAsync | kCmdPeriodic));
  // Once the halted bit is on and both schedule bits are off, the controller has stopped walking
  // the lists.
  if (!WaitFor([&] {
        const uint32_t status = ReadOp(kUsbSts);
        return (status & kStsHalted) != 0 && (status & (kStsAsyncOn | kStsPeriodicOn)) == 0;
      })) {
    return kIOReturnTimeout;
  }
  return kIOReturnSuccess;
}

IOReturn GuestEhciHost::WaitForConnect(unsigned port) {
  if (port >= PortCount()) return kIOReturnBadArgument;
  return WaitFor([&] { return (PortStatus(port) & kPortConnect) != 0; }) ? kIOReturnSuccess : kIOReturnTimeout;
}

IOReturn GuestEhciHost::ResetPort(unsigned port) {
  if (port >= PortCount()) return kIOReturnBadArgument;
  // The change bits of this register are cleared by writing 1. Masking them out keeps the
  // write-back from wiping a change nobody has looked at yet.
  const uint32_t status = PortStatus(port) & ~kPortWriteClear;
  // Enable is taken away together with setting reset, so the wait below sees the bit come back and
  // not its old value.
  WriteOp(PortSc(port), (status & ~kPortEnabled) | kPortReset);
  if (!WaitFor([&] { return (PortStatus(port) & kPortEnabled) != 0; })) return kIOReturnTimeout;
  WriteOp(PortSc(port), PortStatus(port) & ~kPortWriteClear & ~kPortReset);
  // The controller notices the end of the reset on its next tick: wait for
  // the frame counter to move twice.
  const uint32_t frame = ReadOp(kFrIndex);
  // The mask handles the wrap of the 14-bit counter: from 0x3FFF to 0x0001 the difference is 2.
  if (!WaitFor([&] { return ((ReadOp(kFrIndex) - frame) & 0x3FFF) >= 2; })) return kIOReturnTimeout;
  return (PortStatus(port) & kPortEnabled) ? kIOReturnSuccess : kIOReturnNotReady;
}

void GuestEhciHost::AddIdlePipes(unsigned count) {
  std::lock_guard<std::mutex> lock(pipesMutex_);
  if (!head_) return;
  // Queue heads only, many to a block of memory. Addresses 100 and up: no
  // device the tests attach has them. Past 405 of them the device and
  // endpoint pairs repeat (as a guest with duplicate queue heads has them).
  constexpr unsigned kPerBlock = 1024;
  // idlePipes_ runs on across calls, so a second call continues the numbering and fills up the
  // last block. When memory runs out, the heads linked so far stay.
  for (unsigned i = 0; i < count; ++i, ++idlePipes_) {
    if (idlePipes_ % kPerBlock == 0) {
      auto block = OSPtr<IOBufferMemoryDescriptor>::adopt(
          IOBufferMemoryDescriptor::withCapacity(kPerBlock * sizeof(QueueHead), kIODirectionInOut, true));
      if (!block) return;
      idleBlocks_.push_back(block);
    }
    IOBufferMemoryDescriptor* block = idleBlocks_.back().get();
    const uint32_t offset = idlePipes_ % kPerBlock * sizeof(QueueHead);
    auto* qh = reinterpret_cast<QueueHead*>(static_cast<uint8_t*>(block->getBytesNoCopy()) + offset);
    // Index 30 gives address 100 + 3 = 103 and endpoint 1 + 1 = 2. Addresses stay within 100 to
    // 126 and endpoints within 1 to 15, which makes the 27 * 15 = 405 pairs.
    const auto address = static_cast<uint8_t>(100 + idlePipes_ % 27);
    const auto endpoint = static_cast<uint8_t>(1 + idlePipes_ / 27 % 15);
    EmptyQueueHead(qh, QhCharacteristics(address, endpoint, 512), kQhMultOne);
    LinkIntoRing(qh, PhysicalOf(block, offset));
    idleHeads_.push_back(qh);
  }
}

GuestEhciHost::Pipe* GuestEhciHost::GetPipe(uint8_t address, uint8_t endpoint, bool control, uint16_t maxPacket,
                                            unsigned interval) {
  std::lock_guard<std::mutex> lock(pipesMutex_);
  // An interrupt pipe and an asynchronous pipe of the same endpoint get different keys, as they
  // sit on different schedules.
  const uint32_t key = PipeKey(address, endpoint, interval != 0);
  auto found = pipes_.find(key);
  if (found != pipes_.end()) {
    // A pipe that exists keeps the packet size and the interval of the call that made it; the
    // arguments of this call do not change them.
    Pipe* pipe = found->second.get();
    if (!pipe->linked && pipe->interval != 0) {
      pipe->linked = true;
      LinkPeriodic();
    } else if (!pipe->linked) {
      // Aborted before: back into the ring.
      LinkIntoRing(pipe->qh, pipe->qhPhysical);
      pipe->linked = true;
    }
    return pipe;
  }
  // Without Start there is no ring to link into.
  if (!head_) return nullptr;
  auto pipe = std::make_unique<Pipe>();
  pipe->memory =
      OSPtr<IOBufferMemoryDescriptor>::adopt(IOBufferMemoryDescriptor::withCapacity(4096, kIODirectionInOut, true));
  if (!pipe->memory) return nullptr;
  auto* page = static_cast<uint8_t*>(pipe->memory->getBytesNoCopy());
  const uint32_t physical = PhysicalOf(pipe->memory.get());
  pipe->qh = reinterpret_cast<QueueHead*>(page);
  pipe->qhPhysical = physical;
  auto* stop = reinterpret_cast<TransferDescriptor*>(page + Pipe::kStopOffset);
  // Every qTD's alternate link leads here. This one is inactive and links nowhere, so a short
  // packet stops the queue instead of running on into the next qTD's buffer.
  Store(&stop->next, kLinkTerminate);
  Store(&stop->altNext, kLinkTerminate);
  Store(&stop->token, 0);
  pipe->stopPhysical = physical + Pipe::kStopOffset;
  pipe->tds = reinterpret_cast<TransferDescriptor*>(page + Pipe::kTdOffset);
  pipe->tdsPhysical = physical + Pipe::kTdOffset;

  // Control transfers take the data toggle from each qTD, because the setup stage starts over at
  // 0. Other pipes keep it in the queue head, where it runs on from one transfer to the next. A
  // start mask goes only to interrupt pipes.
  EmptyQueueHead(pipe->qh, QhCharacteristics(address, endpoint, maxPacket) | (control ? kQhToggleFromTD : 0),
                 kQhMultOne | (interval != 0 ? kQhSMaskFirst : 0));
  Pipe* result = pipe.get();
  result->interval = interval;
  // Entered before linking, because LinkPeriodic walks the map. The map owns the pipe through a
  // pointer, so the address returned stays valid as the map grows.
  pipes_[key] = std::move(pipe);
  if (interval != 0) {
    LinkPeriodic();
    return result;
  }
  LinkIntoRing(result->qh, result->qhPhysical);
  return result;
}

void GuestEhciHost::EmptyQueueHead(QueueHead* qh, uint32_t characteristics, uint32_t capabilities) {
  Store(&qh->characteristics, characteristics);
  Store(&qh->capabilities, capabilities);
  Store(&qh->currentTD, 0);
  Store(&qh->nextTD, kLinkTerminate);
  Store(&qh->altNextTD, kLinkTerminate);
  Store(&qh->token, 0);
}

// Inserts a queue head into a ring the controller may be walking. With head, A and back to head, a
// new B first links to A and only then does the head link to B; in the other order the controller
// could follow an unset link. The caller holds pipesMutex_.
void GuestEhciHost::LinkIntoRing(QueueHead* qh, uint32_t physical) {
  // Right after the head.
  Store(&qh->link, Load(&head_->link));
  Fence();
  Store(&head_->link, physical | kLinkQH);
  Fence();
}

// Rebuilds the whole periodic schedule from the linked interrupt pipes, so adding and removing a
// pipe are the same call after setting linked. The caller holds pipesMutex_.
void GuestEhciHost::LinkPeriodic() {
  // Longest interval first: every frame that links a queue head also links
  // each one after it (the intervals are powers of two).
  std::vector<Pipe*> order;
  for (const auto& entry : pipes_) {
    if (entry.second->interval != 0 && entry.second->linked) order.push_back(entry.second.get());
  }
  std::stable_sort(order.begin(), order.end(), [](const Pipe* a, const Pipe* b) { return a->interval > b->interval; });
  for (size_t i = 0; i < order.size(); ++i) {
    Store(&order[i]->qh->link, i + 1 < order.size() ? order[i + 1]->qhPhysical | kLinkQH : kLinkTerminate);
  }
  Fence();
  // Each frame enters the chain at the first pipe due in it. With intervals 8, 4 and 1, frame 8
  // enters at the 8-frame pipe and runs through all three, frame 4 enters at the second, and frame
  // 3 at the last.
  for (unsigned frame = 0; frame < 1024; ++frame) {
    uint32_t link = kLinkTerminate;
    for (const Pipe* pipe : order) {
      if (frame % pipe->interval == 0) {
        link = pipe->qhPhysical | kLinkQH;
        break;
      }
    }
    Store(&frameList_[frame], link);
  }
  Fence();
}

// Makes the pipe's buffer at least this large. Growing replaces the buffer without copying its
// contents, so callers fill it afterwards, and no transfer may be using the pipe at that time.
bool GuestEhciHost::EnsureData(Pipe* pipe, uint32_t bytes) {
  if (pipe->data && pipe->dataCapacity >= bytes) return true;
  const uint32_t capacity = static_cast<uint32_t>(round_page(std::max<uint32_t>(bytes, 4096)));
  auto data =
      OSPtr<IOBufferMemoryDescriptor>::adopt(IOBufferMemoryDescriptor::withCapacity(capacity, kIODirectionInOut, true));
  if (!data) return false;
  pipe->data = data;
  pipe->dataHost = static_cast<uint8_t*>(data->getBytesNoCopy());
  pipe->dataPhysical = PhysicalOf(data.get());
  pipe->dataCapacity = capacity;
  return true;
}

// Starts the first `count` qTDs of the pipe (linked already), waits until
// the controller retired them, a qTD halted or a short packet ended the
// queue, then takes back what the controller left. `moved` (one per qTD):
// the bytes each qTD moved.
IOReturn GuestEhciHost::RunQueue(Pipe* pipe, unsigned count, uint32_t* moved) {
  std::vector<uint32_t> requested(count);
  // Read before the start, since the controller counts the same field down as it moves data.
  for (unsigned i = 0; i < count; ++i) requested[i] = TokenBytes(Load(&pipe->tds[i].token));
  QueueHead* qh = pipe->qh;
  // An idle queue head: its overlay inactive, the data toggle kept.
  Store(&qh->altNextTD, kLinkTerminate);
  Store(&qh->token, Load(&qh->token) & kTokToggle);
  Fence();
  // This store starts the transfer, so it comes after the overlay is ready and the fence has made
  // that visible.
  Store(&qh->nextTD, pipe->TdPhysical(0));
  Fence();

  IOReturn result = kIOReturnSuccess;
  const bool done = WaitFor([&] {
    if (pipe->aborted.load()) return true;
    // Looks at the qTDs in order, and the first one that is not plainly finished decides: halted
    // ends the wait, active continues it.
    for (unsigned i = 0; i < count; ++i) {
      const uint32_t token = Load(&pipe->tds[i].token);
      if (token & kTokHalted) return true;
      if (token & kTokActive) return false;
      if (i + 1 == count) return true;
      // What is left of the request: 512 asked and 412 left means 100 bytes moved, so the next qTD
      // is awaited too. With 512 left nothing moved, and the wait ends at once.
      const uint32_t remaining = TokenBytes(token);
      if (remaining != 0 && TokenPid(token) == kPidIn) {
        // A short packet. When it moved data, the controller also retires
        // the next qTD (with nothing): wait for that one too.
        if (remaining == requested[i]) return true;
        return (Load(&pipe->tds[i + 1].token) & kTokActive) == 0;
      }
    }
    return true;
  });
  if (!done) result = aborted_.load() ? kIOReturnAborted : kIOReturnTimeout;
  // Reading the flag also clears it, so the pipe can be used again. An abort of the pipe replaces
  // a success or a time-out.
  if (pipe->aborted.exchange(false)) result = kIOReturnAborted;

  bool ended = false;
  for (unsigned i = 0; i < count; ++i) {
    const uint32_t token = Load(&pipe->tds[i].token);
    if (ended || (token & kTokActive)) {
      // From the first unfinished or ending qTD on, the rest are made inactive and count as 0
      // bytes, so the moved amounts always form an unbroken run from the start.
      Store(&pipe->tds[i].token, token & ~kTokActive);
      moved[i] = 0;
      ended = true;
      continue;
    }
    // The smaller value is subtracted so that a token reporting more left than was asked gives 0
    // and does not wrap around.
    moved[i] = requested[i] - std::min(requested[i], TokenBytes(token));
    if (token & kTokHalted) {
      // The error bits are used only when nothing else went wrong, so an abort or a time-out keeps
      // its own code. A halt without babble or a transaction error is taken as a stall.
      if (result == kIOReturnSuccess) {
        result = (token & kTokBabble)             ? kGuestOverrun
                 : (token & kTokTransactionError) ? kGuestTransactionError
                                                  : kGuestPipeStalled;
      }
      ended = true;
    } else if (TokenBytes(token) != 0) {
      ended = true;  // short packet
    }
  }
  // Take the queue head back: nothing queued, not halted.
  Store(&qh->nextTD, kLinkTerminate);
  Store(&qh->altNextTD, kLinkTerminate);
  // Keeps the toggle alone: the next transfer carries on the sequence, and a halt does not block
  // it.
  Store(&qh->token, Load(&qh->token) & kTokToggle);
  Fence();
  return result;
}

IOReturn GuestEhciHost::CommandAndWait(uint32_t set, uint32_t clear, uint32_t statusMask, uint32_t status) {
  // Changes only the named command bits. The wait then compares the masked status, so a status of
  // 0 waits for the bits to go off, as PauseAsync does.
  WriteOp(kUsbCmd, (ReadOp(kUsbCmd) | set) & ~clear);
  if (!WaitFor([&] { return (ReadOp(kUsbSts) & statusMask) == status; })) {
    return aborted_.load() ? kIOReturnAborted : kIOReturnTimeout;
  }
  return kIOReturnSuccess;
}

IOReturn GuestEhciHost::PauseAsync() { return CommandAndWait(0, kCmdAsync, kStsAsyncOn, 0); }

IOReturn GuestEhciHost::ResumeAsync() { return CommandAndWait(kCmdAsync, 0, kStsAsyncOn, kStsAsyncOn); }

// Takes a pipe off its schedule while a transfer may be waiting on it, in four ways. The doorbell
// unlinks from a running ring, the off and halt ways stop the controller's walk around the
// unlinking, and the periodic way rebuilds the frame list. Only after the controller has let go is
// the waiting transfer told.
IOReturn GuestEhciHost::AbortPipe(uint8_t address, uint8_t endpointAddress, Release release) {
  const bool periodic = release == Release::kPeriodicRemoval;
  // The list stops first; the queue head is unlinked while it is stopped.
  IOReturn stopped = kIOReturnSuccess;
  if (release == Release::kAsyncOff) stopped = PauseAsync();
  if (release == Release::kHalt) stopped = CommandAndWait(0, kCmdRun, kStsHalted, kStsHalted);
  if (stopped != kIOReturnSuccess) return stopped;
  Pipe* pipe = nullptr;
  {
    std::lock_guard<std::mutex> lock(pipesMutex_);
    auto found = pipes_.find(PipeKey(address, endpointAddress, periodic));
    if (found == pipes_.end() || !head_) return kIOReturnNotFound;
    pipe = found->second.get();
    if (pipe->linked && periodic) {
      pipe->linked = false;
      LinkPeriodic();
    } else if (pipe->linked) {
      // The queue head whose link leads to the pipe's takes the pipe's link.
      const uint32_t self = pipe->qhPhysical | kLinkQH;
      // The ring links one way only, so the predecessor has to be searched for among the head, the
      // other linked asynchronous pipes and the idle queue heads.
      QueueHead* before = Load(&head_->link) == self ? head_ : nullptr;
      for (const auto& entry : pipes_) {
        const Pipe* other = entry.second.get();
        if (before == nullptr && other != pipe && other->linked && other->interval == 0 &&
            Load(&other->qh->link) == self) {
          before = other->qh;
        }
      }
      for (QueueHead* idle : idleHeads_) {
        if (before == nullptr && Load(&idle->link) == self) before = idle;
      }
      if (before == nullptr) return kIOReturnNotFound;
      // The pipe's own link stays as it is, so a controller that stands on this queue head can
      // still walk on around the ring.
      Store(&before->link, Load(&pipe->qh->link));
      Fence();
      pipe->linked = false;
    }
  }
  auto failure = [&] { return aborted_.load() ? kIOReturnAborted : kIOReturnTimeout; };
  switch (release) {
    case Release::kDoorbell:
      // The controller withdraws the status bit after a few micro-frames: an
      // earlier doorbell's answer is gone before this one rings.
      if (!WaitFor([&] { return (ReadOp(kUsbSts) & kStsAsyncAdvance) == 0; })) return failure();
      // The bit stands for a few micro-frames only: the interrupt routine's
      // note of it counts as well (another thread's waits move time too).
      statusAtInterrupts_.fetch_and(~kStsAsyncAdvance);
      // Rung after the old note was cleared, so any note found from here on belongs to this
      // doorbell.
      WriteOp(kUsbCmd, ReadOp(kUsbCmd) | kCmdDoorbell);
      if (!WaitFor([&] { return ((ReadOp(kUsbSts) | statusAtInterrupts_.load()) & kStsAsyncAdvance) != 0; })) {
        return failure();
      }
      break;
    case Release::kAsyncOff:
      if (IOReturn result = ResumeAsync(); result != kIOReturnSuccess) return result;
      break;
    case Release::kHalt:
      if (IOReturn result = CommandAndWait(kCmdRun, 0, kStsHalted, 0); result != kIOReturnSuccess) return result;
      break;
    case Release::kPeriodicRemoval: {
      // Past two frame boundaries the controller holds nothing of it.
      const uint32_t frame = ReadOp(kFrIndex) / 8;
      if (!WaitFor([&] { return ((ReadOp(kFrIndex) / 8 - frame) & 0x7FF) >= 2; })) return failure();
      break;
    }
  }
  // The controller holds nothing of the pipe any more: the waiting transfer
  // takes its qTDs back.
  pipe->aborted.store(true);
  // Wakes the transfer sleeping in Idle, so RunQueue sees the pipe's flag promptly.
  OnInterrupt();
  return kIOReturnSuccess;
}

// Returns the pipe's descriptor page followed by its data buffer, or nothing when the pipe was
// never made. Each word is read whole, but the copy is not a picture of a single instant while the
// controller is running.
std::vector<uint8_t> GuestEhciHost::PipeMemory(uint8_t address, uint8_t endpointAddress, bool interrupt) {
  std::lock_guard<std::mutex> lock(pipesMutex_);
  auto found = pipes_.find(PipeKey(address, endpointAddress, interrupt));
  if (found == pipes_.end()) return {};
  const Pipe& pipe = *found->second;
  std::vector<uint8_t> bytes;
  // Word by word, as the controller's threads write them.
  auto copy = [&](const uint8_t* from, uint32_t length) {
    const auto* words = reinterpret_cast<const uint32_t*>(from);
    for (uint32_t i = 0; i < length / 4; ++i) {
      const uint32_t word = Load(&words[i]);
      const auto* at = reinterpret_cast<const uint8_t*>(&word);
      bytes.insert(bytes.end(), at, at + 4);
    }
  };
  copy(reinterpret_cast<const uint8_t*>(pipe.qh), 4096);
  if (pipe.dataHost != nullptr) copy(pipe.dataHost, pipe.dataCapacity);
  return bytes;
}

IOReturn GuestEhciHost::Control(uint8_t address, const SetupPacket& setup, void* data, uint32_t* actual) {
  if (actual) *actual = 0;
  Pipe* pipe = GetPipe(address, 0, true, 64);
  if (!pipe) return kIOReturnNoMemory;
  const uint32_t length = setup.wLength;
  const bool in = (setup.bmRequestType & 0x80) != 0;
  // Rounded up: no data needs no qTD, and one byte more than kTdMaxBytes needs two. The setup and
  // status stages take two further qTDs, which the check below counts in.
  const unsigned dataTds = (length + kTdMaxBytes - 1) / kTdMaxBytes;
  if (dataTds + 2 > Pipe::kTds) return kIOReturnBadArgument;
  // The setup packet has the first page to itself and the data starts at 4096, on a page boundary.
  if (!EnsureData(pipe, 4096 + length)) return kIOReturnNoMemory;
  std::memcpy(pipe->dataHost, &setup, sizeof(setup));
  if (!in && length) std::memcpy(pipe->dataHost + 4096, data, length);

  unsigned count = 0;
  auto add = [&](uint32_t pid, uint32_t bytes, uint32_t physical, bool toggle, bool last) {
    TransferDescriptor* td = &pipe->tds[count];
    Store(&td->next, last ? kLinkTerminate : pipe->TdPhysical(count + 1));
    Store(&td->altNext, pipe->stopPhysical);
    SetBuffers(td, physical);
    // The token goes in last, because it marks the qTD active and the other fields must be in
    // place by then.
    Store(&td->token, Token(pid, bytes, toggle, last));
    ++count;
  };
  add(kPidSetup, 8, pipe->dataPhysical, false, false);
  for (unsigned i = 0; i < dataTds; ++i) {
    const uint32_t bytes = std::min(kTdMaxBytes, length - i * kTdMaxBytes);
    add(in ? kPidIn : kPidOut, bytes, pipe->dataPhysical + 4096 + i * kTdMaxBytes, true, false);
  }
  // The status stage runs against the data: OUT after an IN with data, IN after an OUT or when
  // there was no data. It uses toggle 1.
  add(in && length ? kPidOut : kPidIn, 0, pipe->dataPhysical, true, true);
  Fence();

  std::vector<uint32_t> moved(count);
  const IOReturn result = RunQueue(pipe, count, moved.data());
  uint32_t total = 0;
  // Leaves out the first and the last qTD, setup and status, so only bytes of the data stage
  // count.
  for (unsigned i = 1; i + 1 < count; ++i) total += moved[i];
  if (in && total) std::memcpy(data, pipe->dataHost + 4096, total);
  if (actual) *actual = total;
  return result;
}

IOReturn GuestEhciHost::Bulk(uint8_t address, uint8_t endpointAddress, void* data, uint32_t length, uint32_t* actual,
                             uint16_t maxPacket) {
  if (actual) *actual = 0;
  const bool in = (endpointAddress & 0x80) != 0;
  auto* bytes = static_cast<uint8_t*>(data);
  constexpr uint32_t kPerQueue = Pipe::kTds * kTdMaxBytes;
  uint32_t done = 0;
  // The body runs at least once, so a length of 0 still sends one zero-length transfer; the loop
  // that fills tds adds a single qTD of 0 bytes for it.
  do {
    const uint32_t chunk = std::min(kPerQueue, length - done);
    std::vector<uint32_t> tds;
    for (uint32_t at = 0; at < chunk || tds.empty(); at += kTdMaxBytes) tds.push_back(std::min(kTdMaxBytes, chunk - at));
    uint32_t moved = 0;
    const IOReturn result = BulkQueue(address, endpointAddress, bytes + done, tds, &moved, maxPacket);
    // Added up and reported before the result is checked, so the caller learns what moved ahead of
    // an error.
    done += moved;
    if (actual) *actual = done;
    if (result != kIOReturnSuccess) return result;
    // A short IN means the device has no more for this transfer, and asking for the next chunk
    // would start a new one.
    if (in && moved < chunk) break;  // short
  } while (done < length);
  return kIOReturnSuccess;
}

IOReturn GuestEhciHost::BulkQueue(uint8_t address, uint8_t endpointAddress, void* data,
                                  const std::vector<uint32_t>& tdBytes, uint32_t* actual, uint16_t maxPacket) {
  if (actual) *actual = 0;
  if (tdBytes.empty() || tdBytes.size() > Pipe::kTds) return kIOReturnBadArgument;
  // The two directions of one endpoint number are two pipes.
  Pipe* pipe = GetPipe(address, endpointAddress, false, maxPacket);
  if (!pipe) return kIOReturnNoMemory;
  return RunTds(pipe, (endpointAddress & 0x80) != 0, data, tdBytes, actual);
}

IOReturn GuestEhciHost::Interrupt(uint8_t address, uint8_t endpointAddress, void* data, uint32_t length,
                                  uint32_t* actual, unsigned interval) {
  if (actual) *actual = 0;
  // LinkPeriodic depends on powers of two no longer than the 1024-entry frame list. 8 & 7 is 0 and
  // passes, 6 & 5 is 4 and is refused.
  if (length > kTdMaxBytes || interval == 0 || (interval & (interval - 1)) != 0 || interval > 1024) {
    return kIOReturnBadArgument;
  }
  Pipe* pipe = GetPipe(address, endpointAddress, false, 64, interval);
  if (!pipe) return kIOReturnNoMemory;
  return RunTds(pipe, (endpointAddress & 0x80) != 0, data, {length}, actual);
}

IOReturn GuestEhciHost::RunTds(Pipe* pipe, bool in, void* data, const std::vector<uint32_t>& tdBytes,
                               uint32_t* actual) {
  std::vector<uint32_t> offsets;  // of each qTD's buffer in the pipe's data
  uint32_t space = 0;
  for (uint32_t bytes : tdBytes) {
    if (bytes > kTdMaxBytes) return kIOReturnBadArgument;
    offsets.push_back(space);
    // Each qTD's buffer starts on a fresh page, and even an empty one gets its own. Nothing has
    // been handed to the controller yet, so an oversized entry is refused without side effects.
    space += static_cast<uint32_t>(round_page(std::max<uint32_t>(bytes, 1)));
  }
  if (!EnsureData(pipe, space)) return kIOReturnNoMemory;
  auto* source = static_cast<uint8_t*>(data);
  const unsigned count = static_cast<unsigned>(tdBytes.size());
  uint32_t at = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (!in && tdBytes[i]) std::memcpy(pipe->dataHost + offsets[i], source + at, tdBytes[i]);
    at += tdBytes[i];
    TransferDescriptor* td = &pipe->tds[i];
    Store(&td->next, i + 1 == count ? kLinkTerminate : pipe->TdPhysical(i + 1));
    Store(&td->altNext, pipe->stopPhysical);
    SetBuffers(td, pipe->dataPhysical + offsets[i]);
    // The toggle passed here is false because these pipes take it from the queue head, not from
    // the qTD.
    Store(&td->token, Token(in ? kPidIn : kPidOut, tdBytes[i], false, i + 1 == count));
  }
  Fence();
  std::vector<uint32_t> moved(count);
  const IOReturn result = RunQueue(pipe, count, moved.data());
  uint32_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    // The page-spaced buffers are packed together in the caller's memory. The loop ends after the
    // first qTD that moved less than asked, since nothing after it belongs to the transfer.
    if (in && moved[i]) std::memcpy(source + total, pipe->dataHost + offsets[i], moved[i]);
    total += moved[i];
    if (moved[i] < tdBytes[i]) break;
  }
  if (actual) *actual = total;
  return result;
}

// Brings a newly connected device up to its configured state. Each step depends on the one before,
// the first failure is returned at once, and out is written only when everything has succeeded.
IOReturn GuestEhciHost::Enumerate(unsigned port, uint8_t address, Enumerated* out) {
  if (IOReturn result = WaitForConnect(port); result != kIOReturnSuccess) return result;
  if (IOReturn result = ResetPort(port); result != kIOReturnSuccess) return result;
  Enumerated found;
  uint8_t descriptor[18] = {};
  uint32_t actual = 0;
  // Address 0 reaches the device because it was just reset and has no address yet. The first 8
  // bytes are read alone, then all 18.
  IOReturn result = Control(0, {0x80, kGetDescriptor, kDeviceDescriptor, 0, 8}, descriptor, &actual);
  if (result != kIOReturnSuccess) return result;
  if (actual < 8) return kGuestUnderrun;
  result = Control(0, {0x80, kGetDescriptor, kDeviceDescriptor, 0, 18}, descriptor, &actual);
  if (result != kIOReturnSuccess) return result;
  if (actual < 18) return kGuestUnderrun;
  found.device.assign(descriptor, descriptor + 18);
  result = Control(0, {0x00, kSetAddress, address, 0, 0}, nullptr);
  if (result != kIOReturnSuccess) return result;
  found.address = address;

  uint8_t header[9] = {};
  result = Control(address, {0x80, kGetDescriptor, kConfigurationDescriptor, 0, 9}, header, &actual);
  if (result != kIOReturnSuccess) return result;
  if (actual < 9) return kGuestUnderrun;
  // Low byte first: 39 and 0 give 39. The second read asks for that total.
  const uint16_t total = static_cast<uint16_t>(header[2] | header[3] << 8);
  found.configuration.resize(total);
  result = Control(address, {0x80, kGetDescriptor, kConfigurationDescriptor, 0, total}, found.configuration.data(),
                   &actual);
  if (result != kIOReturnSuccess) return result;
  // Cut to what really arrived. The check that follows must come before byte 5 is read, as the
  // vector may be shorter than a configuration header.
  found.configuration.resize(actual);
  if (actual < 9) return kGuestUnderrun;
  found.configurationValue = found.configuration[5];
  result = Control(address, {0x00, kSetConfiguration, found.configurationValue, 0, 0}, nullptr);
  if (result != kIOReturnSuccess) return result;
  if (out) *out = std::move(found);
  return kIOReturnSuccess;
}

}  // namespace nxtestbed::ehci
