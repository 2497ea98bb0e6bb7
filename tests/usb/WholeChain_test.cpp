// One device plugged in on the sharing computer is enumerated and used by
// the using computer's operating system over the whole chain (see
// tests/support/UsbChain.h): host stack, user-space controller, driver
// bridge, client hub and translator, parcel transports over loopback TCP,
// server transport, hub and translator, simulated device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <ostream>
#include <vector>

#include "testbed/usbsim/AudioDevice.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/HidDongle.h"
#include "tests/support/AudioSteps.h"
#include "tests/support/TestBytes.h"
#include "tests/support/UsbChain.h"

namespace nexalis::USB::testing {
namespace {

using nexalis::Testing::Pattern;
using nexalis::Testing::Request;
using hoststack::HostDevice;
using hoststack::Result;
constexpr auto kBound = std::chrono::seconds(20);

struct Mode {
  const char* name;
  int compression;
  const char* key;
};

// gtest prints parameters byte by byte otherwise, padding included; the key
// shows only its length.
void PrintTo(const Mode& mode, std::ostream* out) {
  *out << "{" << mode.name << ": compression " << mode.compression << ", key of " << std::strlen(mode.key)
       << " bytes}";
}

class WholeChain : public ::testing::TestWithParam<Mode> {};

TEST_P(WholeChain, EnumeratesAndMovesAMebibyte) {
  ChainOptions options;
  options.compression = GetParam().compression;
  options.key = GetParam().key;
  UsbChain chain(options);
  HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  const usbsim::DescriptorSet& descriptors = chain.simulated->GetDescriptors();
  EXPECT_EQ(device->DeviceDescriptor(), usbsim::EncodeDeviceDescriptor(descriptors.device, descriptors.speed));
  EXPECT_EQ(device->Product(), "usbsim bulk loopback");
  EXPECT_EQ(chain.simulated->GetConfiguration(), 1);
  Result fill = device->Control(Request(0xC0, usbsim::BulkLoopback::kReqGetFill, 0, 0, 4));
  ASSERT_TRUE(fill.ok());
  EXPECT_EQ(fill.data.size(), 4u);

  const std::vector<uint8_t> data = Pattern(1 << 20, 11);
  ASSERT_TRUE(chain.stack->Write(device, 1, data).ok());
  std::vector<uint8_t> back;
  while (back.size() < data.size()) {
    Result read = chain.stack->Read(device, 1, 1 << 20);
    ASSERT_TRUE(read.ok());
    ASSERT_GT(read.length, 0u);
    back.insert(back.end(), read.data.begin(), read.data.end());
  }
  EXPECT_EQ(back, data);
  uint64_t received = 0, sent = 0;
  chain.client->GetStatistics(received, sent);
  EXPECT_GT(received, 1u << 19);  // compression shrinks it, never to nothing
  EXPECT_GT(sent, 1u << 19);
}

INSTANTIATE_TEST_SUITE_P(Links, WholeChain,
                         ::testing::Values(Mode{"Plain", 0, ""}, Mode{"Lz4", 2, ""}, Mode{"Zlib", 1, ""},
                                           Mode{"Rc4Lz4", 2, "a key of the connection"}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

TEST(WholeChainDevices, TheDongleAnswersItsChallengeAndSendsReports) {
  UsbChain chain;
  HostDevice::Ptr device = chain.Share(usbsim::HidDongle::Create());
  ASSERT_TRUE(device);
  auto dongle = std::static_pointer_cast<usbsim::HidDongle>(chain.simulated);
  const std::vector<uint8_t> challenge = Pattern(32, 4);
  ASSERT_TRUE(device->Control(Request(0x40, usbsim::HidDongle::kReqSetChallenge, 0, 0, 32), challenge).ok());
  Result response = device->Control(Request(0xC0, usbsim::HidDongle::kReqGetResponse, 0, 0, 32));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.data, usbsim::HidDongle::Respond(challenge));
  for (int round = 0; round < 10; ++round) {
    const std::vector<uint8_t> report = Pattern(64, 50 + round);
    hoststack::HostTransfer::Ptr read = device->SubmitRead(1, 64);
    ASSERT_TRUE(read);
    ASSERT_TRUE(dongle->SendReport(report));
    Result done = device->Finish(read);
    ASSERT_TRUE(done.ok()) << round;
    EXPECT_EQ(done.data, report) << round;
  }
}

TEST(WholeChainDevices, AnIsochronousStreamPlaysAndRecords) {
  UsbChain chain;  // a manual bus clock, moved by the stream's frame pump
  HostDevice::Ptr device = chain.Share(usbsim::AudioDevice::Create());
  ASSERT_TRUE(device);
  nexalis::Testing::PlayAndRecord(device, std::static_pointer_cast<usbsim::AudioDevice>(chain.simulated), chain.bus,
                                  12);
}

// The physical device goes away and stays away: the sharing side ends the
// connection, the using side's translator gives up what was pending, the
// bridge removes the virtual device and the system lets it go.
TEST(WholeChainDevices, TheDeviceLeavesWithTransfersPending) {
  ChainOptions options;
  options.hubTiming.attachTimeoutMs = 50;
  UsbChain chain(options);
  HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  hoststack::HostTransfer::Ptr waiting = device->SubmitRead(1, 4096);
  ASSERT_TRUE(waiting);
  BaseDevice::Owner* owner = chain.record->GetOwner();
  ASSERT_NE(owner, nullptr);
  std::atomic<bool> givenUp{false};
  ASSERT_TRUE(chain.bus->Unplug(UsbChain::kPort));
  owner->DeviceWasDetached([&] { givenUp = true; });
  ASSERT_TRUE(waiting->Wait(kBound));
  EXPECT_FALSE(waiting->Outcome().ok());
  ASSERT_TRUE(chain.stack->WaitForNoDevices(kBound));
  EXPECT_TRUE(device->Gone());
  EXPECT_TRUE(chain.clientDelegate.WaitTerminated(kBound));
  EXPECT_TRUE(givenUp);
}

// It comes back within the wait: the sharing side sends a RESET, the using
// side removes its virtual device and makes a new one, which the system
// enumerates again.
TEST(WholeChainDevices, TheDeviceComesBackAndIsEnumeratedAgain) {
  UsbChain chain;
  HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  const std::vector<uint8_t> before = Pattern(512, 1);
  ASSERT_TRUE(chain.stack->Write(device, 1, before).ok());
  ASSERT_EQ(chain.stack->Read(device, 1, 512).data, before);

  BaseDevice::Owner* owner = chain.record->GetOwner();
  ASSERT_NE(owner, nullptr);
  usbsim::Device::Ptr unplugged = chain.bus->Unplug(UsbChain::kPort);
  ASSERT_TRUE(unplugged);
  owner->DeviceWasDetached([] {});
  ASSERT_TRUE(chain.bus->Plug(UsbChain::kPort, unplugged));
  ASSERT_TRUE(chain.record->Probe());
  bool handled = true;
  EXPECT_EQ(owner->DeviceWasAttached(handled), 0);

  HostDevice::Ptr again = chain.stack->Plug(kBound);
  ASSERT_TRUE(again);
  EXPECT_NE(again, device);
  EXPECT_TRUE(device->Gone());
  const std::vector<uint8_t> after = Pattern(4096, 2);
  ASSERT_TRUE(chain.stack->Write(again, 1, after).ok());
  EXPECT_EQ(chain.stack->Read(again, 1, 4096).data, after);
}

TEST(WholeChainDevices, PauseAndStallRecoveryOverTheLink) {
  UsbChain chain;
  HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  hoststack::HostTransfer::Ptr waiting = device->SubmitRead(1, 512);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(device->PauseEndpoint(0x81), usbhost::kCommandSuccess);
  ASSERT_TRUE(waiting->Wait(kBound));
  EXPECT_EQ(waiting->Outcome().status, usbhost::kTransferEndpointStopped);
  const std::vector<uint8_t> out = Pattern(700, 8);
  ASSERT_TRUE(chain.stack->Write(device, 1, out).ok());
  EXPECT_EQ(chain.stack->Read(device, 1, 1024).data, out);

  ASSERT_TRUE(chain.simulated->StallEndpoint(usbsim::BulkLoopback::kBulkIn));
  Result stalled = chain.stack->Read(device, 1, 512);
  EXPECT_EQ(stalled.status, usbhost::kTransferStall);
  ASSERT_TRUE(chain.stack->Write(device, 1, out).ok());
  EXPECT_EQ(chain.stack->Read(device, 1, 1024).data, out);
}

// Transfers queued several at a time on both bulk endpoints, from two
// threads at once: doorbells then find the controller busy with the other
// endpoint's completion and are taken up by whichever thread holds it. The
// bytes come back whole and in order; then, with reads still queued, the
// link ends: every queued read ends (none is left waiting) and the system
// lets the device go.
TEST(WholeChainDevices, QueuedTransfersOnBothEndpointsKeepTheirOrderAndEndWithTheLink) {
  constexpr size_t kInFlight = 4;
  constexpr size_t kChunks = 96;
  UsbChain chain;
  HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(device);
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<uint8_t> all;
  for (size_t i = 0; i < kChunks; ++i) {
    chunks.push_back(Pattern(1 + (i * 977) % 9000, static_cast<uint32_t>(100 + i)));
    all.insert(all.end(), chunks.back().begin(), chunks.back().end());
  }

  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> back;
    std::deque<std::pair<hoststack::HostTransfer::Ptr, size_t>> queued;
    size_t asked = 0;  // bytes the queued reads ask for
    while (back.size() < all.size()) {
      while (queued.size() < kInFlight && back.size() + asked < all.size()) {
        const size_t length = std::min<size_t>(4096, all.size() - back.size() - asked);
        hoststack::HostTransfer::Ptr read = device->SubmitRead(1, static_cast<uint32_t>(length));
        if (!read) return back;
        queued.emplace_back(read, length);
        asked += length;
      }
      Result result = device->Finish(queued.front().first);
      asked -= queued.front().second;
      queued.pop_front();
      if (!result.ok()) return back;
      back.insert(back.end(), result.data.begin(), result.data.end());
    }
    return back;
  });
  std::deque<hoststack::HostTransfer::Ptr> writes;
  for (const std::vector<uint8_t>& chunk : chunks) {
    if (writes.size() == kInFlight) {
      EXPECT_TRUE(device->Finish(writes.front()).ok());
      writes.pop_front();
    }
    hoststack::HostTransfer::Ptr write = device->SubmitWrite(1, chunk);
    ASSERT_TRUE(write);
    writes.push_back(write);
  }
  for (const hoststack::HostTransfer::Ptr& write : writes) EXPECT_TRUE(device->Finish(write).ok());
  EXPECT_EQ(reader.get(), all);

