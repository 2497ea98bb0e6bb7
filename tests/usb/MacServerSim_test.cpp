// The Mac server on simulated devices through the device layer's own
// proxies, in both families (the IOKit plug-ins and the IOUSBHost
// framework, as the system version picks them): PnP state and port requests
// against the simulated bus, a read-ahead stream that recovers from a stall,
// aborted isochronous transfers, and interfaces whose numbers are not their
// places. Requests go in as a client sends them; answers are read back from
// the parcels the hub got, as they come from the device's completion thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "testbed/usbsim/AudioDevice.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/CustomDevice.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/HidDongle.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServerTestPlatform.h"
#include "usb/nuvo/MacServer.h"
#include "usb/nuvo/StatusMaps.h"

namespace nuvo::testing {
namespace {

using namespace wdk;

nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(kLogChannel); }
uint32_t urbStatus(const Packet& packet) { return packet->data.size() >= 8 ? le::load32(packet->data.data() + 4) : 0; }
UrbView urbView(const Packet& packet) { return UrbView(packet->data.data(), packet->data.size(), packet->is64); }

// The hub of the shared device: hands out the record and waits for answers.
class SimHub : public TestHub {
 public:
  std::shared_ptr<nexalis::USB::Device> record;
  std::shared_ptr<PnPInfo> createPnPInfo() override { return testPnPInfo(); }
  std::shared_ptr<nexalis::USB::Device> getDevice() override { return record; }
  int claimUSBDevice() override { return record ? 0 : 19; }
  int send(const buffer& parcel, size_t* outLength) override {
    const int result = TestHub::send(parcel, outLength);
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
    return result;
  }
  // Waits until `count` parcels were sent in all.
  bool waitForSent(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sent() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

using nexalis::USB::Testing::Family;

class MacServerSim : public ::testing::TestWithParam<Family> {
 protected:
  MacServerSim() : backend(GetParam()), timing(nexalis::USB::Testing::ScopedProxyTiming::Instant()) {}
  void TearDown() override {
    if (server) {
      server->shutdown();
      StreamRegistry::takeAll(server.get());
    }
  }

  void share(usbsim::Device::Ptr device) {
    simulated = std::move(device);
    ASSERT_TRUE(local.Plug(1, simulated));
    bus = local.Bus();
    hub.record = local.RecordAt(1);
    server = MacServer::make(&hub, MacServer::Options{0});
    crypt = server->createCrypt(nullptr);
    ASSERT_EQ(server->startup(), 0);
    ASSERT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_START_DEVICE, {}, false))->Status, STATUS_SUCCESS);
  }
  // Delivers a request and waits for `answers` answers to it.
  std::vector<Packet> deliver(const Packet& packet, size_t answers) {
    const size_t before = hub.sent();
    crypt.onReceived()(packet);
    EXPECT_TRUE(hub.waitForSent(before + answers));
    return hub.packetsSince(before);
  }
  Packet answer(const Packet& packet) {
    std::vector<Packet> sent = deliver(packet, 1);
    return sent.empty() ? WUNP_in::make() : sent.front();
  }
  // Selects configuration 1 with every interface at alternate 0.
  void configure(const std::vector<uint32_t>& pipes) {
    const usbsim::DescriptorSet& descriptors = simulated->GetDescriptors();
    const usbsim::Bytes configuration =
        usbsim::EncodeConfiguration(descriptors.device.configurations.front(), descriptors.speed);
    const Packet reply = answer(urbPacket(selectConfigurationUrb(true, pipes, configuration).bytes, true));
    ASSERT_EQ(urbStatus(reply), 0u);
  }
  uint64_t pipe(uint8_t address) { return pipeHandle(*server, address); }
  Packet transfer(const UrbBytes& urb, uint32_t irp, uint8_t flags = kFlag64Bit) {
    WUNP_out out;
    out.setFlags(flags);
    out.Irp = irp;
    out.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    out.setIoControlCode(IOCTL_INTERNAL_USB_SUBMIT_URB);
    out.data = buffer::fromBytes(urb.bytes.data(), urb.bytes.size());
    return fromClient(out);
  }

