// The root service: its place in the registry, controller launches with
// their address checks, the controller table, termination while a daemon is
// attached, and resets of local USB devices.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kext/nuvhci/NuvolinkPCIBridge.h"
#include "kext/nuvhci/NuvolinkPCIBridgeDevice.h"
#include "tests/support/Eventually.h"
#include "tests/support/KextTesting.h"
#include "tests/support/VHCTesting.h"

namespace nuvolink::testing {
namespace {

using nexalis::Testing::Eventually;

// Keeps the interrupt controller for tests that ask for one. For the others vic_ stays null, and a
// launch then succeeds without giving the client a running controller.
class RootTest : public KextTest {
 protected:
  void TearDown() override {
    // The interrupt controller goes before the base class takes the kernel down. A null vic_ means
    // the test never published one.
    if (vic_ && !vic_->isInactive()) vic_->terminate();
    vic_.reset();
    KextTest::TearDown();
  }
  // Controllers launch in full only with an interrupt controller; their
  // threads then run on virtual time, ticking only when a test moves it.
  void WithInterruptController() {
    // Virtual time comes first: publishing the interrupt controller launches any controller that
    // waits for it, and its threads should start on the clock the test drives.
    KernelClock::Control::UseVirtualTime(true);
    vic_ = PublishInterruptController();
    ASSERT_TRUE(vic_);
  }
  OSPtr<IOService> vic_;
  // Waits for the resets under way to end, so their log lines are all there.
  static void Settle() { ASSERT_TRUE(Kernel::Control::Quiesce()); }
};

TEST_F(RootTest, RootAndProxyArePublishedWhereTheDaemonLooks) {
  OSPtr<IORegistryEntry> root = IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkRoot");
  OSPtr<IORegistryEntry> proxy = IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkProxy");
  // Compares object identity: the path has to lead to the very object the fixture knows, not to
  // another one of the same name.
  EXPECT_EQ(root.get(), static_cast<IORegistryEntry*>(Root().get()));
  EXPECT_EQ(proxy.get(), static_cast<IORegistryEntry*>(Proxy().get()));
  EXPECT_STREQ(Root()->getName(gIODTPlane), "nuvolink-vusb");
  EXPECT_TRUE(Root()->inPlane(gIODTPlane));
  // The bridge nub is below the root and its driver runs.
  EXPECT_TRUE(Root()->GetBridge());
  // The nub is recognised by its class among the root's direct children in the service plane, so
  // its position in the list does not matter.
  bool nubBelowRoot = false;
  for (const OSPtr<IORegistryEntry>& child : Root()->getChildren(gIOServicePlane)) {
    if (OSDynamicCast<NuvolinkPCIBridgeDevice>(child.get()) != nullptr) nubBelowRoot = true;
  }
  EXPECT_TRUE(nubBelowRoot);
  // Both partners found each other.
  EXPECT_EQ(Proxy()->GetRoot().get(), Root().get());
  EXPECT_EQ(Root()->GetProxy().get(), Proxy().get());
}

TEST_F(RootTest, ProxyLoadedFirstIsFoundByTheRootLater) {
  // Drops what the fixture had loaded. The modules are registered anew before loading, so that
  // this test can choose the load order itself.
  Kernel::Control::Reset();
  RegisterNuvhciModule();
  RegisterNuproxyModule();
  ASSERT_EQ(Kexts::Load(kNuproxyIdentifier), kIOReturnSuccess);
  // With the root's extension not yet loaded, the proxy has no partner. Loading it must link both
  // sides without the proxy being loaded again.
  EXPECT_FALSE(Proxy()->GetRoot());
  ASSERT_EQ(Kexts::Load(kNuvhciIdentifier), kIOReturnSuccess);
  EXPECT_EQ(Proxy()->GetRoot().get(), Root().get());
  EXPECT_EQ(Root()->GetProxy().get(), Proxy().get());
}

// ---- launches ----

TEST_F(RootTest, LaunchSlidesTheFileAddressesByThePrintfDifference) {
  constexpr uint64_t kSlide = 0x0000000020400000ull;
  // The slide has to be in place before the launch, which works it out as the running printf
  // address minus the file's and adds it to the other two addresses.
  ASSERT_TRUE(KernelImage::Control::SetSlide(kSlide));
  WithInterruptController();
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Launch(client), kIOReturnSuccess);
  const uint64_t threadStart = Root()->ThreadStartRoutine();
  const uint64_t physAccess = Root()->PhysAccessRoutine();
  EXPECT_EQ(threadStart, KernelImage::FileValue(KernelImage::kThreadStart) + kSlide);
  EXPECT_EQ(physAccess, KernelImage::FileValue(KernelImage::kApplyFuncPhys) + kSlide);
  // A matching sum is not enough: both slid addresses must also resolve to something in the
  // running kernel image.
  EXPECT_NE(KernelImage::Resolve(threadStart), nullptr);
  EXPECT_NE(KernelImage::Resolve(physAccess), nullptr);
  OSPtr<NuvolinkVHC> vhc = Root()->VHCByNumber(0);
  ASSERT_TRUE(vhc);
  // Client and controller refer to each other. The calls of a client go through the first link, so
  // both have to be set when the launch returns.
  EXPECT_EQ(client->GetHostController().get(), vhc.get());
  EXPECT_EQ(vhc->GetUserClient().get(), client);
  EXPECT_STREQ(vhc->getName(), "VHC");
  // The location is the controller's number in the root's table, written as text.
  EXPECT_STREQ(vhc->getLocation(), "0");
}

TEST_F(RootTest, LaunchRefusesAddressesThatDoNotFitTheRunningKernel) {
  ASSERT_TRUE(KernelImage::Control::SetSlide(0x0000000020400000ull));
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  // Addresses that would pass. Each case below spoils just one of them, so the refusal can be
  // traced to that one.
  const nuvhci_launch_request good = FileAddresses();
  // A null `logged` accepts any message that begins with "refused: "; otherwise the text must
  // match in full.
  struct Case {
    const char* name;
    nuvhci_launch_request request;
    const char* logged;
  };
  // A file printf that is 0x10 too high makes the slide 0x20400000 - 0x10 = 0x203FFFF0, which is
  // not a multiple of the page size. In the last two cases the slide is right, but the slid thread
  // start (0x20401000) or walker lands outside the kernel text.
  const Case cases[] = {
      {"zero thread start", {0, good.physAccess, good.printf}, "refused: zero routine address"},
      {"zero walker", {good.threadStart, 0, good.printf}, "refused: zero routine address"},
      {"zero printf", {good.threadStart, good.physAccess, 0}, "refused: zero routine address"},
      {"slide off the page", {good.threadStart, good.physAccess, good.printf + 0x10}, nullptr},
      {"thread start outside the text", {0x1000, good.physAccess, good.printf}, nullptr},
      {"walker outside the text", {good.threadStart, good.physAccess + 0x40000000ull, good.printf}, nullptr},
  };
  for (const Case& c : cases) {
    // Emptied before each case, so that a refusal logged for an earlier one cannot count for this
    // one.
    DrainLogs(logger);
    EXPECT_EQ(Launch(client, c.request), kIOReturnBadArgument) << c.name;
    EXPECT_FALSE(Root()->VHCByNumber(0)) << c.name;
    EXPECT_FALSE(client->GetHostController()) << c.name;
    // A refused launch must not leave even the valid address stored in the root; the routine stays
    // 0 as before any launch.
    EXPECT_EQ(Root()->ThreadStartRoutine(), 0u) << c.name;
    const std::vector<nuvhci_log_record> logs = DrainLogs(logger);
    bool refused = false;
    for (const nuvhci_log_record& record : logs) {
      // rfind with position 0 can match only at the start of the message, which makes it a prefix
      // test.
      if (record.level == NUVHCI_LOG_ERROR && std::string(record.message).rfind("refused: ", 0) == 0 &&
          std::string(record.function) == "LaunchVHC") {
        refused = true;
        if (c.logged != nullptr) {
          EXPECT_STREQ(record.message, c.logged) << c.name;
        }
      }
    }
    EXPECT_TRUE(refused) << c.name;
  }
}

TEST_F(RootTest, HundredTwentyNinthControllerIsRefused) {
  WithInterruptController();
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  // The root's own table limit: its LaunchVHC called directly (the method
  // launches one controller per client).
  const nuvhci_launch_request file = FileAddresses();
  auto launch = [&] { Root()->LaunchVHC(client, file.threadStart, file.physAccess, file.printf); };
  // Fills the whole table; the results are checked through the table afterwards, where slot i must
  // hold the controller numbered i.
  for (unsigned i = 0; i < NuvolinkRoot::kMaxVHCs; ++i) launch();
  for (unsigned i = 0; i < NuvolinkRoot::kMaxVHCs; ++i) {
    OSPtr<NuvolinkVHC> vhc = Root()->VHCByNumber(i);
    ASSERT_TRUE(vhc) << i;
    EXPECT_EQ(vhc->GetNumber(), i);
  }
  // Clears the lines of the successful launches, so the search below sees what the extra launch
  // logged.
  DrainLogs(logger);
  EXPECT_EQ(Root()->LaunchVHC(client, file.threadStart, file.physAccess, file.printf), kIOReturnNoResources);
  EXPECT_TRUE(Logged(DrainLogs(logger), "too much VHCs", NUVHCI_LOG_ERROR, "NuvolinkRoot"));
  // The client points to the controller launched last, number 127, and the refused launch has not
  // changed that.
  EXPECT_EQ(client->GetHostController()->GetNumber(), 127u);

  // The controllers go with their client; the numbers are free again.
  Close(client);
  for (unsigned i = 0; i < NuvolinkRoot::kMaxVHCs; ++i) EXPECT_FALSE(Root()->VHCByNumber(i)) << i;
  NuvolinkUserClient* next = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + 1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Launch(next), kIOReturnSuccess);
  // Numbers are handed out from the lowest free slot again: with the table empty, the new client
  // gets 0 and not 128.
  EXPECT_EQ(next->GetHostController()->GetNumber(), 0u);
}

