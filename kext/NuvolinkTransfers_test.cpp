// The schedule walker against a guest's schedules in simulated physical
// memory: a scripted guest builds queue heads, qTDs, iTDs and the frame
// list, a recording daemon side takes the requests, and the tests answer
// them and read back what the guest would see.
#include "kext/nuvhci/NuvolinkTransfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kext/nuvhci/EHCI.h"
#include "platform/kernel/IOMemoryDescriptor.h"

namespace nuvolink {
namespace {

using namespace ehci;
using nxkernel::PhysicalMemory;

constexpr uint64_t kDevice = 0x1A2B3C;
constexpr uint32_t kArenaBytes = 4u << 20;

// What the walker hands the daemon.
struct Request {
  enum Kind { kCtrl, kBulk, kCancel, kReset } kind = kCtrl;
  uint64_t context = 0;
  uint64_t deviceId = 0;
  uint8_t endpoint = 0;
  uint8_t direction = 0;
  uint32_t length = 0;
  bool hasData = false;
  std::vector<uint8_t> data;
  IOUSBDevRequest setup{};
};

struct TestPort {
  bool occupied = false;
  uint32_t address = 0;
  uint64_t deviceId = 0;
  uint32_t speed = 0;
};

// The controller's side as the walker sees it: a register block, the ports,
// the pending interrupt bits and the daemon's requests queue.
class FakeController : public NuvolinkTransfers::Delegate {
 public:
  OpRegs regs{};
  uint32_t pending = 0;
  std::vector<TestPort> ports = std::vector<TestPort>(15);
  std::vector<Request> requests;
  std::vector<std::string> logs;
  bool accept = true;
  bool registers = true;
  // qTD-sized reads of guest memory; past `qtdReadLimit` (0: none) they
  // fail, so that a walk that reads on and on ends soon.
  uint64_t qtdReads = 0;
  uint64_t qtdReadLimit = 0;

  OpRegs* GuestRegisters() override { return registers ? &regs : nullptr; }
  void* ToVirtual(uint64_t busAddress, uint32_t length) override {
    if (length == sizeof(QTD) && ++qtdReads > qtdReadLimit && qtdReadLimit != 0) return nullptr;
    return PhysicalMemory::ToHost(busAddress, length);
  }
  void StatusBitsSet(uint32_t bits) override { regs.usbSts |= bits; }
  void StatusBitsClear(uint32_t bits) override { regs.usbSts &= ~bits; }
  void RaiseInterrupt(uint32_t bit) override {
    if ((regs.usbIntr & bit) != 0) pending |= bit;
  }
  bool FindPortByAddress(uint32_t address, NuvolinkTransfers::PortDevice* device) override {
    for (unsigned i = 0; i < ports.size(); ++i) {
      if (ports[i].occupied && ports[i].address == address) {
        *device = {i, ports[i].deviceId, ports[i].speed};
        return true;
      }
    }
    return false;
  }
  void SetPortAddress(unsigned port, uint32_t address) override { ports.at(port).address = address; }
  bool SendCtrlRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                       const IOUSBDevRequest* setup, uint32_t length, const void* data) override {
    Request request = Make(Request::kCtrl, context, deviceId, endpoint, direction, length, data);
    request.setup = *setup;
    requests.push_back(request);
    return accept;
  }
  bool SendBulkRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction, uint32_t length,
                       const void* data) override {
    requests.push_back(Make(Request::kBulk, context, deviceId, endpoint, direction, length, data));
    return accept;
  }
  bool SendCancelRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction) override {
    requests.push_back(Make(Request::kCancel, context, deviceId, endpoint, direction, 0, nullptr));
    return accept;
  }
  bool SendResetPort(uint64_t context, uint64_t deviceId) override {
    requests.push_back(Make(Request::kReset, context, deviceId, 0, 0, 0, nullptr));
    return accept;
  }
  void Log(int /*level*/, const char* function, const char* message) override {
    logs.push_back(std::string(function) + ": " + message);
  }

  bool Logged(const std::string& text) const {
    for (const std::string& line : logs) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static Request Make(Request::Kind kind, uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                      uint32_t length, const void* data) {
    Request request;
    request.kind = kind;
    request.context = context;
    request.deviceId = deviceId;
    request.endpoint = endpoint;
    request.direction = direction;
    request.length = length;
    request.hasData = data != nullptr;
    if (data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      request.data.assign(bytes, bytes + length);
    }
    return request;
  }
};

class TransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kArenaBytes));
    ASSERT_NE(arena_, nullptr);
    std::memset(arena_, 0, kArenaBytes);
    base_ = PhysicalMemory::Register(arena_, kArenaBytes);
    ASSERT_NE(base_, 0u);
    next_ = base_;
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.regs.usbCmd = kCmdResetValue | kCmdRunStop | kCmdAsyncEnable;
    controller_.regs.usbIntr = kStsUsbInt | kStsUsbErrInt;
    controller_.ports[0] = {true, 0, kDevice, 3};
  }

  void TearDown() override {
    transfers_.reset();
    if (base_ != 0) PhysicalMemory::Unregister(base_);
    std::free(arena_);
  }

  // Guest memory: a bump allocator over the arena, in bus addresses.
  uint32_t Alloc(uint32_t bytes, uint32_t alignment = 32) {
    next_ = (next_ + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
    const uint64_t address = next_;
    next_ += bytes;
    EXPECT_LE(next_, base_ + kArenaBytes);
    return static_cast<uint32_t>(address);
  }
  template <class T>
  T* At(uint32_t address) {
    return reinterpret_cast<T*>(arena_ + (address - base_));
  }
  uint8_t* Bytes(uint32_t address) { return At<uint8_t>(address); }

  // A queue head of `address`/`endpoint`, its overlay pointing at nothing.
  uint32_t MakeQH(uint32_t address, uint32_t endpoint, uint32_t sMask = 0, uint32_t mult = 1, bool head = false) {
    const uint32_t at = Alloc(64);
    QH* qh = At<QH>(at);
    qh->link = MakeLink(at, kTypeQH);  // a ring of one
    qh->endpointChar = address | (endpoint << kQhEndpointShift) | (kQhSpeedHigh << kQhSpeedShift) |
                       (512u << kQhMaxPacketShift) | (head ? kQhHead : 0) | (endpoint == 0 ? kQhDataToggleControl : 0);
    qh->endpointCaps = (mult << kQhMultShift) | sMask;
    qh->current = 0;
    qh->overlay.next = kLinkTerminate;
    qh->overlay.altNext = kLinkTerminate;
    return at;
  }

  // A qTD over a fresh buffer of `bytes` (at `offset` into its first page).
  uint32_t MakeQTD(Pid pid, uint32_t bytes, bool ioc = false, uint32_t offset = 0, uint32_t* buffer = nullptr) {
    const uint32_t at = Alloc(sizeof(QTD));
    const uint32_t data = Alloc(std::max<uint32_t>(bytes + offset, 1), 4096) + offset;
    QTD* qtd = At<QTD>(at);
    qtd->next = kLinkTerminate;
    qtd->altNext = kLinkTerminate;
    qtd->token = MakeToken(pid, bytes, 3, ioc);
    qtd->buffer[0] = data;
    for (unsigned i = 1; i < kBufferPointers; ++i) qtd->buffer[i] = (data & kBufferPageMask) + i * kPageBytes;
    if (buffer != nullptr) *buffer = data;
    return at;
  }

  // Links qTDs in order and queues them on the QH.
  void Queue(uint32_t qh, const std::vector<uint32_t>& qtds) {
    for (size_t i = 0; i + 1 < qtds.size(); ++i) At<QTD>(qtds[i])->next = qtds[i + 1];
    At<QH>(qh)->overlay.next = qtds.front();
  }

  // Makes `qhs` the asynchronous ring (the first is the head).
  void AsyncRing(const std::vector<uint32_t>& qhs) {
    At<QH>(qhs.front())->endpointChar |= kQhHead;
    for (size_t i = 0; i < qhs.size(); ++i) At<QH>(qhs[i])->link = MakeLink(qhs[(i + 1) % qhs.size()], kTypeQH);
    controller_.regs.asyncListAddr = qhs.front();
  }

  static constexpr uint32_t kNoAltNext = UINT32_MAX;  // `back` of data stages whose alternate next terminates

  // A GET_DESCRIPTOR (device) SETUP qTD followed by `count` IN data stages of
  // 64 bytes (no status stage), each one's alternate next `back` qTDs before
  // it; the last leads back to the first data stage when `ring`. Returns the
  // SETUP qTD.
  uint32_t DataStages(uint32_t count, uint32_t back, bool ring) {
    const IOUSBDevRequest getDevice{0x80, 6, 0x0100, 0, 18};
    uint32_t buffer = 0;
    const uint32_t setup = MakeQTD(kPidSetup, 8, false, 0, &buffer);
    std::memcpy(Bytes(buffer), &getDevice, sizeof(getDevice));
    const uint32_t page = Alloc(kPageBytes, kPageBytes);
    std::vector<uint32_t> stages(count);
    for (uint32_t& stage : stages) stage = Alloc(sizeof(QTD));
    for (uint32_t i = 0; i < count; ++i) {
      QTD* qtd = At<QTD>(stages[i]);
      qtd->next = i + 1 < count ? stages[i + 1] : (ring ? stages[0] : kLinkTerminate);
      qtd->altNext = i >= back ? stages[i - back] : kLinkTerminate;
      qtd->token = MakeToken(kPidIn, 64, 3);
      for (unsigned p = 0; p < kBufferPointers; ++p) qtd->buffer[p] = page;
    }
    At<QTD>(setup)->next = stages.front();
    return setup;
  }

  // Makes the asynchronous ring `queues` queue heads that each lead on to the
  // qTD `first`, in front of a queue head with one bulk OUT qTD (endpoint 1).
  // Returns the ring's queue heads, the bulk one last.
  std::vector<uint32_t> RingInFrontOfBulk(unsigned queues, uint32_t first) {
    std::vector<uint32_t> ring;
    for (unsigned i = 0; i < queues; ++i) {
      ring.push_back(MakeQH(0, 0));
      At<QH>(ring.back())->overlay.next = first;
    }
    const uint32_t behind = MakeQH(0, 1);
    Queue(behind, {MakeQTD(kPidOut, 64)});
    ring.push_back(behind);
    AsyncRing(ring);
    return ring;
  }

  // A frame list whose every entry is `link`.
  void PeriodicList(uint32_t link) {
    const uint32_t list = Alloc(4096, 4096);
    for (uint32_t i = 0; i < kFrameListEntries; ++i) At<uint32_t>(list)[i] = link;
    controller_.regs.periodicListBase = list;
    controller_.regs.usbCmd |= kCmdPeriodicEnable;
  }

  void Walk() { transfers_->Walk(false, false, false); }

  // Runs one walk on a thread of its own and answers whether it ended
  // within the bound (which only a walk that never ends reaches); if not,
  // `unblock` changes the guest's lists so that it can end.
  bool WalkEnds(const std::function<void()>& unblock) {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread walker([&] {
      Walk();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      changed.notify_all();
    });
    bool ended = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ended = changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    }
    if (!ended) unblock();
    walker.join();
    return ended;
  }

  uint32_t Token(uint32_t qtd) { return At<QTD>(qtd)->token; }
  uint32_t Overlay(uint32_t qh) { return At<QH>(qh)->overlay.token; }

  uint32_t Respond(const Request& request, uint32_t status, const std::vector<uint8_t>& data = {}) {
    return transfers_->OnTransferComplete(request.context, status, data.empty() ? nullptr : data.data(),
                                          static_cast<uint32_t>(data.size()));
  }

  // A control transfer SETUP / data / status on `qh`; answers the qTDs.
  struct Control {
    uint32_t setup, data, status, dataBuffer;
  };
  Control QueueControl(uint32_t qh, const IOUSBDevRequest& request, Pid dataPid, uint32_t dataBytes) {
    Control control{};
    uint32_t setupBuffer = 0;
    control.setup = MakeQTD(kPidSetup, 8, false, 0, &setupBuffer);
    std::memcpy(Bytes(setupBuffer), &request, sizeof(request));
    std::vector<uint32_t> chain{control.setup};
    if (dataBytes != 0) {
      control.data = MakeQTD(dataPid, dataBytes, false, 0, &control.dataBuffer);
      chain.push_back(control.data);
    }
    control.status = MakeQTD(dataPid == kPidIn && dataBytes != 0 ? kPidOut : kPidIn, 0, true);
    chain.push_back(control.status);
    Queue(qh, chain);
    return control;
  }

  uint8_t* arena_ = nullptr;
  uint64_t base_ = 0;
  uint64_t next_ = 0;
  FakeController controller_;
  std::unique_ptr<NuvolinkTransfers> transfers_;
};

