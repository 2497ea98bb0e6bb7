// The interface proxies of both families on simulated devices: bulk and
// interrupt transfers, the pipe table, alternate settings, stall clearing,
// and isochronous transfers placed on consecutive bus frames with the
// platform's "too old" and "too new" answers.
#include "daemon/usb/local/MacInterfaceProxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "testbed/usbsim/CustomDevice.h"
#include "testbed/usbsim/SimTestSupport.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/Log.h"

namespace nexalis::USB {
namespace {

using Testing::Family;
using Testing::LocalBus;
using usbsim::testing::Catch;
using usbsim::testing::IsochCatch;
using usbsim::testing::IsochDone;
namespace usbdev = nxplatform::usbdev;

nexalis::Testing::LogCapture& Log() { return nexalis::Testing::LogCapture::Get(0); }

constexpr IOReturn kNotFound = static_cast<IOReturn>(0xE00002F0);

// A device whose interface 0 has three interrupt IN endpoints, serviced
// every 1, 2 and 4 frames.
usbsim::DescriptorSet ThreeInterruptPipes() {
  usbsim::DeviceSpec spec;
  spec.vendorId = 0x1209;
  spec.productId = 0x7600;
  usbsim::ConfigurationSpec configuration;
  usbsim::InterfaceSpec iface;
  usbsim::AlternateSpec setting;
  setting.interfaceClass = 0xFF;
  uint8_t interval = 1;
  for (uint8_t address : {0x81, 0x82, 0x83}) {
    usbsim::EndpointSpec endpoint;
    endpoint.address = address;
    endpoint.attributes = usbsim::kEndpointInterrupt;
    endpoint.maxPacketSize = 8;
    endpoint.interval = interval;
    interval = static_cast<uint8_t>(interval * 2);
    setting.endpoints.push_back(endpoint);
  }
  iface.alternates.push_back(setting);
  configuration.interfaces.push_back(iface);
  spec.configurations.push_back(configuration);
  usbsim::DescriptorSet set;
  set.speed = usbsim::Speed::kFull;
  set.device = spec;
  return set;
}

class InterfaceProxyTest : public ::testing::TestWithParam<Family> {
 protected:
  InterfaceProxyTest() : backend(GetParam()), timing(Testing::ScopedProxyTiming::Instant()) {}

  bool IOKit() const { return GetParam() == Family::kIOKit; }
  // Opens the device at port 1, selects configuration 1 and returns the
  // interface proxy of `number` (at `alternate`).
  InterfaceProxy::Ptr Open(usbsim::Device::Ptr device, uint8_t number = 0, uint8_t alternate = 0) {
    simulated = std::move(device);
    EXPECT_TRUE(bus.Plug(1, simulated));
    record = bus.RecordAt(1);
    proxy = record->CreateDeviceProxy();
    if (!proxy || proxy->SetConfiguration(1) != 0) return nullptr;
    InterfaceProxy::Ptr iface = proxy->GetInterfaceByIndex(number);
    if (iface && alternate != 0 && iface->SetAlternateInterface(alternate) != 0) return nullptr;
    return iface;
  }
  uint64_t Frame() const { return bus.Bus()->GetClock()->Frame(); }