TEST_F(RootTest, ControllerFoundByItsPciAddress) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Launch(client), kIOReturnSuccess);
  const nuvhci_launch_request file = FileAddresses();
  // Calling the root directly gives the same client a second controller, which takes number 1
  // after the 0 of the ordinary launch.
  Root()->LaunchVHC(client, file.threadStart, file.physAccess, file.printf);
  // The device number is taken from bit 11 upwards and the register bits below are ignored: 0x810
  // >> 11 = 1.
  OSPtr<NuvolinkVHC> second = Root()->VHCBySpace((1u << 11) | 0x10);  // device 1, register 0x10
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetNumber(), 1u);
  // No controller has number 5, so the lookup returns null instead of a neighbouring controller.
  EXPECT_FALSE(Root()->VHCBySpace(5u << 11));
}

TEST_F(RootTest, LocationIdsTakeThePortInTheFirstZeroNibble) {
  struct Case {
    uint32_t base;
    unsigned port;
    uint32_t speed;
    uint32_t expected;
  };
  // The port goes in as port + 1, in the first zero nibble below the top byte: 0xFA000000 with
  // port 1 gives 0xFA200000, and 0x1A100000 with port 0 gives 0x1A110000. A base with no zero
  // nibble comes back unchanged. At speed 3 the base 0x00800000 becomes 0x00900000, the 1 going
  // into the nibble that already holds 8; at speed 2 it takes the next nibble, 0x00810000.
  const Case cases[] = {
      {0xFA000000, 0, 2, 0xFA100000},
      {0xFA000000, 1, 2, 0xFA200000},
      {0x1A100000, 0, 2, 0x1A110000},
      {0x00800000, 0, 3, 0x00900000},
      {0x00800000, 0, 2, 0x00810000},
      {0xFFFFFFFF, 3, 2, 0xFFFFFFFF},
      {0x12345670, 14, 1, 0x1234567F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NuvolinkVHC::LocationFromBase(c.base, c.port, c.speed), c.expected)
        << std::hex << c.base << " port " << c.port;
  }
}

