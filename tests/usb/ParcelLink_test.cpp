// One redirected device between two USB transports over a real link, with
// the hubs and translators of both sides and a simulated device:
//
//   using side    HostController (the driver bridge) -> client hub "<id>" -> MacClient
//                 -> NuvoLinkTransport (client)
//   link          loopback TCP (or an in-process relay pair), cut and replaced in some tests
//   sharing side  NuvoLinkTransport (server) -> hub "<device id>" -> MacServer
//                 -> the device layer's proxies (IOKit plug-ins or IOUSBHost framework,
//                 as the system version picks) -> registry -> device on bus port 1
//
// Every test runs on both proxy families.
// The driver bridge is a double (virtual devices are created at once); the
// physical-device watcher's part is played by the test, which calls the
// device's owner when it unplugs or re-plugs the simulated device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include "common/net/RelaySocket.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "tests/support/HostSteps.h"
#include "tests/support/LocalDeviceTesting.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/TestBytes.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::USB::testing {
namespace {

using nexalis::Testing::Pattern;
using nuvo::testing::HostController;
using nexalis::Testing::LogCapture;
using Family = nexalis::USB::Testing::Family;

constexpr uint8_t kPort = 1;

struct Options {
  int compression = 0;
  std::string key;
  bool keepDevice = false;
  bool relay = false;
};

// gtest prints parameters byte by byte otherwise, padding included.
void PrintTo(const Options& options, std::ostream* out) {
  *out << "{compression " << options.compression << ", key of " << options.key.size() << " bytes"
       << (options.keepDevice ? ", numbered" : "") << (options.relay ? ", over a relay" : "") << "}";
}

// Two byte streams joined end to end: loopback TCP or an in-process relay pair.
std::pair<IO::Transport::Ptr, IO::Transport::Ptr> MakeStreams(bool relay) {
  if (relay) {
    IO::Transport::Ptr a = Net::CreateRelayTransport("relay:a", 0, nullptr);
    IO::Transport::Ptr b = Net::CreateRelayTransport("relay:b", 1, a->GetSocket());
    return {a, b};
  }
  IO::TCPSocket::Ptr client, server;
  EXPECT_TRUE(IO::TCPSocket::CreateLoopbackPair(client, server));
  return {IO::Transport::Create(client), IO::Transport::Create(server)};
}

// One device connection: a server transport and a client transport joined
// by a stream, and the host double on the client hub.
struct Connection {
  uint32_t id = 0;
  Options options;
  RecordingDelegate clientDelegate;
  RecordingDelegate serverDelegate;
  NuvoLinkTransport::Ptr client;
  NuvoLinkTransport::Ptr server;
  IO::Transport::Ptr clientIo;
  IO::Transport::Ptr serverIo;
  std::unique_ptr<HostController> host;

  // Cuts the stream as a network failure would: both sides read an error.
  void Cut() {
    clientIo->GetSocket()->Close();
    serverIo->GetSocket()->Close();
  }
  // Hands both sides a new stream, as the device-connection table does after a reconnect.
  void Reconnect() {
    auto [c, s] = MakeStreams(options.relay);
    clientIo = c;
    serverIo = s;
    ASSERT_TRUE(server->SetIoTransport(serverIo, options.key));
    ASSERT_TRUE(client->SetIoTransport(clientIo, options.key));
  }
};

// The device and its record on the proxy family the test runs on.
class ParcelLinkBase : public ::testing::Test {
 protected:
  explicit ParcelLinkBase(Family family)
      : backend(family), timing(nexalis::USB::Testing::ScopedProxyTiming::Instant()) {}
  void SetUp() override {
    local = std::make_unique<nexalis::USB::Testing::LocalBus>();
    bus = local->Bus();
    simulated = usbsim::BulkLoopback::Create();
    ASSERT_TRUE(local->Plug(kPort, simulated));
    record = local->RecordAt(kPort);
    ASSERT_TRUE(record);
  }
  void TearDown() override {
    for (auto& connection : connections) {
      if (connection->client) connection->client->Terminate();
    }
    for (auto& connection : connections) {
      if (connection->client) {
        EXPECT_TRUE(connection->clientDelegate.WaitFor("terminated"));
      }
      if (connection->server) {
        connection->server->Terminate();
        connection->server->Terminate();
        EXPECT_TRUE(connection->serverDelegate.WaitFor("terminated"));
      }
      connection->host.reset();
      EXPECT_TRUE(Release(connection->client));
      EXPECT_TRUE(Release(connection->server));
    }
    if (record) {
      EXPECT_FALSE(NuvoLinkHub::Find(record->GetDevId()));
    }
    owner->Terminate(false);
  }

