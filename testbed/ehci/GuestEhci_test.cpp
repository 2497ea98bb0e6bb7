// The virtual EHCI controller driven end to end by the guest host driver:
// the guest driver matches the controller's PCI nub, maps its register
// window, registers its interrupt routines through the nub and the virtual
// interrupt controller, and programs registers and schedules in simulated
// physical memory; the daemon double answers the requests that the
// controller makes of the guest's transfers.
//
// The kernel runs on virtual time: every wait of the guest advances the
// clock by one micro-frame and waits for the controller's tick to have run,
// and lets the daemon double answer what is on the requests queue. The last
// test runs the whole path on the real clock with the double's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>

#include "kext/nuvhci/NuvolinkVHC.h"
#include "kext/nuvic/NuvicModule.h"
#include "testbed/ehci/DaemonDouble.h"
#include "testbed/ehci/GuestEhciDriver.h"
#include "testbed/ehci/GuestEhciHost.h"
#include "tests/support/Eventually.h"
#include "tests/support/KextTesting.h"

namespace nxtestbed::ehci {
namespace {

using namespace nxkernel;
using nexalis::Testing::Eventually;
using nuvolink::NuvolinkVHC;

constexpr uint64_t kDeviceId = 0x1234;
constexpr uint32_t kHighSpeed = 2;
constexpr uint8_t kAddress = 5;
constexpr uint32_t kStatusStall = 0xe000404f;
constexpr uint32_t kStatusOverrun = 0xe00002e8;
constexpr uint32_t kStatusTimeout = 0xe0004051;
constexpr uint32_t kStatusNoDevice = 0xe00002c0;

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// The controller's transfer slot of an endpoint: address, direction in bit
// 7, endpoint number from bit 8.
uint64_t Slot(uint8_t address, uint8_t endpoint, bool in) {
  return address | (in ? 0x80u : 0u) | uint32_t{endpoint} << 8;
}

class GuestEhciTest : public nuvolink::testing::KextTest {
 protected:
  GuestEhciTest() { loadOnSetUp_ = false; }

  void SetUp() override {
    KextTest::SetUp();
    KernelClock::Control::UseVirtualTime(virtualTime_);
    nuvolink::RegisterNuvicModule();
    RegisterGuestEhciModule();
    ASSERT_EQ(Kexts::Load(nuvolink::kNuvicIdentifier), kIOReturnSuccess);
    ASSERT_EQ(Kexts::Load(kGuestEhciIdentifier), kIOReturnSuccess);
    ASSERT_NO_FATAL_FAILURE(LoadBoth());
    daemon_ = std::make_unique<DaemonDouble>();
    ASSERT_EQ(daemon_->Open(), kIOReturnSuccess);
    ASSERT_EQ(daemon_->Launch(), kIOReturnSuccess);
    vhc_ = daemon_->Controller();
    ASSERT_TRUE(vhc_);
    driver_ = GuestEhciDriver::Find();
    ASSERT_TRUE(driver_);
    host_ = driver_->Host();
    ASSERT_NE(host_, nullptr);
    GuestEhciHost::Options options;
    if (virtualTime_) {
      options.idle = [this] { Step(); };
    } else {
      daemon_->StartThread();
    }
    host_->SetOptions(options);
    device_ = std::make_shared<LoopbackDevice>();
  }

  void TearDown() override {
    if (host_ && started_) host_->Stop();
    if (daemon_) daemon_->StopThread();
    host_ = nullptr;
    driver_.reset();
    vhc_.reset();
    daemon_.reset();
    KextTest::TearDown();
  }

  // One micro-frame: the daemon answers what waits, the clock moves by one
  // tick period and the tick makes what is due (nothing while it sleeps
  // idle until its next look at the registers).
  void Step() {
    daemon_->Pump();
    KernelClock::Control::Advance(NuvolinkVHC::kTickPeriod);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!vhc_->TickCaughtUp() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  }

  // The guest's start runs the periodic schedule too (virtual time).
  void RunPeriodicToo() {
    GuestEhciHost::Options options;
    options.idle = [this] { Step(); };
    options.periodic = true;
    host_->SetOptions(options);
  }

  void Start() {
    ASSERT_EQ(host_->Start(), kIOReturnSuccess);
    started_ = true;
  }

  void AttachAndEnumerate(GuestEhciHost::Enumerated* found = nullptr) {
    ASSERT_NO_FATAL_FAILURE(Start());
    uint32_t location = 0;
    ASSERT_EQ(daemon_->Attach(kDeviceId, kHighSpeed, device_, &location), kIOReturnSuccess);
    GuestEhciHost::Enumerated enumerated;
    ASSERT_EQ(host_->Enumerate(0, kAddress, &enumerated), kIOReturnSuccess);
    if (found) *found = enumerated;
    daemon_->ClearRequests();
  }