  Testing::ScopedBackend backend;
  Testing::ScopedProxyTiming timing;
  LocalBus bus;
  usbsim::Device::Ptr simulated;
  MacDevice::Ptr record;
  DeviceProxy::Ptr proxy;
};

TEST_P(InterfaceProxyTest, BulkTransfersReportTheBytesThatMoved) {
  InterfaceProxy::Ptr iface = Open(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(iface);
  // The loopback orders its endpoints OUT 0x01, then IN 0x81.
  std::vector<char> out(13, 'x');
  Catch written;
  ASSERT_EQ(iface->WriteAsync(0, out.data(), 13, written.Callback()), 0);
  EXPECT_EQ(written.Wait().bytes, 13u);
  std::vector<char> in(512, 0);
  Catch read;
  ASSERT_EQ(iface->ReadAsync(1, in.data(), 512, read.Callback()), 0);
  const usbsim::testing::Done got = read.Wait();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.bytes, 13u);
  EXPECT_EQ(in[12], 'x');
  EXPECT_EQ(in[13], 0);
  EXPECT_NE(got.thread, std::this_thread::get_id());

  // A pipe index past the pipes.
  Log().Clear();
  EXPECT_EQ(iface->WriteAsync(4, out.data(), 8, [](uint32_t, IOReturn) { ADD_FAILURE(); }),
            static_cast<IOReturn>(IOKit() ? 0xE0004061 : 0xE0004057));
  EXPECT_TRUE(Log().Contains(IOKit() ? "WritePipeAsync(5, 8) failed: 0xe0004061"
                                     : "doBulkIntTransfer(4, 8) failed: 0xe0004057"));
  uint8_t interval = 0;
  EXPECT_EQ(iface->GetPipeInterval(7, interval), kNotFound);

  // Closed: every operation answers kIOReturnNoDevice and no completion runs.
  ASSERT_EQ(iface->Shutdown(), 0);
  EXPECT_EQ(iface->ReadAsync(1, in.data(), 512, [](uint32_t, IOReturn) { ADD_FAILURE(); }),
            static_cast<IOReturn>(0xE00002C0));
}

// A pipe whose properties cannot be read: its own lookups fail, and the
// pipes after it keep their own records.
// The completions of one pipe, as the caller sees them.
class PipeCompletions {
 public:
  OnTransferComplete Callback(int index) {
    return [this, index](uint32_t bytes, IOReturn status) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back({index, usbsim::testing::Done{bytes, status, std::this_thread::get_id()}});
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, usbsim::testing::kCompletionBound, [&] { return entries_.size() >= count; });
  }
  std::vector<std::pair<int, usbsim::testing::Done>> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, usbsim::testing::Done>> entries_;
};

// Bulk completions reach the caller on the device's queue, never on the
// calling thread, in the order the transfers were queued on the endpoint
// and once each: answered by the device, ended by a pipe abort, and ended
// by the interface's shutdown while they wait.
TEST_P(InterfaceProxyTest, BulkCompletionsComeInOrderOnceEachOnTheDevicesQueue) {
  constexpr int kReads = 48;     // queued on the IN pipe before any data is there
  constexpr int kAnswered = 16;  // of them answered with one byte each
  InterfaceProxy::Ptr iface = Open(usbsim::BulkLoopback::Create());
  ASSERT_TRUE(iface);
  PipeCompletions completions;
  std::vector<std::array<char, 64>> buffers(2 * kReads);
  for (int i = 0; i < kReads; ++i) {
    ASSERT_EQ(iface->ReadAsync(1, buffers[i].data(), 64, completions.Callback(i)), 0);
  }
  for (int k = 0; k < kAnswered; ++k) {
    char byte = static_cast<char>(k);
    Catch written;
    ASSERT_EQ(iface->WriteAsync(0, &byte, 1, written.Callback()), 0);
    ASSERT_EQ(written.Wait().status, 0);
  }
  ASSERT_TRUE(completions.WaitFor(kAnswered));
  ASSERT_EQ(iface->AbortPipe(1), 0);
  ASSERT_TRUE(completions.WaitFor(kReads));
  for (int i = kReads; i < 2 * kReads; ++i) {
    ASSERT_EQ(iface->ReadAsync(1, buffers[i].data(), 64, completions.Callback(i)), 0);
  }
  ASSERT_EQ(iface->Shutdown(), 0);
  ASSERT_TRUE(completions.WaitFor(2 * kReads));
  // Dropping the proxies ends the device's queue after what it still holds:
  // a completion that ran twice would be counted by then.
  iface.reset();
  proxy.reset();
  record.reset();

  const auto entries = completions.Entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(2 * kReads));
  const std::thread::id queue = entries.front().second.thread;
  EXPECT_NE(queue, std::this_thread::get_id());
  for (int i = 0; i < 2 * kReads; ++i) {
    const auto& [index, done] = entries[i];
    ASSERT_EQ(index, i) << "completion " << i << " out of order";
    EXPECT_EQ(done.thread, queue) << "transfer " << i;
    if (i < kAnswered) {
      EXPECT_EQ(done.status, 0) << "transfer " << i;
      EXPECT_EQ(done.bytes, 1u) << "transfer " << i;
      EXPECT_EQ(buffers[i][0], static_cast<char>(i));
    } else {
      EXPECT_NE(done.status, 0) << "transfer " << i;
      EXPECT_EQ(done.bytes, 0u) << "transfer " << i;
    }
  }
}

