// The driver bridge in kernel-extension mode, against the kernel extensions
// themselves in the user-space kernel:
//
//   test (as the virtual host controller's side of the kernel)
//     NuvolinkUserClient::Send...Request  -> requests queue ->
//   bridge (Driver::Connection)  -> transfer message -> ScriptedHub
//   ScriptedHub completion -> response (+ payload on the responses queue)
//     -> method 0 / 6 -> the controller's OnTransferComplete
//
// Each test starts from a clean kernel with the three extensions loaded
// (the interrupt controller first, so the daemon's controller is launched
// onto the PCI bus), the kernel file under a fresh system root, and a
// computer of macOS 11. The tests of transfers hand the controller client a
// controller that records the completions it gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/settings/Global.h"
#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverLogger.h"
#include "daemon/usb/local/MacTools.h"
#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/diskarb/DiskArbitration.h"
#include "platform/kernel/Kernel.h"
#include "tests/support/Eventually.h"
#include "tests/support/KernelExtensionComputer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHub.h"
#include "tests/support/TestRoot.h"
#include "tests/support/VHCTesting.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/TransferMessage.h"

namespace nexalis::USB {
namespace {

using nexalis::Testing::Eventually;
using nexalis::Testing::LogCapture;
using nuvolink::NuvolinkUserClient;
using nuvolink::NuvolinkVHC;
using nuvolink::testing::RecordingVHC;
using nxkernel::OSPtr;
using usbtest::ScriptedHub;

constexpr uint32_t kDeviceId = 4242;
constexpr const char* kProxyPath = "IOService:/IOResources/NuvolinkProxy";

class DriverKernelTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    log = &LogCapture::Get(0);
    driverLog = &LogCapture::Get(Driver::Logger::kLogChannel);
    LogCapture::ClearAll();
    unmountWait_ = Driver::SetUnmountWaitMs(10000);
    computer_.Load(root_);
  }

  void TearDown() override {
    Driver::Shutdown();
    recorder.reset();
    vhc.reset();
    client.reset();
    computer_.Unload();
    Driver::SetUnmountWaitMs(unmountWait_);
    TestRoot::TearDown();
  }

  // The proxy's user client of the type (controller 1, logger 2), or null.
  static OSPtr<NuvolinkUserClient> Client(uint32_t type) {
    OSPtr<nxkernel::IORegistryEntry> proxy = nxkernel::IORegistryEntry::fromPath(kProxyPath);
    if (!proxy) return nullptr;
    for (const OSPtr<nxkernel::IORegistryEntry>& child : proxy->getChildren(nxkernel::gIOServicePlane)) {
      auto* client = nxkernel::OSDynamicCast<NuvolinkUserClient>(child.get());
      if (client != nullptr && client->GetClientType() == type && !client->isInactive()) {
        return OSPtr<NuvolinkUserClient>::retain(client);
      }
    }
    return nullptr;
  }

  // The host controller the daemon's controller client launched, or null.
  static OSPtr<NuvolinkVHC> Controller() {
    OSPtr<NuvolinkUserClient> client = Client(nuvolink::NUVHCI_CLIENT_CONTROLLER);
    return client ? client->GetHostController() : nullptr;
  }

  void Start() {
    ASSERT_EQ(Driver::Startup(), 0);
    ASSERT_TRUE(Driver::IsAttached()) << Transcript();
    client = Client(nuvolink::NUVHCI_CLIENT_CONTROLLER);
    ASSERT_TRUE(client);
    vhc = client->GetHostController();
    ASSERT_TRUE(vhc) << Transcript();
    EXPECT_TRUE(vhc->IsLaunched());
  }

  // Start, then the controller client serves a recording controller in
  // place of the launched one, so that the completions of the test's own
  // requests can be read back.
  void StartRecording() {
    Start();
    if (HasFatalFailure()) return;
    recorder = RecordingVHC::Make(vhc->GetNumber() + 1, client.get());
    ASSERT_TRUE(recorder);
    client->SetHostController(recorder.get());
  }

