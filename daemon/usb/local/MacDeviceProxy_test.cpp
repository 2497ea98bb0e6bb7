// The device and hub proxies of both families on simulated devices:
// opening a device another client holds, waking a suspended device,
// configurations and the interface proxies they make, control requests,
// frame numbers, the parent hub's port, and what closing a device does.
#include "daemon/usb/local/MacDeviceProxy.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/usb/local/MacHostDeviceProxy.h"
#include "testbed/usbsim/CustomDevice.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/Hub.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/Log.h"

namespace nexalis::USB {
namespace {

using Testing::Family;
using Testing::LocalBus;
namespace usbdev = nxplatform::usbdev;

constexpr IOReturn kExclusive = static_cast<IOReturn>(0xE00002C5);

nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(0); }
nexalis::Testing::LogCapture& LibraryLog() { return nexalis::Testing::LogCapture::Get(nuvo::kLogChannel); }

// Three vendor interfaces (0, 1, 2), each with a bulk pair.
usbsim::DescriptorSet ThreeInterfaces() {
  usbsim::DeviceSpec spec;
  spec.vendorId = 0x1209;
  spec.productId = 0x7500;
  spec.iProduct = spec.AddString("three interfaces");
  usbsim::ConfigurationSpec configuration;
  for (uint8_t number = 0; number < 3; ++number) {
    usbsim::InterfaceSpec iface;
    iface.number = number;
    usbsim::AlternateSpec setting;
    setting.interfaceClass = 0xFF;
    usbsim::EndpointSpec in;
    in.address = static_cast<uint8_t>(0x81 + number);
    in.attributes = usbsim::kEndpointBulk;
    in.maxPacketSize = 64;
    usbsim::EndpointSpec out = in;
    out.address = static_cast<uint8_t>(0x01 + number);
    setting.endpoints = {in, out};
    iface.alternates.push_back(setting);
    configuration.interfaces.push_back(iface);
  }
  spec.configurations.push_back(configuration);
  usbsim::DescriptorSet set;
  set.speed = usbsim::Speed::kFull;
  set.device = spec;
  return set;
}

class DeviceProxyTest : public ::testing::TestWithParam<Family> {
 protected:
  DeviceProxyTest()
      : backend(GetParam()), timing(Testing::ScopedProxyTiming::OnBusClock(bus.Bus(), sleeps)) {}

  bool IOKit() const { return GetParam() == Family::kIOKit; }
  DeviceProxy::Ptr Open(usbsim::Device::Ptr device) {
    simulated = std::move(device);
    EXPECT_TRUE(bus.Plug(1, simulated));
    record = bus.RecordAt(1);
    return record->CreateDeviceProxy();
  }
  uint64_t Frames() const { return bus.Bus()->GetClock()->Frame(); }