TEST_P(InterfaceProxyTest, AnUnreadablePipeDoesNotShiftTheOthers) {
  auto device = usbsim::CustomDevice::Create("custom", ThreeInterruptPipes());
  ASSERT_TRUE(bus.Plug(1, device));
  usbdev::UsbNodeOf(bus.EntryAt(1))->device->SetUnreadablePipe(0x81);
  Log().Clear();
  ASSERT_TRUE(bus.Refresh(record = MacDevice::Create(), 1));
  proxy = record->CreateDeviceProxy();
  ASSERT_TRUE(proxy);
  ASSERT_EQ(proxy->SetConfiguration(1), 0);
  InterfaceProxy::Ptr iface = proxy->GetInterfaceByIndex(0);
  ASSERT_TRUE(iface);
  EXPECT_FALSE(Log().Find("GetPipeProperties(").empty());
  uint8_t interval = 0;
  EXPECT_EQ(iface->GetPipeInterval(0, interval), kNotFound);
  ASSERT_EQ(iface->GetPipeInterval(1, interval), 0);
  EXPECT_EQ(interval, 2);
  ASSERT_EQ(iface->GetPipeInterval(2, interval), 0);
  EXPECT_EQ(interval, 4);
}

TEST_P(InterfaceProxyTest, AStalledSetInterfaceFollowsTheFamily) {
  InterfaceProxy::Ptr iface = Open(usbsim::MassStorage::Create());
  ASSERT_TRUE(iface);
  Log().Clear();
  const IOReturn result = iface->SetAlternateInterface(0);
  if (IOKit()) {
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Log().Contains("SetAlternateInterface(0) returned kIOUSBPipeStalled; ignoring..."));
  } else {
    EXPECT_EQ(result, static_cast<IOReturn>(0xE0005000));
    EXPECT_TRUE(Log().Contains("SetAlternateInterface(0) failed: 0xe0005000"));
  }
  // The pipes stay either way.
  uint8_t interval = 0;
  EXPECT_EQ(iface->GetPipeInterval(1, interval), 0);
}

TEST_P(InterfaceProxyTest, AStallIsClearedOnBothEnds) {
  auto dongle = usbsim::HidDongle::Create();
  InterfaceProxy::Ptr iface = Open(dongle);
  ASSERT_TRUE(iface);
  ASSERT_TRUE(dongle->StallEndpoint(usbsim::HidDongle::kInterruptIn));
  std::vector<char> report(64);
  Catch stalled;
  ASSERT_EQ(iface->ReadAsync(0, report.data(), 64, stalled.Callback()), 0);
  EXPECT_EQ(stalled.Wait().status, static_cast<IOReturn>(IOKit() ? 0xE000404F : 0xE0005000));
  ASSERT_EQ(iface->ClearPipeStall(0, true), 0);
  EXPECT_FALSE(dongle->IsHalted(usbsim::HidDongle::kInterruptIn));  // CLEAR_FEATURE reached the device
  Catch after;
  ASSERT_EQ(iface->ReadAsync(0, report.data(), 64, after.Callback()), 0);
  ASSERT_TRUE(dongle->SendReport(std::vector<uint8_t>(64, 7)));
  EXPECT_EQ(after.Wait().status, 0);
  EXPECT_EQ(report[0], 7);
}

// High speed, every micro-frame: 32 records span 4 frames; the first
// transfer starts two spans after the current frame, the next where the
// first ended.
TEST_P(InterfaceProxyTest, IsochronousTransfersFollowOneAnother) {
  usbsim::AudioDevice::Options options;
  options.speed = usbsim::Speed::kHigh;
  options.highSpeedInterval = 1;
  auto audio = usbsim::AudioDevice::Create(options);
  InterfaceProxy::Ptr iface = Open(audio, usbsim::AudioDevice::kMicrophoneInterface, 1);
  ASSERT_TRUE(iface);
  constexpr uint16_t kRecords = 32;
  const uint16_t packet = audio->PacketBytes();
  std::vector<uint8_t> first(kRecords * packet);
  std::vector<uint8_t> second(kRecords * packet);
  uint64_t start1 = 0;
  uint64_t start2 = 0;
  IsochCatch one;
  IsochCatch two;
  const uint64_t now = Frame();
  ASSERT_EQ(iface->IsochRead(0, first.data(), static_cast<uint32_t>(first.size()), kRecords, packet, start1,
                             one.Callback()),
            0);
  ASSERT_EQ(iface->IsochRead(0, second.data(), static_cast<uint32_t>(second.size()), kRecords, packet, start2,
                             two.Callback()),
            0);
  EXPECT_EQ(start1, now + 8);
  EXPECT_EQ(start2, start1 + 4);
  bus.Bus()->AdvanceFrames(16);
  const IsochDone a = one.Wait();
  const IsochDone b = two.Wait();
  EXPECT_EQ(a.hostForm, !IOKit());
  EXPECT_EQ(a.frameCount, kRecords);
  EXPECT_EQ(a.Actual(0), 24u);
  EXPECT_EQ(b.Actual(kRecords - 1), 24u);
  // The IOUSBHost family packs the bytes that moved; the IOKit family
  // leaves each record's bytes at its requested offset.
  const size_t second_record = IOKit() ? packet : 24;
  const uint16_t sample0 = static_cast<uint16_t>(first[0] | first[1] << 8);
  const uint16_t sample6 = static_cast<uint16_t>(first[second_record] | first[second_record + 1] << 8);
  EXPECT_EQ(static_cast<uint16_t>(sample6 - sample0), 6);
}