  // The completion the recording controller got for the context, once it came.
  std::optional<RecordingVHC::Completion> CompletionOf(uint64_t context) {
    std::optional<RecordingVHC::Completion> found;
    Eventually([&] {
      for (const RecordingVHC::Completion& completion : recorder->Completions()) {
        if (completion.context == context) found = completion;
      }
      return found.has_value();
    });
    return found;
  }

  // The daemon's lines, then the kernel's.
  std::string Transcript() {
    std::string text;
    for (const LogCapture::Line& line : log->Lines()) text += line.name + ": " + line.text + "\n";
    for (const LogCapture::Line& line : driverLog->Lines()) text += line.name + ": " + line.text + "\n";
    return text;
  }

  bool Logged(const std::string& fragment) { return !log->Find(fragment).empty(); }

  LogCapture* log = nullptr;
  LogCapture* driverLog = nullptr;
  OSPtr<NuvolinkUserClient> client;
  OSPtr<NuvolinkVHC> vhc;
  OSPtr<RecordingVHC> recorder;

 private:
  int unmountWait_ = 0;
  Testing::KernelExtensionComputer computer_;
};

TEST_F(DriverKernelTest, StartupOpensTheControllerClientAndLaunchesTheController) {
  Start();
  EXPECT_TRUE(Logged("'nuvhci' driver will be used."));
  Driver::Connection::Ptr connection = Driver::GetConnection();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->IsUserSpaceController());
  EXPECT_EQ(client->GetPID(), getpid());
  // The log reader's client is open too; a second attach changes nothing.
  EXPECT_TRUE(Driver::Logger::IsAttached());
  OSPtr<NuvolinkUserClient> logger = Client(nuvolink::NUVHCI_CLIENT_LOGGER);
  EXPECT_TRUE(logger);
  Driver::Logger::Attach();
  EXPECT_FALSE(driverLog->Find("logger is already attached").empty());
  EXPECT_EQ(Client(nuvolink::NUVHCI_CLIENT_LOGGER), logger);
  logger.reset();

  Driver::Shutdown();
  EXPECT_FALSE(Driver::IsAttached());
  EXPECT_FALSE(Driver::Logger::IsAttached());
  EXPECT_TRUE(Eventually([] { return !Client(nuvolink::NUVHCI_CLIENT_CONTROLLER); }));
  EXPECT_TRUE(Eventually([] { return !Client(nuvolink::NUVHCI_CLIENT_LOGGER); }));
}

