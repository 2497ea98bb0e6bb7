// The schedule walker of the virtual EHCI controller against whatever a
// guest driver may leave in its registers and memory. The input gives the
// registers, the ports' addresses and an image of guest memory; every
// request the walker sends is then answered (or left waiting, or answered
// with a context nobody asked for) as the input's script says, over a few
// passes. Input layout:
//   0   u32 x 6  USBCMD, USBSTS, USBINTR, FRINDEX, PERIODICLISTBASE, ASYNCLISTADDR
//   24  u8 x 8   ports 0..7: bit 7 occupied, bits 6..0 USB address
//   32  u16      n: bytes of guest memory that follow (at bus kBase; the rest is zeros)
//   34  n bytes  guest memory image
//   ..           script: per request, u8 action (low 3 bits: success, time-out,
//                stall, overrun, other error, left waiting, stray context,
//                detach; bit 3: the next request is refused), u16 length,
//                then that many bytes of IN data
// Findings: a walk whose delegate calls pass a bound derived from the
// walker's own step bounds (a walk that does not end); a walk that reads
// more qTDs than its pass budget and the requests it handed over account
// for (a walk that holds the controller for long); a guest access
// outside guest memory (ToVirtual answers null there, and ASan catches any
// byte beyond); a request longer than the data buffer; a completion that
// writes guest memory outside the queue head, the qTDs the request was
// built from, or the bytes those qTDs give as their buffers; a completion
// that hands a request to the daemon itself (the daemon's call must never
// wait on the requests queue); and a timed-out transfer that the next walk
// does not send again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kext/nuvhci/EHCI.h"
#include "kext/nuvhci/NuvolinkTransfers.h"

namespace {

using namespace nuvolink::ehci;
using nuvolink::IOUSBDevRequest;
using nuvolink::NuvolinkTransfers;

constexpr uint32_t kBase = 0x10000;         // bus address of guest memory
constexpr uint32_t kMemoryBytes = 0x8000;   // eight pages
constexpr unsigned kPorts = 8;
constexpr unsigned kPasses = 4;
constexpr size_t kHeaderBytes = 34;
constexpr uint64_t kDeviceBase = 0x100;     // device id of port n: kDeviceBase + n
// Delegate calls one step of a walk may make at most: collecting a control
// transfer reads each qTD it visits and the registers, and handing over a
// request reads every page of up to 52 qTDs and completes them.
constexpr uint64_t kCallsPerStep = 2 * NuvolinkTransfers::kMaxQueueHeadQtds + 16 * (NuvolinkTransfers::kMaxQtds + 2);
constexpr uint64_t kMaxCallsPerWalk = 2ull * NuvolinkTransfers::kMaxWalkSteps * kCallsPerStep;  // both schedules
// qTD-sized reads a walk may make: a few for every qTD visit its pass
// budget allows (fetch, overlay, collection, the gathering and completion
// of what it collected), and for each request handed over (or SET_ADDRESS
// answered) its qTDs, their pages and their completion once more.
constexpr uint64_t kQtdReadsPerVisit = 12;
constexpr uint64_t kQtdReadsPerRequest = 8 * (NuvolinkTransfers::kMaxQtds + 2);

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  bool Done() const { return at_ >= size_; }
  // Up to `length` bytes of the script (fewer when it runs out).
  std::vector<uint8_t> Bytes(uint32_t length) {
    const size_t take = std::min<size_t>(length, size_ - at_);
    std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + take);
    at_ += take;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Sent {
  uint64_t context;
  uint32_t length;
};

class Guest : public NuvolinkTransfers::Delegate {
 public:
  Guest() : memory_(static_cast<uint8_t*>(std::calloc(kMemoryBytes, 1))) {}
  ~Guest() override { std::free(memory_); }
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  OpRegs regs{};
  uint32_t ports[kPorts] = {};  // bit 7 occupied, bits 6..0 address
  std::vector<Sent> sent;
  bool refuseNext = false;

