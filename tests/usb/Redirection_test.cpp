// One USB device redirected end to end in one process.
//
//   using side    HostController (the driver bridge) -> client hub "wl:hub_id:42c" -> MacClient
//   link          request packets as parcel bodies, LZ4 as the USB transport compresses them
//   sharing side  server hub "wl:hub_id:42s" -> MacServer -> the device layer's proxies (IOKit
//                 plug-ins or IOUSBHost framework, as the system version picks) -> registry -> device
//                 on bus port 1
//
// The host double enumerates the device and uses it as the operating
// system would; every packet goes through serialisation and the receive
// rules, and the device's answers come back on the device layer's
// completion threads. Every test runs on both proxy families, with the
// same results.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "testbed/usbsim/AudioDevice.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/HidDongle.h"
#include "testbed/usbsim/MassStorage.h"
#include "tests/support/HostSteps.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/NuvoLoopback.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/MacServer.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/StreamContext.h"

namespace nuvo::testing {
namespace {

constexpr uint32_t kDeviceId = 42;
constexpr uint8_t kPort = 1;

using nexalis::Testing::BytesOf;
using nexalis::Testing::Pattern;

using nexalis::USB::Testing::Family;

class Redirection : public ::testing::TestWithParam<Family> {
 protected:
  Redirection() : backend(GetParam()), timing(nexalis::USB::Testing::ScopedProxyTiming::Instant()) {}
  void TearDown() override {
    if (client) client->shutdown();
    if (server) server->shutdown();
    client.reset();
    server.reset();
  }

  // Shares `device` on bus port 1 and starts both sides; the speed the
  // using side reported.
  usb_device_speed share(usbsim::Device::Ptr device, Client::Options options = {},
                         std::chrono::milliseconds claimWait = std::chrono::milliseconds(0)) {
    local = std::make_unique<nexalis::USB::Testing::LocalBus>();
    bus = local->Bus();
    simulated = std::move(device);
    EXPECT_TRUE(local->Plug(kPort, simulated));
    record = local->RecordAt(kPort);

    LoopbackHub::Options hubOptions;
    hubOptions.deviceId = kDeviceId;
    hubOptions.compression = kCompressLz4;
    hubOptions.claimWait = claimWait;
    server = std::make_unique<LoopbackHub>(LoopbackHub::Role::kServer, hubOptions);
    client = std::make_unique<LoopbackHub>(LoopbackHub::Role::kClient, hubOptions);
    server->connect(client.get());
    client->connect(server.get());
    server->setDevice(record);
    EXPECT_EQ(server->startup(MacServer::make(server.get(), MacServer::Options{0})), 0);

    if (!options.optimizeUsbTraffic) options.optimizeUsbTraffic = 0;
    if (!options.userSpaceController) options.userSpaceController = true;
    EXPECT_EQ(client->startup(MacClient::make(client.get(), options), client->speedRecorder()), 0);
    EXPECT_TRUE(client->waitForSpeeds(1));
    host = std::make_unique<HostController>(*client, kDeviceId);
    return client->speeds().empty() ? USB_SPEED_UNKNOWN : client->speeds().back();
  }

  // Reads the device and configuration descriptors and selects configuration 1.
  void enumerate() {
    const usbsim::DescriptorSet& descriptors = simulated->GetDescriptors();
    Enumerated read;
    enumerateDevice(*host, &read, 64);
    EXPECT_EQ(read.device, usbsim::EncodeDeviceDescriptor(descriptors.device, descriptors.speed));
    EXPECT_EQ(read.configuration,
              usbsim::EncodeConfiguration(descriptors.device.configurations.front(), descriptors.speed));
    EXPECT_EQ(simulated->GetConfiguration(), 1);
  }

  // Plugs the device in again at the port and gives the record its new entry.
  bool replug(const usbsim::Device::Ptr& device) {
    return local->Plug(kPort, device) && local->Refresh(record, kPort);
  }