  std::vector<DaemonDouble::Request> RequestsOf(uint16_t type) {
    std::vector<DaemonDouble::Request> matching;
    for (const DaemonDouble::Request& request : daemon_->Requests()) {
      if (request.header.type == type) matching.push_back(request);
    }
    return matching;
  }

  bool virtualTime_ = true;
  bool started_ = false;
  std::unique_ptr<DaemonDouble> daemon_;
  OSPtr<NuvolinkVHC> vhc_;
  OSPtr<GuestEhciDriver> driver_;
  GuestEhciHost* host_ = nullptr;
  std::shared_ptr<LoopbackDevice> device_;
};

TEST_F(GuestEhciTest, GuestSeesResetRegistersAndConfigurationSpaceThroughTheNub) {
  EXPECT_EQ(host_->Read(kCapLength) & 0xFF, 0x20u);
  EXPECT_EQ(host_->Read(kCapLength) >> 16, 0x0100u);  // HCIVERSION
  EXPECT_EQ(host_->Read(kHcsParams), 0x1Fu);
  EXPECT_EQ(host_->Read(kHccParams), 0x80u);
  EXPECT_EQ(host_->ReadOp(kUsbCmd), 0x00080000u);
  EXPECT_EQ(host_->ReadOp(kUsbSts), kStsHalted);
  EXPECT_EQ(host_->PortCount(), 15u);
  for (unsigned port = 0; port < host_->PortCount(); ++port) EXPECT_EQ(host_->PortStatus(port), kPortPower) << port;

  IOPCIDevice* nub = driver_->Nub();
  ASSERT_NE(nub, nullptr);
  EXPECT_EQ(nub->configRead32(kIOPCIConfigVendorID), 0x5C268086u);
  EXPECT_EQ(nub->configRead32(kIOPCIConfigRevisionID), 0x0C032000u);
  // The driver switched on memory space and bus mastering.
  EXPECT_EQ(nub->configRead16(kIOPCIConfigCommand), kIOPCICommandMemorySpace | kIOPCICommandBusMaster);
}

TEST_F(GuestEhciTest, StartedControllerRunsTheAsyncScheduleAndCountsMicroFrames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t status = host_->ReadOp(kUsbSts);
  EXPECT_EQ(status & kStsHalted, 0u);
  EXPECT_NE(status & kStsAsyncOn, 0u);
  EXPECT_EQ(host_->ReadOp(kUsbCmd) & kCmdThresholdMask, kCmdThreshold1);
  // No device to serve yet: the tick counts the micro-frames at its looks.
  const uint32_t idleFrames = static_cast<uint32_t>(NuvolinkVHC::kIdlePollPeriod / NuvolinkVHC::kTickPeriod);
  const uint32_t before = host_->ReadOp(kFrIndex);
  for (uint32_t i = 0; i < idleFrames + 16; ++i) Step();
  EXPECT_GE((host_->ReadOp(kFrIndex) - before) & 0x3FFF, 16u);

  ASSERT_EQ(host_->Stop(), kIOReturnSuccess);
  started_ = false;
  EXPECT_NE(host_->ReadOp(kUsbSts) & kStsHalted, 0u);
}

// No schedule and no device: the tick only looks at the registers now and
// then. The guest's start is answered at such a look; the schedule it
// enables keeps the tick idle while no device is there to serve (a running
// controller looks every millisecond while its guest is busy, as just after
// the start), and the device attached keeps it going a micro-frame at a
// time; transfers complete.
TEST_F(GuestEhciTest, IdleControllerWakesForTheGuestsScheduleAndItsDevice) {
  ASSERT_TRUE(Eventually([&] { return vhc_->IsTickIdle() && vhc_->TickCaughtUp(); }));
  const uint64_t idleWakes = vhc_->TickWakeCount();
  const uint32_t idleFrames = static_cast<uint32_t>(NuvolinkVHC::kIdlePollPeriod / NuvolinkVHC::kTickPeriod);
  for (uint32_t i = 0; i < 4 * idleFrames; ++i) Step();
  EXPECT_LE(vhc_->TickWakeCount() - idleWakes, 5u);

  ASSERT_NO_FATAL_FAILURE(Start());  // a look takes the reset and the schedule
  ASSERT_TRUE(Eventually([&] { return vhc_->IsTickIdle() && vhc_->TickCaughtUp(); }));
  const uint64_t scheduleWakes = vhc_->TickWakeCount();
  for (uint32_t i = 0; i < 4 * idleFrames; ++i) Step();
  const uint32_t runningFrames = static_cast<uint32_t>(NuvolinkVHC::kRunningIdlePollPeriod / NuvolinkVHC::kTickPeriod);
  EXPECT_LE(vhc_->TickWakeCount() - scheduleWakes, 4 * idleFrames / runningFrames + 1);

  uint32_t location = 0;
  ASSERT_EQ(daemon_->Attach(kDeviceId, kHighSpeed, device_, &location), kIOReturnSuccess);
  ASSERT_TRUE(Eventually([&] { return !vhc_->IsTickIdle() && vhc_->TickCaughtUp(); }));
  const uint64_t ticks = vhc_->TickCount();
  const uint32_t frame = host_->ReadOp(kFrIndex);
  for (int i = 0; i < 8; ++i) Step();
  EXPECT_EQ(vhc_->TickCount(), ticks + 8);  // every micro-frame again
  EXPECT_EQ((host_->ReadOp(kFrIndex) - frame) & 0x3FFF, 8u);
  GuestEhciHost::Enumerated enumerated;
  ASSERT_EQ(host_->Enumerate(0, kAddress, &enumerated), kIOReturnSuccess);
  EXPECT_EQ(enumerated.device, LoopbackDevice::DeviceDescriptor());
  const std::vector<uint8_t> out = Pattern(3000, 7);
  uint32_t actual = 0;
  ASSERT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 3000, &actual), kIOReturnSuccess);
  EXPECT_EQ(actual, 3000u);
  std::vector<uint8_t> in(3000);
  ASSERT_EQ(host_->Bulk(kAddress, 0x82, in.data(), 3000, &actual), kIOReturnSuccess);
  EXPECT_EQ(in, out);
}

