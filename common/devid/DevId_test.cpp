/*
 * Pins the device id text format from both sides: what a record is written as, what a text is read
 * as, and that the two agree. Tables of cases cover the length limits, the suffix modes and
 * malformed texts. One test swaps the process-wide suffix reader and puts the default back before
 * it ends, and a small fake device shows how a BaseDevice can build its id on DevId.
 */
#include "common/devid/DevId.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/devid/BaseDevice.h"

namespace nexalis {
namespace {

const std::string kFixed = "USB/VID_0529&PID_0001&REV_0100";

TEST(DevIdTest, TextForm) {
  struct Case {
    DevId id;
    std::string text;
  };
  const std::string long_serial(300, 's');
  // This is 307 characters, so the text keeps "USBPORT" and the first 248 of the 'e's, 255 in all.
  const std::string long_extra = "USBPORT" + std::string(300, 'e');
  const std::vector<Case> cases = {
      {DevId(0x0529, 0x0001, 0x0100), kFixed},
      {DevId(0xABCD, 0xEF01, 0x2345, "SN1", ""), "USB/VID_abcd&PID_ef01&REV_2345&SN_SN1"},
      {DevId(1, 2, 3, "", "USBPORT14100000"), "USB/VID_0001&PID_0002&REV_0003&SN_/USBPORT14100000"},
      {DevId(0xffff, 0, 0xf, "A b/c", "USBPORT1a"), "USB/VID_ffff&PID_0000&REV_000f&SN_A b/c/USBPORT1a"},
      {DevId(1, 2, 3, long_serial, long_extra),
       "USB/VID_0001&PID_0002&REV_0003&SN_" + long_serial.substr(0, 255) + "/" + long_extra.substr(0, 255)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.ToString(), c.text);
  }
  // Ties kFixedChars to what ToString really writes: 8 + 4, then twice 5 + 4, makes 30. Parse cuts
  // the text at this constant.
  EXPECT_EQ(DevId(0x0529, 0x0001, 0x0100).ToString().size(), DevId::kFixedChars);
  EXPECT_EQ(DevId::WithoutExtra(DevId(1, 2, 3, "s", "USBPORT1")), DevId(1, 2, 3, "s", ""));
}

TEST(DevIdTest, IdStringFollowsIdUsbSuffix) {
  struct Case {
    std::string serial;
    std::string extra;
    int mode;
    std::string suffix;  // what follows the fixed 30 characters
  };
  // The pairs to compare are modes 1 and 2: they differ only when a serial is present, where mode
  // 1 drops the extra and mode 2 keeps it.
  const std::vector<Case> cases = {
      {"S1", "USBPORT14", 0, "&SN_S1"},
      {"S1", "USBPORT14", 1, "&SN_S1"},
      {"S1", "USBPORT14", 2, "&SN_S1/USBPORT14"},
      {"", "USBPORT14", 0, ""},
      {"", "USBPORT14", 1, "&SN_/USBPORT14"},
      {"", "USBPORT14", 2, "&SN_/USBPORT14"},
      {"S1", "", 0, "&SN_S1"},
      {"S1", "", 1, "&SN_S1"},
      {"S1", "", 2, "&SN_S1"},
      {"", "", 2, ""},
      // Values other than 1 and 2 count as 0.
      {"", "USBPORT14", 3, ""},
      {"S1", "USBPORT14", -1, "&SN_S1"},
  };
  for (const Case& c : cases) {
    DevId id(0x0529, 0x0001, 0x0100, c.serial, c.extra);
    EXPECT_EQ(id.ToIdString(c.mode), kFixed + c.suffix)
        << "serial '" << c.serial << "' extra '" << c.extra << "' mode " << c.mode;
  }
}

TEST(DevIdTest, IdUsbSuffixIsReadOncePerReader) {
  int reads = 0;
  DevId id(0x0529, 0x0001, 0x0100, "", "USBPORT14");
  // The lambda holds a reference to the local `reads`, so it must be uninstalled before the test
  // returns; installing nullptr below does that.
  DevId::SetIdUsbSuffixReader([&reads] {
    ++reads;
    return 1;
  });
  EXPECT_EQ(id.ToIdString(), kFixed + "&SN_/USBPORT14");
  EXPECT_EQ(id.ToIdString(), kFixed + "&SN_/USBPORT14");
  EXPECT_EQ(DevId::GetIdUsbSuffix(), 1);
  EXPECT_EQ(reads, 1);

  // Without a reader the value is the default, 0.
  DevId::SetIdUsbSuffixReader(nullptr);
  // This goes through the real setting, so it holds only where "id_usb_suffix" is not set to 1 or
  // 2 for the test run; either would add the extra, as the serial is empty.
  EXPECT_EQ(id.ToIdString(), kFixed);
  EXPECT_EQ(reads, 1);
}

TEST(DevIdTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    DevId expected;  // starting from a record holding "old" serial and extra
  };
  // Starting from a filled record makes visible which fields Parse leaves alone; an empty one
  // would hide that.
  const DevId untouched(0x1111, 0x2222, 0x3333, "old-serial", "old-extra");
  // The malformed numbers sit in texts of exactly 30 characters, so it is the digit reading that
  // rejects them and not the length check. The sign and the blank are there because common number
  // parsers such as strtol would accept them.
  const std::vector<Case> cases = {
      // Exactly 30 characters: serial and extra are left as they were.
      {kFixed, true, DevId(0x0529, 1, 0x100, "old-serial", "old-extra")},
      {"USB/VID_ABCD&PID_Ef01&REV_2345", true, DevId(0xabcd, 0xef01, 0x2345, "old-serial", "old-extra")},
      {kFixed + "&SN_abc", true, DevId(0x0529, 1, 0x100, "abc", "old-extra")},
      {kFixed + "&SN_", true, DevId(0x0529, 1, 0x100, "", "old-extra")},
      {kFixed + "&SN_abc/USBPORT1a", true, DevId(0x0529, 1, 0x100, "abc", "USBPORT1a")},
      {kFixed + "&SN_/USBPORT1a", true, DevId(0x0529, 1, 0x100, "", "USBPORT1a")},
      // Split at the first "/USBPORT"; any other "/" stays in the serial.
      {kFixed + "&SN_a/b/USBPORT1/USBPORT2", true, DevId(0x0529, 1, 0x100, "a/b", "USBPORT1/USBPORT2")},
      {kFixed + "&SN_a/b", true, DevId(0x0529, 1, 0x100, "a/b", "old-extra")},
      {kFixed + "&SN_a/usbport1", true, DevId(0x0529, 1, 0x100, "a/usbport1", "old-extra")},
      // Failures leave the record unchanged.
      {kFixed.substr(0, 29), false, untouched},
      {"", false, untouched},
      {kFixed + "&sn_abc", false, untouched},
      {kFixed + "/USBPORT1", false, untouched},
      {kFixed + "x", false, untouched},
      {"COM/ttyS0", false, untouched},
      {"usb/VID_0529&PID_0001&REV_0100", false, untouched},
      {"USB/VID_05G9&PID_0001&REV_0100", false, untouched},
      {"USB/VID_05291&PID_0001&REV_010", false, untouched},
      {"USB/VID_-529&PID_0001&REV_0100", false, untouched},
      {"USB/VID_ 529&PID_0001&REV_0100", false, untouched},
      {"USB/VID_0529&PID_&REV_01000000", false, untouched},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so fields written by one text cannot leak into the next.
    DevId record = untouched;
    EXPECT_EQ(DevId::Parse(c.text, record), c.ok) << c.text;
    EXPECT_EQ(record, c.expected) << c.text;
  }
}

TEST(DevIdTest, TextsParseBackToTheirRecord) {
  // Only records that survive the trip belong here: serial and extra of at most 255 characters, no
  // "/USBPORT" inside the serial, and an extra that is empty or starts with "USBPORT". The last
  // record sits on both limits, with 7 + 248 characters of extra.
  const std::vector<DevId> records = {
      DevId(0, 0, 0),
      DevId(0xffff, 0xffff, 0xffff, "S/N with / and &SN_", ""),
      DevId(0x0529, 1, 0x100, "", "USBPORT14100000"),
      DevId(0x0781, 0x5567, 0x0100, std::string(255, 'x'), "USBPORT" + std::string(248, 'f')),
  };
  for (const DevId& record : records) {
    DevId parsed;
    ASSERT_TRUE(DevId::Parse(record.ToString(), parsed)) << record.ToString();
    EXPECT_EQ(parsed, record) << record.ToString();
  }
}

TEST(DevIdTest, MakeComId) {
  EXPECT_EQ(DevId::MakeComId("COM/ttyS0"), "ttyS0");
  // A bare "COM/" gives the same empty result as a text of another kind, so callers cannot tell
  // the two apart.
  EXPECT_EQ(DevId::MakeComId("COM/"), "");
  EXPECT_EQ(DevId::MakeComId("com/ttyS0"), "");
  EXPECT_EQ(DevId::MakeComId(kFixed), "");
  EXPECT_EQ(DevId::MakeComId(""), "");
}

// A device as the USB device layer implements it: its id is made from its
// numbers and location, and SetDevId takes all but the location from a text.
class FakeUsbDevice : public BaseDevice {
 public:
  FakeUsbDevice(DevId id, std::string location) : id_(std::move(id)), location_(std::move(location)) {}

