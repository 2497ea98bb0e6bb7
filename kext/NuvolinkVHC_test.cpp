// The virtual EHCI controller, step by step on the kernel's virtual clock:
// the register page after reset, the frame index, the status merge, the
// command bits, interrupt holding and withdrawal, root ports with attach,
// detach and reset, the threads' life cycle, the guest driver found on the
// nub, location ids and address translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "tests/support/Eventually.h"
#include "tests/support/KextTesting.h"
#include "tests/support/VHCTesting.h"

namespace nuvolink::testing {
namespace {

using nexalis::Testing::Eventually;

constexpr uint32_t kUSBCMD = 0x00;
constexpr uint32_t kUSBSTS = 0x04;
constexpr uint32_t kUSBINTR = 0x08;
constexpr uint32_t kFRINDEX = 0x0C;
constexpr uint32_t kCONFIGFLAG = 0x40;
constexpr uint32_t PortSC(unsigned n) { return 0x44 + 4 * n; }

constexpr uint32_t kRun = 1u << 0;
constexpr uint32_t kHCReset = 1u << 1;
constexpr uint32_t kPSE = 1u << 4;
constexpr uint32_t kASE = 1u << 5;
constexpr uint32_t kDoorbell = 1u << 6;

constexpr uint32_t kPortChange = 1u << 2;
constexpr uint32_t kRollover = 1u << 3;
constexpr uint32_t kIAA = 1u << 5;
constexpr uint32_t kHalted = 1u << 12;
constexpr uint32_t kPSS = 1u << 14;
constexpr uint32_t kASS = 1u << 15;

constexpr uint32_t kConnect = 1u << 0;
constexpr uint32_t kConnectChange = 1u << 1;
constexpr uint32_t kEnabled = 1u << 2;
constexpr uint32_t kSuspend = 1u << 7;
constexpr uint32_t kPortReset = 1u << 8;
constexpr uint32_t kPower = 1u << 12;

// A service that answers to a class name of the platform's USB stack.
class NamedServiceDouble : public IOService {
 public:
  using super = IOService;
  explicit NamedServiceDouble(const char* className) : className_(className) {}
  const char* getClassName() const override { return className_; }

 protected:
  bool conformsToClassName(std::string_view name) const override {
    return name == className_ || super::conformsToClassName(name);
  }

 private:
  const char* className_;
};

// The guest driver as the controller looks for it on its nub: the PCI
// driver carries the "locationID" itself, the other form on its root hub.
constexpr const char* kGuestPCIDriver = "AppleUSBEHCIPCI";
constexpr const char* kGuestDriver = "AppleUSBEHCI";
constexpr const char* kRootHub = "IOUSBRootHubDevice";

class ControllerTest : public VHCTest {
 protected:
  IOReturn Attach(uint64_t deviceId, uint32_t speed = 2, uint32_t* location = nullptr) {
    nuvhci_attach_response located{};
    const IOReturn result =
        CallStruct(client_, NUVHCI_SEL_ATTACH, nuvhci_attach_request{deviceId, speed, 0}, &located, sizeof(located));
    if (location != nullptr) *location = located.locationId;
    return result;
  }
  IOReturn Detach(uint64_t deviceId) {
    return CallStruct(client_, NUVHCI_SEL_DETACH, nuvhci_detach_request{deviceId});
  }
  // The port a device is attached to, or -1.
  int PortOf(uint64_t deviceId) {
    const std::vector<NuvolinkVHC::Port> ports = vhc_->Ports();
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports[i].attachTime != 0 && ports[i].deviceId == deviceId) return static_cast<int>(i);
    }
    return -1;
  }
  // Writes a guest command and lets one tick see it.
  void Command(uint32_t value) {
    WriteOp(kUSBCMD, value);
    AdvanceMicroFrames(1);
  }
  // A guest driver on the nub, found as the system's driver opens the nub.
  OSPtr<IOService> AddGuestDriver(uint32_t locationBase, const char* className = kGuestPCIDriver) {
    OSPtr<IOService> nub = vhc_->GetNub();
    if (!nub) return nullptr;
    OSPtr<IOService> driver = OSPtr<IOService>::adopt(new NamedServiceDouble(className));
    if (!driver->init() || !driver->attach(nub.get())) return nullptr;
    if (std::strcmp(className, kGuestPCIDriver) == 0) {
      driver->setProperty("locationID", locationBase, 32);
    } else {
      OSPtr<IOService> hub = OSPtr<IOService>::adopt(new NamedServiceDouble(kRootHub));
      if (!hub->init() || !hub->attach(driver.get())) return nullptr;
      hub->setProperty("locationID", locationBase, 32);
    }
    nub->messageClients(kIOMessageServiceIsAttemptingOpen);
    return driver;
  }
};

// ---- registers ----

TEST_F(ControllerTest, RegistersReadTheirResetValues) {
  EXPECT_EQ(vhc_->RegisterPage()[0], 0x20);            // CAPLENGTH
  EXPECT_EQ(Cap(0x00) >> 16, 0x0100u);                  // HCIVERSION
  EXPECT_EQ(Cap(0x04), 0x1Fu);                          // HCSPARAMS: 15 ports, port power control
  EXPECT_EQ(Cap(0x08), 0x80u);                          // HCCPARAMS
  EXPECT_EQ(Op(kUSBCMD), 0x00080000u);
  EXPECT_EQ(Op(kUSBSTS), 0x1000u);
  EXPECT_EQ(Op(kUSBINTR), 0u);
  EXPECT_EQ(Op(kCONFIGFLAG), 0u);
  for (unsigned n = 0; n < NuvolinkVHC::kMaxPorts; ++n) EXPECT_EQ(Op(PortSC(n)), 0x1000u) << n;
  // The page is physical memory below 4 GB, where the nub announces it.
  EXPECT_NE(vhc_->RegisterPagePhysical(), 0u);
  EXPECT_LT(vhc_->RegisterPagePhysical(), 0x100000000ull);
  EXPECT_EQ(PhysicalMemory::ToHost(vhc_->RegisterPagePhysical()), vhc_->RegisterPage());
}

TEST_F(ControllerTest, FrameIndexCountsMicroFramesAndRollsOver) {
  WriteOp(kUSBINTR, kRollover);
  AdvanceMicroFrames(1);
  const uint32_t start = Op(kFRINDEX);
  EXPECT_EQ(start, static_cast<uint32_t>(vhc_->TickCount()));
  AdvanceMicroFrames(0x1FFF - start);
  EXPECT_EQ(Op(kFRINDEX), 0x1FFFu);
  EXPECT_EQ(Op(kUSBSTS) & kRollover, 0u);
  AdvanceMicroFrames(1);
  EXPECT_EQ(Op(kFRINDEX), 0x2000u);
  EXPECT_NE(Op(kUSBSTS) & kRollover, 0u);

  // The guest acknowledges; the wrap to 0 raises it again.
  WriteOp(kUSBSTS, Op(kUSBSTS) & ~kRollover);
  AdvanceMicroFrames(0x1FFF);
  EXPECT_EQ(Op(kFRINDEX), 0x3FFFu);
  AdvanceMicroFrames(1);
  EXPECT_EQ(Op(kFRINDEX), 0u);
  EXPECT_NE(Op(kUSBSTS) & kRollover, 0u);
  AdvanceMicroFrames(5);
  EXPECT_EQ(Op(kFRINDEX), 5u);
}

TEST_F(ControllerTest, FrameIndexWrittenOutOfRangeCountsOnWithinIt) {
  ASSERT_TRUE(vhc_->StopRealtimeThread());
  WriteOp(kFRINDEX, 0x7FF0);
  const uint64_t ticks = vhc_->TickCount();
  ASSERT_TRUE(vhc_->StartRealtimeThread(NuvolinkVHC::kTicksPerSecond));  // its first tick runs at once
  ASSERT_TRUE(Eventually([&] { return vhc_->TickCount() > ticks && vhc_->TickCaughtUp(); }));
  EXPECT_EQ(vhc_->TickCount(), ticks + 1);
  EXPECT_EQ(Op(kFRINDEX), 0x3FF1u);
}

