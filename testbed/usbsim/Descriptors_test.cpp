// Enumeration by descriptors: every simulated device at every speed it
// supports, read through a device proxy as a host reads them, and checked
// against the USB rules and against the redirection library's own
// configuration-descriptor walker.
#include <gtest/gtest.h>

#include <string>

#include "testbed/usbsim/SimTestSupport.h"
#include "usb/nuvo/UsbDescriptors.h"

namespace usbsim {
namespace {

using testing::GetDescriptor;
using testing::Kind;
using testing::Plugged;

// One parameter of the suite: a kind of device at one speed it can run at.
struct Case {
  Kind kind;
  Speed speed;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// in failure messages, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) {
  *out << "{kind " << testing::KindName(c.kind) << ", speed " << SpeedName(c.speed) << "}";
}

// Joins kind and speed, as in "<kind>_high". GoogleTest demands unique names, so a pair may be
// listed only once below.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(testing::KindName(info.param.kind)) + "_" + SpeedName(info.param.speed);
}

// Every descriptor of a configuration, in order.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& configuration) {
  std::vector<std::vector<uint8_t>> descriptors;
  size_t offset = 0;
  // A length below 2 leaves no room for the type byte, and 0 would never advance. Every descriptor
  // returned therefore has a readable d[1].
  while (offset + 2 <= configuration.size() && configuration[offset] >= 2) {
    const size_t length = configuration[offset];
    if (offset + length > configuration.size()) break;
    descriptors.emplace_back(configuration.begin() + offset, configuration.begin() + offset + length);
    offset += length;
  }
  // The offset reaches the end only if the lengths add up exactly; both early exits above leave it
  // short and fail here. The failure is not fatal, so the caller still gets the descriptors found
  // so far.
  EXPECT_EQ(offset, configuration.size()) << "descriptors do not tile the configuration";
  return descriptors;
}

// Largest packet the speed allows for the transfer type (USB 2.0 5.5-5.8, USB 3 9.6.6).
uint16_t MaxPacketAllowed(Speed speed, uint8_t type) {
  switch (type) {
    case kEndpointBulk: return speed == Speed::kFull ? 64 : speed == Speed::kHigh ? 512 : 1024;
    case kEndpointInterrupt: return speed == Speed::kLow ? 8 : speed == Speed::kFull ? 64 : 1024;
    case kEndpointIsochronous: return speed == Speed::kFull ? 1023 : 1024;
    // Control endpoints land here. As a packet must also be larger than 0, a configuration that
    // lists one fails the test.
    default: return 0;
  }
}

class DescriptorsTest : public ::testing::TestWithParam<Case> {};

