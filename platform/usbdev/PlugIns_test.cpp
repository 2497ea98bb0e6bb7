// The plug-ins and the IOUSBHost objects share one rule of exclusive use:
// one holder of a device (a seize or a capture) and one of each interface
// (a seize or a claim) at a time, another client's hold refusing both.
#include "platform/usbdev/PlugIns.h"

#include <gtest/gtest.h>

#include "platform/usbdev/HostObjects.h"
#include "testbed/usbsim/HidDongle.h"

namespace nxplatform::usbdev {
namespace {

class Exclusive : public ::testing::Test {
 protected:
  void SetUp() override {
    usbsim::Bus::Options options;
    options.busNumber = 0x22;
    bus = usbsim::Bus::Create(options);
    ASSERT_TRUE(bus->Plug(1, dongle));
    publication = BusPublication::Publish(bus);
    service = publication->DeviceAt(1);
    ASSERT_TRUE(service);
  }
  std::shared_ptr<UsbDeviceInterface> DeviceInterface() {
    PlugIn::Ptr plugIn;
    int32_t score = 0;
    EXPECT_EQ(PlugIn::CreateForService(service, DeviceUserClientTypeId(), PlugInInterfaceId(), plugIn, score),
              kIOReturnSuccess);
    std::shared_ptr<PlugInInterface> made;
    if (plugIn) plugIn->QueryInterface(DeviceInterfaceId(), made);
    return std::dynamic_pointer_cast<UsbDeviceInterface>(made);
  }

  std::shared_ptr<usbsim::HidDongle> dongle = usbsim::HidDongle::Create();
  usbsim::Bus::Ptr bus;
  BusPublication::Ptr publication;
  Entry service;
};

TEST_F(Exclusive, OneHolderOfTheDeviceAtATime) {
  auto first = DeviceInterface();
  auto second = DeviceInterface();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->USBDeviceOpenSeize(), kIOReturnSuccess);
  EXPECT_EQ(second->USBDeviceOpenSeize(), kIOReturnExclusiveAccess);
  HostError error;
  EXPECT_FALSE(HostDevice::Open(service, HostDevice::kOptionCapture, nullptr, &error, nullptr));
  EXPECT_EQ(error.code, kIOReturnExclusiveAccess);
  EXPECT_TRUE(HostDevice::Open(service, 0, nullptr, &error, nullptr));  // without capture: no hold
  ASSERT_EQ(first->USBDeviceClose(), kIOReturnSuccess);

  HostDevice::Ptr captured = HostDevice::Open(service, HostDevice::kOptionCapture, nullptr, &error, nullptr);
  ASSERT_TRUE(captured);
  EXPECT_EQ(second->USBDeviceOpenSeize(), kIOReturnExclusiveAccess);
  captured->Destroy();
  ASSERT_EQ(second->USBDeviceOpenSeize(), kIOReturnSuccess);
  second.reset();  // dropping an open interface closes it

  dongle->HoldExclusive();
  EXPECT_EQ(first->USBDeviceOpenSeize(), kIOReturnExclusiveAccess);
  dongle->ReleaseExclusive();
  EXPECT_EQ(first->USBDeviceOpenSeize(), kIOReturnSuccess);
}

TEST_F(Exclusive, OneHolderOfEachInterfaceAtATime) {
  auto device = DeviceInterface();
  ASSERT_EQ(device->USBDeviceOpenSeize(), kIOReturnSuccess);
  ASSERT_EQ(device->SetConfiguration(1), kIOReturnSuccess);
  ServiceIterator::Ptr interfaces;
  ASSERT_EQ(device->CreateInterfaceIterator(interfaces), kIOReturnSuccess);
  Entry iface = interfaces->Next();
  ASSERT_TRUE(iface);
  EXPECT_FALSE(interfaces->Next());

  HostError error;
  HostInterface::Ptr claimed = HostInterface::Open(iface, 1, nullptr, &error, nullptr);
  ASSERT_TRUE(claimed);
  UsbInterfaceInterface plugIn(iface);
  EXPECT_EQ(plugIn.USBInterfaceOpenSeize(), kIOReturnExclusiveAccess);
  EXPECT_FALSE(HostInterface::Open(iface, 1, nullptr, &error, nullptr));
  claimed.reset();
  ASSERT_EQ(plugIn.USBInterfaceOpenSeize(), kIOReturnSuccess);
  ASSERT_EQ(plugIn.USBInterfaceClose(), kIOReturnSuccess);

  // A new configuration makes new interface entries: the old ones are gone.
  ASSERT_EQ(device->SetConfiguration(0), kIOReturnSuccess);
  EXPECT_FALSE(iface->IsActive());
  EXPECT_EQ(plugIn.USBInterfaceOpenSeize(), kIOReturnNoDevice);
  EXPECT_FALSE(HostInterface::Open(iface, 1, nullptr, &error, nullptr));
  EXPECT_EQ(error.code, kIOReturnNoDevice);
}

}  // namespace
}  // namespace nxplatform::usbdev
