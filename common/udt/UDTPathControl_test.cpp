// The path control's decisions driven directly with a scripted clock, then
// connections over a line between two test namespaces (fixture:
// tests/support/UdtLine.h) that lose a resend while the peer keeps sending,
// and a lone message while the peer is idle.
#include "common/udt/UDTPathControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/UdtLine.h"

namespace nexalis::Net {
namespace {

class Scripted : public UDTPathControl {
 public:
  int64_t now_us = 1000000000;
  std::vector<bool> expired;  // what Expire was told
  int64_t interval_us = kRTO;  // UDT's expiry interval as the control set it last (0: run out)

  using UDTPathControl::ExpiryIntervalUs;
  using UDTPathControl::StallBoundUs;

  void SetRoundTrip(int us) { m_iRTT = us; }
  void SetLastSent(int32_t sequence) { m_iSndCurrSeqNo = sequence; }
  void Send(int32_t first, int32_t last) {
    for (int32_t s = first;; s = s == 0x7FFFFFFF ? 0 : s + 1) {
      OnSent(s);
      if (s == last) break;
    }
  }

 protected:
  void Expire(bool now) override {
    expired.push_back(now);
    interval_us = now ? 0 : ExpiryIntervalUs();
  }
  void SetExpiryInterval(int64_t us) override { interval_us = us; }
  int64_t NowUs() const override { return now_us; }
  int PacketsInFlight() override { return 0; }
  void Watch(bool) override {}  // looked at by the test alone
};

// UDT's expiry timer never runs out while the peer is heard, data or only
// keep-alives: the looks let it run out once when the acknowledgement stood
// still for the stall bound with packets in flight, whatever the peer sent.
TEST(UDTPathControlTest, AStalledDirectionLetsTheExpiryTimerRunOutOnce) {
  Scripted cc;
  cc.SetRoundTrip(100000);  // 100 ms: the bound is four round trips
  cc.init();
  const int64_t bound = 400000;
  const int64_t start = cc.now_us;
  cc.Send(1, 20);  // the first unacknowledged packet starts the clock
  cc.onACK(10);

  cc.now_us = start + bound - 1;
  cc.Look();
  EXPECT_TRUE(cc.expired.empty()) << "within the bound";

  cc.now_us = start + bound;
  cc.Look();
  ASSERT_EQ(cc.expired, std::vector<bool>{true});
  EXPECT_EQ(cc.GetRecord()->resends.load(), 1u);
  cc.now_us += UDTPathControl::kLookUs;
  cc.Look();  // left for UDT's expiry, which restores it
  EXPECT_EQ(cc.expired, std::vector<bool>{true});
  cc.onTimeout();
  EXPECT_EQ(cc.expired, (std::vector<bool>{true, false}));

  // The clock starts again from the expiry; an acknowledgement that moves
  // restarts it too, one that stands still does not.
  cc.now_us = start + 2 * bound + UDTPathControl::kLookUs - 1;
  cc.Look();
  EXPECT_EQ(cc.expired.size(), 2u);
  cc.onACK(11);
  cc.now_us += bound - 1;
  cc.onACK(11);
  cc.Look();
  EXPECT_EQ(cc.expired.size(), 2u);

  // Nothing in flight: nothing stalls, the clock starts again.
  cc.onACK(21);
  cc.now_us += 10 * bound;
  cc.Look();
  EXPECT_EQ(cc.expired.size(), 2u);

  // The first unacknowledged packet sent (again) starts the clock too;
  // another packet does not.
  cc.now_us += bound - 1;
  cc.Send(21, 21);
  cc.now_us += bound - 1;
  cc.Send(22, 22);
  cc.Look();
  EXPECT_EQ(cc.expired.size(), 2u);
  cc.now_us += 1;
  cc.Look();
  EXPECT_EQ(cc.expired, (std::vector<bool>{true, false, true}));
  // Everything was acknowledged before UDT's expiry, which then only sent a
  // keep-alive: a look a bound later restores the timer.
  cc.onACK(23);
  cc.now_us += bound - 1;
  cc.Look();
  EXPECT_EQ(cc.expired.size(), 3u);
  cc.now_us += 1;
  cc.Look();
  EXPECT_EQ(cc.expired, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(cc.GetRecord()->resends.load(), 2u);
}

TEST(UDTPathControlTest, TheStallBoundHasAFloorOnShortRoundTrips) {
  Scripted cc;
  cc.SetRoundTrip(100);  // loopback
  cc.init();
  const int64_t start = cc.now_us;
  cc.Send(1, 1);
  cc.now_us = start + UDTPathControl::kMinStallUs - 1;
  cc.Look();
  EXPECT_TRUE(cc.expired.empty());
  cc.now_us = start + UDTPathControl::kMinStallUs;
  cc.Look();
  EXPECT_EQ(cc.expired, std::vector<bool>{true});
}

// A dead path: nothing ever comes back. The looks and UDT's expiry timer
// (modelled: it runs out when its interval has passed since it last ran
// out, checked every 10 ms as UDT does) send the window again; each resend
// that brought no acknowledgement doubles the wait for the next, up to
// kMaxStallUs, and UDT's own interval follows the bound. An acknowledgement
// that moves restores both: the next stall is resent within the floor.
TEST(UDTPathControlTest, ResendsOnADeadPathBackOffUntilAnAcknowledgementMoves) {
  constexpr int64_t kTimerLookUs = 10000;  // UDT's look at its timers
  Scripted cc;
  cc.SetRoundTrip(100);  // loopback: the bound starts at its floor
  cc.init();
  int64_t lastExpiry = cc.now_us;
  std::vector<int64_t> resends;  // when the window went out again
  // Runs the looks and UDT's timer for `us`.
  auto run = [&](int64_t us) {
    for (const int64_t end = cc.now_us + us; cc.now_us < end;) {
      cc.now_us += kTimerLookUs;
      if (cc.now_us % UDTPathControl::kLookUs == 0) cc.Look();
      if (cc.now_us - lastExpiry >= cc.interval_us) {
        lastExpiry = cc.now_us;
        resends.push_back(cc.now_us);
        cc.onTimeout();
      }
    }
  };
  const int64_t start = cc.now_us;
  cc.Send(1, 500);
  run(20000000);

  ASSERT_FALSE(resends.empty());
  EXPECT_LE(resends[0] - start, UDTPathControl::kMinStallUs + UDTPathControl::kLookUs);
  int64_t bound = UDTPathControl::kMinStallUs;
  for (size_t i = 1; i < resends.size(); ++i) {
    SCOPED_TRACE("resend " + std::to_string(i));
    bound = std::min(bound * 2, UDTPathControl::kMaxStallUs);
    const int64_t waited = resends[i] - resends[i - 1];
    EXPECT_GE(waited, bound);
    EXPECT_LE(waited, bound + UDTPathControl::kLookUs + kTimerLookUs);
    if (HasFailure()) break;  // one wrong wait tells it all
  }
  // At 0.2, 0.6, 1.4, 3.0 and 6.2 s, then every 4 s: eight resends in 20 s,
  // where one every stall bound would be a hundred.
  EXPECT_LE(resends.size(), 9u);
  EXPECT_EQ(cc.interval_us, UDTPathControl::kMaxStallUs);

  // The path carries again; the acknowledgement restarts UDT's timer too.
  cc.onACK(200);
  lastExpiry = cc.now_us;
  EXPECT_EQ(cc.interval_us, UDTPathControl::kRTO);
  EXPECT_EQ(cc.StallBoundUs(), UDTPathControl::kMinStallUs);
  resends.clear();
  const int64_t acknowledged = cc.now_us;
  run(UDTPathControl::kMinStallUs + UDTPathControl::kLookUs);
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_LE(resends[0] - acknowledged, UDTPathControl::kMinStallUs + UDTPathControl::kLookUs);
}

// Packet numbers wrap after 0x7FFFFFFF: a packet past the wrap is in flight
// until the acknowledgement past it comes.
TEST(UDTPathControlTest, PacketsInFlightAreCountedAcrossTheWrap) {
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "in flight");
    Scripted cc;
    cc.SetRoundTrip(100);
    cc.SetLastSent(0x7FFFFFFE);
    cc.init();
    cc.Send(0x7FFFFFFF, 0);
    cc.onACK(acknowledged ? 1 : 0);
    cc.now_us += UDTPathControl::kMinStallUs;
    cc.Look();
    EXPECT_EQ(cc.expired, acknowledged ? std::vector<bool>{} : std::vector<bool>{true});
  }
}

}  // namespace
}  // namespace nexalis::Net