// Reads the descriptors in the order a host does, using lengths from one answer to size the next
// request, then checks each endpoint against the limits of the speed.
TEST_P(DescriptorsTest, DeviceAndConfigurationFollowTheUsbRules) {
  const Case c = GetParam();
  Plugged plugged(testing::MakeDevice(c.kind, c.speed));
  ASSERT_TRUE(plugged.proxy);
  auto& proxy = *plugged.proxy;

  // A host first reads 8 bytes of the device descriptor, then all of it.
  const std::vector<uint8_t> head = GetDescriptor(proxy, kDescDevice, 0, 8);
  ASSERT_EQ(head.size(), 8u);
  const std::vector<uint8_t> device = GetDescriptor(proxy, kDescDevice, 0, 64);
  ASSERT_EQ(device.size(), 18u);
  // A short read has to be a plain prefix of the full descriptor, with bLength still saying 18 and
  // not 8.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), device.begin()));
  EXPECT_EQ(device[0], 18);
  EXPECT_EQ(device[1], kDescDevice);
  EXPECT_EQ(GetLe16(&device[2]), c.speed == Speed::kSuper ? 0x0300 : 0x0200);
  // At SuperSpeed the byte is an exponent, 2^9 = 512; at the other speeds it is the size itself.
  EXPECT_EQ(device[7], c.speed == Speed::kSuper ? 9 : c.speed == Speed::kLow ? 8 : 64);
  EXPECT_EQ(GetLe16(&device[8]), 0x1209);
  EXPECT_EQ(device[17], 1);  // one configuration

  const std::vector<uint8_t> configHead = GetDescriptor(proxy, kDescConfiguration, 0, 9);
  ASSERT_EQ(configHead.size(), 9u);
  // The first nine bytes hold wTotalLength, which sizes the second read. A wrong total shows up as
  // a size mismatch or as descriptors that do not tile in Split.
  const uint16_t total = GetLe16(&configHead[2]);
  const std::vector<uint8_t> configuration = GetDescriptor(proxy, kDescConfiguration, 0, total);
  ASSERT_EQ(configuration.size(), total);
  EXPECT_TRUE(nuvo::is_valid_config_descriptor(configuration));
  EXPECT_EQ(configuration[5], 1);  // bConfigurationValue

  // Counts interface descriptors, one per alternate setting, while the set below counts distinct
  // interface numbers. The audio layout expected in the last test has 5 of the former and 3 of the
  // latter.
  int interfaceBlocks = 0;
  std::set<uint8_t> interfaceNumbers;
  std::vector<std::vector<uint8_t>> descriptors = Split(configuration);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const std::vector<uint8_t>& d = descriptors[i];
    if (d[1] == kDescInterface) {
      ++interfaceBlocks;
      interfaceNumbers.insert(d[2]);
    }
    if (d[1] != kDescEndpoint) continue;
    const uint8_t type = d[3] & 3;
    // Masks off the extra-transaction bits, which would otherwise make a high-bandwidth endpoint
    // look far larger than 1024.
    const uint16_t packet = GetLe16(&d[4]) & 0x7FF;
    EXPECT_GT(packet, 0);
    EXPECT_LE(packet, MaxPacketAllowed(c.speed, type)) << "endpoint 0x" << std::hex << int{d[2]};
    // High speed and SuperSpeed fix the bulk packet size, so an upper limit is not enough. Full
    // speed would also permit smaller sizes, but BulkPacketBytes uses 64.
    if (type == kEndpointBulk) {
      EXPECT_EQ(packet, MaxPacketAllowed(c.speed, type));
    }
    if (type == kEndpointInterrupt || type == kEndpointIsochronous) {
      EXPECT_GE(d[6], 1);
      // These intervals are exponents from 1 to 16. Low- and full-speed interrupt intervals are
      // frame counts up to 255, so they have no upper check.
      if (c.speed == Speed::kHigh || c.speed == Speed::kSuper || type == kEndpointIsochronous) {
        EXPECT_LE(d[6], 16);
      }
    }
    // At SuperSpeed every endpoint has its companion right after it.
    const bool companion = i + 1 < descriptors.size() && descriptors[i + 1][1] == kDescSuperSpeedEndpointCompanion;
    // Checks both directions: a companion must be there at SuperSpeed and must be absent at any
    // other speed.
    EXPECT_EQ(companion, c.speed == Speed::kSuper);
    if (companion) {
      const std::vector<uint8_t>& ss = descriptors[i + 1];
      EXPECT_EQ(ss.size(), 6u);
      if (type == kEndpointIsochronous || type == kEndpointInterrupt) {
        // One service interval has to carry at least one full packet.
        EXPECT_GE(GetLe16(&ss[4]), packet);
      } else {
        EXPECT_EQ(GetLe16(&ss[4]), 0);
      }
    }
  }
  // bNumInterfaces leaves alternate settings out, whereas the walker's count on the next line
  // includes them.
  EXPECT_EQ(configuration[4], interfaceNumbers.size());  // bNumInterfaces
  EXPECT_EQ(nuvo::count_config_interfaces(configuration), interfaceBlocks);

  // Strings: the language list, then UTF-16LE texts.
  const std::vector<uint8_t> languages = GetDescriptor(proxy, kDescString, 0, 255);
  ASSERT_EQ(languages.size(), 4u);
  EXPECT_EQ(GetLe16(&languages[2]), kLangIdEnglishUs);
  const std::vector<uint8_t> manufacturer = GetDescriptor(proxy, kDescString, device[14], 255, kLangIdEnglishUs);
  // Two header bytes plus six UTF-16 units for "usbsim".
  ASSERT_EQ(manufacturer.size(), 2u + 2 * 6);
  EXPECT_EQ(manufacturer[0], manufacturer.size());
  std::string text;
  // Keeps the low byte of each unit, which is enough for ASCII text.
  for (size_t i = 2; i < manufacturer.size(); i += 2) text.push_back(static_cast<char>(manufacturer[i]));
  EXPECT_EQ(text, "usbsim");
  // The low byte of the value is the string index; 40 lies beyond the strings the devices define
  // and must be refused with a stall.
  EXPECT_EQ(testing::Control(proxy, 0x80, kReqGetDescriptor, kDescString << 8 | 40, kLangIdEnglishUs, 255).status,
            io::kUsbHostPipeStalled);
}

