// The standard requests of chapter 9, answered by the device model as a
// real device answers them, driven through a device proxy.
#include <gtest/gtest.h>

#include "testbed/usbsim/Hub.h"
#include "testbed/usbsim/SimTestSupport.h"

namespace usbsim {
namespace {

using testing::Control;
using testing::Plugged;

constexpr IOReturn kStalled = io::kUsbHostPipeStalled;

TEST(StandardRequests, ConfigurationAndInterfaceFollowTheDeviceState) {
  Plugged plugged(BulkLoopback::Create());
  auto& proxy = *plugged.proxy;
  // Addressed by the bus, not configured.
  EXPECT_EQ(Control(proxy, 0x80, kReqGetConfiguration, 0, 0, 1).data, std::vector<uint8_t>{0});
  EXPECT_EQ(Control(proxy, 0x81, kReqGetInterface, 0, 0, 1).status, kStalled);
  EXPECT_EQ(Control(proxy, 0x00, kReqSetConfiguration, 2, 0, 0).status, kStalled);  // no such configuration

  EXPECT_EQ(Control(proxy, 0x00, kReqSetConfiguration, 1, 0, 0).status, io::kSuccess);
  EXPECT_EQ(plugged.device->GetConfiguration(), 1);
  EXPECT_EQ(Control(proxy, 0x80, kReqGetConfiguration, 0, 0, 1).data, std::vector<uint8_t>{1});
  EXPECT_EQ(Control(proxy, 0x81, kReqGetInterface, 0, 0, 1).data, std::vector<uint8_t>{0});
  EXPECT_EQ(Control(proxy, 0x81, kReqGetInterface, 0, 1, 1).status, kStalled);  // no interface 1
  EXPECT_EQ(Control(proxy, 0x01, kReqSetInterface, 0, 0, 0).status, io::kSuccess);
  EXPECT_EQ(Control(proxy, 0x01, kReqSetInterface, 1, 0, 0).status, kStalled);  // no alternate 1
  // SET_ADDRESS is not allowed once configured.
  EXPECT_EQ(Control(proxy, 0x00, kReqSetAddress, 9, 0, 0).status, kStalled);

  EXPECT_EQ(Control(proxy, 0x00, kReqSetConfiguration, 0, 0, 0).status, io::kSuccess);
  EXPECT_EQ(Control(proxy, 0x81, kReqGetInterface, 0, 0, 1).status, kStalled);
  EXPECT_EQ(Control(proxy, 0x00, kReqSetAddress, 9, 0, 0).status, io::kSuccess);
  EXPECT_EQ(plugged.device->GetAddress(), 9);
}

TEST(StandardRequests, MalformedAndUnknownRequestsStallAndTheNextRequestWorks) {
  Plugged plugged(HidDongle::Create());
  auto& proxy = *plugged.proxy;
  struct Bad {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
  };
  const Bad bad[] = {
      {0x00, kReqSetDescriptor, kDescDevice << 8, 0, 18},  // SET_DESCRIPTOR
      {0x80, kReqGetDescriptor, kDescInterface << 8, 0, 9},  // interface descriptors are not read alone
      {0x80, kReqGetDescriptor, kDescDevice << 8 | 1, 0, 18},  // device descriptor index 1
      {0x80, kReqGetDescriptor, kDescConfiguration << 8 | 1, 0, 9},  // one configuration only
      {0x00, kReqGetDescriptor, kDescDevice << 8, 0, 18},  // wrong direction
      {0x82, kReqGetStatus, 0, 0x85, 2},  // no such endpoint
      {0x80, kReqGetStatus, 1, 0, 2},  // wValue must be 0
      {0x80, 0x42, 0, 0, 0},  // unknown request
      {0xC0, 0x7F, 0, 0, 4},  // unknown vendor request
      {0x21, 0x7F, 0, 0, 0},  // class request before configuration
      {0x00, kReqSetFeature, kFeatureTestMode, 0x0100, 0},  // test modes are not offered
      {0x00, kReqSetFeature, kFeatureRemoteWakeup, 0, 0},  // this configuration cannot wake
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(Control(proxy, b.bmRequestType, b.bRequest, b.wValue, b.wIndex, b.wLength).status, kStalled)
        << std::hex << int{b.bmRequestType} << "/" << int{b.bRequest} << "/" << b.wValue;
    // A control STALL ends with its request: the next one succeeds.
    EXPECT_EQ(Control(proxy, 0x80, kReqGetStatus, 0, 0, 2).status, io::kSuccess);
  }
}

TEST(StandardRequests, EndpointHaltHasADeviceSideAndAHostSide) {
  Plugged plugged(BulkLoopback::Create());
  auto interface = plugged.Configure();
  ASSERT_TRUE(interface);
  auto& proxy = *plugged.proxy;
  const uint16_t in = BulkLoopback::kBulkIn;
  EXPECT_EQ(Control(proxy, 0x82, kReqGetStatus, 0, in, 2).data, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Control(proxy, 0x02, kReqSetFeature, kFeatureEndpointHalt, in, 0).status, io::kSuccess);
  EXPECT_EQ(Control(proxy, 0x82, kReqGetStatus, 0, in, 2).data, (std::vector<uint8_t>{1, 0}));

  // The device stalls the IN pipe; the host's pipe halts at the stall.
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(testing::Read(*interface, 1, buffer).status, kStalled);
  // CLEAR_FEATURE alone clears the device's side; the host pipe stays halted.
  EXPECT_EQ(Control(proxy, 0x02, kReqClearFeature, kFeatureEndpointHalt, in, 0).status, io::kSuccess);
  EXPECT_FALSE(plugged.device->IsHalted(BulkLoopback::kBulkIn));
  testing::Catch refused;
  EXPECT_EQ(interface->ReadAsync(1, reinterpret_cast<char*>(buffer.data()), 512, refused.Callback()), kStalled);
  EXPECT_EQ(interface->ResetPipe(1), io::kSuccess);
  EXPECT_EQ(testing::Write(*interface, 0, {1, 2, 3}).status, io::kSuccess);
  const testing::Done echoed = testing::Read(*interface, 1, buffer);
  EXPECT_EQ(echoed.status, io::kSuccess);
  EXPECT_EQ(echoed.bytes, 3u);
}

TEST(StandardRequests, StatusAndFeaturesOfDeviceAndInterface) {
  // The root hub is self-powered and may wake the host.
  auto bus = Bus::Create();
  auto hub = DeviceProxyAdapter::Open(bus->GetHub());
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->SetConfiguration(1), io::kSuccess);
  EXPECT_EQ(Control(*hub, 0x80, kReqGetStatus, 0, 0, 2).data, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Control(*hub, 0x00, kReqSetFeature, kFeatureRemoteWakeup, 0, 0).status, io::kSuccess);
  EXPECT_EQ(Control(*hub, 0x80, kReqGetStatus, 0, 0, 2).data, (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(Control(*hub, 0x81, kReqGetStatus, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}));

  // SuperSpeed link power features exist at SuperSpeed only, once configured.
  MassStorage::Options options;
  options.speed = Speed::kSuper;
  Plugged superSpeed(MassStorage::Create(options));
  auto& proxy = *superSpeed.proxy;
  EXPECT_EQ(Control(proxy, 0x00, kReqSetFeature, kFeatureU1Enable, 0, 0).status, kStalled);
  ASSERT_EQ(proxy.SetConfiguration(1), io::kSuccess);
  EXPECT_EQ(Control(proxy, 0x00, kReqSetFeature, kFeatureU1Enable, 0, 0).status, io::kSuccess);
  EXPECT_EQ(Control(proxy, 0x00, kReqSetFeature, kFeatureU2Enable, 0, 0).status, io::kSuccess);
  EXPECT_EQ(Control(proxy, 0x80, kReqGetStatus, 0, 0, 2).data, (std::vector<uint8_t>{0x0C, 0}));
  EXPECT_EQ(Control(proxy, 0x01, kReqSetFeature, kFeatureFunctionSuspend, 0, 0).status, io::kSuccess);
  Plugged highSpeed(MassStorage::Create());
  ASSERT_EQ(highSpeed.proxy->SetConfiguration(1), io::kSuccess);
  EXPECT_EQ(Control(*highSpeed.proxy, 0x00, kReqSetFeature, kFeatureU1Enable, 0, 0).status, kStalled);
}

TEST(StandardRequests, SynchFrameAnswersForIsochronousEndpointsOnly) {
  Plugged plugged(AudioDevice::Create());
  auto& proxy = *plugged.proxy;
  ASSERT_EQ(proxy.SetConfiguration(1), io::kSuccess);
  // Alternate 0 has no endpoint yet.
  EXPECT_EQ(Control(proxy, 0x82, kReqSynchFrame, 0, AudioDevice::kIsochIn, 2).status, kStalled);
  ASSERT_EQ(proxy.GetInterfaceByIndex(AudioDevice::kMicrophoneInterface)->SetAlternateInterface(1), io::kSuccess);
  const auto frame = Control(proxy, 0x82, kReqSynchFrame, 0, AudioDevice::kIsochIn, 2);
  ASSERT_EQ(frame.status, io::kSuccess);
  EXPECT_EQ(GetLe16(frame.data.data()), plugged.bus->GetClock()->Frame() & 0x7FF);
}

}  // namespace
}  // namespace usbsim
