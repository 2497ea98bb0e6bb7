// The HID dongle through the proxies: interrupt IN reports, HID class
// requests and the vendor requests of its challenge/response protocol.
#include <gtest/gtest.h>

#include "testbed/usbsim/SimTestSupport.h"

namespace usbsim {
namespace {

using testing::Catch;
using testing::Control;
using testing::Plugged;

// Drives a simulated HID dongle from both ends: reports are queued and state is inspected on the
// device object, while reads and control requests go through the host-side proxies. The
// parameterised tests run once per bus speed, each with a freshly plugged dongle whose report size
// follows the speed; the last test uses default options and a queue of two. Payloads are ramps in
// which byte i is seed + i modulo 256, so neighbouring seeds differ in their bytes and a lost or
// reordered report shows up in a comparison.
std::vector<uint8_t> Report(uint8_t seed, size_t size = 64) {
  std::vector<uint8_t> report(size);
  for (size_t i = 0; i < size; ++i) report[i] = static_cast<uint8_t>(seed + i);
  return report;
}

class HidDongleTest : public ::testing::TestWithParam<Speed> {
 protected:
  // MakeDongle can call GetParam here because googletest sets the parameter before it constructs
  // the fixture.
  HidDongleTest() : plugged_(MakeDongle()) {}
  static Device::Ptr MakeDongle() {
    HidDongle::Options options;
    options.speed = GetParam();
    // Low speed limits interrupt packets to 8 bytes, so the default of 64 applies only to the
    // other speeds.
    if (options.speed == Speed::kLow) options.reportBytes = 8;
    return HidDongle::Create(options);
  }
  // The unchecked downcast holds because plugged_ was built from MakeDongle, which returns a
  // HidDongle; a fixture that plugs in another device type must not use it.
  HidDongle& Dongle() { return static_cast<HidDongle&>(*plugged_.device); }
  size_t ReportBytes() { return Dongle().GetOptions().reportBytes; }