  // Starts a connection to the shared device and waits until the using side
  // has its virtual device.
  Connection& Connect(uint32_t id, Options options, int multiconn = 0) {
    auto connection = std::make_unique<Connection>();
    connection->id = id;
    connection->options = options;
    auto [c, s] = MakeStreams(options.relay);
    connection->clientIo = c;
    connection->serverIo = s;
    NuvoLinkTransport::Timing timing;
    timing.reconnectWindowMs = 20000;
    timing.forcedStage2Ms = 2000;
    connection->server = NuvoLinkTransport::Create(id, options.compression, options.keepDevice, s,
                                                   connection->serverDelegate, owner, timing);
    connection->client = NuvoLinkTransport::Create(id, options.compression, options.keepDevice, c,
                                                   connection->clientDelegate, owner, timing);
    if (!options.key.empty()) {
      connection->server->SetEncryptionKey(options.key);
      connection->client->SetEncryptionKey(options.key);
    }
    EXPECT_TRUE(connection->server->LaunchUSBServer(record, 0, multiconn));
    EXPECT_TRUE(connection->server->GetHub());
    EXPECT_TRUE(connection->client->LaunchUSBClient(0));
    EXPECT_TRUE(connection->serverDelegate.WaitFor("launched"));
    EXPECT_TRUE(connection->clientDelegate.WaitFor("launched"));
    EXPECT_EQ(connection->clientDelegate.Calls().front().status, 0);
    std::shared_ptr<::Net> hub = nuvo::findHub(id);
    EXPECT_NE(hub, nullptr);
    connection->host = std::make_unique<HostController>(*hub, id);
    connections.push_back(std::move(connection));
    return *connections.back();
  }

  void Enumerate(HostController& host) {
    nuvo::testing::Enumerated read;
    nuvo::testing::enumerateDevice(host, &read);
    EXPECT_EQ(read.device,
              usbsim::EncodeDeviceDescriptor(simulated->GetDescriptors().device, simulated->GetDescriptors().speed));
  }

  // OUT then IN of the same bytes through the loopback device.
  void RoundTrip(HostController& host, size_t size, uint32_t seed) {
    SCOPED_TRACE("round trip " + std::to_string(seed));
    nuvo::testing::loopbackRoundTrip(host, Pattern(size, seed));
  }