TEST_P(InterfaceProxyTest, TooOldMovesOnBySpansAndTooNewTriesAgain) {
  auto audio = usbsim::AudioDevice::Create();  // full speed: a frame per record
  InterfaceProxy::Ptr iface = Open(audio, usbsim::AudioDevice::kMicrophoneInterface, 1);
  ASSERT_TRUE(iface);
  constexpr uint16_t kFrames = 10;
  constexpr uint16_t kBytes = 192;
  std::vector<uint8_t> buffer(kFrames * kBytes);
  uint64_t start = 0;
  IsochCatch first;
  const uint64_t now = Frame();
  ASSERT_EQ(iface->IsochRead(0, buffer.data(), kFrames * kBytes, kFrames, kBytes, start, first.Callback()), 0);
  EXPECT_EQ(start, now + 20);
  bus.Bus()->AdvanceFrames(100);  // a long pause: the next frame (now + 30) has passed
  first.Wait();

  Log().Clear();
  IsochCatch late;
  ASSERT_EQ(iface->IsochRead(0, buffer.data(), kFrames * kBytes, kFrames, kBytes, start, late.Callback()), 0);
  // now + 30, 40, ..., 100 are too old (8 answers); now + 110 is taken.
  EXPECT_EQ(start, now + 110);
  const char* name = "ReadIsochPipeAsync";
  const std::string expected = std::string(name) + "(" + (IOKit() ? "1" : "0") + ", " + std::to_string(now + 110) +
                               ", 10) was invoked 8 times, and start frame incremented with 8 frames.";
  EXPECT_TRUE(Log().Contains(expected)) << expected;

  // Too new: tried again at the same frame.
  Log().Clear();
  audio->RefuseNextIsochSubmissions(usbsim::AudioDevice::kIsochIn, {usbsim::Status::kIsoTooNew});
  IsochCatch again;
  ASSERT_EQ(iface->IsochRead(0, buffer.data(), kFrames * kBytes, kFrames, kBytes, start, again.Callback()), 0);
  EXPECT_EQ(start, now + 120);
  EXPECT_FALSE(Log().Find("was invoked 1 times, and start frame incremented with 0 frames.").empty());
  bus.Bus()->AdvanceFrames(200);
  late.Wait();
  again.Wait();

  // Frames that do not fit the buffer are refused.
  EXPECT_EQ(iface->IsochRead(0, buffer.data(), kFrames * kBytes - 1, kFrames, kBytes, start,
                             [](const void*, uint32_t, IOReturn, bool) { ADD_FAILURE(); }),
            static_cast<IOReturn>(0xE00002C2));
}