// The transfer slot a request names.
uint32_t SlotOf(const Request& request) {
  return static_cast<uint32_t>(request.context & NuvolinkTransfers::kContextSlotMask);
}

std::vector<uint8_t> Pattern(uint32_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return data;
}

// ---- control transfers ----

TEST_F(TransfersTest, ControlInBecomesOneRequestAndAFullAnswerCompletesAllStages) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  const IOUSBDevRequest getDevice{0x80, 6, 0x0100, 0, 18};
  const Control control = QueueControl(qh, getDevice, kPidIn, 18);

  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  const Request& request = controller_.requests[0];
  EXPECT_EQ(request.kind, Request::kCtrl);
  EXPECT_EQ(request.deviceId, kDevice);
  EXPECT_EQ(request.endpoint, 0);
  EXPECT_EQ(request.direction, NUVHCI_DIR_IN);
  EXPECT_EQ(request.length, 0u);
  EXPECT_FALSE(request.hasData);
  EXPECT_EQ(std::memcmp(&request.setup, &getDevice, 8), 0);
  EXPECT_EQ(transfers_->GetSlot(0).state, NuvolinkTransfers::kAtDaemon);

  // A slot at the daemon is passed over.
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);

  const std::vector<uint8_t> descriptor = Pattern(18, 0x12);
  EXPECT_EQ(Respond(request, 0, descriptor), 0u);
  EXPECT_EQ(std::memcmp(Bytes(control.dataBuffer), descriptor.data(), 18), 0);
  for (uint32_t qtd : {control.setup, control.data, control.status}) {
    EXPECT_EQ(Token(qtd) & kTokenActive, 0u);
    EXPECT_EQ(TokenBytes(Token(qtd)), 0u);
    EXPECT_EQ(Token(qtd) & kTokenErrorBits, 0u);
  }
  EXPECT_EQ(controller_.pending, kStsUsbInt);  // IOC on the status stage
  EXPECT_EQ(At<QH>(qh)->current, control.status);
  EXPECT_EQ(transfers_->GetSlot(0).state, NuvolinkTransfers::kIdle);
  // Nothing is left to send.
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);
}

TEST_F(TransfersTest, ShortControlAnswerLeavesTheRemainderAndRaisesUsbInt) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  const Control control = QueueControl(qh, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
  At<QTD>(control.status)->token &= ~kTokenIoc;
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);

  Respond(controller_.requests[0], 0, Pattern(8, 1));
  EXPECT_EQ(TokenBytes(Token(control.data)), 10u);
  EXPECT_EQ(Token(control.data) & kTokenActive, 0u);
  EXPECT_EQ(At<QTD>(control.data)->buffer[0] & kBufferOffsetMask, 8u);
  EXPECT_EQ(Token(control.status) & kTokenActive, 0u);
  EXPECT_EQ(controller_.pending, kStsUsbInt);
  EXPECT_TRUE(controller_.Logged("short packet (10/8)"));

  // Without USBINT enabled the short packet raises nothing.
  controller_.regs.usbIntr = 0;
  controller_.pending = 0;
  const Control again = QueueControl(qh, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
  At<QH>(qh)->overlay.next = again.setup;
  Walk();
  ASSERT_EQ(controller_.requests.size(), 2u);
  Respond(controller_.requests[1], 0, Pattern(8, 1));
  EXPECT_EQ(TokenBytes(Token(again.data)), 10u);
  EXPECT_EQ(controller_.pending, 0u);
}

TEST_F(TransfersTest, ControlOutSendsTheGatheredData) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  const Control control = QueueControl(qh, IOUSBDevRequest{0x21, 9, 0x0200, 0, 6}, kPidOut, 6);
  const std::vector<uint8_t> report = Pattern(6, 9);
  std::memcpy(Bytes(control.dataBuffer), report.data(), report.size());
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(controller_.requests[0].direction, NUVHCI_DIR_OUT);
  EXPECT_EQ(controller_.requests[0].length, 6u);
  EXPECT_EQ(controller_.requests[0].data, report);
  Respond(controller_.requests[0], 0);
  EXPECT_EQ(Token(control.data) & kTokenActive, 0u);
  EXPECT_EQ(TokenBytes(Token(control.data)), 0u);
}

TEST_F(TransfersTest, SetAddressIsAnsweredHereAndMovesTheDevice) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  const Control control = QueueControl(qh, IOUSBDevRequest{0x00, 5, 5, 0, 0}, kPidOut, 0);
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
  EXPECT_EQ(controller_.ports[0].address, 5u);
  EXPECT_EQ(Token(control.setup) & kTokenActive, 0u);
  EXPECT_EQ(Token(control.status) & (kTokenActive | kTokenErrorBits), 0u);
  EXPECT_TRUE(controller_.Logged("SET_ADDRESS(5)"));

  // Address 0 no longer reaches the device; address 5 does.
  QueueControl(qh, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
  const uint32_t qh5 = MakeQH(5, 0);
  AsyncRing({qh, qh5});
  QueueControl(qh5, IOUSBDevRequest{0x80, 6, 0x0200, 0, 9}, kPidIn, 9);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(controller_.requests[0].deviceId, kDevice);
  EXPECT_EQ(SlotOf(controller_.requests[0]), 5u);
}

TEST_F(TransfersTest, ControlWithoutStatusStageWaitsForIt) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  uint32_t setupBuffer = 0;
  const uint32_t setup = MakeQTD(kPidSetup, 8, false, 0, &setupBuffer);
  const IOUSBDevRequest request{0x80, 6, 0x0100, 0, 18};
  std::memcpy(Bytes(setupBuffer), &request, 8);
  const uint32_t data = MakeQTD(kPidIn, 18);
  Queue(qh, {setup, data});
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
  EXPECT_TRUE(controller_.Logged("no status token"));
  EXPECT_EQ(transfers_->GetSlot(0).state, NuvolinkTransfers::kAssembling);

  // The guest adds the status stage: the stages collected so far are kept,
  // none twice.
  const uint32_t status = MakeQTD(kPidOut, 0);
  At<QTD>(data)->next = status;
  At<QH>(qh)->overlay.next = status;
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  const NuvolinkTransfers::Slot slot = transfers_->GetSlot(0);
  EXPECT_EQ(slot.count, 1u);
  EXPECT_EQ(slot.setupQtd, setup);
  EXPECT_EQ(slot.statusQtd, status);
  EXPECT_EQ(controller_.requests[0].direction, NUVHCI_DIR_IN);
}

TEST_F(TransfersTest, ControlWithoutSetupStageIsNotSent) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  Queue(qh, {MakeQTD(kPidIn, 18), MakeQTD(kPidOut, 0)});
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
  EXPECT_TRUE(controller_.Logged("no setup token"));
  EXPECT_EQ(transfers_->GetSlot(0).state, NuvolinkTransfers::kIdle);
}

// ---- the configuration descriptor's intervals ----

TEST_F(TransfersTest, ConfigurationDescriptorGetsInterruptIntervalsOfOne) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  const std::vector<uint8_t> descriptor = {
      9, 2, 39, 0, 1, 1, 0, 0x80, 50,          // configuration
      9, 4, 0, 0, 3, 0xFF, 0, 0, 0,            // interface
      7, 5, 0x81, 3, 8, 0, 8,                  // interrupt IN, interval 8
      7, 5, 0x02, 2, 0, 2, 8,                  // bulk OUT, interval 8 (left alone)
      7, 5, 0x83, 3, 8, 0, 1,                  // interrupt IN, interval 1
  };
  const Control control =
      QueueControl(qh, IOUSBDevRequest{0x80, 6, 0x0200, 0, 39}, kPidIn, static_cast<uint32_t>(descriptor.size()));
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  Respond(controller_.requests[0], 0, descriptor);
  std::vector<uint8_t> expected = descriptor;
  expected[18 + 6] = 1;
  EXPECT_EQ(std::vector<uint8_t>(Bytes(control.dataBuffer), Bytes(control.dataBuffer) + expected.size()), expected);
}

