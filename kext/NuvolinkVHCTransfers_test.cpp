// The controller's transfers on virtual time: a guest schedule in simulated
// physical memory, the controller's own threads walking it, the requests
// read from the daemon's queue and the answers handed back through the
// controller client, as the daemon does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kext/nuvhci/EHCI.h"
#include "platform/kernel/IOMemoryDescriptor.h"
#include "tests/support/VHCTesting.h"

namespace nuvolink::testing {
namespace {

using namespace ehci;

constexpr uint64_t kDeviceId = 0xD1;

class VHCTransfersTest : public VHCTest {
 protected:
  void SetUp() override {
    VHCTest::SetUp();
    memory_ = OSPtr<IOBufferMemoryDescriptor>::adopt(
        IOBufferMemoryDescriptor::withCapacity(kGuestBytes, kIODirectionInOut, true));
    ASSERT_TRUE(memory_);
    host_ = static_cast<uint8_t*>(memory_->getBytesNoCopy());
    base_ = static_cast<uint32_t>(PhysicalMemory::ToPhysical(host_, kGuestBytes));
    ASSERT_NE(base_, 0u);
    next_ = base_;
    nuvhci_attach_response located{};
    ASSERT_EQ(CallStruct(client_, NUVHCI_SEL_ATTACH, nuvhci_attach_request{kDeviceId, 2, 0}, &located,
                         sizeof(located)),
              kIOReturnSuccess);
    ResetPort(0);  // the device answers at address 0 once the guest has reset its port
    DrainRequests(client_);
    WriteOp(kRegUsbIntr - kCapLength, kStsUsbInt | kStsUsbErrInt);
  }

  void TearDown() override {
    // The controller's threads stop before the guest memory goes.
    if (vhc_) vhc_->StopTransfersThread();
    memory_.reset();
    VHCTest::TearDown();
  }

  static constexpr uint32_t kGuestBytes = 256 * 1024;

  uint32_t Alloc(uint32_t bytes, uint32_t alignment = 32) {
    next_ = (next_ + alignment - 1) & ~(alignment - 1);
    const uint32_t at = next_;
    next_ += bytes;
    EXPECT_LE(next_, base_ + kGuestBytes);
    return at;
  }
  template <class T>
  T* At(uint32_t address) {
    return reinterpret_cast<T*>(host_ + (address - base_));
  }
  uint32_t Load(uint32_t address) { return __atomic_load_n(At<uint32_t>(address), __ATOMIC_SEQ_CST); }

  uint32_t MakeQH(uint32_t endpoint) {
    const uint32_t at = Alloc(64);
    QH* qh = At<QH>(at);
    qh->link = MakeLink(at, kTypeQH);
    qh->endpointChar = (endpoint << kQhEndpointShift) | (kQhSpeedHigh << kQhSpeedShift) | (64u << kQhMaxPacketShift) |
                       (endpoint == 0 ? kQhDataToggleControl : 0);
    qh->endpointCaps = 1u << kQhMultShift;
    qh->overlay.next = kLinkTerminate;
    qh->overlay.altNext = kLinkTerminate;
    return at;
  }
  uint32_t MakeQTD(Pid pid, uint32_t bytes, bool ioc, uint32_t* buffer) {
    const uint32_t at = Alloc(sizeof(QTD));
    const uint32_t data = Alloc(std::max<uint32_t>(bytes, 1), 4096);
    QTD* qtd = At<QTD>(at);
    qtd->next = kLinkTerminate;
    qtd->altNext = kLinkTerminate;
    qtd->token = MakeToken(pid, bytes, 3, ioc);
    for (unsigned i = 0; i < kBufferPointers; ++i) qtd->buffer[i] = data + i * kPageBytes;
    if (buffer != nullptr) *buffer = data;
    return at;
  }
  void Ring(const std::vector<uint32_t>& qhs) {
    At<QH>(qhs.front())->endpointChar |= kQhHead;
    for (size_t i = 0; i < qhs.size(); ++i) At<QH>(qhs[i])->link = MakeLink(qhs[(i + 1) % qhs.size()], kTypeQH);
    WriteOp(kRegAsyncListAddr - kCapLength, qhs.front());
  }
  void StartAsync() {
    WriteOp(kRegUsbCmd - kCapLength, Op(kRegUsbCmd - kCapLength) | kCmdRunStop | kCmdAsyncEnable);
    AdvanceMicroFrames(1);
  }

