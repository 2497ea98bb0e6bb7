// The bulk sink and source through the proxies: OUT transfers are taken
// whole, IN transfers come back full at once without the device touching
// the buffer, and the two endpoints do not wait for each other.
#include <gtest/gtest.h>

#include "testbed/usbsim/BulkSinkSource.h"
#include "testbed/usbsim/SimTestSupport.h"

namespace usbsim {
namespace {

using testing::Catch;
using testing::Plugged;

constexpr uint8_t kOut = 0;  // pipe indexes: OUT is the first endpoint
constexpr uint8_t kIn = 1;

class BulkSinkSourceTest : public ::testing::TestWithParam<testing::SpeedAndForm> {};

TEST_P(BulkSinkSourceTest, TransfersOfEverySizeCompleteWholeAndLeaveTheBufferAlone) {
  BulkSinkSource::Options options;
  options.speed = GetParam().speed;
  ProxyOptions proxyOptions;
  proxyOptions.form = GetParam().form;
  Plugged plugged(BulkSinkSource::Create(options), proxyOptions);
  auto interface = plugged.Configure();
  ASSERT_TRUE(interface);
  const uint32_t packet = BulkPacketBytes(options.speed);
  uint64_t total = 0;
  for (const uint32_t size : {1u, packet - 1, packet, packet + 1, 16384u, 65536u, 1u << 20}) {
    SCOPED_TRACE(size);
    // An IN first on an idle device: the source does not wait for OUT data.
    std::vector<uint8_t> in(size);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + 5);
    const std::vector<uint8_t> before = in;
    const testing::Done read = testing::Read(*interface, kIn, in);
    EXPECT_EQ(read.status, io::kSuccess);
    EXPECT_EQ(read.bytes, size);
    EXPECT_EQ(in, before);  // nothing written into it

    const testing::Done written = testing::Write(*interface, kOut, std::vector<uint8_t>(size, 0x5A));
    EXPECT_EQ(written.status, io::kSuccess);
    EXPECT_EQ(written.bytes, size);
    total += size;
  }
  auto& device = static_cast<BulkSinkSource&>(*plugged.device);
  EXPECT_EQ(device.BytesReceived(), total);
  EXPECT_EQ(device.BytesSent(), total);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BulkSinkSourceTest, testing::BulkSpeedCases(), testing::SpeedAndFormName);

TEST(BulkSinkSource, QueuedTransfersOnBothEndpointsAllComplete) {
  Plugged plugged(BulkSinkSource::Create());
  auto interface = plugged.Configure();
  ASSERT_TRUE(interface);
  constexpr size_t kQueued = 8;
  constexpr uint32_t kBytes = 4096;
  std::vector<std::vector<uint8_t>> buffers(2 * kQueued, std::vector<uint8_t>(kBytes, 1));
  std::vector<Catch> catches(2 * kQueued);
  for (size_t i = 0; i < kQueued; ++i) {
    ASSERT_EQ(interface->WriteAsync(kOut, reinterpret_cast<char*>(buffers[i].data()), kBytes, catches[i].Callback()),
              io::kSuccess);
    ASSERT_EQ(interface->ReadAsync(kIn, reinterpret_cast<char*>(buffers[kQueued + i].data()), kBytes,
                                   catches[kQueued + i].Callback()),
              io::kSuccess);
  }
  for (Catch& done : catches) {
    const testing::Done result = done.Wait();
    EXPECT_EQ(result.status, io::kSuccess);
    EXPECT_EQ(result.bytes, kBytes);
  }
  auto& device = static_cast<BulkSinkSource&>(*plugged.device);
  EXPECT_EQ(device.BytesReceived(), kQueued * kBytes);
  EXPECT_EQ(device.BytesSent(), kQueued * kBytes);
}

}  // namespace
}  // namespace usbsim