TEST_F(TransfersTest, OtherDescriptorsAndTruncatedOnesAreLeftAlone) {
  struct Case {
    const char* name;
    uint16_t value;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> cases = {
      {"device descriptor", 0x0100, {7, 5, 0x81, 3, 8, 0, 8}},
      {"endpoint cut by the end of the data", 0x0200, {9, 2, 16, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 3, 8, 0}},
      {"zero length ends the walk", 0x0200, {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 0, 5, 0x81, 3, 8, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t qh = MakeQH(0, 0);
    AsyncRing({qh});
    controller_.requests.clear();
    const Control control = QueueControl(qh, IOUSBDevRequest{0x80, 6, c.value, 0, 64}, kPidIn, 64);
    Walk();
    ASSERT_EQ(controller_.requests.size(), 1u);
    Respond(controller_.requests[0], 0, c.data);
    EXPECT_EQ(std::vector<uint8_t>(Bytes(control.dataBuffer), Bytes(control.dataBuffer) + c.data.size()), c.data);
  }
}

TEST_F(TransfersTest, IntervalInBytesThatFindNoPageIsSkipped) {
  // Two data stages; the first starts 0x800 into its page, so its five
  // pages hold only 0x4800 of its 0x5000 bytes. An interrupt endpoint lies
  // in the bytes that find no page.
  std::vector<uint8_t> descriptor = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  auto filler = [&](size_t upTo) {
    while (descriptor.size() < upTo) {
      const size_t size = std::min<size_t>(255, upTo - descriptor.size());
      const size_t length = upTo - descriptor.size() - size == 1 ? size - 2 : size;
      descriptor.push_back(static_cast<uint8_t>(length));
      descriptor.push_back(0x24);
      descriptor.resize(descriptor.size() + length - 2, 0);
    }
  };
  filler(0x4900);
  const std::vector<uint8_t> endpoint = {7, 5, 0x81, 3, 8, 0, 8};
  descriptor.insert(descriptor.end(), endpoint.begin(), endpoint.end());
  filler(0x5000 + 64);
  ASSERT_EQ(descriptor.size(), 0x5040u);

  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  uint32_t setupBuffer = 0;
  uint32_t firstBuffer = 0;
  uint32_t secondBuffer = 0;
  const uint32_t setup = MakeQTD(kPidSetup, 8, false, 0, &setupBuffer);
  const IOUSBDevRequest request{0x80, 6, 0x0200, 0, 0x5040};
  std::memcpy(Bytes(setupBuffer), &request, 8);
  const uint32_t first = MakeQTD(kPidIn, 0x5000, false, 0x800, &firstBuffer);
  const uint32_t second = MakeQTD(kPidIn, 64, false, 0, &secondBuffer);
  Queue(qh, {setup, first, second, MakeQTD(kPidOut, 0)});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  Respond(controller_.requests[0], 0, descriptor);
  EXPECT_TRUE(controller_.Logged("2048 bytes left"));
  EXPECT_EQ(std::memcmp(Bytes(firstBuffer), descriptor.data(), 0x4800), 0);
  EXPECT_EQ(std::memcmp(Bytes(secondBuffer), descriptor.data() + 0x5000, 64), 0);
}

// ---- bulk and interrupt ----

TEST_F(TransfersTest, FullQtdsAndTheirShortCloserBecomeOneRequest) {
  const uint32_t qh = MakeQH(1, 2);
  controller_.ports[0].address = 1;
  AsyncRing({qh});
  uint32_t buffers[3];
  const uint32_t sizes[3] = {0x5000, 0x5000, 100};
  std::vector<uint32_t> qtds;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 3; ++i) {
    qtds.push_back(MakeQTD(kPidOut, sizes[i], i == 2, i == 2 ? 0x10 : 0, &buffers[i]));
    const std::vector<uint8_t> part = Pattern(sizes[i], static_cast<uint8_t>(i * 50));
    std::memcpy(Bytes(buffers[i]), part.data(), part.size());
    expected.insert(expected.end(), part.begin(), part.end());
  }
  Queue(qh, qtds);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  const Request& request = controller_.requests[0];
  EXPECT_EQ(request.kind, Request::kBulk);
  EXPECT_EQ(request.endpoint, 2);
  EXPECT_EQ(request.direction, NUVHCI_DIR_OUT);
  EXPECT_EQ(request.length, 41060u);
  EXPECT_EQ(SlotOf(request), 0x201u);
  EXPECT_EQ(request.data, expected);

  // The daemon answers an OUT with its status only: every qTD is done.
  Respond(request, 0);
  for (uint32_t qtd : qtds) {
    EXPECT_EQ(Token(qtd) & kTokenActive, 0u);
    EXPECT_EQ(TokenBytes(Token(qtd)), 0u);
  }
  EXPECT_EQ(controller_.pending, kStsUsbInt);
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);
}

TEST_F(TransfersTest, AShortQtdClosesTheRequest) {
  const uint32_t qh = MakeQH(0, 2);
  AsyncRing({qh});
  const uint32_t first = MakeQTD(kPidOut, 100);
  const uint32_t second = MakeQTD(kPidOut, 0x5000);
  Queue(qh, {first, second});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(controller_.requests[0].length, 100u);
  Respond(controller_.requests[0], 0);
  EXPECT_EQ(Token(first) & kTokenActive, 0u);
  EXPECT_NE(Token(second) & kTokenActive, 0u);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 2u);
  EXPECT_EQ(controller_.requests[1].length, 0x5000u);
  Respond(controller_.requests[1], 0);
  EXPECT_EQ(Token(second) & kTokenActive, 0u);
}

TEST_F(TransfersTest, BulkInSpreadsTheAnswerOverTheQtds) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  uint32_t buffers[2];
  const uint32_t first = MakeQTD(kPidIn, 0x5000, false, 0, &buffers[0]);
  const uint32_t second = MakeQTD(kPidIn, 0x1000, true, 0x800, &buffers[1]);
  Queue(qh, {first, second});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(controller_.requests[0].length, 0x6000u);
  EXPECT_EQ(SlotOf(controller_.requests[0]), 0x180u);
  EXPECT_FALSE(controller_.requests[0].hasData);

  // 0x5000 + 0x10 bytes come back: the second qTD is short.
  const std::vector<uint8_t> answer = Pattern(0x5010, 3);
  Respond(controller_.requests[0], 0, answer);
  EXPECT_EQ(std::memcmp(Bytes(buffers[0]), answer.data(), 0x5000), 0);
  EXPECT_EQ(std::memcmp(Bytes(buffers[1]), answer.data() + 0x5000, 0x10), 0);
  EXPECT_EQ(TokenBytes(Token(first)), 0u);
  EXPECT_EQ(TokenBytes(Token(second)), 0x1000u - 0x10u);
  EXPECT_EQ(Token(second) & kTokenActive, 0u);
}

// The guest shrinks a qTD while its transfer is at the daemon: the answer
// fills no more of the buffer than the qTD now gives.
TEST_F(TransfersTest, AnswerFillsNoMoreThanTheQtdGivesWhenItIsCompleted) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  uint32_t buffer = 0;
  const uint32_t qtd = MakeQTD(kPidIn, 64, false, 0, &buffer);
  Queue(qh, {qtd});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(controller_.requests[0].length, 64u);
  At<QTD>(qtd)->token = MakeToken(kPidIn, 13);
  const std::vector<uint8_t> answer = Pattern(64, 5);
  Respond(controller_.requests[0], 0, answer);
  EXPECT_EQ(std::memcmp(Bytes(buffer), answer.data(), 13), 0);
  EXPECT_EQ(std::vector<uint8_t>(Bytes(buffer) + 13, Bytes(buffer) + 64), std::vector<uint8_t>(51, 0));
  EXPECT_EQ(Token(qtd) & kTokenActive, 0u);
  EXPECT_EQ(TokenBytes(Token(qtd)), 0u);
}

TEST_F(TransfersTest, PendingBulkInDoesNotHoldTheOutEndpointOfTheSameNumber) {
  const uint32_t in = MakeQH(0, 2);
  const uint32_t out = MakeQH(0, 2);
  AsyncRing({in, out});
  Queue(in, {MakeQTD(kPidIn, 512)});
  Queue(out, {MakeQTD(kPidOut, 31)});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 2u);
  EXPECT_EQ(controller_.requests[0].direction, NUVHCI_DIR_IN);
  EXPECT_EQ(SlotOf(controller_.requests[0]), 0x280u);
  EXPECT_EQ(controller_.requests[1].direction, NUVHCI_DIR_OUT);
  EXPECT_EQ(SlotOf(controller_.requests[1]), 0x200u);
  // The OUT completes and the next OUT goes out while the IN still waits.
  Respond(controller_.requests[1], 0);
  Queue(out, {MakeQTD(kPidOut, 13)});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 3u);
  EXPECT_EQ(controller_.requests[2].length, 13u);
  EXPECT_EQ(transfers_->GetSlot(0x280).state, NuvolinkTransfers::kAtDaemon);
}

TEST_F(TransfersTest, ShortPacketFollowsTheAlternateNextQtd) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  const uint32_t first = MakeQTD(kPidIn, 512);
  const uint32_t skipped = MakeQTD(kPidIn, 512);
  const uint32_t alternate = MakeQTD(kPidIn, 64);
  Queue(qh, {first, skipped});
  At<QTD>(first)->altNext = alternate;
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(controller_.requests[0].length, 512u);
  Respond(controller_.requests[0], 0, Pattern(100, 0));
  EXPECT_EQ(TokenBytes(Token(first)), 412u);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 2u);
  EXPECT_EQ(controller_.requests[1].length, 64u);
  EXPECT_NE(Token(skipped) & kTokenActive, 0u);
}

TEST_F(TransfersTest, InactivateOnNextTransactionPassesTheQueueHeadOver) {
  const uint32_t qh = MakeQH(0, 1, 0x01);
  At<QH>(qh)->endpointChar |= kQhInactivate;
  At<QH>(qh)->link = kLinkTerminate;
  PeriodicList(MakeLink(qh, kTypeQH));
  controller_.regs.usbCmd &= ~kCmdAsyncEnable;
  const uint32_t qtd = MakeQTD(kPidIn, 8);
  Queue(qh, {qtd});
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
  EXPECT_NE(Token(qtd) & kTokenActive, 0u);
  // The guest clears I: the transfer goes.
  At<QH>(qh)->endpointChar &= ~kQhInactivate;
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);
}

TEST_F(TransfersTest, QueueHeadsAndQtdsOutsideTheDesignAreNotExecuted) {
  struct Case {
    const char* name;
    uint32_t mult;
    uint32_t bytes;
    const char* log;
  };
  for (const Case& c : {Case{"Mult 0", 0, 64, "Mult != 1"}, Case{"Mult 2", 2, 64, "Mult != 1"},
                        Case{"six pages", 1, 0x5001, "Bytes > 0x5000"}}) {
    SCOPED_TRACE(c.name);
    const uint32_t qh = MakeQH(0, 1, 0, c.mult);
    AsyncRing({qh});
    const uint32_t qtd = MakeQTD(kPidOut, c.bytes);
    Queue(qh, {qtd});
    controller_.logs.clear();
    Walk();
    Walk();
    EXPECT_TRUE(controller_.requests.empty());
    EXPECT_TRUE(controller_.Logged(c.log));
    EXPECT_NE(Token(qtd) & kTokenActive, 0u);
  }
}

TEST_F(TransfersTest, UnknownAddressesAndDisabledSchedulesSendNothing) {
  const uint32_t qh = MakeQH(9, 1);
  AsyncRing({qh});
  Queue(qh, {MakeQTD(kPidOut, 64)});
  Walk();
  EXPECT_TRUE(controller_.requests.empty());  // no device at address 9

  const uint32_t known = MakeQH(0, 1);
  AsyncRing({known});
  Queue(known, {MakeQTD(kPidOut, 64)});
  transfers_->Walk(false, true, false);  // the asynchronous schedule was just disabled
  transfers_->Walk(false, false, true);  // the doorbell was just rung
  EXPECT_TRUE(controller_.requests.empty());
  controller_.registers = false;
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
  controller_.registers = true;
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);
}

// ---- the periodic schedule ----

TEST_F(TransfersTest, PeriodicWalkPassesOverITDsToTheQueueHeadsBehind) {
  const uint32_t interrupt = MakeQH(0, 1, 0x01);
  At<QH>(interrupt)->link = kLinkTerminate;
  const uint32_t itd = Alloc(sizeof(ITD));
  At<ITD>(itd)->link = MakeLink(interrupt, kTypeQH);
  At<ITD>(itd)->transaction[0] = kItdActive;
  PeriodicList(MakeLink(itd, kTypeITD));
  controller_.regs.usbCmd &= ~kCmdAsyncEnable;
  Queue(interrupt, {MakeQTD(kPidIn, 8, true)});
  controller_.regs.frIndex = 0x123;
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(controller_.requests[0].kind, Request::kBulk);
  EXPECT_EQ(controller_.requests[0].direction, NUVHCI_DIR_IN);
  EXPECT_EQ(controller_.requests[0].length, 8u);
  EXPECT_EQ(At<ITD>(itd)->transaction[0], kItdActive);  // nothing of the iTD is executed
  // Sent once: it waits at the daemon for its answer.
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);
  // Not in a pass right after PSE was cleared, nor without PSE.
  Respond(controller_.requests[0], 0, {1, 2, 3, 4, 5, 6, 7, 8});
  Queue(interrupt, {MakeQTD(kPidIn, 8)});
  transfers_->Walk(true, false, false);
  controller_.regs.usbCmd &= ~kCmdPeriodicEnable;
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);
  controller_.regs.usbCmd |= kCmdPeriodicEnable;
  Walk();
  EXPECT_EQ(controller_.requests.size(), 2u);
}

