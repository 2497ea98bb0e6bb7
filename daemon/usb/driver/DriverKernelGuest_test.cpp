// A guest EHCI host driver uses a remote device through the driver bridge in
// kernel-extension mode, end to end on the real clock:
//
//   guest driver (registers, queue heads, qTDs)  -> virtual host controller
//     -> requests queue -> bridge (Driver::Connection) -> ScriptedHub
//   ScriptedHub completion -> bridge -> response -> controller -> guest qTDs
//
// The kernel has the interrupt controller, the guest driver's module and
// both extensions loaded; the daemon's bridge launches the controller, whose
// PCI nub the guest driver matches, and attaches the device through the
// controller client as for any remote device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverLogger.h"
#include "daemon/usb/local/MacTools.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "testbed/ehci/GuestEhciDriver.h"
#include "testbed/ehci/GuestEhciHost.h"
#include "tests/support/Eventually.h"
#include "tests/support/KernelExtensionComputer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHub.h"
#include "tests/support/TestRoot.h"

namespace nexalis::USB {
namespace {

using nexalis::Testing::Eventually;
using nexalis::Testing::LogCapture;
using nuvolink::NuvolinkUserClient;
using nuvolink::NuvolinkVHC;
using nxkernel::OSPtr;
using nxtestbed::ehci::GuestEhciDriver;
using nxtestbed::ehci::GuestEhciHost;
using usbtest::ScriptedHub;

constexpr uint32_t kDeviceId = 4343;
constexpr uint8_t kAddress = 7;

class DriverKernelGuestTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    log = &LogCapture::Get(0);
    driverLog = &LogCapture::Get(Driver::Logger::kLogChannel);
    LogCapture::ClearAll();
    computer_.Load(root_, {{nxtestbed::ehci::RegisterGuestEhciModule, nxtestbed::ehci::kGuestEhciIdentifier}});
  }

  void TearDown() override {
    if (host && started) host->Stop();
    host = nullptr;
    driver.reset();
    Driver::Shutdown();
    computer_.Unload();
    TestRoot::TearDown();
  }

  // The daemon's bridge attaches; the controller it launched is found by
  // the guest driver, which starts it.
  void Start() {
    ASSERT_EQ(Driver::Startup(), 0);
    ASSERT_TRUE(Driver::IsAttached()) << Transcript();
    driver = GuestEhciDriver::Find(5000ull * 1000000ull);
    ASSERT_TRUE(driver) << Transcript();
    host = driver->Host();
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->Start(), nxkernel::kIOReturnSuccess);
    started = true;
  }

  // The daemon's lines, then the kernel's.
  std::string Transcript() {
    std::string text;
    for (const LogCapture::Line& line : log->Lines()) text += line.name + ": " + line.text + "\n";
    for (const LogCapture::Line& line : driverLog->Lines()) text += line.name + ": " + line.text + "\n";
    return text;
  }

  // The daemon's controller client of the proxy, or null.
  static OSPtr<NuvolinkUserClient> ControllerClient() {
    OSPtr<nxkernel::IORegistryEntry> proxy = nxkernel::IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkProxy");
    if (!proxy) return nullptr;
    for (const OSPtr<nxkernel::IORegistryEntry>& child : proxy->getChildren(nxkernel::gIOServicePlane)) {
      auto* client = nxkernel::OSDynamicCast<NuvolinkUserClient>(child.get());
      if (client != nullptr && client->GetClientType() == nuvolink::NUVHCI_CLIENT_CONTROLLER &&
          !client->isInactive()) {
        return OSPtr<NuvolinkUserClient>::retain(client);
      }
    }
    return nullptr;
  }

  // The body of the shutdown tests under heavy OUT traffic (below).
  void ShutDownDuringHeavyOutTraffic(bool retriedCompletion);

  LogCapture* log = nullptr;
  LogCapture* driverLog = nullptr;
  OSPtr<GuestEhciDriver> driver;
  GuestEhciHost* host = nullptr;
  bool started = false;

 private:
  Testing::KernelExtensionComputer computer_;
};