  Testing::ScopedBackend backend;
  LocalBus bus;
  std::shared_ptr<int> sleeps = std::make_shared<int>(0);
  Testing::ScopedProxyTiming timing;
  usbsim::Device::Ptr simulated;
  MacDevice::Ptr record;
};

TEST_P(DeviceProxyTest, TheFamilyFollowsTheSystemVersion) {
  DeviceProxy::Ptr proxy = Open(usbsim::HidDongle::Create());
  ASSERT_TRUE(proxy);
  EXPECT_EQ(dynamic_cast<MacHostDeviceProxy*>(proxy.get()) != nullptr, !IOKit());
  EXPECT_EQ(dynamic_cast<MacHostHubProxy*>(record->CreateHubProxy().get()) != nullptr, !IOKit());
}

// Another client holds the device for a while: the IOKit family tries five
// times, 200 ms apart; the IOUSBHost family cannot capture it and the
// factory gives no proxy.
TEST_P(DeviceProxyTest, ADeviceHeldByAnotherClientOpensWithinTheRetriesOrNotAtAll) {
  auto dongle = usbsim::HidDongle::Create();
  ASSERT_TRUE(bus.Plug(1, dongle));
  record = bus.RecordAt(1);
  Log().Clear();
  const uint64_t start = Frames();
  dongle->HoldExclusive(std::chrono::milliseconds(700));
  DeviceProxy::Ptr proxy = record->CreateDeviceProxy();
  if (IOKit()) {
    ASSERT_TRUE(proxy);  // the fifth attempt, 800 ms on
    EXPECT_EQ(*sleeps, 4);
    EXPECT_EQ(Frames() - start, 800u);
  } else {
    EXPECT_FALSE(proxy);
    EXPECT_TRUE(Log().Contains("!!! failed to acquire device 0x14100000 (0xe00002c5)"));
  }
  proxy.reset();
  bus.Publication()->Sync();
  ASSERT_TRUE(bus.Refresh(record, 1));  // the IOKit family's close enumerated the device anew

  *sleeps = 0;
  Log().Clear();
  const uint64_t again = Frames();
  dongle->HoldExclusive(std::chrono::milliseconds(2000));
  EXPECT_FALSE(record->CreateDeviceProxy());
  if (IOKit()) {
    EXPECT_EQ(*sleeps, 5);  // five attempts and a last pause: about a second
    EXPECT_EQ(Frames() - again, 1000u);
    EXPECT_TRUE(Log().Contains("USBDeviceOpenSeize() failed: 0xe00002c5"));
  }
  dongle->ReleaseExclusive();
}

TEST_P(DeviceProxyTest, ADeviceThisSystemHoldsAlreadyIsNotCapturedTwice) {
  auto dongle = usbsim::HidDongle::Create();
  usbsim::Device::RegistryNode holder;
  holder.name = "IOUSBHostDeviceUserClient tarvelond";
  dongle->AddRegistryChild(holder);
  LibraryLog().Clear();
  DeviceProxy::Ptr proxy = Open(dongle);
  if (IOKit()) {
    EXPECT_TRUE(proxy);
  } else {
    EXPECT_FALSE(proxy);
    EXPECT_TRUE(LibraryLog().Contains("openDevice: Device is already claimed"));
  }
}

TEST_P(DeviceProxyTest, ASuspendedDeviceIsWokenWhenOpened) {
  auto dongle = usbsim::HidDongle::Create();
  ASSERT_TRUE(bus.Plug(1, dongle));
  ASSERT_TRUE(bus.Bus()->SetPortSuspended(1, true));
  record = bus.RecordAt(1);
  Log().Clear();
  DeviceProxy::Ptr proxy = record->CreateDeviceProxy();
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(Log().Contains("Device is Suspended"));
  EXPECT_TRUE(Log().Contains("Device woke up"));
  EXPECT_FALSE(dongle->IsSuspended());
  uint32_t info = 0;
  ASSERT_EQ(proxy->GetDeviceInfo(info), 0);
  EXPECT_EQ(info & DeviceProxy::kDeviceInfoSuspended, 0u);
  EXPECT_NE(info & DeviceProxy::kDeviceInfoEnabled, 0u);
}

TEST_P(DeviceProxyTest, ControlRequestsMoveTheirBytesAndReportThem) {
  DeviceProxy::Ptr proxy = Open(usbsim::HidDongle::Create());
  ASSERT_TRUE(proxy);
  std::vector<uint8_t> descriptor(18, 0);
  DeviceProxy::ControlRequestParams params{0x80, 6, 0x0100, 0, 18, descriptor.data()};
  uint32_t transferred = 99;
  ASSERT_EQ(proxy->ControlRequestSync(params, transferred), 0);
  EXPECT_EQ(transferred, 18u);
  const usbsim::Bytes expected =
      usbsim::EncodeDeviceDescriptor(simulated->GetDescriptors().device, simulated->GetSpeed());
  EXPECT_EQ(descriptor, std::vector<uint8_t>(expected.begin(), expected.end()));

  DeviceProxy::ControlRequestParams refused{0xC0, 0x77, 0, 0, 8, descriptor.data()};  // an unknown vendor request
  EXPECT_NE(proxy->ControlRequestSync(refused, transferred), 0);
  EXPECT_EQ(transferred, 0u);

  // Asynchronously: once, on the device layer's thread.
  std::promise<std::pair<uint32_t, IOReturn>> done;
  std::atomic<int> calls{0};
  std::thread::id completionThread;
  std::vector<uint8_t> head(9, 0);
  DeviceProxy::ControlRequestParams config{0x80, 6, 0x0200, 0, 9, head.data()};
  ASSERT_EQ(proxy->ControlRequestAsync(config,
                                       [&](uint32_t bytes, IOReturn status) {
                                         completionThread = std::this_thread::get_id();
                                         if (calls++ == 0) done.set_value({bytes, status});
                                       }),
            0);
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [bytes, status] = future.get();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytes, 9u);
  EXPECT_EQ(head[1], usbsim::kDescConfiguration);
  EXPECT_NE(completionThread, std::this_thread::get_id());
  EXPECT_EQ(calls.load(), 1);
}

