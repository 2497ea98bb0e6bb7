// One USB transport against a raw peer on the other end of a loopback TCP
// link: the bytes it writes, what it makes of the bytes it reads, its
// reconnect window, inactivity limit and termination stages. A sharing-side
// transport runs the real server translator on a device record without
// hardware, which sends every request of an unknown kind back as its answer:
// each answer shows one delivery to the hub.
#include "daemon/usb/link/NuvoLinkTransport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "common/core/Errno.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/Rc4.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThreadState.h"
#include "tests/support/UsbTransportDoubles.h"
#include "usb/nuvo/Compression.h"

namespace nexalis::USB::testing {
namespace {

namespace le = nuvo::le;
using Testing::LogCapture;

std::vector<uint8_t> ReadBytes(RawPeer& peer, size_t n) {
  std::vector<uint8_t> bytes(n);
  int error = 0;
  EXPECT_EQ(IO::ReadExact(peer.socket, bytes.data(), n, &error), n) << "error " << error;
  return bytes;
}

NuvoLinkTransport::Timing Quick() {
  NuvoLinkTransport::Timing timing;
  timing.reconnectWindowMs = 100;
  timing.forcedStage2Ms = 100;
  timing.inactivityUnitMs = 100;
  return timing;
}

class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (transport) {
      transport->Terminate();
      transport->Terminate();
      EXPECT_TRUE(delegate.WaitFor("terminated"));
    }
    EXPECT_TRUE(Release(transport));
    owner->Terminate(false);
  }

  // A transport on the peer's link, not launched.
  void Make(uint32_t id, int compression, bool keepDevice, NuvoLinkTransport::Timing timing = Quick()) {
    transport = NuvoLinkTransport::Create(id, compression, keepDevice, peer.io, delegate, owner, timing);
  }
  // A sharing-side transport serving a device record without hardware.
  void Share(uint32_t id, bool keepDevice, int inactivitySeconds = 0, NuvoLinkTransport::Timing timing = Quick()) {
    Make(id, 0, keepDevice, timing);
    device = PaperDevice::Create(static_cast<uint16_t>(id));
    ASSERT_TRUE(transport->LaunchUSBServer(device, inactivitySeconds, 0));
    ASSERT_TRUE(delegate.WaitFor("launched"));
  }
  // Reads parcels until one passes `stop`; every parcel read.
  std::vector<WireParcel> ReadUntil(const std::function<bool(const WireParcel&)>& stop) {
    std::vector<WireParcel> seen;
    WireParcel p;
    while (peer.Read(p)) {
      seen.push_back(p);
      if (stop(p)) break;
    }
    return seen;
  }
  static bool IsAck(const WireParcel& p, uint64_t number) {
    return p.type == parcel::kTypeAck && le::load64(p.body.data()) == number;
  }
  static bool IsAnswer(const WireParcel& p, uint32_t irp) {
    if ((p.type & 0xF) != 3 || p.body.size() < nuvo::kWunpHeaderBytes) return false;
    return le::load32(p.body.data() + nuvo::kOffIrp) == irp;
  }

  ScopedDriver driver;
  Core::WorkLoop::Ptr owner = OwnerLoop();
  RecordingDelegate delegate;
  RawPeer peer;
  std::shared_ptr<PaperDevice> device;
  NuvoLinkTransport::Ptr transport;
};

// --- what goes on the wire ------------------------------------------------------

TEST_F(TransportTest, NumberedParcelsCarryTheirNumberFromOne) {
  Make(1, 0, true);
  const nuvo::buffer request = RequestParcel(5, 12);
  const std::vector<uint8_t> body = RawPeer::Body(request);
  ASSERT_EQ(transport->SendPacket(request), 0);
  ASSERT_EQ(transport->SendPacket(RequestParcel(6, 12)), 0);
  EXPECT_EQ(ReadBytes(peer, 24 + body.size()), RawPeer::Numbered(1, RawPeer::Parcel(2, body)));
  const std::vector<uint8_t> second = ReadBytes(peer, 24 + body.size());
  EXPECT_EQ(le::load64(second.data() + 8), 2u);
  ASSERT_EQ(transport->SendReset(), 0);
  EXPECT_EQ(ReadBytes(peer, 24), RawPeer::Numbered(3, RawPeer::Parcel(6, {})));
}

TEST_F(TransportTest, UnnumberedParcelsAreCompressedAndEncipheredAsSetUp) {
  Make(2, 0, false);
  // A response packet (kind 1) goes out as kind 3, from its header on.
  nuvo::WUNP_in::Ptr answer = nuvo::WUNP_in::make();
  answer->Irp = 77;
  answer->data = nuvo::buffer::create(300);  // zeros: compresses well
  size_t unused = 0;
  const nuvo::buffer response = nuvo::serializeWunp(*answer, 0, nuvo::kDirectionServer, unused);
  const std::vector<uint8_t> plain = RawPeer::Body(response);
  ASSERT_EQ(transport->SendPacket(nuvo::buffer::fromBytes(response.data(), response.size())), 0);
  EXPECT_EQ(ReadBytes(peer, 8 + plain.size()), RawPeer::Parcel(3, plain));

  // LZ4: the peer hears of it first.
  transport->SetCompression(2);
  EXPECT_EQ(ReadBytes(peer, 8), RawPeer::Parcel(0x80000027, {}));
  ASSERT_TRUE(delegate.WaitFor("updated"));
  EXPECT_EQ(delegate.Calls().back().parameters["zip"].asString(), "lz4");
  ASSERT_EQ(transport->SendPacket(nuvo::buffer::fromBytes(response.data(), response.size())), 0);
  const std::vector<uint8_t> header = ReadBytes(peer, 8);
  EXPECT_EQ(le::load32(header.data()), 0x80000023u);
  const uint32_t packed = le::load32(header.data() + 4);
  EXPECT_LE(packed, plain.size() * 2 / 3);
  std::vector<uint8_t> lz4 = ReadBytes(peer, packed);
  uint64_t regrowths = 0;
  nuvo::buffer expanded = nuvo::uncompress(2, nuvo::buffer::fromBytes(lz4.data(), lz4.size()), 0, &regrowths);
  EXPECT_EQ(std::vector<uint8_t>(expanded.data(), expanded.data() + expanded.size()), plain);

  // RC4 on top, with the key from its first byte.
  transport->SetCompression(0);
  EXPECT_EQ(ReadBytes(peer, 8), RawPeer::Parcel(0x00000007, {}));
  transport->SetEncryptionKey("Secret");
  const nuvo::buffer small = RequestParcel(8, 14);
  std::vector<uint8_t> enciphered = RawPeer::Body(small);
  Rc4Crypt("Secret", enciphered.data(), enciphered.size());
  ASSERT_EQ(transport->SendPacket(small), 0);
  EXPECT_EQ(ReadBytes(peer, 8 + enciphered.size()), RawPeer::Parcel(0x40000002, enciphered));

  transport->SetCompression(1);
  EXPECT_EQ(ReadBytes(peer, 8), RawPeer::Parcel(0x80000017, {}));
  ASSERT_TRUE(delegate.WaitFor("updated", 3));
  EXPECT_EQ(delegate.Calls().back().parameters["zip"].asString(), "zlib");
}