  nexalis::USB::Testing::ScopedBackend backend;
  nexalis::USB::Testing::ScopedProxyTiming timing;
  std::unique_ptr<nexalis::USB::Testing::LocalBus> local;
  usbsim::Bus::Ptr bus;
  usbsim::Device::Ptr simulated;
  nexalis::USB::MacDevice::Ptr record;
  std::unique_ptr<LoopbackHub> server;
  std::unique_ptr<LoopbackHub> client;
  std::unique_ptr<HostController> host;
};

TEST_P(Redirection, EnumeratesTheDeviceAndSelectsItsSettings) {
  EXPECT_EQ(share(usbsim::AudioDevice::Create()), USB_SPEED_FULL);
  enumerate();
  // SET_INTERFACE: the speaker's streaming alternate, and back.
  for (uint8_t alternate : {1, 0}) {
    const uint8_t setInterface[8] = {0x01, 11, alternate, 0, 1, 0, 0, 0};
    Completed done = host->control(setInterface);
    ASSERT_TRUE(done.arrived);
    EXPECT_EQ(done->status, 0);
    EXPECT_EQ(simulated->GetAlternateSetting(1), alternate);
  }
  const uint8_t getInterface[8] = {0x81, 10, 0, 0, 1, 0, 1, 0};
  Completed current = host->control(getInterface);
  EXPECT_EQ(BytesOf(current->data), std::vector<uint8_t>{0});
  const uint8_t getString[8] = {0x80, 6, 2, 3, 0x09, 0x04, 0xFF, 0};
  Completed product = host->control(getString);
  EXPECT_EQ(product->data.size(), 2u + 2 * std::string("usbsim audio").size());
}

TEST_P(Redirection, AThousandBulkRoundTripsCarryTheirData) {
  EXPECT_EQ(share(usbsim::BulkLoopback::Create()), USB_SPEED_HIGH);
  enumerate();
  for (uint32_t i = 0; i < 1000; ++i) {
    const size_t size = 1 + (i * 997) % 16384;
    const std::vector<uint8_t> out = Pattern(size, i);
    Completed sent = host->bulkOut(usbsim::BulkLoopback::kBulkOut, out);
    ASSERT_TRUE(sent.arrived) << i;
    ASSERT_EQ(sent->status, 0) << i;
    ASSERT_EQ(sent->actualLength, size) << i;
    Completed back = host->bulkIn(1, static_cast<uint32_t>(size));
    ASSERT_TRUE(back.arrived) << i;
    ASSERT_EQ(back->status, 0) << i;
    ASSERT_EQ(BytesOf(back->data), out) << i;
  }
  EXPECT_EQ(server->refusedParcels(), 0u);
}

TEST_P(Redirection, InterruptInTravelsThroughAutoIn) {
  Client::Options options;
  options.optimizeUsbTraffic = 1;
  EXPECT_EQ(share(usbsim::HidDongle::Create(), options), USB_SPEED_FULL);
  enumerate();
  auto dongle = std::static_pointer_cast<usbsim::HidDongle>(simulated);

  // A vendor request first: the dongle's challenge and response.
  const std::vector<uint8_t> challenge = Pattern(16, 7);
  const uint8_t setChallenge[8] = {0x40, 2, 0, 0, 0, 0, 16, 0};
  EXPECT_EQ(host->control(setChallenge, challenge)->status, 0);
  const uint8_t getResponse[8] = {0xC0, 3, 0, 0, 0, 0, 16, 0};
  EXPECT_EQ(BytesOf(host->control(getResponse)->data), usbsim::HidDongle::Respond(challenge));

  const uint32_t pipe = pipeWord(kTransferInterrupt, 1, true);
  for (int round = 0; round < 20; ++round) {
    const std::vector<uint8_t> report = Pattern(64, 100 + round);
    HostController::TransferPtr read =
        host->submit(makeDataMessage(host->nextContext(), kDeviceId, pipe, 64));
    ASSERT_TRUE(dongle->SendReport(report));
    Completed done = host->finish(read);
    ASSERT_TRUE(done.arrived) << round;
    EXPECT_EQ(done->status, 0);
    EXPECT_EQ(BytesOf(done->data), report) << round;
  }
  // The first transfer made the stream; the rest were served from pushed data.
  EXPECT_TRUE(StreamRegistry::find(kDeviceId, 0, usbsim::HidDongle::kInterruptIn));
}

TEST_P(Redirection, CancelOfAPendingBulkInAbortsItEverywhere) {
  share(usbsim::BulkLoopback::Create());
  enumerate();
  const uint32_t pipe = pipeWord(kTransferBulk, 1, true);
  HostController::TransferPtr read = host->submit(makeDataMessage(host->nextContext(), kDeviceId, pipe, 512));
  // The device has nothing to send: the transfer waits there.
  server->loop()->PerformSync([] {});
  simulated->DrainCompletions();
  EXPECT_FALSE(read->completed());
  EXPECT_EQ(host->cancel(read, pipe), 0);
  Completed done = host->finish(read);
  ASSERT_TRUE(done.arrived);
  EXPECT_EQ(done->status, kIOReturnAborted);
  EXPECT_EQ(read->completions(), 1);

  // The pipe works on afterwards; the cancelled transfer's late answer is dropped.
  const std::vector<uint8_t> out = Pattern(100, 1);
  EXPECT_EQ(host->bulkOut(1, out)->status, 0);
  EXPECT_EQ(BytesOf(host->bulkIn(1, 100)->data), out);
  EXPECT_EQ(simulated->PendingTransfers(usbsim::BulkLoopback::kBulkIn), 0u);
}

// Holds the using side's hub loop: what the sharing side sends meanwhile
// waits in the link until the hold ends.
class LoopHold {
 public:
  explicit LoopHold(LoopbackHub& hub) {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inside = entered->get_future();
    std::shared_future<void> released = release_.get_future().share();
    hub.loop()->Perform([entered, released] {
      entered->set_value();
      released.wait();
    });
    inside.wait();
  }
  ~LoopHold() { end(); }
  void end() {
    if (held_) release_.set_value();
    held_ = false;
  }

