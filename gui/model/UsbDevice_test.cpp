/*
 * Checks how a USB device turns JSON reports into stored fields, an icon, a request description
 * and a dongle classification. Cases build a report, feed it to update() and read the result back
 * through the accessors, the icon property, deviceInfo() or mode(). The classification cases also
 * pass a rule list, and the last group stores the outcome on the device, where the model's debug
 * flags and the sharing state take part. The fixture supplies a model and one node, which the
 * devices made here share.
 */
#include "gui/model/UsbDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "gui/model/Model.h"
#include "gui/model/NXDongleList.h"
#include "gui/model/Node.h"
#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::ParseJson;

class UsbDeviceTest : public ::testing::Test {
 protected:
  // Each call gives a separate object with the same id and node, so a test can start from an
  // untouched device at any point.
  std::shared_ptr<UsbDevice> makeDevice() { return std::make_shared<UsbDevice>("d1", node_); }

  // A device report whose "usb_info" is the given JSON (none when null).
  static Json::Value report(const char* usbInfo) {
    Json::Value json = ParseJson(R"({"id_device": "d1", "status": "onl", "kind": "usbdevice", "name": "Key"})");
    // A null pointer leaves the member out, while the text "null" adds a member holding JSON null;
    // the two are different inputs to update().
    if (usbInfo != nullptr) json["usb_info"] = ParseJson(usbInfo);
    return json;
  }

  // Must stay declared before node_, whose initializer asks this model for the node; members are
  // initialized in declaration order.
  ScopedModel model_;
  std::shared_ptr<Node> node_ = model_.get().node("n1");
};

TEST_F(UsbDeviceTest, ANewDeviceHasZerosAndNoIcon) {
  auto device = makeDevice();
  EXPECT_EQ(device->id, "d1");
  EXPECT_EQ(device->node.lock(), node_);
  EXPECT_EQ(device->usbClass(), 0);
  EXPECT_EQ(device->vid(), 0);
  EXPECT_EQ(device->icon.get(), std::nullopt);

  // Without "usb_info" the common part of the report still applies: the name arrives while the USB
  // fields stay zero and the icon absent.
  device->update(report(nullptr));
  EXPECT_EQ(device->usbClass(), 0);
  EXPECT_EQ(device->icon.get(), std::nullopt);
  EXPECT_EQ(device->name(), "Key");
}

TEST_F(UsbDeviceTest, AReportWithoutUsbInfoKeepsTheUsbFields) {
  auto device = makeDevice();
  // The ids are decimal here and checked in hex below: 4660 is 0x1234, 22136 is 0x5678 and 256 is
  // 0x0100.
  device->update(report(R"({"class": 8, "sub_class": 6, "protocol": 80, "id_vendor": 4660,
                            "id_product": 22136, "id_revision": 256})"));
  // Absent, array, string and null all count as no "usb_info". One device goes through all four,
  // so its first values must outlast each. The cast is needed because a braced list deduces one
  // element type, and nullptr has a type of its own.
  for (const char* info : {static_cast<const char*>(nullptr), "[1, 2]", R"("class")", "null"}) {
    device->update(report(info));
    EXPECT_EQ(device->usbClass(), 8) << (info ? info : "absent");
    EXPECT_EQ(device->subclass(), 6);
    EXPECT_EQ(device->protocol(), 80);
    EXPECT_EQ(device->vid(), 0x1234);
    EXPECT_EQ(device->pid(), 0x5678);
    EXPECT_EQ(device->rev(), 0x0100);
    EXPECT_EQ(device->icon.get(), std::optional<std::string>("server"));
  }
}

TEST_F(UsbDeviceTest, MissingOrUnusableNumbersReadAsZero) {
  auto device = makeDevice();
  device->update(report(R"({"class": 255})"));
  EXPECT_EQ(device->usbClass(), 255);
  EXPECT_EQ(device->vid(), 0);
  EXPECT_EQ(device->pid(), 0);
  EXPECT_EQ(device->rev(), 0);
  EXPECT_EQ(device->icon.get(), std::optional<std::string>("other"));

  // One bad value per kind: 256 and 65536 are one past the 8-bit and 16-bit ranges, "1" is a
  // string, -1 is negative and 1.5 is not whole. 65535 is the largest revision that fits and is
  // kept. The class was 255 before, so reading 0 afterwards shows that an unusable number
  // overwrites the old value.
  device->update(report(R"({"class": 256, "sub_class": "1", "protocol": -1, "id_vendor": 65536,
                            "id_product": 1.5, "id_revision": 65535})"));
  EXPECT_EQ(device->usbClass(), 0);
  EXPECT_EQ(device->subclass(), 0);
  EXPECT_EQ(device->protocol(), 0);
  EXPECT_EQ(device->vid(), 0);
  EXPECT_EQ(device->pid(), 0);
  EXPECT_EQ(device->rev(), 0xFFFF);
  EXPECT_EQ(device->icon.get(), std::optional<std::string>("other"));
}