TEST_F(ControllerTest, RolloverIsNotRaisedWhenUSBINTRDisablesIt) {
  // The ticks due now are made first, so the index read is the one counted on.
  WaitForTicks();
  AdvanceMicroFrames(0x2000 - Op(kFRINDEX));
  EXPECT_EQ(Op(kFRINDEX), 0x2000u);
  EXPECT_EQ(Op(kUSBSTS) & kRollover, 0u);
}

TEST_F(ControllerTest, GuestWriteHidesStatusBitsOnlyUntilTheNextMerge) {
  WriteOp(kUSBSTS, 0x3F);
  AdvanceMicroFrames(1);
  EXPECT_EQ(Op(kUSBSTS), 0x103Fu);
  // Written ones stay: no hold is armed for them, so nothing withdraws
  // them, not even passes of the transfers thread.
  Command(Op(kUSBCMD) | kASE);
  AdvanceMicroFrames(20);
  ASSERT_TRUE(Eventually([&] { return vhc_->TransfersPassCount() > 0; }));
  EXPECT_EQ(Op(kUSBSTS) & 0x3F, 0x3Fu);
  // The guest clearing HCHalted: it comes back.
  WriteOp(kUSBSTS, Op(kUSBSTS) & ~kHalted);
  AdvanceMicroFrames(1);
  EXPECT_NE(Op(kUSBSTS) & kHalted, 0u);
}

TEST_F(ControllerTest, CommandBitsAreAnsweredInStatus) {
  // The walker would take the one-shot marks checked below.
  ASSERT_TRUE(vhc_->StopTransfersThread());
  const uint32_t base = Op(kUSBCMD);
  struct Step {
    const char* name;
    uint32_t command;
    uint32_t statusSet;
    uint32_t statusClear;
  };
  const Step steps[] = {
      {"run", base | kRun, 0, kHalted},
      {"periodic on", base | kRun | kPSE, kPSS, kHalted},
      {"async on", base | kRun | kPSE | kASE, kPSS | kASS, kHalted},
      {"periodic off", base | kRun | kASE, kASS, kPSS | kHalted},
      {"async off", base | kRun, 0, kPSS | kASS | kHalted},
      {"stop", base, kHalted, kPSS | kASS},
  };
  for (const Step& step : steps) {
    Command(step.command);
    const uint32_t status = Op(kUSBSTS);
    EXPECT_EQ(status & step.statusSet, step.statusSet) << step.name << std::hex << " " << status;
    EXPECT_EQ(status & step.statusClear, 0u) << step.name << std::hex << " " << status;
  }
  // Disabling a schedule leaves a one-shot mark for the walker.
  EXPECT_TRUE(vhc_->TakePeriodicDisabled());
  EXPECT_FALSE(vhc_->TakePeriodicDisabled());
  EXPECT_TRUE(vhc_->TakeAsyncDisabled());
  EXPECT_FALSE(vhc_->TakeAsyncDisabled());
}

TEST_F(ControllerTest, DoorbellIsClearedAndLeavesAOneShotMark) {
  // The walker would take the one-shot mark checked below.
  ASSERT_TRUE(vhc_->StopTransfersThread());
  Command(Op(kUSBCMD) | kRun | kASE);
  EXPECT_FALSE(vhc_->TakeDoorbell());
  Command(Op(kUSBCMD) | kDoorbell);
  EXPECT_EQ(Op(kUSBCMD) & kDoorbell, 0u);
  EXPECT_EQ(Op(kUSBSTS) & kIAA, 0u);  // not before the walker has let go of the list
  EXPECT_TRUE(vhc_->TakeDoorbell());
  EXPECT_FALSE(vhc_->TakeDoorbell());
}

// A guest frees what it unlinked from the asynchronous list once it sees
// Interrupt on Async Advance: that comes only after the pass that took the
// doorbell (which leaves the list alone) and a whole pass after it, and is
// held and withdrawn like every interrupt status bit.
TEST_F(ControllerTest, AsyncAdvanceFollowsThePassAfterTheDoorbell) {
  ASSERT_TRUE(vhc_->StopTransfersThread());  // the passes run here, one at a time
  WriteOp(kUSBINTR, kIAA);
  Command(Op(kUSBCMD) | kRun | kASE);
  vhc_->TransfersWorker();
  Command(Op(kUSBCMD) | kDoorbell);
  EXPECT_EQ(Op(kUSBSTS) & kIAA, 0u);
  vhc_->TransfersWorker();  // took the doorbell
  EXPECT_EQ(Op(kUSBSTS) & kIAA, 0u);
  vhc_->TransfersWorker();
  EXPECT_NE(Op(kUSBSTS) & kIAA, 0u);
  vhc_->TransfersWorker();  // nothing more to answer: the bit stays for its micro-frames
  EXPECT_NE(Op(kUSBSTS) & kIAA, 0u);
  AdvanceMicroFrames(6);
  vhc_->TransfersWorker();
  EXPECT_EQ(Op(kUSBSTS) & kIAA, 0u);

  // A second doorbell before the first is answered: neither pass walked the
  // list, which is walked afresh in the pass after the second doorbell's;
  // that one answer serves both. (Each wait covers the interrupt
  // threshold, 8 micro-frames after reset.)
  AdvanceMicroFrames(8);
  Command(Op(kUSBCMD) | kDoorbell);
  vhc_->TransfersWorker();
  Command(Op(kUSBCMD) | kDoorbell);
  vhc_->TransfersWorker();
  EXPECT_EQ(Op(kUSBSTS) & kIAA, 0u);
  vhc_->TransfersWorker();
  EXPECT_NE(Op(kUSBSTS) & kIAA, 0u);
  AdvanceMicroFrames(6);
  vhc_->TransfersWorker();
  EXPECT_EQ(Op(kUSBSTS) & kIAA, 0u);
  AdvanceMicroFrames(8);
  vhc_->TransfersWorker();
  EXPECT_EQ(Op(kUSBSTS) & kIAA, 0u);  // nothing left to answer
}

// A completion's USBINT waits for the interrupt threshold: after one commit,
// pending bits reach USBSTS only once USBCMD's threshold of micro-frames has
// passed.
TEST_F(ControllerTest, CompletionInterruptsWaitForTheInterruptThreshold) {
  ASSERT_TRUE(vhc_->StopTransfersThread());  // the passes run here, one at a time
  constexpr uint32_t kUsbInt = 1u << 0;
  constexpr uint32_t kThreshold = 16;  // micro-frames
  WriteOp(kUSBINTR, kUsbInt);
  Command((kThreshold << 16) | kRun | kASE);
  vhc_->PendInterrupt(kUsbInt);
  vhc_->TransfersWorker();
  ASSERT_NE(Op(kUSBSTS) & kUsbInt, 0u);  // nothing was committed before: at once
  const uint32_t committed = Op(kFRINDEX);
  // Held for five micro-frames, then withdrawn.
  AdvanceMicroFrames(6);
  vhc_->TransfersWorker();
  ASSERT_EQ(Op(kUSBSTS) & kUsbInt, 0u);

  vhc_->PendInterrupt(kUsbInt);
  while (Op(kFRINDEX) < committed + kThreshold) {
    vhc_->TransfersWorker();
    ASSERT_EQ(Op(kUSBSTS) & kUsbInt, 0u) << "micro-frame " << Op(kFRINDEX) - committed;
    AdvanceMicroFrames(1);
  }
  vhc_->TransfersWorker();
  EXPECT_NE(Op(kUSBSTS) & kUsbInt, 0u);
}