  // Moves time a micro-frame at a time until `count` requests came.
  std::vector<nuvhci_request> AwaitRequests(size_t count) {
    std::vector<nuvhci_request> got;
    nexalis::Testing::Eventually([&] {
      AdvanceMicroFrames(1);
      for (const nuvhci_request& request : DrainRequests(client_)) {
        // Payload entries (data of OUT requests) are not headers.
        if (request.headerLength == kRequestHeaderBytes || request.headerLength == kCtrlRequestHeaderBytes) {
          got.push_back(request);
        }
      }
      return got.size() >= count;
    });
    return got;
  }

  IOReturn Answer(uint64_t context, uint32_t status, const std::vector<uint8_t>& data) {
    if (!data.empty()) {
      OSPtr<IOSharedDataQueue> responses = client_->GetQueue(NUVHCI_QUEUE_RESPONSES);
      if (!responses || !responses->enqueue(data.data(), static_cast<uint32_t>(data.size()))) return kIOReturnError;
    }
    nuvhci_response response{};
    response.size = kResponseBytes;
    response.kind = NUVHCI_RESP_GENERAL;
    response.payloadLength = static_cast<uint32_t>(data.size());
    response.context = context;
    response.status = status;
    MethodCall call;
    call.structIn = &response;
    call.structInSize = kResponseBytes;
    return Call(client_, NUVHCI_SEL_USBCMD, call);
  }

  OSPtr<IOBufferMemoryDescriptor> memory_;
  uint8_t* host_ = nullptr;
  uint32_t base_ = 0;
  uint32_t next_ = 0;
};

TEST_F(VHCTransfersTest, ControlTransferGoesToTheDaemonAndItsAnswerToTheGuest) {
  const uint32_t qh = MakeQH(0);
  uint32_t setupBuffer = 0;
  uint32_t dataBuffer = 0;
  const uint32_t setup = MakeQTD(kPidSetup, 8, false, &setupBuffer);
  const uint32_t data = MakeQTD(kPidIn, 18, false, &dataBuffer);
  const uint32_t status = MakeQTD(kPidOut, 0, true, nullptr);
  const IOUSBDevRequest getDevice{0x80, 6, 0x0100, 0, 18};
  std::memcpy(At<uint8_t>(setupBuffer), &getDevice, sizeof(getDevice));
  At<QTD>(setup)->next = data;
  At<QTD>(data)->next = status;
  At<QH>(qh)->overlay.next = setup;
  Ring({qh});
  StartAsync();

  const std::vector<nuvhci_request> requests = AwaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_CTRL);
  EXPECT_EQ(requests[0].deviceId, kDeviceId);
  EXPECT_EQ(requests[0].direction, NUVHCI_DIR_IN);
  EXPECT_EQ(requests[0].context & NuvolinkTransfers::kContextSlotMask, 0u);
  EXPECT_EQ(std::memcmp(&requests[0].setup, &getDevice, sizeof(getDevice)), 0);

  std::vector<uint8_t> descriptor(18);
  for (size_t i = 0; i < descriptor.size(); ++i) descriptor[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_EQ(Answer(requests[0].context, 0, descriptor), kIOReturnSuccess);
  EXPECT_EQ(std::memcmp(At<uint8_t>(dataBuffer), descriptor.data(), descriptor.size()), 0);
  for (uint32_t qtd : {setup, data, status}) EXPECT_EQ(Load(qtd + 8) & kTokenActive, 0u);
  // The completion's USBINT reaches USBSTS at the next pass.
  EXPECT_TRUE(nexalis::Testing::Eventually([&] {
    AdvanceMicroFrames(1);
    return (Op(kRegUsbSts - kCapLength) & kStsUsbInt) != 0;
  }));
}

TEST_F(VHCTransfersTest, PendingBulkInLeavesTheOutEndpointFreeAndDetachCancelsBoth) {
  const uint32_t in = MakeQH(2);
  const uint32_t out = MakeQH(2);
  uint32_t outBuffer = 0;
  const uint32_t inQtd = MakeQTD(kPidIn, 512, true, nullptr);
  const uint32_t outQtd = MakeQTD(kPidOut, 31, true, &outBuffer);
  std::memset(At<uint8_t>(outBuffer), 0x5A, 31);
  At<QH>(in)->overlay.next = inQtd;
  At<QH>(out)->overlay.next = outQtd;
  Ring({in, out});
  StartAsync();

  const std::vector<nuvhci_request> requests = AwaitRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_BULK);
  EXPECT_EQ(requests[0].endpoint, 2);
  EXPECT_EQ(requests[0].direction, NUVHCI_DIR_IN);
  EXPECT_EQ(requests[1].type, NUVHCI_REQ_BULK);
  EXPECT_EQ(requests[1].endpoint, 2);
  EXPECT_EQ(requests[1].direction, NUVHCI_DIR_OUT);
  EXPECT_EQ(requests[1].transferLength, 31u);
  EXPECT_EQ(requests[1].payloadLength, 31u);
  ASSERT_EQ(Answer(requests[1].context, 0, {}), kIOReturnSuccess);
  EXPECT_EQ(Load(outQtd + 8) & kTokenActive, 0u);
  EXPECT_NE(Load(inQtd + 8) & kTokenActive, 0u);