// ---- termination ----

TEST_F(RootTest, TerminateIsRefusedWhileAControllerClientIsAttached) {
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Launch(client), kIOReturnSuccess);
  // Removes the requests queued by the launch, so that the single one counted below must come from
  // terminate().
  Drain(client, NUVHCI_QUEUE_REQUESTS);

  // Instead of going away, the root stays active and queues a detach request for the daemon. It
  // carries device id 0 and the plain header length, without a setup packet or frames.
  EXPECT_FALSE(Root()->terminate());
  EXPECT_FALSE(Root()->isInactive());
  std::vector<nuvhci_request> requests = DrainRequests(client);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_DETACH);
  EXPECT_EQ(requests[0].deviceId, 0u);
  EXPECT_EQ(requests[0].headerLength, kRequestHeaderBytes);

  // Unloading meets the same refusal: as long as the client is attached, the extension answers
  // busy and stays loaded.
  EXPECT_EQ(Kexts::Unload(kNuvhciIdentifier), kIOReturnBusy);
  EXPECT_TRUE(Kexts::IsLoaded(kNuvhciIdentifier));

  // Once the daemon let go, the extension unloads.
  Close(client);
  EXPECT_EQ(Kexts::Unload(kNuvhciIdentifier), kIOReturnSuccess);
  // The root disappears with its extension, so the lookup now gives null.
  EXPECT_FALSE(Root());
}

