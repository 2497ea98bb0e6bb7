// A shared device enumerated and used by the using computer's operating
// system, in one process:
//
//   using side    host stack (testbed/hoststack) -> user-space controller
//                 (platform/usbhost) -> driver bridge -> client hub
//                 "wl:hub_id:Nc" -> MacClient
//   link          request packets as parcel bodies, LZ4 as the USB transport compresses them
//   sharing side  server hub "wl:hub_id:Ns" -> MacServer -> usbsim proxies -> device on bus port 1
//
// The bridge creates the virtual device when the client translator reports
// the device's speed, as the using side's hub does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/local/MacTools.h"
#include "testbed/hoststack/HostStack.h"
#include "testbed/usbsim/AudioDevice.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/support/AudioSteps.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/TestBytes.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/MacServer.h"

namespace nexalis::USB {
namespace {

using nexalis::Testing::Pattern;
using nexalis::Testing::Request;
using namespace std::chrono_literals;
using hoststack::HostDevice;
using hoststack::Result;
using nuvo::testing::LoopbackHub;

constexpr uint32_t kDeviceId = 4711;
constexpr uint8_t kPort = 1;
constexpr auto kBound = std::chrono::seconds(20);

class VirtualController : public ::testing::Test {
 protected:
  void SetUp() override {
    settle_ = Driver::SetControllerSettleMs(0);
    MacTools::ForgetBackendChoice();
    ASSERT_EQ(Driver::Startup(), 0);
    hoststack::HostStack::Options options;
    options.bound = kBound;
    options.pauseBound = 2s;
    stack = hoststack::HostStack::Create(options);
    ASSERT_TRUE(stack->WaitForControllers(2, kBound));
  }

  void TearDown() override {
    if (stack) stack->Terminate();
    if (client) client->shutdown();
    if (server) server->shutdown();
    client.reset();
    server.reset();
    Driver::Shutdown();
    Driver::SetControllerSettleMs(settle_);
    MacTools::ForgetBackendChoice();
  }

  // Shares the device on bus port 1, starts both translators and waits for
  // the operating system to enumerate the virtual device.
  HostDevice::Ptr Share(usbsim::Device::Ptr device, usbsim::FrameClock::Mode clock = usbsim::FrameClock::Mode::kManual) {
    usbsim::Bus::Options busOptions;
    busOptions.clock = clock;
    bus = usbsim::Bus::Create(busOptions);
    simulated = std::move(device);
    EXPECT_TRUE(bus->Plug(kPort, simulated));
    record = usbsim::SharedDevice::Create(bus, kPort);

    LoopbackHub::Options hubOptions;
    hubOptions.deviceId = kDeviceId;
    hubOptions.compression = nuvo::kCompressLz4;
    server = std::make_unique<LoopbackHub>(LoopbackHub::Role::kServer, hubOptions);
    client = std::make_unique<LoopbackHub>(LoopbackHub::Role::kClient, hubOptions);
    server->connect(client.get());
    client->connect(server.get());
    server->setDevice(record);
    EXPECT_EQ(server->startup(nuvo::MacServer::make(server.get(), nuvo::MacServer::Options{0})), 0);
    nuvo::Client::Options options;
    options.optimizeUsbTraffic = 0;
    options.userSpaceController = true;
    EXPECT_EQ(client->startup(nuvo::MacClient::make(client.get(), options),
                              [this](usb_device_speed speed) {
                                created = Driver::CreateVirtualDevice(kDeviceId, speed, nullptr) ? 1 : 0;
                              }),
              0);
    return stack->Plug(kBound);
  }

  // The remote device goes: the using side's hub shuts its translator down
  // and removes the virtual device.
  void RemoteGoes() {
    client->shutdown();
    EXPECT_TRUE(Driver::RemoveVirtualDevice(kDeviceId, nullptr));
  }

  hoststack::HostStack::Ptr stack;
  usbsim::Bus::Ptr bus;
  usbsim::Device::Ptr simulated;
  usbsim::SharedDevice::Ptr record;
  std::unique_ptr<LoopbackHub> server;
  std::unique_ptr<LoopbackHub> client;
  std::atomic<int> created{-1};