 private:
  std::promise<void> release_;
  bool held_ = true;
};

// A cancel racing the device's answer, with and without "optimize-usb-
// traffic", on the bulk loopback and the HID dongle. Each round the device
// gives a chunk while the host cancels its waiting IN transfer, then a
// marker chunk for the host's next transfers:
//   in flight  the device answers the transfer and the answer is on its way
//              (held at the using side) when the cancel is made;
//   after      the cancel reaches the sharing side first, and the device
//              gives its chunk after it.
// The host reads on after each cancel; every byte the device gave reaches it
// once, in order, and every transfer completes once.
TEST_P(Redirection, ACancelRacingTheDevicesAnswerLosesNoByte) {
  enum class Kind { kLoopback, kDongle };
  struct Case {
    Kind kind;
    int optimize;
  };
  const Case cases[] = {
      {Kind::kLoopback, 0}, {Kind::kLoopback, 1}, {Kind::kDongle, 0}, {Kind::kDongle, 1}};
  constexpr int kRounds = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.kind == Kind::kLoopback ? "bulk loopback" : "HID dongle")
                                      << ", optimize-usb-traffic " << c.optimize);
    Client::Options options;
    options.optimizeUsbTraffic = c.optimize;
    const bool loopback = c.kind == Kind::kLoopback;
    share(loopback ? usbsim::Device::Ptr(usbsim::BulkLoopback::Create()) : usbsim::HidDongle::Create(), options);
    enumerate();
    const uint32_t in = loopback ? pipeWord(kTransferBulk, 1, true) : pipeWord(kTransferInterrupt, 1, true);
    const uint32_t length = loopback ? 512 : 64;
    constexpr size_t kChunk = 64;  // the dongle's report size
    std::vector<HostController::TransferPtr> outs;
    // The device gives one chunk (a report, or bytes looped back from an OUT).
    auto give = [&](const std::vector<uint8_t>& chunk) {
      if (loopback) {
        outs.push_back(host->submit(makeDataMessage(host->nextContext(), kDeviceId, pipeWord(kTransferBulk, 1, false),
                                                    static_cast<uint32_t>(chunk.size()), chunk)));
      } else {
        ASSERT_TRUE(std::static_pointer_cast<usbsim::HidDongle>(simulated)->SendReport(chunk));
      }
    };
    // Waits until the sharing side has sent `count` more parcels than `before`.
    auto waitForParcels = [&](uint64_t before, uint64_t count) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server->parcelsSent() < before + count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_GE(server->parcelsSent(), before + count);
    };
    // Parcels the sharing side sends when the device gives a chunk while an
    // IN transfer waits for it: the push, or the IN transfer's answer and
    // the OUT's answer. After a cancel only a push is waited for: without
    // optimization the chunk waits in the device for the next transfer.
    const uint64_t inFlightParcels = c.optimize == 1 ? 1 : loopback ? 2 : 1;
    const uint64_t afterParcels = c.optimize == 1 ? 1 : 0;
    auto read = [&] { return host->submit(makeDataMessage(host->nextContext(), kDeviceId, in, length)); };

    std::vector<uint8_t> given;
    std::vector<uint8_t> received;
    std::vector<HostController::TransferPtr> transfers;
    auto take = [&](const HostController::TransferPtr& transfer) {
      Completed done = host->finish(transfer);
      EXPECT_TRUE(done.arrived);
      received.insert(received.end(), done->data.begin(), done->data.end());
      transfers.push_back(transfer);
    };
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::vector<uint8_t> chunk = Pattern(kChunk, 1000 + round);
      const std::vector<uint8_t> marker = Pattern(kChunk, 2000 + round);
      HostController::TransferPtr cancelled;
      if (round % 2 == 0) {
        // In flight: the answer waits at the using side while the host cancels.
        LoopHold hold(*client);
        cancelled = read();
        const uint64_t before = server->parcelsSent();
        ASSERT_NO_FATAL_FAILURE(give(chunk));
        ASSERT_NO_FATAL_FAILURE(waitForParcels(before, inFlightParcels));
        EXPECT_EQ(host->cancel(cancelled, in), 0);
      } else {
        // After: the sharing side has taken the cancel before the device gives.
        cancelled = read();
        server->loop()->PerformSync([] {});
        EXPECT_EQ(host->cancel(cancelled, in), 0);
        server->loop()->PerformSync([] {});
        const uint64_t before = server->parcelsSent();
        ASSERT_NO_FATAL_FAILURE(give(chunk));
        ASSERT_NO_FATAL_FAILURE(waitForParcels(before, afterParcels));
      }
      // What the sharing side sent has reached the using side before the
      // host's next transfer.
      client->loop()->PerformSync([] {});
      given.insert(given.end(), chunk.begin(), chunk.end());
      take(cancelled);
      HostController::TransferPtr next = read();
      ASSERT_NO_FATAL_FAILURE(give(marker));
      given.insert(given.end(), marker.begin(), marker.end());
      take(next);
      // Nothing was skipped: what came so far is the start of what was given.
      ASSERT_LE(received.size(), given.size());
      ASSERT_EQ(received, std::vector<uint8_t>(given.begin(), given.begin() + received.size()));
      while (received.size() < given.size()) {
        const size_t before = received.size();
        ASSERT_NO_FATAL_FAILURE(take(read()));
        ASSERT_GT(received.size(), before);
      }
      ASSERT_EQ(received, given);
    }
    for (const HostController::TransferPtr& transfer : transfers) EXPECT_EQ(transfer->completions(), 1);
    for (const HostController::TransferPtr& out : outs) {
      Completed sent = host->finish(out);
      EXPECT_TRUE(sent.arrived);
      EXPECT_EQ(sent->status, 0);
    }
    EXPECT_EQ(received, given);
    TearDown();
  }
}