// A packet sent as its head and its data (gathered where the mode allows,
// joined where the body changes or is kept) puts the same bytes on the wire
// as the same packet sent whole: numbering, compression and cipher included,
// and for a parcel longer than one write call and than the socket takes at
// once (partial writes move through both pieces).
TEST_F(TransportTest, APacketSentInTwoPiecesGoesOutAsItWouldWhole) {
  struct Case {
    const char* name;
    int compression;
    bool keepDevice;
    const char* key;
    size_t dataBytes;
  };
  const Case cases[] = {
      {"plain", 0, false, "", 3000},
      {"plain, two write calls", 0, false, "", (1 << 20) + 123},
      {"numbered", 0, true, "", 3000},
      {"LZ4", 2, false, "", 70000},
      {"RC4", 0, false, "Secret", 3000},
  };
  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer link;
    auto sender = NuvoLinkTransport::Create(40, c.compression, c.keepDevice, link.io, delegate, owner, Quick());
    if (*c.key != 0) sender->SetEncryptionKey(c.key);
    nuvo::WUNP_in::Ptr answer = nuvo::WUNP_in::make();
    answer->Irp = 91;
    answer->data = nuvo::buffer::createForOverwrite(c.dataBytes);
    for (size_t i = 0; i < c.dataBytes; ++i) answer->data[i] = static_cast<uint8_t>(i % 251 / 8);
    const std::vector<uint8_t> kept(answer->data.data(), answer->data.data() + c.dataBytes);
    size_t unused = 0;
    // Whole first, then in pieces: the two parcels read back alike.
    std::future<int> whole = std::async(std::launch::async, [&] {
      return sender->SendPacket(nuvo::serializeWunp(*answer, 0, nuvo::kDirectionServer, unused));
    });
    WireParcel first;
    ASSERT_TRUE(link.Read(first));
    ASSERT_EQ(whole.get(), 0);
    std::future<int> pieces = std::async(std::launch::async, [&] {
      return sender->SendPacket(nuvo::serializeWunpHead(*answer, nuvo::kDirectionServer), answer->data);
    });
    WireParcel second;
    ASSERT_TRUE(link.Read(second));
    ASSERT_EQ(pieces.get(), 0);
    EXPECT_EQ(second.type, first.type);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(second.number, c.keepDevice ? first.number + 1 : 0u);
    // The data given is only read: it stays as it was, whatever the mode.
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), answer->data.data()));
    sender->Terminate();
    sender->Terminate();
    ASSERT_TRUE(delegate.WaitFor("terminated", ++ended));
    EXPECT_TRUE(Release(sender));
  }
}

// Requests of mixed sizes back to back in the stream (large bodies read
// straight into place, small ones through the reader's buffer, which looks
// ahead less after a large one) each reach the translator whole and in
// order, and their answers (the large ones sent from the packet's own data
// behind a head of their own) come back with the same data.
TEST_F(TransportTest, MixedSizesComeThroughWholeAndInOrder) {
  Share(6, false);
  const size_t sizes[] = {70000, 8, 300, 20000, 16, 0, 17000, 5, 65536, 2047, 2048, 40000, 1};
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> bodies;
  uint32_t irp = 100;
  for (size_t size : sizes) {
    const std::vector<uint8_t> body = RawPeer::Body(RequestParcel(irp++, size));
    bodies.push_back(body);
    const std::vector<uint8_t> parcel = RawPeer::Parcel(2, body);
    stream.insert(stream.end(), parcel.begin(), parcel.end());
  }
  std::thread writer([&] { peer.Write(stream); });
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    WireParcel answer;
    ASSERT_TRUE(peer.Read(answer));
    ASSERT_TRUE(IsAnswer(answer, static_cast<uint32_t>(100 + i)));
    EXPECT_EQ(answer.number, 0u);
    ASSERT_EQ(answer.body.size(), bodies[i].size());
    EXPECT_TRUE(std::equal(answer.body.begin() + nuvo::kWunpHeaderBytes, answer.body.end(),
                           bodies[i].begin() + nuvo::kWunpHeaderBytes));
  }
  writer.join();
}