TEST_F(DriverKernelTest, WithoutTheProxyTheDriverIsNotLoaded) {
  ASSERT_EQ(nxkernel::Kexts::Unload(nuvolink::kNuproxyIdentifier), nxkernel::kIOReturnSuccess);
  EXPECT_EQ(Driver::Startup(), 0);
  EXPECT_TRUE(Logged("Driver is not loaded"));
  EXPECT_FALSE(Driver::IsAttached());
  EXPECT_FALSE(Driver::Logger::IsAttached());
  EXPECT_FALSE(LogCapture::Get(Driver::Logger::kLogChannel).Find("no logger service").empty());
  // A virtual device asks for an attach first, then gives up without its completion.
  bool called = false;
  EXPECT_FALSE(Driver::CreateVirtualDevice(kDeviceId, 3, [&](int) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_TRUE(Logged("Unable to get Driver connection"));
}

TEST_F(DriverKernelTest, TheProxysComingAndGoingAttachesAndDetaches) {
  ASSERT_EQ(nxkernel::Kexts::Unload(nuvolink::kNuproxyIdentifier), nxkernel::kIOReturnSuccess);
  ASSERT_EQ(Driver::Startup(), 0);
  EXPECT_FALSE(Driver::IsAttached());
  // Published: the first-match notification attaches.
  ASSERT_EQ(nxkernel::Kexts::Load(nuvolink::kNuproxyIdentifier), nxkernel::kIOReturnSuccess);
  EXPECT_TRUE(Eventually([] { return Driver::IsAttached(); })) << Transcript();
  EXPECT_TRUE(Eventually([] { return Controller() != nullptr; }));
  // Terminated: the termination notification detaches.
  OSPtr<nxkernel::IORegistryEntry> proxy = nxkernel::IORegistryEntry::fromPath(kProxyPath);
  ASSERT_TRUE(proxy);
  auto* service = nxkernel::OSDynamicCast<nxkernel::IOService>(proxy.get());
  ASSERT_NE(service, nullptr);
  service->terminate();
  EXPECT_TRUE(Eventually([] { return !Driver::IsAttached(); })) << Transcript();
}

// The kernel file decides whether the controller is launched; the start
// succeeds either way.
TEST_F(DriverKernelTest, KernelFilesThatLaunchNothing) {
  using nxkernel::KernelImage;
  const std::string kernel = (root_ / "System/Library/Kernels/kernel").string();
  const struct {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"no kernel file", [&] { std::filesystem::remove(kernel); }},
      {"not an image", [&] { std::ofstream(kernel, std::ios::trunc) << "not a kernel file, but long enough"; }},
      {"no __LINKEDIT segment",
       [&] {
         KernelImage::FileOptions options;
         options.withLinkedit = false;
         ASSERT_TRUE(KernelImage::WriteKernelFile(kernel, options));
       }},
      {"no symbol table",
       [&] {
         KernelImage::FileOptions options;
         options.withSymbolTable = false;
         ASSERT_TRUE(KernelImage::WriteKernelFile(kernel, options));
       }},
      {"a routine at 0",
       [&] {
         ASSERT_TRUE(KernelImage::Control::SetFileValue(KernelImage::kApplyFuncPhys, 0));
         ASSERT_TRUE(KernelImage::WriteKernelFile(kernel));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(KernelImage::WriteKernelFileUnderRoot());
    c.prepare();
    ASSERT_EQ(Driver::Startup(), 0);
    EXPECT_TRUE(Driver::IsAttached()) << Transcript();
    OSPtr<NuvolinkUserClient> controllerClient = Client(nuvolink::NUVHCI_CLIENT_CONTROLLER);
    ASSERT_TRUE(controllerClient);
    EXPECT_FALSE(controllerClient->GetHostController());
    Driver::Shutdown();
    KernelImage::Control::Reset();
    ASSERT_TRUE(Eventually([] { return !Client(nuvolink::NUVHCI_CLIENT_CONTROLLER); }));
  }
}

TEST_F(DriverKernelTest, KernelLogRecordsBecomeDriverLines) {
  Settings::Global::Set("driver_log_level", "4", true);
  Start();
  OSPtr<NuvolinkUserClient> logger = Client(nuvolink::NUVHCI_CLIENT_LOGGER);
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->SendLogMessage(3, "start", "NuvolinkRoot", "root started"));
  ASSERT_TRUE(driverLog->WaitFor("root started")) << Transcript();
  const LogCapture::Line line = driverLog->Find("root started").front();
  EXPECT_EQ(line.level, 3);
  EXPECT_EQ(line.name, "NuvolinkRoot::start");
  EXPECT_EQ(line.text.rfind("[", 0), 0u);
  EXPECT_NE(line.text.find("]: root started"), std::string::npos);
  // The level the kernel logs at came from the setting.
  OSPtr<nxkernel::IORegistryEntry> proxy = nxkernel::IORegistryEntry::fromPath(kProxyPath);
  auto* nuproxy = nxkernel::OSDynamicCast<nuvolink::NuvolinkProxy>(proxy.get());
  ASSERT_NE(nuproxy, nullptr);
  EXPECT_EQ(nuproxy->GetLogLevel(), 4u);
  Settings::Global::Set("driver_log_level", "0", true);
}

TEST_F(DriverKernelTest, TransfersTravelToTheHubAndBack) {
  StartRecording();
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);

  // Control IN: GET_DESCRIPTOR(device), 18 bytes; a control request always
  // carries its data block, also IN (then it is not sent on).
  const nuvolink::IOUSBDevRequest getDescriptor{0x80, 6, 0x0100, 0, 18};
  const std::vector<uint8_t> block(18, 0xEE);
  ASSERT_TRUE(
      client->SendCtrlRequest(0x1001, kDeviceId, 0, nuvolink::NUVHCI_DIR_IN, &getDescriptor, 18, block.data()));
  std::optional<RecordingVHC::Completion> done = CompletionOf(0x1001);
  ASSERT_TRUE(done) << Transcript();
  EXPECT_EQ(done->status, 0u);
  ASSERT_EQ(done->data.size(), 18u);
  EXPECT_EQ(done->data[0], 18);
  EXPECT_EQ(done->data[1], 1);  // a device descriptor

  // Bulk OUT with its payload entry, then bulk IN of the same bytes.
  std::vector<uint8_t> out(512);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(client->SendBulkRequest(0x1002, kDeviceId, 1, nuvolink::NUVHCI_DIR_OUT, 512, out.data()));
  done = CompletionOf(0x1002);
  ASSERT_TRUE(done) << Transcript();
  EXPECT_EQ(done->status, 0u);
  // The amount written; the OUT data itself does not come back.
  EXPECT_EQ(done->data, std::vector<uint8_t>(512, 0));
  ASSERT_TRUE(client->SendBulkRequest(0x1003, kDeviceId, 2, nuvolink::NUVHCI_DIR_IN, 512, nullptr));
  done = CompletionOf(0x1003);
  ASSERT_TRUE(done) << Transcript();
  EXPECT_EQ(done->status, 0u);
  EXPECT_EQ(done->data, out);

  // What the hub was handed.
  const std::vector<ScriptedHub::Received> messages = hub->Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message.size(), 56u);  // control IN: header and setup packet
  EXPECT_EQ(messages[0].deviceId, kDeviceId);
  EXPECT_EQ(messages[1].message.size(), 48u + 512u);
  EXPECT_EQ(messages[1].pipe, 3u << 30 | 1u << 15);
  EXPECT_EQ(messages[2].message.size(), 48u);
  EXPECT_EQ(messages[2].length, 512u);
  EXPECT_EQ(messages[2].pipe, 3u << 30 | 2u << 15 | 0x80);
}

