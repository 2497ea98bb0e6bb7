// The bulk-only mass-storage device through the proxies: the stalling Get
// Max LUN, the SCSI commands on its RAM disk, and the transport's error
// cases (short data, phase errors, an invalid command block and the reset
// recovery it needs).
#include <gtest/gtest.h>

#include <random>

#include "testbed/usbsim/SimTestSupport.h"

namespace usbsim {
namespace {

using testing::BotHost;
using testing::Control;
using testing::Plugged;

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

std::vector<uint8_t> Cdb6(uint8_t opcode, uint8_t allocation = 0) {
  std::vector<uint8_t> cb(6, 0);
  cb[0] = opcode;
  cb[4] = allocation;
  return cb;
}

std::vector<uint8_t> ModeSense6(uint8_t page, uint8_t allocation) {
  std::vector<uint8_t> cb = Cdb6(MassStorage::kModeSense6, allocation);
  cb[2] = page;
  return cb;
}

struct Sense {
  uint8_t key = 0xFF;
  uint8_t asc = 0xFF;
};

Sense RequestSense(BotHost& host) {
  const BotHost::Result result = host.Run(Cdb6(MassStorage::kRequestSense, 18), 18, true);
  Sense sense;
  if (result.data.size() == 18) {
    sense.key = result.data[2] & 0x0F;
    sense.asc = result.data[12];
  }
  return sense;
}

struct Case {
  Speed speed;
  ProxyForm form;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << "{speed ";
  PrintTo(c.speed, out);
  *out << ", form ";
  PrintTo(c.form, out);
  *out << "}";
}

class MassStorageTest : public ::testing::TestWithParam<Case> {
 protected:
  MassStorageTest() : plugged_(MakeStorage(), Options()) {}
  static Device::Ptr MakeStorage() {
    MassStorage::Options options;
    options.speed = GetParam().speed;
    return MassStorage::Create(options);
  }
  static ProxyOptions Options() {
    ProxyOptions options;
    options.form = GetParam().form;
    return options;
  }
  IOReturn Stalled() const {
    return GetParam().form == ProxyForm::kIOKit ? io::kUsbPipeStalled : io::kUsbHostPipeStalled;
  }
  MassStorage& Storage() { return static_cast<MassStorage&>(*plugged_.device); }