TEST_F(TransportTest, ParcelsAreAcknowledgedAndAcknowledgementsClearTheStore) {
  Share(3, true);
  // The peer's numbered parcel #5: handed on (the answer comes), then
  // acknowledged with {14, 8, 5}.
  const nuvo::buffer request = RequestParcel(40, 8);
  peer.Write(RawPeer::Numbered(5, RawPeer::Parcel(2, RawPeer::Body(request))));
  std::vector<WireParcel> seen = ReadUntil([](const WireParcel& p) { return IsAck(p, 5); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(IsAnswer(seen.front(), 40));
  EXPECT_EQ(RawPeer::Ack({5}), RawPeer::Parcel(seen.back().type, seen.back().body));
  // The answer is numbered 1 and stays stored until acknowledged; an
  // acknowledgement listing several numbers is taken whole.
  EXPECT_EQ(seen.front().number, 1u);
  peer.Write(RawPeer::Ack({77, 1}));
  peer.Write(RawPeer::Numbered(6, RawPeer::Parcel(2, RawPeer::Body(RequestParcel(41, 8)))));
  seen = ReadUntil([](const WireParcel& p) { return IsAnswer(p, 41); });
  EXPECT_EQ(seen.back().number, 2u);
  EXPECT_EQ(nuvo::receiveWunp(seen.back().body.data(), seen.back().body.size())->Status, kStatusNotSupported);
  // The store held only what the acknowledgement left: after a new stream
  // only #2 comes again.
  RawPeer second;
  ASSERT_TRUE(transport->SetIoTransport(second.io, ""));
  WireParcel again;
  ASSERT_TRUE(second.Read(again));
  EXPECT_EQ(again.number, 2u);
}

// --- what the peer sends ----------------------------------------------------------

// Resent after a reconnect, a parcel already received is acknowledged again
// but reaches the device only once.
TEST_F(TransportTest, ARepeatedNumberIsAcknowledgedButDeliveredOnce) {
  Share(4, true);
  const std::vector<uint8_t> first = RawPeer::Body(RequestParcel(11, 20));
  peer.Write(RawPeer::Numbered(1, RawPeer::Parcel(2, first)));
  peer.Write(RawPeer::Numbered(1, RawPeer::Parcel(2, first)));
  peer.Write(RawPeer::Numbered(2, RawPeer::Parcel(2, RawPeer::Body(RequestParcel(12, 20)))));
  const std::vector<WireParcel> seen = ReadUntil([](const WireParcel& p) { return IsAck(p, 2); });
  std::vector<uint64_t> acks;
  int answers11 = 0;
  for (const WireParcel& p : seen) {
    if (p.type == parcel::kTypeAck) acks.push_back(le::load64(p.body.data()));
    answers11 += IsAnswer(p, 11);
  }
  EXPECT_EQ(acks, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(answers11, 1);
}

// Protocol errors end the connection: the sharing side's stream is closed,
// its hub is gone and the owner hears UTTerminated.
TEST_F(TransportTest, ProtocolErrorsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* line;
  };
  const std::vector<uint8_t> body = RawPeer::Body(RequestParcel(1, 16));
  std::vector<uint8_t> garbage(64, 0xEE);
  const Case cases[] = {
      {"number 0", RawPeer::Numbered(0, RawPeer::Parcel(2, body)), "we don't expect number 0"},
      {"number 0 acknowledged", RawPeer::Ack({0}), "we don't expect number 0"},
      {"number too far ahead", RawPeer::Numbered(1 + (uint64_t{1} << 16), RawPeer::Parcel(2, body)),
       "too far ahead of the first missing one"},
      {"body over the limit", RawPeer::Parcel(2, {}, (16u << 20) + 1), "is over the limit of 16777216"},
      {"acknowledgement over the limit", RawPeer::Parcel(14, {}, 1u << 30), "is over the limit of 16777216"},
      {"RESET on the sharing side", RawPeer::Parcel(6, {}), "RESET (type 0x6) received on the sharing side"},
      {"RESET with a body", RawPeer::Parcel(6, {1}), "Reset packet size error"},
      {"SetCompress with a body", RawPeer::Parcel(0x80000027, {1}), "SetCompress packet size error"},
      {"request packet without a body", RawPeer::Parcel(2, {}), "Irp packet size error"},
      {"body that does not expand", RawPeer::Parcel(0x80000012, garbage), "Irp packet size error"},
      {"enciphered without a key", RawPeer::Parcel(0x40000002, body), "enciphered parcel (type 0x40000002)"},
      {"unknown kind", RawPeer::Parcel(9, {}), "Unknown packet type (0x9) received."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture& log = LogCapture::Get(5);
    log.Clear();
    RecordingDelegate caseDelegate;
    RawPeer casePeer;
    auto device = PaperDevice::Create(0x700);
    auto t = NuvoLinkTransport::Create(9, 0, true, casePeer.io, caseDelegate, owner, Quick());
    ASSERT_TRUE(t->LaunchUSBServer(device, 0, 0));
    ASSERT_TRUE(caseDelegate.WaitFor("launched"));
    ASSERT_TRUE(NuvoLinkHub::Find(device->GetDevId()));
    casePeer.Write(c.bytes);
    EXPECT_TRUE(caseDelegate.WaitFor("terminated"));
    EXPECT_FALSE(log.Find(c.line).empty());
    EXPECT_EQ(caseDelegate.Count("reconnect"), 0u);  // no reconnect window for a broken peer
    EXPECT_TRUE(casePeer.ReadsEndOfStream());
    EXPECT_FALSE(NuvoLinkHub::Find(device->GetDevId()));
    EXPECT_TRUE(Release(t));
  }
}

TEST_F(TransportTest, SetCompressFromThePeerSwitchesOurSending) {
  Share(5, false);
  peer.Write(RawPeer::Parcel(0x80000027, {}));
  ASSERT_TRUE(delegate.WaitFor("updated"));
  EXPECT_EQ(delegate.Calls().back().parameters["zip"].asString(), "lz4");
  // Bit 31 clear: no compression, whatever the other bits say.
  peer.Write(RawPeer::Parcel(0x00000017, {}));
  ASSERT_TRUE(delegate.WaitFor("updated", 2));
  EXPECT_EQ(delegate.Calls().back().parameters["zip"].asString(), "no");
}

// --- reconnect ----------------------------------------------------------------

TEST_F(TransportTest, ACutStreamOpensAWindowThatEndsTheConnectionWhenNothingComes) {
  Share(6, true);
  // Read while the owner is asked to reconnect: the window is open then, and
  // its (shortened) timer not yet armed.
  struct Window {
    bool open = false;
    Transport::TimePoint start;
    uint64_t seconds = 0;
  };
  std::promise<Window> asked;
  delegate.onReconnect = [&](uint32_t) {
    Window window;
    window.open = transport->GetReconnectInfo(window.start, window.seconds);
    asked.set_value(window);
  };
  const auto before = std::chrono::system_clock::now();
  peer.socket->Close();
  std::future<Window> reported = asked.get_future();
  ASSERT_EQ(reported.wait_for(kBound), std::future_status::ready);
  const Window window = reported.get();
  EXPECT_TRUE(window.open);
  // What it reports is the 180 s window, from the cut on (the wall clock
  // may step a little).
  EXPECT_EQ(window.seconds, 180u);
  EXPECT_GE(window.start.time_since_epoch(), std::chrono::duration_cast<std::chrono::microseconds>(
                                                 before.time_since_epoch() - std::chrono::seconds(1)));
  EXPECT_LE(window.start.time_since_epoch(), std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch() +
                                                 std::chrono::seconds(1)));
  Transport::TimePoint start;
  uint64_t seconds = 0;
  EXPECT_TRUE(delegate.WaitFor("terminated"));
  EXPECT_FALSE(transport->IsReconnecting());
  EXPECT_FALSE(transport->GetReconnectInfo(start, seconds));
}

TEST_F(TransportTest, WithoutReconnectOrWhenTheOwnerDeclinesTheConnectionEnds) {
  Share(7, false);
  peer.socket->Close();
  EXPECT_TRUE(delegate.WaitFor("terminated"));
  EXPECT_EQ(delegate.Count("reconnect"), 0u);

  RecordingDelegate declining;
  declining.reconnectAnswer = false;
  RawPeer other;
  auto device2 = PaperDevice::Create(0x701);
  auto t = NuvoLinkTransport::Create(8, 0, true, other.io, declining, owner, Quick());
  ASSERT_TRUE(t->LaunchUSBServer(device2, 0, 0));
  ASSERT_TRUE(declining.WaitFor("launched"));
  other.socket->Close();
  EXPECT_TRUE(declining.WaitFor("terminated"));
  EXPECT_EQ(declining.Count("reconnect"), 1u);
  EXPECT_TRUE(Release(t));
}

// The stream is cut after the peer received our parcels but before it
// acknowledged them all: the new stream gets the unacknowledged ones again,
// in order and byte for byte; the peer's own resend of a parcel we had
// received reaches the device once.
TEST_F(TransportTest, SetIoTransportResendsWhatWasNotAcknowledged) {
  auto timing = Quick();
  timing.reconnectWindowMs = 60000;
  Share(8, true, 0, timing);
  RawPeer second;
  delegate.onReconnect = [&](uint32_t) {};

  // Our side: the peer's request #1 (answered with our #1), then our RESET-free #2..#3.
  const std::vector<uint8_t> request = RawPeer::Body(RequestParcel(31, 24));
  peer.Write(RawPeer::Numbered(1, RawPeer::Parcel(2, request)));
  std::vector<WireParcel> seen = ReadUntil([](const WireParcel& p) { return IsAck(p, 1); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(IsAnswer(seen.front(), 31));
  ASSERT_EQ(transport->SendPacket(RequestParcel(90, 8)), 0);  // any packet: numbered #2
  WireParcel two;
  ASSERT_TRUE(peer.Read(two));
  EXPECT_EQ(two.number, 2u);
  peer.Write(RawPeer::Ack({1}));  // only #1 comes back acknowledged
  uint64_t receivedBefore = 0, sentBefore = 0;
  transport->GetStatistics(receivedBefore, sentBefore);
  EXPECT_GT(sentBefore, 0u);

  peer.socket->Close();
  ASSERT_TRUE(delegate.WaitFor("reconnect"));
  EXPECT_TRUE(transport->IsReconnecting());
  // Sent while no stream exists: stored, and "sent" for the caller.
  ASSERT_EQ(transport->SendPacket(RequestParcel(91, 8)), 0);
  ASSERT_TRUE(transport->SetIoTransport(second.io, ""));
  EXPECT_FALSE(transport->IsReconnecting());

  WireParcel resent;
  ASSERT_TRUE(second.Read(resent));
  EXPECT_EQ(resent.number, 2u);
  EXPECT_EQ(resent.body, two.body);
  ASSERT_TRUE(second.Read(resent));
  EXPECT_EQ(resent.number, 3u);

  // The peer did not see our acknowledgement of its #1 and sends it again.
  second.Write(RawPeer::Numbered(1, RawPeer::Parcel(2, request)));
  second.Write(RawPeer::Numbered(2, RawPeer::Parcel(2, RawPeer::Body(RequestParcel(32, 24)))));
  int answers31 = 0;
  WireParcel p;
  while (second.Read(p)) {
    answers31 += IsAnswer(p, 31);
    if (IsAnswer(p, 32)) break;
  }
  EXPECT_EQ(answers31, 0);
  uint64_t received = 0, sent = 0;
  transport->GetStatistics(received, sent);
  EXPECT_GT(sent, sentBefore);
  EXPECT_GE(received, receivedBefore);
}

TEST_F(TransportTest, TheFirstKeyStaysAndAnEmptyKeyTurnsEncryptionOff) {
  Make(10, 0, false);
  RawPeer second, third;
  ASSERT_TRUE(transport->SetIoTransport(second.io, "first"));
  ASSERT_TRUE(transport->SetIoTransport(third.io, "second"));
  const nuvo::buffer request = RequestParcel(3, 10);
  std::vector<uint8_t> body = RawPeer::Body(request);
  Rc4Crypt("first", body.data(), body.size());
  ASSERT_EQ(transport->SendPacket(request), 0);
  EXPECT_EQ(ReadBytes(third, 8 + body.size()), RawPeer::Parcel(0x40000002, body));

  RawPeer fourth;
  ASSERT_TRUE(transport->SetIoTransport(fourth.io, ""));
  const nuvo::buffer plain = RequestParcel(4, 10);
  ASSERT_EQ(transport->SendPacket(plain), 0);
  EXPECT_EQ(ReadBytes(fourth, 8 + RawPeer::Body(plain).size()), RawPeer::Parcel(2, RawPeer::Body(plain)));
}

// --- inactivity and termination ---------------------------------------------------

TEST_F(TransportTest, InactivityLimitCountsFromTheLastParcel) {
  // 2 units of 500 ms. Traffic runs for 400 ms, so a count from the launch
  // would end about 600 ms after the last parcel; the limit is long against
  // the 40 ms between parcels, so a test thread held up by a loaded machine
  // does not starve the link by itself.
  NuvoLinkTransport::Timing timing = Quick();
  timing.inactivityUnitMs = 500;
  Share(11, false, 2, timing);
  bool had = false;
  uint32_t limit = 0;
  std::chrono::steady_clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    last = std::chrono::steady_clock::now();  // before the write: the parcel arrives after it
    peer.Write(RawPeer::Ack({1000 + static_cast<uint64_t>(i)}));  // unknown numbers: ignored, but traffic
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_TRUE(delegate.WaitFor("disconnect"));
  // Counted from the last parcel; the clock's millisecond steps allow a
  // little less.
  const auto idle = std::chrono::steady_clock::now() - last;
  EXPECT_GE(idle, std::chrono::milliseconds(990));
  transport->PollActivity(had, limit);
  EXPECT_TRUE(had);
  EXPECT_EQ(limit, 2u);
  transport->PollActivity(had, limit);
  EXPECT_FALSE(had);
}

TEST_F(TransportTest, WithoutALimitThereIsNoActivityAndNoDisconnect) {
  Share(12, false, 0);
  peer.Write(RawPeer::Ack({5}));
  peer.Write(RawPeer::Numbered(1, RawPeer::Parcel(2, RawPeer::Body(RequestParcel(3, 8)))));
  ReadUntil([](const WireParcel& p) { return IsAnswer(p, 3); });
  bool had = true;
  uint32_t limit = 9;
  transport->PollActivity(had, limit);
  EXPECT_FALSE(had);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(delegate.Count("disconnect"), 0u);
}

TEST_F(TransportTest, StageTwoFollowsByItselfOrOnTheSecondTerminate) {
  LogCapture& log = LogCapture::Get(5);
  // No stream: nothing ends stage 1 but the forced timer.
  transport = NuvoLinkTransport::Create(13, 0, false, nullptr, delegate, owner, Quick());
  device = PaperDevice::Create(13);
  ASSERT_TRUE(transport->LaunchUSBServer(device, 0, 0));
  ASSERT_TRUE(delegate.WaitFor("launched"));
  transport->Terminate();
  ASSERT_TRUE(delegate.WaitFor("terminated"));
  EXPECT_TRUE(delegate.WaitFor("closed"));
  const auto lines = log.Lines();
  size_t stage1 = lines.size(), stage2 = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == "Stage#1 of Server termination complete (scheduled forced Stage#2).") stage1 = i;
    if (lines[i].text == "Started stage#2 of Server termination...") stage2 = i;
  }
  EXPECT_LT(stage1, stage2);
  EXPECT_LT(stage2, lines.size());

  // A second Terminate runs stage 2 at once (the forced timer is an hour away).
  RecordingDelegate second;
  auto timing = Quick();
  timing.forcedStage2Ms = 3600000;
  auto other = NuvoLinkTransport::Create(14, 0, false, nullptr, second, owner, timing);
  auto device2 = PaperDevice::Create(14);
  ASSERT_TRUE(other->LaunchUSBServer(device2, 0, 0));
  ASSERT_TRUE(second.WaitFor("launched"));
  other->Terminate();
  other->Terminate();
  EXPECT_TRUE(second.WaitFor("terminated"));
  EXPECT_TRUE(Release(other));
}

TEST_F(TransportTest, TheUsingSideRemovesItsVirtualDeviceThenEnds) {
  Make(15, 0, false);
  ASSERT_TRUE(transport->LaunchUSBClient(0));
  // The client translator starts its exchange with the peer at once.
  WireParcel first;
  ASSERT_TRUE(peer.Read(first));
  EXPECT_EQ(first.type, 2u);
  transport->Terminate();
  ASSERT_TRUE(delegate.WaitFor("terminated"));
  EXPECT_TRUE(delegate.WaitFor("closed"));
  EXPECT_FALSE(NuvoLinkHub::Find("15"));
  EXPECT_TRUE(peer.ReadsEndOfStream());
}

TEST_F(TransportTest, SerialPortOperationsAreRefused) {
  Make(16, 0, false);
  EXPECT_FALSE(transport->LaunchCOMServer(PaperDevice::Create(16), 0));
  EXPECT_FALSE(transport->LaunchCOMClient("COM1", 0));
  transport->SetComportName("x");
  EXPECT_FALSE(transport->IsReconnectEnabled());
  EXPECT_TRUE(Release(transport));  // never launched: nothing to terminate
}


// --- a peer that stops reading --------------------------------------------------

constexpr size_t kLargeBytes = 8 << 20;              // far above the link's shrunk buffers
constexpr int kSmallBufferBytes = 4096;              // socket buffers of a stalled link
constexpr int kLargeBufferBytes = 1 << 20;           // and of one that flows again
// An ending that does not wait for the peer takes far less; one that does
// waits for the write watch to end a write stuck behind the peer (its
// default stall, which these links keep unless a test shortens it), or for
// ever. Half that stall: only such a wait reaches it, however loaded the
// machine.
constexpr auto kEndBound = std::chrono::milliseconds(NuvoLinkTransport::Timing::kWriteStallMs / 2);
const std::vector<long> kInSocketWrite = {SYS_sendto, SYS_write};

// Sets the send buffer of the transport's end and the receive buffer of the
// peer's end of the link.
void SetBuffers(RawPeer& peer, int bytes) {
  auto ours = std::dynamic_pointer_cast<IO::TCPSocket>(peer.io->GetSocket());
  ASSERT_TRUE(ours);
  ASSERT_EQ(setsockopt(ours->GetFd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
  ASSERT_EQ(setsockopt(peer.socket->GetFd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
}

// A sharing-side transport whose peer reads nothing: a sender is blocked in
// the socket write of a parcel far larger than the link's buffers, so the
// transport's write turn stays taken.
struct StalledLink {
  RecordingDelegate delegate;
  RawPeer peer;
  std::shared_ptr<PaperDevice> device;
  NuvoLinkTransport::Ptr transport;
  std::thread sender;
  std::promise<pid_t> senderThread;
  std::promise<int> sent;
  std::future<int> sendResult = sent.get_future();
  std::promise<void> mayEnd;  // the sender's thread stays until End, so its state can be read

  ~StalledLink() { Finish(); }

  void Start(uint32_t id, bool keepDevice, int inactivitySeconds, NuvoLinkTransport::Timing timing,
             const Core::WorkLoop::Ptr& owner) {
    ASSERT_NO_FATAL_FAILURE(SetBuffers(peer, kSmallBufferBytes));
    const nuvo::buffer large = RequestParcel(99, kLargeBytes);  // made before the inactivity limit counts
    transport = NuvoLinkTransport::Create(id, 0, keepDevice, peer.io, delegate, owner, timing);
    device = PaperDevice::Create(static_cast<uint16_t>(id));
    ASSERT_TRUE(transport->LaunchUSBServer(device, inactivitySeconds, 0));
    ASSERT_TRUE(delegate.WaitFor("launched"));

    std::future<pid_t> started = senderThread.get_future();
    NuvoLinkTransport::Ptr t = transport;
    sender = std::thread([this, t, large] {
      senderThread.set_value(Testing::CurrentThreadId());
      sent.set_value(t->SendPacket(large));
      mayEnd.get_future().wait();
    });
    ASSERT_TRUE(Testing::WaitUntilBlockedIn(started.get(), kInSocketWrite));
  }
  // The peer sends two numbered parcels; once both are handled, the reader
  // has acknowledged the first while the sender holds the turn.
  void GiveTheReaderSomethingToAcknowledge() {
    peer.Write(RawPeer::Numbered(1, RawPeer::Parcel(parcel::kTypeSetCompressLz4, {})));
    peer.Write(RawPeer::Numbered(2, RawPeer::Parcel(parcel::kTypeSetCompressNone, {})));
    ASSERT_TRUE(delegate.WaitFor("updated", 2));
  }
  // Both ends close, which frees a sender still blocked; the sender is joined.
  void End() {
    peer.io->GetSocket()->Close();
    peer.socket->Close();
    if (!sender.joinable()) return;
    mayEnd.set_value();
    sender.join();
  }
  // Ends the connection and waits until the transport is gone.
  void Finish() {
    End();
    if (!transport) return;
    transport->Terminate();
    transport->Terminate();
    EXPECT_TRUE(delegate.WaitFor("terminated"));
    EXPECT_TRUE(Release(transport));
  }
};

// Termination runs on the transport's own loop, which never waits for the
// write turn: it ends the connection (and gives the device back) while the
// peer's window stays shut and the reader has acknowledgements to send.
TEST_F(TransportTest, TerminateEndsAConnectionWhosePeerStopsReading) {
  StalledLink link;
  ASSERT_NO_FATAL_FAILURE(link.Start(30, false, 0, Quick(), owner));
  ASSERT_NO_FATAL_FAILURE(link.GiveTheReaderSomethingToAcknowledge());
  link.transport->Terminate();
  EXPECT_TRUE(link.delegate.WaitFor("terminated", 1, 0, kEndBound));
  EXPECT_FALSE(NuvoLinkHub::Find(link.device->GetDevId()));
  link.End();
  EXPECT_NE(link.sendResult.get(), 0);
  link.Finish();
}

// So does the inactivity limit, whose timer runs there too.
TEST_F(TransportTest, TheInactivityLimitEndsAConnectionWhosePeerStopsReading) {
  NuvoLinkTransport::Timing timing = Quick();
  timing.inactivityUnitMs = 1000;  // the link stalls well within it
  StalledLink link;
  ASSERT_NO_FATAL_FAILURE(link.Start(31, false, 1, timing, owner));
  ASSERT_NO_FATAL_FAILURE(link.GiveTheReaderSomethingToAcknowledge());
  EXPECT_TRUE(link.delegate.WaitFor("disconnect", 1, 0, kEndBound));
  link.Finish();
}

// A socket write that moves no byte for the stall interval fails: the
// stream is closed with a log line, the send reports the failure, and the
// reconnect window opens (or, without reconnect, the connection ends).
TEST_F(TransportTest, AWriteThatCannotMoveFailsAndClosesTheStream) {
  struct Case {
    const char* name;
    bool keepDevice;
    const char* then;
  };
  const Case cases[] = {{"with reconnect", true, "reconnect"}, {"without reconnect", false, "terminated"}};
  uint32_t id = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture& log = LogCapture::Get(5);
    log.Clear();
    NuvoLinkTransport::Timing timing = Quick();
    timing.writeStallMs = 200;
    StalledLink link;
    ASSERT_NO_FATAL_FAILURE(link.Start(id++, c.keepDevice, 0, timing, owner));
    EXPECT_TRUE(log.WaitFor("no byte could be written to the stream for", 1, kEndBound));
    EXPECT_TRUE(link.delegate.WaitFor(c.then, 1, 0, kEndBound));
    ASSERT_EQ(link.sendResult.wait_for(kEndBound), std::future_status::ready);
    EXPECT_NE(link.sendResult.get(), 0);
    link.Finish();
  }
}

// Mended: the write watch timed a whole socket write call, so a live peer
// reading slowly was cut off in the middle of one large call although its
// bytes kept moving. The watch follows the bytes: a parcel that takes
// several stall intervals to go out reaches a peer that reads all along.
TEST_F(TransportTest, APeerThatReadsSlowlyIsNotCutOffWithinALongWrite) {
  constexpr int kSlowBufferBytes = 16 * 1024;
  constexpr size_t kSlowReadBytes = 16 * 1024;
  constexpr auto kSlowReadPause = std::chrono::milliseconds(50);  // at most 320 KiB/s: a megabyte in 3 s
  LogCapture& log = LogCapture::Get(5);
  log.Clear();
  NuvoLinkTransport::Timing timing = Quick();
  timing.writeStallMs = 1000;  // far beyond a pause of the reader, well below the parcel's time
  Make(34, 0, false, timing);
  ASSERT_NO_FATAL_FAILURE(SetBuffers(peer, kSlowBufferBytes));
  const nuvo::buffer large = RequestParcel(7, 1 << 20);
  const std::vector<uint8_t> expected = RawPeer::Parcel(2, RawPeer::Body(large));
  auto sent = std::async(std::launch::async, [&] { return transport->SendPacket(large); });
  std::vector<uint8_t> got(expected.size());
  size_t done = 0;
  while (done < got.size()) {
    int error = 0;
    const int n = peer.socket->Read(got.data() + done, std::min(kSlowReadBytes, got.size() - done), &error);
    ASSERT_GT(n, 0) << "after " << done << " bytes: error " << error;
    done += static_cast<size_t>(n);
    std::this_thread::sleep_for(kSlowReadPause);
  }
  ASSERT_EQ(sent.wait_for(kEndBound), std::future_status::ready);
  EXPECT_EQ(sent.get(), 0);
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(log.Find("no byte could be written").empty());
}

// Mended: a new stream handed over while a sender was blocked writing to the
// old one waited for the write turn, so the caller (the session's loop) was
// held until the write watch ended that write, 30 s later. The old stream is
// now shut first: the hand-over returns at once, the blocked sender fails
// without starting a reconnect, and its parcel goes out again on the new
// stream.
TEST_F(TransportTest, ANewStreamIsTakenAtOnceWhileASenderIsBlockedInTheOld) {
  NuvoLinkTransport::Timing timing = Quick();
  timing.reconnectWindowMs = 60000;
  timing.writeStallMs = NuvoLinkTransport::Timing::kWriteStallMs;  // far beyond the bound below
  StalledLink link;
  ASSERT_NO_FATAL_FAILURE(link.Start(33, true, 0, timing, owner));
  RawPeer second;
  // The peer reads the resend meanwhile: how long its 8 MiB take is the
  // machine's business, not the hand-over's.
  auto reading = std::async(std::launch::async, [&] {
    WireParcel parcel;
    const bool read = second.Read(parcel);
    return std::make_pair(read, parcel);
  });
  auto handOver = std::async(std::launch::async, [&] { return link.transport->SetIoTransport(second.io, ""); });
  ASSERT_EQ(handOver.wait_for(kEndBound), std::future_status::ready);
  EXPECT_TRUE(handOver.get());
  auto [read, resent] = reading.get();
  ASSERT_TRUE(read);
  EXPECT_EQ(resent.number, 1u);
  EXPECT_TRUE(resent.body == RawPeer::Body(RequestParcel(99, kLargeBytes)));
  ASSERT_EQ(link.sendResult.wait_for(kEndBound), std::future_status::ready);
  EXPECT_NE(link.sendResult.get(), 0);  // its write to the old stream failed
  EXPECT_FALSE(link.transport->IsReconnecting());
  // A later parcel follows it on the new stream.
  ASSERT_EQ(link.transport->SendPacket(RequestParcel(100, 16)), 0);
  WireParcel next;
  ASSERT_TRUE(second.Read(next));
  EXPECT_EQ(next.number, 2u);
  EXPECT_EQ(link.delegate.Count("reconnect"), 0u);
  EXPECT_EQ(link.delegate.Count("disconnect"), 0u);
  second.socket->Close();
  link.Finish();
}

// A stream whose writes never move and whose close takes as long as the test
// says, as a close that waits for its peer or for a lock does.
class SlowClosingSocket : public IO::Socket {
 public:
  int Read(void*, size_t, int* error) override { return WaitClosed(error); }
  int Write(const void*, size_t, int* error) override { return WaitClosed(error); }
  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
  }
  void Close() override {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    closed_ = true;
    changed_.notify_all();
  }
  int GetType() override { return kTypeTCP; }

  bool WaitClosing(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return closing_; });
  }
  // Lets every close end.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  int WaitClosed(int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
    if (error) *error = Compat::kEPIPE;
    return -1;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool released_ = false;
  bool closed_ = false;
};

// Mended: the write watch, one loop for every link of the process, closed a
// stalled stream itself, and that close (UDT's, lingering 180 s) held the
// loop: another link's stalled write was not noticed meanwhile. Here one
// link's close does not end; the other link's stalled write is still ended
// within its own interval.
TEST_F(TransportTest, AStreamWhoseCloseWaitsHoldsNoOtherLinksWriteWatch) {
  LogCapture& log = LogCapture::Get(5);
  log.Clear();
  auto slowSocket = std::make_shared<SlowClosingSocket>();
  RecordingDelegate slowDelegate;
  NuvoLinkTransport::Timing slowTiming = Quick();
  slowTiming.writeStallMs = 100;
  auto slow = NuvoLinkTransport::Create(35, 0, false, IO::Transport::Create(slowSocket), slowDelegate, owner,
                                        slowTiming);
  std::thread slowSender([slow] { slow->SendPacket(RequestParcel(1, 64)); });
  ASSERT_TRUE(slowSocket->WaitClosing(kEndBound));  // its watch fired and is closing it

  NuvoLinkTransport::Timing timing = Quick();
  timing.writeStallMs = 300;
  StalledLink other;
  ASSERT_NO_FATAL_FAILURE(other.Start(36, false, 0, timing, owner));
  // The slow link's line, then the other's.
  EXPECT_TRUE(log.WaitFor("no byte could be written to the stream for", 2, kEndBound))
      << "the other link's write watch did not fire";
  size_t otherLines = 0;
  for (const auto& line : log.Find("no byte could be written to the stream for")) otherLines += line.name == "conn_id:36";
  EXPECT_EQ(otherLines, 1u);
  EXPECT_TRUE(other.delegate.WaitFor("terminated", 1, 0, kEndBound));

  slowSocket->Release();
  slowSender.join();
  other.Finish();
  slow->Terminate();
  slow->Terminate();
  EXPECT_TRUE(slowDelegate.WaitFor("terminated"));
  EXPECT_TRUE(Release(slow));
}

// --- order and bound of the numbered parcels ------------------------------------

// Parcels sent while a large backlog is resent on a new stream wait behind
// it: the peer reads every number in order.
//
// Mended: the hand-over wrote the resend on the caller's thread (the
// session's loop), which waited for the peer to take the whole backlog.
// It now returns at once, the resend written on a thread of its own.
TEST_F(TransportTest, ParcelsSentDuringTheResendFollowTheBacklog) {
  constexpr uint64_t kBacklog = 3000;
  constexpr int kSenders = 4;
  constexpr uint64_t kEach = 50;
  auto timing = Quick();
  timing.reconnectWindowMs = 60000;
  transport = NuvoLinkTransport::Create(20, 0, true, nullptr, delegate, owner, timing);
  for (uint64_t i = 0; i < kBacklog; ++i) ASSERT_EQ(transport->SendPacket(RequestParcel(1000 + i, 1024)), 0);

  // The resend starts on a stream the peer does not read yet, so it stops
  // in a socket write with most of the backlog still to go; the hand-over
  // does not wait for it.
  RawPeer second;
  ASSERT_NO_FATAL_FAILURE(SetBuffers(second, kSmallBufferBytes));
  auto handOver = std::async(std::launch::async, [&] { return transport->SetIoTransport(second.io, ""); });
  ASSERT_EQ(handOver.wait_for(kEndBound), std::future_status::ready) << "the hand-over waited for the resend";
  EXPECT_TRUE(handOver.get());

  // Senders meanwhile, then the peer reads everything (below the MSS a
  // small window would make that slow).
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (uint64_t i = 0; i < kEach; ++i) EXPECT_EQ(transport->SendPacket(RequestParcel(5000 + s * 100 + i, 64)), 0);
    });
  }
  SetBuffers(second, kLargeBufferBytes);
  uint64_t expected = 1;
  WireParcel p;
  while (expected <= kBacklog + kSenders * kEach && second.Read(p)) {
    if (p.type == parcel::kTypeAck) continue;
    EXPECT_EQ(p.number, expected) << "after " << expected - 1 << " in order";
    if (p.number != expected) break;
    ++expected;
  }
  EXPECT_EQ(expected, kBacklog + kSenders * kEach + 1);
  // Frees the writers should the order test have stopped early.
  second.io->GetSocket()->Close();
  second.socket->Close();
  for (std::thread& sender : senders) sender.join();
}