  nexalis::USB::Testing::ScopedBackend backend;
  nexalis::USB::Testing::ScopedProxyTiming timing;
  nexalis::USB::Testing::LocalBus local;
  usbsim::Bus::Ptr bus;
  usbsim::Device::Ptr simulated;
  SimHub hub;
  std::shared_ptr<MacServer> server;
  Crypt crypt;
};

TEST_P(MacServerSim, PnPStateAndPortRequestsFollowTheBus) {
  share(usbsim::HidDongle::Create());
  auto state = [&] {
    WUNP_out out;
    out.MajorFunction = IRP_MJ_PNP;
    out.MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
    out.Irp = 5;
    return answer(fromClient(out))->Information;
  };
  auto portStatus = [&] {
    const Packet reply = answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                                            std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(reply->Status, STATUS_SUCCESS);
    return le::load32(reply->data.data());
  };
  EXPECT_EQ(state(), 0u);  // connected and enabled
  EXPECT_EQ(portStatus(), USBD_PORT_CONNECTED | USBD_PORT_ENABLED);
  EXPECT_EQ(answer(ioctlPacket(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_RESET_PORT, {}))->Status,
            STATUS_SUCCESS);

  bus->Unplug(1);
  server->onDeviceDetached();
  EXPECT_EQ(state(), PNP_DEVICE_REMOVED | PNP_DEVICE_DISABLED);
  EXPECT_EQ(portStatus() & USBD_PORT_CONNECTED, 0u);
}

// A stalled stream pipe is reset and cleared on both ends, and the stream
// reads on: the auto-in request is answered with the reports before and
// after the stall.
TEST_P(MacServerSim, AStreamRecoversFromAStall) {
  share(usbsim::HidDongle::Create());
  configure({1});
  auto dongle = std::static_pointer_cast<usbsim::HidDongle>(simulated);
  UrbBytes urb(true, 128, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  urb.view().setPipeHandle(pipe(usbsim::HidDongle::kInterruptIn));
  urb.view().setTransferFlags(3);
  urb.view().setTransferBufferLength(64);
  size_t before = hub.sent();
  crypt.onReceived()(transfer(urb, 40, kFlag64Bit | kFlagAutoIn));
  simulated->DrainCompletions();

  const std::vector<uint8_t> first(64, 0x11);
  ASSERT_TRUE(dongle->SendReport(first));
  ASSERT_TRUE(hub.waitForSent(before + 1));
  Packet reply = hub.packetsSince(before).at(0);
  EXPECT_TRUE(reply->autoIn);
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 64u);
  EXPECT_EQ(reply->data[128], 0x11);

  Log().Clear();
  ASSERT_TRUE(simulated->StallEndpoint(usbsim::HidDongle::kInterruptIn));
  simulated->DrainCompletions();
  ASSERT_TRUE(Log().WaitFor("[S] stream: pipe 0x00/0x00 error kIOUSBPipeStalled"));

  // The recovery runs on the device layer's completion queue; the next
  // report coming through shows it reset the pipe and cleared the halt.
  before = hub.sent();
  const std::vector<uint8_t> second(64, 0x22);
  ASSERT_TRUE(dongle->SendReport(second));
  ASSERT_TRUE(hub.waitForSent(before + 1));
  reply = hub.packetsSince(before).at(0);
  EXPECT_EQ(reply->Irp, 40u);
  EXPECT_EQ(reply->data[128], 0x22);
  EXPECT_FALSE(simulated->IsHalted(usbsim::HidDongle::kInterruptIn));  // cleared on the device too
}