TEST_F(DriverKernelGuestTest, TheGuestEnumeratesAndLoopsBulkDataThroughTheBridge) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  int status = -1;
  ASSERT_TRUE(Driver::CreateVirtualDevice(kDeviceId, 3, [&](int s) { status = s; })) << Transcript();
  EXPECT_EQ(status, 0);

  GuestEhciHost::Enumerated found;
  ASSERT_EQ(host->Enumerate(0, kAddress, &found), nxkernel::kIOReturnSuccess) << Transcript();
  EXPECT_EQ(found.device, ScriptedHub::DeviceDescriptor());
  EXPECT_EQ(found.configuration, ScriptedHub::Configuration());
  EXPECT_EQ(found.configurationValue, 1);

  // What goes out on 0x02 comes back on 0x81, across several qTDs and
  // requests.
  std::vector<uint8_t> out(0x5000 * 2 + 100);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  uint32_t actual = 0;
  ASSERT_EQ(host->Bulk(kAddress, 0x02, out.data(), static_cast<uint32_t>(out.size()), &actual),
            nxkernel::kIOReturnSuccess)
      << Transcript();
  EXPECT_EQ(actual, out.size());
  std::vector<uint8_t> in(out.size());
  ASSERT_EQ(host->Bulk(kAddress, 0x81, in.data(), static_cast<uint32_t>(in.size()), &actual),
            nxkernel::kIOReturnSuccess)
      << Transcript();
  EXPECT_EQ(actual, out.size());
  EXPECT_EQ(in, out);

  // The hub saw the enumeration's requests with the device's id.
  bool sawSetConfiguration = false;
  for (const ScriptedHub::Received& message : hub->Messages()) {
    EXPECT_EQ(message.deviceId, kDeviceId);
    if (message.message.size() >= nuvo::kMsgHeaderBytes + 8 && message.message.data()[nuvo::kMsgHeaderBytes + 1] == 9 &&
        nuvo::pipeType(message.pipe) == nuvo::kTransferControl) {
      sawSetConfiguration = true;
    }
  }
  EXPECT_TRUE(sawSetConfiguration);

  status = -1;
  ASSERT_TRUE(Driver::RemoveVirtualDevice(kDeviceId, [&](int s) { status = s; })) << Transcript();
  EXPECT_EQ(status, 0);
}