TEST_F(ControllerTest, HostControllerResetIsOnlyAcknowledged) {
  Command(Op(kUSBCMD) | kRun);
  WriteOp(kUSBINTR, 0x3F);
  AdvanceMicroFrames(1);
  const uint32_t status = Op(kUSBSTS);
  const uint32_t port = Op(PortSC(0));
  Command(Op(kUSBCMD) | kHCReset);
  EXPECT_EQ(Op(kUSBCMD), 0x00080000u | kRun);
  EXPECT_EQ(Op(kUSBSTS), status);
  EXPECT_EQ(Op(kUSBINTR), 0x3Fu);
  EXPECT_EQ(Op(PortSC(0)), port);
}

// ---- ports ----

TEST_F(ControllerTest, AttachConnectsTheLowestFreePortAndTheSixteenthIsRefused) {
  for (uint64_t id = 1; id <= NuvolinkVHC::kMaxPorts; ++id) {
    ASSERT_EQ(Attach(id), kIOReturnSuccess) << id;
    EXPECT_EQ(PortOf(id), static_cast<int>(id - 1));
    const uint32_t portsc = Op(PortSC(static_cast<unsigned>(id - 1)));
    EXPECT_EQ(portsc & (kConnect | kConnectChange), kConnect) << std::hex << portsc;
  }
  std::vector<nuvhci_request> requests = DrainRequests(client_);
  ASSERT_EQ(requests.size(), NuvolinkVHC::kMaxPorts);
  for (const nuvhci_request& request : requests) EXPECT_EQ(request.type, NUVHCI_REQ_CONNECTED);

  EXPECT_EQ(Attach(16), kIOReturnNoResources);
  EXPECT_TRUE(DrainRequests(client_).empty());  // the daemon hears nothing of a refusal

  ASSERT_EQ(Detach(4), kIOReturnSuccess);
  EXPECT_EQ(Op(PortSC(3)) & (kConnect | kEnabled | kConnectChange), 0u);
  ASSERT_EQ(Attach(16), kIOReturnSuccess);
  EXPECT_EQ(PortOf(16), 3);
}

TEST_F(ControllerTest, DetachOfAnUnknownDeviceIsNotFoundAndStillAnnounced) {
  EXPECT_EQ(Detach(77), kIOReturnNotFound);
  const std::vector<nuvhci_request> requests = DrainRequests(client_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_DISCONNECTED);
  EXPECT_EQ(requests[0].deviceId, 77u);
}

TEST_F(ControllerTest, PortChangeIsHeldWhileNoScheduleRunsAndWithdrawnAfterFiveMicroFrames) {
  WriteOp(kUSBINTR, kPortChange);
  AdvanceMicroFrames(1);
  ASSERT_EQ(Attach(1), kIOReturnSuccess);
  WaitForTicks();
  // No schedule is enabled: no pass withdraws the bit.
  EXPECT_NE(Op(kUSBSTS) & kPortChange, 0u);
  // With a schedule the next pass withdraws it (its five micro-frames have
  // long passed during the attach's pause).
  Command(Op(kUSBCMD) | kASE);
  EXPECT_TRUE(Eventually([&] { return (Op(kUSBSTS) & kPortChange) == 0; }));
}

TEST_F(ControllerTest, PortChangeStaysVisibleForFiveMicroFrames) {
  WriteOp(kUSBINTR, kPortChange);
  Command(Op(kUSBCMD) | kASE);
  // Raised at this frame, a pass before five micro-frames leaves it.
  vhc_->RaiseInterrupt(kPortChange);
  const uint64_t passes = vhc_->TransfersPassCount();
  AdvanceMicroFrames(4);
  ASSERT_TRUE(Eventually([&] { return vhc_->TransfersPassCount() > passes; }));
  EXPECT_NE(Op(kUSBSTS) & kPortChange, 0u);
  AdvanceMicroFrames(3);
  EXPECT_TRUE(Eventually([&] { return (Op(kUSBSTS) & kPortChange) == 0; }));
}

TEST_F(ControllerTest, PortChangeDisabledInUSBINTRSetsNothing) {
  ASSERT_EQ(Attach(1), kIOReturnSuccess);
  WaitForTicks();
  EXPECT_EQ(Op(kUSBSTS) & kPortChange, 0u);
  EXPECT_NE(Op(PortSC(0)) & kConnect, 0u);
}

TEST_F(ControllerTest, PortResetSendsARequestOnlyForAnAddressedDevice) {
  ASSERT_EQ(Attach(9), kIOReturnSuccess);
  const int port = PortOf(9);
  ASSERT_EQ(port, 0);
  DrainRequests(client_);

  // Before SET_ADDRESS: the reset is answered here alone.
  WriteOp(PortSC(0), Op(PortSC(0)) | kPortReset | kSuspend);
  AdvanceMicroFrames(1);
  EXPECT_TRUE(DrainRequests(client_).empty());
  EXPECT_NE(Op(PortSC(0)) & kEnabled, 0u);
  EXPECT_EQ(Op(PortSC(0)) & kSuspend, 0u);
  WriteOp(PortSC(0), Op(PortSC(0)) & ~kPortReset);
  AdvanceMicroFrames(1);

  // After SET_ADDRESS(5): one reset-port request, the address back to 0.
  // The transfers thread sends it.
  vhc_->SetPortAddress(0, 5);
  for (uint32_t sequence = 0; sequence < 2; ++sequence) {
    if (sequence == 1) vhc_->SetPortAddress(0, 6);
    WriteOp(PortSC(0), Op(PortSC(0)) | kPortReset);
    AdvanceMicroFrames(1);
    std::vector<nuvhci_request> requests;
    ASSERT_TRUE(Eventually([&] {
      for (const nuvhci_request& request : DrainRequests(client_)) requests.push_back(request);
      return !requests.empty();
    }));
    AdvanceMicroFrames(1);
    for (const nuvhci_request& request : DrainRequests(client_)) requests.push_back(request);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, NUVHCI_REQ_RESET_PORT);
    EXPECT_EQ(requests[0].deviceId, 9u);
    EXPECT_EQ(requests[0].context, (1ull << 12) | (static_cast<uint64_t>(sequence) << 32));
    EXPECT_EQ(vhc_->Ports()[0].address, 0u);
    WriteOp(PortSC(0), Op(PortSC(0)) & ~kPortReset);
    AdvanceMicroFrames(1);
  }
}