// A peer that reads but never acknowledges: the sender stops at the bound
// of unacknowledged parcels, waits for acknowledgements, and when none come
// the connection ends as a protocol error; the peer never got more than the
// bound.
TEST_F(TransportTest, APeerThatNeverAcknowledgesIsCutOffAtTheBound) {
  LogCapture& log = LogCapture::Get(5);
  log.Clear();
  constexpr size_t kBoundParcels = 8;
  auto timing = Quick();
  timing.maxUnacknowledgedParcels = kBoundParcels;
  timing.acknowledgementWaitMs = 300;
  Share(21, true, 0, timing);
  std::atomic<size_t> read{0};
  std::thread reader([&] {
    WireParcel p;
    while (peer.Read(p)) read += p.number != 0;
  });
  std::vector<int> results;
  for (size_t i = 0; i < 2 * kBoundParcels; ++i) {
    results.push_back(transport->SendPacket(RequestParcel(static_cast<uint32_t>(i), 4096)));
    if (results.back() != 0) break;
  }
  std::vector<int> expected(kBoundParcels, 0);
  expected.push_back(Compat::kETIMEDOUT);
  EXPECT_EQ(results, expected);
  EXPECT_TRUE(delegate.WaitFor("terminated", 1, 0, kEndBound));
  EXPECT_FALSE(log.Find("the peer acknowledged none of 8 parcels").empty());
  EXPECT_EQ(delegate.Count("reconnect"), 0u);  // no reconnect window for a broken peer
  peer.socket->Close();
  reader.join();
  EXPECT_EQ(read.load(), kBoundParcels);
}