namespace nexalis::Testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

uint8_t PatternByte(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 4093); }

using UDTPathStallTest = UdtLineTest;

// Mended: UDT reports a loss once, and sends again what was never
// acknowledged only when its expiry timer runs out, which every packet from
// the peer restarts; a resend lost while the peer kept sending stopped this
// direction for as long as the peer sent. Here the line loses one of A's
// data packets and its resend, while B sends to A all along: A's bytes all
// reach B, in order, and the direction never stands still for long.
TEST_F(UDTPathStallTest, AResendLostWhileThePeerKeepsSendingIsSentAgain) {
  constexpr uint64_t kBytes = 48 << 20;  // beyond what the peer's window holds past a hole
  constexpr int kLostPacket = 1000;      // A's data packet whose sending and first resend are lost
  constexpr auto kLongestStill = std::chrono::seconds(5);
  ASSERT_NO_FATAL_FAILURE(Line(10));
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(Net::UDTOptions::kDeadLink)));

  auto state = std::make_shared<std::pair<int, int32_t>>(0, -1);  // data packets seen, the one lost
  auto lostTimes = std::make_shared<std::atomic<int>>(0);
  line_->SetFilter(Testbed::DelayLine::Way::kToB, [state, lostTimes](const uint8_t* packet, size_t length) {
    UdtHeader header;
    if (!UdtHeader::Read(packet, length, header) || header.control) return false;
    if (state->second < 0 && ++state->first == kLostPacket) state->second = header.sequence;
    if (header.sequence != state->second || lostTimes->load() >= 2) return false;
    ++*lostTimes;
    return true;
  });

  std::atomic<bool> done{false};
  std::thread aWrites([&] {
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t offset = 0; offset < kBytes;) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kBytes - offset));
      for (size_t i = 0; i < size; ++i) chunk[i] = PatternByte(offset + i);
      size_t sent = 0;
      while (sent < size) {
        int error = 0;
        const int n = ends_.a->GetSocket()->Write(chunk.data() + sent, size - sent, &error);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      offset += size;
    }
  });
  // B's packets reach A every few milliseconds, never pausing for UDT's
  // expiry interval (a pause would let UDT's own timer send the resend).
  std::thread bWrites([&] {
    std::vector<char> chunk(16 << 10, 'b');
    while (!done) {
      int error = 0;
      if (ends_.b->GetSocket()->Write(chunk.data(), chunk.size(), &error) <= 0) return;
      std::this_thread::sleep_for(milliseconds(2));  // B's pace
    }
  });
  std::thread aDrains([&] {
    std::vector<char> chunk(64 << 10);
    while (!done) {
      int error = 0;
      if (ends_.a->GetSocket()->Read(chunk.data(), chunk.size(), &error) <= 0) return;
    }
  });

  // B reads A's bytes and checks them; A's direction must never stand still
  // for long while B keeps sending.
  std::atomic<uint64_t> received{0};
  std::atomic<bool> intact{true};
  std::atomic<int64_t> stillMs{0};
  std::promise<void> allRead;
  std::thread bReads([&] {
    auto last = steady_clock::now();
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t offset = 0;
    bool same = true;
    while (offset < kBytes) {
      int error = 0;
      const int n = ends_.b->GetSocket()->Read(chunk.data(), chunk.size(), &error);
      if (n <= 0) break;
      for (int i = 0; i < n && same; ++i) same = chunk[static_cast<size_t>(i)] == PatternByte(offset + i);
      offset += static_cast<uint64_t>(n);
      const auto now = steady_clock::now();
      stillMs = std::max<int64_t>(stillMs, std::chrono::duration_cast<milliseconds>(now - last).count());
      last = now;
      received = offset;
      intact = same;
    }
    allRead.set_value();
  });
  const bool ended = allRead.get_future().wait_for(kLineBound) == std::future_status::ready;
  done = true;
  for (auto* end : {&ends_.a, &ends_.b}) (*end)->GetSocket()->Close();
  aWrites.join();
  bWrites.join();
  aDrains.join();
  bReads.join();
  EXPECT_TRUE(ended) << "A's direction stood still while B kept sending";
  EXPECT_EQ(received.load(), kBytes);
  EXPECT_TRUE(intact);
  EXPECT_EQ(lostTimes->load(), 2);
  EXPECT_LT(stillMs.load(), std::chrono::duration_cast<milliseconds>(kLongestStill).count());
  EXPECT_GT(ends_.Socket(ends_.a)->GetControlRecord()->resends.load(), 0u);
}