TEST_F(RootTest, InterruptControllerComingAndGoing) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  // The call succeeds although there is no interrupt controller yet; the root remembers the launch
  // and carries it out later.
  ASSERT_EQ(Launch(client), kIOReturnSuccess);
  Drain(client, NUVHCI_QUEUE_REQUESTS);
  DrainLogs(logger);

  EXPECT_FALSE(client->GetHostController());  // waiting for the interrupt controller
  // Set before publishing, since that call starts the waiting controller and its threads.
  KernelClock::Control::UseVirtualTime(true);
  OSPtr<IOService> vic = PublishInterruptController();
  ASSERT_TRUE(vic);
  // The waiting controller is launched now.
  EXPECT_TRUE(client->GetHostController());
  EXPECT_EQ(Root()->GetInterruptController().get(), static_cast<IOService*>(vic.get()));
  EXPECT_TRUE(Logged(DrainLogs(logger), "vic attached", NUVHCI_LOG_DEBUG));

  // Its departure asks the daemon to let go of every controller.
  ASSERT_TRUE(vic->terminate());
  EXPECT_FALSE(Root()->GetInterruptController());
  // The queue was drained after the launch, so the one request here belongs to the departure of
  // the interrupt controller.
  const std::vector<nuvhci_request> requests = DrainRequests(client);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, NUVHCI_REQ_DETACH);
  EXPECT_TRUE(Logged(DrainLogs(logger), "vic detached", NUVHCI_LOG_DEBUG));
}