TEST_F(UsbDeviceTest, IconFollowsTheClassTable) {
  // Most classes are listed once, but 0xE0 and 0xEF depend on the whole triple, so their rows
  // probe the edges: under 0xE0/2 protocols 1 and 3 give "wifi" while 0 and 4 give "other", and
  // under 0xEF/4 the last "wifi" protocol is 7.
  struct Case {
    int usbClass, subclass, protocol;
    const char* image;
  } cases[] = {
      {0x00, 0, 0, "other"},           {0x01, 0, 0, "audio_device"},   {0x02, 0, 0, "communications"},
      {0x0A, 0, 0, "communications"},  {0x03, 0, 1, "keyboard"},       {0x03, 0, 0, "keyboard"},
      {0x05, 0, 0, "joystick"},        {0x06, 0, 0, "still_imaging"},  {0x07, 0, 0, "printer"},
      {0x08, 6, 80, "server"},         {0x09, 0, 0, "other"},          {0x0B, 0, 0, "card_reader"},
      {0x0D, 0, 0, "security"},        {0x0E, 0, 0, "videocam"},       {0x0F, 0, 0, "heart_monitor"},
      {0x10, 0, 0, "audio_video"},     {0xDC, 0, 0, "ampermeter"},     {0xFF, 0, 0, "other"},
      {0xE0, 1, 1, "bluetooth"},       {0xE0, 1, 4, "bluetooth"},      {0xE0, 1, 2, "wifi"},
      {0xE0, 1, 3, "other"},           {0xE0, 2, 1, "wifi"},           {0xE0, 2, 3, "wifi"},
      {0xE0, 2, 4, "other"},           {0xE0, 2, 0, "other"},          {0xE0, 3, 1, "other"},
      {0xEF, 4, 1, "wifi"},            {0xEF, 4, 7, "wifi"},           {0xEF, 4, 8, "other"},
      {0xEF, 2, 1, "other"},           {0xEF, 4, 0, "other"},
  };
  auto device = makeDevice();
  int told = 0;
  rx::Disposable observer = device->icon.observe([&](const std::optional<std::string>&) { ++told; });
  for (const Case& c : cases) {
    Json::Value info(Json::objectValue);
    info["class"] = c.usbClass;
    info["sub_class"] = c.subclass;
    info["protocol"] = c.protocol;
    Json::Value json = report(nullptr);
    json["usb_info"] = info;
    device->update(json);
    EXPECT_EQ(device->icon.get(), std::optional<std::string>(c.image))
        << std::hex << c.usbClass << "/" << c.subclass << "/" << c.protocol;
  }
  // Every report with "usb_info" writes the icon.
  EXPECT_EQ(told, static_cast<int>(std::size(cases)));
}

TEST_F(UsbDeviceTest, DeviceInfoDescribesTheDeviceForARequest) {
  auto device = makeDevice();
  device->update(report(R"({"class": 255, "sub_class": 2, "protocol": 3, "id_vendor": 1321,
                            "id_product": 1, "id_revision": 256})"));
  // Compares whole objects, so an extra or missing key fails too. JsonCpp equality includes the
  // number's type: a field stored as unsigned would differ from the signed number parsed here.
  EXPECT_EQ(device->deviceInfo(), ParseJson(R"({"dev_name": "Key", "dev_vid": 1321, "dev_pid": 1,
      "dev_rev": 256, "dev_class": 255, "dev_subclass": 2, "dev_protocol": 3})"));

  // Before any report the request still carries every key, with an empty name and zeros.
  auto fresh = makeDevice();
  EXPECT_EQ(fresh->deviceInfo(), ParseJson(R"({"dev_name": "", "dev_vid": 0, "dev_pid": 0,
      "dev_rev": 0, "dev_class": 0, "dev_subclass": 0, "dev_protocol": 0})"));
}