// Devices that have no address yet all sit at address 0, but only the one
// the guest reset last answers there, as behind a real hub.
TEST_F(ControllerTest, AddressZeroReachesThePortResetLast) {
  ASSERT_EQ(Attach(1), kIOReturnSuccess);
  ASSERT_EQ(Attach(2), kIOReturnSuccess);
  struct Step {
    const char* name;
    std::function<void()> act;
    int answering;  // the port answering at address 0, or -1
  };
  const std::vector<Step> steps = {
      {"nothing reset yet", [] {}, -1},
      {"port 1 reset", [&] { ResetPort(1); }, 1},
      {"port 0 reset", [&] { ResetPort(0); }, 0},
      {"port 0 disabled by the guest",
       [&] {
         WriteOp(PortSC(0), Op(PortSC(0)) & ~kEnabled);
         AdvanceMicroFrames(1);
       },
       -1},
      {"port 1 reset again", [&] { ResetPort(1); }, 1},
      {"port 1 given address 7", [&] { vhc_->SetPortAddress(1, 7); }, -1},
      {"port 1 reset after SET_ADDRESS", [&] { ResetPort(1); }, 1},
      {"port 0 reset, then its device detached",
       [&] {
         ResetPort(0);
         ASSERT_EQ(Detach(1), kIOReturnSuccess);
       },
       -1},
      {"a new device on port 0, not reset yet", [&] { ASSERT_EQ(Attach(3), kIOReturnSuccess); }, -1},
      {"port 0 reset", [&] { ResetPort(0); }, 0},
      {"an empty port reset", [&] { ResetPort(2); }, 0},
      {"port 0 powered off",
       [&] {
         WriteOp(PortSC(0), Op(PortSC(0)) & ~kPower);
         AdvanceMicroFrames(1);
       },
       -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    NuvolinkVHC::Port record;
    EXPECT_EQ(vhc_->PortByAddress(0, &record), step.answering);
  }
  // Other addresses keep to the lowest occupied port that has them.
  vhc_->SetPortAddress(0, 7);
  EXPECT_EQ(vhc_->PortByAddress(7, nullptr), 0);
}

TEST_F(ControllerTest, PortPowerOffClearsThePortState) {
  ASSERT_EQ(Attach(3), kIOReturnSuccess);
  WriteOp(PortSC(0), Op(PortSC(0)) | kPortReset);
  AdvanceMicroFrames(1);
  ASSERT_NE(Op(PortSC(0)) & kEnabled, 0u);
  WriteOp(PortSC(0), Op(PortSC(0)) & ~kPower);
  AdvanceMicroFrames(1);
  EXPECT_EQ(Op(PortSC(0)) & 0x00700DCFu, 0u);
  WriteOp(PortSC(0), Op(PortSC(0)) | kPower);
  AdvanceMicroFrames(1);
  EXPECT_NE(Op(PortSC(0)) & kPower, 0u);
}

// ---- threads and life cycle ----

TEST_F(ControllerTest, ThreadsStartOnceAndStopOnce) {
  EXPECT_TRUE(vhc_->IsRealtimeThreadRunning());
  EXPECT_TRUE(vhc_->IsTransfersThreadRunning());
  EXPECT_FALSE(vhc_->StartRealtimeThread(NuvolinkVHC::kTicksPerSecond));
  EXPECT_FALSE(vhc_->StartTransfersThread());
  EXPECT_TRUE(vhc_->StopRealtimeThread());
  EXPECT_TRUE(vhc_->StopTransfersThread());
  EXPECT_FALSE(vhc_->StopRealtimeThread());
  EXPECT_FALSE(vhc_->StopTransfersThread());
  // Stopped: the clock moves, the frame index does not.
  const uint32_t frame = Op(kFRINDEX);
  KernelClock::Control::Advance(100 * vhc_->TickPeriod());
  EXPECT_EQ(Op(kFRINDEX), frame);
}

TEST_F(ControllerTest, MissedTicksAreCaughtUpBackToBack) {
  // Counted from a tick count that no tick due already can still change.
  WaitForTicks();
  ASSERT_TRUE(Eventually([&] { return vhc_->TickCaughtUp(); }));
  const uint64_t before = vhc_->TickCount();
  const uint32_t frame = Op(kFRINDEX);
  // 250 ticks missed at once: all of them made without the clock moving on.
  KernelClock::Control::Advance(250 * vhc_->TickPeriod());
  ASSERT_TRUE(Eventually([&] { return vhc_->TickCount() >= before + 250 && vhc_->TickCaughtUp(); }));
  EXPECT_EQ(vhc_->TickCount(), before + 250);
  EXPECT_EQ(Op(kFRINDEX), (frame + 250) & 0x3FFF);
}

TEST_F(ControllerTest, DaemonGoingTerminatesTheNub) {
  OSPtr<IOService> nub = vhc_->GetNub();
  ASSERT_TRUE(nub);
  EXPECT_STREQ(nub->getName(), "VPCI");
  Close(client_);
  EXPECT_TRUE(nub->isInactive());
  EXPECT_FALSE(vhc_->IsRealtimeThreadRunning());
  EXPECT_FALSE(vhc_->IsTransfersThreadRunning());
}

TEST_F(ControllerTest, NubGoingStopsTheThreadsAndTerminatesTheDaemonsClient) {
  OSPtr<IOService> nub = vhc_->GetNub();
  ASSERT_TRUE(nub);
  ASSERT_TRUE(nub->terminate());
  EXPECT_FALSE(vhc_->IsRealtimeThreadRunning());
  EXPECT_FALSE(vhc_->IsTransfersThreadRunning());
  EXPECT_TRUE(client_->isInactive());
}

TEST_F(ControllerTest, StatisticsArePublishedOnTheNubEverySecond) {
  OSPtr<IOService> nub = vhc_->GetNub();
  ASSERT_TRUE(nub);
  Command(Op(kUSBCMD) | kASE);
  AdvanceMicroFrames(NuvolinkVHC::kTicksPerSecond);
  ASSERT_TRUE(Eventually([&] { return nub->getProperty("VHCRealtimeThread") != nullptr; }));
  auto* text = OSDynamicCast<OSString>(nub->getProperty("VHCRealtimeThread"));
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->str().find(" mcs/run"), std::string::npos);
}

// ---- idle tick ----

// A controller with no schedule enabled and no port occupied, its tick
// idling as in the product.
class IdleControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    vhc_->SetIdlePollPeriod(NuvolinkVHC::kIdlePollPeriod);
    ASSERT_TRUE(AwaitIdle());
  }
  bool AwaitIdle() { return Eventually([&] { return vhc_->IsTickIdle() && vhc_->TickCaughtUp(); }); }
  // Moves the clock in steps of `step` micro-frames, waiting after each for
  // the tick to have made what is due.
  void Pass(uint64_t frames, uint64_t step) {
    for (uint64_t done = 0; done < frames; done += step) {
      KernelClock::Control::Advance(std::min(step, frames - done) * vhc_->TickPeriod());
      ASSERT_TRUE(Eventually([&] { return vhc_->TickCaughtUp(); }));
    }
  }
  // A stop the look took is shown at once when no transfer of the list is
  // held, else by the transfers pass the look wakes, which runs on its own
  // thread without the clock moving: waited for here in real time.
  bool StatusShows(uint32_t mask, uint32_t bits) {
    return Eventually([&] { return (Op(kUSBSTS) & mask) == bits; });
  }
  uint32_t GuestFrameIndex() const {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(vhc_->RegisterPage() + 0x20 + kFRINDEX),
                           __ATOMIC_SEQ_CST);
  }
  uint64_t IdleFrames() const { return NuvolinkVHC::kIdlePollPeriod / vhc_->TickPeriod(); }
  // Micro-frames between two looks of an idle tick while Run is set.
  uint64_t RunningIdleFrames() const { return NuvolinkVHC::kRunningIdlePollPeriod / vhc_->TickPeriod(); }
};

TEST_F(IdleControllerTest, IdleTickWakesOnlyForItsLooks) {
  struct Case {
    const char* name;
    uint64_t idlePeriod;  // ns
    uint64_t step;        // micro-frames the clock moves at a time
  };
  const Case cases[] = {
      {"default period, clock in micro-frames", NuvolinkVHC::kIdlePollPeriod, 1},
      {"default period, clock in milliseconds", NuvolinkVHC::kIdlePollPeriod, 8},
      {"a second's period", 1000000000, 8},
  };
  constexpr uint64_t kSpan = NuvolinkVHC::kTicksPerSecond;  // micro-frames: 8000 ticks when not idle
  for (const Case& c : cases) {
    vhc_->SetIdlePollPeriod(c.idlePeriod);
    ASSERT_TRUE(AwaitIdle()) << c.name;
    const uint64_t wakes = vhc_->TickWakeCount();
    const uint64_t ticks = vhc_->TickCount();
    ASSERT_NO_FATAL_FAILURE(Pass(kSpan, c.step)) << c.name;
    const uint64_t looks = kSpan * vhc_->TickPeriod() / c.idlePeriod + 1;
    EXPECT_LE(vhc_->TickCount() - ticks, looks) << c.name;
    EXPECT_LE(vhc_->TickWakeCount() - wakes, looks) << c.name;
    EXPECT_TRUE(vhc_->IsTickIdle()) << c.name;
  }
}