// A high-speed isochronous pipe whose properties cannot be read has no
// interval: its transfers span their full count. The IOUSBHost family has
// no pipe object for it either, so its transfers fail.
TEST_P(InterfaceProxyTest, AnIsochronousPipeWithoutPropertiesSpansItsCount) {
  usbsim::AudioDevice::Options options;
  options.speed = usbsim::Speed::kHigh;
  options.highSpeedInterval = 1;
  auto audio = usbsim::AudioDevice::Create(options);
  ASSERT_TRUE(bus.Plug(1, audio));
  usbdev::UsbNodeOf(bus.EntryAt(1))->device->SetUnreadablePipe(usbsim::AudioDevice::kIsochIn);
  simulated = audio;
  record = bus.RecordAt(1);
  proxy = record->CreateDeviceProxy();
  ASSERT_TRUE(proxy);
  ASSERT_EQ(proxy->SetConfiguration(1), 0);
  InterfaceProxy::Ptr iface = proxy->GetInterfaceByIndex(usbsim::AudioDevice::kMicrophoneInterface);
  ASSERT_TRUE(iface);
  ASSERT_EQ(iface->SetAlternateInterface(1), 0);
  uint8_t interval = 0;
  EXPECT_EQ(iface->GetPipeInterval(0, interval), kNotFound);

  Log().Clear();
  const uint16_t packet = audio->PacketBytes();
  std::vector<uint8_t> buffer(32 * packet);
  uint64_t start = 0;
  IsochCatch done;
  const uint64_t now = Frame();
  const IOReturn result = iface->IsochRead(0, buffer.data(), 32 * packet, 32, packet, start, done.Callback());
  EXPECT_TRUE(Log().Contains(IOKit() ? "Unknown pipe: 1" : "Unknown pipe: 0"));
  if (IOKit()) {
    ASSERT_EQ(result, 0);
    EXPECT_EQ(start, now + 64);  // two spans of 32 frames
    bus.Bus()->AdvanceFrames(100);
    EXPECT_EQ(done.Wait().status, 0);
  } else {
    EXPECT_EQ(result, static_cast<IOReturn>(0xE0004057));
  }
}

// Records shorter than a frame (high speed, every micro-frame) have a span
// of 0; a passed frame still moves on, so the transfer is placed.
TEST_P(InterfaceProxyTest, ATransferShorterThanAFrameIsPlacedAfterAPause) {
  usbsim::AudioDevice::Options options;
  options.speed = usbsim::Speed::kHigh;
  options.highSpeedInterval = 1;
  auto audio = usbsim::AudioDevice::Create(options);
  InterfaceProxy::Ptr iface = Open(audio, usbsim::AudioDevice::kMicrophoneInterface, 1);
  ASSERT_TRUE(iface);
  const uint16_t packet = audio->PacketBytes();
  std::vector<uint8_t> buffer(4 * packet);
  uint64_t start = 0;
  IsochCatch done;
  const uint64_t now = Frame();
  ASSERT_EQ(iface->IsochRead(0, buffer.data(), 4 * packet, 4, packet, start, done.Callback()), 0);
  EXPECT_EQ(start, now + 1);
  bus.Bus()->AdvanceFrames(4);
  EXPECT_EQ(done.Wait().status, 0);
}

// Frames of 192 bytes of which 100, 0 and 192 came: the IOUSBHost family
// hands over the 292 bytes packed, the IOKit family leaves them in place.
TEST_P(InterfaceProxyTest, IsochronousFrameResultsAndTheirBytes) {
  auto audio = usbsim::AudioDevice::Create();
  InterfaceProxy::Ptr iface = Open(audio, usbsim::AudioDevice::kMicrophoneInterface, 1);
  ASSERT_TRUE(iface);
  audio->InjectIsochFrameResults(usbsim::AudioDevice::kIsochIn, {{usbsim::Status::kUnderrun, 100},
                                                                 {usbsim::Status::kUnderrun, 0},
                                                                 {usbsim::Status::kSuccess, std::nullopt}});
  std::vector<uint8_t> buffer(3 * 192, 0xEE);
  uint64_t start = 0;
  IsochCatch done;
  ASSERT_EQ(iface->IsochRead(0, buffer.data(), 3 * 192, 3, 192, start, done.Callback()), 0);
  bus.Bus()->AdvanceFrames(10);
  const IsochDone got = done.Wait();
  ASSERT_EQ(got.frameCount, 3u);
  EXPECT_EQ(got.FrameStatus(0), 0xE00002E7u);
  EXPECT_EQ(got.Actual(0), 100u);
  EXPECT_EQ(got.Actual(1), 0u);
  EXPECT_EQ(got.Actual(2), 192u);
  // The third frame's samples: left channel n, right ~n.
  const size_t third = IOKit() ? 384 : 100;
  const uint16_t left = static_cast<uint16_t>(buffer[third] | buffer[third + 1] << 8);
  const uint16_t right = static_cast<uint16_t>(buffer[third + 2] | buffer[third + 3] << 8);
  EXPECT_EQ(right, static_cast<uint16_t>(~left));
  if (!IOKit()) {
    EXPECT_EQ(buffer[292], 0xEE);  // nothing past the bytes that moved
  }
}