TEST_F(GuestEhciTest, AttachConnectsThePortAndReachesTheGuestInterruptRoutines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint64_t actions = driver_->ActionCalls();
  uint32_t location = 0;
  ASSERT_EQ(daemon_->Attach(kDeviceId, kHighSpeed, device_, &location), kIOReturnSuccess);
  // The guest driver's location id with port 0 + 1 in its first zero nibble.
  EXPECT_EQ(location, driver_->LocationID() | 1u << 20);
  ASSERT_EQ(host_->WaitForConnect(0), kIOReturnSuccess);
  EXPECT_NE(host_->PortStatus(0) & kPortConnect, 0u);
  EXPECT_EQ(host_->PortStatus(1) & kPortConnect, 0u);
  // Port Change Detect is enabled: the controller called the guest's
  // filter, which saw the bit, and then its action.
  EXPECT_GT(driver_->FilterCalls(), 0u);
  EXPECT_GT(driver_->ActionCalls(), actions);
  // The interrupt found the port connected, with Connect Status Change.
  EXPECT_EQ(host_->PortStatusAtInterrupts(0) & (kPortConnect | kPortConnectChange),
            kPortConnect | kPortConnectChange);
  daemon_->Pump();
  const std::vector<DaemonDouble::Request> connected = RequestsOf(nuvolink::NUVHCI_REQ_CONNECTED);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].header.deviceId, kDeviceId);

  // Detach: the interrupt finds the port disconnected, with Connect Status
  // Change again.
  host_->ClearPortStatusAtInterrupts();
  ASSERT_EQ(daemon_->Detach(kDeviceId), kIOReturnSuccess);
  EXPECT_EQ(host_->PortStatusAtInterrupts(0) & (kPortConnect | kPortConnectChange), kPortConnectChange);
}

TEST_F(GuestEhciTest, EnumerationReadsDescriptorsAndKeepsSetAddressFromTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(daemon_->Attach(kDeviceId, kHighSpeed, device_, nullptr), kIOReturnSuccess);
  GuestEhciHost::Enumerated found;
  ASSERT_EQ(host_->Enumerate(0, kAddress, &found), kIOReturnSuccess);

  EXPECT_EQ(found.device, LoopbackDevice::DeviceDescriptor());
  // The interrupt endpoint's interval 8 reaches the guest as 1; the bulk
  // endpoints' intervals stay.
  std::vector<uint8_t> expected = LoopbackDevice::ConfigurationDescriptor();
  expected[18 + 6] = 1;
  EXPECT_EQ(found.configuration, expected);
  EXPECT_EQ(found.configurationValue, 1);
  EXPECT_EQ(device_->Configuration(), 1);
  EXPECT_EQ(vhc_->Ports()[0].address, kAddress);

  bool setConfiguration = false;
  for (const DaemonDouble::Request& request : RequestsOf(nuvolink::NUVHCI_REQ_CTRL)) {
    EXPECT_NE(request.header.setup.bRequest, 5) << "SET_ADDRESS reached the daemon";
    EXPECT_EQ(request.header.deviceId, kDeviceId);
    EXPECT_EQ(request.header.endpoint, 0);
    if (request.header.setup.bRequest == 9) {
      setConfiguration = true;
      EXPECT_EQ(request.header.setup.bmRequestType, 0x00);
      EXPECT_EQ(request.header.setup.wValue, 1);
    }
  }
  EXPECT_TRUE(setConfiguration);

  // Address 0 no longer reaches the device: a request there stays queued.
  const std::vector<DaemonDouble::Request> before = daemon_->Requests();
  host_->SetOptions({.idle = [this] { Step(); }, .bound = std::chrono::milliseconds(300)});
  uint8_t descriptor[18];
  EXPECT_NE(host_->Control(0, {0x80, 6, 1 << 8, 0, 18}, descriptor), kIOReturnSuccess);
  EXPECT_EQ(daemon_->Requests().size(), before.size());
}