TEST_P(DeviceProxyTest, ConfigurationsMakeTheInterfaceProxies) {
  DeviceProxy::Ptr proxy = Open(usbsim::CustomDevice::Create("custom", ThreeInterfaces()));
  ASSERT_TRUE(proxy);
  uint8_t value = 0xFF;
  simulated->Connect();
  ASSERT_EQ(proxy->GetConfiguration(value), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(proxy->SetConfiguration(1), 0);
  EXPECT_EQ(simulated->GetConfiguration(), 1);
  ASSERT_EQ(proxy->GetConfiguration(value), 0);
  EXPECT_EQ(value, 1);
  for (uint32_t index = 0; index < 3; ++index) {
    InterfaceProxy::Ptr iface = proxy->GetInterfaceByIndex(index);
    ASSERT_TRUE(iface) << index;
    uint8_t number = 0xFF;
    ASSERT_EQ(iface->GetInterfaceNumber(number), 0);
    EXPECT_EQ(number, index);
  }
  Log().Clear();
  EXPECT_FALSE(proxy->GetInterfaceByIndex(5));
  EXPECT_TRUE(Log().Contains("Unknown index: 5"));

  // A configuration the device refuses: no interface proxies at all, and
  // the old ones are closed.
  InterfaceProxy::Ptr old = proxy->GetInterfaceByIndex(0);
  EXPECT_NE(proxy->SetConfiguration(7), 0);
  EXPECT_FALSE(proxy->GetInterfaceByIndex(0));
  uint8_t alternate = 0;
  EXPECT_EQ(old->GetAlternateInterface(alternate), static_cast<IOReturn>(0xE00002C0));

  // Unconfigured: nothing to claim.
  ASSERT_EQ(proxy->SetConfiguration(1), 0);
  ASSERT_EQ(proxy->SetConfiguration(0), 0);
  EXPECT_FALSE(proxy->GetInterfaceByIndex(0));
  ASSERT_EQ(proxy->GetConfiguration(value), 0);
  EXPECT_EQ(value, 0);
}

// An interface another client holds: the IOKit family leaves it out; the
// IOUSBHost family resets the device (the other client loses it) and
// claims the interfaces again.
TEST_P(DeviceProxyTest, AnInterfaceHeldByAnotherClient) {
  DeviceProxy::Ptr proxy = Open(usbsim::CustomDevice::Create("custom", ThreeInterfaces()));
  ASSERT_TRUE(proxy);
  simulated->HoldExclusive(std::chrono::milliseconds(0), 1);
  Log().Clear();
  ASSERT_EQ(proxy->SetConfiguration(1), 0);
  EXPECT_TRUE(proxy->GetInterfaceByIndex(0));
  EXPECT_TRUE(proxy->GetInterfaceByIndex(2));
  if (IOKit()) {
    EXPECT_FALSE(proxy->GetInterfaceByIndex(1));
    EXPECT_TRUE(Log().Contains("Failed open USB interface #1"));
    EXPECT_TRUE(simulated->IsHeldExclusively(1));
  } else {
    EXPECT_TRUE(Log().Contains("Failed open USB interface #255"));
    EXPECT_TRUE(Log().Contains("!!! failed to claim interface (0xe00002c5)"));
    EXPECT_TRUE(proxy->GetInterfaceByIndex(1));
    EXPECT_FALSE(simulated->IsHeldExclusively(1));
    EXPECT_EQ(simulated->GetConfiguration(), 1);  // configured again after the reset
  }

  // Held for a moment only: it opens within the retries.
  simulated->ReleaseExclusive(1);
  ASSERT_EQ(proxy->SetConfiguration(0), 0);
  *sleeps = 0;
  simulated->HoldExclusive(std::chrono::milliseconds(700), 2);
  ASSERT_EQ(proxy->SetConfiguration(1), 0);
  EXPECT_TRUE(proxy->GetInterfaceByIndex(2));
  EXPECT_EQ(*sleeps, 4);
}

TEST_P(DeviceProxyTest, FrameNumbersComeFromTheBus) {
  DeviceProxy::Ptr proxy = Open(usbsim::HidDongle::Create());
  ASSERT_TRUE(proxy);
  bus.Bus()->AdvanceFrames(3);
  uint64_t frame = 0;
  uint64_t time = 0;
  ASSERT_EQ(proxy->GetFrameNumber(frame, time, false), 0);
  EXPECT_EQ(frame, Frames());
  ASSERT_EQ(proxy->GetFrameNumber(frame, time, true), 0);
  // Micro-frames from the IOKit family; the IOUSBHost family ignores the flag.
  EXPECT_EQ(frame, IOKit() ? Frames() * 8 : Frames());
}

TEST_P(DeviceProxyTest, TheParentHubsPortIsReadAndReset) {
  DeviceProxy::Ptr proxy = Open(usbsim::HidDongle::Create());
  HubProxy::Ptr hub = record->CreateHubProxy();
  ASSERT_TRUE(hub);
  HubProxy::PortStatus status = 0;
  ASSERT_EQ(hub->GetPortStatus(1, status), 0);
  EXPECT_NE(status & HubProxy::kPortConnection, 0u);
  EXPECT_NE(status & HubProxy::kPortEnable, 0u);
  ASSERT_EQ(hub->GetPortStatus(3, status), 0);  // nothing plugged in there
  EXPECT_EQ(HubProxy::PortStatusBits(status) & HubProxy::kPortConnection, 0u);
  // PORT_RESET goes as 0x23 (the hub stalls a SET_FEATURE sent as 0xA3).
  ASSERT_EQ(hub->ResetPort(1), 0);
  ASSERT_EQ(hub->GetPortStatus(1, status), 0);
  EXPECT_NE(HubProxy::PortChangeBits(status) & usbsim::Bus::kChangeReset, 0u);
}

// Closing: the IOKit family has the platform enumerate the device anew (so
// the system's drivers get it back); the IOUSBHost family gives the
// captured device back as it is.
TEST_P(DeviceProxyTest, ClosingGivesTheDeviceBack) {
  DeviceProxy::Ptr proxy = Open(usbsim::HidDongle::Create());
  ASSERT_TRUE(proxy);
  const usbdev::Entry before = bus.EntryAt(1);
  const uint32_t generation = simulated->GetGeneration();
  proxy.reset();
  bus.Publication()->Sync();
  EXPECT_EQ(simulated->GetGeneration() != generation, IOKit());
  EXPECT_EQ(bus.EntryAt(1) != before, IOKit());
  // The device can be opened again at once either way.
  ASSERT_TRUE(bus.Refresh(record, 1));
  EXPECT_TRUE(record->CreateDeviceProxy());
}

TEST_P(DeviceProxyTest, AnUnpluggedDeviceAnswersNoDevice) {
  DeviceProxy::Ptr proxy = Open(usbsim::HidDongle::Create());
  ASSERT_TRUE(proxy);
  ASSERT_EQ(proxy->SetConfiguration(1), 0);
  InterfaceProxy::Ptr iface = proxy->GetInterfaceByIndex(0);
  ASSERT_TRUE(iface);
  std::promise<IOReturn> pending;
  std::vector<char> report(64);
  ASSERT_EQ(iface->ReadAsync(0, report.data(), 64, [&](uint32_t, IOReturn status) { pending.set_value(status); }), 0);
  bus.Unplug(1);
  auto future = pending.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(future.get(), 0);
  uint8_t value = 0;
  uint32_t transferred = 0;
  std::vector<uint8_t> data(18);
  EXPECT_NE(proxy->ControlRequestSync({0x80, 6, 0x0100, 0, 18, data.data()}, transferred), 0);
  EXPECT_NE(proxy->SetConfiguration(1), 0);
  EXPECT_NE(iface->ReadAsync(0, report.data(), 64, [](uint32_t, IOReturn) { ADD_FAILURE(); }), 0);
  (void)value;
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, DeviceProxyTest, ::testing::Values(Family::kIOKit, Family::kIOUSBHost),
                         Testing::FamilyParamName);

TEST(MacBaseProxy, AReceiveWithNothingWaitingLogsOnceAndReturns) {
  Log().Clear();
  MacBaseProxy::OnMachMessage(usbdev::AsyncPort::Create());
  EXPECT_EQ(Log().Find("mach_msg failed").size(), 1u);
  EXPECT_TRUE(Log().Contains("mach_msg failed: 0x10004003"));
}

}  // namespace
}  // namespace nexalis::USB