TEST_P(InterfaceProxyTest, AFrameNotSentStillCompletes) {
  auto audio = usbsim::AudioDevice::Create();
  InterfaceProxy::Ptr iface = Open(audio, usbsim::AudioDevice::kMicrophoneInterface, 1);
  ASSERT_TRUE(iface);
  audio->FailNextTransfers(usbsim::AudioDevice::kIsochIn, usbsim::Status::kNotSent);
  Log().Clear();
  std::vector<uint8_t> buffer(2 * 192);
  uint64_t start = 0;
  IsochCatch done;
  ASSERT_EQ(iface->IsochRead(0, buffer.data(), 2 * 192, 2, 192, start, done.Callback()), 0);
  bus.Bus()->AdvanceFrames(10);
  EXPECT_EQ(done.Wait().status, static_cast<IOReturn>(0xE000400E));
  EXPECT_TRUE(Log().WaitFor("got 'kIOUSBNotSent1Err'; TODO: m_isoc_nextframe should be incremented a little."));
}

// The frame records count in 16 bits: a transfer of no frames, of more
// frames than that or with frames longer than that is refused before it
// reaches the platform (the schedule is not even started), whatever the
// caller's wider numbers say.
TEST_P(InterfaceProxyTest, IsochronousTransfersTheFrameRecordsCannotHoldAreRefused) {
  auto audio = usbsim::AudioDevice::Create();
  InterfaceProxy::Ptr microphone = Open(audio, usbsim::AudioDevice::kMicrophoneInterface, 1);
  ASSERT_TRUE(microphone);
  InterfaceProxy::Ptr speaker = proxy->GetInterfaceByIndex(usbsim::AudioDevice::kSpeakerInterface);
  ASSERT_TRUE(speaker);
  ASSERT_EQ(speaker->SetAlternateInterface(1), 0);
  constexpr IOReturn kBadArgument = static_cast<IOReturn>(0xE00002C2);
  struct Row {
    const char* name;
    bool write;
    uint32_t frames;
    uint32_t frameLength;  // bytes
  };
  const Row rows[] = {
      {"a read of no frames", false, 0, 192},
      {"a write of no frames", true, 0, 192},
      {"a read of a 65536-byte frame", false, 1, 65536},
      {"a write of 65536-byte frames", true, 2, 65536},
      {"a read of 70000-byte frames", false, 3, 70000},
      {"a read of 65536 frames", false, 65536, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> buffer(std::max<size_t>(1, size_t{row.frames} * row.frameLength));
    const auto length = static_cast<uint32_t>(buffer.size());
    uint64_t start = 77;
    IsochCatch never;
    const IOReturn result =
        row.write ? speaker->IsochWrite(0, buffer.data(), length, row.frames, row.frameLength, start, never.Callback())
                  : microphone->IsochRead(0, buffer.data(), length, row.frames, row.frameLength, start,
                                          never.Callback());
    EXPECT_EQ(result, kBadArgument);
    EXPECT_EQ(start, 0u);
    bus.Bus()->AdvanceFrames(100);
    audio->DrainCompletions();
    EXPECT_FALSE(never.Ready());
  }
  EXPECT_EQ(std::dynamic_pointer_cast<MacInterfaceProxy>(microphone)->GetNextIsochFrame(), 0u);
  EXPECT_EQ(std::dynamic_pointer_cast<MacInterfaceProxy>(speaker)->GetNextIsochFrame(), 0u);

  // What the records hold is taken.
  const uint16_t packet = audio->PacketBytes();
  std::vector<uint8_t> buffer(2 * packet);
  uint64_t start = 0;
  IsochCatch done;
  ASSERT_EQ(microphone->IsochRead(0, buffer.data(), 2 * packet, 2, packet, start, done.Callback()), 0);
  EXPECT_NE(start, 0u);
  bus.Bus()->AdvanceFrames(10);
  EXPECT_EQ(done.Wait().status, 0);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, InterfaceProxyTest, ::testing::Values(Family::kIOKit, Family::kIOUSBHost),
                         Testing::FamilyParamName);

}  // namespace
}  // namespace nexalis::USB