// An isochronous IN transfer: the frames travel as packet descriptors, and
// the completion's packet records and data come back in the long response.
TEST_F(DriverKernelTest, IsochronousTransfersCarryTheirFrames) {
  StartRecording();
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  hub->answer = [&](const ScriptedHub::Received& transfer) -> std::optional<nuvo::buffer> {
    // Two packets of 6 and 4 bytes: records, the data, and the total's
    // room of 12 bytes per record (the bytes after the data are 0).
    nuvo::buffer m = nuvo::buffer::create(nuvo::kCplIsochRecords + 2 * nuvo::kCplIsochRecordBytes);
    nuvo::le::store32(m.data() + nuvo::kCplTotalSize,
                      static_cast<uint32_t>(nuvo::kCplIsochRecords + 2 * nuvo::kCplIsochRecordRoom + data.size()));
    nuvo::le::store32(m.data() + nuvo::kCplKind, nuvo::kCplKindCompletion);
    nuvo::le::store64(m.data() + nuvo::kCplContext, transfer.context);
    nuvo::le::store32(m.data() + nuvo::kCplActualLength, static_cast<uint32_t>(data.size()));
    nuvo::le::store32(m.data() + nuvo::kCplIsochStartFrame, 100);
    nuvo::le::store32(m.data() + nuvo::kCplIsochPackets, 2);
    nuvo::le::store32(m.data() + nuvo::kCplIsochRecords, 6);
    nuvo::le::store32(m.data() + nuvo::kCplIsochRecords + 8, 4);
    m->insert(m->end(), data.begin(), data.end());
    m.resize(m.size() + 2 * (nuvo::kCplIsochRecordRoom - nuvo::kCplIsochRecordBytes));
    return m;
  };
  const nuvolink::nuvhci_iso_frame_request frames[2] = {{0, 8, 0}, {8, 8, 0}};
  ASSERT_TRUE(client->SendIsocRequest(0x7001, kDeviceId, 3, nuvolink::NUVHCI_DIR_IN, frames, 2, 16, nullptr));
  const std::optional<RecordingVHC::Completion> done = CompletionOf(0x7001);
  ASSERT_TRUE(done) << Transcript();
  EXPECT_EQ(done->status, 0u);
  EXPECT_EQ(done->data, data);
  ASSERT_EQ(done->frames.size(), 2u);
  EXPECT_EQ(done->frames[0].actualLength, 6u);
  EXPECT_EQ(done->frames[1].actualLength, 4u);

  ASSERT_EQ(hub->Messages().size(), 1u);
  const nuvo::buffer message = hub->Messages()[0].message;
  ASSERT_EQ(message.size(), 64u + 2 * 16u);
  EXPECT_EQ(nuvo::le::load32(message.data() + nuvo::kMsgFlags), nuvo::kMsgFlagIsochAsap);
  EXPECT_EQ(nuvo::le::load32(message.data() + nuvo::kMsgIsochPackets), 2u);
  EXPECT_EQ(nuvo::le::load32(message.data() + nuvo::kMsgIsochRecords + 16), 8u);  // second packet's offset
}

