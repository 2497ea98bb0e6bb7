// The isochronous audio device through the proxies: zero-bandwidth
// alternate settings, isochronous IN and OUT with frame records in both
// forms, placement on the bus frames with the too-old and too-new retries,
// per-frame faults and aborts. The bus clock is moved by hand so every frame
// is exact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testbed/usbsim/SimTestSupport.h"
#include "tests/support/LogCapture.h"

namespace usbsim {
namespace {

using nexalis::Testing::LogCapture;
using testing::FormName;
using testing::IsochCatch;
using testing::IsochDone;
using testing::Plugged;

constexpr uint64_t kFirstFrame = 1000;  // the bus's first frame (Bus::Options)
constexpr uint32_t kFrameBytes = 192;   // 48 samples of 2 x 16 bits per millisecond
constexpr uint32_t kPacket = 196;       // wMaxPacketSize: one sample frame more

// Sample n: left n, right ~n.
void ExpectSamples(const uint8_t* data, size_t samples, uint64_t first, const std::string& where) {
  for (size_t i = 0; i < samples; ++i) {
    // A sample frame is four bytes, left then right, low byte first. The expected value wraps at
    // 65536 as the device's does, and the first mismatch ends the check, so one shifted frame does
    // not report 48 failures.
    const uint16_t left = GetLe16(data + 4 * i);
    const uint16_t right = GetLe16(data + 4 * i + 2);
    ASSERT_EQ(left, static_cast<uint16_t>(first + i)) << where << " sample " << i;
    ASSERT_EQ(right, static_cast<uint16_t>(~left)) << where << " sample " << i;
  }
}

// Runs each test once for each proxy form, with Host() choosing between expectations where the
// forms differ. plugged_ is declared before interface_, so the interface is released first and the
// device and bus are still there when it goes.
class AudioTest : public ::testing::TestWithParam<ProxyForm> {
 protected:
  // Log lines from earlier tests are dropped, so that a Contains check cannot match one of theirs.
  void SetUp() override { LogCapture::Get(0).Clear(); }

  // Opens the audio device and selects alternate 1 of the given interface.
  void Open(AudioDevice::Options options = {}, uint8_t interfaceNumber = AudioDevice::kMicrophoneInterface) {
    // Returns nothing and leaves its results in members because the ASSERT macros need a void
    // function. Audio() and Adapter() use those members, so they may be called only after this.
    ProxyOptions proxyOptions;
    proxyOptions.form = GetParam();
    plugged_ = std::make_unique<Plugged>(AudioDevice::Create(options), proxyOptions);
    interface_ = plugged_->Configure(interfaceNumber);
    ASSERT_TRUE(interface_);
    ASSERT_EQ(interface_->SetAlternateInterface(1), io::kSuccess);
  }
  // The unchecked cast holds because Open plugs in nothing but an AudioDevice.
  AudioDevice& Audio() { return static_cast<AudioDevice&>(*plugged_->device); }
  InterfaceProxyAdapter& Adapter() { return static_cast<InterfaceProxyAdapter&>(*interface_); }
  bool Host() const { return GetParam() == ProxyForm::kIOUSBHost; }
  // The number the log shows for the interface's only pipe. IOKit counts pipes from 1, as 0 is the
  // default control pipe there, while calls through the proxy use index 0 in both forms.
  int PipeInLogs() const { return Host() ? 0 : 1; }

