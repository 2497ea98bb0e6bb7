/*
 * Plugs simulated devices into a bus, makes records of their ports and compares the fields with
 * what the devices describe. Covered are a free port, a disk whose class codes come from its
 * interface, and a HID dongle.
 */
#include "testbed/usbsim/proxy/SharedDevice.h"

#include <gtest/gtest.h>

#include "testbed/usbsim/SimTestSupport.h"

namespace usbsim::testing {
namespace {

TEST(SharedDeviceTest, ProbeFillsTheRecordFromThePluggedDevice) {
  Bus::Ptr bus = Bus::Create();
  // Nothing is plugged in at port 2, yet Create() must return a record that can be called.
  SharedDevice::Ptr free = SharedDevice::Create(bus, 2);
  EXPECT_FALSE(free->HasService());
  EXPECT_FALSE(free->CreateDeviceProxy());

  ASSERT_TRUE(bus->Plug(3, MassStorage::Create()));
  // Made after the plug, because Create() probes just once.
  SharedDevice::Ptr record = SharedDevice::Create(bus, 3);
  EXPECT_TRUE(record->HasService());
  EXPECT_EQ(record->vendorId, 0x1209);
  EXPECT_EQ(record->productId, 0x0003);
  EXPECT_EQ(record->productName, "usbsim disk");
  EXPECT_EQ(record->vendorName, "usbsim");
  EXPECT_EQ(record->serial, "0123456789AB");
  EXPECT_EQ(record->speed, nexalis::USB::Device::kSpeedHigh);
  EXPECT_EQ(record->hubPort, 3);
  EXPECT_EQ(record->locationSuffix, nexalis::USB::Device::MakeLocationSuffix(bus->LocationId(3)));
  EXPECT_EQ(record->GetIdSuffix(), "USBPORT14300000");
  // Class codes given per interface: the first interface's.
  EXPECT_EQ(record->deviceClass, 8);
  EXPECT_EQ(record->deviceSubClass, 6);
  EXPECT_EQ(record->deviceProtocol, 0x50);
  EXPECT_FALSE(record->composite);
  EXPECT_FALSE(record->IsInputDevice());
  // Taken from the bus's hub, not from the disk.
  EXPECT_NE(record->rootHubVendorId, 0);

  EXPECT_TRUE(record->CreateDeviceProxy());
  EXPECT_TRUE(record->CreateHubProxy());
  bus->Unplug(3);
  // The record was not probed again, so the refusal follows the port's present state and not the
  // stored fields.
  EXPECT_FALSE(record->CreateDeviceProxy());
}

TEST(SharedDeviceTest, AHidDongleOfAnOrdinaryVendorIsAnInputDevice) {
  Bus::Ptr bus = Bus::Create();
  ASSERT_TRUE(bus->Plug(1, HidDongle::Create()));
  SharedDevice::Ptr record = SharedDevice::Create(bus, 1);
  // 3 is the USB class code for HID.
  EXPECT_EQ(record->deviceClass, 3);
  EXPECT_TRUE(record->IsInputDevice());
  EXPECT_EQ(record->speed, nexalis::USB::Device::kSpeedFull);
}

}  // namespace
}  // namespace usbsim::testing