TEST_F(DriverKernelTest, ATransferOfAnUnknownDeviceIsAnsweredAtOnce) {
  StartRecording();
  ASSERT_TRUE(client->SendBulkRequest(0x2001, 99, 2, nuvolink::NUVHCI_DIR_IN, 64, nullptr));
  const std::optional<RecordingVHC::Completion> done = CompletionOf(0x2001);
  ASSERT_TRUE(done) << Transcript();
  EXPECT_EQ(done->status, static_cast<uint32_t>(nuvo::kIOReturnNoDevice));
  EXPECT_TRUE(Logged("Cannot process 'URB' message: device 99 is not registered"));
  // A cancel of an unknown device is only logged.
  ASSERT_TRUE(client->SendCancelRequest(0x2002, 99, 2, nuvolink::NUVHCI_DIR_IN));
  EXPECT_TRUE(log->WaitFor("Cannot process 'cancel' message: device 99 is not registered"));
}

TEST_F(DriverKernelTest, CancelsAndPortResetsReachTheHub) {
  Start();
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  hub->holdIn = true;
  ASSERT_TRUE(client->SendBulkRequest(0x3001, kDeviceId, 2, nuvolink::NUVHCI_DIR_IN, 64, nullptr));
  ASSERT_TRUE(hub->WaitHeld(1));
  ASSERT_TRUE(client->SendCancelRequest(0x3001, kDeviceId, 2, nuvolink::NUVHCI_DIR_IN));
  ASSERT_TRUE(hub->WaitCancels(1)) << Transcript();
  EXPECT_EQ(hub->Cancels()[0].context, 0x3001u);
  EXPECT_EQ(hub->Cancels()[0].pipe, 2u << 15 | 0x80);
  EXPECT_TRUE(Logged("got cancel URB message (context - 0x3001)"));

  ASSERT_TRUE(client->SendResetPort(0x3002, kDeviceId));
  EXPECT_TRUE(Eventually([&] { return !hub->Ioctls().empty(); })) << Transcript();
  EXPECT_EQ(hub->Ioctls()[0], (std::pair<uintptr_t, int>{0x3002, 1}));
}