 private:
  int settle_ = 0;
};

TEST_F(VirtualController, TheOperatingSystemEnumeratesTheSharedDevice) {
  HostDevice::Ptr device = Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  EXPECT_EQ(created.load(), 1);
  const usbsim::DescriptorSet& descriptors = simulated->GetDescriptors();
  EXPECT_EQ(device->DeviceDescriptor(), usbsim::EncodeDeviceDescriptor(descriptors.device, descriptors.speed));
  EXPECT_EQ(device->ConfigurationDescriptor(),
            usbsim::EncodeConfiguration(descriptors.device.configurations.front(), descriptors.speed));
  EXPECT_EQ(device->Product(), "usbsim bulk loopback");
  EXPECT_EQ(device->ControllerIndex(), 0);
  EXPECT_EQ(device->Address(), 1);
  EXPECT_EQ(device->Speed(), usbhost::kSpeedHigh);
  EXPECT_EQ(simulated->GetConfiguration(), 1);
  EXPECT_EQ(device->Endpoints(), (std::vector<uint8_t>{0x00, 0x01, 0x81}));

  // A control read: the loopback's fill level, four bytes.
  Result fill = device->Control(Request(0xC0, usbsim::BulkLoopback::kReqGetFill, 0, 0, 4));
  ASSERT_TRUE(fill.ok());
  EXPECT_EQ(fill.data, (std::vector<uint8_t>{0, 0, 0, 0}));
  // A request the device refuses stalls the default endpoint, which goes on.
  Result refused = device->Control(Request(0xC0, 0x7F, 0, 0, 4));
  EXPECT_TRUE(refused.completed);
  EXPECT_EQ(refused.status, usbhost::kTransferStall);
  EXPECT_TRUE(device->Control(Request(0xC0, usbsim::BulkLoopback::kReqGetFill, 0, 0, 4)).ok());
}

TEST_F(VirtualController, AMebibyteGoesThroughTheBulkLoopbackIntact) {
  HostDevice::Ptr device = Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  const std::vector<uint8_t> data = Pattern(1 << 20, 5);
  Result written = stack->Write(device, usbsim::BulkLoopback::kBulkOut, data);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.length, data.size());
  std::vector<uint8_t> back;
  while (back.size() < data.size()) {
    Result read = stack->Read(device, usbsim::BulkLoopback::kBulkIn & 0x0F, 1 << 20);
    ASSERT_TRUE(read.ok());
    ASSERT_GT(read.length, 0u);
    back.insert(back.end(), read.data.begin(), read.data.end());
  }
  EXPECT_EQ(back, data);
  // And many small ones, of every size up to a few packets.
  for (uint32_t i = 0; i < 200; ++i) {
    const std::vector<uint8_t> chunk = Pattern(1 + (i * 37) % 1600, i);
    ASSERT_TRUE(stack->Write(device, 1, chunk).ok()) << i;
    Result read = stack->Read(device, 1, 2048);
    ASSERT_TRUE(read.ok()) << i;
    ASSERT_EQ(read.data, chunk) << i;
  }
}

TEST_F(VirtualController, TheDonglesReportsAndChallengeComeThrough) {
  HostDevice::Ptr device = Share(usbsim::HidDongle::Create());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->Speed(), usbhost::kSpeedFull);
  auto dongle = std::static_pointer_cast<usbsim::HidDongle>(simulated);
  const std::vector<uint8_t> challenge = Pattern(16, 7);
  ASSERT_TRUE(device->Control(Request(0x40, usbsim::HidDongle::kReqSetChallenge, 0, 0, 16), challenge).ok());
  Result response = device->Control(Request(0xC0, usbsim::HidDongle::kReqGetResponse, 0, 0, 16));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.data, usbsim::HidDongle::Respond(challenge));

  for (int round = 0; round < 10; ++round) {
    const std::vector<uint8_t> report = Pattern(64, 100 + round);
    hoststack::HostTransfer::Ptr read = device->SubmitRead(1, 64);  // interrupt IN 0x81
    ASSERT_TRUE(read);
    ASSERT_TRUE(dongle->SendReport(report));
    Result done = device->Finish(read);
    ASSERT_TRUE(done.ok()) << round;
    EXPECT_EQ(done.data, report) << round;
  }
  // An output report is answered with an input report.
  const std::vector<uint8_t> output = Pattern(64, 9);
  ASSERT_TRUE(device->Control(Request(0x21, usbsim::HidDongle::kHidSetReport, 0x0200, 0, 64), output).ok());
  Result input = stack->Read(device, 1, 64);
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input.data, usbsim::HidDongle::Respond(output));
}