// The daemon stops while the guest queues bulk OUT data faster than the
// bridge reads the requests queue, so that the kernel's transfers thread is
// waiting for room on the full queue when the bridge closes its client:
//
//   guest: bulk IN on 0x81, whose request keeps the bridge's reader in the
//          hub until the shutdown begins (a hub slow to take it); then three
//          queues of 1,024,000 bytes OUT on 0x02, 0x03 and 0x04
//   requests queue: the IN's header (being served) and the first OUT's
//          header and payload, nearly all of the queue; the second OUT
//          waits for room, the third behind it
//   with a retried completion: a bulk IN on 0x85, held by the hub before
//          all that, is answered with a transaction time-out from the hub's
//          side; the kernel is to send it again on a pass of its transfers
//          thread, behind the waiting sender
//
// The shutdown stops reading and closes; the close, which waits for the
// controller's threads, ends the sender's wait at once.
void DriverKernelGuestTest::ShutDownDuringHeavyOutTraffic(bool retriedCompletion) {
  // Far below the 104,475 ms of the kernel's retry series; far above a
  // shutdown that nothing holds.
  constexpr auto kPrompt = std::chrono::seconds(10);
  constexpr uint32_t kQtdBytes = 0x5000;
  constexpr size_t kQtds = 50;  // the most one request carries: 1,024,000 bytes
  constexpr uint8_t kOutEndpoints[] = {0x02, 0x03, 0x04};
  constexpr uint8_t kHoldingEndpoint = 0x81;
  constexpr uint8_t kRetriedEndpoint = 0x85;
  constexpr int kTransactionTimeout = static_cast<int>(0xE0004051);
  // The kernel's warnings come through; its debug lines too when a retry is to be seen.
  Settings::Global::Set("driver_log_level", retriedCompletion ? "4" : "2", true);
  struct LevelBack {
    ~LevelBack() { Settings::Global::Set("driver_log_level", "0", true); }
  } levelBack;

  ASSERT_NO_FATAL_FAILURE(Start());
  Driver::Connection::Ptr connection = Driver::GetConnection();
  ASSERT_TRUE(connection);
  OSPtr<NuvolinkUserClient> client = ControllerClient();
  ASSERT_TRUE(client);
  OSPtr<NuvolinkVHC> controller = client->GetHostController();
  ASSERT_TRUE(controller);
  client.reset();

  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  hub->holdIn = true;
  auto serving = std::make_shared<std::atomic<bool>>(false);
  hub->answer = [connection, serving](const ScriptedHub::Received& transfer) -> std::optional<nuvo::buffer> {
    if (transfer.pipe == (nuvo::kTransferBulk << 30 | (kHoldingEndpoint & 0x0F) << 15 | 0x80)) {
      serving->store(true);
      Eventually([&] { return !connection->IsActive(); });
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Driver::CreateVirtualDevice(kDeviceId, 3, [](int) {})) << Transcript();
  GuestEhciHost::Enumerated found;
  ASSERT_EQ(host->Enumerate(0, kAddress, &found), nxkernel::kIOReturnSuccess) << Transcript();

  // The guest's transfers end (aborted) before its driver goes with the
  // controller, and before their buffers go; the hub's answer ends once the
  // shutdown let it.
  std::vector<uint8_t> retried(512);
  std::vector<uint8_t> in(512);
  const std::vector<uint32_t> tds(kQtds, kQtdBytes);
  std::vector<std::vector<uint8_t>> out(std::size(kOutEndpoints), std::vector<uint8_t>(kQtds * kQtdBytes, 0x5A));
  std::vector<std::thread> guest;
  std::thread answering;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  struct Ending {
    DriverKernelGuestTest* test;
    GuestEhciHost* host;
    std::vector<std::thread>& threads;
    std::thread& answering;
    void Guest() {
      if (threads.empty()) return;
      host->Abort();
      for (std::thread& thread : threads) thread.join();
      threads.clear();
    }
    // Also when the test ended early: the shutdown lets the hub's calls go,
    // and the guest's driver goes with it.
    ~Ending() {
      Guest();
      Driver::Shutdown();
      test->host = nullptr;
      test->started = false;
      if (answering.joinable()) answering.join();
    }
  } ending{this, host, guest, answering};
  if (retriedCompletion) {
    guest.emplace_back([&] { host->Bulk(kAddress, kRetriedEndpoint, retried.data(), 512); });
    ASSERT_TRUE(hub->WaitHeld(1)) << Transcript();
  }
  guest.emplace_back([&] { host->Bulk(kAddress, kHoldingEndpoint, in.data(), static_cast<uint32_t>(in.size())); });
  ASSERT_TRUE(Eventually([&] { return serving->load(); })) << Transcript();
  for (size_t i = 0; i < std::size(kOutEndpoints); ++i) {
    guest.emplace_back([&, i] { host->BulkQueue(kAddress, kOutEndpoints[i], out[i].data(), tds); });
  }
  ASSERT_TRUE(driverLog->WaitFor("requests queue full, retrying")) << Transcript();
  if (retriedCompletion) {
    uint64_t context = 0;
    for (const ScriptedHub::Received& transfer : hub->Messages()) {
      if (transfer.pipe == (nuvo::kTransferBulk << 30 | (kRetriedEndpoint & 0x0F) << 15 | 0x80)) {
        context = transfer.context;
      }
    }
    ASSERT_NE(context, 0u);
    answering = std::thread([hub, context, answered] {
      hub->Release(nuvo::makeCompletion(context, kTransactionTimeout, 0));
      answered->store(true);
    });
    ASSERT_TRUE(driverLog->WaitFor("retrying transacion")) << Transcript();
  }
  ending.Guest();
  EXPECT_TRUE(controller->IsTransfersThreadRunning());

  const auto start = std::chrono::steady_clock::now();
  Driver::Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  // Nothing is left running: the reader stopped, the controller's threads
  // ended and the controller client is gone; the hub's answer returned.
  EXPECT_FALSE(connection->IsActive());
  EXPECT_FALSE(Driver::IsAttached());
  EXPECT_FALSE(controller->IsTransfersThreadRunning());
  EXPECT_FALSE(controller->IsRealtimeThreadRunning());
  EXPECT_TRUE(Eventually([] { return !ControllerClient(); }));
  EXPECT_TRUE(Eventually([&] { return !retriedCompletion || answered->load(); }));
}

TEST_F(DriverKernelGuestTest, AShutdownDuringHeavyOutTrafficEndsPromptly) {
  ShutDownDuringHeavyOutTraffic(false);
}

TEST_F(DriverKernelGuestTest, AShutdownEndsAResponseThatWaitsBehindTheFullRequestsQueue) {
  ShutDownDuringHeavyOutTraffic(true);
}

// A transfer answered with a transaction time-out while the requests queue
// is full, and while the bridge's reader has a request of its own to answer:
//
//   guest: bulk IN on 0x85, held by the hub; bulk IN on 0x81, whose request
//          keeps the reader in the hub until the test lets it go; then
//          three queues of 1,024,000 bytes OUT on 0x02, 0x03 and 0x04,
//          which the hub refuses (the reader answers them itself)
//   requests queue: the first OUT nearly fills it; the kernel's transfers
//          thread waits for room with the second
//   the hub answers 0x85 with a time-out (its own thread); then the reader
//          goes on and answers the refused OUTs
//
// The response call returns without waiting for room on the queue, so the
// reader's answers do not wait behind it: the queue drains, the kernel
// sends 0x85 again, and its second answer completes the guest's transfer,
// all far within the kernel's retry series of 104,475 ms.
TEST_F(DriverKernelGuestTest, ATimeOutAnsweredWhileTheRequestsQueueIsFullIsRetriedPromptly) {
  constexpr auto kPrompt = std::chrono::seconds(10);
  constexpr uint32_t kQtdBytes = 0x5000;
  constexpr size_t kQtds = 50;
  constexpr uint8_t kOutEndpoints[] = {0x02, 0x03, 0x04};
  constexpr uint8_t kHoldingEndpoint = 0x81;
  constexpr uint8_t kRetriedEndpoint = 0x85;
  constexpr uint32_t kRetriedBytes = 512;
  constexpr int kTransactionTimeout = static_cast<int>(0xE0004051);
  constexpr uint32_t kHoldingPipe = nuvo::kTransferBulk << 30 | (kHoldingEndpoint & 0x0F) << 15 | 0x80;
  constexpr uint32_t kRetriedPipe = nuvo::kTransferBulk << 30 | (kRetriedEndpoint & 0x0F) << 15 | 0x80;
  // The kernel's debug lines tell when the time-out reached it.
  Settings::Global::Set("driver_log_level", "4", true);
  struct LevelBack {
    ~LevelBack() { Settings::Global::Set("driver_log_level", "0", true); }
  } levelBack;

  ASSERT_NO_FATAL_FAILURE(Start());
  Driver::Connection::Ptr connection = Driver::GetConnection();
  ASSERT_TRUE(connection);

  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  hub->holdIn = true;
  hub->refuse = -22;
  hub->refuses = [](const ScriptedHub::Received& transfer) {
    return nuvo::pipeType(transfer.pipe) == nuvo::kTransferBulk && !nuvo::pipeIn(transfer.pipe);
  };
  auto serving = std::make_shared<std::atomic<bool>>(false);
  auto letGo = std::make_shared<std::atomic<bool>>(false);
  hub->answer = [connection, serving, letGo](const ScriptedHub::Received& transfer) -> std::optional<nuvo::buffer> {
    if (transfer.pipe == kHoldingPipe) {
      serving->store(true);
      Eventually([&] { return letGo->load() || !connection->IsActive(); }, std::chrono::seconds(120));
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Driver::CreateVirtualDevice(kDeviceId, 3, [](int) {})) << Transcript();
  GuestEhciHost::Enumerated found;
  ASSERT_EQ(host->Enumerate(0, kAddress, &found), nxkernel::kIOReturnSuccess) << Transcript();

  std::vector<uint8_t> retried(kRetriedBytes);
  std::vector<uint8_t> in(512);
  const std::vector<uint32_t> tds(kQtds, kQtdBytes);
  std::vector<std::vector<uint8_t>> out(std::size(kOutEndpoints), std::vector<uint8_t>(kQtds * kQtdBytes, 0x5A));
  auto retriedResult = std::make_shared<std::atomic<int>>(-1);
  auto retriedActual = std::make_shared<std::atomic<uint32_t>>(0);
  std::vector<std::thread> guest;
  std::thread answering;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Also when the test ended early: the hub's calls and the guest's
  // transfers end, and the daemon with them.
  struct Ending {
    GuestEhciHost*& host;
    bool& started;
    std::vector<std::thread>& threads;
    std::thread& answering;
    std::shared_ptr<std::atomic<bool>> letGo;
    ~Ending() {
      letGo->store(true);
      host->Abort();
      for (std::thread& thread : threads) thread.join();
      Driver::Shutdown();
      host = nullptr;
      started = false;
      if (answering.joinable()) answering.join();
    }
  } ending{host, started, guest, answering, letGo};

  guest.emplace_back([&] {
    uint32_t actual = 0;
    retriedResult->store(host->Bulk(kAddress, kRetriedEndpoint, retried.data(), kRetriedBytes, &actual));
    retriedActual->store(actual);
  });
  ASSERT_TRUE(hub->WaitHeld(1)) << Transcript();
  guest.emplace_back([&] { host->Bulk(kAddress, kHoldingEndpoint, in.data(), static_cast<uint32_t>(in.size())); });
  ASSERT_TRUE(Eventually([&] { return serving->load(); })) << Transcript();
  for (size_t i = 0; i < std::size(kOutEndpoints); ++i) {
    guest.emplace_back([&, i] { host->BulkQueue(kAddress, kOutEndpoints[i], out[i].data(), tds); });
  }
  ASSERT_TRUE(driverLog->WaitFor("requests queue full, retrying")) << Transcript();

  uint64_t context = 0;
  for (const ScriptedHub::Received& transfer : hub->Messages()) {
    if (transfer.pipe == kRetriedPipe) context = transfer.context;
  }
  ASSERT_NE(context, 0u);
  answering = std::thread([hub, context, answered] {
    hub->Release(nuvo::makeCompletion(context, kTransactionTimeout, 0));
    answered->store(true);
  });
  ASSERT_TRUE(driverLog->WaitFor("retrying transacion")) << Transcript();

  // The reader goes on: it answers the refused OUTs itself, and the queue
  // drains.
  const auto start = std::chrono::steady_clock::now();
  letGo->store(true);
  auto retriedAgain = [&] {
    size_t sent = 0;
    for (const ScriptedHub::Received& transfer : hub->Messages()) sent += transfer.pipe == kRetriedPipe ? 1 : 0;
    return sent >= 2;
  };
  ASSERT_TRUE(Eventually(retriedAgain, kPrompt)) << Transcript();
  EXPECT_TRUE(answered->load());
  // Held in the order they came: the IN on 0x81, then 0x85 sent again.
  ASSERT_TRUE(hub->WaitHeld(2)) << Transcript();
  hub->Release();
  std::vector<uint8_t> data(kRetriedBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 1);
  hub->Release(nuvo::makeCompletion(context, 0, kRetriedBytes, data.data(), data.size()));
  ASSERT_TRUE(Eventually([&] { return retriedResult->load() != -1; }, kPrompt)) << Transcript();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_EQ(retriedResult->load(), static_cast<int>(nxkernel::kIOReturnSuccess));
  EXPECT_EQ(retriedActual->load(), kRetriedBytes);
  EXPECT_EQ(retried, data);
  // Every refused OUT was answered, and the reader goes on reading.
  EXPECT_TRUE(connection->IsActive());
}

}  // namespace
}  // namespace nexalis::USB