TEST_F(DriverKernelTest, ServiceMessagesAreLoggedAndADetachRequestDetaches) {
  Start();
  ASSERT_TRUE(client->SendServiceMessage(nuvolink::NUVHCI_REQ_CONNECTED, 7));
  ASSERT_TRUE(client->SendServiceMessage(nuvolink::NUVHCI_REQ_DISCONNECTED, 7));
  EXPECT_TRUE(log->WaitFor("got connect message (dev_id - 7)"));
  EXPECT_TRUE(log->WaitFor("got disconnect message (dev_id - 7)"));
  EXPECT_TRUE(Driver::IsAttached());
  ASSERT_TRUE(client->SendServiceMessage(nuvolink::NUVHCI_REQ_DETACH, 0));
  EXPECT_TRUE(log->WaitFor("got detach request, detaching ..."));
  EXPECT_TRUE(Eventually([] { return !Driver::IsAttached(); }));
  EXPECT_TRUE(Eventually([] { return !Client(nuvolink::NUVHCI_CLIENT_CONTROLLER); }));
  // The log reader lets go after the connection.
  EXPECT_TRUE(Eventually([] { return !Driver::Logger::IsAttached(); }));
}

TEST_F(DriverKernelTest, ARequestOfAnUnknownTypeIsDroppedAndTheNextIsServed) {
  StartRecording();
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  OSPtr<nxkernel::IOSharedDataQueue> requests = client->GetQueue(nuvolink::NUVHCI_QUEUE_REQUESTS);
  ASSERT_TRUE(requests);
  nuvolink::nuvhci_request unknown{};
  unknown.headerLength = nuvolink::kRequestHeaderBytes;
  unknown.type = 9;
  unknown.deviceId = kDeviceId;
  ASSERT_TRUE(requests->enqueue(&unknown, nuvolink::kRequestHeaderBytes));
  // A header too short for its type is dropped as well.
  ASSERT_TRUE(requests->enqueue(&unknown, 8));
  ASSERT_TRUE(client->SendBulkRequest(0x4001, kDeviceId, 2, nuvolink::NUVHCI_DIR_IN, 16, nullptr));
  ASSERT_TRUE(CompletionOf(0x4001)) << Transcript();
  EXPECT_TRUE(Logged("unknown packet type 9"));
  EXPECT_TRUE(Logged("Malformed request of 8 bytes dropped"));
  EXPECT_TRUE(Driver::IsAttached());
}

// The kernel writes a request's header and payload as two entries; a
// payload that comes after the bridge took the header is served with the
// saved header.
TEST_F(DriverKernelTest, APayloadThatComesLaterIsServedWithItsHeader) {
  StartRecording();
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  OSPtr<nxkernel::IOSharedDataQueue> requests = client->GetQueue(nuvolink::NUVHCI_QUEUE_REQUESTS);
  ASSERT_TRUE(requests);
  nuvolink::nuvhci_request header{};
  header.headerLength = nuvolink::kRequestHeaderBytes;
  header.type = nuvolink::NUVHCI_REQ_BULK;
  header.payloadLength = 64;
  header.context = 0x5001;
  header.deviceId = kDeviceId;
  header.endpoint = 1;
  header.direction = nuvolink::NUVHCI_DIR_OUT;
  header.transferLength = 64;
  ASSERT_TRUE(requests->enqueue(&header, nuvolink::kRequestHeaderBytes));
  // The bridge took the header and waits for its payload.
  ASSERT_TRUE(Eventually([&] { return requests->peek() == nullptr; }));
  EXPECT_TRUE(hub->Messages().empty());
  const std::vector<uint8_t> payload(64, 0x5A);
  ASSERT_TRUE(requests->enqueue(payload.data(), static_cast<uint32_t>(payload.size())));
  const std::optional<RecordingVHC::Completion> done = CompletionOf(0x5001);
  ASSERT_TRUE(done) << Transcript();
  EXPECT_EQ(done->status, 0u);
  ASSERT_EQ(hub->Messages().size(), 1u);
  const nuvo::buffer message = hub->Messages()[0].message;
  ASSERT_EQ(message.size(), 48u + 64u);
  EXPECT_EQ(std::vector<uint8_t>(message.data() + 48, message.data() + 112), payload);
}