TEST_F(VirtualController, AnIsochronousStreamPlaysAndRecords) {
  HostDevice::Ptr device = Share(usbsim::AudioDevice::Create());  // a manual bus clock
  ASSERT_TRUE(device);
  nexalis::Testing::PlayAndRecord(device, std::static_pointer_cast<usbsim::AudioDevice>(simulated), bus, 16);
  EXPECT_TRUE(device->Endpoint(usbsim::AudioDevice::kIsochIn));  // made by the streaming settings
  EXPECT_TRUE(device->Endpoint(usbsim::AudioDevice::kIsochOut));
}

TEST_F(VirtualController, TheRemoteDeviceGoesWhileTransfersArePending) {
  HostDevice::Ptr device = Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  // Nothing to read: the IN transfer waits on the sharing computer.
  hoststack::HostTransfer::Ptr waiting = device->SubmitRead(1, 512);
  ASSERT_TRUE(waiting);
  simulated->HoldEndpoint(0);  // and a control transfer the device does not answer
  hoststack::HostTransfer::Ptr control = device->SubmitControl(Request(0xC0, usbsim::BulkLoopback::kReqGetFill, 0, 0, 4));
  ASSERT_TRUE(control);
  server->loop()->PerformSync([] {});

  RemoteGoes();
  ASSERT_TRUE(waiting->Wait(kBound));
  EXPECT_FALSE(waiting->Outcome().ok());
  ASSERT_TRUE(control->Wait(kBound));
  EXPECT_FALSE(control->Outcome().ok());
  ASSERT_TRUE(stack->WaitForNoDevices(kBound));
  EXPECT_TRUE(device->Gone());
  simulated->ReleaseEndpoint(0);
}

TEST_F(VirtualController, PauseAndResetLeaveTheEndpointsWorking) {
  HostDevice::Ptr device = Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  // A pause cancels the waiting read on both computers.
  hoststack::HostTransfer::Ptr waiting = device->SubmitRead(1, 512);
  ASSERT_TRUE(waiting);
  server->loop()->PerformSync([] {});
  EXPECT_EQ(device->PauseEndpoint(0x81), usbhost::kCommandSuccess);
  ASSERT_TRUE(waiting->Wait(kBound));
  EXPECT_EQ(waiting->Outcome().status, usbhost::kTransferEndpointStopped);
  const std::vector<uint8_t> out = Pattern(300, 2);
  ASSERT_TRUE(stack->Write(device, 1, out).ok());
  Result back = stack->Read(device, 1, 512);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.data, out);
  EXPECT_EQ(simulated->PendingTransfers(usbsim::BulkLoopback::kBulkIn), 0u);

  // A stall halts the endpoint; the next transfer resets it and goes through.
  ASSERT_TRUE(simulated->StallEndpoint(usbsim::BulkLoopback::kBulkIn));
  Result stalled = stack->Read(device, 1, 512);
  EXPECT_TRUE(stalled.completed);
  EXPECT_EQ(stalled.status, usbhost::kTransferStall);
  ASSERT_TRUE(stack->Write(device, 1, out).ok());
  Result again = stack->Read(device, 1, 512);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.data, out);
  EXPECT_FALSE(simulated->IsHalted(usbsim::BulkLoopback::kBulkIn));
}

TEST_F(VirtualController, ASuperSpeedDeviceIsOnTheSecondController) {
  usbsim::BulkLoopback::Options options;
  options.speed = usbsim::Speed::kSuper;
  HostDevice::Ptr device = Share(usbsim::BulkLoopback::Create(options));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ControllerIndex(), 1);
  EXPECT_EQ(device->Address(), 16);
  EXPECT_EQ(device->Speed(), usbhost::kSpeedSuper);
  EXPECT_EQ(device->Endpoint(0)->MaxPacketSize(), 512);
  const std::vector<uint8_t> data = Pattern(64 << 10, 3);
  ASSERT_TRUE(stack->Write(device, 1, data).ok());
  Result read = stack->Read(device, 1, 64 << 10);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.data, data);
}

}  // namespace
}  // namespace nexalis::USB