TEST_P(Redirection, MassStorageGetMaxLunStallIsOneUnit) {
  share(usbsim::MassStorage::Create());
  enumerate();
  const uint8_t getMaxLun[8] = {0xA1, 0xFE, 0, 0, 0, 0, 1, 0};
  Completed lun = host->control(getMaxLun);
  ASSERT_TRUE(lun.arrived);
  EXPECT_EQ(lun->status, 0);
  EXPECT_EQ(BytesOf(lun->data), std::vector<uint8_t>{0});

  // INQUIRY through the bulk-only transport.
  std::vector<uint8_t> cbw(31, 0);
  le::store32(cbw.data(), 0x43425355);
  le::store32(cbw.data() + 4, 0x1234);
  le::store32(cbw.data() + 8, 36);
  cbw[12] = 0x80;
  cbw[14] = 6;
  cbw[15] = 0x12;  // INQUIRY
  cbw[19] = 36;
  EXPECT_EQ(host->bulkOut(2, cbw)->status, 0);
  Completed data = host->bulkIn(1, 36);
  ASSERT_EQ(data->data.size(), 36u);
  EXPECT_EQ(std::string(data->data.begin() + 8, data->data.begin() + 14), "usbsim");
  Completed csw = host->bulkIn(1, 13);
  ASSERT_EQ(csw->data.size(), 13u);
  EXPECT_EQ(le::load32(csw->data.data()), 0x53425355u);
  EXPECT_EQ(le::load32(csw->data.data() + 4), 0x1234u);
  EXPECT_EQ(csw->data[12], 0);
}

