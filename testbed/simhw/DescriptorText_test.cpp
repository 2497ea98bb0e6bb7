/*
 * Checks the descriptor listing against bytes encoded from simulated USB devices. One test looks
 * for expected fragments in the listing of an intact device. The other starts from a good
 * configuration and damages it, by cutting it at each inner length and by falsifying one length
 * byte, and expects the damage to be named.
 */
#include "testbed/simhw/DescriptorText.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/HidDongle.h"

namespace nexalis::testbed::simhw {
namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(DescriptorText, ListsWhatTheSimulatedDevicesDescribe) {
  auto dongle = usbsim::HidDongle::Create();
  const usbsim::DescriptorSet& set = dongle->GetDescriptors();
  const std::string text = Joined(DescribeDescriptors(usbsim::EncodeDeviceDescriptor(set.device, set.speed),
                                                      usbsim::EncodeConfiguration(set.device.configurations[0],
                                                                                  set.speed)));
  EXPECT_NE(text.find("id 1209:0001"), std::string::npos) << text;
  EXPECT_NE(text.find("class 03 (HID)"), std::string::npos) << text;
  EXPECT_NE(text.find("HID 1.11"), std::string::npos) << text;
  // The runs of spaces come from the padded columns: the direction fills three characters and the
  // transfer type eleven, each followed by one space.
  EXPECT_NE(text.find("endpoint 81 IN  interrupt   max packet 64"), std::string::npos) << text;
}

// Short, cut or self-contradicting descriptors end the listing with a line
// saying so and never read past the bytes given.
TEST(DescriptorText, MalformedDescriptorsAreNamedNotRead) {
  auto loopback = usbsim::BulkLoopback::Create();
  const usbsim::DescriptorSet& set = loopback->GetDescriptors();
  const std::vector<uint8_t> device = usbsim::EncodeDeviceDescriptor(set.device, set.speed);
  const std::vector<uint8_t> whole = usbsim::EncodeConfiguration(set.device.configurations[0], set.speed);
  // The undamaged input must list cleanly, or the checks below could pass for the wrong reason.
  ASSERT_EQ(Joined(DescribeDescriptors(device, whole)).find("malformed"), std::string::npos);

  // One byte short of the 18 a device descriptor needs.
  EXPECT_NE(Joined(DescribeDescriptors({device.data(), 17}, whole)).find("device descriptor malformed"),
            std::string::npos);
  // Configuration (9), interface (9), two endpoints (7 each): a cut inside
  // any of them is named, a cut between them lists fewer.
  const std::set<size_t> boundaries = {9, 18, 25};
  // Ties the boundaries to the layout, 9 + 9 + 7 + 7; if the device's descriptors change, the test
  // stops here.
  ASSERT_EQ(whole.size(), 32u);
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
    const std::string text = Joined(DescribeDescriptors(device, part));
    // A cut at 18 ends the walk exactly after the interface, so nothing is malformed; at 19 one
    // stray byte remains and is reported.
    EXPECT_EQ(text.find("malformed") == std::string::npos, boundaries.count(cut) == 1) << cut << "\n" << text;
  }
  std::vector<uint8_t> zeroLength = whole;
  zeroLength[9] = 0;  // the interface descriptor's bLength
  EXPECT_NE(Joined(DescribeDescriptors(device, zeroLength)).find("offset 9 malformed"), std::string::npos);
  std::vector<uint8_t> tooLong = whole;
  // The claimed end, 9 + 255 = 264, lies far beyond the 32 bytes given.
  tooLong[9] = 0xFF;
  EXPECT_NE(Joined(DescribeDescriptors(device, tooLong)).find("offset 9 malformed"), std::string::npos);
}

}  // namespace
}  // namespace nexalis::testbed::simhw