// The client's launch call passed its checks, then the client closed
// before the root put the new controller in its table: the controller goes
// at once instead of running on for a client that is gone.
TEST_F(RootTest, LaunchForAClientThatClosedMeanwhileLeavesNoController) {
  WithInterruptController();
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(client, nullptr);
  // Taken while the client is still open, so the count at the end may be lower but not higher.
  const size_t threads = Kernel::Control::LiveThreads();
  Close(client);
  DrainLogs(logger);
  const nuvhci_launch_request file = FileAddresses();
  // Goes straight to the root, past the checks of the client's own launch method, to reach the
  // state after those checks. Any error code will do; success would mean a controller without an
  // owner.
  EXPECT_NE(Root()->LaunchVHC(client, file.threadStart, file.physAccess, file.printf), kIOReturnSuccess);
  // Looks through the whole table, because a controller left behind could sit under any number.
  for (unsigned n = 0; n < NuvolinkRoot::kMaxVHCs; ++n) EXPECT_FALSE(Root()->VHCByNumber(n)) << n;
  EXPECT_FALSE(Root()->VHCOfClient(client));
  EXPECT_FALSE(client->GetHostController());
  EXPECT_EQ(Root()->ClientCount(), 0);
  EXPECT_TRUE(Logged(DrainLogs(logger), "refused: the client has gone", NUVHCI_LOG_ERROR, "NuvolinkRoot"));
  // No tick, transfers thread or work loop of a controller is left.
  ASSERT_TRUE(Kernel::Control::Quiesce());
  EXPECT_LE(Kernel::Control::LiveThreads(), threads);
}

// Launches and closes of one client on two threads, round after round:
// whichever comes first, no controller outlives its client, and a new
// client's launch then runs the one controller.
TEST_F(RootTest, LaunchRacingItsClientsCloseLeavesNoControllerBehind) {
  WithInterruptController();
  const size_t threads = Kernel::Control::LiveThreads();
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + round);
    ASSERT_NE(client, nullptr) << round;
    // The result is ignored, as either answer is right here: the launch may win and be undone by
    // the close, or lose and be refused.
    std::thread launcher([client] { Launch(client); });
    // Yielding in every other round shifts the timing between the two threads, so that
    // launch-first and close-first both get a chance.
    if (round % 2 == 0) std::this_thread::yield();
    Close(client);
    // The launch has to be over before the table is checked, or a controller could still appear
    // after the check.
    launcher.join();
    ASSERT_EQ(Root()->ClientCount(), 0) << round;
    for (unsigned n = 0; n < NuvolinkRoot::kMaxVHCs; ++n) ASSERT_FALSE(Root()->VHCByNumber(n)) << round;
    EXPECT_FALSE(client->GetHostController()) << round;
  }
  ASSERT_TRUE(Kernel::Control::Quiesce());
  EXPECT_LE(Kernel::Control::LiveThreads(), threads);
  // The rounds used kDaemonPid + 0 to + 99, so this process id is new.
  NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + kRounds);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(Launch(client), kIOReturnSuccess);
  OSPtr<NuvolinkVHC> vhc = client->GetHostController();
  ASSERT_TRUE(vhc);
  EXPECT_TRUE(vhc->IsRealtimeThreadRunning());
  unsigned controllers = 0;
  // Counts over the whole table, so a leftover from an earlier round would make the sum 2 or more
  // even though the new launch works.
  for (unsigned n = 0; n < NuvolinkRoot::kMaxVHCs; ++n) controllers += Root()->VHCByNumber(n) ? 1 : 0;
  EXPECT_EQ(controllers, 1u);
}

// Each controller launched and closed leaves no thread unjoined.
TEST_F(RootTest, LaunchAndCloseCyclesLeaveNoThreadsBehind) {
  // Without an interrupt controller the launches would only wait, and GetHostController() would
  // stay null in the loop below.
  WithInterruptController();
  const size_t threads = Kernel::Control::LiveThreads();
  for (int round = 0; round < 30; ++round) {
    NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + round);
    ASSERT_NE(client, nullptr) << round;
    ASSERT_EQ(Launch(client), kIOReturnSuccess) << round;
    ASSERT_TRUE(client->GetHostController()) << round;
    Close(client);
  }
  // One extra thread is tolerated. A single thread left by each round would add 30, well above
  // that allowance.
  EXPECT_TRUE(Eventually([&] { return Kernel::Control::LiveThreads() <= threads + 1; }))
      << Kernel::Control::LiveThreads() - threads << " threads not joined";
}