// An aborted isochronous transfer is answered as cancelled, every packet's
// length and status 0.
TEST_P(MacServerSim, AnAbortedIsochronousTransferIsCancelled) {
  share(usbsim::AudioDevice::Create());
  configure({0, 0, 0});
  const uint64_t handle = server->currentConfiguration()->handle();
  UrbBytes select = selectInterfaceUrb(true, handle, 2, 1, 1, 1);
  ASSERT_EQ(urbStatus(answer(urbPacket(select.bytes, true))), 0u);

  constexpr uint32_t kPackets = 4;
  UrbBytes urb(true, 140 + 12 * kPackets, URB_FUNCTION_ISOCH_TRANSFER);
  urb.view().setPipeHandle(pipe(usbsim::AudioDevice::kIsochIn));
  urb.view().setTransferFlags(USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN);
  urb.view().setTransferBufferLength(kPackets * 192);
  urb.view().setNumberOfPackets(kPackets);
  for (uint32_t i = 0; i < kPackets; ++i) {
    urb.view().setIsoPacketOffset(i, i * 192);
    urb.view().setIsoPacketLength(i, 192);
  }
  const size_t before = hub.sent();
  crypt.onReceived()(transfer(urb, 50));
  EXPECT_TRUE(server->isPending(50));

  WUNP_out cancel;
  cancel.is64 = true;
  cancel.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  cancel.setIoControlCode(IOCTL_INTERNAL_USB_SUBMIT_URB);
  cancel.Irp = 50;
  cancel.Cancel = 1;
  crypt.onReceived()(fromClient(cancel));
  ASSERT_TRUE(hub.waitForSent(before + 1));
  const Packet reply = hub.packetsSince(before).at(0);
  EXPECT_EQ(reply->Irp, 50u);
  EXPECT_EQ(urbStatus(reply), USBD_STATUS_CANCELED);
  EXPECT_EQ(reply->Status, STATUS_CANCELLED);
  for (uint32_t i = 0; i < kPackets; ++i) {
    EXPECT_EQ(urbView(reply).IsoPacketLength(i), 0u);
    EXPECT_EQ(urbView(reply).IsoPacketStatus(i), 0u);
  }
  EXPECT_EQ(reply->data.size(), 140u + 12 * kPackets);
  EXPECT_FALSE(server->isPending(50));
}

// Isochronous URBs the frame records cannot describe are refused with a bad
// argument, answered at once: no packets, or packets longer than 65535
// bytes (the length is never cut to 16 bits on the way).
TEST_P(MacServerSim, IsochronousTransfersTheRecordsCannotHoldAreRefused) {
  share(usbsim::AudioDevice::Create());
  configure({0, 0, 0});
  const uint64_t handle = server->currentConfiguration()->handle();
  ASSERT_EQ(urbStatus(answer(urbPacket(selectInterfaceUrb(true, handle, 2, 1, 1, 1).bytes, true))), 0u);
  struct Row {
    const char* name;
    uint32_t packets;
    uint32_t packetBytes;
  };
  const Row rows[] = {
      {"no packets", 0, 192},
      {"a packet of 65536 bytes", 1, 65536},
      {"packets of 65600 bytes", 2, 65600},
  };
  uint32_t irp = 70;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t descriptors = std::max<uint32_t>(row.packets, 1);
    UrbBytes urb(true, 140 + 12 * descriptors, URB_FUNCTION_ISOCH_TRANSFER);
    urb.view().setPipeHandle(pipe(usbsim::AudioDevice::kIsochIn));
    urb.view().setTransferFlags(USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN);
    urb.view().setTransferBufferLength(row.packets * row.packetBytes);
    urb.view().setNumberOfPackets(row.packets);
    for (uint32_t i = 0; i < row.packets; ++i) urb.view().setIsoPacketOffset(i, i * row.packetBytes);
    const Packet reply = answer(transfer(urb, ++irp));
    EXPECT_EQ(reply->Irp, irp);
    EXPECT_EQ(urbStatus(reply), static_cast<uint32_t>(ioReturnToUsbdStatus(kIOReturnBadArgument)));
    EXPECT_EQ(urbView(reply).TransferBufferLength(), 0u);
    EXPECT_FALSE(server->isPending(irp));
  }
  EXPECT_EQ(simulated->PendingTransfers(usbsim::AudioDevice::kIsochIn), 0u);
}