  Plugged plugged_;
};

TEST_P(HidDongleTest, InterruptInDeliversReportsInOrder) {
  auto interface = plugged_.Configure();
  ASSERT_TRUE(interface);
  const size_t size = ReportBytes();
  // A read waits for the next report.
  std::vector<uint8_t> first(size);
  Catch waiting;
  // The read is posted before any report exists, so Ready() must stay false until SendReport
  // supplies the data. The buffer belongs to the pending read and has to outlive Wait().
  ASSERT_EQ(interface->ReadAsync(0, reinterpret_cast<char*>(first.data()), static_cast<uint32_t>(size), waiting.Callback()), io::kSuccess);
  EXPECT_FALSE(waiting.Ready());
  ASSERT_TRUE(Dongle().SendReport(Report(1, size)));
  const testing::Done done = waiting.Wait();
  EXPECT_EQ(done.status, io::kSuccess);
  EXPECT_EQ(done.bytes, size);
  EXPECT_EQ(first, Report(1, size));

  // All ten reports are queued before the first read. That stays below the default limit of 64, so
  // none may be dropped, and the seeds then have to come back in the order 2 to 11.
  for (uint8_t seed = 2; seed < 12; ++seed) ASSERT_TRUE(Dongle().SendReport(Report(seed, size)));
  for (uint8_t seed = 2; seed < 12; ++seed) {
    std::vector<uint8_t> report(size);
    EXPECT_EQ(testing::Read(*interface, 0, report).bytes, size);
    EXPECT_EQ(report, Report(seed, size));
  }
  // A buffer smaller than the report is babble.
  ASSERT_TRUE(Dongle().SendReport(Report(20, size)));
  // Half a report is 32 bytes, or 4 at low speed.
  std::vector<uint8_t> small(size / 2);
  EXPECT_EQ(testing::Read(*interface, 0, small).status, io::kOverrun);
}

TEST_P(HidDongleTest, ChallengeResponseAndMemoryThroughVendorRequests) {
  auto& proxy = *plugged_.proxy;
  const auto version = Control(proxy, 0xC0, HidDongle::kReqGetVersion, 0, 0, 4);
  ASSERT_EQ(version.status, io::kSuccess);
  EXPECT_EQ(GetLe32(version.data.data()), HidDongle::kFirmwareVersion);
  // No challenge yet: the device refuses.
  EXPECT_EQ(Control(proxy, 0xC0, HidDongle::kReqGetResponse, 0, 0, 16).status, io::kUsbHostPipeStalled);
  const std::vector<uint8_t> challenge = Report(0x5A, 32);
  EXPECT_EQ(Control(proxy, 0x40, HidDongle::kReqSetChallenge, 0, 0, 32, challenge).status, io::kSuccess);
  // The request allows 64 bytes but the challenge had 32, so this also checks that a short reply
  // ends the transfer successfully with only the bytes the device sent.
  const auto response = Control(proxy, 0xC0, HidDongle::kReqGetResponse, 0, 0, 64);
  ASSERT_EQ(response.status, io::kSuccess);
  EXPECT_EQ(response.data, HidDongle::Respond(challenge));
  // Rules out a device that merely echoes the challenge.
  EXPECT_NE(response.data, challenge);

  const std::vector<uint8_t> written{9, 8, 7, 6};
  // Bytes 250 to 253 lie inside the 256-byte memory. The read from 253 below would need byte 256,
  // one past the end, and must stall as a whole instead of returning the three bytes that exist.
  EXPECT_EQ(Control(proxy, 0x40, HidDongle::kReqWriteMemory, 250, 0, 4, written).status, io::kSuccess);
  EXPECT_EQ(Control(proxy, 0xC0, HidDongle::kReqReadMemory, 250, 0, 4).data, written);
  EXPECT_EQ(Control(proxy, 0xC0, HidDongle::kReqReadMemory, 253, 0, 4).status, io::kUsbHostPipeStalled);
  // One byte more than kMaxChallengeBytes.
  EXPECT_EQ(Control(proxy, 0x40, HidDongle::kReqSetChallenge, 0, 0, 65, Report(0, 65)).status,
            io::kUsbHostPipeStalled);
  // Offset 251 holds the second byte written from 250, seen here from the device side.
  EXPECT_EQ(Dongle().GetMemory()[251], 8);
}

TEST_P(HidDongleTest, HidClassRequests) {
  auto interface = plugged_.Configure();
  auto& proxy = *plugged_.proxy;
  const size_t size = ReportBytes();
  const uint16_t length = static_cast<uint16_t>(size);
  // An output report is answered with an input report holding its response.
  const std::vector<uint8_t> output = Report(0x30, size);
  // The report type goes in the high byte of wValue and the report ID in the low byte, so an
  // output report without an ID is 0x0200.
  EXPECT_EQ(Control(proxy, 0x21, HidDongle::kHidSetReport, HidDongle::kReportOutput << 8, 0, length, output).status,
            io::kSuccess);
  std::vector<uint8_t> input(size);
  EXPECT_EQ(testing::Read(*interface, 0, input).bytes, size);
  EXPECT_EQ(input, HidDongle::Respond(output));
  EXPECT_EQ(Dongle().TakeOutputReports(), std::vector<std::vector<uint8_t>>{output});
  // The interrupt read above has already taken this report off the queue; GET_REPORT must still
  // return the latest input report.
  EXPECT_EQ(Control(proxy, 0xA1, HidDongle::kHidGetReport, HidDongle::kReportInput << 8, 0, length).data, input);

  const std::vector<uint8_t> feature = Report(0x70, size);
  EXPECT_EQ(Control(proxy, 0x21, HidDongle::kHidSetReport, HidDongle::kReportFeature << 8, 0, length, feature).status,
            io::kSuccess);
  EXPECT_EQ(Control(proxy, 0xA1, HidDongle::kHidGetReport, HidDongle::kReportFeature << 8, 0, length).data, feature);

  // The high byte of wValue is the idle rate and the low byte the report ID, so 0x2500 sets rate
  // 0x25 for ID 0.
  EXPECT_EQ(Control(proxy, 0x21, HidDongle::kHidSetIdle, 0x2500, 0, 0).status, io::kSuccess);
  EXPECT_EQ(Control(proxy, 0xA1, HidDongle::kHidGetIdle, 0, 0, 1).data, std::vector<uint8_t>{0x25});
  EXPECT_EQ(Dongle().GetIdleRate(), 0x25);
  // No boot protocol: GET_PROTOCOL is refused; so is a report id the device lacks.
  EXPECT_EQ(Control(proxy, 0xA1, 0x03, 0, 0, 1).status, io::kUsbHostPipeStalled);
  // The shift binds tighter than the bitwise or, giving 0x0101: input report, ID 1.
  EXPECT_EQ(Control(proxy, 0xA1, HidDongle::kHidGetReport, HidDongle::kReportInput << 8 | 1, 0, length).status,
            io::kUsbHostPipeStalled);
}

// The lambda turns the speed into the suffix of the test name, which googletest requires to be
// unique within the suite.
INSTANTIATE_TEST_SUITE_P(Speeds, HidDongleTest, ::testing::Values(Speed::kLow, Speed::kFull, Speed::kHigh, Speed::kSuper),
                         [](const ::testing::TestParamInfo<Speed>& info) { return std::string(SpeedName(info.param)); });

TEST(HidDongleQueue, ReportsBeyondTheQueueAreDroppedAndAttachStartsEmpty) {
  HidDongle::Options options;
  options.maxQueuedReports = 2;
  auto dongle = HidDongle::Create(options);
  // Queued before the dongle is on a bus, only so that plugging in has something to discard.
  EXPECT_TRUE(dongle->SendReport(Report(9)));
  Plugged plugged(dongle);  // plugging in is a power-on: nothing is queued
  EXPECT_EQ(dongle->QueuedReports(), 0u);
  auto interface = plugged.Configure();
  EXPECT_TRUE(dongle->SendReport(Report(1)));
  EXPECT_TRUE(dongle->SendReport(Report(2)));
  // With two reports waiting, the newest one is refused; the reads below confirm that reports 1
  // and 2 were kept.
  EXPECT_FALSE(dongle->SendReport(Report(3)));
  EXPECT_EQ(dongle->QueuedReports(), 2u);
  std::vector<uint8_t> report(64);
  EXPECT_EQ(testing::Read(*interface, 0, report).bytes, 64u);
  EXPECT_EQ(report, Report(1));
  EXPECT_EQ(testing::Read(*interface, 0, report).bytes, 64u);
  EXPECT_EQ(report, Report(2));
  // Short reports are padded to the report size.
  EXPECT_TRUE(dongle->SendReport(std::vector<uint8_t>{0xEE}));
  EXPECT_EQ(testing::Read(*interface, 0, report).bytes, 64u);
  EXPECT_EQ(report[0], 0xEE);
  // The buffer still held Report(2), whose byte 1 is 3, so a zero here proves that the padding was
  // really transferred.
  EXPECT_EQ(report[1], 0);
}

}  // namespace
}  // namespace usbsim
