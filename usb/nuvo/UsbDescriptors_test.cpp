/*
 * Tests the descriptor walk on sample devices and on damaged copies of them, then the small
 * helpers one by one. The malformed cases start from a valid fixture and mostly change a single
 * field, so the expected result points at one check of the walker. Each damaged descriptor goes
 * through counting, the error code, the validity test and the lookup, which have to agree. Offsets
 * in the edits, such as 13 or 21, depend on the byte layout of the fixtures and must be updated
 * with them.
 */
#include "usb/nuvo/UsbDescriptors.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/DescriptorFixtures.h"

namespace nuvo {
namespace {

using fixtures::kCamera;
using fixtures::kHidKeyboard;
using fixtures::kMassStorage;
using fixtures::kSuperSpeedStorage;
using Descriptor = std::vector<uint8_t>;

// A copy of `d` changed by `edit`.
Descriptor edited(const Descriptor& d, const std::function<void(Descriptor&)>& edit) {
  Descriptor copy = d;
  edit(copy);
  return copy;
}

// Changes only the announced length, low byte first. The vector keeps its size, so a test can
// announce fewer or more bytes than are held.
void setTotal(Descriptor& d, size_t total) {
  d[2] = static_cast<uint8_t>(total);
  d[3] = static_cast<uint8_t>(total >> 8);
}

TEST(DescriptorWalker, RealDevices) {
  struct Case {
    const char* what;
    const Descriptor& d;
    int interfaces;
  };
  const Case cases[] = {
      {"HID keyboard", kHidKeyboard, 1},
      {"mass storage", kMassStorage, 1},
      // Interface association and class-specific descriptors are skipped or
      // belong to a block; both alternate settings of interface 1 count.
      {"camera", kCamera, 3},
      // The companion after the last endpoint is a descriptor of its own.
      {"SuperSpeed storage", kSuperSpeedStorage, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_config_interfaces(c.d), c.interfaces) << c.what;
    EXPECT_EQ(config_descriptor_error(c.d), 0) << c.what;
    EXPECT_TRUE(is_valid_config_descriptor(c.d)) << c.what;
  }
}

TEST(DescriptorWalker, MalformedDescriptorsEndTheWalkWithANegativeResult) {
  struct Case {
    const char* what;
    // Held by value, as the rows build their own edited copies; the fixtures themselves stay
    // unchanged for the other tests.
    Descriptor d;
    int result;
  };
  // The keyboard's endpoint starts at 27 and is 7 bytes long, so a total of 33 cuts it by one
  // byte. With one interface announced, the missing block is reported; with d[4] set to 0 the
  // count check passes and the same cut shows up as a bad total length. In the camera, byte 21 is
  // the endpoint count of the interface at 17: with 255 there, the search for endpoints uses up
  // all the blocks behind it.
  const Case cases[] = {
      {"nothing", {}, kDescrNone},
      {"shorter than a configuration descriptor", {0x09, 0x02, 0x09, 0x00}, kDescrNone},
      {"wTotalLength 9", edited(kHidKeyboard, [](Descriptor& d) { setTotal(d, 9); }), kDescrBadHeader},
      {"bLength 10", edited(kHidKeyboard, [](Descriptor& d) { d[0] = 10; }), kDescrBadHeader},
      {"type 4", edited(kHidKeyboard, [](Descriptor& d) { d[1] = 4; }), kDescrBadHeader},
      {"more interfaces announced than present", edited(kHidKeyboard, [](Descriptor& d) { d[4] = 2; }),
       kDescrTooFewInterfaces},
      {"zero-length class descriptor", edited(kHidKeyboard, [](Descriptor& d) { d[18] = 0; }), kDescrZeroLength},
      {"zero-length descriptor between endpoints",
       edited(kSuperSpeedStorage, [](Descriptor& d) { d[25] = 0; }), kDescrZeroLength},
      {"zero-length descriptor after the blocks",
       edited(kSuperSpeedStorage, [](Descriptor& d) { d[38] = 0; }), kDescrZeroLength},
      // A block cut short is not counted, so the count check speaks first.
      {"endpoint runs past wTotalLength",
       edited(kHidKeyboard, [](Descriptor& d) { setTotal(d, 33); }), kDescrTooFewInterfaces},
      {"class descriptor runs past wTotalLength",
       edited(kHidKeyboard, [](Descriptor& d) { setTotal(d, 20); }), kDescrTooFewInterfaces},
      {"interface block without all its endpoints",
       edited(kMassStorage, [](Descriptor& d) { d[13] = 3; }), kDescrTooFewInterfaces},
      {"endpoint runs past wTotalLength after the announced interfaces",
       edited(kHidKeyboard, [](Descriptor& d) { d[4] = 0; setTotal(d, 33); }), kDescrBadTotalLength},
      {"companion cut by wTotalLength",
       edited(kSuperSpeedStorage, [](Descriptor& d) { setTotal(d, 42); }), kDescrBadTotalLength},
      {"wTotalLength past the bytes held",
       edited(kHidKeyboard, [](Descriptor& d) { setTotal(d, 40); }), kDescrPastBuffer},
      {"descriptor truncated in transit", Descriptor(kCamera.begin(), kCamera.end() - 1), kDescrPastBuffer},
      {"an interface claiming 255 endpoints amid other descriptors",
       edited(kCamera, [](Descriptor& d) { d[21] = 255; }), kDescrTooFewInterfaces},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_config_interfaces(c.d), c.result) << c.what;
    EXPECT_EQ(config_descriptor_error(c.d), c.result) << c.what;
    EXPECT_FALSE(is_valid_config_descriptor(c.d)) << c.what;
    // Several rows still hold an intact interface 0 in front of the damage, such as the SuperSpeed
    // one with byte 38 zeroed. The lookup must refuse these as well, which it does only because it
    // validates everything before it searches.
    EXPECT_EQ(find_interface_descriptor(c.d, 0, 0), std::nullopt) << c.what;
  }
}

TEST(DescriptorWalker, BytesAfterWTotalLengthAreNotRead) {
  Descriptor d = kMassStorage;
  d.insert(d.end(), {0x00, 0x00, 0x00});  // trailing junk beyond wTotalLength
  // Reading on into the junk would meet a length of 0 and return kDescrZeroLength instead of 1.
  EXPECT_EQ(count_config_interfaces(d), 1);
}

TEST(DescriptorWalker, FindsAlternateSettings) {
  EXPECT_EQ(find_interface_descriptor(kCamera, 0, 0), std::optional<size_t>(17));
  // Interface 1 occurs twice, at 78 and at 142, and only the alternate setting tells the two
  // apart.
  EXPECT_EQ(find_interface_descriptor(kCamera, 1, 0), std::optional<size_t>(78));
  EXPECT_EQ(find_interface_descriptor(kCamera, 1, 1), std::optional<size_t>(142));
  EXPECT_EQ(find_interface_descriptor(kCamera, 1, 2), std::nullopt);
  EXPECT_EQ(find_interface_descriptor(kCamera, 2, 0), std::nullopt);
  EXPECT_EQ(find_interface_descriptor(kSuperSpeedStorage, 0, 0), std::optional<size_t>(9));
}

TEST(DescriptorHelpers, DescriptorTests) {
  Bytes keyboard = kHidKeyboard;
  Bytes iface = keyboard.subspan(9);
  EXPECT_TRUE(is_interface_descriptor(iface));
  // The configuration descriptor is also 9 bytes long, so it is the type byte that has to reject
  // it.
  EXPECT_FALSE(is_interface_descriptor(keyboard));
  EXPECT_FALSE(is_interface_descriptor(iface.first(5)));  // cut short
  EXPECT_TRUE(is_endpoint_descriptor(keyboard.subspan(27)));
  const uint8_t audioEndpoint[] = {0x09, 0x05, 0x01, 0x09, 0xC0, 0x00, 0x01, 0x00, 0x00};
  EXPECT_TRUE(is_endpoint_descriptor(audioEndpoint));
  const uint8_t odd[] = {0x08, 0x05, 0x01, 0x09, 0xC0, 0x00, 0x01, 0x00};
  // The type is right and all 8 bytes are there, but an endpoint descriptor is accepted only with
  // length 7 or 9.
  EXPECT_FALSE(is_endpoint_descriptor(odd));
  // Comparing data pointers shows that the result is a view into the original bytes at 9 + 9 = 18,
  // not a copy.
  EXPECT_EQ(first_after_interface(iface).data(), keyboard.data() + 18);
  EXPECT_TRUE(first_after_interface(keyboard).empty());
  EXPECT_EQ(next_descriptor(keyboard).data(), keyboard.data() + 9);
  const uint8_t zero[] = {0x00, 0x05};
  EXPECT_TRUE(next_descriptor(zero).empty());
  // Announces 7 bytes but holds 3, so there is no next descriptor to step to.
  const uint8_t overlong[] = {0x07, 0x05, 0x81};
  EXPECT_TRUE(next_descriptor(overlong).empty());
}

TEST(DescriptorHelpers, SmallHelpers) {
  EXPECT_EQ(get_endpoint_number(0x83), 3);
  EXPECT_EQ(get_endpoint_direction(0x83), 1);
  EXPECT_EQ(get_endpoint_direction(0x02), 0);
  EXPECT_TRUE(is_endpoint_out(0x02));
  EXPECT_FALSE(is_endpoint_out(0x81));
  EXPECT_EQ(get_transfer_type(0x05), 1);
  const int usbTypes[] = {1, 3, 0, 2};
  for (int t = 0; t < 4; ++t) EXPECT_EQ(driver_to_usb_transfer_type(t), usbTypes[t]);
  EXPECT_EQ(driver_to_usb_transfer_type(4), -1);
  EXPECT_EQ(driver_to_usb_transfer_type(-1), -1);

  // In these packets the top bit of byte 0 is the direction and bytes 6 and 7 are wLength, low
  // byte first. Only the first one is device-to-host with a length other than 0.
  const uint8_t in18[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  const uint8_t in0[8] = {0xC0, 1, 0, 0, 0, 0, 0, 0};
  const uint8_t out8[8] = {0x21, 9, 0, 2, 0, 0, 8, 0};
  EXPECT_FALSE(has_no_in_data(in18));
  EXPECT_TRUE(has_no_in_data(in0));
  EXPECT_TRUE(has_no_in_data(out8));

  EXPECT_EQ(max_packet_size_of(3, 0x0C00), 2048u);
  // The same word as above, but only speed 3 splits off the transaction bits: 0x0C00 is 1024 * 2
  // there and plain 3072 here.
  EXPECT_EQ(max_packet_size_of(2, 0x0C00), 3072u);
  EXPECT_EQ(max_packet_size_of(3, 0x1400), 3072u);
  EXPECT_EQ(max_packet_size_of(3, 512), 512u);
  EXPECT_EQ(max_packet_size_of(5, 1024), 1024u);
}

TEST(DescriptorHelpers, Utf8ToUtf16) {
  EXPECT_EQ(utf8_to_utf16("EHCI Host Controller"), u"EHCI Host Controller");
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and \x9Fe would be one escape.
  EXPECT_EQ(utf8_to_utf16("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), u"Grüße €");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x93\xB7"), std::u16string({0xD83D, 0xDCF7}));
  // Empty text gives the same result as invalid text, so a caller that must tell them apart has to
  // look at the input.
  EXPECT_EQ(utf8_to_utf16(""), u"");
  // In order: two truncated sequences, an overlong slash, the surrogate U+D800, 0x110000 just
  // above the last code point, an impossible lead byte after a good character, and a continuation
  // byte without a lead.
  const char* invalid[] = {"\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF", "\x80"};
  for (const char* text : invalid) EXPECT_EQ(utf8_to_utf16(text), u"") << text;
}

TEST(DescriptorHelpers, NameTables) {
  EXPECT_STREQ(get_usb_type(0x00), "STANDARD");
  EXPECT_STREQ(get_usb_type(0x20), "CLASS");
  EXPECT_STREQ(get_usb_type(0x40), "VENDOR");
  EXPECT_STREQ(get_usb_type(0x60), "RESERVED");
  EXPECT_STREQ(get_usb_type(0x80), "bad get_usb_type() argument");
  const char* recipients[] = {"DEVICE", "INTERFACE", "ENDPOINT", "OTHER", "PORT", "RPIPE"};
  for (int r = 0; r < 6; ++r) EXPECT_STREQ(get_usb_recipient(r), recipients[r]);
  EXPECT_STREQ(get_usb_recipient(6), "bad get_usb_recipient() argument");
  const char* types[] = {"CTRL", "ISOC", "BULK", "INT"};
  for (int t = 0; t < 4; ++t) EXPECT_STREQ(get_transfer_type_str(t), types[t]);
  EXPECT_STREQ(get_transfer_type_str(4), "bad get_transfer_type_str() argument");
}

}  // namespace
}  // namespace nuvo