// Sends the three requests before looking at any result. At SuperSpeed the first two stall and the
// BOS read must still succeed, so a stalled control request may not block the next one.
TEST_P(DescriptorsTest, OtherSpeedAndCapabilityDescriptorsMatchTheSpeed) {
  const Case c = GetParam();
  Plugged plugged(testing::MakeDevice(c.kind, c.speed));
  auto& proxy = *plugged.proxy;
  const auto qualifier = testing::Control(proxy, 0x80, kReqGetDescriptor, kDescDeviceQualifier << 8, 0, 10);
  // The 512 bytes must hold the whole other-speed configuration, because its wTotalLength is
  // compared with the number of bytes returned.
  const auto otherSpeed = testing::Control(proxy, 0x80, kReqGetDescriptor, kDescOtherSpeedConfiguration << 8, 0, 512);
  const auto bos = testing::Control(proxy, 0x80, kReqGetDescriptor, kDescBos << 8, 0, 255);
  if (c.speed == Speed::kHigh) {
    // A high-speed device describes itself at full speed too.
    ASSERT_EQ(qualifier.status, io::kSuccess);
    ASSERT_EQ(qualifier.data.size(), 10u);
    EXPECT_EQ(qualifier.data[1], kDescDeviceQualifier);
    EXPECT_EQ(qualifier.data[7], 64);
    EXPECT_EQ(qualifier.data[8], 1);
    ASSERT_EQ(otherSpeed.status, io::kSuccess);
    EXPECT_EQ(otherSpeed.data[1], kDescOtherSpeedConfiguration);
    EXPECT_EQ(GetLe16(&otherSpeed.data[2]), otherSpeed.data.size());
    for (const auto& d : Split(otherSpeed.data)) {
      if (d[1] != kDescEndpoint) continue;
      // Measured against full speed and not the speed of the case: a bulk endpoint of 512 here
      // would mean the high-speed description had leaked in.
      EXPECT_LE(GetLe16(&d[4]) & 0x7FF, MaxPacketAllowed(Speed::kFull, d[3] & 3));
    }
  } else {
    // Full- and low-speed-only devices, and SuperSpeed devices at SuperSpeed,
    // answer a request error.
    EXPECT_EQ(qualifier.status, io::kUsbHostPipeStalled);
    EXPECT_EQ(otherSpeed.status, io::kUsbHostPipeStalled);
  }
  if (c.speed == Speed::kSuper) {
    ASSERT_EQ(bos.status, io::kSuccess);
    ASSERT_EQ(bos.data.size(), 22u);
    EXPECT_EQ(bos.data[1], kDescBos);
    EXPECT_EQ(GetLe16(&bos.data[2]), 22);
    EXPECT_EQ(bos.data[4], 2);  // two capabilities
    // The capabilities start at offset 5, after the header, and at 12, after the 7-byte first one;
    // byte 2 of each is its capability type.
    EXPECT_EQ(bos.data[5 + 2], 0x02);  // USB 2.0 extension
    EXPECT_EQ(bos.data[12 + 2], 0x03);  // SuperSpeed USB
    EXPECT_EQ(GetLe16(&bos.data[12 + 4]), 0x000E);
  } else {
    EXPECT_EQ(bos.status, io::kUsbHostPipeStalled);
  }
}