// On 10.13.6 and 10.14.0 the handler only looks whether data is there; the
// requests are served all the same.
TEST_F(DriverKernelTest, OnTheNoWaitVersionsTheHandlerOnlyLooks) {
  std::ofstream(root_ / "etc/tarvelon-facts.json", std::ios::trunc) << R"({"system_version": "10.14.0"})";
  MacTools::ForgetBackendChoice();
  StartRecording();
  EXPECT_TRUE(Driver::GetConnection()->NoWait());
  std::shared_ptr<ScriptedHub> hub = ScriptedHub::Create(kDeviceId);
  // Requests one at a time, each after the last was answered (every one
  // wakes the handler anew), then several at once.
  for (uint64_t context = 0x6001; context < 0x6005; ++context) {
    ASSERT_TRUE(client->SendBulkRequest(context, kDeviceId, 2, nuvolink::NUVHCI_DIR_IN, 8, nullptr));
    ASSERT_TRUE(CompletionOf(context)) << Transcript();
  }
  for (uint64_t context = 0x6005; context < 0x6015; ++context) {
    ASSERT_TRUE(client->SendBulkRequest(context, kDeviceId, 2, nuvolink::NUVHCI_DIR_IN, 8, nullptr));
  }
  for (uint64_t context = 0x6005; context < 0x6015; ++context) {
    const std::optional<RecordingVHC::Completion> done = CompletionOf(context);
    ASSERT_TRUE(done) << Transcript();
    EXPECT_EQ(done->status, 0u);
  }
}

TEST_F(DriverKernelTest, VirtualDevicesComeAndGo) {
  Start();
  int status = -1;
  ASSERT_TRUE(Driver::CreateVirtualDevice(kDeviceId, 3, [&](int s) { status = s; })) << Transcript();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Logged("Attached virtual device #4242"));
  uint32_t location = 0;
  for (const NuvolinkVHC::Port& port : vhc->Ports()) {
    if (port.attachTime != 0 && port.deviceId == kDeviceId) location = port.location;
  }
  ASSERT_NE(location, 0u);
  // The controller client publishes the device's location.
  EXPECT_EQ(Driver::GetConnection()->GetLocationIDByDevID(kDeviceId), location);
  EXPECT_EQ(Driver::GetConnection()->GetLocationIDByDevID(kDeviceId + 1), 0u);

  status = -1;
  ASSERT_TRUE(Driver::RemoveVirtualDevice(kDeviceId, [&](int s) { status = s; })) << Transcript();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Logged("Detached virtual device #4242"));
  EXPECT_EQ(Driver::GetConnection()->GetLocationIDByDevID(kDeviceId), 0u);
  // Removing it again fails, and the completion hears 14.
  EXPECT_FALSE(Driver::RemoveVirtualDevice(kDeviceId, [&](int s) { status = s; }));
  EXPECT_EQ(status, 14);
  EXPECT_TRUE(Logged("IOConnectCallStructMethod(NUVHCI_SEL_DETACH): 0x"));
}

TEST_F(DriverKernelTest, ACreateWhileDetachedAttachesFirst) {
  ASSERT_EQ(nxkernel::Kexts::Unload(nuvolink::kNuproxyIdentifier), nxkernel::kIOReturnSuccess);
  ASSERT_EQ(Driver::Startup(), 0);
  ASSERT_FALSE(Driver::IsAttached());
  // The proxy comes back without the notification having run yet: the
  // create attaches on its own.
  Driver::Shutdown();
  ASSERT_EQ(nxkernel::Kexts::Load(nuvolink::kNuproxyIdentifier), nxkernel::kIOReturnSuccess);
  int status = -1;
  EXPECT_TRUE(Driver::CreateVirtualDevice(kDeviceId, 3, [&](int s) { status = s; })) << Transcript();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Driver::IsAttached());
}