TEST_F(IdleControllerTest, FrameIndexKeepsCountingWhileIdle) {
  WriteOp(kUSBINTR, kRollover);
  struct Case {
    const char* name;
    uint64_t frames;
  };
  const Case cases[] = {
      {"one micro-frame", 1},
      {"less than a look's period", 37},
      {"exactly to a look", 0},  // filled in below
      {"past the half (rollover)", 0x2000},
      {"past the wrap (rollover)", 0x2000 + 5},
      {"two wraps at once", 2 * 0x4000 + 11},
  };
  for (Case c : cases) {
    if (c.frames == 0) c.frames = IdleFrames();
    ASSERT_TRUE(AwaitIdle()) << c.name;
    const uint32_t start = vhc_->FrameIndex();
    const uint32_t expected = static_cast<uint32_t>((start + c.frames) & 0x3FFF);
    const bool rollover = start + c.frames >= 0x2000;  // the cases start below 0x2000
    ASSERT_LT(start, 0x2000u) << c.name;
    KernelClock::Control::Advance(c.frames * vhc_->TickPeriod());
    EXPECT_EQ(vhc_->FrameIndex(), expected) << c.name;
    EXPECT_EQ(Op(kFRINDEX), expected) << c.name;
    ASSERT_TRUE(Eventually([&] { return vhc_->TickCaughtUp(); })) << c.name;
    EXPECT_EQ(vhc_->FrameIndex(), expected) << c.name;
    if (c.frames >= IdleFrames()) {
      // A look was due: the guest's page holds it too, and a rollover
      // slept through was raised.
      EXPECT_EQ(GuestFrameIndex(), expected) << c.name;
      EXPECT_EQ((Op(kUSBSTS) & kRollover) != 0, rollover) << c.name;
    }
    // Back below the half for the next case, the rollover acknowledged.
    if (vhc_->FrameIndex() >= 0x2000) {
      ASSERT_NO_FATAL_FAILURE(Pass(0x4000 - vhc_->FrameIndex(), IdleFrames()));
    }
    WriteOp(kUSBSTS, Op(kUSBSTS) & ~kRollover);
    ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), IdleFrames()));
  }
}

// The tick idles whenever nothing can move: no schedule runs, or no device
// is there for a schedule to serve. It wakes only for its looks, and the
// frame index keeps the micro-frames it slept through.
TEST_F(IdleControllerTest, TickIdlesWhenNoScheduleRunsOrNoDeviceIsThere) {
  struct Case {
    const char* name;
    uint32_t command;
    bool device;
  };
  const Case cases[] = {
      {"a device, both schedules off", kRun, true},
      {"a device, the controller stopped", 0, true},
      {"asynchronous schedule on, no device", kRun | kASE, false},
      {"periodic schedule on, no device", kRun | kPSE, false},
      {"both schedules on, no device", kRun | kASE | kPSE, false},
  };
  constexpr uint64_t kSpan = NuvolinkVHC::kTicksPerSecond;  // micro-frames: 8000 ticks when not idle
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device) {
      ASSERT_EQ(Attach(1), kIOReturnSuccess);
    }
    WriteOp(kUSBCMD, c.command);
    ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));  // a look takes the command
    EXPECT_EQ(Op(kUSBCMD), c.command);
    ASSERT_TRUE(AwaitIdle());
    const uint64_t wakes = vhc_->TickWakeCount();
    const uint32_t frame = vhc_->FrameIndex();
    ASSERT_NO_FATAL_FAILURE(Pass(kSpan, 8));
    // A controller that runs looks more often: its guest counts on FRINDEX.
    const uint64_t look = (c.command & kRun) != 0 ? RunningIdleFrames() : IdleFrames();
    EXPECT_LE(vhc_->TickWakeCount() - wakes, kSpan / look + 1);
    EXPECT_TRUE(vhc_->IsTickIdle());
    EXPECT_EQ(vhc_->FrameIndex(), (frame + kSpan) & 0x3FFF);
    WriteOp(kUSBCMD, 0);
    if (c.device) {
      ASSERT_EQ(Detach(1), kIOReturnSuccess);
    }
    ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), IdleFrames()));
  }
}

TEST_F(IdleControllerTest, EnabledScheduleResumesTheTickAtTheNextLookWhenADeviceIsThere) {
  ASSERT_EQ(Attach(1), kIOReturnSuccess);
  ASSERT_TRUE(AwaitIdle());
  const uint32_t frame = vhc_->FrameIndex();
  WriteOp(kUSBCMD, Op(kUSBCMD) | kRun | kASE);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));
  EXPECT_FALSE(vhc_->IsTickIdle());
  EXPECT_NE(Op(kUSBSTS) & kASS, 0u);
  EXPECT_EQ(Op(kUSBSTS) & kHalted, 0u);
  const uint64_t ticks = vhc_->TickCount();
  const uint64_t passes = vhc_->TransfersPassCount();
  ASSERT_NO_FATAL_FAILURE(Pass(10, 1));
  EXPECT_EQ(vhc_->TickCount(), ticks + 10);  // every micro-frame
  EXPECT_EQ(GuestFrameIndex(), (frame + IdleFrames() + 10) & 0x3FFF);
  EXPECT_TRUE(Eventually([&] { return vhc_->TransfersPassCount() > passes; }));
  // Both schedules off again: idle from the next tick on, the device there.
  WriteOp(kUSBCMD, Op(kUSBCMD) & ~kASE);
  ASSERT_NO_FATAL_FAILURE(Pass(1, 1));
  EXPECT_TRUE(AwaitIdle());
}

TEST_F(IdleControllerTest, AttachResumesTheTickAtOnceForARunningSchedule) {
  // Looks a second apart: the attach's pause (100 ms) reaches none, so only
  // the attach itself can wake the tick.
  WriteOp(kUSBCMD, kRun | kASE);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));
  vhc_->SetIdlePollPeriod(1000000000, 1000000000);
  ASSERT_TRUE(AwaitIdle());
  const uint64_t wakes = vhc_->TickWakeCount();
  const uint32_t frame = vhc_->FrameIndex();
  const uint64_t start = mach_absolute_time();
  ASSERT_EQ(Attach(1), kIOReturnSuccess);
  EXPECT_TRUE(Eventually([&] { return !vhc_->IsTickIdle() && vhc_->TickCaughtUp(); }));
  EXPECT_GT(vhc_->TickWakeCount(), wakes);
  const uint64_t slept = (mach_absolute_time() - start) / vhc_->TickPeriod();
  EXPECT_EQ(GuestFrameIndex(), (frame + slept) & 0x3FFF);
  const uint64_t ticks = vhc_->TickCount();
  ASSERT_NO_FATAL_FAILURE(Pass(3, 1));
  EXPECT_EQ(vhc_->TickCount(), ticks + 3);  // every micro-frame
  // The device gone: idle again, the schedule still on.
  ASSERT_EQ(Detach(1), kIOReturnSuccess);
  ASSERT_NO_FATAL_FAILURE(Pass(1, 1));
  EXPECT_TRUE(AwaitIdle());
}

// A doorbell rung while the tick idles is seen at the next look; its answer
// (Interrupt on Async Advance, two passes later) does not wait for another.
TEST_F(IdleControllerTest, DoorbellSeenAtALookIsAnsweredWithoutWaitingForTheNext) {
  vhc_->SetIdlePollPeriod(NuvolinkVHC::kIdlePollPeriod, NuvolinkVHC::kIdlePollPeriod);
  WriteOp(kUSBINTR, kIAA);
  WriteOp(kUSBCMD, kRun | kASE);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));
  ASSERT_TRUE(AwaitIdle());
  WriteOp(kUSBCMD, Op(kUSBCMD) | kDoorbell);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));  // the look
  uint64_t frames = 0;
  while ((Op(kUSBSTS) & kIAA) == 0 && frames < IdleFrames() / 2) {
    const uint64_t passes = vhc_->TransfersPassCount();
    ASSERT_NO_FATAL_FAILURE(Pass(1, 1));
    ++frames;
    // The pass the tick woke has run before the next micro-frame.
    ASSERT_TRUE(Eventually([&] { return vhc_->TransfersPassCount() > passes || vhc_->IsTickIdle(); }));
  }
  EXPECT_NE(Op(kUSBSTS) & kIAA, 0u) << frames << " micro-frames after the look";
  // Answered: the next tick idles again.
  ASSERT_NO_FATAL_FAILURE(Pass(1, 1));
  EXPECT_TRUE(AwaitIdle());
}