// Two devices wait at address 0 and the guest enumerates the higher port
// first: every request of an enumeration reaches the device on the port it
// has just reset, and each device ends up with its own address and
// configuration.
TEST_F(GuestEhciTest, DevicesEnumeratedInDescendingPortOrderAnswerTheirOwnRequests) {
  constexpr uint64_t kSecondId = 0x5678;
  constexpr uint8_t kSecondAddress = 6;
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto second = std::make_shared<LoopbackDevice>();
  ASSERT_EQ(daemon_->Attach(kDeviceId, kHighSpeed, device_, nullptr), kIOReturnSuccess);
  ASSERT_EQ(daemon_->Attach(kSecondId, kHighSpeed, second, nullptr), kIOReturnSuccess);
  ASSERT_EQ(vhc_->Ports()[1].deviceId, kSecondId);
  ASSERT_EQ(host_->WaitForConnect(0), kIOReturnSuccess);
  ASSERT_EQ(host_->WaitForConnect(1), kIOReturnSuccess);
  struct Step {
    unsigned port;
    uint8_t address;
    uint64_t deviceId;
    LoopbackDevice* device;
  };
  for (const Step& step : {Step{1, kSecondAddress, kSecondId, second.get()}, Step{0, kAddress, kDeviceId, device_.get()}}) {
    SCOPED_TRACE(step.port);
    daemon_->ClearRequests();
    ASSERT_EQ(host_->Enumerate(step.port, step.address, nullptr), kIOReturnSuccess);
    daemon_->Pump();
    const std::vector<DaemonDouble::Request> requests = RequestsOf(nuvolink::NUVHCI_REQ_CTRL);
    ASSERT_FALSE(requests.empty());
    for (const DaemonDouble::Request& request : requests) {
      EXPECT_EQ(request.header.deviceId, step.deviceId) << "request " << int{request.header.setup.bRequest};
    }
    EXPECT_EQ(step.device->Configuration(), 1);
    EXPECT_EQ(vhc_->Ports()[step.port].address, step.address);
    if (step.port == 1) {
      EXPECT_EQ(device_->Configuration(), 0) << "the device on port 0 was configured";
      EXPECT_EQ(vhc_->Ports()[0].address, 0u);
    }
  }
}

TEST_F(GuestEhciTest, ControlInWithShortAndFullAnswers) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  struct Case {
    uint16_t wLength;
    uint32_t actual;
  };
  for (const Case& c : {Case{18, 18}, Case{64, 18}, Case{8, 8}}) {
    std::vector<uint8_t> buffer(c.wLength, 0xEE);
    uint32_t actual = 0;
    ASSERT_EQ(host_->Control(kAddress, {0x80, 6, 1 << 8, 0, c.wLength}, buffer.data(), &actual), kIOReturnSuccess)
        << c.wLength;
    EXPECT_EQ(actual, c.actual) << c.wLength;
    const std::vector<uint8_t> device = LoopbackDevice::DeviceDescriptor();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + actual, device.begin())) << c.wLength;
  }
  // Each became one control request IN with no payload, the setup packet
  // as the guest wrote it.
  const std::vector<DaemonDouble::Request> requests = RequestsOf(nuvolink::NUVHCI_REQ_CTRL);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header.direction, nuvolink::NUVHCI_DIR_IN);
  EXPECT_EQ(requests[1].header.payloadLength, 0u);
  EXPECT_EQ(requests[1].header.setup.wLength, 64);
}

TEST_F(GuestEhciTest, StalledControlRequestHaltsTheTransfer) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  uint8_t buffer[4];
  EXPECT_EQ(host_->Control(kAddress, {0xC0, 0x42, 0, 0, 4}, buffer), kGuestPipeStalled);
  // The pipe works again afterwards.
  uint8_t configuration = 0;
  uint32_t actual = 0;
  EXPECT_EQ(host_->Control(kAddress, {0x80, 8, 0, 0, 1}, &configuration, &actual), kIOReturnSuccess);
  EXPECT_EQ(actual, 1u);
  EXPECT_EQ(configuration, 1);
}