  Plugged plugged_;
};

TEST_P(MassStorageTest, GetMaxLunStallsAndTheDeviceWorksOnceCleared) {
  auto interface = plugged_.Configure();
  ASSERT_TRUE(interface);
  auto& proxy = *plugged_.proxy;
  EXPECT_EQ(Control(proxy, 0xA1, MassStorage::kReqGetMaxLun, 0, 0, 1).status, Stalled());
  // The host clears the default pipe's halt, as hosts do after this stall.
  EXPECT_EQ(Control(proxy, 0x02, kReqClearFeature, kFeatureEndpointHalt, 0, 0).status, io::kSuccess);
  BotHost host(interface);
  const BotHost::Result inquiry = host.Run({MassStorage::kInquiry, 0, 0, 0, 36, 0}, 36, true);
  ASSERT_TRUE(inquiry.haveStatus);
  EXPECT_EQ(inquiry.status, MassStorage::kCswPassed);
  EXPECT_EQ(inquiry.tag, 1u);
  EXPECT_EQ(inquiry.residue, 0u);
  ASSERT_EQ(inquiry.data.size(), 36u);
  EXPECT_EQ(inquiry.data[0], 0x00);  // direct access
  EXPECT_EQ(inquiry.data[1], 0x80);  // removable
  EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 16), "usbsim  ");
  EXPECT_EQ(std::string(inquiry.data.begin() + 16, inquiry.data.begin() + 32), "RAM disk        ");
  EXPECT_EQ(host.Run(Cdb6(MassStorage::kTestUnitReady), 0, false).status, MassStorage::kCswPassed);
  const BotHost::Result capacity = host.Run({MassStorage::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
  ASSERT_EQ(capacity.data.size(), 8u);
  EXPECT_EQ(GetBe32(capacity.data.data()), Storage().GetBlocks() - 1);
  EXPECT_EQ(GetBe32(capacity.data.data() + 4), 512u);
}

TEST_P(MassStorageTest, BlocksWrittenAreReadBack) {
  BotHost host(plugged_.Configure());
  uint32_t seed = 1;
  for (const auto& [lba, count] : std::vector<std::pair<uint32_t, uint16_t>>{{0, 1}, {100, 8}, {2000, 48}, {2047, 1}}) {
    const std::vector<uint8_t> data = Pattern(size_t{count} * 512, seed++);
    const BotHost::Result written = host.Run(BotHost::Write10(lba, count), count * 512u, false, data);
    EXPECT_EQ(written.dataStatus, io::kSuccess);
    ASSERT_TRUE(written.haveStatus);
    EXPECT_EQ(written.status, MassStorage::kCswPassed) << lba;
    EXPECT_EQ(written.residue, 0u);
    EXPECT_EQ(Storage().ReadBlocks(lba, count), data);
    const BotHost::Result read = host.Run(BotHost::Read10(lba, count), count * 512u, true);
    EXPECT_EQ(read.status, MassStorage::kCswPassed);
    EXPECT_EQ(read.data, data) << lba;
  }
  EXPECT_EQ(Storage().CommandsExecuted(), 8u);
}

TEST_P(MassStorageTest, FailedCommandsReportTheirSense) {
  BotHost host(plugged_.Configure());
  // Past the end: failed, no data (a zero-length packet ends the data stage).
  const BotHost::Result past = host.Run(BotHost::Read10(2047, 2), 1024, true);
  EXPECT_EQ(past.dataStatus, io::kSuccess);
  EXPECT_TRUE(past.data.empty());
  EXPECT_EQ(past.status, MassStorage::kCswFailed);
  EXPECT_EQ(past.residue, 1024u);
  Sense sense = RequestSense(host);
  EXPECT_EQ(sense.key, MassStorage::kSenseIllegalRequest);
  EXPECT_EQ(sense.asc, MassStorage::kAscLbaOutOfRange);
  // Sense is cleared once read.
  sense = RequestSense(host);
  EXPECT_EQ(sense.key, 0);

  EXPECT_EQ(host.Run({0xC7, 0, 0, 0, 0, 0}, 0, false).status, MassStorage::kCswFailed);  // unknown opcode
  EXPECT_EQ(RequestSense(host).asc, MassStorage::kAscInvalidOpcode);

  Storage().SetWriteProtected(true);
  const BotHost::Result denied = host.Run(BotHost::Write10(0, 1), 512, false, Pattern(512, 9));
  EXPECT_EQ(denied.status, MassStorage::kCswFailed);
  EXPECT_EQ(denied.residue, 512u);  // the data was taken and dropped
  EXPECT_EQ(RequestSense(host).key, MassStorage::kSenseDataProtect);
  const BotHost::Result mode = host.Run(ModeSense6(0x3F, 192), 192, true);
  ASSERT_GE(mode.data.size(), 4u);
  EXPECT_EQ(mode.data[2] & 0x80, 0x80);  // write protected

  Storage().SetMediumPresent(false);
  EXPECT_EQ(host.Run(Cdb6(MassStorage::kTestUnitReady), 0, false).status, MassStorage::kCswFailed);
  sense = RequestSense(host);
  EXPECT_EQ(sense.key, MassStorage::kSenseNotReady);
  EXPECT_EQ(sense.asc, MassStorage::kAscMediumNotPresent);
}

TEST_P(MassStorageTest, ShortDataEndsWithAShortPacketAndItsResidue) {
  BotHost host(plugged_.Configure());
  // MODE SENSE(6) of all pages: 4-byte header and the 20-byte caching page.
  const BotHost::Result mode = host.Run(ModeSense6(0x3F, 192), 192, true);
  EXPECT_EQ(mode.dataStatus, io::kSuccess);
  ASSERT_EQ(mode.data.size(), 24u);
  EXPECT_EQ(mode.data[0], 23);
  EXPECT_EQ(mode.data[4], 0x08);
  EXPECT_EQ(mode.status, MassStorage::kCswPassed);
  EXPECT_EQ(mode.residue, 192u - 24);
  EXPECT_EQ(mode.statusStalls, 0);
  // The allocation length cuts the data.
  const BotHost::Result header = host.Run(ModeSense6(0x3F, 4), 4, true);
  EXPECT_EQ(header.data.size(), 4u);
  EXPECT_EQ(header.residue, 0u);
  // A vital product data page: the unit serial number.
  const BotHost::Result serial = host.Run({MassStorage::kInquiry, 1, 0x80, 0, 64, 0}, 64, true);
  ASSERT_EQ(serial.data.size(), 4u + 12);
  EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "0123456789AB");
}

TEST_P(MassStorageTest, PhaseErrorsStallTheDataStage) {
  BotHost host(plugged_.Configure());
  // The host reads where the device wants to receive (WRITE with an IN flag).
  const BotHost::Result wrongWay = host.Run(BotHost::Write10(0, 1), 512, true);
  EXPECT_EQ(wrongWay.dataStatus, Stalled());
  ASSERT_TRUE(wrongWay.haveStatus);
  EXPECT_EQ(wrongWay.status, MassStorage::kCswPhaseError);
  // The host sends where the device wants to send.
  const BotHost::Result wrongWayOut = host.Run(BotHost::Read10(0, 1), 512, false, Pattern(512, 3));
  EXPECT_EQ(wrongWayOut.dataStatus, Stalled());
  EXPECT_EQ(wrongWayOut.status, MassStorage::kCswPhaseError);
  // The host expects no data for a command that has some.
  EXPECT_EQ(host.Run(BotHost::Read10(0, 1), 0, true).status, MassStorage::kCswPhaseError);
  // Too little room for the data: what fits, and a phase error.
  const BotHost::Result tooSmall = host.Run(BotHost::Read10(0, 2), 512, true);
  EXPECT_EQ(tooSmall.data.size(), 512u);
  EXPECT_EQ(tooSmall.status, MassStorage::kCswPhaseError);
  // Still in step afterwards.
  EXPECT_EQ(host.Run(Cdb6(MassStorage::kTestUnitReady), 0, false).status, MassStorage::kCswPassed);
}

TEST_P(MassStorageTest, AnInvalidCommandBlockNeedsTheResetRecovery) {
  auto interface = plugged_.Configure();
  BotHost host(interface);
  // 30 bytes: not a command block.
  std::vector<uint8_t> bad = BotHost::CommandBlock(77, 0, false, Cdb6(MassStorage::kTestUnitReady));
  bad.pop_back();
  EXPECT_EQ(testing::Write(*interface, BotHost::kOutPipe, bad).status, io::kSuccess);
  std::vector<uint8_t> csw(13);
  EXPECT_EQ(testing::Read(*interface, BotHost::kInPipe, csw).status, Stalled());
  // Clearing the halts is not enough: the device keeps stalling.
  EXPECT_EQ(interface->ClearPipeStall(BotHost::kInPipe, true), io::kSuccess);
  EXPECT_EQ(interface->ClearPipeStall(BotHost::kOutPipe, true), io::kSuccess);
  EXPECT_TRUE(plugged_.device->IsHalted(MassStorage::kBulkIn));
  EXPECT_TRUE(plugged_.device->IsHalted(MassStorage::kBulkOut));
  EXPECT_EQ(testing::Write(*interface, BotHost::kOutPipe,
                           BotHost::CommandBlock(78, 0, false, Cdb6(MassStorage::kTestUnitReady)))
                .status,
            Stalled());
  // Reset recovery: the class reset, then both halts cleared.
  EXPECT_EQ(Control(*plugged_.proxy, 0x21, MassStorage::kReqReset, 0, 0, 0).status, io::kSuccess);
  EXPECT_EQ(interface->ClearPipeStall(BotHost::kInPipe, true), io::kSuccess);
  EXPECT_EQ(interface->ClearPipeStall(BotHost::kOutPipe, true), io::kSuccess);
  const BotHost::Result after = host.Run(Cdb6(MassStorage::kTestUnitReady), 0, false);
  ASSERT_TRUE(after.haveStatus);
  EXPECT_EQ(after.status, MassStorage::kCswPassed);
}

TEST_P(MassStorageTest, AReadAheadTransferTakesDataAndStatusTogether) {
  auto interface = plugged_.Configure();
  const std::vector<uint8_t> block = Pattern(512, 4);
  Storage().WriteBlocks(3, block);
  const uint32_t packet = BulkPacketBytes(GetParam().speed);
  std::vector<uint8_t> big(65536);
  // A host reading ahead with a large buffer gets the block and, when the
  // block ends on a packet boundary, the status block right after it: only
  // a short packet ends an IN transfer.
  uint32_t tag = 10;
  for (const uint32_t asked : {512u, 500u}) {
    ASSERT_EQ(testing::Write(*interface, BotHost::kOutPipe, BotHost::CommandBlock(++tag, asked, true, BotHost::Read10(3, 1)))
                  .status,
              io::kSuccess);
    // 500 bytes asked: the block does not fit, the data is cut (a phase error).
    const uint32_t data = std::min(asked, 512u);
    const testing::Done read = testing::Read(*interface, BotHost::kInPipe, big);
    EXPECT_EQ(read.status, io::kSuccess);
    EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + data),
              std::vector<uint8_t>(block.begin(), block.begin() + data));
    std::vector<uint8_t> csw;
    if (data % packet == 0) {
      ASSERT_EQ(read.bytes, data + 13);
      csw.assign(big.begin() + data, big.begin() + data + 13);
    } else {
      ASSERT_EQ(read.bytes, data);
      csw.resize(13);
      ASSERT_EQ(testing::Read(*interface, BotHost::kInPipe, csw).bytes, 13u);
    }
    EXPECT_EQ(GetLe32(&csw[0]), MassStorage::kCswSignature);
    EXPECT_EQ(GetLe32(&csw[4]), tag);
    EXPECT_EQ(csw[12], asked == 512 ? MassStorage::kCswPassed : MassStorage::kCswPhaseError);
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, MassStorageTest,
                         ::testing::Values(Case{Speed::kFull, ProxyForm::kIOUSBHost},
                                           Case{Speed::kHigh, ProxyForm::kIOUSBHost},
                                           Case{Speed::kSuper, ProxyForm::kIOUSBHost},
                                           Case{Speed::kHigh, ProxyForm::kIOKit}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(SpeedName(info.param.speed)) +
                                  (info.param.form == ProxyForm::kIOKit ? "_IOKit" : "_IOUSBHost");
                         });