// While Run is set, the frame index the guest reads from its page keeps
// pace with the clock, though no schedule runs and the tick idles: it never
// lags by more than a running controller's look, and takes a value at each.
TEST_F(IdleControllerTest, FrameIndexOnThePageKeepsPaceWhileTheControllerRuns) {
  WriteOp(kUSBCMD, kRun);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));  // a look takes the command
  ASSERT_TRUE(AwaitIdle());
  constexpr uint64_t kSpan = 800;  // micro-frames: 100 ms
  uint64_t values = 0;
  uint32_t last = GuestFrameIndex();
  uint32_t worstLag = 0;
  for (uint64_t frame = 0; frame < kSpan; ++frame) {
    ASSERT_NO_FATAL_FAILURE(Pass(1, 1));
    const uint32_t seen = GuestFrameIndex();
    worstLag = std::max(worstLag, (vhc_->FrameIndex() - seen) & 0x3FFF);
    if (seen != last) ++values;
    last = seen;
  }
  EXPECT_TRUE(vhc_->IsTickIdle());
  EXPECT_LE(worstLag, RunningIdleFrames());
  EXPECT_GE(values, kSpan / RunningIdleFrames() - 1);
}

// The guest's register writes are answered within a running controller's
// look while the tick idles, and a port reset held a few milliseconds,
// written just after a look, still resets the port.
TEST_F(IdleControllerTest, RegisterWritesOfARunningControllerAreAnsweredWithinALook) {
  ASSERT_EQ(Attach(1), kIOReturnSuccess);
  WriteOp(kUSBCMD, kRun);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));  // a look takes the command
  ASSERT_TRUE(AwaitIdle());
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<bool()> answered;
    std::function<void()> undo;  // back to an idle tick
  };
  const Case cases[] = {
      {"asynchronous schedule enabled", [&] { WriteOp(kUSBCMD, Op(kUSBCMD) | kASE); },
       [&] { return (Op(kUSBSTS) & kASS) != 0; }, [&] { WriteOp(kUSBCMD, Op(kUSBCMD) & ~kASE); }},
      {"periodic schedule enabled", [&] { WriteOp(kUSBCMD, Op(kUSBCMD) | kPSE); },
       [&] { return (Op(kUSBSTS) & kPSS) != 0; }, [&] { WriteOp(kUSBCMD, Op(kUSBCMD) & ~kPSE); }},
      {"port reset", [&] { WriteOp(PortSC(0), (Op(PortSC(0)) & ~kEnabled) | kPortReset); },
       [&] { return (Op(PortSC(0)) & kEnabled) != 0; }, [&] { WriteOp(PortSC(0), Op(PortSC(0)) & ~kPortReset); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Just after a look: the next is a whole look away.
    ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));
    ASSERT_TRUE(AwaitIdle());
    c.write();
    ASSERT_NO_FATAL_FAILURE(Pass(RunningIdleFrames(), 1));
    EXPECT_TRUE(c.answered());
    c.undo();
    ASSERT_NO_FATAL_FAILURE(Pass(RunningIdleFrames(), 1));
  }
  // A reset held 5 ms, from just after a look: the port is enabled after it.
  WriteOp(PortSC(0), Op(PortSC(0)) & ~kEnabled);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));
  ASSERT_EQ(Op(PortSC(0)) & kEnabled, 0u);
  WriteOp(PortSC(0), Op(PortSC(0)) | kPortReset);
  ASSERT_NO_FATAL_FAILURE(Pass(40, 1));
  WriteOp(PortSC(0), Op(PortSC(0)) & ~kPortReset);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));
  EXPECT_NE(Op(PortSC(0)) & kEnabled, 0u);
  EXPECT_TRUE(vhc_->IsTickIdle());
}

// A halted controller looks seldom: the guest's Run and a port reset it
// writes right after may reach the same look. That look takes both, and
// the reset counts even when it ends before the next look.
TEST_F(IdleControllerTest, PortResetWrittenWithRunIsTakenByTheLookThatTakesRun) {
  struct Case {
    const char* name;
    uint32_t command;
  };
  const Case cases[] = {
      {"Run", kRun},
      {"Run and the asynchronous schedule", kRun | kASE},
      {"Run and both schedules", kRun | kASE | kPSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AwaitIdle());
    ASSERT_NE(Op(kUSBSTS) & kHalted, 0u);
    ASSERT_EQ(Op(PortSC(0)) & (kEnabled | kPortReset), 0u);
    WriteOp(kUSBCMD, c.command);
    WriteOp(PortSC(0), Op(PortSC(0)) | kPortReset);
    // Up to the look that takes Run, a micro-frame at a time.
    uint64_t frames = 0;
    while ((Op(kUSBSTS) & kHalted) != 0 && frames <= IdleFrames()) {
      ASSERT_NO_FATAL_FAILURE(Pass(1, 1));
      ++frames;
    }
    ASSERT_EQ(Op(kUSBSTS) & kHalted, 0u) << frames;
    EXPECT_NE(Op(PortSC(0)) & kEnabled, 0u) << "the look that took Run left the reset";
    // The reset ends before the next look: the port stays enabled.
    WriteOp(PortSC(0), Op(PortSC(0)) & ~kPortReset);
    ASSERT_NO_FATAL_FAILURE(Pass(RunningIdleFrames(), 1));
    EXPECT_NE(Op(PortSC(0)) & kEnabled, 0u);
    // Stopped again, the port disabled.
    WriteOp(kUSBCMD, 0);
    WriteOp(PortSC(0), Op(PortSC(0)) & ~kEnabled);
    ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));
    ASSERT_TRUE(StatusShows(kHalted, kHalted));
  }
}