  nuvhci_detach_request detach{kDeviceId};
  ASSERT_EQ(CallStruct(client_, NUVHCI_SEL_DETACH, detach), kIOReturnSuccess);
  const std::vector<nuvhci_request> after = DrainRequests(client_);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0].type, NUVHCI_REQ_CANCEL);
  EXPECT_EQ(after[0].context, requests[0].context);
  EXPECT_EQ(after[0].direction, NUVHCI_DIR_IN);
  EXPECT_EQ(after.back().type, NUVHCI_REQ_DISCONNECTED);
  // The daemon's late answer is dropped: the guest's qTD stays as it was.
  const QTD before = *At<QTD>(inQtd);
  ASSERT_EQ(Answer(requests[0].context, 0, std::vector<uint8_t>(512, 1)), kIOReturnSuccess);
  EXPECT_EQ(std::memcmp(At<QTD>(inQtd), &before, sizeof(QTD)), 0);
}

// A completion wakes the walker at once: the rest of a transfer goes to the
// daemon, and the transfer's interrupt reaches USBSTS, with the clock
// standing still (no tick runs).
TEST_F(VHCTransfersTest, CompletionIsFollowedUpWithoutWaitingForATick) {
  const uint32_t qh = MakeQH(2);
  const uint32_t first = MakeQTD(kPidOut, 100, false, nullptr);  // shorter than 0x5000: a request of its own
  const uint32_t second = MakeQTD(kPidOut, kMaxQtdBytes, true, nullptr);
  At<QTD>(first)->next = second;
  At<QH>(qh)->overlay.next = first;
  Ring({qh});
  StartAsync();
  const std::vector<nuvhci_request> requests = AwaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].transferLength, 100u);

  const uint64_t ticks = vhc_->TickCount();
  ASSERT_EQ(Answer(requests[0].context, 0, {}), kIOReturnSuccess);
  nuvhci_request rest{};
  ASSERT_TRUE(nexalis::Testing::Eventually([&] {
    for (const nuvhci_request& request : DrainRequests(client_)) {
      if (request.headerLength == kRequestHeaderBytes) rest = request;
    }
    return rest.headerLength != 0;
  }));
  EXPECT_EQ(rest.transferLength, kMaxQtdBytes);
  EXPECT_EQ(Op(kRegUsbSts - kCapLength) & kStsUsbInt, 0u);
  ASSERT_EQ(Answer(rest.context, 0, {}), kIOReturnSuccess);
  EXPECT_EQ(Load(second + 8) & kTokenActive, 0u);
  EXPECT_TRUE(nexalis::Testing::Eventually([&] { return (Op(kRegUsbSts - kCapLength) & kStsUsbInt) != 0; }));
  EXPECT_EQ(vhc_->TickCount(), ticks);
}

