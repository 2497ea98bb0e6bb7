/*
 * Checks the parts of the device record that need no hardware: its defaults, the location text,
 * the id text in both directions and the input device rule. Tests fill the public fields by hand
 * and call the methods directly. The suffix setting is reached through a static reader on DevId,
 * so it would carry over from one test to the next without the fixture's reset.
 */
#include "usb/nuvo/proxy/Device.h"

#include <gtest/gtest.h>

#include "common/devid/DevId.h"

namespace nexalis::USB {
namespace {

// Device has two pure virtual factories and a protected constructor, so a test needs a concrete
// subclass. The null proxies are enough because no test opens a device.
class RecordOnly : public Device {
 public:
  DeviceProxy::Ptr CreateDeviceProxy() override { return nullptr; }
  HubProxy::Ptr CreateHubProxy() override { return nullptr; }
};

// Each test chooses "id_usb_suffix" and gives the setting back afterwards.
class UsbDeviceRecordTest : public ::testing::Test {
 protected:
  void TearDown() override { DevId::SetIdUsbSuffixReader(nullptr); }
};

TEST_F(UsbDeviceRecordTest, StartsEmptyWithUnknownSpeeds) {
  RecordOnly device;
  EXPECT_EQ(device.speed, -1);
  EXPECT_EQ(device.rootHubSpeed, -1);
  EXPECT_EQ(device.vendorId, 0);
  EXPECT_EQ(device.hubPort, 0);
  EXPECT_TRUE(device.productName.empty());
  EXPECT_FALSE(device.HasService());
}

TEST_F(UsbDeviceRecordTest, LocationSuffixIsLowerCaseHexWithoutLeadingZeros) {
  EXPECT_EQ(Device::MakeLocationSuffix(0x100000), "USBPORT100000");
  // The A in this value shows the lower case; the zero below still yields one digit.
  EXPECT_EQ(Device::MakeLocationSuffix(0x14A00000), "USBPORT14a00000");
  EXPECT_EQ(Device::MakeLocationSuffix(0), "USBPORT0");
}

TEST_F(UsbDeviceRecordTest, IdTextCarriesTheLocationAsItsExtraWhenTheSettingSaysSo) {
  RecordOnly device;
  device.vendorId = 0x096E;
  device.productId = 0x0201;
  device.release = 0x0100;
  device.serial = "K123";
  device.locationSuffix = Device::MakeLocationSuffix(0x14100000);
  // GetIdSuffix returns the field whatever the setting; only the id text depends on the reader.
  EXPECT_EQ(device.GetIdSuffix(), "USBPORT14100000");

  DevId::SetIdUsbSuffixReader([] { return int{DevId::kSuffixNever}; });
  EXPECT_EQ(device.GetDevId(), "USB/VID_096e&PID_0201&REV_0100&SN_K123");
  DevId::SetIdUsbSuffixReader([] { return int{DevId::kSuffixAlways}; });
  EXPECT_EQ(device.GetDevId(), "USB/VID_096e&PID_0201&REV_0100&SN_K123/USBPORT14100000");
}

TEST_F(UsbDeviceRecordTest, SetDevIdTakesTheNumbersAndSerialOrNothing) {
  RecordOnly device;
  device.serial = "OLD";
  device.locationSuffix = "USBPORT1";
  // The old serial and a vendor id still 0 show that a refused id writes nothing.
  EXPECT_FALSE(device.SetDevId("COM/ttyS0"));
  EXPECT_EQ(device.serial, "OLD");
  EXPECT_EQ(device.vendorId, 0);

  ASSERT_TRUE(device.SetDevId("USB/VID_1209&PID_0002&REV_0101&SN_LOOP-1"));
  EXPECT_EQ(device.vendorId, 0x1209);
  EXPECT_EQ(device.productId, 0x0002);
  EXPECT_EQ(device.release, 0x0101);
  EXPECT_EQ(device.serial, "LOOP-1");
  EXPECT_EQ(device.locationSuffix, "USBPORT1");  // the location stays the device's own
}

TEST_F(UsbDeviceRecordTest, InputDevicesByClassProtocolAndVendor) {
  struct Row {
    uint8_t cls;
    uint8_t protocol;
    uint16_t vendor;
    bool input;
  };
  // Rows two and three differ only in protocol: 1 is accepted before the vendor list is searched.
  // In the last row class 0 fails first, so its protocol 1 is never looked at.
  const Row rows[] = {
      {3, 0, 0x046D, true},   // a HID device of an ordinary vendor
      {3, 0, 0x096E, false},  // a HID dongle of a listed vendor
      {3, 1, 0x096E, true},   // a boot keyboard of the same vendor
      {3, 2, 0x0529, true},   // a boot mouse
      {3, 0, 0x465A, false},  // the last listed vendor
      {8, 0, 0x046D, false},  // mass storage
      {0, 1, 0x046D, false},  // class given per interface
  };
  for (const Row& row : rows) {
    RecordOnly device;
    device.deviceClass = row.cls;
    device.deviceProtocol = row.protocol;
    device.vendorId = row.vendor;
    // The casts to int print the uint8_t values as numbers, not characters.
    EXPECT_EQ(device.IsInputDevice(), row.input) << int{row.cls} << "/" << int{row.protocol} << " " << row.vendor;
  }
}

}  // namespace
}  // namespace nexalis::USB