TEST(MassStorageOptions, GetMaxLunAnswersWhenToldAndResidueMayStall) {
  MassStorage::Options options;
  options.getMaxLunStalls = false;
  options.stallBulkInOnResidue = true;
  Plugged plugged(MassStorage::Create(options));
  auto interface = plugged.Configure();
  EXPECT_EQ(Control(*plugged.proxy, 0xA1, MassStorage::kReqGetMaxLun, 0, 0, 1).data, std::vector<uint8_t>{0});
  // After short data the device halts bulk IN: the status is read after the
  // host clears it.
  BotHost host(interface);
  const BotHost::Result mode = host.Run(ModeSense6(0x3F, 192), 192, true);
  EXPECT_EQ(mode.data.size(), 24u);
  ASSERT_TRUE(mode.haveStatus);
  EXPECT_EQ(mode.status, MassStorage::kCswPassed);
  EXPECT_EQ(mode.residue, 168u);
  EXPECT_EQ(mode.statusStalls, 1);
  EXPECT_FALSE(plugged.device->IsHalted(MassStorage::kBulkIn));
  // Eject through START STOP UNIT.
  EXPECT_EQ(host.Run({MassStorage::kStartStopUnit, 0, 0, 0, 0x02, 0}, 0, false).status, MassStorage::kCswPassed);
  EXPECT_EQ(host.Run(Cdb6(MassStorage::kTestUnitReady), 0, false).status, MassStorage::kCswFailed);
}

}  // namespace
}  // namespace usbsim