  uint8_t* Memory() { return memory_; }
  void StartWalk() {
    calls_ = 0;
    qtdReads_ = 0;
    handOvers_ = 0;
    walking_ = true;
  }
  void EndWalk() { walking_ = false; }
  // Back to a fresh guest for the next input.
  void Clear() {
    regs = OpRegs{};
    std::memset(ports, 0, sizeof(ports));
    sent.clear();
    refuseNext = false;
    std::memset(memory_, 0, kMemoryBytes);
  }

  OpRegs* GuestRegisters() override {
    Count();
    return &regs;
  }
  void* ToVirtual(uint64_t busAddress, uint32_t length) override {
    Count();
    // The reads of the request being assembled come before its hand-over.
    if (walking_ && length == sizeof(QTD) &&
        ++qtdReads_ > kQtdReadsPerVisit * NuvolinkTransfers::kMaxPassQtds + kQtdReadsPerRequest * (handOvers_ + 1)) {
      std::abort();  // a walk that holds the controller for long
    }
    if (busAddress < kBase || length > kMemoryBytes || busAddress - kBase > kMemoryBytes - length) return nullptr;
    return memory_ + (busAddress - kBase);
  }
  void StatusBitsSet(uint32_t bits) override {
    Count();
    regs.usbSts |= bits;
  }
  void StatusBitsClear(uint32_t bits) override {
    Count();
    regs.usbSts &= ~bits;
  }
  void RaiseInterrupt(uint32_t) override { Count(); }
  bool FindPortByAddress(uint32_t address, NuvolinkTransfers::PortDevice* device) override {
    Count();
    for (unsigned i = 0; i < kPorts; ++i) {
      if ((ports[i] & 0x80) != 0 && (ports[i] & 0x7F) == address) {
        *device = {i, kDeviceBase + i, 2};
        return true;
      }
    }
    return false;
  }
  void SetPortAddress(unsigned port, uint32_t address) override {
    Count();
    ++handOvers_;
    if (port >= kPorts || address > 0x7F) std::abort();
    ports[port] = 0x80 | address;
  }
  bool SendCtrlRequest(uint64_t context, uint64_t deviceId, uint8_t, uint8_t, const IOUSBDevRequest* setup,
                       uint32_t length, const void* data) override {
    Count();
    if (setup == nullptr) std::abort();
    return Take(context, deviceId, length, data);
  }
  bool SendBulkRequest(uint64_t context, uint64_t deviceId, uint8_t, uint8_t, uint32_t length,
                       const void* data) override {
    Count();
    return Take(context, deviceId, length, data);
  }
  bool SendCancelRequest(uint64_t, uint64_t, uint8_t, uint8_t) override {
    Count();
    return true;
  }
  bool SendResetPort(uint64_t, uint64_t) override {
    Count();
    return true;
  }
  void Log(int, const char*, const char* message) override {
    Count();
    if (message == nullptr || std::strlen(message) > 1024) std::abort();
  }

 private:
  void Count() {
    if (++calls_ > kMaxCallsPerWalk) std::abort();  // a walk that does not end
  }
  bool Take(uint64_t context, uint64_t deviceId, uint32_t length, const void* data) {
    ++handOvers_;
    if (deviceId < kDeviceBase || deviceId >= kDeviceBase + kPorts) std::abort();
    if (length > NuvolinkTransfers::kDataBufferBytes) std::abort();
    if (data != nullptr) {
      // The OUT data must be readable in full.
      volatile uint8_t sum = 0;
      const auto* bytes = static_cast<const uint8_t*>(data);
      for (uint32_t i = 0; i < length; i += 512) sum = static_cast<uint8_t>(sum + bytes[i]);
      if (length != 0) sum = static_cast<uint8_t>(sum + bytes[length - 1]);
    }
    if (refuseNext) {
      refuseNext = false;
      return false;
    }
    sent.push_back({context, length});
    return true;
  }