TEST_F(GuestEhciTest, BulkQueuesAreAssembledIntoRequests) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  struct Case {
    std::vector<uint32_t> tds;
    std::vector<uint32_t> requests;  // transfer lengths reaching the daemon
  };
  const std::vector<Case> cases = {
      {{0x5000, 0x5000, 100}, {0x5000 + 0x5000 + 100}},
      {{100, 0x5000}, {100, 0x5000}},
      {{512}, {512}},
      {{0x5000, 0x5000}, {0xA000}},
      {{0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 0x5000, 15680}, {200000}},
  };
  for (const Case& c : cases) {
    daemon_->ClearRequests();
    const uint32_t total = std::accumulate(c.tds.begin(), c.tds.end(), 0u);
    std::vector<uint8_t> out = Pattern(total, static_cast<uint8_t>(c.tds.size()));
    uint32_t actual = 0;
    ASSERT_EQ(host_->BulkQueue(kAddress, 0x02, out.data(), c.tds, &actual), kIOReturnSuccess);
    EXPECT_EQ(actual, total);
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> payloads;
    for (const DaemonDouble::Request& request : RequestsOf(nuvolink::NUVHCI_REQ_BULK)) {
      EXPECT_EQ(request.header.endpoint, 2);
      EXPECT_EQ(request.header.direction, nuvolink::NUVHCI_DIR_OUT);
      EXPECT_EQ(request.header.context & 0xFFF, Slot(kAddress, 2, false));
      lengths.push_back(request.header.transferLength);
      payloads.insert(payloads.end(), request.payload.begin(), request.payload.end());
    }
    EXPECT_EQ(lengths, c.requests) << c.tds.size() << " qTDs";
    EXPECT_EQ(payloads, out);

    // The loopback gives the data back on 0x82.
    std::vector<uint8_t> in(total);
    ASSERT_EQ(host_->Bulk(kAddress, 0x82, in.data(), total, &actual), kIOReturnSuccess);
    EXPECT_EQ(actual, total);
    EXPECT_EQ(in, out);
  }
}

TEST_F(GuestEhciTest, ShortBulkInEndsTheQueueAndThePipeGoesOn) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  // The device has fewer bytes than the guest's queue of three full qTDs
  // asks for: the answer fills the qTDs in order, the rest are given back.
  for (uint32_t stored : {100u, 0x5000u, 0x5000u + 100u}) {
    const std::vector<uint8_t> out = Pattern(stored, static_cast<uint8_t>(stored));
    ASSERT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), stored), kIOReturnSuccess);
    std::vector<uint8_t> in(3 * 0x5000);
    uint32_t actual = 0;
    ASSERT_EQ(host_->BulkQueue(kAddress, 0x82, in.data(), {0x5000, 0x5000, 0x5000}, &actual), kIOReturnSuccess)
        << stored;
    ASSERT_EQ(actual, stored);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << stored;
  }
  // One IN request per queue, each asking for the whole queue.
  const std::vector<DaemonDouble::Request> bulk = RequestsOf(nuvolink::NUVHCI_REQ_BULK);
  size_t ins = 0;
  for (const DaemonDouble::Request& request : bulk) {
    if (request.header.direction != nuvolink::NUVHCI_DIR_IN) continue;
    ++ins;
    EXPECT_EQ(request.header.transferLength, 3u * 0x5000u);
  }
  EXPECT_EQ(ins, 3u);
}

TEST_F(GuestEhciTest, PendingBulkInDoesNotHoldBackTheOutEndpointOfTheSameNumber) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  std::vector<uint8_t> in(512);
  uint32_t inActual = 0;
  IOReturn inResult = kIOReturnError;
  std::thread reader([&] { inResult = host_->Bulk(kAddress, 0x82, in.data(), 512, &inActual); });
  // The IN waits at the daemon: the loopback has nothing yet.
  const bool waiting = Eventually([&] { return daemon_->Held() == 1; });
  EXPECT_TRUE(waiting);
  if (!waiting) host_->Abort();

  const std::vector<uint8_t> out = Pattern(100, 9);
  uint32_t outActual = 0;
  EXPECT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 100, &outActual), kIOReturnSuccess);
  EXPECT_EQ(outActual, 100u);
  reader.join();
  EXPECT_EQ(inResult, kIOReturnSuccess);
  ASSERT_EQ(inActual, 100u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));

  const std::vector<DaemonDouble::Request> bulk = RequestsOf(nuvolink::NUVHCI_REQ_BULK);
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[0].header.direction, nuvolink::NUVHCI_DIR_IN);
  EXPECT_EQ(bulk[1].header.direction, nuvolink::NUVHCI_DIR_OUT);
  EXPECT_NE(bulk[0].header.context, bulk[1].header.context);
}

