// The driver bridge in IOUSBHost mode: start-up and the backend choice, the
// virtual-device operations, and transfers between the simulated host stack
// (through the user-space controller) and a scripted hub.
#include "daemon/usb/driver/Driver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverDevices.h"
#include "daemon/usb/driver/DriverLogger.h"
#include "daemon/usb/driver/IOUSBHostControllerImpl.h"
#include "daemon/usb/local/MacTools.h"
#include "testbed/hoststack/HostStack.h"
#include "common/core/Logging.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ScriptedHub.h"
#include "tests/support/TestRoot.h"

namespace nexalis::USB {
namespace {

using namespace std::chrono_literals;
using nexalis::Testing::LogCapture;
using usbtest::ScriptedHub;

constexpr uint32_t kDeviceId = 4242;
constexpr auto kBound = std::chrono::seconds(20);

class DriverTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    log = &LogCapture::Get(0);
    LogCapture::Get(Driver::Logger::kLogChannel);
    settle_ = Driver::SetControllerSettleMs(0);
    MacTools::ForgetBackendChoice();
  }
  void TearDown() override {
    // Ended here, not by whichever thread drops the last reference: the
    // stack lets its devices go while the controller still answers.
    if (stack) stack->Terminate();
    stack.reset();
    Driver::Shutdown();
    Driver::SetControllerSettleMs(settle_);
    MacTools::ForgetBackendChoice();
    TestRoot::TearDown();
  }

  void Version(const std::string& version) {
    std::filesystem::create_directories(root_ / "etc");
    std::ofstream(root_ / "etc/tarvelon-facts.json") << R"({"system_version": ")" + version + R"("})";
    chmod((root_ / "etc/tarvelon-facts.json").c_str(), 0644);
    MacTools::ForgetBackendChoice();
  }

  // The bridge and the operating system in front of its controllers.
  void Start() {
    ASSERT_EQ(Driver::Startup(), 0);
    ASSERT_TRUE(Driver::IsAttached());
    hoststack::HostStack::Options options;
    options.bound = kBound;
    options.pauseBound = 2s;
    stack = hoststack::HostStack::Create(options);
    ASSERT_TRUE(stack->WaitForControllers(2, kBound));
  }
  // Creates the virtual device and waits until the host stack has it.
  hoststack::HostDevice::Ptr Plug(uint32_t deviceId, int speed) {
    std::atomic<int> status{-1};
    EXPECT_TRUE(Driver::CreateVirtualDevice(deviceId, speed, [&](int s) { status = s; }));
    EXPECT_EQ(status.load(), 0);
    return stack->Plug(kBound);
  }

  bool Logged(const std::string& fragment) { return !log->Find(fragment).empty(); }

  LogCapture* log = nullptr;
  hoststack::HostStack::Ptr stack;

 private:
  int settle_ = 0;
};

TEST_F(DriverTest, StartupDrivesTheUserSpaceControllerAndInstallsTheDeviceOperations) {
  Start();
  Driver::Connection::Ptr connection = Driver::GetConnection();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->IsUserSpaceController());
  EXPECT_TRUE(connection->Controller().IsStarted());
  EXPECT_TRUE(DriverDevices::Get());
  // The user-space controller comes without the kernel extensions' proxy
  // service, so without a logger service: no error of the start, a debug
  // note on the daemon's channel, none on the kernel records' channel.
  const auto absent = log->Find("no logger service");
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_EQ(absent[0].level, Core::Logging::kDebug);
  EXPECT_EQ(absent[0].name, "USB::Driver::Logger::Attach");
  EXPECT_TRUE(LogCapture::Get(Driver::Logger::kLogChannel).Find("no logger service").empty());
  // On macOS 12 local devices need no kernel claim.
  EXPECT_TRUE(Driver::ClaimPhysicalDevice("USBPORT14300000"));
  EXPECT_TRUE(Driver::IsPhysicalDeviceClaimed("14300000"));
  EXPECT_TRUE(Driver::ReleasePhysicalDevice("14300000"));
  EXPECT_EQ(stack->Controllers().size(), 2u);

  Driver::Shutdown();
  EXPECT_FALSE(Driver::IsAttached());
  EXPECT_FALSE(DriverDevices::Get());
  EXPECT_FALSE(connection->Controller().IsStarted());
}