  uint8_t* memory_;
  uint64_t calls_ = 0;
  uint64_t qtdReads_ = 0;
  uint64_t handOvers_ = 0;
  bool walking_ = false;
};

uint32_t Load32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// The guest bytes a completion of the slot may write: its queue head, its
// qTDs, and the buffer bytes each qTD gives (from its current page and
// offset, its total bytes).
std::vector<bool> Writable(Guest& guest, const NuvolinkTransfers::Slot& slot) {
  std::vector<bool> allowed(kMemoryBytes, false);
  auto allow = [&](uint64_t bus, uint32_t length) {
    for (uint64_t at = bus; at < bus + length; ++at) {
      if (at >= kBase && at < kBase + kMemoryBytes) allowed[at - kBase] = true;
    }
  };
  allow(slot.qh, sizeof(QH));
  std::vector<uint32_t> qtds;
  if (slot.kind == NuvolinkTransfers::kControl) {
    if (slot.hasSetup) qtds.push_back(slot.setupQtd);
    if (slot.hasStatus) qtds.push_back(slot.statusQtd);
  }
  for (uint32_t i = 0; i < std::min(slot.count, NuvolinkTransfers::kMaxQtds); ++i) qtds.push_back(slot.qtds[i].address);
  for (uint32_t address : qtds) {
    allow(address, sizeof(QTD));
    const auto* qtd = static_cast<const QTD*>(guest.ToVirtual(address, sizeof(QTD)));
    if (qtd == nullptr) continue;
    const uint32_t total = TokenBytes(qtd->token);
    uint32_t page = TokenCPage(qtd->token);
    uint32_t offset = qtd->buffer[0] & kBufferOffsetMask;
    for (uint32_t done = 0; done < total && page < kBufferPointers; ++page, offset = 0) {
      const uint32_t chunk = std::min(total - done, kPageBytes - offset);
      allow(static_cast<uint64_t>(qtd->buffer[page] & kBufferPageMask) + offset, chunk);
      done += chunk;
    }
  }
  return allowed;
}

uint32_t StatusOf(uint8_t action) {
  switch (action & 7) {
    case 0:
      return NuvolinkTransfers::kStatusSuccess;
    case 1:
      return NuvolinkTransfers::kStatusTimeout;
    case 2:
      return NuvolinkTransfers::kStatusStall;
    case 3:
      return NuvolinkTransfers::kStatusOverrun;
    default:
      return 0xE00002C0;
  }
}

// Answers the requests sent so far; those left waiting stay in `waiting`,
// and the slots that are to be sent again go into `resends`.
void Answer(NuvolinkTransfers& transfers, Guest& guest, Script& script, std::vector<Sent>& waiting,
            std::vector<uint32_t>& resends) {
  std::vector<Sent> requests = std::move(waiting);
  requests.insert(requests.end(), guest.sent.begin(), guest.sent.end());
  guest.sent.clear();
  waiting.clear();
  for (const Sent& request : requests) {
    const uint8_t action = script.Byte();
    guest.refuseNext = (action & 8) != 0;
    const uint32_t length = script.Word();
    switch (action & 7) {
      case 5:
        waiting.push_back(request);
        continue;
      case 6: {
        // An answer for a context nobody is waiting for writes nothing.
        const uint64_t stray = request.context ^ (uint64_t{length} | 1);
        const NuvolinkTransfers::Slot slot = transfers.GetSlot(static_cast<uint32_t>(stray & 0xFFF));
        if (slot.state == NuvolinkTransfers::kAtDaemon && slot.context == stray) break;
        const std::vector<uint8_t> before(guest.Memory(), guest.Memory() + kMemoryBytes);
        const size_t sentBefore = guest.sent.size();
        transfers.OnTransferComplete(stray, 0, nullptr, 0);
        if (std::memcmp(before.data(), guest.Memory(), kMemoryBytes) != 0) std::abort();
        if (guest.sent.size() != sentBefore) std::abort();
        waiting.push_back(request);
        continue;
      }
      case 7: {
        const NuvolinkTransfers::Slot slot = transfers.GetSlot(static_cast<uint32_t>(request.context & 0xFFF));
        transfers.CancelDevice(slot.address, slot.deviceId);
        continue;
      }
      default:
        break;
    }
    const NuvolinkTransfers::Slot slot = transfers.GetSlot(static_cast<uint32_t>(request.context & 0xFFF));
    const bool live = slot.state == NuvolinkTransfers::kAtDaemon && slot.context == request.context;
    const std::vector<bool> allowed = live ? Writable(guest, slot) : std::vector<bool>(kMemoryBytes, false);
    const std::vector<uint8_t> before(guest.Memory(), guest.Memory() + kMemoryBytes);
    std::vector<uint32_t> totals;
    for (uint32_t i = 0; live && i < std::min(slot.count, NuvolinkTransfers::kMaxQtds); ++i) {
      const auto* qtd = static_cast<const QTD*>(guest.ToVirtual(slot.qtds[i].address, sizeof(QTD)));
      totals.push_back(qtd != nullptr ? TokenBytes(qtd->token) : 0);
    }
    const std::vector<uint8_t> data = script.Bytes(length);
    const size_t sentBefore = guest.sent.size();
    transfers.OnTransferComplete(request.context, StatusOf(action), data.empty() ? nullptr : data.data(),
                                 static_cast<uint32_t>(data.size()));
    if (guest.sent.size() != sentBefore) std::abort();  // sent from within the daemon's call
    for (uint32_t at = 0; at < kMemoryBytes; ++at) {
      if (!allowed[at] && guest.Memory()[at] != before[at]) std::abort();  // written outside the transfer
    }
    // What a qTD has left never grows.
    for (uint32_t i = 0; i < totals.size(); ++i) {
      const auto* qtd = static_cast<const QTD*>(guest.ToVirtual(slot.qtds[i].address, sizeof(QTD)));
      if (qtd != nullptr && TokenBytes(qtd->token) > totals[i]) std::abort();
    }
    if (slot.state != NuvolinkTransfers::kResend &&
        transfers.GetSlot(static_cast<uint32_t>(request.context & 0xFFF)).state == NuvolinkTransfers::kResend) {
      // Retried: only a time-out of a live transfer leaves it to be sent again.
      if (!live || StatusOf(action) != NuvolinkTransfers::kStatusTimeout) std::abort();
      resends.push_back(static_cast<uint32_t>(request.context & 0xFFF));
    }
  }
}

// After a walk every transfer that was to be sent again is at the daemon
// again (or completed, or cleared by a detach): none is left waiting.
void CheckResent(NuvolinkTransfers& transfers, std::vector<uint32_t>& resends) {
  for (uint32_t index : resends) {
    if (transfers.GetSlot(index).state == NuvolinkTransfers::kResend) std::abort();
  }
  resends.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  // One guest and one walker for every input (the walker's slots and data
  // buffer are megabytes): a controller reset empties the walker.
  static Guest* const guest = new Guest;
  static NuvolinkTransfers* const transfers = new NuvolinkTransfers(guest);
  guest->Clear();
  transfers->Reset();
  guest->regs.usbCmd = Load32(data);
  guest->regs.usbSts = Load32(data + 4);
  guest->regs.usbIntr = Load32(data + 8);
  guest->regs.frIndex = Load32(data + 12);
  guest->regs.periodicListBase = Load32(data + 16);
  guest->regs.asyncListAddr = Load32(data + 20);
  for (unsigned i = 0; i < kPorts; ++i) guest->ports[i] = data[24 + i];
  const size_t image = std::min<size_t>({static_cast<size_t>(data[32] | data[33] << 8), size - kHeaderBytes,
                                         kMemoryBytes});
  std::memcpy(guest->Memory(), data + kHeaderBytes, image);
  Script script(data + kHeaderBytes + image, size - kHeaderBytes - image);

  std::vector<Sent> waiting;
  std::vector<uint32_t> resends;
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    guest->StartWalk();
    transfers->Walk(false, false, false);
    guest->EndWalk();
    CheckResent(*transfers, resends);
    Answer(*transfers, *guest, script, waiting, resends);
    guest->regs.frIndex += 8;
  }
  return 0;
}