// Mended: an idle peer sends only keep-alives, each of which restarted the
// expiry timer of A, which so sent a lost lone packet again only when a
// keep-alive happened to come late: 1.5 to 5 s for a small request on a
// quiet path. Here the line loses A's keep-alives, so that B's expiry timer
// runs out and B sends its keep-alive; A writes a 5-byte message while that
// keep-alive is held on the line, so that it reaches A just after the
// write and restarts A's timer then (UDT alone: at least its full 1 s
// interval before the resend). The message's first sending is lost; it
// must reach B within a few round trips of the stall bound all the same.
TEST_F(UDTPathStallTest, ALoneMessageLostOnAnIdlePathIsSentAgainWithinTheStallBound) {
  constexpr auto kWithin = milliseconds(1000);  // UDT's expiry interval; the stall bound here is 200 ms
  constexpr char kMessage[] = "lic?";
  ASSERT_NO_FATAL_FAILURE(Line(10));
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(Net::UDTOptions::kDeadLink)));

  struct Script {
    std::atomic<bool> armed{false};  // A's next data packet is lost
    std::atomic<int> lost{0};
    std::promise<void> keepAliveHeld;
    std::promise<void> written;
    std::shared_future<void> writtenFuture = written.get_future().share();
    std::atomic<bool> held{false};
  };
  auto script = std::make_shared<Script>();
  line_->SetFilter(Testbed::DelayLine::Way::kToB, [script](const uint8_t* packet, size_t length) {
    UdtHeader header;
    if (!UdtHeader::Read(packet, length, header)) return false;
    if (header.control) return header.type == kUdtKeepAlive;
    if (!script->armed.exchange(false)) return false;
    ++script->lost;
    return true;
  });
  line_->SetFilter(Testbed::DelayLine::Way::kToA, [script](const uint8_t* packet, size_t length) {
    UdtHeader header;
    if (!UdtHeader::Read(packet, length, header) || !header.control || header.type != kUdtKeepAlive) return false;
    if (script->held.exchange(true)) return false;
    script->keepAliveHeld.set_value();
    script->writtenFuture.wait_for(kLineBound);  // the write comes first
    return false;
  });

  std::promise<steady_clock::time_point> arrived;
  std::thread bReads([&] {
    char got[sizeof(kMessage)] = {};
    size_t count = 0;
    while (count < sizeof(got)) {
      int error = 0;
      const int n = ends_.b->GetSocket()->Read(got + count, sizeof(got) - count, &error);
      if (n <= 0) break;
      count += static_cast<size_t>(n);
    }
    arrived.set_value(count == sizeof(got) && std::memcmp(got, kMessage, sizeof(got)) == 0
                          ? steady_clock::now()
                          : steady_clock::time_point{});
  });
  auto arrival = arrived.get_future();

  ASSERT_EQ(script->keepAliveHeld.get_future().wait_for(kLineBound), std::future_status::ready)
      << "B never sent a keep-alive";
  script->armed = true;
  const auto written = steady_clock::now();
  int error = 0;
  const int n = ends_.a->GetSocket()->Write(kMessage, sizeof(kMessage), &error);
  script->written.set_value();
  ASSERT_EQ(n, static_cast<int>(sizeof(kMessage))) << error;

  const bool ended = arrival.wait_for(kLineBound) == std::future_status::ready;
  for (auto* end : {&ends_.a, &ends_.b}) (*end)->GetSocket()->Close();
  bReads.join();
  ASSERT_TRUE(ended);
  const auto at = arrival.get();
  ASSERT_NE(at, steady_clock::time_point{}) << "the message did not arrive whole";
  EXPECT_EQ(script->lost.load(), 1);
  RecordProperty("arrived_ms", static_cast<int>(std::chrono::duration_cast<milliseconds>(at - written).count()));
  EXPECT_LT(at - written, kWithin) << "arrived after "
                                   << std::chrono::duration_cast<milliseconds>(at - written).count() << " ms";
  EXPECT_GT(ends_.Socket(ends_.a)->GetControlRecord()->resends.load(), 0u);
}