// A running controller whose guest has gone quiet looks every few
// milliseconds, not every one: still often enough for a conforming port
// reset (10 ms), after which the busy guest is answered within a
// millisecond again.
TEST_F(IdleControllerTest, RunningControllerOfAQuietGuestLooksSeldomAndABusyOneOften) {
  WriteOp(kUSBCMD, kRun);
  ASSERT_NO_FATAL_FAILURE(Pass(IdleFrames(), 1));  // a look takes the command
  ASSERT_EQ(Op(kUSBSTS) & kHalted, 0u);
  const uint64_t busyFrames = NuvolinkVHC::kGuestBusySpan / vhc_->TickPeriod();
  const uint64_t quietFrames = NuvolinkVHC::kQuietRunningIdlePollPeriod / vhc_->TickPeriod();
  ASSERT_NO_FATAL_FAILURE(Pass(busyFrames, 8));  // the guest writes nothing
  ASSERT_TRUE(AwaitIdle());
  constexpr uint64_t kSpan = NuvolinkVHC::kTicksPerSecond;  // micro-frames: a second
  const uint64_t wakes = vhc_->TickWakeCount();
  uint32_t worstLag = 0;
  for (uint64_t done = 0; done < kSpan; done += 8) {
    ASSERT_NO_FATAL_FAILURE(Pass(8, 8));
    worstLag = std::max(worstLag, (vhc_->FrameIndex() - GuestFrameIndex()) & 0x3FFF);
  }
  // Far fewer than one look a millisecond.
  EXPECT_LE(vhc_->TickWakeCount() - wakes, kSpan / quietFrames + 1);
  EXPECT_LE(worstLag, quietFrames);
  EXPECT_TRUE(vhc_->IsTickIdle());

  struct Case {
    const char* name;
    uint64_t held;  // micro-frames
  };
  const Case cases[] = {
      {"a conforming reset (10 ms) of a quiet guest", 80},
      {"a reset of a busy guest (1 ms)", 8},
      {"a long reset (50 ms)", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Op(PortSC(0)) & (kEnabled | kPortReset), 0u);
    // Just after a look.
    const uint64_t before = vhc_->TickWakeCount();
    for (uint64_t frames = 0; vhc_->TickWakeCount() == before && frames <= quietFrames; ++frames) {
      ASSERT_NO_FATAL_FAILURE(Pass(1, 1));
    }
    WriteOp(PortSC(0), Op(PortSC(0)) | kPortReset);
    ASSERT_NO_FATAL_FAILURE(Pass(c.held, 1));
    WriteOp(PortSC(0), Op(PortSC(0)) & ~kPortReset);
    ASSERT_NO_FATAL_FAILURE(Pass(RunningIdleFrames(), 1));
    EXPECT_NE(Op(PortSC(0)) & kEnabled, 0u);
    // Busy: a write is answered within a millisecond.
    WriteOp(kUSBCMD, Op(kUSBCMD) | kASE);
    ASSERT_NO_FATAL_FAILURE(Pass(RunningIdleFrames(), 1));
    EXPECT_NE(Op(kUSBSTS) & kASS, 0u);
    WriteOp(kUSBCMD, Op(kUSBCMD) & ~kASE);
    WriteOp(PortSC(0), Op(PortSC(0)) & ~kEnabled);
    ASSERT_NO_FATAL_FAILURE(Pass(RunningIdleFrames(), 1));
    EXPECT_TRUE(StatusShows(kASS, 0));
  }
  EXPECT_TRUE(vhc_->IsTickIdle());
}

// ---- guest driver, interrupts and locations ----

TEST_F(ControllerTest, InterruptsNeedEnablingADriverAndARegistration) {
  EXPECT_FALSE(vhc_->InvokeInterruptHandler(true));  // not enabled
  EXPECT_EQ(vhc_->enableInterrupt(0), kIOReturnSuccess);
  EXPECT_FALSE(vhc_->InvokeInterruptHandler(true));  // no driver found yet
  OSPtr<IOService> driver = AddGuestDriver(0xFA000000);
  ASSERT_TRUE(driver);
  EXPECT_EQ(vhc_->GetGuestDriver().get(), driver.get());
  EXPECT_FALSE(vhc_->InvokeInterruptHandler(true));  // nothing registered
  // Sources other than 0 do not exist.
  EXPECT_NE(vhc_->registerInterrupt(1, driver.get(), nullptr, nullptr), kIOReturnSuccess);
  EXPECT_NE(vhc_->enableInterrupt(1), kIOReturnSuccess);
  EXPECT_EQ(vhc_->disableInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(vhc_->unregisterInterrupt(0), kIOReturnSuccess);
}

TEST_F(ControllerTest, LocationsFollowTheGuestDriversLocation) {
  EXPECT_EQ(vhc_->LocationIDByPort(0), NuvolinkVHC::kNoLocation);  // no driver yet
  ASSERT_TRUE(AddGuestDriver(0xFA000000));
  uint32_t location = 0;
  ASSERT_EQ(Attach(1, 2, &location), kIOReturnSuccess);
  EXPECT_EQ(location, 0xFA100000u);
  ASSERT_EQ(Attach(2, 2, &location), kIOReturnSuccess);
  EXPECT_EQ(location, 0xFA200000u);
  EXPECT_EQ(vhc_->Ports()[1].location, 0xFA200000u);
}

TEST_F(ControllerTest, LocationsOfTheOtherDriverFormComeFromItsRootHub) {
  OSPtr<IOService> driver = AddGuestDriver(0x1A100000, kGuestDriver);
  ASSERT_TRUE(driver);
  EXPECT_EQ(vhc_->GetGuestDriver().get(), driver.get());
  uint32_t location = 0;
  ASSERT_EQ(Attach(1, 2, &location), kIOReturnSuccess);
  EXPECT_EQ(location, 0x1A110000u);
}

TEST_F(ControllerTest, OtherServicesOnTheNubAreNotTakenForTheDriver) {
  OSPtr<IOService> nub = vhc_->GetNub();
  ASSERT_TRUE(nub);
  OSPtr<IOService> other = OSPtr<IOService>::adopt(new NamedServiceDouble("SomeOtherDriver"));
  ASSERT_TRUE(other->init());
  ASSERT_TRUE(other->attach(nub.get()));
  nub->messageClients(kIOMessageServiceIsAttemptingOpen);
  EXPECT_FALSE(vhc_->GetGuestDriver());
  EXPECT_EQ(vhc_->LocationIDByPort(0), NuvolinkVHC::kNoLocation);
}

TEST_F(ControllerTest, DriverWithoutANumberLocationGivesNoLocation) {
  OSPtr<IOService> driver = AddGuestDriver(0);
  ASSERT_TRUE(driver);
  driver->setProperty("locationID", "somewhere");
  EXPECT_EQ(vhc_->LocationIDByPort(0), NuvolinkVHC::kNoLocation);
  driver->removeProperty("locationID");
  EXPECT_EQ(vhc_->LocationIDByPort(0), NuvolinkVHC::kNoLocation);
}

// ---- address translation ----

TEST_F(ControllerTest, BusAddressesTranslateBothWays) {
  OSPtr<IOBufferMemoryDescriptor> buffer =
      OSPtr<IOBufferMemoryDescriptor>::adopt(IOBufferMemoryDescriptor::withCapacity(8192, kIODirectionInOut, true));
  ASSERT_TRUE(buffer);
  auto* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
  IOByteCount length = 0;
  const uint64_t physical = buffer->getPhysicalSegment(0, &length);
  ASSERT_NE(physical, 0u);
  EXPECT_EQ(vhc_->ToVirtual(physical + 0x1234), bytes + 0x1234);
  EXPECT_EQ(vhc_->ToPhysical(bytes + 0x1234), physical + 0x1234);
  // Nothing there: no translation.
  EXPECT_EQ(vhc_->ToVirtual(0x10), nullptr);
}

TEST_F(ControllerTest, TranslationWithoutTheWalkerKeepsOneMappingPerAddressWhileTheControllerLives) {
  // The kernel moved: the walker's address from the launch no longer
  // resolves, so translation maps the memory; the walker and the
  // completions go on using the address, so its mapping must stay.
  ASSERT_TRUE(KernelImage::Control::SetSlide(KernelImage::kDefaultSlide + 0x100000));
  OSPtr<IOBufferMemoryDescriptor> buffer =
      OSPtr<IOBufferMemoryDescriptor>::adopt(IOBufferMemoryDescriptor::withCapacity(4096, kIODirectionInOut, true));
  ASSERT_TRUE(buffer);
  auto* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
  IOByteCount length = 0;
  const uint64_t physical = buffer->getPhysicalSegment(0, &length);
  const size_t regions = PhysicalMemory::RegionCount();
  const size_t live = IOMemoryMap::Control::LiveCount();
  for (int i = 0; i < 100; ++i) {
    auto* address = static_cast<uint8_t*>(vhc_->ToVirtual(physical + 8));
    ASSERT_EQ(address, bytes + 8);
    EXPECT_TRUE(IOMemoryMap::Control::IsMapped(address)) << i;
  }
  EXPECT_EQ(vhc_->KeptMappingCount(), 1u);  // one mapping however often it is asked
  EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live + 1);
  EXPECT_EQ(PhysicalMemory::RegionCount(), regions);
  EXPECT_EQ(vhc_->ToVirtual(0x10), nullptr);  // nothing there: nothing mapped either
  EXPECT_EQ(vhc_->KeptMappingCount(), 1u);

  // A controller that goes lets go of its mappings.
  NuvolinkVHC* other = NuvolinkVHC::Create(NuvolinkRoot::kMaxVHCs - 1, NuvolinkVHC::kMaxPorts);
  ASSERT_NE(other, nullptr);
  auto* address = static_cast<uint8_t*>(other->ToVirtual(physical + 100));
  ASSERT_EQ(address, bytes + 100);
  EXPECT_TRUE(IOMemoryMap::Control::IsMapped(address));
  EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live + 2);
  other->release();
  EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live + 1);
}