// Each thread start of a launch failing in turn: the launch answers an
// error and leaves no controller and no thread behind, and the client
// launches one afterwards. The sweep ends at the first launch that needs no
// more threads than were given.
TEST_F(RootTest, LaunchWhoseThreadsCannotBeMadeAnswersAnErrorAndLeavesNothingBehind) {
  WithInterruptController();
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  const size_t threads = Kernel::Control::LiveThreads();
  // Collected over all rounds to show that the sweep really reached the start of both the tick
  // thread and the transfers thread.
  bool tickFailed = false;
  bool transfersFailed = false;
  unsigned after = 0;
  // `after` is the number of thread starts that succeed before the failing one. If a launch needed
  // five starts, rounds 0 to 4 would each hit one, and round 5 would leave the failure unused and
  // end the sweep. The bound of 64 stops a sweep that never gets there.
  for (; after < 64; ++after) {
    SCOPED_TRACE(::testing::Message() << "the start after " << after << " fails");
    NuvolinkUserClient* client = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + static_cast<int>(after));
    ASSERT_NE(client, nullptr);
    DrainLogs(logger);
    Kernel::Control::FailThreadStarts(1, after);
    const IOReturn result = Launch(client);
    // Zero left to fail means the failure was used up during the launch. It must be read before
    // the next line, which sets the count to zero in any case.
    const bool failedStart = Kernel::Control::ThreadStartsToFail() == 0;
    // Withdraws a failure that was not used, so that it cannot strike the closing or the second
    // launch further down.
    Kernel::Control::FailThreadStarts(0);
    const std::vector<nuvhci_log_record> logs = DrainLogs(logger);
    tickFailed |= Logged(logs, "Failed to launch realtime thread.", NUVHCI_LOG_ERROR);
    transfersFailed |= Logged(logs, "Failed to launch transfers thread.", NUVHCI_LOG_ERROR);
    // Success alone does not end the sweep: if a start did fail and the launch got by without it,
    // later starts remain to be tried.
    if (result == kIOReturnSuccess) {
      ASSERT_TRUE(client->GetHostController());
      Close(client);
      if (!failedStart) break;
      continue;
    }
    EXPECT_FALSE(client->GetHostController());
    for (unsigned i = 0; i < NuvolinkRoot::kMaxVHCs; ++i) EXPECT_FALSE(Root()->VHCByNumber(i)) << i;
    EXPECT_TRUE(Eventually([&] { return Kernel::Control::LiveThreads() <= threads + 1; }))
        << Kernel::Control::LiveThreads() - threads << " threads not joined";
    // Nothing of the failed launch stands in the way of the next.
    ASSERT_EQ(Launch(client), kIOReturnSuccess);
    EXPECT_TRUE(client->GetHostController());
    Close(client);
  }
  // Below 64 means the loop ended at its break, so no thread start of a launch was passed over.
  EXPECT_LT(after, 64u);
  EXPECT_TRUE(tickFailed);
  EXPECT_TRUE(transfersFailed);
}

TEST_F(RootTest, ControllerOfAnotherClientIsNotReachable) {
  WithInterruptController();
  NuvolinkUserClient* owner = Open(NUVHCI_CLIENT_CONTROLLER);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(Launch(owner), kIOReturnSuccess);
  // This reference keeps the controller object alive after its owner closes, so that it can be
  // handed to another client.
  OSPtr<NuvolinkVHC> vhc = owner->GetHostController();
  ASSERT_TRUE(vhc);
  Close(owner);
  // A later client handed the old controller does not get to drive it.
  NuvolinkUserClient* other = Open(NUVHCI_CLIENT_CONTROLLER, kDaemonPid + 1);
  ASSERT_NE(other, nullptr);
  // Sets the link by hand, since an ordinary launch would give the client a controller of its own.
  // Attach and detach must go by the real owner and not by this pointer.
  other->SetHostController(vhc.get());
  nuvhci_attach_response located{};
  EXPECT_EQ(CallStruct(other, NUVHCI_SEL_ATTACH, nuvhci_attach_request{5, 2, 0}, &located, sizeof(located)),
            kIOReturnNoDevice);
  EXPECT_EQ(CallStruct(other, NUVHCI_SEL_DETACH, nuvhci_detach_request{5}), kIOReturnNoDevice);
  // The refused attach must also have left no trace: the first port still has no attach time.
  EXPECT_FALSE(vhc->Ports()[0].attachTime != 0);
  // Takes the borrowed controller away from the client again before the fixture is torn down.
  other->SetHostController(nullptr);
}

