// The same sessions with the same simulated devices through the server
// translator and the Mac server on each proxy family: the IOKit plug-ins
// (the system before macOS 12) and the IOUSBHost framework (from 12). What
// the using side's host stack sees must not depend on the family: every
// completion (status, length, data, isochronous packets) is written down,
// and the two transcripts must be the same.
//
//   using side    HostController -> client hub -> MacClient
//   link          request packets as LZ4-compressed parcel bodies
//   sharing side  server hub -> MacServer -> MacDevice's proxies of the family -> registry -> usbsim device
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/usbsim/AudioDevice.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/MassStorage.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/TestBytes.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/MacServer.h"

namespace nuvo::testing {
namespace {

using nexalis::USB::Testing::Family;
using Transcript = std::vector<std::string>;

// Both hubs, the host double and the messages built in the tests carry this one id.
constexpr uint32_t kDeviceId = 43;
constexpr uint8_t kPort = 2;

// Two lowercase digits per byte with no separator, so the bytes 0x0a and 0xff become "0aff"; an
// empty span gives an empty string.
std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  // Two digits and the terminating zero that snprintf writes.
  char two[3];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof(two), "%02x", byte);
    text += two;
  }
  return text;
}

using nexalis::Testing::Pattern;

// One device shared on the sharing side and used by the host double, on
// one proxy family.
class Session {
 public:
  // Brings the whole path up in order: the device is plugged in, the hubs are joined in both
  // directions, the server side starts, then the client side. A failed step is recorded and the
  // constructor runs on, because the ASSERT macros return from the function and cannot be used in
  // a constructor.
  Session(Family family, usbsim::Device::Ptr device)
      : backend_(family), timing_(nexalis::USB::Testing::ScopedProxyTiming::Instant()), device_(std::move(device)) {
    EXPECT_TRUE(local_.Plug(kPort, device_));
    LoopbackHub::Options options;
    options.deviceId = kDeviceId;
    options.compression = kCompressLz4;
    server_ = std::make_unique<LoopbackHub>(LoopbackHub::Role::kServer, options);
    client_ = std::make_unique<LoopbackHub>(LoopbackHub::Role::kClient, options);
    server_->connect(client_.get());
    client_->connect(server_.get());
    server_->setDevice(local_.RecordAt(kPort));
    EXPECT_EQ(server_->startup(MacServer::make(server_.get(), MacServer::Options{0})), 0);
    Client::Options clientOptions;
    // With 1 the sharing side may push IN data ahead of the host's reads. With 0 the data stays in
    // the device until a transfer asks for it.
    clientOptions.optimizeUsbTraffic = 0;
    clientOptions.userSpaceController = true;
    EXPECT_EQ(client_->startup(MacClient::make(client_.get(), clientOptions), client_->speedRecorder()), 0);
    EXPECT_TRUE(client_->waitForSpeeds(1));
    host_ = std::make_unique<HostController>(*client_, kDeviceId);
    // The speed is the first line of each transcript; -1 stands for none reported and keeps back()
    // off an empty list.
    Note("speed", client_->speeds().empty() ? -1 : static_cast<int>(client_->speeds().back()));
  }
  // Both sides stop while both hubs still exist, since each holds a bare pointer to the other.
  ~Session() {
    client_->shutdown();
    server_->shutdown();
  }

  HostController& Host() { return *host_; }
  const usbsim::Device::Ptr& Device() const { return device_; }
  const usbsim::Bus::Ptr& Bus() const { return local_.Bus(); }
  // The empty task returns once the server's loop has run it, so work queued there earlier, such
  // as a submitted transfer, has been handed on to the device.
  void Settle() { server_->loop()->PerformSync([] {}); }
  const Transcript& Written() const { return transcript_; }