// ---- the tick and the daemon's queue ----

// The daemon reads nothing, and a sender waits for room on its requests
// queue (for up to the retry series' 104 s). The guest resets the port of
// an addressed device meanwhile: the tick goes on (the reset is answered in
// the port, the frame index moves), and the reset-port request reaches the
// daemon once its queue has room. On the kernel's real clock.
TEST_F(KextTest, PortResetWhileTheDaemonsQueueIsFullLeavesTheTickRunning) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  OSPtr<IOService> vic = PublishInterruptController();
  ASSERT_TRUE(vic);
  ASSERT_EQ(Launch(client), kIOReturnSuccess);
  OSPtr<NuvolinkVHC> vhc = client->GetHostController();
  ASSERT_TRUE(vhc);
  nuvhci_attach_response located{};
  ASSERT_EQ(CallStruct(client, NUVHCI_SEL_ATTACH, nuvhci_attach_request{9, 2, 0}, &located, sizeof(located)),
            kIOReturnSuccess);
  vhc->SetPortAddress(0, 5);  // the guest gave the device an address
  DrainRequests(client);

  std::vector<uint8_t> block(kQueueEntryBytes);
  OSPtr<IOSharedDataQueue> queue = client->GetQueue(NUVHCI_QUEUE_REQUESTS);
  while (queue->enqueue(block.data(), static_cast<uint32_t>(block.size()))) {
  }
  while (queue->enqueue(block.data(), 1)) {
  }
  std::future<bool> sent =
      std::async(std::launch::async, [client] { return client->SendServiceMessage(NUVHCI_REQ_CONNECTED, 77); });
  ASSERT_TRUE(Eventually([&] { return Logged(DrainLogs(logger), "requests queue full, retrying"); }));

  auto* portsc = reinterpret_cast<uint32_t*>(vhc->RegisterPage() + 0x20 + PortSC(0));
  __atomic_or_fetch(portsc, kPortReset, __ATOMIC_SEQ_CST);
  EXPECT_TRUE(Eventually([&] { return (__atomic_load_n(portsc, __ATOMIC_SEQ_CST) & kEnabled) != 0; },
                         std::chrono::seconds(10)));
  const uint64_t wakes = vhc->TickWakeCount();
  EXPECT_TRUE(Eventually([&] { return vhc->TickWakeCount() > wakes + 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(vhc->Ports()[0].address, 0u);

  // The daemon reads its queue again.
  bool reset = false;
  EXPECT_TRUE(Eventually([&] {
    for (const nuvhci_request& request : DrainRequests(client)) {
      if (request.headerLength == kRequestHeaderBytes && request.type == NUVHCI_REQ_RESET_PORT) {
        reset = true;
        EXPECT_EQ(request.deviceId, 9u);
        EXPECT_EQ(request.context & 0xF000, 1u << 12);  // port 0
      }
    }
    return reset;
  }));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  __atomic_and_fetch(portsc, ~kPortReset, __ATOMIC_SEQ_CST);
  vic->terminate();
}

// Translation scopes hold the mappings they made until they end (an inner
// one does not take its outer one's away), and addresses far beyond the
// kept mappings' bound all translate, a scope at a time.
TEST_F(ControllerTest, MappingsOfATranslationScopeLastUntilItEnds) {
  ASSERT_TRUE(KernelImage::Control::SetSlide(KernelImage::kDefaultSlide + 0x100000));
  constexpr uint32_t kBytes = 68 * 1024;  // more addresses than kMaxKeptMappings
  static_assert(kBytes > NuvolinkVHC::kMaxKeptMappings);
  OSPtr<IOBufferMemoryDescriptor> buffer =
      OSPtr<IOBufferMemoryDescriptor>::adopt(IOBufferMemoryDescriptor::withCapacity(kBytes, kIODirectionInOut, true));
  ASSERT_TRUE(buffer);
  auto* bytes = static_cast<uint8_t*>(buffer->getBytesNoCopy());
  IOByteCount length = 0;
  const uint64_t physical = buffer->getPhysicalSegment(0, &length);
  ASSERT_GE(length, kBytes);
  const size_t live = IOMemoryMap::Control::LiveCount();
  {
    NuvolinkVHC::TranslationScope outer(vhc_.get());
    auto* address = static_cast<uint8_t*>(vhc_->ToVirtual(physical + 8));
    ASSERT_EQ(address, bytes + 8);
    {
      NuvolinkVHC::TranslationScope inner(vhc_.get());
      EXPECT_EQ(vhc_->ToVirtual(physical + 8), bytes + 8);
      EXPECT_EQ(vhc_->ToVirtual(physical + 16), bytes + 16);
      EXPECT_EQ(vhc_->KeptMappingCount(), 2u);
    }
    EXPECT_TRUE(IOMemoryMap::Control::IsMapped(address));
    EXPECT_EQ(vhc_->KeptMappingCount(), 1u);
  }
  EXPECT_EQ(vhc_->KeptMappingCount(), 0u);
  EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live);

  for (uint32_t first = 0; first < kBytes; first += 4096) {
    NuvolinkVHC::TranslationScope scope(vhc_.get());
    for (uint32_t at = first; at < first + 4096; ++at) {
      ASSERT_EQ(vhc_->ToVirtual(physical + at), bytes + at) << at;
    }
  }
  EXPECT_EQ(vhc_->KeptMappingCount(), 0u);
  EXPECT_EQ(IOMemoryMap::Control::LiveCount(), live);
}

// ---- launch without interrupt controller ----

TEST_F(KextTest, LaunchWithoutInterruptControllerWaits) {
  KernelClock::Control::UseVirtualTime(true);
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  DrainLogs(logger);
  ASSERT_EQ(Launch(client), kIOReturnSuccess);
  OSPtr<NuvolinkVHC> vhc = Root()->VHCByNumber(0);
  ASSERT_TRUE(vhc);
  EXPECT_FALSE(vhc->IsLaunched());
  EXPECT_FALSE(vhc->GetNub());
  EXPECT_FALSE(vhc->IsRealtimeThreadRunning());
  EXPECT_FALSE(client->GetHostController());
  EXPECT_TRUE(Logged(DrainLogs(logger), "no interrupt controller attached", NUVHCI_LOG_INFO, "NuvolinkVHC"));
  // The interrupt controller arrives: the controller is launched.
  OSPtr<IOService> vic = PublishInterruptController();
  ASSERT_TRUE(vic);
  EXPECT_TRUE(vhc->IsLaunched());
  EXPECT_TRUE(vhc->GetNub());
  EXPECT_TRUE(vhc->IsRealtimeThreadRunning());
  EXPECT_EQ(client->GetHostController().get(), vhc.get());
  auto* controllers = OSDynamicCast<OSArray>(vhc->getProperty("IOInterruptControllers"));
  ASSERT_NE(controllers, nullptr);
  auto* title = OSDynamicCast<OSString>(controllers->getObject(0));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->str(), InterruptControllerDouble::kTitle);
  auto* specifiers = OSDynamicCast<OSArray>(vhc->getProperty("IOInterruptSpecifiers"));
  ASSERT_NE(specifiers, nullptr);
  auto* vector = OSDynamicCast<OSData>(specifiers->getObject(0));
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(vector->getLength(), 8u);
  vic->terminate();
}

}  // namespace
}  // namespace nuvolink::testing