// ---- resets ----

TEST_F(RootTest, ResetOfAnEmptyLocationIsLoggedAndReturns) {
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  DrainLogs(logger);
  OSPtr<OSNumber> location = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x14300000, 32));
  Root()->ResetDevice(location.get());
  // ResetDevice does its work in the background, so the log is read only after the resets have
  // ended.
  Settle();
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger);
  EXPECT_TRUE(Logged(logs, "begin reseting device at 0x14300000", NUVHCI_LOG_DEBUG));
  EXPECT_TRUE(Logged(logs, "matching service was not found", NUVHCI_LOG_ERROR, "NuvolinkRoot"));
}

TEST_F(RootTest, ResetOfADeviceFoundThroughItsInterfaceOrItself) {
  ASSERT_TRUE(UsbNubs::Plug({0x14400000, 0x1111, 0x2222, "dev", 2, UsbFamily::kHost, "", 0x0100}));
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  DrainLogs(logger);
  OSPtr<OSNumber> location = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x14400000, 32));
  Root()->ResetDevice(location.get());
  Settle();
  // Exactly one reset, although both the device and an interface of it may be found at this
  // location.
  EXPECT_EQ(UsbNubs::ResetCount(0x14400000), 1u);
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger);
  EXPECT_TRUE(Logged(logs, "device is active. we'll reset it."));
  EXPECT_TRUE(Logged(logs, "done reseting device at 0x14400000", NUVHCI_LOG_DEBUG));
}

TEST_F(RootTest, BusyDeviceIsWaitedForABoundedNumberOfTimes) {
  Timings timings = FastTimings();
  // Twelve waits are few enough to check the countdown in the log from 11 to 1.
  timings.busyRetries = 12;
  ScopedTimings scoped(timings);
  OSPtr<IOService> device = UsbNubs::Plug({0x14500000, 0x1111, 0x2222, "busy", 1, UsbFamily::kHost, "", 0x0100});
  ASSERT_TRUE(device);
  // Raises the busy count for the whole reset, so none of the waits can succeed. It is lowered
  // again below, once the reset is over.
  device->adjustBusy(1);
  KernelClock::Control::UseVirtualTime(true);
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER);
  DrainLogs(logger);
  OSPtr<OSNumber> location = OSPtr<OSNumber>::adopt(OSNumber::withNumber(0x14500000, 32));
  Root()->ResetDevice(location.get());
  Settle();
  KernelClock::Control::UseVirtualTime(false);
  device->adjustBusy(-1);
  const std::vector<nuvhci_log_record> logs = DrainLogs(logger);
  EXPECT_TRUE(Logged(logs, "service is busy - waiting 1ms 12 times"));
  EXPECT_TRUE(Logged(logs, "service is still busy; retries remaining: 11"));
  EXPECT_TRUE(Logged(logs, "service is still busy; retries remaining: 1"));
  EXPECT_FALSE(Logged(logs, "service->waitQuiet(1) success"));
  // Waiting is bounded but not a condition: when the tries are used up, the device is reset
  // although it is still busy.
  EXPECT_TRUE(Logged(logs, "device is active. we'll reset it."));
  EXPECT_EQ(UsbNubs::ResetCount(0x14500000), 1u);
}

}  // namespace
}  // namespace nuvolink::testing
