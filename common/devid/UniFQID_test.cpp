/*
 * Checks how a device id text is split into kind, short id, serial and extra, and when WithExtra
 * hands back the same object. The first test runs a table of texts through Create and compares the
 * getters; the second compares shared pointers, so equality there means one object, not equal
 * contents.
 */
#include "common/devid/UniFQID.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nexalis {
namespace {

// Has no letters among its hex digits, so lower-casing leaves it as it is and it serves as its own
// expected short id.
const std::string kFixed = "USB/VID_0529&PID_0001&REV_0100";

TEST(UniFQIDTest, Create) {
  struct Case {
    std::string text;
    int kind;
    std::string short_id;
    std::string serial;
    std::string extra;
  };
  // An extra needs the &SN_ marker before it: with an empty serial the text is still kUsb, but the
  // same port right after the revision makes it kOther, and the short id is then the whole text.
  const std::vector<Case> cases = {
      {kFixed, UniFQID::kUsb, kFixed, "", ""},
      {"USB/VID_ABCD&PID_EF01&REV_0001&SN_x", UniFQID::kUsb, "USB/VID_abcd&PID_ef01&REV_0001", "x", ""},
      {kFixed + "&SN_s1/USBPORT14", UniFQID::kUsb, kFixed, "s1", "USBPORT14"},
      {kFixed + "&SN_/USBPORT14", UniFQID::kUsb, kFixed, "", "USBPORT14"},
      {"COM/ttyS0", UniFQID::kCom, "COM/ttyS0", "", ""},
      {"COM/", UniFQID::kOther, "COM/", "", ""},
      {kFixed + "/USBPORT14", UniFQID::kOther, kFixed + "/USBPORT14", "", ""},
      {"", UniFQID::kOther, "", "", ""},
  };
  for (const Case& c : cases) {
    UniFQID::Ptr id = UniFQID::Create(c.text);
    EXPECT_EQ(id->GetKind(), c.kind) << c.text;
    EXPECT_EQ(id->GetFullId(), c.text);
    EXPECT_EQ(id->GetShortId(), c.short_id) << c.text;
    EXPECT_EQ(id->GetSerial(), c.serial) << c.text;
    EXPECT_EQ(id->GetExtra(), c.extra) << c.text;
  }
}

TEST(UniFQIDTest, WithExtraSharesOrCopies) {
  const std::string text = kFixed + "&SN_s1/USBPORT14";
  UniFQID::Ptr id = UniFQID::Create(text);
  EXPECT_EQ(id->WithExtra("USBPORT14"), id);

  UniFQID::Ptr moved = id->WithExtra("USBPORT22");
  ASSERT_NE(moved, id);
  EXPECT_EQ(moved->GetExtra(), "USBPORT22");
  EXPECT_EQ(moved->GetFullId(), text);
  EXPECT_EQ(moved->GetShortId(), kFixed);
  EXPECT_EQ(moved->GetSerial(), "s1");
  EXPECT_EQ(moved->GetKind(), UniFQID::kUsb);
  EXPECT_EQ(id->GetExtra(), "USBPORT14");  // the shared original is unchanged

  UniFQID::Ptr com = UniFQID::Create("COM/ttyS0");
  EXPECT_EQ(com->WithExtra("USBPORT22"), com);
}

}  // namespace
}  // namespace nexalis