  void Note(const std::string& step, int value) { transcript_.push_back(step + " " + std::to_string(value)); }
  // A two-byte report reads "report status 0 length 2 data 0aff"; each isochronous packet adds its
  // length and status, as in " [192/0]". The words "never came" are what the comparison later
  // searches for.
  void Note(const std::string& step, const Completed& done) {
    std::string line = step + (done.arrived ? "" : " never came") + " status " + std::to_string(done->status) +
                       " length " + std::to_string(done->actualLength) + " data " + Hex(done->data);
    for (const IsochPacket& packet : done->packets) {
      line += " [" + std::to_string(packet.length) + "/" + std::to_string(packet.status) + "]";
    }
    transcript_.push_back(line);
  }
  // The setup packet is passed on as a bare pointer without its size, so callers must give all
  // eight bytes. Its 16-bit fields are low byte first.
  Completed Control(const std::string& step, std::vector<uint8_t> setup, std::span<const uint8_t> out = {}) {
    Completed done = host_->control(setup.data(), out);
    Note(step, done);
    return done;
  }
  // Reads the descriptors and selects configuration 1, as a host enumerates.
  void Enumerate() {
    Control("device descriptor", {0x80, 6, 0, 1, 0, 0, 64, 0});
    Completed head = Control("configuration head", {0x80, 6, 0, 2, 0, 0, 9, 0});
    // Bytes 2 and 3 of the configuration descriptor hold the length of the whole set. If the head
    // came short, 9 merely asks for the head again.
    const uint16_t total = head.arrived && head->data.size() >= 4 ? le::load16(head->data.data() + 2) : 9;
    Control("configuration", {0x80, 6, 0, 2, 0, 0, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)});
    Control("string 2", {0x80, 6, 2, 3, 0x09, 0x04, 0xFF, 0});
    // Endpoints other than the control endpoint work only once a configuration is selected, so
    // this comes before any bulk, interrupt or isochronous step.
    Control("set configuration", {0x00, 9, 1, 0, 0, 0, 0, 0});
    Control("get configuration", {0x80, 8, 0, 0, 0, 0, 1, 0});
  }

 private:
  // Members are built from the top down and destroyed from the bottom up: the family and timing
  // are set before the bus and hubs exist and outlast them, and the host double goes before the
  // client hub it was built on.
  nexalis::USB::Testing::ScopedBackend backend_;
  nexalis::USB::Testing::ScopedProxyTiming timing_;
  nexalis::USB::Testing::LocalBus local_;
  usbsim::Device::Ptr device_;
  std::unique_ptr<LoopbackHub> server_;
  std::unique_ptr<LoopbackHub> client_;
  std::unique_ptr<HostController> host_;
  Transcript transcript_;
};

using Script = std::function<void(Session&)>;

// Runs the script on a fresh device in each family; the transcripts.
void ExpectTheSameOnBothFamilies(const std::function<usbsim::Device::Ptr()>& make, const Script& script) {
  Transcript transcripts[2];
  const Family families[2] = {Family::kIOKit, Family::kIOUSBHost};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(nexalis::USB::Testing::FamilyName(families[i]));
    // Each family gets a new device, and the session ends with the loop pass, so no device state
    // carries over and the two families never run at once.
    Session session(families[i], make());
    script(session);
    // Copied here because the session, which owns the transcript, is about to be destroyed.
    transcripts[i] = session.Written();
  }
  // Stops here on a difference, as the loop below indexes both transcripts by the length of the
  // first.
  ASSERT_EQ(transcripts[0].size(), transcripts[1].size());
  for (size_t line = 0; line < transcripts[0].size(); ++line) {
    EXPECT_EQ(transcripts[0][line], transcripts[1][line]) << "line " << line;
    // Two transcripts that lack the same completion would compare equal, so a missing one is a
    // failure of its own. Looking in the first is enough, since the lines must match.
    EXPECT_EQ(transcripts[0][line].find("never came"), std::string::npos) << transcripts[0][line];
  }
}

TEST(ProxyFamilies, DongleSessionsAreTheSame) {
  ExpectTheSameOnBothFamilies([] { return usbsim::HidDongle::Create(); }, [](Session& s) {
    s.Enumerate();
    const std::vector<uint8_t> challenge = Pattern(16, 7);
    s.Control("set challenge", {0x40, 2, 0, 0, 0, 0, 16, 0}, challenge);
    s.Control("get response", {0xC0, 3, 0, 0, 0, 0, 16, 0});
    s.Control("unknown vendor request", {0xC0, 0x77, 0, 0, 0, 0, 4, 0});
    s.Control("status", {0x80, 0, 0, 0, 0, 0, 2, 0});
    auto dongle = std::static_pointer_cast<usbsim::HidDongle>(s.Device());
    for (int round = 0; round < 3; ++round) {
      // The seeds 100, 101 and 102 give each report different bytes, so a repeated or stale report
      // shows in the transcript.
      HostController::TransferPtr read = s.Host().submit(
          makeDataMessage(s.Host().nextContext(), kDeviceId, pipeWord(kTransferInterrupt, 1, true), 64));
      dongle->SendReport(Pattern(64, 100 + round));
      s.Note("report", s.Host().finish(read));
    }
  });
}

TEST(ProxyFamilies, LoopbackSessionsAreTheSame) {
  ExpectTheSameOnBothFamilies([] { return usbsim::BulkLoopback::Create(); }, [](Session& s) {
    s.Enumerate();
    for (uint32_t i = 0; i < 12; ++i) {
      // Sizes jump about between 1 and 20000 bytes: round 0 gives 1, round 1 gives 4094, and round
      // 5 gives 20465 % 20000 + 1 = 466.
      const size_t size = 1 + (i * 4093) % 20000;
      s.Note("out", s.Host().bulkOut(1, Pattern(size, i)));
      s.Note("in", s.Host().bulkIn(1, static_cast<uint32_t>(size)));
    }
    // Left unread, so the next two requests meet a loopback that still holds data.
    s.Host().bulkOut(1, Pattern(300, 99));
    s.Control("fill", {0xC0, 1, 0, 0, 0, 0, 4, 0});
    s.Control("clear", {0x40, 2, 0, 0, 0, 0, 0, 0});
    const uint32_t pipe = pipeWord(kTransferBulk, 1, true);
    // Comes after the clear: with bytes still held, this read would complete with data and leave
    // nothing to cancel.
    HostController::TransferPtr pending =
        s.Host().submit(makeDataMessage(s.Host().nextContext(), kDeviceId, pipe, 512));
    // The read must have reached the device before the cancel; otherwise the outcome could depend
    // on timing and differ between the families.
    s.Settle();
    s.Note("cancel", s.Host().cancel(pending, pipe));
    s.Note("cancelled", s.Host().finish(pending));
  });
}