// The class test comes before the rules: with an allow rule for every vendor
// used here, only the excluded classes are not dongles.
TEST_F(UsbDeviceTest, ModeAppliesTheClassTestBeforeTheRules) {
  NXDongleList rules;
  // In hex the allowed vendors are 0x1234 and 0x046d, and the denied one is 0x1235; the table
  // below uses these forms.
  rules.updateList(ParseJson(R"({"allow": [{"vid": 4660}, {"vid": 1133}], "deny": [{"vid": 4661}]})"));
  struct Case {
    int usbClass, protocol, vendor;
    DongleMode expected;
  } cases[] = {
      {0x03, 1, 0x1234, DongleMode::notDongle},         // HID keyboard
      {0x03, 2, 0x1234, DongleMode::notDongle},         // HID mouse
      {0x03, 0, 0x1234, DongleMode::multiConnection},   // other HID: looked up
      {0x03, 0, 0x5555, DongleMode::singleConnection},
      {0xFF, 0, 0x5555, DongleMode::singleConnection},  // vendor-specific, no rule
      {0xFF, 0, 0x1235, DongleMode::notDongle},         // deny rule
      {0xFF, 0, 0x046d, DongleMode::multiConnection},   // allow beats the built-in deny
      {0xFF, 0, 0x045e, DongleMode::notDongle},         // built-in deny
      {0x00, 0, 0x1234, DongleMode::multiConnection},
      {0x08, 0, 0x1234, DongleMode::multiConnection},
      {0x0B, 0, 0x1234, DongleMode::multiConnection},
      {0x0D, 0, 0x1234, DongleMode::multiConnection},
      {0xFE, 0, 0x1234, DongleMode::multiConnection},
      {0xFF, 0, 0, DongleMode::singleConnection},       // vendor 0 matches nothing
  };
  for (const Case& c : cases) {
    auto device = makeDevice();
    Json::Value info(Json::objectValue);
    info["class"] = c.usbClass;
    info["protocol"] = c.protocol;
    info["id_vendor"] = c.vendor;
    Json::Value json = report(nullptr);
    json["usb_info"] = info;
    device->update(json);
    EXPECT_EQ(device->mode(rules), c.expected) << std::hex << c.usbClass << "/" << c.protocol << " 0x" << c.vendor;
  }
  // Vendor 0x1234 has an allow rule, which gives multiConnection for class 0xFF-style lookups such
  // as 0x08 above, so notDongle here can only come from the class test.
  for (int excluded : {0x01, 0x02, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0xDC, 0xE0, 0xEF}) {
    auto device = makeDevice();
    Json::Value json = report(nullptr);
    // Indexing the missing member creates "usb_info" as an object; the protocol stays absent and
    // reads as 0.
    json["usb_info"]["class"] = excluded;
    json["usb_info"]["id_vendor"] = 0x1234;
    device->update(json);
    EXPECT_EQ(device->mode(rules), DongleMode::notDongle) << std::hex << excluded;
  }
}

// What a device stores after the model reclassifies it: sharing as
// multi-connection wins, then the class test and the rules, then the debug
// flag that offers "not a dongle" devices as single-connection dongles.
TEST_F(UsbDeviceTest, StoredModeCombinesSharingRulesAndDebugFlags) {
  NXDongleList rules;
  rules.updateList(ParseJson(R"({"allow": [{"vid": 4660}], "deny": [{"vid": 4661}]})"));
  // Flag value 3 leaves a denied vendor as notDongle while 4 changes it to singleConnection, so
  // the bit of value 4 decides, not any nonzero flags. With 4 set, vendor 0x1234 on class 0xFF
  // stays multiConnection: the flag replaces only a notDongle answer.
  struct Case {
    int usbClass, protocol, vendor;
    bool multiconnect;
    int debugFlags;
    DongleMode expected;
  } cases[] = {
      {0xFF, 0, 0x1235, false, 0, DongleMode::notDongle},
      {0xFF, 0, 0x1235, false, 4, DongleMode::singleConnection},
      {0xFF, 0, 0x1235, false, 3, DongleMode::notDongle},
      {0x03, 1, 0x1234, false, 4, DongleMode::singleConnection},  // HID keyboard under the flag
      {0x03, 1, 0x1234, false, 0, DongleMode::notDongle},
      {0x03, 1, 0x1234, true, 0, DongleMode::multiConnection},
      {0xFF, 0, 0x1235, true, 0, DongleMode::multiConnection},
      {0xFF, 0, 0x5555, false, 4, DongleMode::singleConnection},
      {0xFF, 0, 0x1234, false, 4, DongleMode::multiConnection},
  };
  for (const Case& c : cases) {
    // Has to be set before updateDongleMode() below, which takes the flags into account when it
    // stores the mode.
    model_.get().debugFlags = c.debugFlags;
    auto device = makeDevice();
    Json::Value json = report(nullptr);
    // Sharing is reported beside "usb_info", not inside it.
    json["multiconnect"] = c.multiconnect;
    json["usb_info"]["class"] = c.usbClass;
    json["usb_info"]["protocol"] = c.protocol;
    json["usb_info"]["id_vendor"] = c.vendor;
    device->update(json);
    device->updateDongleMode(rules);
    EXPECT_EQ(device->dongleMode, c.expected) << std::hex << c.usbClass << "/" << c.protocol << " 0x" << c.vendor
                                              << (c.multiconnect ? " multi" : "") << " flags " << c.debugFlags;
  }
}

}  // namespace
}  // namespace nexalis::gui