  std::string GetDevId() const override {
    // The location comes from the device and not from id_, and the mode is passed explicitly so
    // that the process-wide setting cannot change the result.
    return DevId(id_.vid, id_.pid, id_.rev, id_.serial, location_).ToIdString(DevId::kSuffixAlways);
  }
  bool SetDevId(const std::string& text) override {
    // Parsing into a new record keeps id_ intact on failure, and a text without "&SN_" clears the
    // old serial instead of keeping it.
    DevId parsed;
    if (!DevId::Parse(text, parsed)) return false;
    id_ = DevId(parsed.vid, parsed.pid, parsed.rev, parsed.serial, "");
    return true;
  }
  bool IsInputDevice() const override { return false; }
  std::string GetIdSuffix() const override { return location_; }

 private:
  DevId id_;
  std::string location_;
};

TEST(DevIdTest, DeviceTakesIdTextButKeepsItsLocation) {
  FakeUsbDevice device(DevId(0x0529, 1, 0x100, "A", ""), "USBPORT14");
  EXPECT_EQ(device.GetDevId(), kFixed + "&SN_A/USBPORT14");

  EXPECT_FALSE(device.SetDevId("COM/ttyS0"));
  EXPECT_EQ(device.GetDevId(), kFixed + "&SN_A/USBPORT14");

  // The revision and serial change, but the "USBPORT99" of the text is dropped and the id still
  // ends in the device's own "USBPORT14".
  EXPECT_TRUE(device.SetDevId("USB/VID_0529&PID_0001&REV_0200&SN_B/USBPORT99"));
  EXPECT_EQ(device.GetDevId(), "USB/VID_0529&PID_0001&REV_0200&SN_B/USBPORT14");
  EXPECT_EQ(device.GetOwner(), nullptr);
}

}  // namespace
}  // namespace nexalis