// Isochronous transfers through either proxy family: the IOKit form's frames
// come at steps of their requested length and are moved together by the
// server, the IOUSBHost form's come packed.
TEST_P(Redirection, AudioBothWays) {
  share(usbsim::AudioDevice::Create());
  enumerate();
  auto audio = std::static_pointer_cast<usbsim::AudioDevice>(simulated);
  for (uint8_t iface : {1, 2}) {
    const uint8_t setInterface[8] = {0x01, 11, 1, 0, iface, 0, 0, 0};
    ASSERT_EQ(host->control(setInterface)->status, 0);
  }
  constexpr uint32_t kFrameBytes = 192;  // 48 samples of 2 channels x 16 bits per millisecond
  std::vector<IsochPacket> packets;
  for (uint32_t i = 0; i < 8; ++i) packets.push_back({i * kFrameBytes, kFrameBytes, 0});

  // The microphone's second frame comes empty.
  simulated->InjectIsochFrameStatuses(usbsim::AudioDevice::kIsochIn,
                                      {usbsim::Status::kSuccess, usbsim::Status::kUnderrun});
  const std::vector<uint8_t> sound = Pattern(8 * kFrameBytes, 3);
  HostController::TransferPtr play = host->submit(makeIsochMessage(
      host->nextContext(), kDeviceId, pipeWord(kTransferIsoch, 1, false), 0, packets, 8 * kFrameBytes, sound));
  HostController::TransferPtr record = host->submit(makeIsochMessage(
      host->nextContext(), kDeviceId, pipeWord(kTransferIsoch, 2, true), 0, packets, 8 * kFrameBytes));
  server->loop()->PerformSync([] {});  // both are submitted to the device
  bus->AdvanceFrames(64);

  Completed played = host->finish(play, true);
  ASSERT_TRUE(played.arrived);
  EXPECT_EQ(played->status, 0);
  EXPECT_EQ(played->packetCount, 8u);
  Completed heard = host->finish(record, true);
  ASSERT_TRUE(heard.arrived);
  EXPECT_EQ(heard->status, 0);
  ASSERT_EQ(heard->packets.size(), 8u);
  EXPECT_EQ(heard->packets[0].length, kFrameBytes);
  EXPECT_EQ(heard->packets[1].length, 0u);
  EXPECT_EQ(heard->packets[1].status, 0u);  // an underrun counts as success
  EXPECT_EQ(heard->packets[2].length, kFrameBytes);
  EXPECT_EQ(heard->actualLength, 7u * kFrameBytes);
  ASSERT_EQ(heard->data.size(), 7u * kFrameBytes);
  // The microphone counts samples: left channel n, right channel ~n; an
  // empty frame sends none, so the frames follow on without a gap.
  const uint16_t first = le::load16(heard->data.data());
  for (uint32_t s = 0; s < 7 * 48; ++s) {
    const auto n = static_cast<uint16_t>(first + s);
    ASSERT_EQ(le::load16(heard->data.data() + 4 * s), n) << s;
    ASSERT_EQ(le::load16(heard->data.data() + 4 * s + 2), static_cast<uint16_t>(~n)) << s;
  }
  simulated->DrainCompletions();
  EXPECT_EQ(audio->TakePlayed(), sound);
}