// Two IOC bulk IN transfers at the daemon; the first is answered and its
// USBINT committed, the guest turns the asynchronous schedule off, and the
// second is answered within the interrupt threshold of the first commit,
// before a pass has forgotten it (ASS still reads 1 until one has). The
// tick idles with no schedule, yet the second USBINT reaches USBSTS once
// the threshold has passed: nothing owed to the guest waits for a schedule
// to run again.
TEST_F(VHCTransfersTest, CompletionInterruptAfterTheSchedulesWentOffIsCommitted) {
  constexpr uint32_t kThreshold = 64;  // micro-frames
  const uint32_t first = MakeQH(1);
  const uint32_t second = MakeQH(2);
  const uint32_t firstQtd = MakeQTD(kPidIn, 64, true, nullptr);
  const uint32_t secondQtd = MakeQTD(kPidIn, 64, true, nullptr);
  At<QH>(first)->overlay.next = firstQtd;
  At<QH>(second)->overlay.next = secondQtd;
  Ring({first, second});
  WriteOp(kRegUsbCmd - kCapLength, (kThreshold << 16) | kCmdRunStop | kCmdAsyncEnable);
  AdvanceMicroFrames(1);
  const std::vector<nuvhci_request> requests = AwaitRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  auto usbInt = [&] { return (Op(kRegUsbSts - kCapLength) & kStsUsbInt) != 0; };

  // The clock stands still while the first answer's pass commits its
  // USBINT; from there on it moves a micro-frame at a time, each one's pass
  // run, so that the second answer comes well within the threshold.
  ASSERT_EQ(Answer(requests[0].context, 0, std::vector<uint8_t>(64, 1)), kIOReturnSuccess);
  ASSERT_TRUE(nexalis::Testing::Eventually(usbInt));
  const uint32_t committed = Op(kRegFrIndex - kCapLength);
  auto microFrameWithItsPass = [&] {
    const uint64_t passes = vhc_->TransfersPassCount();
    AdvanceMicroFrames(1);
    return nexalis::Testing::Eventually([&] { return vhc_->TransfersPassCount() > passes; });
  };
  // Held five micro-frames, then withdrawn; then the schedule goes off and
  // the tick idles as in the product.
  for (int frame = 0; frame < 8 && usbInt(); ++frame) ASSERT_TRUE(microFrameWithItsPass());
  ASSERT_FALSE(usbInt());
  // The passes run here from now on, until the answer is in.
  ASSERT_TRUE(vhc_->StopTransfersThread());
  WriteOp(kRegUsbCmd - kCapLength, Op(kRegUsbCmd - kCapLength) & ~kCmdAsyncEnable);
  AdvanceMicroFrames(1);
  ASSERT_NE(Op(kRegUsbSts - kCapLength) & kStsAsyncStatus, 0u) << "shown before the held transfer was forgotten";
  vhc_->SetIdlePollPeriod(NuvolinkVHC::kIdlePollPeriod);
  ASSERT_TRUE(nexalis::Testing::Eventually([&] { return vhc_->IsTickIdle() && vhc_->TickCaughtUp(); }));

  ASSERT_LT(Op(kRegFrIndex - kCapLength) - committed, kThreshold / 2);
  ASSERT_EQ(Answer(requests[1].context, 0, std::vector<uint8_t>(64, 2)), kIOReturnSuccess);
  EXPECT_EQ(Load(secondQtd + 8) & kTokenActive, 0u);
  // The pass the completion wakes shows the stop and finds the threshold
  // not yet passed.
  vhc_->TransfersWorker();
  EXPECT_EQ(Op(kRegUsbSts - kCapLength) & kStsAsyncStatus, 0u);
  EXPECT_FALSE(usbInt());
  ASSERT_TRUE(vhc_->StartTransfersThread());
  // 300 ms on the clock, a millisecond at a time, each step's ticks made.
  for (int ms = 0; ms < 300 && !usbInt(); ++ms) {
    KernelClock::Control::Advance(8 * vhc_->TickPeriod());
    ASSERT_TRUE(nexalis::Testing::Eventually([&] { return vhc_->TickCaughtUp(); }));
  }
  EXPECT_TRUE(nexalis::Testing::Eventually(usbInt, std::chrono::seconds(2)));
}