// A device that cannot be opened (another client holds it): the factory
// gives no proxy, and the start fails with the server's own error; nothing
// ever reaches a missing device object.
TEST_P(MacServerSim, ADeviceThatCannotBeOpenedFailsTheStart) {
  simulated = usbsim::HidDongle::Create();
  ASSERT_TRUE(local.Plug(1, simulated));
  bus = local.Bus();
  hub.record = local.RecordAt(1);
  simulated->HoldExclusive();
  server = MacServer::make(&hub, MacServer::Options{0});
  crypt = server->createCrypt(nullptr);
  ASSERT_EQ(server->startup(), 0);
  Log().Clear();
  EXPECT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_START_DEVICE, {}, false))->Status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Log().Contains("[S] Cannot open device id 0x2a"));
  EXPECT_FALSE(server->deviceProxy());
  WUNP_out out;
  out.MajorFunction = IRP_MJ_PNP;
  out.MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
  out.Irp = 6;
  answer(fromClient(out));  // answered without a device

  // Once the other client lets go, the next start opens it.
  simulated->ReleaseExclusive();
  EXPECT_EQ(answer(requestPacket(IRP_MJ_PNP, IRP_MN_START_DEVICE, {}, false))->Status, STATUS_SUCCESS);
  EXPECT_TRUE(server->deviceProxy());
}

// A device whose configuration lists interface 1 before interface 0: the
// IOKit family numbers the interfaces by their place, the IOUSBHost family
// by their numbers, and the server finds each by its number in both.
TEST_P(MacServerSim, InterfacesAreFoundByTheirNumbers) {
  usbsim::DeviceSpec spec;
  spec.vendorId = 0x1209;
  spec.productId = 0x7700;
  usbsim::ConfigurationSpec configuration;
  for (uint8_t number : {1, 0}) {
    usbsim::InterfaceSpec iface;
    iface.number = number;
    usbsim::AlternateSpec setting;
    setting.interfaceClass = 0xFF;
    usbsim::EndpointSpec endpoint;
    endpoint.address = number == 0 ? 0x82 : 0x01;
    endpoint.attributes = usbsim::kEndpointBulk;
    endpoint.maxPacketSize = 64;
    setting.endpoints.push_back(endpoint);
    iface.alternates.push_back(setting);
    configuration.interfaces.push_back(iface);
  }
  spec.configurations.push_back(configuration);
  usbsim::DescriptorSet descriptors;
  descriptors.speed = usbsim::Speed::kFull;
  descriptors.device = spec;
  auto device = usbsim::CustomDevice::Create("reversed", descriptors);
  share(device);
  configure({1, 1});

  UrbBytes urb(true, 128, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  urb.view().setPipeHandle(pipe(0x82));
  urb.view().setTransferFlags(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  urb.view().setTransferBufferLength(64);
  const size_t before = hub.sent();
  crypt.onReceived()(transfer(urb, 60));
  device->Queue(0x82, {0x5A, 0x5B, 0x5C});
  ASSERT_TRUE(hub.waitForSent(before + 1));
  const Packet reply = hub.packetsSince(before).at(0);
  EXPECT_EQ(reply->Irp, 60u);
  EXPECT_EQ(urbStatus(reply), 0u);
  EXPECT_EQ(urbView(reply).TransferBufferLength(), 3u);
  ASSERT_GE(reply->data.size(), 131u);
  EXPECT_EQ(reply->data[128], 0x5A);
  EXPECT_EQ(reply->data[130], 0x5C);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, MacServerSim, ::testing::Values(Family::kIOKit, Family::kIOUSBHost),
                         nexalis::USB::Testing::FamilyParamName);

}  // namespace
}  // namespace nuvo::testing