// At the levels the daemon sets (its own channel at information, the
// kernel records' channel at every level) a start with the user-space
// controller writes nothing about the logger service it has no use for:
// the lines naming it, counted at every level of both channels.
TEST_F(DriverTest, AtTheDaemonsLevelsTheMissingLoggerServiceIsNotWritten) {
  nexalis::Testing::ScopedLogLevel daemon(0, Core::Logging::kInfo);
  nexalis::Testing::ScopedLogLevel records(Driver::Logger::kLogChannel, Core::Logging::kVerbose);
  Start();
  for (const int channel : {0, Driver::Logger::kLogChannel}) {
    std::vector<int> perLevel(6, 0);
    for (const LogCapture::Line& line : LogCapture::Get(channel).Find("no logger service")) {
      ++perLevel[static_cast<size_t>(std::clamp(line.level, 0, 5))];
    }
    EXPECT_EQ(perLevel, std::vector<int>(6, 0)) << "channel " << channel;
  }
}

TEST_F(DriverTest, BeforeMacOS12TheKernelExtensionsAreNeeded) {
  Version("11.7.10");
  EXPECT_EQ(Driver::Startup(), 0);
  EXPECT_TRUE(Logged("'nuvhci' driver will be used."));
  EXPECT_TRUE(Logged("Driver is not loaded"));
  EXPECT_FALSE(Driver::IsAttached());
  // A virtual device asks for an attach first, then gives up without its completion.
  bool called = false;
  EXPECT_FALSE(Driver::CreateVirtualDevice(kDeviceId, 3, [&](int) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(Logged("Unable to get Driver connection"));
  EXPECT_FALSE(Driver::RemoveVirtualDevice(kDeviceId, [&](int) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(Logged("Unable to get Driver connection for devid 0x1092"));
  EXPECT_FALSE(Driver::ClaimPhysicalDevice("USBPORT14300000"));
  EXPECT_TRUE(Logged("Unable to get Driver connection for claiming"));
  EXPECT_FALSE(Driver::IsPhysicalDeviceClaimed("14300000"));
  EXPECT_FALSE(Driver::ClaimPhysicalDevice("USBPORTxyz"));
  EXPECT_TRUE(Logged("Bad location 'USBPORTxyz'"));
}

TEST_F(DriverTest, TheBackendChoiceIsReadOnceAndTheNoWaitVersionsAreKnown) {
  struct Row {
    const char* version;
    bool userSpace;
    bool noWait;
  };
  const Row rows[] = {{"12.0.1", true, false}, {"13.4.1", true, false}, {"11.7.10", false, false},
                      {"10.13.6", false, true}, {"10.14.0", false, true}, {"10.14.1", false, false},
                      {"10.13.5", false, false}};
  for (const Row& row : rows) {
    Version(row.version);
    Driver::Connection::Ptr connection = Driver::Connection::Create();
    EXPECT_EQ(connection->IsUserSpaceController(), row.userSpace) << row.version;
    EXPECT_EQ(MacTools::UseIOUSBHostDevices(), row.userSpace) << row.version;
    EXPECT_EQ(connection->NoWait(), row.noWait) << row.version;
  }
  // Kept until forgotten.
  Version("12.1.0");
  EXPECT_TRUE(MacTools::UseIOUSBHostController());
  std::ofstream(root_ / "etc/tarvelon-facts.json") << R"({"system_version": "11.0.0"})";
  EXPECT_TRUE(MacTools::UseIOUSBHostController());
}

TEST_F(DriverTest, TransferMessagesHaveTheirLayout) {
  IOUSBDeviceRequest write;
  write.bmRequestType = 0x40;
  write.bRequest = 1;
  write.wLength = 16;
  std::vector<uint8_t> data(16, 0xAB);
  nuvo::buffer out = Driver::Connection::MakeTransferMessage(0x11, 7, 0, 2, 0, &write, data.data(), 16, 0);
  ASSERT_EQ(out.size(), 72u);  // 48 + 8 + 16
  EXPECT_EQ(nuvo::le::load32(out.data()), 72u);
  EXPECT_EQ(nuvo::le::load32(out.data() + 4), 1u);
  EXPECT_EQ(nuvo::le::load64(out.data() + 16), 0x11u);
  EXPECT_EQ(nuvo::le::load32(out.data() + 24), 7u);
  EXPECT_EQ(nuvo::le::load32(out.data() + 28), 2u << 30);
  EXPECT_EQ(nuvo::le::load32(out.data() + 36), 16u);
  EXPECT_EQ(out[48], 0x40);
  EXPECT_EQ(out[54], 16);
  EXPECT_EQ(out[56], 0xAB);

  IOUSBDeviceRequest read = write;
  read.bmRequestType = 0xC0;
  nuvo::buffer in = Driver::Connection::MakeTransferMessage(0x12, 7, 0, 2, 0x80, &read, data.data(), 16, 0);
  EXPECT_EQ(in.size(), 56u);  // the setup packet only
  EXPECT_EQ(nuvo::le::load32(in.data() + 28), 2u << 30 | 0x80);

  nuvo::buffer bulk = Driver::Connection::MakeTransferMessage(0x13, 7, 1, 3, 0x80, nullptr, data.data(), 512, 0);
  EXPECT_EQ(bulk.size(), 48u);
  EXPECT_EQ(nuvo::le::load32(bulk.data() + 28), 3u << 30 | 1u << 15 | 0x80);
  EXPECT_EQ(nuvo::le::load32(bulk.data() + 36), 512u);

  // One high-speed frame: eight micro-frames, the remainder on the last.
  std::vector<uint8_t> samples(1001, 1);
  nuvo::buffer isoch = Driver::Connection::MakeTransferMessage(0x14, 7, 2, 0, 0, nullptr, samples.data(), 1001, 8);
  ASSERT_EQ(isoch.size(), 64u + 8 * 16 + 1001);
  EXPECT_EQ(nuvo::le::load32(isoch.data() + 28), 2u << 15);
  EXPECT_EQ(nuvo::le::load32(isoch.data() + 32), 2u);  // as soon as possible
  EXPECT_EQ(nuvo::le::load32(isoch.data() + 52), 8u);
  EXPECT_EQ(nuvo::le::load32(isoch.data() + 64 + 16 * 7), 7u * 125);
  EXPECT_EQ(nuvo::le::load32(isoch.data() + 64 + 16 * 7 + 4), 126u);
}

// Buffers are recycled with their former bytes: every header byte that no
// field sets must still be zero in the message, whatever the buffer held.
TEST_F(DriverTest, TransferMessagesCarryNoBytesOfAFormerBuffer) {
  {
    std::vector<nuvo::buffer> dirty;
    for (size_t i = 0; i < nuvo::buffer::kCacheEntries; ++i) {
      dirty.push_back(nuvo::buffer::create(4096));
      std::fill(dirty.back().data(), dirty.back().data() + 4096, 0xEE);
    }
  }
  IOUSBDeviceRequest write;
  write.bmRequestType = 0x40;
  write.bRequest = 1;
  write.wLength = 16;
  std::vector<uint8_t> data(16, 0xAB);
  const struct {
    const char* what;
    nuvo::buffer message;
  } cases[] = {
      {"control OUT", Driver::Connection::MakeTransferMessage(0x11, 7, 0, 2, 0, &write, data.data(), 16, 0)},
      {"bulk OUT", Driver::Connection::MakeTransferMessage(0x13, 7, 1, 2, 0, nullptr, data.data(), 16, 0)},
      {"bulk IN", Driver::Connection::MakeTransferMessage(0x13, 7, 1, 2, 0x80, nullptr, data.data(), 512, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* m = c.message.data();
    EXPECT_EQ(nuvo::le::load32(m + 8), 0u);
    EXPECT_EQ(nuvo::le::load32(m + 12), 0u);
    EXPECT_EQ(nuvo::le::load32(m + nuvo::kMsgFlags), 0u);
    EXPECT_EQ(nuvo::le::load64(m + nuvo::kMsgZero), 0u);
  }
}

TEST_F(DriverTest, AVirtualDeviceIsEnumeratedAndUsedThroughTheBridge) {
  Start();
  auto hub = ScriptedHub::Create(kDeviceId);
  hoststack::HostDevice::Ptr device = Plug(kDeviceId, 3);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ControllerIndex(), 0);
  EXPECT_EQ(device->Address(), 1);
  EXPECT_EQ(device->VendorId(), ScriptedHub::kVendorId);
  EXPECT_EQ(device->Product(), "scripted");
  EXPECT_EQ(device->ConfigurationDescriptor(), ScriptedHub::Configuration());
  EXPECT_TRUE(Logged("Attached virtual device #4242"));
  // Every message the hub saw is a well-formed control transfer of this device.
  for (const auto& received : hub->Messages()) {
    EXPECT_EQ(received.kind, 1u);
    EXPECT_EQ(received.deviceId, kDeviceId);
    EXPECT_EQ(received.context, IOUSBHostController::TransferKey(1, 0));
    EXPECT_EQ(nuvo::pipeType(received.pipe), nuvo::kTransferControl);
  }

  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  hoststack::Result written = stack->Write(device, 0x02, data);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.length, 3000u);
  hoststack::Result read = stack->Read(device, 0x81, 4096);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.data, data);
  const auto messages = hub->Messages();
  EXPECT_EQ(messages[messages.size() - 2].message.size(), 48u + 3000);
  EXPECT_EQ(messages.back().message.size(), 48u);
  EXPECT_EQ(messages.back().pipe, 3u << 30 | 1u << 15 | 0x80);

  // The operating system lets the device go: the controller tells the bridge.
  EXPECT_TRUE(stack->Unplug(device));
  EXPECT_TRUE(device->Gone());
  EXPECT_FALSE(stack->Read(device, 0x81, 16).completed);
  EXPECT_TRUE(Logged("Detached virtual device #4242"));
}

TEST_F(DriverTest, ASuperSpeedDeviceGoesToTheSecondController) {
  Start();
  auto first = ScriptedHub::Create(kDeviceId);
  auto second = ScriptedHub::Create(kDeviceId + 1);
  hoststack::HostDevice::Ptr one = Plug(kDeviceId, 5);
  hoststack::HostDevice::Ptr two = Plug(kDeviceId + 1, 5);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->ControllerIndex(), 1);
  EXPECT_EQ(one->Address(), 16);
  EXPECT_EQ(two->Address(), 17);
  EXPECT_EQ(one->Speed(), usbhost::kSpeedSuper);
  EXPECT_EQ(first->Messages().front().context, IOUSBHostController::TransferKey(16, 0));
}

TEST_F(DriverTest, ATransferForADeviceWithoutAHubIsAnsweredWithNoDevice) {
  Start();
  std::atomic<int> status{-1};
  ASSERT_TRUE(Driver::CreateVirtualDevice(77, 3, [&](int s) { status = s; }));
  // The host stack's first request fails as offline: nothing to enumerate.
  EXPECT_TRUE(stack->WaitForEvent(
      [](const hoststack::HostStack::Recorded& r) {
        return r.event.kind == usbhost::Event::kTransferCompletion && r.event.status == usbhost::kTransferOffline;
      },
      kBound));
  EXPECT_TRUE(Logged("Cannot process 'URB' message: device 77 is not registered"));
  EXPECT_FALSE(stack->Plug(100ms));
}

// Mended: the completion of an IN transfer was read for its actual length
// whatever the message held, and OUT completions passed their bytes on.
TEST_F(DriverTest, ACompletionNeverGivesMoreThanItsMessageHolds) {
  Start();
  auto hub = ScriptedHub::Create(kDeviceId);
  hoststack::HostDevice::Ptr device = Plug(kDeviceId, 3);
  ASSERT_TRUE(device);
  hub->answer = [](const ScriptedHub::Received& r) -> std::optional<nuvo::buffer> {
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    nuvo::buffer done = nuvo::makeCompletion(r.context, 0, 10, ten, 10);
    nuvo::le::store32(done.data() + nuvo::kCplActualLength, 512);  // claims more than it carries
    return done;
  };
  hoststack::Result read = stack->Read(device, 0x81, 512);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.length, 10u);
  EXPECT_EQ(read.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  std::vector<uint8_t> out(64, 0x33);
  hoststack::Result written = stack->Write(device, 0x02, out);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.length, 64u);

  // A message too short for its own header fails the transfer.
  hub->answer = [](const ScriptedHub::Received&) -> std::optional<nuvo::buffer> {
    return nuvo::buffer::create(20);
  };
  hoststack::Result broken = stack->Read(device, 0x81, 512);
  EXPECT_TRUE(broken.completed);
  EXPECT_EQ(broken.status, usbhost::kTransferError);
}

TEST_F(DriverTest, ATransferTheTranslatorRefusesEndsAtOnce) {
  Start();
  auto hub = ScriptedHub::Create(kDeviceId);
  hoststack::HostDevice::Ptr device = Plug(kDeviceId, 3);
  ASSERT_TRUE(device);
  hub->refuse = -22;
  std::vector<uint8_t> out(8, 1);
  hoststack::Result refused = stack->Write(device, 0x02, out);
  EXPECT_TRUE(refused.completed);
  EXPECT_EQ(refused.status, usbhost::kTransferOffline);
  EXPECT_TRUE(Logged("of device 4242 refused: -22"));
  hub->refuse = 0;
  EXPECT_TRUE(stack->Write(device, 0x02, out).ok());
}

TEST_F(DriverTest, RemovingTheDeviceCancelsWhatIsOutAndDropsItsLateAnswers) {
  Start();
  auto hub = ScriptedHub::Create(kDeviceId);
  hoststack::HostDevice::Ptr device = Plug(kDeviceId, 3);
  ASSERT_TRUE(device);
  hub->holdIn = true;
  hoststack::HostTransfer::Ptr pending = device->SubmitRead(0x81, 64);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(hub->WaitHeld(1));

  std::atomic<int> removed{-1};
  EXPECT_TRUE(Driver::RemoveVirtualDevice(kDeviceId, [&](int s) { removed = s; }));
  EXPECT_EQ(removed.load(), 0);
  ASSERT_TRUE(hub->WaitCancels(1));
  const auto cancel = hub->Cancels().front();
  EXPECT_EQ(cancel.kind, 2u);
  EXPECT_EQ(cancel.context, IOUSBHostController::TransferKey(1, 0x81));
  EXPECT_EQ(cancel.pipe, 1u << 15 | 0x80);
  EXPECT_EQ(cancel.message.size(), 32u);
  // The operating system pauses and destroys what the device had.
  ASSERT_TRUE(stack->WaitForNoDevices(kBound));
  EXPECT_TRUE(pending->Done());
  EXPECT_FALSE(pending->Outcome().ok());
  // The hub's late answer goes nowhere.
  hub->Release();
  EXPECT_TRUE(Logged("of removed device 4242 dropped"));
  // Created again, the device is enumerated again on the same port.
  hub->holdIn = false;
  hoststack::HostDevice::Ptr again = Plug(kDeviceId, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Address(), 1);
}

TEST_F(DriverTest, ResetsReachTheHub) {
  Start();
  auto hub = ScriptedHub::Create(kDeviceId);
  hoststack::HostDevice::Ptr device = Plug(kDeviceId, 3);
  ASSERT_TRUE(device);
  // A port reset of the connected device.
  auto reply = stack->Command(0, usbhost::Message{usbhost::kPortReset | usbhost::kControlValid, device->Port(), 0});
  EXPECT_TRUE(reply.answered);
  ASSERT_EQ(hub->Ioctls().size(), 1u);
  EXPECT_EQ(hub->Ioctls()[0], (std::pair<uintptr_t, int>{1, 1}));
  // An endpoint reset with a transfer out.
  hub->holdIn = true;
  hoststack::HostTransfer::Ptr pending = device->SubmitRead(0x81, 64);
  ASSERT_TRUE(hub->WaitHeld(1));
  Driver::GetConnection()->Controller().GetImpl()->EndpointMachine(1, 0x81)->Halt();
  EXPECT_EQ(device->ResetEndpoint(0x81), usbhost::kCommandSuccess);
  ASSERT_EQ(hub->ResetPipes().size(), 1u);
  EXPECT_EQ(hub->ResetPipes()[0], 3u << 30 | 1u << 15 | 0x80);
  ASSERT_EQ(hub->Cancels().size(), 1u);
  hub->Release(nuvo::makeCompletion(IOUSBHostController::TransferKey(1, 0x81), nuvo::kIOReturnAborted, 0));
  ASSERT_TRUE(pending->Wait(kBound));
  EXPECT_EQ(pending->Outcome().status, usbhost::kTransferError);
}

// Mended: the bridge kept a plain pointer to the hub it found, so a
// connection that ended between the lookup and the call freed the hub under
// the call. The hub found is held until the call ends.
TEST_F(DriverTest, AHubLetGoDuringALookupLivesUntilTheBridgesCallEnds) {
  Start();
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  hoststack::HostDevice::Ptr device = Plug(kDeviceId, 3);
  ASSERT_TRUE(device);
  std::weak_ptr<ScriptedHub> watch = hub;
  hub->duringLookup = [&hub] {
    hub->Unregister();
    hub.reset();
  };
  const std::vector<uint8_t> out(64, 0x5A);
  const hoststack::Result written = stack->Write(device, 0x02, out);
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(written.length, 64u);
  EXPECT_FALSE(hub);
  // The next transfer finds no hub; by then (the controller's queue runs one
  // call at a time) the call that held the hub has ended, and the hub is gone.
  const hoststack::Result after = stack->Write(device, 0x02, out);
  EXPECT_TRUE(after.completed);
  EXPECT_EQ(after.status, usbhost::kTransferOffline);
  EXPECT_TRUE(watch.expired());
}

// Connections to the device end and start again (its hub unregisters, is
// let go, and a new one registers) while transfers run through the bridge:
// every transfer ends, done or offline, and no hub is touched after its
// last holder let it go (the sanitizers watch). Each change of hub waits for
// a transfer to end, so the storm and the traffic interleave.
TEST_F(DriverTest, HubsComeAndGoWhileTransfersRun) {
  constexpr int kRounds = 200;
  Start();
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  hoststack::HostDevice::Ptr device = Plug(kDeviceId, 3);
  ASSERT_TRUE(device);

  std::mutex mutex;
  std::condition_variable ended;
  uint64_t transfers = 0;
  int done = 0;
  int offline = 0;
  int other = 0;
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    const std::vector<uint8_t> out(64, 0x21);
    for (uint64_t i = 0; !stop; ++i) {
      const hoststack::Result result = i % 2 == 0 ? stack->Write(device, 0x02, out) : stack->Read(device, 0x81, 64);
      std::lock_guard<std::mutex> lock(mutex);
      ++transfers;
      if (result.ok()) {
        ++done;
      } else if (result.completed && result.status == usbhost::kTransferOffline) {
        ++offline;
      } else {
        ++other;
      }
      ended.notify_all();
    }
  });
  auto nextTransferEnds = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t seen = transfers;
    return ended.wait_for(lock, kBound, [&] { return transfers > seen; });
  };
  for (int round = 0; round < kRounds; ++round) {
    hub->Unregister();
    hub.reset();
    if (!nextTransferEnds()) break;
    hub = ScriptedHub::Create(kDeviceId);
    if (!nextTransferEnds()) break;
  }
  stop = true;
  traffic.join();
  if (!hub) hub = ScriptedHub::Create(kDeviceId);
  EXPECT_EQ(other, 0);
  EXPECT_GT(done, 0);
  EXPECT_GT(offline, 0);
  EXPECT_GE(transfers, 2u * kRounds);
  const std::vector<uint8_t> last(16, 0x77);
  ASSERT_TRUE(stack->Write(device, 0x02, last).ok());
}

TEST_F(DriverTest, CreatingADeviceAttachesTheBridgeFirst) {
  ASSERT_EQ(Driver::Startup(), 0);
  Driver::Detach();
  EXPECT_FALSE(Driver::IsAttached());
  std::atomic<int> status{-1};
  EXPECT_FALSE(Driver::RemoveVirtualDevice(kDeviceId, [&](int s) { status = s; }));
  EXPECT_EQ(status.load(), -1);
  // No operating system powered its ports: the attach fails, but the bridge is back.
  EXPECT_FALSE(Driver::CreateVirtualDevice(kDeviceId, 3, [&](int s) { status = s; }));
  EXPECT_EQ(status.load(), Driver::kStatusFailed);
  EXPECT_TRUE(Driver::IsAttached());
  EXPECT_TRUE(Logged("Attach device failed: 0xe00002bc"));
}

}  // namespace
}  // namespace nexalis::USB