TEST_F(GuestEhciTest, ResponseStatusesReachTheGuestAsTheTableSays) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  struct Case {
    uint32_t status;
    unsigned times;
    IOReturn guest;
    size_t requests;  // sent to the daemon in all
  };
  const Case cases[] = {
      {kStatusStall, 1, kGuestPipeStalled, 1},
      {kStatusOverrun, 1, kGuestOverrun, 1},
      {kStatusNoDevice, 1, kGuestTransactionError, 1},
      {kStatusTimeout, 2, kIOReturnSuccess, 3},       // CERR 3: two retries, then the answer
      {kStatusTimeout, 3, kGuestTransactionError, 3},  // the third time-out halts
  };
  for (const Case& c : cases) {
    daemon_->ClearRequests();
    device_->FailNext(c.status, c.times);
    std::vector<uint8_t> out = Pattern(64, 3);
    EXPECT_EQ(host_->Bulk(kAddress, 0x02, out.data(), 64), c.guest) << std::hex << c.status << " x" << c.times;
    EXPECT_EQ(RequestsOf(nuvolink::NUVHCI_REQ_BULK).size(), c.requests) << std::hex << c.status;
  }
}

TEST_F(GuestEhciTest, DetachCancelsTheTransferWaitingAtTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  std::vector<uint8_t> in(512);
  IOReturn inResult = kIOReturnSuccess;
  std::thread reader([&] { inResult = host_->Bulk(kAddress, 0x82, in.data(), 512); });
  const bool waiting = Eventually([&] { return daemon_->Held() == 1; });
  EXPECT_TRUE(waiting);

  EXPECT_EQ(daemon_->Detach(kDeviceId), kIOReturnSuccess);
  daemon_->Pump();
  const std::vector<DaemonDouble::Request> cancels = RequestsOf(nuvolink::NUVHCI_REQ_CANCEL);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].header.context & 0xFFF, Slot(kAddress, 2, true));
  EXPECT_EQ(cancels[0].header.direction, nuvolink::NUVHCI_DIR_IN);
  EXPECT_EQ(daemon_->Held(), 0u);
  EXPECT_EQ(RequestsOf(nuvolink::NUVHCI_REQ_DISCONNECTED).size(), 1u);
  EXPECT_EQ(host_->PortStatus(0) & (kPortConnect | kPortEnabled), 0u);

  // Nothing completes the guest's transfer any more: the guest gives up.
  host_->Abort();
  reader.join();
  EXPECT_EQ(inResult, kIOReturnAborted);
}