// An interrupt queue head taken out of the frame list, its read at the
// daemon: an answer that comes before any pass has looked is dropped
// (nothing written, the slot free); one that never comes is cancelled by
// the next pass. A queue head linked only from other frames than the
// current one keeps its read.
TEST_F(TransfersTest, InterruptQueueHeadTakenOutOfTheFrameListIsForgotten) {
  struct Case {
    const char* name;
    bool answered;  // the device answers after the removal
  };
  for (const Case& c : {Case{"answered after the removal", true}, Case{"never answered", false}}) {
    SCOPED_TRACE(c.name);
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    controller_.regs.usbCmd &= ~kCmdAsyncEnable;
    controller_.regs.frIndex = 0;
    // `gone` in every frame, `stays` in front of it in the even ones only.
    const uint32_t gone = MakeQH(0, 1, 0x01);
    const uint32_t stays = MakeQH(0, 2, 0x01);
    At<QH>(gone)->link = kLinkTerminate;
    At<QH>(stays)->link = MakeLink(gone, kTypeQH);
    uint32_t buffer = 0;
    const uint32_t goneQtd = MakeQTD(kPidIn, 8, true, 0, &buffer);
    Queue(gone, {goneQtd});
    Queue(stays, {MakeQTD(kPidIn, 8, true)});
    const uint32_t list = Alloc(4096, 4096);
    for (uint32_t i = 0; i < kFrameListEntries; ++i) At<uint32_t>(list)[i] = MakeLink(i % 2 == 0 ? stays : gone, kTypeQH);
    controller_.regs.periodicListBase = list;
    controller_.regs.usbCmd |= kCmdPeriodicEnable;
    Walk();  // frame 0: both
    ASSERT_EQ(controller_.requests.size(), 2u);
    const Request goneRequest = controller_.requests[1];
    ASSERT_EQ(goneRequest.endpoint, 1);

    // The guest takes `gone` out: `stays` ends every chain.
    At<QH>(stays)->link = kLinkTerminate;
    for (uint32_t i = 1; i < kFrameListEntries; i += 2) At<uint32_t>(list)[i] = kLinkTerminate;
    const std::vector<uint8_t> before(Bytes(gone), Bytes(gone) + 64);
    const QTD qtdBefore = *At<QTD>(goneQtd);
    if (c.answered) {
      EXPECT_NE(Respond(goneRequest, 0, Pattern(8, 0x44)), 0u);
      EXPECT_EQ(std::vector<uint8_t>(Bytes(gone), Bytes(gone) + 64), before);
      EXPECT_EQ(std::memcmp(At<QTD>(goneQtd), &qtdBefore, sizeof(QTD)), 0);
      EXPECT_NE(Bytes(buffer)[0], 0x44);
      EXPECT_EQ(transfers_->GetSlot(0x180).state, NuvolinkTransfers::kIdle);
    } else {
      Walk();
      ASSERT_EQ(controller_.requests.size(), 3u);
      EXPECT_EQ(controller_.requests[2].kind, Request::kCancel);
      EXPECT_EQ(controller_.requests[2].context, goneRequest.context);
      EXPECT_NE(Respond(goneRequest, 0, Pattern(8, 0x44)), 0u);
      EXPECT_EQ(std::memcmp(At<QTD>(goneQtd), &qtdBefore, sizeof(QTD)), 0);
    }
    // `stays` keeps its read, which completes in an odd frame too.
    controller_.regs.frIndex = 3 * 8;
    Walk();
    EXPECT_EQ(transfers_->GetSlot(0x280).state, NuvolinkTransfers::kAtDaemon);
    EXPECT_EQ(Respond(controller_.requests[0], 0, Pattern(8, 1)), 0u);
    EXPECT_EQ(transfers_->GetSlot(0x280).state, NuvolinkTransfers::kIdle);
  }
}

// The asynchronous schedule turned off, the periodic one turned off, the
// controller halted (the controller passes both lists as turned off): the
// transfers of those lists are cancelled at the daemon and forgotten, the
// other list's stay; a later answer writes nothing.
TEST_F(TransfersTest, TransfersOfAListThatStoppedAreCancelled) {
  struct Case {
    const char* name;
    bool periodicOff;
    bool asyncOff;
  };
  for (const Case& c : {Case{"asynchronous off", false, true}, Case{"periodic off", true, false},
                        Case{"halted", true, true}}) {
    SCOPED_TRACE(c.name);
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    const uint32_t async = MakeQH(0, 1);
    AsyncRing({async});
    const uint32_t asyncQtd = MakeQTD(kPidIn, 8);
    Queue(async, {asyncQtd});
    const uint32_t periodic = MakeQH(0, 2, 0x01);
    At<QH>(periodic)->link = kLinkTerminate;
    PeriodicList(MakeLink(periodic, kTypeQH));
    const uint32_t periodicQtd = MakeQTD(kPidIn, 8);
    Queue(periodic, {periodicQtd});
    Walk();
    ASSERT_EQ(controller_.requests.size(), 2u);
    const Request periodicRequest = controller_.requests[0];
    const Request asyncRequest = controller_.requests[1];
    if (c.periodicOff && c.asyncOff) controller_.regs.usbCmd &= ~kCmdRunStop;
    transfers_->Walk(c.periodicOff, c.asyncOff, false);
    std::vector<uint64_t> cancelled;
    for (size_t i = 2; i < controller_.requests.size(); ++i) {
      EXPECT_EQ(controller_.requests[i].kind, Request::kCancel);
      cancelled.push_back(controller_.requests[i].context);
    }
    std::vector<uint64_t> expected;
    if (c.periodicOff) expected.push_back(periodicRequest.context);
    if (c.asyncOff) expected.push_back(asyncRequest.context);
    std::sort(cancelled.begin(), cancelled.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cancelled, expected);
    EXPECT_EQ(Respond(periodicRequest, 0, Pattern(8, 1)) != 0, c.periodicOff);
    EXPECT_EQ((Token(periodicQtd) & kTokenActive) != 0, c.periodicOff);
    EXPECT_EQ(Respond(asyncRequest, 0, Pattern(8, 1)) != 0, c.asyncOff);
    EXPECT_EQ((Token(asyncQtd) & kTokenActive) != 0, c.asyncOff);
    // Halted: nothing is walked until Run is set again.
    const size_t sent = controller_.requests.size();
    Walk();
    EXPECT_EQ(controller_.requests.size() > sent, !(c.periodicOff && c.asyncOff));
    controller_.regs.usbCmd |= kCmdRunStop;
  }
}

// The guest points the queue head at another qTD, or takes the qTD's
// Active back, while its transfer is at the daemon: the answer is dropped.
TEST_F(TransfersTest, AnswerForAQtdNoLongerInPlaceIsDropped) {
  struct Case {
    const char* name;
    bool otherQtd;
  };
  for (const Case& c : {Case{"queue head points elsewhere", true}, Case{"qTD no longer active", false}}) {
    SCOPED_TRACE(c.name);
    const uint32_t qh = MakeQH(0, 1);
    AsyncRing({qh});
    uint32_t buffer = 0;
    const uint32_t qtd = MakeQTD(kPidIn, 8, false, 0, &buffer);
    Queue(qh, {qtd});
    controller_.requests.clear();
    Walk();
    ASSERT_EQ(controller_.requests.size(), 1u);
    if (c.otherQtd) {
      At<QH>(qh)->current = MakeQTD(kPidIn, 8);
    } else {
      At<QTD>(qtd)->token &= ~kTokenActive;
    }
    const QTD qtdBefore = *At<QTD>(qtd);
    EXPECT_NE(Respond(controller_.requests[0], 0, Pattern(8, 0x44)), 0u);
    EXPECT_EQ(std::memcmp(At<QTD>(qtd), &qtdBefore, sizeof(QTD)), 0);
    EXPECT_NE(Bytes(buffer)[0], 0x44);
    EXPECT_EQ(transfers_->GetSlot(0x180).state, NuvolinkTransfers::kIdle);
  }
}

TEST_F(TransfersTest, SplitTransactionNodesStopThePeriodicWalk) {
  for (LinkType type : {kTypeSITD, kTypeFSTN}) {
    const uint32_t node = Alloc(32);
    PeriodicList(MakeLink(node, type));
    controller_.logs.clear();
    Walk();
    EXPECT_TRUE(controller_.Logged("bad transfer descriptor type"));
  }
}

TEST_F(TransfersTest, LoopingListsEndTheWalk) {
  // Two periodic queue heads that link to each other.
  const uint32_t a = MakeQH(0, 1, 0x01);
  const uint32_t b = MakeQH(0, 2, 0x01);
  At<QH>(a)->link = MakeLink(b, kTypeQH);
  At<QH>(b)->link = MakeLink(a, kTypeQH);
  PeriodicList(MakeLink(a, kTypeQH));
  Walk();
  EXPECT_TRUE(controller_.Logged("walk too long"));

  // An asynchronous list whose head is not on the ring it leads to.
  controller_.logs.clear();
  const uint32_t head = MakeQH(0, 0, 0, 1, true);
  const uint32_t c = MakeQH(0, 3);
  const uint32_t d = MakeQH(0, 4);
  At<QH>(head)->link = MakeLink(c, kTypeQH);
  At<QH>(c)->link = MakeLink(d, kTypeQH);
  At<QH>(d)->link = MakeLink(c, kTypeQH);
  controller_.regs.asyncListAddr = head;
  controller_.regs.usbCmd &= ~kCmdPeriodicEnable;
  Walk();
  EXPECT_TRUE(controller_.Logged("walk too long"));
}

