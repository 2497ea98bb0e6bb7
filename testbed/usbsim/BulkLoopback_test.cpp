// The bulk loopback device through the proxies: many round trips with the
// data checked, reads waiting for data, and flow control when its buffer is
// full.
#include <gtest/gtest.h>

#include <random>

#include "testbed/usbsim/SimTestSupport.h"

namespace usbsim {
namespace {

using testing::Catch;
using testing::Plugged;

constexpr uint8_t kOut = 0;  // pipe indexes: OUT is the first endpoint
constexpr uint8_t kIn = 1;

struct Case {
  Speed speed;
  ProxyForm form;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter of a failed case in
// readable form.
void PrintTo(const Case& c, std::ostream* out) {
  *out << "{speed ";
  PrintTo(c.speed, out);
  *out << ", form ";
  PrintTo(c.form, out);
  *out << "}";
}

class BulkLoopbackTest : public ::testing::TestWithParam<Case> {};

// Each trip writes random bytes and reads back the same number. The default capacity of 4 MiB is
// far above the largest size, 65536, so flow control plays no part here.
TEST_P(BulkLoopbackTest, AThousandRoundTripsComeBackIntact) {
  BulkLoopback::Options options;
  options.speed = GetParam().speed;
  ProxyOptions proxyOptions;
  proxyOptions.form = GetParam().form;
  Plugged plugged(BulkLoopback::Create(options), proxyOptions);
  auto interface = plugged.Configure();
  ASSERT_TRUE(interface);
  const uint32_t packet = BulkPacketBytes(options.speed);
  // A fixed seed makes every run send the same bytes, so a failure can be repeated.
  std::mt19937 random(7);
  // Sizes around packet boundaries and a few large ones.
  const std::vector<uint32_t> sizes{1, packet - 1, packet, packet + 1, 2 * packet, 16384, 65536, 31, 13, 4096};
  uint64_t total = 0;
  for (int trip = 0; trip < 1000; ++trip) {
    // Ten sizes over 1000 trips give each size 100 turns. Ten is even, so a size always falls on
    // the same parity: packet + 1, at index 3, is always read first, and packet, at index 2, is
    // always written first.
    const uint32_t size = sizes[trip % sizes.size()];
    std::vector<uint8_t> out(size);
    for (uint8_t& byte : out) byte = static_cast<uint8_t>(random());
    std::vector<uint8_t> in(size);
    Catch written;
    Catch read;
    // Read first on odd trips: the read waits for the data.
    const bool readFirst = trip % 2 == 1;
    if (readFirst) {
      ASSERT_EQ(interface->ReadAsync(kIn, reinterpret_cast<char*>(in.data()), size, read.Callback()), io::kSuccess);
    }
    ASSERT_EQ(interface->WriteAsync(kOut, reinterpret_cast<char*>(out.data()), size, written.Callback()), io::kSuccess);
    if (!readFirst) {
      ASSERT_EQ(interface->ReadAsync(kIn, reinterpret_cast<char*>(in.data()), size, read.Callback()), io::kSuccess);
    }
    // The transfers work on raw pointers into out and in, so both must finish before the buffers
    // are compared or leave scope.
    const testing::Done w = written.Wait();
    const testing::Done r = read.Wait();
    ASSERT_EQ(w.status, io::kSuccess) << trip;
    ASSERT_EQ(w.bytes, size) << trip;
    ASSERT_EQ(r.status, io::kSuccess) << trip;
    // The device ends a read with whatever it has buffered, so a full count also shows that the
    // data had not been split between two reads.
    ASSERT_EQ(r.bytes, size) << trip;
    ASSERT_EQ(in, out) << trip;
    total += size;
  }
  auto& loopback = static_cast<BulkLoopback&>(*plugged.device);
  // Equal totals and an empty buffer together show that nothing was left behind or sent twice.
  EXPECT_EQ(loopback.BytesReceived(), total);
  EXPECT_EQ(loopback.BytesSent(), total);
  EXPECT_EQ(loopback.GetFill(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BulkLoopbackTest,
                         ::testing::Values(Case{Speed::kFull, ProxyForm::kIOUSBHost},
                                           Case{Speed::kHigh, ProxyForm::kIOUSBHost},
                                           Case{Speed::kSuper, ProxyForm::kIOUSBHost},
                                           Case{Speed::kHigh, ProxyForm::kIOKit}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names must be unique within the suite. High speed appears with
                           // both proxy forms, so the speed alone would not tell those two cases
                           // apart.
                           return std::string(SpeedName(info.param.speed)) +
                                  (info.param.form == ProxyForm::kIOKit ? "_IOKit" : "_IOUSBHost");
                         });

// Offers four times what the device can hold, then checks that the write stays pending until reads
// have made room for all of it.
TEST(BulkLoopback, AFullBufferHoldsWritesUntilReadsDrainIt) {
  BulkLoopback::Options options;
  options.capacity = 1024;
  Plugged plugged(BulkLoopback::Create(options));
  auto interface = plugged.Configure();
  auto& loopback = static_cast<BulkLoopback&>(*plugged.device);
  std::vector<uint8_t> out(4096);
  // Multiplying by the odd number 7 runs through all 256 byte values before repeating, so swapped
  // or missing bytes show up in the final comparison unless they shift the data by a multiple of
  // 256.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  Catch written;
  ASSERT_EQ(interface->WriteAsync(kOut, reinterpret_cast<char*>(out.data()), 4096, written.Callback()), io::kSuccess);
  // The device took what fits and NAKs the rest.
  EXPECT_EQ(loopback.GetFill(), 1024u);
  EXPECT_EQ(plugged.device->PendingTransfers(BulkLoopback::kBulkOut), 1u);
  EXPECT_FALSE(written.Ready());
  std::vector<uint8_t> in;
  // 4096 is not a multiple of 700, so at least one read comes back short; only the read.bytes that
  // arrived are kept from each chunk.
  while (in.size() < out.size()) {
    std::vector<uint8_t> chunk(700);
    const testing::Done read = testing::Read(*interface, kIn, chunk);
    ASSERT_EQ(read.status, io::kSuccess);
    ASSERT_GT(read.bytes, 0u);
    in.insert(in.end(), chunk.begin(), chunk.begin() + read.bytes);
  }
  // The write reports its full length even though the device accepted it in several pieces.
  EXPECT_EQ(written.Wait().bytes, 4096u);
  EXPECT_EQ(in, out);
}

TEST(BulkLoopback, VendorRequestsReportAndClearTheBuffer) {
  Plugged plugged(BulkLoopback::Create());
  auto interface = plugged.Configure();
  auto& proxy = *plugged.proxy;
  ASSERT_EQ(testing::Write(*interface, kOut, std::vector<uint8_t>(300, 1)).status, io::kSuccess);
  EXPECT_EQ(GetLe32(testing::Control(proxy, 0xC0, BulkLoopback::kReqGetFill, 0, 0, 4).data.data()), 300u);
  // The length must be 0 here, because the device stalls a CLEAR that has a data stage.
  EXPECT_EQ(testing::Control(proxy, 0x40, BulkLoopback::kReqClear, 0, 0, 0).status, io::kSuccess);
  EXPECT_EQ(GetLe32(testing::Control(proxy, 0xC0, BulkLoopback::kReqGetFill, 0, 0, 4).data.data()), 0u);
  // A read now waits for new data.
  std::vector<uint8_t> in(64);
  Catch read;
  ASSERT_EQ(interface->ReadAsync(kIn, reinterpret_cast<char*>(in.data()), 64, read.Callback()), io::kSuccess);
  EXPECT_FALSE(read.Ready());
  // One byte is enough to complete the 64-byte read, as the device ends the transfer when its
  // buffer runs out.
  ASSERT_EQ(testing::Write(*interface, kOut, {42}).status, io::kSuccess);
  EXPECT_EQ(read.Wait().bytes, 1u);
  EXPECT_EQ(in[0], 42);
}

// Pipe 0 is OUT and pipe 1 is IN, so using either the wrong way round is a bad argument, while
// index 5 names no pipe at all and gets a different error.
TEST(BulkLoopback, PipesFollowTheirDirectionInTheIOKitFamily) {
  ProxyOptions options;
  options.form = ProxyForm::kIOKit;
  Plugged plugged(BulkLoopback::Create(), options);
  auto interface = plugged.Configure();
  std::vector<uint8_t> buffer(8);
  Catch never;
  EXPECT_EQ(interface->ReadAsync(kOut, reinterpret_cast<char*>(buffer.data()), 8, never.Callback()), io::kBadArgument);
  EXPECT_EQ(interface->WriteAsync(kIn, reinterpret_cast<char*>(buffer.data()), 8, never.Callback()), io::kBadArgument);
  EXPECT_EQ(interface->WriteAsync(5, reinterpret_cast<char*>(buffer.data()), 8, never.Callback()), io::kUsbUnknownPipe);
}

}  // namespace
}  // namespace usbsim