// An application closes the pipe of a read that waits at the device, in
// each of the ways EHCI gives a driver to take a queue head back: unlink
// and doorbell (Interrupt on Async Advance), the asynchronous schedule
// turned off (ASS reads 0), the controller halted (HCHalted), an interrupt
// queue head taken out of the frame list (two frame boundaries). Once the
// guest sees its sign it reuses the queue head, its qTDs and buffer. By
// then the read is cancelled at the daemon and nothing more is written for
// it; the next read on the endpoint goes to the daemon as a transfer of its
// own and gets the device's next data, whether that comes before or after
// the pipe is used again.
TEST_F(GuestEhciTest, ClosingAPipeWithAWaitingReadCancelsItBeforeTheGuestTakesItsMemoryBack) {
  struct Way {
    const char* name;
    GuestEhciHost::Release release;
  };
  const Way ways[] = {
      {"unlinked, doorbell", GuestEhciHost::Release::kDoorbell},
      {"asynchronous schedule off", GuestEhciHost::Release::kAsyncOff},
      {"controller halted", GuestEhciHost::Release::kHalt},
      {"interrupt queue head out of the frame list", GuestEhciHost::Release::kPeriodicRemoval},
  };
  struct Case {
    const char* name;
    bool dataBeforeReuse;
  };
  const Case cases[] = {
      {"the device has data before the pipe is used again", true},
      {"the pipe is used again before the device has data", false},
  };
  RunPeriodicToo();
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  uint8_t seed = 0x31;
  for (const Way& way : ways) {
    const bool interrupt = way.release == GuestEhciHost::Release::kPeriodicRemoval;
    auto read = [&](std::vector<uint8_t>* buffer, uint32_t* actual) {
      return interrupt ? host_->Interrupt(kAddress, 0x82, buffer->data(), 512, actual)
                       : host_->Bulk(kAddress, 0x82, buffer->data(), 512, actual);
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      daemon_->ClearRequests();
      std::vector<uint8_t> first(512);
      IOReturn firstResult = kIOReturnSuccess;
      std::thread reader([&] { firstResult = read(&first, nullptr); });
      EXPECT_TRUE(Eventually([&] { return daemon_->Held() == 1; }));
      EXPECT_EQ(host_->AbortPipe(kAddress, 0x82, way.release), kIOReturnSuccess);
      reader.join();
      EXPECT_EQ(firstResult, kIOReturnAborted);

      // The cancel was on the requests queue before the guest saw its sign.
      daemon_->Pump();
      const std::vector<DaemonDouble::Request> reads = RequestsOf(nuvolink::NUVHCI_REQ_BULK);
      ASSERT_EQ(reads.size(), 1u);
      const std::vector<DaemonDouble::Request> cancels = RequestsOf(nuvolink::NUVHCI_REQ_CANCEL);
      EXPECT_EQ(cancels.size(), 1u);
      for (const DaemonDouble::Request& cancel : cancels) {
        EXPECT_EQ(cancel.header.context, reads[0].header.context);
        EXPECT_EQ(cancel.header.deviceId, kDeviceId);
        EXPECT_EQ(cancel.header.endpoint, 2);
        EXPECT_EQ(cancel.header.direction, nuvolink::NUVHCI_DIR_IN);
      }
      EXPECT_EQ(daemon_->Held(), 0u);

      const std::vector<uint8_t> out = Pattern(64, seed++);
      std::vector<uint8_t> second(512);
      uint32_t secondActual = 0;
      IOReturn secondResult = kIOReturnError;
      if (c.dataBeforeReuse) {
        const std::vector<uint8_t> taken = host_->PipeMemory(kAddress, 0x82, interrupt);
        ASSERT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 64), kIOReturnSuccess);
        for (int i = 0; i < 16; ++i) Step();
        EXPECT_TRUE(host_->PipeMemory(kAddress, 0x82, interrupt) == taken) << "written into the closed pipe";
        secondResult = read(&second, &secondActual);
      } else {
        std::thread again([&] { secondResult = read(&second, &secondActual); });
        EXPECT_TRUE(Eventually([&] {
          return RequestsOf(nuvolink::NUVHCI_REQ_BULK).size() == 2 && daemon_->Held() == 1;
        })) << "the new read waits at the device";
        EXPECT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 64), kIOReturnSuccess);
        again.join();
      }
      EXPECT_EQ(secondResult, kIOReturnSuccess);
      EXPECT_EQ(secondActual, 64u);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), second.begin()));
      std::vector<uint64_t> inContexts;
      for (const DaemonDouble::Request& request : RequestsOf(nuvolink::NUVHCI_REQ_BULK)) {
        if (request.header.direction == nuvolink::NUVHCI_DIR_IN) inContexts.push_back(request.header.context);
      }
      ASSERT_EQ(inContexts.size(), 2u) << "the new read is a transfer of its own";
      EXPECT_NE(inContexts[1], inContexts[0]);
      EXPECT_EQ(RequestsOf(nuvolink::NUVHCI_REQ_CANCEL).size(), 1u);
    }
  }
}

// The guest pauses the asynchronous schedule while a read waits at the
// device and turns it on again with the same queue heads linked: nothing
// is written while it is off (the guest may touch any queue head then),
// and the read still gets the device's data, which came while it was off
// (through an interrupt OUT queue head on the periodic list).
TEST_F(GuestEhciTest, PausedAndResumedAsyncScheduleLosesNoTransfer) {
  RunPeriodicToo();
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  std::vector<uint8_t> in(512);
  uint32_t actual = 0;
  IOReturn result = kIOReturnError;
  std::thread reader([&] { result = host_->Bulk(kAddress, 0x82, in.data(), 512, &actual); });
  ASSERT_TRUE(Eventually([&] { return daemon_->Held() == 1; }));
  ASSERT_EQ(host_->PauseAsync(), kIOReturnSuccess);
  const std::vector<uint8_t> paused = host_->PipeMemory(kAddress, 0x82);
  const std::vector<uint8_t> out = Pattern(64, 0x52);
  ASSERT_EQ(host_->Interrupt(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 64), kIOReturnSuccess);
  for (int i = 0; i < 16; ++i) Step();
  EXPECT_TRUE(host_->PipeMemory(kAddress, 0x82) == paused) << "written while the schedule was off";
  ASSERT_EQ(host_->ResumeAsync(), kIOReturnSuccess);
  reader.join();
  EXPECT_EQ(result, kIOReturnSuccess);
  ASSERT_EQ(actual, 64u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

// Interrupt reads on an endpoint whose queue head stays linked, from every
// second frame only, go on completing while another interrupt queue head,
// whose read waits at the device, is taken out of the frame list: only that
// one's read is cancelled.
TEST_F(GuestEhciTest, InterruptReadsWhoseQueueHeadStaysLinkedKeepFlowing) {
  RunPeriodicToo();
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  std::vector<uint8_t> status(8);
  IOReturn statusResult = kIOReturnSuccess;
  // 0x81 never answers: its read waits at the device.
  std::thread waiting([&] { statusResult = host_->Interrupt(kAddress, 0x81, status.data(), 8, nullptr, 1); });
  ASSERT_TRUE(Eventually([&] { return daemon_->Held() == 1; }));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    if (round == 3) {
      EXPECT_EQ(host_->AbortPipe(kAddress, 0x81, GuestEhciHost::Release::kPeriodicRemoval), kIOReturnSuccess);
      waiting.join();
      EXPECT_EQ(statusResult, kIOReturnAborted);
    }
    const std::vector<uint8_t> out = Pattern(32, static_cast<uint8_t>(0x60 + round));
    ASSERT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 32), kIOReturnSuccess);
    std::vector<uint8_t> in(64);
    uint32_t actual = 0;
    ASSERT_EQ(host_->Interrupt(kAddress, 0x82, in.data(), 64, &actual, 2), kIOReturnSuccess);
    ASSERT_EQ(actual, 32u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    // Some frames pass between two reads, as a driver polls.
    for (int i = 0; i < 12; ++i) Step();
  }
  daemon_->Pump();
  const std::vector<DaemonDouble::Request> cancels = RequestsOf(nuvolink::NUVHCI_REQ_CANCEL);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].header.endpoint, 1);
  size_t reads = 0;
  for (const DaemonDouble::Request& request : RequestsOf(nuvolink::NUVHCI_REQ_BULK)) {
    if (request.header.direction == nuvolink::NUVHCI_DIR_IN && request.header.endpoint == 2) ++reads;
  }
  EXPECT_EQ(reads, 6u) << "each read went to the daemon once";
}