// On macOS 11 local devices are of the host family, which the root resets
// on a claim so that the stub takes them.
TEST_F(DriverKernelTest, PhysicalDevicesAreClaimedAndReleased) {
  Start();
  nxkernel::UsbNubDescription description;
  description.location = 0x14300000;
  description.vendor = 0x1209;
  description.product = 0x0001;
  description.name = "dongle";
  description.family = nxkernel::UsbFamily::kHost;
  ASSERT_TRUE(nxkernel::UsbNubs::Plug(description));
  EXPECT_FALSE(Driver::IsPhysicalDeviceClaimed("14300000"));

  ASSERT_TRUE(Driver::ClaimPhysicalDevice("USBPORT14300000")) << Transcript();
  EXPECT_TRUE(Logged("Claimed physical device at location 0x14300000"));
  EXPECT_TRUE(Eventually([] { return Driver::IsPhysicalDeviceClaimed("14300000"); })) << Transcript();
  // Claimed twice: the kernel refuses.
  EXPECT_FALSE(Driver::ClaimPhysicalDevice("14300000"));
  EXPECT_TRUE(Logged("IOConnectCallStructMethod(NUVHCI_SEL_SHARE): 0x"));

  ASSERT_TRUE(Driver::ReleasePhysicalDevice("14300000")) << Transcript();
  EXPECT_TRUE(Logged("Released physical device at location 0x14300000"));
  EXPECT_FALSE(Driver::ReleasePhysicalDevice("14300000"));
  EXPECT_TRUE(Logged("IOConnectCallStructMethod(NUVHCI_SEL_UNSHARE): 0x"));
  EXPECT_TRUE(Eventually([] { return !Driver::IsPhysicalDeviceClaimed("14300000"); })) << Transcript();
  EXPECT_FALSE(Driver::IsPhysicalDeviceClaimed("14300001"));
  EXPECT_FALSE(Driver::IsPhysicalDeviceClaimed("xyz"));
}

TEST_F(DriverKernelTest, StorageDevicesAreUnmountedBeforeTheirClaim) {
  Start();
  nxkernel::UsbNubDescription description;
  description.location = 0x14200000;
  description.vendor = 0x1209;
  description.product = 0x0003;
  description.name = "disk";
  description.family = nxkernel::UsbFamily::kHost;
  description.storageBsdName = "disk4";
  ASSERT_TRUE(nxkernel::UsbNubs::Plug(description));
  nxplatform::diskarb::Control::Mount("disk4");

  Driver::UnmountDiskIfStorageDevice(0x14200000);
  EXPECT_TRUE(Logged("Device with locationID 0x14200000 is storage device"));
  EXPECT_TRUE(Logged("Device with locationID 0x14200000 was ejected"));
  const std::vector<nxplatform::diskarb::Control::UnmountCall> calls = nxplatform::diskarb::Control::UnmountCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bsdName, "disk4");
  EXPECT_EQ(calls[0].options, 0x80001u);
  EXPECT_FALSE(nxplatform::diskarb::Control::IsMounted("disk4"));

  // An unmount that is never answered is waited for, then the caller goes on.
  nxplatform::diskarb::Control::SetAnswer(nxplatform::diskarb::Control::Answer::kNever);
  Driver::SetUnmountWaitMs(20);
  Driver::UnmountDiskIfStorageDevice(0x14200000);
  EXPECT_TRUE(Logged("Device with locationID 0x14200000 was not ejected propertly within 20 ms"));

  // A claim unmounts first.
  nxplatform::diskarb::Control::SetAnswer(nxplatform::diskarb::Control::Answer::kUnmount);
  nxplatform::diskarb::Control::Mount("disk4");
  ASSERT_TRUE(Driver::ClaimPhysicalDevice("14200000")) << Transcript();
  EXPECT_EQ(nxplatform::diskarb::Control::UnmountCalls().size(), 3u);
  EXPECT_FALSE(nxplatform::diskarb::Control::IsMounted("disk4"));
  ASSERT_TRUE(Driver::ReleasePhysicalDevice("14200000")) << Transcript();

  // No device there, and no location at all.
  Driver::UnmountDiskIfStorageDevice(0x14900000);
  EXPECT_TRUE(Logged("Unable to find IOService for device at 0x14900000"));
  Driver::UnmountDiskIfStorageDevice(0);
  EXPECT_TRUE(Logged("Bad arguments"));
}

}  // namespace
}  // namespace nexalis::USB