  std::unique_ptr<Plugged> plugged_;
  nexalis::USB::InterfaceProxy::Ptr interface_;
};

TEST_P(AudioTest, AlternateZeroHasNoBandwidthAndAlternateOneOpensThePipe) {
  ProxyOptions proxyOptions;
  proxyOptions.form = GetParam();
  Plugged plugged(AudioDevice::Create(), proxyOptions);
  auto interface = plugged.Configure(AudioDevice::kMicrophoneInterface);
  auto& adapter = static_cast<InterfaceProxyAdapter&>(*interface);
  EXPECT_EQ(adapter.GetPipeCount(), 0u);
  std::vector<uint8_t> buffer(kPacket);
  uint64_t start = 0;
  IsochCatch never;
  // With no endpoint in alternate 0 the read fails at once, and each form reports it with its own
  // platform's error.
  EXPECT_EQ(interface->IsochRead(0, buffer.data(), kPacket, 1, kPacket, start, never.Callback()),
            Host() ? io::kUsbEndpointNotFound : io::kUsbUnknownPipe);
  ASSERT_EQ(interface->SetAlternateInterface(1), io::kSuccess);
  uint8_t alternate = 0;
  EXPECT_EQ(interface->GetAlternateInterface(alternate), io::kSuccess);
  EXPECT_EQ(alternate, 1);
  EXPECT_EQ(adapter.GetPipeCount(), 1u);
  uint8_t interval = 0;
  EXPECT_EQ(adapter.GetPipeInterval(0, interval), io::kSuccess);
  EXPECT_EQ(interval, 1);
  // Index 1 is one past the only pipe.
  EXPECT_EQ(adapter.GetPipeInterval(1, interval), io::kNotFound);

  // A pending transfer ends when its setting goes away.
  IsochCatch pending;
  // The clock is not moved after this, so the transfer cannot complete by itself and the setting
  // change must be what ends it.
  ASSERT_EQ(interface->IsochRead(0, buffer.data(), kPacket, 1, kPacket, start, pending.Callback()), io::kSuccess);
  ASSERT_EQ(interface->SetAlternateInterface(0), io::kSuccess);
  const IsochDone done = pending.Wait();
  EXPECT_EQ(done.status, io::kAborted);
  EXPECT_EQ(adapter.GetPipeCount(), 0u);
}

TEST_P(AudioTest, IsochronousInRecordsEachFrameInTheFamilysForm) {
  Open();
  constexpr uint16_t kFrames = 10;
  std::vector<uint8_t> buffer(kFrames * kPacket, 0xEE);
  std::vector<uint8_t> following(kPacket);
  uint64_t start = 0;
  uint64_t nextStart = 0;
  IsochCatch caught;
  IsochCatch next;
  ASSERT_EQ(interface_->IsochRead(0, buffer.data(), static_cast<uint32_t>(buffer.size()), kFrames, kPacket, start,
                                  caught.Callback()),
            io::kSuccess);
  ASSERT_EQ(interface_->IsochRead(0, following.data(), kPacket, 1, kPacket, nextStart, next.Callback()), io::kSuccess);
  // The first transfer starts two spans after the current frame, the next
  // one where it ends.
  EXPECT_EQ(start, kFirstFrame + 2 * kFrames);
  EXPECT_EQ(nextStart, kFirstFrame + 3 * kFrames);
  EXPECT_EQ(Adapter().GetNextIsochFrame(), kFirstFrame + 3 * kFrames + 1);
  // Advances 29 frames, from 1000 to 1029. The first transfer covers 1020 to 1029, so its last
  // frame is still running.
  plugged_->bus->AdvanceFrames(2 * kFrames + kFrames - 1);
  // Drained before the check, so that a completion still waiting in a queue is not mistaken for
  // one that is not due.
  plugged_->device->DrainCompletions();
  EXPECT_FALSE(caught.Ready());  // its last frame has not passed yet
  plugged_->bus->AdvanceFrames(1);
  const IsochDone done = caught.Wait();
  EXPECT_EQ(done.status, io::kSuccess);
  EXPECT_EQ(done.hostForm, Host());
  ASSERT_EQ(done.frameCount, kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    // The device sends 192 of the 196 bytes asked: a short frame.
    EXPECT_EQ(done.FrameStatus(i), static_cast<uint32_t>(io::kUnderrun)) << i;
    EXPECT_EQ(done.Requested(i), kPacket);
    EXPECT_EQ(done.Actual(i), kFrameBytes);
    if (Host()) {
      // Times are in nanoseconds, one million to a frame: frame 1020 is stamped 1020000000.
      EXPECT_EQ(done.Time(i), (start + i) * 1000000);
    }
    // IOKit: each frame's data where it was asked for; IOUSBHost: packed.
    const size_t offset = Host() ? i * kFrameBytes : i * kPacket;
    ExpectSamples(buffer.data() + offset, 48, 48 * i, "frame " + std::to_string(i));
  }
  // Ten frames of 48 samples. The second transfer's frame, 1030, has started but not passed, so it
  // is not in the count.
  EXPECT_EQ(Audio().SamplesSent(), 480u);
  plugged_->bus->AdvanceFrames(1);
  EXPECT_EQ(next.Wait().Actual(0), kFrameBytes);
  // The count runs on across transfers: the first took samples 0 to 479.
  ExpectSamples(following.data(), 48, 480, "next");
}

TEST_P(AudioTest, HighSpeedEveryMicroFrameSpansAnEighthOfTheRecords) {
  AudioDevice::Options options;
  options.speed = Speed::kHigh;
  options.highSpeedInterval = 1;  // every micro-frame: 6 samples, 24 bytes
  Open(options);
  constexpr uint16_t kRecords = 32;
  const uint16_t packet = Audio().PacketBytes();
  // 24 bytes for 6 samples plus one sample frame of 4.
  ASSERT_EQ(packet, 28);
  std::vector<uint8_t> first(kRecords * packet);
  std::vector<uint8_t> second(kRecords * packet);
  uint64_t start1 = 0;
  uint64_t start2 = 0;
  IsochCatch one;
  IsochCatch two;
  ASSERT_EQ(interface_->IsochRead(0, first.data(), static_cast<uint32_t>(first.size()), kRecords, packet, start1,
                                  one.Callback()),
            io::kSuccess);
  ASSERT_EQ(interface_->IsochRead(0, second.data(), static_cast<uint32_t>(second.size()), kRecords, packet, start2,
                                  two.Callback()),
            io::kSuccess);
  EXPECT_EQ(start1, kFirstFrame + 8);  // two spans of 4 frames
  EXPECT_EQ(start2, start1 + 4);
  // Just far enough for both: 32 records of one micro-frame take 4 frames, so the reads cover 1008
  // to 1011 and 1012 to 1015, and the clock stops at 1016.
  plugged_->bus->AdvanceFrames(16);
  const IsochDone a = one.Wait();
  const IsochDone b = two.Wait();
  for (size_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(a.Actual(i), 24u);
    ASSERT_EQ(b.Actual(i), 24u);
    if (Host()) {
      // Eight records share a frame, so the time is counted in micro-frames of 125000 ns, starting
      // from start1 * 8.
      EXPECT_EQ(a.Time(i), (start1 * 8 + i) * 125000);  // one record per micro-frame
    }
    const size_t offset = Host() ? i * 24 : i * packet;
    ExpectSamples(first.data() + offset, 6, 6 * i, "first");
    // The second read continues at sample 6 * 32 = 192, which shows that no micro-frame was lost
    // or served twice between the two.
    ExpectSamples(second.data() + offset, 6, 6 * (kRecords + i), "second");
  }
}

TEST_P(AudioTest, IsochronousOutReachesTheSpeaker) {
  Open({}, AudioDevice::kSpeakerInterface);
  constexpr uint16_t kFrames = 8;
  std::vector<uint8_t> data(kFrames * kFrameBytes);
  // Since 13 is odd, the pattern repeats only after 256 bytes. That does not line up with the
  // 192-byte frames, so neighbouring frames differ and a swapped or repeated one would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  // Kept apart from data so the end of the test can also show that the write left the caller's
  // buffer unchanged.
  const std::vector<uint8_t> sent = data;
  uint64_t start = 0;
  IsochCatch caught;
  ASSERT_EQ(interface_->IsochWrite(0, data.data(), static_cast<uint32_t>(data.size()), kFrames, kFrameBytes, start,
                                   caught.Callback()),
            io::kSuccess);
  // A write goes where the pipe points: an IN request on this pipe is refused.
  IsochCatch never;
  uint64_t ignored = 0;
  EXPECT_EQ(interface_->IsochRead(0, data.data(), kFrameBytes, 1, kFrameBytes, ignored, never.Callback()),
            io::kBadArgument);
  // Two spans of lead plus the transfer's own span: it covers frames 1016 to 1023 and the clock
  // reaches 1024.
  plugged_->bus->AdvanceFrames(3 * kFrames);
  const IsochDone done = caught.Wait();
  EXPECT_EQ(done.status, io::kSuccess);
  for (size_t i = 0; i < kFrames; ++i) {
    // Each frame asks for exactly the 192 bytes it carries, so the status is plain success and not
    // the underrun seen on the reads.
    EXPECT_EQ(done.FrameStatus(i), 0u);
    EXPECT_EQ(done.Actual(i), kFrameBytes);
  }
  // The 1536 bytes are far below the default maxPlayedBytes, so nothing has been trimmed from the
  // front.
  EXPECT_EQ(Audio().TakePlayed(), sent);
  EXPECT_EQ(data, sent);
}

TEST_P(AudioTest, ATransferAfterAPauseMovesOnUntilItIsNotTooOld) {
  Open();
  constexpr uint16_t kFrames = 10;
  std::vector<uint8_t> buffer(kFrames * kPacket);
  uint64_t start = 0;
  IsochCatch first;
  ASSERT_EQ(interface_->IsochRead(0, buffer.data(), static_cast<uint32_t>(buffer.size()), kFrames, kPacket, start,
                                  first.Callback()),
            io::kSuccess);
  // Two spans of 10 after frame 1000; the transfer ends at 1030, which becomes the next slot.
  ASSERT_EQ(start, 1020u);
  plugged_->bus->AdvanceFrames(100);  // frame 1100: the next slot, 1030, has long passed
  first.Wait();
  IsochCatch second;
  ASSERT_EQ(interface_->IsochRead(0, buffer.data(), static_cast<uint32_t>(buffer.size()), kFrames, kPacket, start,
                                  second.Callback()),
            io::kSuccess);
  // 1030, 1040 ... 1100 are too old; 1110 is taken.
  EXPECT_EQ(start, 1110u);
  // The log counts refusals and spans, not the accepted attempt and not single frames: the eight
  // starts from 1030 to 1100 were refused, and the move from 1030 to 1110 is 8 spans of 10.
  EXPECT_TRUE(LogCapture::Get(0).Contains("ReadIsochPipeAsync(" + std::to_string(PipeInLogs()) +
                                          ", 1110, 10) was invoked 8 times, and start frame incremented with 8 "
                                          "frames."));
  // Takes the clock from 1100 to 1120, right where the transfer at 1110 ends.
  plugged_->bus->AdvanceFrames(20);
  EXPECT_EQ(second.Wait().status, io::kSuccess);
}

TEST_P(AudioTest, RefusedSubmissionsAreRetriedAsThePlatformDoes) {
  Open();
  constexpr uint16_t kFrames = 10;
  // Transfers in flight together each have their own buffer.
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(kFrames * kPacket));
  uint64_t start = 0;
  // Too old twice: moved on a span each time.
  plugged_->device->RefuseNextIsochSubmissions(AudioDevice::kIsochIn, {Status::kIsoTooOld, Status::kIsoTooOld});
  IsochCatch first;
  ASSERT_EQ(interface_->IsochRead(0, buffers[0].data(), kFrames * kPacket, kFrames, kPacket, start,
                                  first.Callback()),
            io::kSuccess);
  // 1020 and 1030 are refused and 1040 is taken, two spans further on.
  EXPECT_EQ(start, 1040u);
  EXPECT_TRUE(LogCapture::Get(0).Contains("ReadIsochPipeAsync(" + std::to_string(PipeInLogs()) +
                                          ", 1040, 10) was invoked 2 times, and start frame incremented with 2 "
                                          "frames."));
  // Too new twice: tried again where it was.
  plugged_->device->RefuseNextIsochSubmissions(AudioDevice::kIsochIn, {Status::kIsoTooNew, Status::kIsoTooNew});
  IsochCatch second;
  ASSERT_EQ(interface_->IsochRead(0, buffers[1].data(), kFrames * kPacket, kFrames, kPacket, start,
                                  second.Callback()),
            io::kSuccess);
  // The slot right after the first transfer, which covers 1040 to 1049. A too-new refusal does not
  // move it, hence the increment of 0 in the log.
  EXPECT_EQ(start, 1050u);
  EXPECT_TRUE(LogCapture::Get(0).Contains("ReadIsochPipeAsync(" + std::to_string(PipeInLogs()) +
                                          ", 1050, 10) was invoked 2 times, and start frame incremented with 0 "
                                          "frames."));
  // Any other refusal is the call's result.
  plugged_->device->RefuseNextIsochSubmissions(AudioDevice::kIsochIn, {Status::kNotResponding});
  IsochCatch third;
  EXPECT_EQ(interface_->IsochRead(0, buffers[2].data(), kFrames * kPacket, kFrames, kPacket, start,
                                  third.Callback()),
            io::kNotResponding);
  // A failed call clears the start frame, so the 1050 left from the second read does not remain.
  EXPECT_EQ(start, 0u);
  // The refused read had been given 1060, so the next free slot is one span later.
  EXPECT_EQ(Adapter().GetNextIsochFrame(), 1070u);  // the slot is used up all the same
  plugged_->bus->AdvanceFrames(100);
  EXPECT_EQ(first.Wait().status, io::kSuccess);
  EXPECT_EQ(second.Wait().status, io::kSuccess);
  plugged_->device->DrainCompletions();
  // A read refused at submission does not call back later, even though the clock has run well past
  // its slot.
  EXPECT_FALSE(third.Ready());
}

TEST_P(AudioTest, FrameFaultsAreRecordedAndSkippedWhenPacked) {
  Open();
  constexpr uint16_t kFrames = 4;
  std::vector<uint8_t> buffer(kFrames * kPacket);
  // The statuses are used up one per frame from the first: frame 0 succeeds, frames 1 and 2 are
  // not sent, and frame 3 finds none left and runs normally.
  plugged_->device->InjectIsochFrameStatuses(AudioDevice::kIsochIn,
                                             {Status::kSuccess, Status::kNotSent, Status::kNotSent2});
  uint64_t start = 0;
  IsochCatch caught;
  ASSERT_EQ(interface_->IsochRead(0, buffer.data(), static_cast<uint32_t>(buffer.size()), kFrames, kPacket, start,
                                  caught.Callback()),
            io::kSuccess);
  plugged_->bus->AdvanceFrames(3 * kFrames);
  const IsochDone done = caught.Wait();
  EXPECT_EQ(done.FrameStatus(1), static_cast<uint32_t>(io::kUsbNotSent1));
  EXPECT_EQ(done.FrameStatus(2), static_cast<uint32_t>(io::kUsbNotSent2));
  EXPECT_EQ(done.Actual(1), 0u);
  EXPECT_EQ(done.Actual(2), 0u);
  EXPECT_EQ(done.Actual(3), kFrameBytes);
  // Frames not sent carry nothing; the microphone's samples go on.
  ExpectSamples(buffer.data(), 48, 0, "frame 0");
  // Frame 3 starts at byte 192 in the packed form, directly after frame 0, and at 3 * 196 = 588 in
  // the other. It holds samples 48 to 95 because the microphone was not asked for data in the two
  // failed frames.
  ExpectSamples(buffer.data() + (Host() ? kFrameBytes : 3 * kPacket), 48, 48, "frame 3");

  // Frames shorter than what the device sends: babble.
  IsochCatch small;
  // Each frame has room for 100 bytes while the device has 192 to send, so the record reports an
  // overrun and counts only the bytes that fit.
  ASSERT_EQ(interface_->IsochRead(0, buffer.data(), 200, 2, 100, start, small.Callback()), io::kSuccess);
  plugged_->bus->AdvanceFrames(10);
  const IsochDone babble = small.Wait();
  EXPECT_EQ(babble.FrameStatus(0), static_cast<uint32_t>(io::kOverrun));
  EXPECT_EQ(babble.Actual(0), 100u);
  // And frames that do not fit the buffer are refused.
  IsochCatch never;
  // Two frames of 196 need 392 bytes, but only 300 are offered.
  EXPECT_EQ(interface_->IsochRead(0, buffer.data(), 300, 2, 196, start, never.Callback()), io::kBadArgument);
}

TEST_P(AudioTest, AbortedTransfersReportAborted) {
  Open();
  std::vector<uint8_t> buffer(8 * kPacket);
  uint64_t start = 0;
  IsochCatch caught;
  ASSERT_EQ(interface_->IsochRead(0, buffer.data(), static_cast<uint32_t>(buffer.size()), 8, kPacket, start,
                                  caught.Callback()),
            io::kSuccess);
  // The clock has not moved since the read, so no frame has run: every record is still open and
  // the abort has to fill it in.
  EXPECT_EQ(interface_->AbortPipe(0), io::kSuccess);
  const IsochDone done = caught.Wait();
  EXPECT_EQ(done.status, io::kAborted);
  ASSERT_EQ(done.frameCount, 8u);
  EXPECT_EQ(done.FrameStatus(0), static_cast<uint32_t>(io::kAborted));
  EXPECT_EQ(done.Actual(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, AudioTest, ::testing::Values(ProxyForm::kIOKit, ProxyForm::kIOUSBHost), FormName);

// The only test here on the real clock. It cannot fix exact start frames, so it checks each one
// against the previous transfer and whatever shift the log reports.
TEST(AudioRealTime, TransfersCompleteOnTheirOwnAsTheClockRuns) {
  Bus::Options busOptions;
  busOptions.clock = FrameClock::Mode::kRealTime;
  Plugged plugged(AudioDevice::Create(), {}, busOptions);
  auto interface = plugged.Configure(AudioDevice::kMicrophoneInterface);
  ASSERT_EQ(interface->SetAlternateInterface(1), io::kSuccess);
  constexpr int kTransfers = 5;
  constexpr uint16_t kFrames = 8;
  std::vector<std::vector<uint8_t>> buffers(kTransfers, std::vector<uint8_t>(kFrames * kPacket));
  // Sized in advance, like the buffers, so that no element moves while a transfer still refers to
  // it.
  std::vector<IsochCatch> caught(kTransfers);
  LogCapture& log = LogCapture::Get(0);
  log.Clear();
  uint64_t previous = 0;
  for (int t = 0; t < kTransfers; ++t) {
    uint64_t start = 0;
    ASSERT_EQ(interface->IsochRead(0, buffers[t].data(), kFrames * kPacket, kFrames, kPacket, start,
                                   caught[t].Callback()),
              io::kSuccess);
    // Back to back, unless the clock passed the next slot before this
    // thread queued the read (a loaded machine may hold it that long): then
    // the proxy moved it on a span for each refusal and said so.
    const auto moved = log.Find(", " + std::to_string(start) + ", " + std::to_string(kFrames) + ") was invoked ");
    uint64_t shifts = 0;
    if (!moved.empty()) {
      const std::string& text = moved.back().text;
      const size_t at = text.find("incremented with ");
      ASSERT_NE(at, std::string::npos) << text;
      shifts = std::stoull(text.substr(at + std::strlen("incremented with ")));
      // A shift of 0 would mean a too-new retry, which is not expected here.
      EXPECT_GT(shifts, 0u) << text;
    }
    if (t > 0) {
      // Shifts count spans: with none, the read starts 8 frames after the previous one, and with 2
      // it starts 24 frames after.
      EXPECT_EQ(start, previous + kFrames * (1 + shifts)) << "transfer " << t;
    }
    previous = start;
  }
  // Runs over all transfers without allowing for gaps. The microphone counts only the intervals in
  // which it is read, so a shifted start delays the samples but skips none.
  uint64_t sample = 0;
  for (int t = 0; t < kTransfers; ++t) {
    const IsochDone done = caught[t].Wait();
    ASSERT_EQ(done.status, io::kSuccess);
    for (size_t i = 0; i < kFrames; ++i) {
      ASSERT_EQ(done.Actual(i), kFrameBytes);
      // Reads the data packed, 192 bytes apart, as in the IOUSBHost form of the tests above, so
      // this depends on the proxy form that default options select.
      ExpectSamples(buffers[t].data() + i * kFrameBytes, 48, sample, "transfer " + std::to_string(t));
      sample += 48;
    }
  }
}

TEST(AudioControl, SamplingFrequencyControlTakesOnlyTheDeviceRate) {
  Plugged plugged(AudioDevice::Create());
  auto& proxy = *plugged.proxy;
  // No alternate setting is selected: the frequency requests travel over the control pipe and need
  // no isochronous pipe open.
  ASSERT_EQ(proxy.SetConfiguration(1), io::kSuccess);
  // Low byte first: 48000 is 0xBB80 and 44100 is 0xAC44.
  const std::vector<uint8_t> rate48k{0x80, 0xBB, 0x00};
  const std::vector<uint8_t> rate44k{0x44, 0xAC, 0x00};
  EXPECT_EQ(testing::Control(proxy, 0x22, AudioDevice::kSetCur, AudioDevice::kSamplingFrequencyControl,
                             AudioDevice::kIsochIn, 3, rate48k)
                .status,
            io::kSuccess);
  EXPECT_EQ(testing::Control(proxy, 0xA2, AudioDevice::kGetCur, AudioDevice::kSamplingFrequencyControl,
                             AudioDevice::kIsochIn, 3)
                .data,
            rate48k);
  EXPECT_EQ(testing::Control(proxy, 0x22, AudioDevice::kSetCur, AudioDevice::kSamplingFrequencyControl,
                             AudioDevice::kIsochOut, 3, rate44k)
                .status,
            io::kUsbHostPipeStalled);
  // The stalled request must not have changed the speaker's rate.
  EXPECT_EQ(static_cast<AudioDevice&>(*plugged.device).GetSamplingFrequency(AudioDevice::kIsochOut), 48000u);
}

}  // namespace
}  // namespace usbsim