// The guest unlinks a pipe and rings the doorbell with an asynchronous list
// far longer than one walk follows: Interrupt on Async Advance still comes.
TEST_F(GuestEhciTest, DoorbellIsAnsweredOnAListOfAnyLength) {
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate());
  const std::vector<uint8_t> out = Pattern(64, 0x21);
  ASSERT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 64), kIOReturnSuccess);
  host_->AddIdlePipes(2 * nuvolink::NuvolinkTransfers::kMaxWalkLinks + 100);
  EXPECT_EQ(host_->AbortPipe(kAddress, 0x02), kIOReturnSuccess);
}

TEST_F(GuestEhciTest, PortResetOfAnAddressedDeviceReachesTheDaemonOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(daemon_->Attach(kDeviceId, kHighSpeed, device_, nullptr), kIOReturnSuccess);
  ASSERT_EQ(host_->WaitForConnect(0), kIOReturnSuccess);
  ASSERT_EQ(host_->ResetPort(0), kIOReturnSuccess);
  daemon_->Pump();
  EXPECT_TRUE(RequestsOf(nuvolink::NUVHCI_REQ_RESET_PORT).empty()) << "a reset before SET_ADDRESS";

  ASSERT_EQ(host_->Enumerate(0, kAddress, nullptr), kIOReturnSuccess);  // resets before SET_ADDRESS
  daemon_->Pump();
  EXPECT_TRUE(RequestsOf(nuvolink::NUVHCI_REQ_RESET_PORT).empty());
  ASSERT_EQ(host_->ResetPort(0), kIOReturnSuccess);
  // The transfers thread sends it, not the tick.
  ASSERT_TRUE(Eventually([&] {
    daemon_->Pump();
    return !RequestsOf(nuvolink::NUVHCI_REQ_RESET_PORT).empty();
  }));
  for (int i = 0; i < 16; ++i) Step();
  const std::vector<DaemonDouble::Request> resets = RequestsOf(nuvolink::NUVHCI_REQ_RESET_PORT);
  ASSERT_EQ(resets.size(), 1u) << "only the reset after SET_ADDRESS";
  EXPECT_EQ(resets[0].header.deviceId, kDeviceId);
  EXPECT_EQ(vhc_->Ports()[0].address, 0u);
}

class GuestEhciRealTimeTest : public GuestEhciTest {
 protected:
  GuestEhciRealTimeTest() { virtualTime_ = false; }
};

TEST_F(GuestEhciRealTimeTest, EnumeratesAndLoopsBulkDataOnTheRealClock) {
  GuestEhciHost::Enumerated found;
  ASSERT_NO_FATAL_FAILURE(AttachAndEnumerate(&found));
  EXPECT_EQ(found.device, LoopbackDevice::DeviceDescriptor());
  const std::vector<uint8_t> out = Pattern(300000, 1);
  uint32_t actual = 0;
  ASSERT_EQ(host_->Bulk(kAddress, 0x02, const_cast<uint8_t*>(out.data()), 300000, &actual), kIOReturnSuccess);
  EXPECT_EQ(actual, 300000u);
  std::vector<uint8_t> in(300000);
  ASSERT_EQ(host_->Bulk(kAddress, 0x82, in.data(), 300000, &actual), kIOReturnSuccess);
  EXPECT_EQ(actual, 300000u);
  EXPECT_EQ(in, out);
}

}  // namespace
}  // namespace nxtestbed::ehci