  nexalis::USB::Testing::ScopedBackend backend;
  nexalis::USB::Testing::ScopedProxyTiming timing;
  nexalis::USB::Testing::ScopedClassCache classes;
  ScopedDriver driver;
  Core::WorkLoop::Ptr owner = OwnerLoop();
  std::unique_ptr<nexalis::USB::Testing::LocalBus> local;
  usbsim::Bus::Ptr bus;
  usbsim::Device::Ptr simulated;
  MacDevice::Ptr record;
  std::vector<std::unique_ptr<Connection>> connections;
};

class ParcelLink : public ParcelLinkBase, public ::testing::WithParamInterface<Family> {
 protected:
  ParcelLink() : ParcelLinkBase(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(BothFamilies, ParcelLink,
                         ::testing::Values(Family::kIOKit, Family::kIOUSBHost),
                         nexalis::USB::Testing::FamilyParamName);

class ParcelLinkModes : public ParcelLinkBase,
                        public ::testing::WithParamInterface<std::tuple<Options, Family>> {
 protected:
  ParcelLinkModes() : ParcelLinkBase(std::get<1>(GetParam())) {}
};

TEST_P(ParcelLinkModes, EnumeratesAndCarriesBulkTraffic) {
  Connection& link = Connect(501, std::get<0>(GetParam()));
  EXPECT_EQ(driver.driver->CreatedDevices().front().first, 501u);
  EXPECT_EQ(driver.driver->CreatedDevices().front().second, USB_SPEED_HIGH);
  Enumerate(*link.host);
  for (uint32_t i = 0; i < 200; ++i) {
    RoundTrip(*link.host, 1 + (i * 977) % 16384, i);
    if (HasFatalFailure()) return;
  }
  uint64_t received = 0, sent = 0;
  link.client->GetStatistics(received, sent);
  EXPECT_GT(received, 0u);
  EXPECT_GT(sent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ParcelLinkModes,
                         ::testing::Combine(::testing::Values(Options{0, "", false, false}, Options{2, "", true, false},
                                                              Options{1, "", false, false},
                                                              Options{0, "secret key", true, false},
                                                              Options{2, "another key, 32 bytes long......", false,
                                                                      false},
                                                              Options{0, "", true, true}),
                                            ::testing::Values(Family::kIOKit, Family::kIOUSBHost)),
                         [](const ::testing::TestParamInfo<std::tuple<Options, Family>>& info) {
                           const Options& options = std::get<0>(info.param);
                           std::string name = options.compression == 2   ? "Lz4"
                                              : options.compression == 1 ? "Zlib"
                                                                         : "Plain";
                           if (!options.key.empty()) name += "Rc4";
                           if (options.keepDevice) name += "Numbered";
                           if (options.relay) name += "OverRelay";
                           return name + nexalis::USB::Testing::FamilyName(std::get<1>(info.param));
                         });

// The stream is cut again and again while transfers run both ways; each time
// both sides open a reconnect window and get a new stream. Every transfer
// completes once with its data: nothing is lost and nothing reaches the
// device twice (an OUT carried twice would show in the next IN).
TEST_P(ParcelLink, ADeviceKeepsWorkingAcrossACutLink) {
  Options options;
  options.keepDevice = true;
  options.compression = 2;
  options.key = "k";
  Connection& link = Connect(502, options);
  Enumerate(*link.host);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> done{0};
  std::thread traffic([&] {
    for (uint32_t i = 0; !stop; ++i) {
      RoundTrip(*link.host, 64 + (i * 4099) % 20000, 1000 + i);
      if (HasFatalFailure()) return;
      ++done;
    }
  });
  for (int cut = 0; cut < 5; ++cut) {
    const uint32_t before = done.load();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (done.load() < before + 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    link.Cut();
    ASSERT_TRUE(link.clientDelegate.WaitFor("reconnect", cut + 1));
    ASSERT_TRUE(link.serverDelegate.WaitFor("reconnect", cut + 1));
    EXPECT_TRUE(link.client->IsReconnecting());
    link.Reconnect();
  }
  const uint32_t before = done.load();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (done.load() < before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  traffic.join();
  EXPECT_GE(done.load(), before + 3);
  EXPECT_EQ(link.clientDelegate.Count("terminated"), 0u);
  EXPECT_EQ(link.serverDelegate.Count("terminated"), 0u);
  EXPECT_EQ(driver.driver->Created(), 1u);  // the virtual device stayed all along
}

// The physical device goes away and comes back within "wait_device_timeout":
// the sharing side sends RESET, the using side removes its virtual device,
// starts over and creates a new one; the device works again.
TEST_P(ParcelLink, DetachAndReattachWithinTheWaitStartsOver) {
  Connection& link = Connect(503, Options{});
  Enumerate(*link.host);
  RoundTrip(*link.host, 512, 1);

  BaseDevice::Owner* owner = record->GetOwner();
  ASSERT_NE(owner, nullptr);
  std::atomic<bool> givenUp{false};
  usbsim::Device::Ptr device = local->Unplug(kPort);
  ASSERT_TRUE(device);
  owner->DeviceWasDetached([&] { givenUp = true; });
  ASSERT_TRUE(local->Plug(kPort, device));
  ASSERT_TRUE(local->Refresh(record, kPort));
  bool handled = true;
  EXPECT_EQ(owner->DeviceWasAttached(handled), 0);
  EXPECT_FALSE(handled);  // the driver holds it: the hub took it back

  ASSERT_TRUE(driver.driver->WaitCreated(2));
  EXPECT_GE(driver.driver->Removed(), 1u);
  ASSERT_TRUE(link.clientDelegate.WaitFor("launched", 2));
  Enumerate(*link.host);
  RoundTrip(*link.host, 4096, 2);
  EXPECT_FALSE(givenUp);
}

// One that stays away longer ends every connection of the device.
TEST_P(ParcelLink, ADeviceThatStaysAwayEndsItsConnections) {
  auto timing = ScopedDriver::Shortened();
  timing.attachTimeoutMs = 50;
  NuvoLinkHub::SetTiming(timing);  // ScopedDriver gives the old one back
  Connection& link = Connect(504, Options{});
  Enumerate(*link.host);
  BaseDevice::Owner* owner = record->GetOwner();
  ASSERT_NE(owner, nullptr);
  std::atomic<bool> givenUp{false};
  ASSERT_TRUE(local->Unplug(kPort));
  owner->DeviceWasDetached([&] { givenUp = true; });
  EXPECT_TRUE(link.serverDelegate.WaitFor("terminated"));
  EXPECT_TRUE(link.clientDelegate.WaitFor("terminated"));
  EXPECT_TRUE(givenUp);
  EXPECT_FALSE(NuvoLinkHub::Find(record->GetDevId()));
}

// A device shared with two computers at once: one hub serves both
// connections in turn; the second SET_CONFIGURATION is answered by the hub
// from the first one's answer, and each connection gets its own answers.
TEST_P(ParcelLink, TwoConnectionsShareOneDeviceInTurn) {
  // The hub hands the device over once its connection has sent nothing for
  // this long. A round trip is an OUT and then an IN: a switch between the
  // two would let the other connection's round trip run on the loopback
  // device in between, and its IN take this one's bytes. So the interval is
  // far above any pause between the two halves, even on a loaded machine.
  constexpr int64_t kKeepDeviceMs = 1000;
  auto timing = ScopedDriver::Shortened();
  timing.adapterIdleMs = kKeepDeviceMs;
  NuvoLinkHub::SetTiming(timing);  // ScopedDriver gives the old one back
  LogCapture& log = LogCapture::Get(5);
  Connection& first = Connect(601, Options{}, 1);
  Connection& second = Connect(602, Options{}, 1);
  EXPECT_EQ(first.server->GetHub(), second.server->GetHub());
  EXPECT_TRUE(first.server->GetHub()->IsShared());
  EXPECT_EQ(first.server->GetHub()->GetTransportCount(), 2u);

  Enumerate(*first.host);
  Enumerate(*second.host);
  EXPECT_EQ(log.Find("Answering SELECT_CONFIGURATION #602-").size(), 1u);
  EXPECT_TRUE(log.Find("Answering SELECT_CONFIGURATION #601-").empty());

  // Both use the device, one after the other; each round trip stays whole.
  std::thread other([&] {
    for (uint32_t i = 0; i < 20; ++i) {
      RoundTrip(*second.host, 300 + i, 700 + i);
      if (HasFatalFailure()) return;
    }
  });
  for (uint32_t i = 0; i < 20; ++i) {
    RoundTrip(*first.host, 200 + i, 600 + i);
    if (HasFatalFailure()) break;
  }
  other.join();
  EXPECT_FALSE(log.Find("to submit in future (current adapter is").empty());

  // The first connection ends; the hub goes on serving the second.
  first.client->Terminate();
  ASSERT_TRUE(first.clientDelegate.WaitFor("terminated"));
  first.server->Terminate();
  first.server->Terminate();
  ASSERT_TRUE(first.serverDelegate.WaitFor("terminated"));
  EXPECT_EQ(second.server->GetHub()->GetTransportCount(), 1u);
  RoundTrip(*second.host, 1000, 9);
}

}  // namespace
}  // namespace nexalis::USB::testing