// Control queue heads linked from every frame that lead on and on (a SETUP
// and a ring of IN data stages, never a status stage), so many that their
// shares would use up a whole pass: the asynchronous list still gets its
// share of every pass, and a bulk OUT and a control transfer there go out
// in the first pass, each pass within its budget.
TEST_F(TransfersTest, QueueHeadsLinkedFromEveryFrameLeaveTheAsynchronousListItsShare) {
  constexpr uint64_t kOther = 0x5E5E;
  controller_.ports[1] = {true, 9, kOther, 3};
  const uint32_t setup = DataStages(300, kNoAltNext, true);
  for (unsigned heads : {16u, 17u, 40u}) {
    SCOPED_TRACE(::testing::Message() << heads << " periodic queue heads");
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    std::vector<uint32_t> periodic(heads);
    for (uint32_t& qh : periodic) {
      qh = MakeQH(0, 0, 0x01);
      At<QH>(qh)->overlay.next = setup;
    }
    for (unsigned i = 0; i < heads; ++i) {
      At<QH>(periodic[i])->link = i + 1 < heads ? MakeLink(periodic[i + 1], kTypeQH) : kLinkTerminate;
    }
    PeriodicList(MakeLink(periodic.front(), kTypeQH));
    const uint32_t bulk = MakeQH(0, 1);
    Queue(bulk, {MakeQTD(kPidOut, 64)});
    const uint32_t control = MakeQH(9, 0);
    QueueControl(control, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
    AsyncRing({bulk, control});

    controller_.qtdReads = 0;
    controller_.qtdReadLimit = 8 * NuvolinkTransfers::kMaxPassQtds;
    ASSERT_TRUE(WalkEnds([] {}));
    EXPECT_LE(controller_.qtdReads, 4u * NuvolinkTransfers::kMaxPassQtds);
    bool bulkSent = false;
    bool controlSent = false;
    for (const Request& request : controller_.requests) {
      bulkSent |= request.kind == Request::kBulk && request.endpoint == 1;
      controlSent |= request.kind == Request::kCtrl && request.deviceId == kOther;
    }
    EXPECT_TRUE(bulkSent);
    EXPECT_TRUE(controlSent);
  }
  controller_.qtdReadLimit = 0;
}

// Guest qTD lists that lead back into themselves. Each looping queue sits in
// front of a queue head with a bulk OUT transfer: the walk ends, passes the
// looping queue over, still serves the queue head behind it, and sends
// every qTD of a ring at most once.
TEST_F(TransfersTest, QtdRingsEndTheWalkAndEachQtdIsSentOnce) {
  const IOUSBDevRequest getDevice{0x80, 6, 0x0100, 0, 18};
  auto setupQtd = [&] {
    uint32_t buffer = 0;
    const uint32_t setup = MakeQTD(kPidSetup, 8, false, 0, &buffer);
    std::memcpy(Bytes(buffer), &getDevice, sizeof(getDevice));
    return setup;
  };
  struct Case {
    const char* name;
    uint32_t endpoint;   // of the looping queue head
    bool periodic;       // both queue heads in the periodic schedule
    bool qhRing;         // the queue head behind links back to the looping one
    // Builds the looping qTDs; answers them, first one first.
    std::function<std::vector<uint32_t>()> build;
    uint32_t sent;       // bytes requested for the looping queue (0: nothing sent)
  };
  const std::vector<Case> cases = {
      {"SETUP alternate next to itself", 0, false, false,
       [&] {
         const uint32_t setup = setupQtd();
         At<QTD>(setup)->altNext = setup;
         return std::vector<uint32_t>{setup};
       },
       0},
      {"data stage next to itself, no status stage", 0, false, false,
       [&] {
         const uint32_t setup = setupQtd();
         const uint32_t data = MakeQTD(kPidIn, 18);
         At<QTD>(setup)->next = data;
         At<QTD>(data)->next = data;
         return std::vector<uint32_t>{setup, data};
       },
       0},
      {"data stage next back to SETUP", 0, false, false,
       [&] {
         const uint32_t setup = setupQtd();
         const uint32_t data = MakeQTD(kPidIn, 18);
         At<QTD>(setup)->next = data;
         At<QTD>(data)->next = setup;
         return std::vector<uint32_t>{setup, data};
       },
       0},
      {"data stage alternate next back to SETUP", 0, false, false,
       [&] {
         const uint32_t setup = setupQtd();
         const uint32_t data = MakeQTD(kPidIn, 18);
         At<QTD>(setup)->next = data;
         At<QTD>(data)->altNext = setup;
         return std::vector<uint32_t>{setup, data};
       },
       0},
      {"bulk qTD next to itself", 2, false, false,
       [&] {
         const uint32_t qtd = MakeQTD(kPidOut, kMaxQtdBytes);
         At<QTD>(qtd)->next = qtd;
         return std::vector<uint32_t>{qtd};
       },
       kMaxQtdBytes},
      {"bulk ring of two full qTDs", 2, false, false,
       [&] {
         const uint32_t a = MakeQTD(kPidOut, kMaxQtdBytes);
         const uint32_t b = MakeQTD(kPidOut, kMaxQtdBytes);
         At<QTD>(a)->next = b;
         At<QTD>(b)->next = a;
         return std::vector<uint32_t>{a, b};
       },
       2 * kMaxQtdBytes},
      {"interrupt qTD next to itself", 3, true, false,
       [&] {
         const uint32_t qtd = MakeQTD(kPidIn, kMaxQtdBytes);
         At<QTD>(qtd)->next = qtd;
         return std::vector<uint32_t>{qtd};
       },
       kMaxQtdBytes},
      {"periodic queue heads in a ring", 3, true, true, [&] { return std::vector<uint32_t>{MakeQTD(kPidIn, 8)}; },
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    controller_.regs.usbCmd &= ~kCmdPeriodicEnable;
    const uint32_t sMask = c.periodic ? 0x01 : 0;
    const uint32_t looping = MakeQH(0, c.endpoint, sMask);
    const uint32_t behind = MakeQH(0, 1, sMask);
    const std::vector<uint32_t> qtds = c.build();
    At<QH>(looping)->overlay.next = qtds.front();
    Queue(behind, {MakeQTD(kPidOut, 64)});
    if (c.periodic) {
      At<QH>(looping)->link = MakeLink(behind, kTypeQH);
      At<QH>(behind)->link = c.qhRing ? MakeLink(looping, kTypeQH) : kLinkTerminate;
      PeriodicList(MakeLink(looping, kTypeQH));
    } else {
      AsyncRing({looping, behind});
    }
    // A walk that never ends is failed, and the guest cuts its ring (no qTD
    // stays active) so that the walk can end and the test go on.
    if (!WalkEnds([&] {
          for (uint32_t qtd : qtds) __atomic_and_fetch(&At<QTD>(qtd)->token, ~kTokenActive, __ATOMIC_SEQ_CST);
        })) {
      ADD_FAILURE() << "the walk does not end";
      continue;
    }
    uint32_t sent = 0;
    bool servedBehind = false;
    for (const Request& request : controller_.requests) {
      if (request.endpoint == c.endpoint) sent += request.length;
      if (request.endpoint == 1 && request.kind == Request::kBulk) servedBehind = true;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(servedBehind);
    if (c.endpoint != 0) {
      // The qTD list of the request names each qTD once.
      const uint32_t slot = c.endpoint << kQhEndpointShift | (c.periodic ? NuvolinkTransfers::kSlotInBit : 0);
      const NuvolinkTransfers::Slot record = transfers_->GetSlot(slot);
      EXPECT_EQ(record.count, qtds.size());
    }
  }
}

// Guest queues that lead on and on without ever completing a transfer,
// in front of a queue head with a bulk OUT transfer: one pass visits no
// more qTDs than its budget, each such queue takes no more than its share
// of it, and the queue head behind them is served in the same pass.
TEST_F(TransfersTest, QueuesThatLeadOnTakeTheirShareOfAPassAndTheQueueHeadBehindIsServed) {
  struct Case {
    const char* name;
    unsigned queues;  // queue heads that lead on, in front of the bulk one
    uint32_t stages;
    uint32_t back;
    bool ring;
  };
  const Case cases[] = {
      {"data stages on and on, each alternate next 1,022 back", 1, 20000, 1022, false},
      {"a ring of data stages, alternate next to the one before", 1, 3000, 1, true},
      {"three such queues", 3, 20000, 1022, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    controller_.qtdReads = 0;
    controller_.qtdReadLimit = 8 * NuvolinkTransfers::kMaxPassQtds;
    RingInFrontOfBulk(c.queues, DataStages(c.stages, c.back, c.ring));

    ASSERT_TRUE(WalkEnds([] {}));
    // Each qTD visit reads a qTD at most four times (fetch, overlay,
    // collection, the overlay where collecting stopped).
    EXPECT_LE(controller_.qtdReads, 4u * NuvolinkTransfers::kMaxPassQtds);
    bool servedBehind = false;
    for (const Request& request : controller_.requests) {
      EXPECT_EQ(request.kind, Request::kBulk);  // no control transfer was complete
      if (request.kind == Request::kBulk && request.endpoint == 1) servedBehind = true;
    }
    EXPECT_TRUE(servedBehind);
  }
  controller_.qtdReadLimit = 0;
}

// So many queue heads that lead on in front of a bulk OUT one that their
// shares use up a whole pass: the next pass begins where the last one ran
// out, and the queue head behind them is served within a pass or two of
// going round, each pass within its budget.
TEST_F(TransfersTest, QueuesThatUseUpWholePassesLeaveTheQueueHeadBehindForTheNextPass) {
  // A run of IN data stages that never reaches a status stage, each data
  // stage's alternate next far back.
  const uint32_t setup = DataStages(20000, 1022, false);
  for (unsigned queues : {15u, 16u, 17u, 40u}) {
    SCOPED_TRACE(::testing::Message() << queues << " queue heads in front");
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    controller_.qtdReadLimit = 8 * NuvolinkTransfers::kMaxPassQtds;
    RingInFrontOfBulk(queues, setup);

    const unsigned passesToGoRound = queues * NuvolinkTransfers::kMaxQueueHeadQtds / NuvolinkTransfers::kMaxPassQtds;
    bool servedBehind = false;
    for (unsigned pass = 0; pass <= passesToGoRound + 1 && !servedBehind; ++pass) {
      controller_.qtdReads = 0;
      ASSERT_TRUE(WalkEnds([] {}));
      EXPECT_LE(controller_.qtdReads, 4u * NuvolinkTransfers::kMaxPassQtds);
      for (const Request& request : controller_.requests) {
        if (request.kind == Request::kBulk && request.endpoint == 1) servedBehind = true;
      }
    }
    EXPECT_TRUE(servedBehind);
  }
  controller_.qtdReadLimit = 0;
}

// The queue head where a walk ran out of budget is unlinked and its memory
// reused before the guest rings the doorbell: no later walk begins there.
TEST_F(TransfersTest, QueueHeadWhereAWalkRanOutIsForgottenAtTheDoorbell) {
  const uint32_t setup = DataStages(4 * NuvolinkTransfers::kMaxQueueHeadQtds, kNoAltNext, false);
  const unsigned queues = NuvolinkTransfers::kMaxPassQtds / NuvolinkTransfers::kMaxQueueHeadQtds + 1;
  const std::vector<uint32_t> ring = RingInFrontOfBulk(queues, setup);
  const uint32_t behind = ring.back();
  ASSERT_TRUE(WalkEnds([] {}));  // runs out at a queue head in front

  // Every queue head in front but the list's head is unlinked, and the
  // memory of each becomes another queue head with a transfer of its own,
  // outside the list.
  At<QH>(ring[0])->link = MakeLink(behind, kTypeQH);
  const uint32_t stranger = MakeQH(0, 3);
  Queue(stranger, {MakeQTD(kPidOut, 64)});
  for (unsigned i = 1; i < queues; ++i) {
    std::memcpy(At<QH>(ring[i]), At<QH>(stranger), sizeof(QH));
    At<QH>(ring[i])->link = MakeLink(ring[i], kTypeQH);
  }
  transfers_->Walk(false, false, true);  // the pass that takes the doorbell
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(WalkEnds([] {}));
  bool servedBehind = false;
  for (const Request& request : controller_.requests) {
    EXPECT_NE(request.endpoint, 3) << "a walk began at the unlinked queue head";
    if (request.kind == Request::kBulk && request.endpoint == 1) servedBehind = true;
  }
  EXPECT_TRUE(servedBehind);
}

// The queue heads in front, among them the one where a walk ran out of
// budget, are unlinked before the next pass, without a doorbell: the next
// pass begins at the list's head, not at the unlinked queue head, and
// serves the queue head behind them.
TEST_F(TransfersTest, AWalkResumesOnlyAtAQueueHeadStillOnTheList) {
  struct Case {
    const char* name;
    bool reused;  // else each unlinked queue head keeps its queue, its link Terminate
  };
  const Case cases[] = {
      {"unlinked, its link Terminate", false},
      {"unlinked, its memory another queue head outside the list", true},
  };
  const uint32_t setup = DataStages(4 * NuvolinkTransfers::kMaxQueueHeadQtds, kNoAltNext, false);
  const unsigned queues = NuvolinkTransfers::kMaxPassQtds / NuvolinkTransfers::kMaxQueueHeadQtds + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    const std::vector<uint32_t> ring = RingInFrontOfBulk(queues, setup);
    const uint32_t behind = ring.back();
    ASSERT_TRUE(WalkEnds([] {}));  // runs out at a queue head in front
    for (const Request& request : controller_.requests) ASSERT_NE(request.endpoint, 1) << "served in the first pass";

    At<QH>(ring[0])->link = MakeLink(behind, kTypeQH);
    const uint32_t stranger = MakeQH(0, 3);
    Queue(stranger, {MakeQTD(kPidOut, 64)});
    for (unsigned i = 1; i < queues; ++i) {
      if (c.reused) {
        std::memcpy(At<QH>(ring[i]), At<QH>(stranger), sizeof(QH));
        At<QH>(ring[i])->link = MakeLink(ring[i], kTypeQH);
      } else {
        At<QH>(ring[i])->link = kLinkTerminate;
      }
    }
    ASSERT_TRUE(WalkEnds([] {}));
    bool servedBehind = false;
    for (const Request& request : controller_.requests) {
      EXPECT_NE(request.endpoint, 3) << "a walk began at an unlinked queue head";
      if (request.kind == Request::kBulk && request.endpoint == 1) servedBehind = true;
    }
    EXPECT_TRUE(servedBehind);
  }
}

TEST_F(TransfersTest, AsyncListWithoutAHeadIsNotWalked) {
  const uint32_t a = MakeQH(0, 1);
  const uint32_t b = MakeQH(0, 2);
  At<QH>(a)->link = MakeLink(b, kTypeQH);
  At<QH>(b)->link = MakeLink(a, kTypeQH);
  Queue(a, {MakeQTD(kPidOut, 4)});
  controller_.regs.asyncListAddr = a;
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
  EXPECT_NE(controller_.regs.usbSts & kStsReclamation, 0u);
}

// ---- the doorbell ----

// The guest unlinks a queue head whose transfer is under way, rings the
// doorbell and, once the doorbell is answered, reuses the queue head, its
// qTDs and buffers for a new transfer. The walk after the doorbell no longer
// reaches that queue head: by the time the doorbell is answered its
// transfer is cancelled at the daemon (when it is there) and forgotten, a
// late answer writes nothing, and the new transfer goes out as the guest
// built it. The queue head still linked keeps its transfer.
TEST_F(TransfersTest, TransfersOfUnlinkedQueueHeadsAreCancelledAndForgottenBeforeTheDoorbellIsAnswered) {
  enum Kind { kBulkIn, kControlIn, kControlWithoutStatus, kBulkOutRetried };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"a bulk IN waiting at the daemon", kBulkIn},
      {"a control IN at the daemon in its data stage", kControlIn},
      {"a control transfer whose status stage is not queued yet", kControlWithoutStatus},
      {"a bulk OUT that timed out and waits to be sent again", kBulkOutRetried},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    const bool control = c.kind == kControlIn || c.kind == kControlWithoutStatus;
    const uint32_t kept = MakeQH(0, 1);
    const uint32_t keptQtd = MakeQTD(kPidIn, 64);
    Queue(kept, {keptQtd});
    const uint32_t gone = MakeQH(0, control ? 0 : 2);
    std::vector<uint32_t> qtds;  // the unlinked queue head's
    std::vector<uint32_t> buffers;
    uint32_t buffer = 0;
    if (control) {
      const Control stages = QueueControl(gone, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
      qtds = {stages.setup, stages.data, stages.status};
      buffers = {stages.dataBuffer};
      if (c.kind == kControlWithoutStatus) At<QTD>(stages.data)->next = kLinkTerminate;
    } else {
      qtds = {MakeQTD(c.kind == kBulkIn ? kPidIn : kPidOut, 512, true, 0, &buffer)};
      buffers = {buffer};
      Queue(gone, qtds);
    }
    const uint32_t goneSlot = NuvolinkTransfers::SlotIndex(At<QH>(gone)->endpointChar,
                                                           c.kind == kBulkOutRetried ? kPidOut : kPidIn);
    AsyncRing({kept, gone});
    Walk();
    ASSERT_EQ(controller_.requests.size(), c.kind == kControlWithoutStatus ? 1u : 2u);
    const Request keptRequest = controller_.requests[0];
    if (c.kind == kBulkOutRetried) {
      ASSERT_EQ(Respond(controller_.requests[1], NuvolinkTransfers::kStatusTimeout), 0u);
    }
    ASSERT_NE(transfers_->GetSlot(goneSlot).state, NuvolinkTransfers::kIdle);

    At<QH>(kept)->link = MakeLink(kept, kTypeQH);  // unlinked
    EXPECT_FALSE(transfers_->Walk(false, false, true));  // the pass that takes the doorbell
    EXPECT_TRUE(transfers_->Walk(false, false, false)) << "the doorbell is answered after one walk round the list";

    // Whatever of the unlinked queue head went to the daemon is cancelled
    // there, after it was forgotten; the kept transfer is not.
    std::vector<uint64_t> sent;
    std::vector<uint64_t> cancelled;
    for (const Request& request : controller_.requests) {
      if (request.kind == Request::kCancel) {
        cancelled.push_back(request.context);
        EXPECT_EQ(request.deviceId, kDevice);
        EXPECT_EQ(request.endpoint, control ? 0 : 2);
      } else if (SlotOf(request) == goneSlot && (sent.empty() || sent.back() != request.context)) {
        sent.push_back(request.context);
      }
    }
    EXPECT_EQ(cancelled, sent);
    EXPECT_EQ(transfers_->GetSlot(goneSlot).state, NuvolinkTransfers::kIdle);
    EXPECT_EQ(transfers_->GetSlot(SlotOf(keptRequest)).state, NuvolinkTransfers::kAtDaemon);

    // Late answers for it write nothing into the guest's memory, and no
    // later pass sends anything of it.
    std::vector<uint8_t> before(Bytes(gone), Bytes(gone) + sizeof(QH));
    for (uint32_t qtd : qtds) before.insert(before.end(), Bytes(qtd), Bytes(qtd) + sizeof(QTD));
    for (uint32_t at : buffers) before.insert(before.end(), Bytes(at), Bytes(at) + 512);
    const uint32_t pending = controller_.pending;
    for (uint64_t context : sent) {
      EXPECT_NE(transfers_->OnTransferComplete(context, 0, Pattern(512, 7).data(), 512), 0u);
    }
    std::vector<uint8_t> after(Bytes(gone), Bytes(gone) + sizeof(QH));
    for (uint32_t qtd : qtds) after.insert(after.end(), Bytes(qtd), Bytes(qtd) + sizeof(QTD));
    for (uint32_t at : buffers) after.insert(after.end(), Bytes(at), Bytes(at) + 512);
    EXPECT_TRUE(after == before) << "written after the doorbell was answered";
    EXPECT_EQ(controller_.pending, pending);
    const size_t requests = controller_.requests.size();
    Walk();
    EXPECT_EQ(controller_.requests.size(), requests);

    // The guest reuses the queue head, its qTDs and buffer for a new
    // transfer on the same endpoint and links it again.
    QH* reused = At<QH>(gone);
    reused->current = 0;
    reused->overlay = QTD{kLinkTerminate, kLinkTerminate, 0, {}};
    const std::vector<uint8_t> report = Pattern(6, 0x21);
    if (control) {
      // A control OUT this time, in the same qTDs.
      const IOUSBDevRequest setReport{0x21, 9, 0x0200, 0, 6};
      std::memcpy(Bytes(At<QTD>(qtds[0])->buffer[0]), &setReport, sizeof(setReport));
      std::memcpy(Bytes(buffers[0]), report.data(), report.size());
      At<QTD>(qtds[0])->token = MakeToken(kPidSetup, 8, 3);
      At<QTD>(qtds[1])->token = MakeToken(kPidOut, 6, 3);
      At<QTD>(qtds[1])->buffer[0] = buffers[0];
      At<QTD>(qtds[2])->token = MakeToken(kPidIn, 0, 3, true);
      Queue(gone, qtds);
    } else {
      At<QTD>(qtds[0])->token = MakeToken(c.kind == kBulkIn ? kPidIn : kPidOut, 512, 3, true);
      At<QTD>(qtds[0])->buffer[0] = buffers[0];
      Queue(gone, qtds);
    }
    At<QH>(kept)->link = MakeLink(gone, kTypeQH);
    At<QH>(gone)->link = MakeLink(kept, kTypeQH);
    Walk();
    ASSERT_EQ(controller_.requests.size(), requests + 1) << "the new transfer went out";
    const Request& next = controller_.requests.back();
    EXPECT_EQ(SlotOf(next), goneSlot);
    for (uint64_t context : sent) EXPECT_NE(next.context, context);
    if (control) {
      EXPECT_EQ(next.kind, Request::kCtrl);
      EXPECT_EQ(next.direction, NUVHCI_DIR_OUT);
      EXPECT_EQ(next.setup.bmRequestType, 0x21);
      EXPECT_EQ(next.data, report);
      EXPECT_EQ(Respond(next, 0), 0u);
      for (uint32_t qtd : qtds) EXPECT_EQ(Token(qtd) & kTokenActive, 0u);
    } else {
      EXPECT_EQ(next.kind, Request::kBulk);
      EXPECT_EQ(next.length, 512u);
      const std::vector<uint8_t> answer = c.kind == kBulkIn ? Pattern(100, 0x44) : std::vector<uint8_t>{};
      EXPECT_EQ(Respond(next, 0, answer), 0u);
      EXPECT_EQ(Token(qtds[0]) & kTokenActive, 0u);
      EXPECT_EQ(std::vector<uint8_t>(Bytes(buffers[0]), Bytes(buffers[0]) + answer.size()), answer);
    }
    // The queue head that stayed linked gets its answer.
    EXPECT_EQ(Respond(keptRequest, 0, Pattern(64, 1)), 0u);
    EXPECT_EQ(Token(keptQtd) & kTokenActive, 0u);
  }
}

// A doorbell while queue heads that lead on use up whole passes: the walk
// after it runs out of budget, so the sweep goes on over the next passes
// and the doorbell is answered once they have been round the list. A
// transfer still linked behind them stays at the daemon; one unlinked
// before the doorbell is cancelled.
TEST_F(TransfersTest, ASweepThatRunsOutOfBudgetEndsOnceItsWalksHaveBeenRound) {
  const uint32_t setup = DataStages(20000, 1022, false);
  for (bool unlinkBehind : {false, true}) {
    SCOPED_TRACE(unlinkBehind ? "the queue head behind unlinked" : "every queue head linked");
    transfers_ = std::make_unique<NuvolinkTransfers>(&controller_);
    controller_.requests.clear();
    constexpr unsigned kQueues = 40;
    const std::vector<uint32_t> ring = RingInFrontOfBulk(kQueues, setup);
    At<QH>(ring.back())->overlay.next = MakeQTD(kPidIn, 64);  // endpoint 1 IN: it waits at the daemon
    const unsigned passesToGoRound = kQueues * NuvolinkTransfers::kMaxQueueHeadQtds / NuvolinkTransfers::kMaxPassQtds;
    controller_.qtdReadLimit = 8 * NuvolinkTransfers::kMaxPassQtds;
    uint64_t behind = 0;
    for (unsigned pass = 0; pass <= passesToGoRound + 1 && behind == 0; ++pass) {
      controller_.qtdReads = 0;
      ASSERT_TRUE(WalkEnds([] {}));
      EXPECT_LE(controller_.qtdReads, 4u * NuvolinkTransfers::kMaxPassQtds);
      for (const Request& request : controller_.requests) {
        if (request.kind == Request::kBulk && request.endpoint == 1) behind = request.context;
      }
    }
    ASSERT_NE(behind, 0u);
    if (unlinkBehind) At<QH>(ring[kQueues - 1])->link = MakeLink(ring[0], kTypeQH);

    EXPECT_FALSE(transfers_->Walk(false, false, true));
    unsigned passes = 0;
    bool answered = false;
    while (!answered && passes <= passesToGoRound + 2) {
      controller_.qtdReads = 0;
      answered = transfers_->Walk(false, false, false);
      EXPECT_LE(controller_.qtdReads, 4u * NuvolinkTransfers::kMaxPassQtds);
      ++passes;
    }
    EXPECT_TRUE(answered);
    EXPECT_GT(passes, 1u) << "one pass cannot go round";
    std::vector<uint64_t> cancelled;
    for (const Request& request : controller_.requests) {
      if (request.kind == Request::kCancel) cancelled.push_back(request.context);
    }
    EXPECT_EQ(cancelled, unlinkBehind ? std::vector<uint64_t>{behind} : std::vector<uint64_t>{});
    EXPECT_EQ(transfers_->GetSlot(0x180).state == NuvolinkTransfers::kAtDaemon, !unlinkBehind);
  }
  controller_.qtdReadLimit = 0;
}

// ---- responses ----

TEST_F(TransfersTest, ResponseStatusesMarkTheQueueHead) {
  struct Case {
    const char* name;
    uint32_t status;
    uint32_t set;      // bits expected in the qTD's status
    uint32_t absent;   // bits that must not be there
    uint32_t pending;
  };
  const std::vector<Case> cases = {
      {"success", 0, kTokenPingState, kTokenHalted | kTokenXactErr, 0},
      {"stall", NuvolinkTransfers::kStatusStall, kTokenHalted, kTokenXactErr | kTokenBabble, kStsUsbErrInt},
      {"overrun", NuvolinkTransfers::kStatusOverrun, kTokenHalted | kTokenBabble, kTokenXactErr, kStsUsbErrInt},
      {"other", 0xE00002C0, kTokenHalted | kTokenXactErr, kTokenBabble, kStsUsbErrInt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.requests.clear();
    controller_.pending = 0;
    const uint32_t qh = MakeQH(0, 1);
    AsyncRing({qh});
    const uint32_t qtd = MakeQTD(kPidIn, 64);
    Queue(qh, {qtd});
    Walk();
    ASSERT_EQ(controller_.requests.size(), 1u);
    Respond(controller_.requests[0], c.status, Pattern(64, 0));
    EXPECT_EQ(Token(qtd) & c.set, c.set);
    EXPECT_EQ(Token(qtd) & c.absent, 0u);
    EXPECT_EQ(Token(qtd) & kTokenActive, 0u);
    EXPECT_EQ(controller_.pending, c.pending);
    EXPECT_EQ(Overlay(qh) & c.set, c.set);
  }
}

TEST_F(TransfersTest, TimeOutsAreRetriedUntilTheErrorCounterRunsOut) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  const uint32_t qtd = MakeQTD(kPidOut, 16);
  Queue(qh, {qtd});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_EQ(Respond(controller_.requests.back(), NuvolinkTransfers::kStatusTimeout), 0u);
  EXPECT_EQ(controller_.requests.size(), 1u);  // the next pass sends it again
  Walk();
  ASSERT_EQ(controller_.requests.size(), 2u);
  EXPECT_EQ(TokenCerr(Overlay(qh)), 2u);
  Respond(controller_.requests.back(), NuvolinkTransfers::kStatusTimeout);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 3u);
  EXPECT_EQ(controller_.requests.back().data, controller_.requests.front().data);
  EXPECT_EQ(controller_.pending, 0u);
  Respond(controller_.requests.back(), NuvolinkTransfers::kStatusTimeout);
  EXPECT_EQ(controller_.requests.size(), 3u);
  EXPECT_EQ(Token(qtd) & (kTokenHalted | kTokenXactErr), kTokenHalted | kTokenXactErr);
  EXPECT_EQ(TokenCerr(Token(qtd)), 0u);
  EXPECT_EQ(controller_.pending, kStsUsbErrInt);
  // A halted queue head is passed over.
  Queue(qh, {MakeQTD(kPidOut, 4)});
  Walk();
  EXPECT_EQ(controller_.requests.size(), 3u);
}

TEST_F(TransfersTest, TimeOutWithErrorCounterZeroRetriesWithoutLimit) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  const uint32_t qtd = MakeQTD(kPidOut, 16);
  At<QTD>(qtd)->token &= ~kTokenCerrMask;
  Queue(qh, {qtd});
  Walk();
  for (int i = 0; i < 5; ++i) {
    Respond(controller_.requests.back(), NuvolinkTransfers::kStatusTimeout);
    Walk();
  }
  EXPECT_EQ(controller_.requests.size(), 6u);
  EXPECT_NE(Token(qtd) & kTokenActive, 0u);
  Respond(controller_.requests.back(), 0);
  EXPECT_EQ(Token(qtd) & (kTokenActive | kTokenErrorBits), 0u);
}