TEST(ProxyFamilies, MassStorageSessionsAreTheSame) {
  ExpectTheSameOnBothFamilies([] { return usbsim::MassStorage::Create(); }, [](Session& s) {
    s.Enumerate();
    s.Control("get max lun", {0xA1, 0xFE, 0, 0, 0, 0, 1, 0});  // stalls: one unit
    uint32_t tag = 0x100;
    // Runs one bulk-only command: the command block goes out, then the data stage if there is one,
    // then the status is read. For an OUT command, `out` must hold `length` bytes.
    auto command = [&](const std::string& name, std::vector<uint8_t> cb, uint32_t length, bool in,
                       std::vector<uint8_t> out = {}) {
      std::vector<uint8_t> cbw(31, 0);
      le::store32(cbw.data(), usbsim::MassStorage::kCbwSignature);
      // Counted up first, so the first command carries 0x101; the device repeats the tag in its
      // status.
      le::store32(cbw.data() + 4, ++tag);
      le::store32(cbw.data() + 8, length);
      cbw[12] = in ? 0x80 : 0x00;
      cbw[14] = static_cast<uint8_t>(cb.size());
      // The command starts at byte 15 of 31, which leaves room for at most 16 bytes.
      std::copy(cb.begin(), cb.end(), cbw.begin() + 15);
      s.Note(name + " command", s.Host().bulkOut(2, cbw));
      if (length > 0) s.Note(name + " data", in ? s.Host().bulkIn(1, length) : s.Host().bulkOut(2, out));
      s.Note(name + " status", s.Host().bulkIn(1, usbsim::MassStorage::kCswBytes));
    };
    command("inquiry", {usbsim::MassStorage::kInquiry, 0, 0, 0, 36, 0}, 36, true);
    command("capacity", {usbsim::MassStorage::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
    // Block address and count are high byte first: block 7, one block of 512 bytes. The read below
    // fetches the same block, so its data shows what was stored.
    command("write", {usbsim::MassStorage::kWrite10, 0, 0, 0, 0, 7, 0, 0, 1, 0}, 512, false, Pattern(512, 5));
    command("read", {usbsim::MassStorage::kRead10, 0, 0, 0, 0, 7, 0, 0, 1, 0}, 512, true);
  });
}

TEST(ProxyFamilies, AudioSessionsAreTheSame) {
  ExpectTheSameOnBothFamilies([] { return usbsim::AudioDevice::Create(); }, [](Session& s) {
    s.Enumerate();
    // SET_INTERFACE with the alternate setting in the third byte and the interface in the fifth:
    // alternate 1 of interface 1, then of interface 2.
    s.Control("speaker on", {0x01, 11, 1, 0, 1, 0, 0, 0});
    s.Control("microphone on", {0x01, 11, 1, 0, 2, 0, 0, 0});
    constexpr uint32_t kFrameBytes = 192;
    std::vector<IsochPacket> packets;
    // Packets lie end to end at offsets 0, 192, up to 1344, making 1536 bytes.
    for (uint32_t i = 0; i < 8; ++i) packets.push_back({i * kFrameBytes, kFrameBytes, 0});
    // Set before the recording is submitted. The second frame comes empty and counts as success,
    // so it is written as "[0/0]" and the recording holds 7 * 192 = 1344 bytes.
    s.Device()->InjectIsochFrameStatuses(usbsim::AudioDevice::kIsochIn,
                                         {usbsim::Status::kSuccess, usbsim::Status::kUnderrun});
    HostController::TransferPtr play = s.Host().submit(makeIsochMessage(
        s.Host().nextContext(), kDeviceId, pipeWord(kTransferIsoch, 1, false), 0, packets, 8 * kFrameBytes,
        Pattern(8 * kFrameBytes, 3)));
    HostController::TransferPtr record = s.Host().submit(makeIsochMessage(
        s.Host().nextContext(), kDeviceId, pipeWord(kTransferIsoch, 2, true), 0, packets, 8 * kFrameBytes));
    // Both transfers must be with the device before the bus frames are advanced, as those frames
    // are what carry them.
    s.Settle();
    s.Bus()->AdvanceFrames(64);
    s.Note("played", s.Host().finish(play, true));
    s.Note("recorded", s.Host().finish(record, true));
    s.Device()->DrainCompletions();
    // Written as 1 when the speaker received exactly the bytes sent, else 0.
    s.Note("speaker heard", static_cast<int>(
                                std::static_pointer_cast<usbsim::AudioDevice>(s.Device())->TakePlayed() ==
                                Pattern(8 * kFrameBytes, 3)));
  });
}

}  // namespace
}  // namespace nuvo::testing