  std::vector<hoststack::HostTransfer::Ptr> pending;
  for (size_t i = 0; i < kInFlight; ++i) {
    pending.push_back(device->SubmitRead(1, 512));
    ASSERT_TRUE(pending.back());
  }
  chain.client->Terminate();
  for (const hoststack::HostTransfer::Ptr& read : pending) {
    ASSERT_TRUE(read->Wait(kBound));
    EXPECT_FALSE(read->Outcome().ok());
  }
  EXPECT_TRUE(chain.stack->WaitForNoDevices(kBound));
  EXPECT_TRUE(device->Gone());
}

TEST(WholeChainDevices, ASuperSpeedDeviceTakesTheSecondController) {
  UsbChain chain;
  usbsim::BulkLoopback::Options loopback;
  loopback.speed = usbsim::Speed::kSuper;
  HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create(loopback));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ControllerIndex(), 1);
  EXPECT_GE(device->Address(), 16);
  EXPECT_LE(device->Address(), 30);
  const std::vector<uint8_t> data = Pattern(256 << 10, 6);
  ASSERT_TRUE(chain.stack->Write(device, 1, data).ok());
  std::vector<uint8_t> back;
  while (back.size() < data.size()) {
    Result read = chain.stack->Read(device, 1, 256 << 10);
    ASSERT_TRUE(read.ok());
    back.insert(back.end(), read.data.begin(), read.data.end());
  }
  EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace nexalis::USB::testing