// The daemon's response call never hands a request over (the daemon may be
// unable to read the requests queue until the call returns): a transfer
// answered with a time-out waits for the next pass, which sends it again
// with what the first request carried.
TEST_F(TransfersTest, ATimedOutTransferIsSentAgainByTheNextPassNotByTheResponse) {
  struct Case {
    const char* name;
    uint32_t endpoint;
    Pid pid;
    uint32_t bytes;
    uint32_t slot;
  };
  const std::vector<Case> cases = {
      {"bulk out", 1, kPidOut, 16, 0x100},
      {"bulk in", 1, kPidIn, 64, 0x180},
      {"control in", 0, kPidIn, 18, 0x000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.requests.clear();
    transfers_->Reset();
    const uint32_t qh = MakeQH(0, c.endpoint);
    AsyncRing({qh});
    uint32_t last = 0;
    if (c.endpoint == 0) {
      last = QueueControl(qh, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, c.pid, c.bytes).status;
    } else {
      uint32_t buffer = 0;
      last = MakeQTD(c.pid, c.bytes, true, 0, &buffer);
      const std::vector<uint8_t> pattern = Pattern(c.bytes, 9);
      std::memcpy(Bytes(buffer), pattern.data(), pattern.size());
      Queue(qh, {last});
    }
    Walk();
    ASSERT_EQ(controller_.requests.size(), 1u);
    const Request first = controller_.requests[0];
    EXPECT_EQ(SlotOf(first), c.slot);

    EXPECT_EQ(Respond(first, NuvolinkTransfers::kStatusTimeout), 0u);
    EXPECT_EQ(controller_.requests.size(), 1u);
    EXPECT_EQ(transfers_->GetSlot(c.slot).state, NuvolinkTransfers::kResend);
    EXPECT_EQ(TokenCerr(Overlay(qh)), 2u);
    EXPECT_NE(Token(last) & kTokenActive, 0u);
    // A second answer for it finds no request at the daemon.
    EXPECT_NE(Respond(first, 0, Pattern(c.bytes, 1)), 0u);
    EXPECT_NE(Token(last) & kTokenActive, 0u);

    Walk();
    ASSERT_EQ(controller_.requests.size(), 2u);
    const Request again = controller_.requests[1];
    EXPECT_EQ(again.kind, first.kind);
    EXPECT_EQ(again.context, first.context);
    EXPECT_EQ(again.endpoint, first.endpoint);
    EXPECT_EQ(again.direction, first.direction);
    EXPECT_EQ(again.length, first.length);
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(std::memcmp(&again.setup, &first.setup, sizeof(first.setup)), 0);
    EXPECT_EQ(transfers_->GetSlot(c.slot).state, NuvolinkTransfers::kAtDaemon);
    // Sent once: a further pass leaves it at the daemon.
    Walk();
    EXPECT_EQ(controller_.requests.size(), 2u);
    EXPECT_EQ(Respond(again, 0, c.pid == kPidIn ? Pattern(c.bytes, 1) : std::vector<uint8_t>{}), 0u);
    EXPECT_EQ(Token(last) & (kTokenActive | kTokenErrorBits), 0u);
  }
}

// Several timed-out transfers go out again in the order their time-outs
// came, ahead of the transfers the same pass finds new.
TEST_F(TransfersTest, TimedOutTransfersGoOutAgainInTheOrderOfTheirTimeOuts) {
  const uint32_t one = MakeQH(0, 1);
  const uint32_t two = MakeQH(0, 2);
  const uint32_t three = MakeQH(0, 3);
  const uint32_t fresh = MakeQH(0, 4);
  AsyncRing({one, two, three, fresh});
  Queue(one, {MakeQTD(kPidIn, 8)});
  Queue(two, {MakeQTD(kPidIn, 8)});
  Queue(three, {MakeQTD(kPidIn, 8)});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 3u);
  const std::vector<Request> sent = controller_.requests;
  controller_.requests.clear();
  for (size_t i : {2u, 0u, 1u}) EXPECT_EQ(Respond(sent[i], NuvolinkTransfers::kStatusTimeout), 0u);
  Queue(fresh, {MakeQTD(kPidIn, 8)});
  EXPECT_TRUE(controller_.requests.empty());
  Walk();
  ASSERT_EQ(controller_.requests.size(), 4u);
  std::vector<uint64_t> contexts;
  for (size_t i = 0; i < 3; ++i) contexts.push_back(controller_.requests[i].context);
  EXPECT_EQ(contexts, (std::vector<uint64_t>{sent[2].context, sent[0].context, sent[1].context}));
  EXPECT_EQ(SlotOf(controller_.requests[3]), 0x480u);
}