// The device goes away and comes back: the sharing side sends a RESET, the
// using side runs its start exchange again and the device works as before.
TEST_P(Redirection, DetachAndReattachRunsASecondStart) {
  share(usbsim::BulkLoopback::Create());
  enumerate();
  const uint32_t pipe = pipeWord(kTransferBulk, 1, true);
  HostController::TransferPtr read = host->submit(makeDataMessage(host->nextContext(), kDeviceId, pipe, 512));
  server->loop()->PerformSync([] {});

  usbsim::Device::Ptr device = bus->Unplug(kPort);
  server->deviceDetached();
  Completed lost = host->finish(read);  // the device layer ends what was pending
  ASSERT_TRUE(lost.arrived);
  EXPECT_NE(lost->status, 0);

  ASSERT_TRUE(replug(device));
  server->deviceAttached(record);
  ASSERT_TRUE(client->waitForSpeeds(2));
  EXPECT_EQ(client->speeds()[1], USB_SPEED_HIGH);
  enumerate();
  const std::vector<uint8_t> out = Pattern(4096, 9);
  EXPECT_EQ(host->bulkOut(1, out)->status, 0);
  EXPECT_EQ(BytesOf(host->bulkIn(1, 4096)->data), out);
}

// A start that comes while the device is away waits for it as long as the
// device layer's wait allows ("wait_device_timeout", shortened here).
TEST_P(Redirection, AStartWaitsForTheDeviceWithinTheWaitAndFailsAfter) {
  share(usbsim::BulkLoopback::Create(), {}, std::chrono::seconds(20));
  enumerate();
  usbsim::Device::Ptr device = bus->Unplug(kPort);
  server->deviceDetached();
  // The device is back within the wait: the second start succeeds.
  server->sendReset();
  std::thread back([&] {
    // Plug in once the server is waiting in its claim.
    while (!server->claimWaiting()) std::this_thread::yield();
    replug(device);
    server->setDevice(record);
  });
  ASSERT_TRUE(client->waitForSpeeds(2));
  back.join();
  EXPECT_EQ(client->speeds()[1], USB_SPEED_HIGH);

  // Away for longer than the wait: the start fails and reports speed 0.
  TearDown();
  share(usbsim::BulkLoopback::Create(), {}, std::chrono::milliseconds(50));
  enumerate();
  bus->Unplug(kPort);
  server->deviceDetached();
  server->sendReset();
  ASSERT_TRUE(client->waitForSpeeds(2));
  EXPECT_EQ(client->speeds()[1], USB_SPEED_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, Redirection, ::testing::Values(Family::kIOKit, Family::kIOUSBHost),
                         nexalis::USB::Testing::FamilyParamName);

}  // namespace
}  // namespace nuvo::testing