// Device A's bulk IN is at the daemon when A is detached; B is attached on
// the same port, takes the same address, and its IN transfer on the same
// endpoint goes to the daemon. A's late answer, handed back as the daemon
// does, writes nothing into B's qTD; B's own answer completes it.
TEST_F(VHCTransfersTest, LateAnswerForADetachedDeviceLeavesTheNextDevicesTransferAlone) {
  const uint32_t first = MakeQH(2);
  Ring({first});
  StartAsync();
  const uint32_t firstQtd = MakeQTD(kPidIn, 512, true, nullptr);
  At<QH>(first)->overlay.next = firstQtd;
  const std::vector<nuvhci_request> before = AwaitRequests(1);
  ASSERT_EQ(before.size(), 1u);
  const uint64_t late = before[0].context;
  ASSERT_EQ(CallStruct(client_, NUVHCI_SEL_DETACH, nuvhci_detach_request{kDeviceId}), kIOReturnSuccess);
  // The guest retires A's transfer.
  __atomic_and_fetch(&At<QTD>(firstQtd)->token, ~kTokenActive, __ATOMIC_SEQ_CST);

  constexpr uint64_t kNextDevice = 0xD2;
  nuvhci_attach_response located{};
  ASSERT_EQ(CallStruct(client_, NUVHCI_SEL_ATTACH, nuvhci_attach_request{kNextDevice, 2, 0}, &located,
                       sizeof(located)),
            kIOReturnSuccess);
  ResetPort(0);
  DrainRequests(client_);
  const uint32_t second = MakeQH(2);
  uint32_t buffer = 0;
  const uint32_t qtd = MakeQTD(kPidIn, 512, true, &buffer);
  At<QH>(second)->overlay.next = qtd;
  Ring({second});
  const std::vector<nuvhci_request> after = AwaitRequests(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].deviceId, kNextDevice);
  EXPECT_EQ(after[0].context & NuvolinkTransfers::kContextSlotMask, late & NuvolinkTransfers::kContextSlotMask);
  EXPECT_NE(after[0].context, late);

  ASSERT_EQ(Answer(late, 0, std::vector<uint8_t>(512, 0xAA)), kIOReturnSuccess);
  EXPECT_NE(Load(qtd + 8) & kTokenActive, 0u);
  EXPECT_EQ(std::vector<uint8_t>(At<uint8_t>(buffer), At<uint8_t>(buffer) + 512), std::vector<uint8_t>(512, 0));
  ASSERT_EQ(Answer(after[0].context, 0, std::vector<uint8_t>(512, 0xBB)), kIOReturnSuccess);
  EXPECT_EQ(Load(qtd + 8) & kTokenActive, 0u);
  EXPECT_EQ(std::vector<uint8_t>(At<uint8_t>(buffer), At<uint8_t>(buffer) + 512), std::vector<uint8_t>(512, 0xBB));
}

// The kernel moved, so the walker's address from the launch no longer
// resolves and the controller maps guest memory itself. What a pass or a
// completion maps goes when it ends: transfers keep working however many
// addresses the guest's buffers take over time.
TEST_F(VHCTransfersTest, MappingsMadeWithoutTheKernelsWalkerGoWhenThePassOrCompletionEnds) {
  ASSERT_TRUE(KernelImage::Control::SetSlide(KernelImage::kDefaultSlide + 0x100000));
  ASSERT_TRUE(vhc_->StopTransfersThread());  // the passes run here, one at a time
  const size_t live = IOMemoryMap::Control::LiveCount();
  const uint32_t qh = MakeQH(2);
  Ring({qh});
  StartAsync();
  const uint32_t page = Alloc(kPageBytes, kPageBytes);
  const uint32_t qtd = Alloc(sizeof(QTD));
  for (uint32_t round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    // IN of 64 bytes at a new offset of the page each time.
    const uint32_t offset = round * 128 + 8;
    QTD* descriptor = At<QTD>(qtd);
    descriptor->next = kLinkTerminate;
    descriptor->altNext = kLinkTerminate;
    for (unsigned i = 0; i < kBufferPointers; ++i) descriptor->buffer[i] = page + i * kPageBytes;
    descriptor->buffer[0] = page + offset;
    __atomic_store_n(&descriptor->token, MakeToken(kPidIn, 64, 3, true), __ATOMIC_SEQ_CST);
    At<QH>(qh)->overlay.next = qtd;
    __atomic_and_fetch(&At<QH>(qh)->overlay.token, ~kTokenActive, __ATOMIC_SEQ_CST);
    vhc_->TransfersWorker();
    std::vector<nuvhci_request> requests = DrainRequests(client_);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(vhc_->KeptMappingCount(), 0u);
    EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live);
    const std::vector<uint8_t> data(64, static_cast<uint8_t>(round + 1));
    ASSERT_EQ(Answer(requests[0].context, 0, data), kIOReturnSuccess);
    EXPECT_EQ(Load(qtd + 8) & kTokenActive, 0u);
    EXPECT_EQ(std::vector<uint8_t>(At<uint8_t>(page + offset), At<uint8_t>(page + offset) + 64), data);
    EXPECT_EQ(vhc_->KeptMappingCount(), 0u);
    EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live);
  }
}

}  // namespace
}  // namespace nuvolink::testing