// A transfer waiting to be sent again is not at the daemon: a detach or a
// controller reset clears it without a cancel, and no pass sends it.
TEST_F(TransfersTest, DetachOrResetDropsATransferWaitingToBeSentAgain) {
  for (const bool detach : {true, false}) {
    SCOPED_TRACE(detach ? "detach" : "reset");
    controller_.requests.clear();
    const uint32_t qh = MakeQH(0, 1);
    AsyncRing({qh});
    Queue(qh, {MakeQTD(kPidIn, 8)});
    Walk();
    ASSERT_EQ(controller_.requests.size(), 1u);
    const Request first = controller_.requests[0];
    ASSERT_EQ(Respond(first, NuvolinkTransfers::kStatusTimeout), 0u);
    if (detach) {
      transfers_->CancelDevice(0, kDevice);
      EXPECT_EQ(controller_.requests.size(), 1u);
    } else {
      transfers_->Reset();
    }
    EXPECT_EQ(transfers_->GetSlot(0x180).state, NuvolinkTransfers::kIdle);
    controller_.regs.usbCmd &= ~kCmdAsyncEnable;  // the guest's schedule is gone with the device
    Walk();
    EXPECT_EQ(controller_.requests.size(), 1u);
    EXPECT_NE(Respond(first, 0, Pattern(8, 0)), 0u);
    controller_.regs.usbCmd |= kCmdAsyncEnable;
  }
}

TEST_F(TransfersTest, RefusedRequestFailsTheTransfer) {
  controller_.accept = false;
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  const uint32_t qtd = MakeQTD(kPidIn, 64);
  Queue(qh, {qtd});
  Walk();
  EXPECT_EQ(controller_.requests.size(), 1u);
  EXPECT_TRUE(controller_.Logged("failed to send request to daemon"));
  EXPECT_EQ(Token(qtd) & (kTokenActive | kTokenHalted), kTokenHalted);
  EXPECT_EQ(controller_.pending, kStsUsbErrInt);
  EXPECT_EQ(transfers_->GetSlot(0x180).state, NuvolinkTransfers::kIdle);
}