// Low speed appears for kHid alone. USB gives low speed neither bulk nor isochronous endpoints,
// and MaxPacketAllowed has no low-speed limit for them.
INSTANTIATE_TEST_SUITE_P(Devices, DescriptorsTest,
                         ::testing::Values(Case{Kind::kHid, Speed::kLow}, Case{Kind::kHid, Speed::kFull},
                                           Case{Kind::kHid, Speed::kHigh}, Case{Kind::kHid, Speed::kSuper},
                                           Case{Kind::kLoopback, Speed::kFull}, Case{Kind::kLoopback, Speed::kHigh},
                                           Case{Kind::kLoopback, Speed::kSuper}, Case{Kind::kStorage, Speed::kFull},
                                           Case{Kind::kStorage, Speed::kHigh}, Case{Kind::kStorage, Speed::kSuper},
                                           Case{Kind::kAudio, Speed::kFull}, Case{Kind::kAudio, Speed::kHigh},
                                           Case{Kind::kAudio, Speed::kSuper}),
                         CaseName);

// The text has five characters of one unit each and one that needs a surrogate pair, so 7 units.
// Unit n sits at byte 2 + 2n, which puts the "ü" at 6 and the pair at 12 and 14.
TEST(DescriptorsEncoding, StringsAreUtf16AndCutToTheLongestDescriptor) {
  const Bytes accented = EncodeStringDescriptor("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x94\x8C");  // "Grüß 🔌"
  ASSERT_EQ(accented.size(), 2u + 2 * 7);
  EXPECT_EQ(GetLe16(&accented[6]), 0x00FC);
  EXPECT_EQ(GetLe16(&accented[12]), 0xD83D);  // surrogate pair
  EXPECT_EQ(GetLe16(&accented[14]), 0xDD0C);
  // 300 characters are cut to 126 units: 2 + 2 x 126 = 254.
  const Bytes longest = EncodeStringDescriptor(std::string(300, 'x'));
  EXPECT_EQ(longest.size(), 254u);
  EXPECT_EQ(longest[0], 254);
}

TEST(DescriptorsEncoding, HidInterfaceCarriesItsReportDescriptorLength) {
  Plugged plugged(HidDongle::Create());
  auto& proxy = *plugged.proxy;
  // Requests addressed to an interface, as those with 0x81 below are, have a defined answer only
  // once the device is configured.
  ASSERT_EQ(plugged.proxy->SetConfiguration(1), io::kSuccess);
  const auto hid = testing::Control(proxy, 0x81, kReqGetDescriptor, kDescHid << 8, 0, 9);
  ASSERT_EQ(hid.status, io::kSuccess);
  ASSERT_EQ(hid.data.size(), 9u);
  EXPECT_EQ(hid.data[1], kDescHid);
  // Bytes 7 and 8 of the HID descriptor give the report descriptor's length, which sizes the next
  // read; a length that is too small would cut the data and fail the comparison.
  const uint16_t reportLength = GetLe16(&hid.data[7]);
  const auto report = testing::Control(proxy, 0x81, kReqGetDescriptor, kDescHidReport << 8, 0, reportLength);
  ASSERT_EQ(report.status, io::kSuccess);
  EXPECT_EQ(report.data, HidDongle::ReportDescriptor(64));
  EXPECT_EQ(report.data.front(), 0x06);  // Usage Page
  EXPECT_EQ(report.data.back(), 0xC0);   // End Collection
}

// An isochronous interface needs a default setting that claims no bandwidth, so alternate 0 of
// interfaces 1 and 2 is empty and alternate 1 holds the single endpoint.
TEST(DescriptorsEncoding, AudioStreamingAlternateZeroHasNoEndpoints) {
  Plugged plugged(AudioDevice::Create());
  // The request must be large enough for the whole configuration, or Split reports descriptors
  // that do not tile.
  const auto configuration = GetDescriptor(*plugged.proxy, kDescConfiguration, 0, 1024);
  ASSERT_FALSE(configuration.empty());
  // Interface descriptors: (number, alternate, endpoints).
  std::vector<std::tuple<int, int, int>> interfaces;
  for (const auto& d : Split(configuration)) {
    if (d[1] == kDescInterface) interfaces.emplace_back(d[2], d[3], d[4]);
  }
  const std::vector<std::tuple<int, int, int>> expected{{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {2, 0, 0}, {2, 1, 1}};
  EXPECT_EQ(interfaces, expected);
  // The library's walker must also find a setting other than the default, here alternate 1 of
  // interface 2.
  EXPECT_TRUE(nuvo::find_interface_descriptor(configuration, 2, 1).has_value());
}

}  // namespace
}  // namespace usbsim