// Mended: every stall bound (0.2 s here) sent A's whole window again over a
// path that had gone silent, until the dead-link bound gave it up: tens of
// megabytes into a dead path. Here the line goes dead both ways while A's
// data flows, and counts how often each of A's data packets is sent in the
// next six seconds: the resends back off (at about 0.2, 0.6, 1.4, 3.0 and
// 6.2 s, each up to UDT's tenth of a second late), where resends every stall
// bound (and UDT's look) would send each packet some fifteen times.
TEST_F(UDTPathStallTest, ResendsOverADeadPathBackOff) {
  constexpr auto kWindow = std::chrono::seconds(6);
  constexpr int kMostSends = 8;  // of one packet in the window; backing off sends it five times at most
  ASSERT_NO_FATAL_FAILURE(Line(10));
  ASSERT_NO_FATAL_FAILURE(Connect(Patient(Net::UDTOptions::kDeadLink)));
  BlockedWriter writer(ends_.a->GetSocket());
  const auto flowing = steady_clock::now() + kLineBound;
  while (writer.Written() < (2u << 20) && steady_clock::now() < flowing) {
    std::this_thread::sleep_for(milliseconds(10));  // polls the count
  }
  ASSERT_GE(writer.Written(), 2u << 20) << "A's data never flowed";

  struct Sends {
    std::mutex mutex;
    std::map<int32_t, int> times;  // A's data packets, by number
  };
  auto sends = std::make_shared<Sends>();
  line_->SetFilter(Testbed::DelayLine::Way::kToA, [](const uint8_t*, size_t) { return true; });
  line_->SetFilter(Testbed::DelayLine::Way::kToB, [sends](const uint8_t* packet, size_t length) {
    UdtHeader header;
    if (UdtHeader::Read(packet, length, header) && !header.control) {
      std::lock_guard<std::mutex> lock(sends->mutex);
      ++sends->times[header.sequence];
    }
    return true;
  });
  std::this_thread::sleep_for(kWindow);  // the window in which the sends are counted
  int most = 0;
  size_t packets = 0;
  {
    std::lock_guard<std::mutex> lock(sends->mutex);
    for (const auto& [sequence, times] : sends->times) most = std::max(most, times);
    packets = sends->times.size();
  }
  RecordProperty("most_sends", most);
  EXPECT_GT(most, 1) << "nothing was sent again";
  EXPECT_LE(most, kMostSends) << "of " << packets << " packets, one was sent " << most << " times";
}

}  // namespace
}  // namespace nexalis::Testing