TEST_F(TransfersTest, UnreachableGuestBufferFailsTheTransferInsteadOfHangingIt) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  const uint32_t qtd = MakeQTD(kPidIn, 64);
  At<QTD>(qtd)->buffer[0] = 0x00001000;  // not memory
  Queue(qh, {qtd});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  Respond(controller_.requests[0], 0, Pattern(64, 0));
  EXPECT_EQ(Token(qtd) & (kTokenActive | kTokenHalted | kTokenDataBufferError), kTokenHalted | kTokenDataBufferError);
  EXPECT_EQ(controller_.pending, kStsUsbErrInt);
  EXPECT_EQ(transfers_->GetSlot(0x180).state, NuvolinkTransfers::kIdle);
}

TEST_F(TransfersTest, OutDataThatCannotBeReadGoesOutAsZeros) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  // An earlier request leaves its bytes in the data buffer.
  uint32_t buffer = 0;
  Queue(qh, {MakeQTD(kPidOut, 32, false, 0, &buffer)});
  std::memset(Bytes(buffer), 0xEE, 32);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  Respond(controller_.requests[0], 0);
  const uint32_t qtd = MakeQTD(kPidOut, 32);
  At<QTD>(qtd)->buffer[0] = 0x00001000;
  Queue(qh, {qtd});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 2u);
  EXPECT_EQ(controller_.requests[1].data, std::vector<uint8_t>(32, 0));
}

TEST_F(TransfersTest, AnswersForSlotsNotAtTheDaemonAreDropped) {
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  const Control control = QueueControl(qh, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  // A reset-port answer names slot 0 in its low bits but is another request.
  EXPECT_NE(transfers_->OnTransferComplete((1ull << 12) | (7ull << 32), 0, nullptr, 0), 0u);
  EXPECT_NE(Token(control.data) & kTokenActive, 0u);
  // An answer for an idle slot.
  EXPECT_NE(transfers_->OnTransferComplete(0x301, 0, nullptr, 0), 0u);
  EXPECT_TRUE(controller_.Logged("bad transfer state: Context - 0x301"));
}

// ---- detach and port resets ----

TEST_F(TransfersTest, DetachCancelsBothDirectionsAndDropsLateAnswers) {
  const uint32_t in = MakeQH(0, 2);
  const uint32_t out = MakeQH(0, 2);
  const uint32_t control = MakeQH(0, 0);
  AsyncRing({control, in, out});
  const uint32_t inQtd = MakeQTD(kPidIn, 512);
  Queue(in, {inQtd});
  Queue(out, {MakeQTD(kPidOut, 8)});
  QueueControl(control, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 3u);
  const std::vector<Request> sent = controller_.requests;
  const std::vector<uint8_t> before(Bytes(inQtd), Bytes(inQtd) + sizeof(QTD));

  controller_.requests.clear();
  transfers_->CancelDevice(0, kDevice);
  ASSERT_EQ(controller_.requests.size(), 3u);
  std::vector<std::pair<uint64_t, uint8_t>> cancels;
  for (const Request& request : controller_.requests) {
    EXPECT_EQ(request.kind, Request::kCancel);
    EXPECT_EQ(request.deviceId, kDevice);
    cancels.emplace_back(request.context, request.direction);
  }
  // Each cancel names the transfer it cancels, as it was sent.
  EXPECT_EQ(cancels, (std::vector<std::pair<uint64_t, uint8_t>>{
                         {sent[0].context, 1}, {sent[2].context, 0}, {sent[1].context, 1}}));
  EXPECT_EQ(SlotOf(sent[0]), 0x0u);
  EXPECT_EQ(SlotOf(sent[1]), 0x280u);
  EXPECT_EQ(SlotOf(sent[2]), 0x200u);
  for (uint32_t index : {0x0u, 0x200u, 0x280u}) EXPECT_EQ(transfers_->GetSlot(index).state, NuvolinkTransfers::kIdle);

  for (const Request& request : sent) EXPECT_NE(Respond(request, 0, Pattern(512, 1)), 0u);
  EXPECT_EQ(std::vector<uint8_t>(Bytes(inQtd), Bytes(inQtd) + sizeof(QTD)), before);
}

// Two devices without an address: the one that is not answering at address
// 0 leaves, and the other's transfer there goes on.
TEST_F(TransfersTest, DetachLeavesAnotherDevicesTransferAtTheSameAddressAlone) {
  constexpr uint64_t kOther = 0x77;
  controller_.ports[0] = {true, 0, kOther, 3};
  const uint32_t qh = MakeQH(0, 0);
  AsyncRing({qh});
  const Control control = QueueControl(qh, IOUSBDevRequest{0x80, 6, 0x0100, 0, 18}, kPidIn, 18);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  const Request sent = controller_.requests[0];
  EXPECT_EQ(sent.deviceId, kOther);

  controller_.requests.clear();
  transfers_->CancelDevice(0, kDevice);
  EXPECT_TRUE(controller_.requests.empty());
  EXPECT_EQ(transfers_->GetSlot(0).state, NuvolinkTransfers::kAtDaemon);
  EXPECT_EQ(Respond(sent, 0, Pattern(18, 3)), 0u);
  EXPECT_EQ(Token(control.status) & kTokenActive, 0u);
}

// Device A's transfer is at the daemon when A leaves; B takes A's port and
// address and the same endpoint. A's late answer completes nothing of B's.
TEST_F(TransfersTest, ALateAnswerForADeviceThatLeftLeavesTheNextDevicesTransferAlone) {
  constexpr uint64_t kNext = 0x77;
  const IOUSBDevRequest getDevice{0x80, 6, 0x0100, 0, 18};
  const uint32_t first = MakeQH(0, 0);
  AsyncRing({first});
  QueueControl(first, getDevice, kPidIn, 18);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  const Request late = controller_.requests[0];
  transfers_->CancelDevice(0, kDevice);

  controller_.ports[0] = {true, 0, kNext, 3};
  const uint32_t second = MakeQH(0, 0);
  AsyncRing({second});
  const Control control = QueueControl(second, getDevice, kPidIn, 18);
  controller_.requests.clear();
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  const Request current = controller_.requests[0];
  EXPECT_EQ(current.deviceId, kNext);
  EXPECT_EQ(SlotOf(current), SlotOf(late));
  EXPECT_NE(current.context, late.context);

  EXPECT_NE(Respond(late, 0, Pattern(18, 0xA0)), 0u);
  EXPECT_EQ(std::vector<uint8_t>(Bytes(control.dataBuffer), Bytes(control.dataBuffer) + 18),
            std::vector<uint8_t>(18, 0));
  for (uint32_t qtd : {control.setup, control.data, control.status}) EXPECT_NE(Token(qtd) & kTokenActive, 0u);
  EXPECT_EQ(transfers_->GetSlot(SlotOf(current)).state, NuvolinkTransfers::kAtDaemon);

  const std::vector<uint8_t> answer = Pattern(18, 0xB0);
  EXPECT_EQ(Respond(current, 0, answer), 0u);
  EXPECT_EQ(std::vector<uint8_t>(Bytes(control.dataBuffer), Bytes(control.dataBuffer) + 18), answer);
  EXPECT_EQ(Token(control.status) & kTokenActive, 0u);
}

// The tick only queues a port reset; the transfers thread sends the queued
// ones, in order, at the start of its next pass, schedules or not.
TEST_F(TransfersTest, QueuedPortResetsGoOutAtTheStartOfTheNextPass) {
  ASSERT_TRUE(transfers_->QueueResetPort(0, kDevice));
  ASSERT_TRUE(transfers_->QueueResetPort(4, 77));
  EXPECT_TRUE(controller_.requests.empty());
  EXPECT_TRUE(transfers_->HasQueuedResets());
  controller_.regs.usbCmd &= ~(kCmdAsyncEnable | kCmdPeriodicEnable);
  Walk();
  ASSERT_EQ(controller_.requests.size(), 2u);
  EXPECT_EQ(controller_.requests[0].kind, Request::kReset);
  EXPECT_EQ(controller_.requests[0].context, 1ull << 12);
  EXPECT_EQ(controller_.requests[0].deviceId, kDevice);
  EXPECT_EQ(controller_.requests[1].context, (5ull << 12) | (1ull << 32));
  EXPECT_EQ(controller_.requests[1].deviceId, 77u);
  EXPECT_FALSE(transfers_->HasQueuedResets());

  // A full queue refuses the next one and keeps what it holds.
  controller_.requests.clear();
  for (uint32_t i = 0; i < NuvolinkTransfers::kMaxQueuedResets; ++i) {
    ASSERT_TRUE(transfers_->QueueResetPort(i % 15, 100 + i)) << i;
  }
  EXPECT_FALSE(transfers_->QueueResetPort(0, 1));
  Walk();
  ASSERT_EQ(controller_.requests.size(), NuvolinkTransfers::kMaxQueuedResets);
  for (uint32_t i = 0; i < NuvolinkTransfers::kMaxQueuedResets; ++i) {
    EXPECT_EQ(controller_.requests[i].deviceId, 100u + i);
  }
  // A controller reset drops what waits.
  ASSERT_TRUE(transfers_->QueueResetPort(0, kDevice));
  transfers_->Reset();
  controller_.requests.clear();
  Walk();
  EXPECT_TRUE(controller_.requests.empty());
}

TEST_F(TransfersTest, PortResetRequestsCarryPortAndSequence) {
  ASSERT_TRUE(transfers_->SendResetPort(0, kDevice));
  ASSERT_TRUE(transfers_->SendResetPort(4, 77));
  ASSERT_EQ(controller_.requests.size(), 2u);
  EXPECT_EQ(controller_.requests[0].kind, Request::kReset);
  EXPECT_EQ(controller_.requests[0].context, 1ull << 12);
  EXPECT_EQ(controller_.requests[0].deviceId, kDevice);
  EXPECT_EQ(controller_.requests[1].context, (5ull << 12) | (1ull << 32));
  EXPECT_EQ(controller_.requests[1].deviceId, 77u);
  transfers_->Reset();
  transfers_->SendResetPort(2, kDevice);
  EXPECT_EQ(controller_.requests[2].context, 3ull << 12);
}

TEST_F(TransfersTest, ResetEmptiesEverySlot) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  Queue(qh, {MakeQTD(kPidIn, 8)});
  Walk();
  ASSERT_EQ(transfers_->GetSlot(0x180).state, NuvolinkTransfers::kAtDaemon);
  transfers_->Reset();
  EXPECT_EQ(transfers_->GetSlot(0x180).state, NuvolinkTransfers::kIdle);
  EXPECT_NE(Respond(controller_.requests[0], 0, Pattern(8, 0)), 0u);
}

// ---- overlay ----

TEST_F(TransfersTest, OverlayKeepsTheToggleWithoutDataToggleControl) {
  const uint32_t qh = MakeQH(0, 1);
  AsyncRing({qh});
  At<QH>(qh)->overlay.token = kTokenDataToggle;
  At<QH>(qh)->endpointChar |= 5u << kQhNakReloadShift;
  const uint32_t qtd = MakeQTD(kPidOut, 8);
  Queue(qh, {qtd});
  Walk();
  ASSERT_EQ(controller_.requests.size(), 1u);
  EXPECT_NE(Overlay(qh) & kTokenDataToggle, 0u);  // kept from before, not the qTD's 0
  EXPECT_EQ((At<QH>(qh)->overlay.altNext & kAltNakCountMask) >> kAltNakCountShift, 5u);
  EXPECT_EQ(At<QH>(qh)->current, qtd);
  Respond(controller_.requests[0], 0);
  EXPECT_EQ(Overlay(qh) & kTokenDataToggle, 0u);  // toggled by the completion
}

}  // namespace
}  // namespace nuvolink
