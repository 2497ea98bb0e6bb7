// What the platform's layers see of a simulated device besides its
// transfers: several configurations and alternate settings read back as the
// device encodes them, unreadable configurations, another client's
// exclusive hold that ends on the bus clock, a suspended device that answers
// nothing until resumed, isochronous frames with injected results, and the
// registry children a device shows (drivers, media).
#include <gtest/gtest.h>

#include <future>

#include "testbed/usbsim/CustomDevice.h"
#include "testbed/usbsim/SimTestSupport.h"

namespace usbsim {
namespace {

Setup MakeSetup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  Setup setup;
  setup.bmRequestType = type;
  setup.bRequest = request;
  setup.wValue = value;
  setup.wIndex = index;
  setup.wLength = length;
  return setup;
}

// A composite device with two configurations: configuration 1 has a HID
// interface 0 and a vendor interface 1 with two alternate settings (bulk in
// the second); configuration 2 has only the vendor interface.
DescriptorSet TwoConfigurations() {
  DeviceSpec device;
  device.vendorId = 0x1209;
  device.productId = 0x0010;
  device.iProduct = device.AddString("two configurations");
  ConfigurationSpec first;
  first.value = 1;
  InterfaceSpec hid;
  hid.number = 0;
  AlternateSpec hidSetting;
  hidSetting.interfaceClass = 3;
  EndpointSpec interruptIn;
  interruptIn.address = 0x81;
  interruptIn.attributes = kEndpointInterrupt;
  interruptIn.maxPacketSize = 8;
  interruptIn.interval = 10;
  hidSetting.endpoints.push_back(interruptIn);
  hid.alternates.push_back(hidSetting);
  InterfaceSpec vendor;
  vendor.number = 1;
  AlternateSpec idle;
  idle.interfaceClass = 0xFF;
  AlternateSpec busy = idle;
  busy.alternate = 1;
  EndpointSpec bulkIn;
  bulkIn.address = 0x82;
  bulkIn.attributes = kEndpointBulk;
  bulkIn.maxPacketSize = 64;
  EndpointSpec bulkOut = bulkIn;
  bulkOut.address = 0x02;
  busy.endpoints = {bulkIn, bulkOut};
  vendor.alternates = {idle, busy};
  first.interfaces = {hid, vendor};
  ConfigurationSpec second;
  second.value = 2;
  second.interfaces = {vendor};
  device.configurations = {first, second};
  DescriptorSet set;
  set.speed = Speed::kFull;
  set.device = device;
  return set;
}

TEST(CustomDevice, SeveralConfigurationsAndAlternateSettingsAreAnsweredAsDescribed) {
  auto bus = Bus::Create();
  CustomDevice::Options options;
  options.unreadableConfigurations = {1};
  const DescriptorSet descriptors = TwoConfigurations();
  auto device = CustomDevice::Create("custom", descriptors, options);
  ASSERT_TRUE(bus->Plug(1, device));
  Link link = device->Connect();

  std::vector<uint8_t> data(512);
  uint32_t bytes = 0;
  ASSERT_EQ(link.ControlSync(MakeSetup(0x80, kReqGetDescriptor, 0x0200, 0, 512), data.data(), bytes),
            Status::kSuccess);
  data.resize(bytes);
  EXPECT_EQ(data, EncodeConfiguration(descriptors.device.configurations[0], Speed::kFull));
  // The second configuration (index 1) cannot be read.
  data.assign(512, 0);
  EXPECT_EQ(link.ControlSync(MakeSetup(0x80, kReqGetDescriptor, 0x0201, 0, 512), data.data(), bytes),
            Status::kStall);

  // Configuration 2 has the vendor interface only; its second setting opens the bulk pipes.
  ASSERT_EQ(link.ControlSync(MakeSetup(0x00, kReqSetConfiguration, 2, 0, 0), nullptr, bytes), Status::kSuccess);
  EXPECT_EQ(device->GetInterfaces(), std::vector<uint8_t>{1});
  EXPECT_TRUE(device->GetEndpoints(1).empty());
  ASSERT_EQ(link.ControlSync(MakeSetup(0x01, kReqSetInterface, 1, 1, 0), nullptr, bytes), Status::kSuccess);
  ASSERT_EQ(device->GetEndpoints(1).size(), 2u);

  // The IN pipe holds its transfer until bytes are queued.
  std::promise<std::pair<Status, uint32_t>> got;
  std::vector<uint8_t> in(64);
  ASSERT_EQ(link.Transfer(0x82, in.data(), 64, [&](Status status, uint32_t n) { got.set_value({status, n}); }),
            Status::kSuccess);
  device->Queue(0x82, {1, 2, 3});
  const auto [status, n] = got.get_future().get();
  EXPECT_EQ(status, Status::kSuccess);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(in[2], 3);
}

TEST(HostView, AnExclusiveHoldEndsOnTheBusClock) {
  auto bus = Bus::Create();
  auto device = CustomDevice::Create("custom", TwoConfigurations());
  ASSERT_TRUE(bus->Plug(1, device));
  device->HoldExclusive(std::chrono::milliseconds(900));
  device->HoldExclusive(std::chrono::milliseconds(0), 1);  // interface 1 until released
  EXPECT_TRUE(device->IsHeldExclusively());
  bus->AdvanceFrames(899);
  EXPECT_TRUE(device->IsHeldExclusively());
  bus->AdvanceFrames(1);
  EXPECT_FALSE(device->IsHeldExclusively());
  EXPECT_FALSE(device->IsHeldExclusively(0));
  EXPECT_TRUE(device->IsHeldExclusively(1));
  device->ReleaseExclusive(1);
  EXPECT_FALSE(device->IsHeldExclusively(1));

  // Unplugging ends every hold: the other client lost the device too.
  device->HoldExclusive();
  ASSERT_EQ(bus->UnplugAt(bus->LocationId(1)), device);
  EXPECT_FALSE(device->IsHeldExclusively());
  EXPECT_TRUE(bus->PlugAt(bus->LocationId(3), device));
  EXPECT_EQ(device->GetPort(), 3);
  EXPECT_FALSE(bus->PlugAt(0x12345678, CustomDevice::Create("other", TwoConfigurations())));
}

TEST(HostView, ASuspendedDeviceAnswersNothingUntilResumed) {
  auto bus = Bus::Create();
  auto loopback = BulkLoopback::Create();
  ASSERT_TRUE(bus->Plug(1, loopback));
  Link link = loopback->Connect();
  uint32_t bytes = 0;
  ASSERT_EQ(link.ControlSync(MakeSetup(0x00, kReqSetConfiguration, 1, 0, 0), nullptr, bytes), Status::kSuccess);

  ASSERT_TRUE(bus->SetPortSuspended(1, true));
  EXPECT_TRUE(loopback->IsSuspended());
  std::vector<uint8_t> data(8);
  EXPECT_EQ(link.ControlSync(MakeSetup(0x80, kReqGetDescriptor, 0x0100, 0, 8), data.data(), bytes),
            Status::kNotResponding);
  EXPECT_EQ(link.Transfer(BulkLoopback::kBulkOut, data.data(), 8, [](Status, uint32_t) {}), Status::kNotResponding);

  ASSERT_TRUE(bus->SetPortSuspended(1, false));
  EXPECT_FALSE(loopback->IsSuspended());
  EXPECT_EQ(link.ControlSync(MakeSetup(0x80, kReqGetDescriptor, 0x0100, 0, 8), data.data(), bytes),
            Status::kSuccess);
  // A port reset resumes it too.
  ASSERT_TRUE(bus->SetPortSuspended(1, true));
  ASSERT_TRUE(bus->ResetPort(1));
  EXPECT_FALSE(loopback->IsSuspended());
}

TEST(HostView, IsochronousFramesEndAsInjected) {
  auto bus = Bus::Create();
  auto audio = AudioDevice::Create();
  ASSERT_TRUE(bus->Plug(1, audio));
  Link link = audio->Connect();
  uint32_t bytes = 0;
  ASSERT_EQ(link.ControlSync(MakeSetup(0x00, kReqSetConfiguration, 1, 0, 0), nullptr, bytes), Status::kSuccess);
  ASSERT_EQ(link.ControlSync(MakeSetup(0x01, kReqSetInterface, 1, AudioDevice::kMicrophoneInterface, 0), nullptr,
                             bytes),
            Status::kSuccess);
  audio->InjectIsochFrameResults(AudioDevice::kIsochIn, {{Status::kUnderrun, 100}, {Status::kNotSent, std::nullopt},
                                                         {Status::kSuccess, std::nullopt}});
  std::vector<uint8_t> data(3 * 192, 0xEE);
  std::promise<std::vector<IsochFrame>> got;
  uint64_t frame = 0;
  uint64_t micro = 0;
  uint64_t time = 0;
  ASSERT_EQ(link.FrameNumber(frame, micro, time), Status::kSuccess);
  ASSERT_EQ(link.Isoch(AudioDevice::kIsochIn, data.data(), {192, 192, 192}, frame + 1,
                       [&](Status, std::vector<IsochFrame>& frames) { got.set_value(frames); }),
            Status::kSuccess);
  bus->AdvanceFrames(4);
  const std::vector<IsochFrame> frames = got.get_future().get();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].status, Status::kUnderrun);
  EXPECT_EQ(frames[0].actual, 100u);
  EXPECT_EQ(frames[1].status, Status::kNotSent);
  EXPECT_EQ(frames[1].actual, 192u);  // a status alone keeps the device's count
  EXPECT_EQ(frames[2].status, Status::kSuccess);
  EXPECT_EQ(frames[2].actual, 192u);
  // The device wrote its first 100 bytes (a sample and its complement are
  // never both 0xEEEE), and nothing after them.
  EXPECT_FALSE(data[96] == 0xEE && data[97] == 0xEE && data[98] == 0xEE && data[99] == 0xEE);
  EXPECT_EQ(data[100], 0xEE);
}

TEST(HostView, RegistryChildrenDescribeDriversAndMedia) {
  MassStorage::Options options;
  options.mediaChild = true;
  options.mediaName = "disk7";
  auto storage = MassStorage::Create(options);
  std::vector<Device::RegistryNode> children = storage->GetRegistryChildren();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].classes.front(), MassStorage::kStorageDriverClass);
  const Device::RegistryNode& media = children[0].children.at(0).children.at(0);
  EXPECT_EQ(media.classes.front(), MassStorage::kMediaClass);
  EXPECT_EQ(media.texts.at("BSD Name"), "disk7");

  auto loopback = BulkLoopback::Create();
  EXPECT_TRUE(loopback->GetRegistryChildren().empty());
  Device::RegistryNode foreign;
  foreign.name = "com_vmware_kext_UsbDevice";
  foreign.classes = {"com_vmware_kext_UsbDevice", "IOService"};
  loopback->AddRegistryChild(foreign);
  EXPECT_EQ(loopback->GetRegistryChildren().at(0).name, "com_vmware_kext_UsbDevice");
  loopback->ClearRegistryChildren();
  EXPECT_TRUE(loopback->GetRegistryChildren().empty());
}

}  // namespace
}  // namespace usbsim