// A slow peer whose acknowledgements do come keeps its connection: the
// sender waits while the bound is reached (by count or by bytes; a parcel
// above the byte bound goes alone), and never has more than the bound out.
TEST_F(TransportTest, ASlowPeerThatAcknowledgesKeepsTheSenderWithinTheBound) {
  const size_t parcelBytes = RequestParcel(0, 2000).size();
  struct Case {
    const char* name;
    size_t maxParcels;
    size_t maxBytes;
    uint64_t most;  // parcels out at once
  };
  const Case cases[] = {
      {"count", 5, NuvoLinkTransport::Timing::kMaxUnacknowledgedBytes, 5},
      {"bytes", 1000, 3 * parcelBytes, 3},
      {"one parcel above the byte bound", 1000, parcelBytes / 2, 1},
  };
  constexpr uint64_t kParcels = 40;
  uint32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate caseDelegate;
    RawPeer casePeer;
    auto timing = Quick();
    timing.maxUnacknowledgedParcels = c.maxParcels;
    timing.maxUnacknowledgedBytes = c.maxBytes;
    timing.acknowledgementWaitMs = 20000;  // acknowledgements come far sooner
    // Handed its stream as after a reconnect: that starts its reader.
    auto t = NuvoLinkTransport::Create(id++, 0, true, nullptr, caseDelegate, owner, timing);
    ASSERT_TRUE(t->SetIoTransport(casePeer.io, ""));

    // The peer acknowledges only when the sender has stopped (waiting for
    // room) or is done: then it reads every parcel sent so far and
    // acknowledges them in one.
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> acknowledged{0};  // counted before they are written
    std::atomic<bool> done{false};
    std::promise<pid_t> senderThread;
    std::future<pid_t> senderId = senderThread.get_future();
    std::promise<void> mayEnd;  // the sender's thread stays until its state was last read
    std::thread sender([&] {
      senderThread.set_value(Testing::CurrentThreadId());
      for (uint64_t n = 1; n <= kParcels; ++n) {
        EXPECT_EQ(t->SendPacket(RequestParcel(static_cast<uint32_t>(n), 2000)), 0);
        EXPECT_LE(n - acknowledged.load(), c.most) << "parcel " << n;
        sent = n;
      }
      done = true;
      mayEnd.get_future().wait();
    });
    const pid_t tid = senderId.get();
    uint64_t read = 0;
    while (read < kParcels) {
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (!done && Testing::BlockedSyscall(tid) != SYS_futex && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the condition
      }
      std::vector<uint64_t> numbers;
      bool broken = false;
      for (const uint64_t upTo = sent.load(); read < upTo && !broken;) {
        WireParcel p;
        broken = !casePeer.Read(p) || p.number != read + 1;
        EXPECT_FALSE(broken) << "parcel " << read + 1 << " read as " << p.number;
        numbers.push_back(p.number);
        ++read;
      }
      if (broken) {
        t->Terminate();  // a sender waiting for room gives up
        break;
      }
      if (numbers.empty()) continue;
      acknowledged += numbers.size();
      casePeer.Write(RawPeer::Ack(numbers));
    }
    mayEnd.set_value();
    sender.join();
    EXPECT_EQ(caseDelegate.Count("terminated"), 0u);
    t->Terminate();
    t->Terminate();
    EXPECT_TRUE(caseDelegate.WaitFor("terminated"));
    EXPECT_TRUE(Release(t));
  }
}

}  // namespace
}  // namespace nexalis::USB::testing
