// Two computers that stay online to the master but cannot reach each other,
// against the real programs, in a network namespace of the test's own:
//
//   namespace nx<pid>-cut<n>, its loopback only:
//     nx-master-server --broker 127.0.0.1  <--TLS--  daemon a, daemon b
//     daemon b <--peer links (direct, either computer dials)--> daemon a
//     nftables in the namespace: while the cable is cut, every TCP packet
//     to or from a's and b's peer ports is refused with a reset (the
//     broker's only paths here); the links to the master stay up
//   test --raw control client--> daemon b; --admin socket--> the master
//
// b uses a's dongle, kept for automatic reconnection. The cable is cut for
// well over the longest wait of b's back-off (the daemons' back-off is
// shortened by the "auto_reconnect_backoff_ms" setting, kBackoffMs at first
// and six times that at most): the dongle leaves b, b asks the master for
// it again at once when its connection had held for the longest wait, and
// otherwise, as after each connection that could not link, only after
// waits that grow, so the master sees a handful of requests where it once
// saw hundreds a second. Once the cable is back the dongle comes back by
// itself within seconds; the second test does it with the default waits.
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/control/RawControlClient.h"
#include "testbed/daemons/Daemons.h"
#include "testbed/daemons/SharedDongleTesting.h"
#include "testbed/netns/Netns.h"

namespace nexalis::testbed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);  // a wait that fails the test, not a timing
constexpr int kDonglePort = 1;                     // a bus port of computer a
constexpr int kBackoffMs = 500;                    // b's first wait; the longest is 6 times it
constexpr int kLongestMs = 6 * kBackoffMs;
constexpr auto kCut = std::chrono::seconds(20);    // well over the longest wait
// How long after the cable is back the dongle may take to come back: the
// longest wait, then the link and the device's start on a loaded machine.
constexpr auto kComeBack = std::chrono::milliseconds(kLongestMs) + std::chrono::seconds(20);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The most requests b may send in `elapsed` after the cut: one at once
// (had the connection held), then one after each wait (kBackoffMs doubled up to kLongestMs), and one
// more for a request under way when the time is read.
int MostRequests(Clock::duration elapsed) {
  int requests = 1;
  int64_t spent = 0;
  int64_t wait = kBackoffMs;
  const int64_t total = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  while (spent + wait <= total) {
    spent += wait;
    ++requests;
    wait = std::min<int64_t>(wait * 2, kLongestMs);
  }
  return requests + 1;
}

// b asks for a's dongle, kept for automatic reconnection, and its host
// stack enumerates it: `wait` is the hardware wait that found it (for its
// return later), `first` the device's id on b.
void ConnectKeptDongle(const SharedDongle& shared, Json::Value* wait, int* first) {
  const Daemons& daemons = *shared.daemons;
  std::string error;
  Json::Value connect;
  connect["cmd"] = "connect_remote_dev";
  connect["devid"] = shared.devid;
  connect["nid_client"] = daemons.At(1).nid;
  connect["nid_server"] = daemons.At(0).nid;
  connect["zip"] = "lz4";
  connect["restore"] = true;
  const Json::Value connected = shared.client->Ask(connect, &error);
  ASSERT_EQ(connected["err"].asString(), "OK") << error << connected;
  (*wait)["op"] = "wait";
  (*wait)["vendor"] = Daemons::kSimVendor;
  (*wait)["product"] = Daemons::kDongleProduct;
  (*wait)["timeout_ms"] = static_cast<Json::Int64>(std::chrono::milliseconds(kBound).count());
  const Json::Value found = shared.daemons->Hardware(1, *wait, &error);
  ASSERT_TRUE(found.isObject()) << error << shared.daemons->OutputTails();
  *first = found["device"]["id"].asInt();
}

// How many times the master was asked by `nid` to connect a device.
int ConnectRequests(Daemons& daemons, const std::string& nid) {
  std::string error;
  Json::Value count;
  count["op"] = "requests";
  count["nid"] = nid;
  count["cmd"] = "connect_remote_dev";
  const Json::Value answer = daemons.Admin(count, &error);
  EXPECT_TRUE(answer.isObject()) << error;
  return answer["count"].asInt();
}

// Starts the daemons with b's back-off shortened to `backoffMs` (0: the
// default waits) and connects a's dongle to b, kept for automatic
// reconnection (see ConnectKeptDongle). Use with ASSERT_NO_FATAL_FAILURE.
void StartKeptDongle(int backoffMs, SharedDongle* shared, Json::Value* wait, int* first) {
  ASSERT_NO_FATAL_FAILURE(StartSharedDongle(backoffMs, kDonglePort, kBound, shared));
  ASSERT_NO_FATAL_FAILURE(ConnectKeptDongle(*shared, wait, first));
}

// Returns once the dongle's connection broke and it left b's host stack.
// Use with ASSERT_NO_FATAL_FAILURE.
void WaitDongleGone(Daemons& daemons, int first) {
  std::string error;
  Json::Value gone;
  gone["op"] = "wait_gone";
  gone["id"] = first;
  gone["timeout_ms"] = static_cast<Json::Int64>(std::chrono::milliseconds(kBound).count());
  ASSERT_TRUE(daemons.Hardware(1, gone, &error).isObject()) << error << daemons.OutputTails();
}

// Waits with `wait` for the dongle to come back to b's host stack after
// `first`, and expects it back within `limit` of `lifted` (when the cable, or
// the network named by `what`, came back).
void ExpectDongleBackWithin(Daemons& daemons, Json::Value wait, int first, Clock::time_point lifted,
                            Clock::duration limit, const char* what) {
  std::string error;
  wait["after"] = first;
  const Json::Value found = daemons.Hardware(1, wait, &error);
  ASSERT_TRUE(found.isObject()) << error << daemons.OutputTails();
  const auto back = Clock::now() - lifted;
  std::printf("the dongle came back %.1f s after %s\n", Seconds(back), what);
  EXPECT_LT(back, limit);
}

// a's dongle leaves a, and both daemons stop.
void UnplugAndStop(Daemons& daemons) {
  std::string error;
  EXPECT_TRUE(daemons.Unplug(0, kDonglePort, &error)) << error;
  EXPECT_TRUE(daemons.Stop(&error)) << error;
}

void Nft(Testbed::Netns& ns, const std::string& command) {
  std::vector<std::string> argv = {"nft"};
  std::istringstream words(command);
  for (std::string word; words >> word;) argv.push_back(word);
  std::string output;
  EXPECT_TRUE(ns.Exec(argv, &output)) << command << ": " << output;
}

// The cable is cut, both ways. Resets are let through: the one answering a
// packet to a peer port goes out from that port.
void CutCable(Testbed::Netns& ns, const Daemons::Computer& a, const Daemons::Computer& b) {
  Nft(ns, "add table inet nx-cut");
  Nft(ns, "add chain inet nx-cut out { type filter hook output priority 0 ; policy accept ; }");
  for (const int port : {a.p2pPort, b.p2pPort}) {
    for (const char* way : {"dport", "sport"}) {
      Nft(ns, "add rule inet nx-cut out tcp " + std::string(way) + " " + std::to_string(port) +
                  " tcp flags & rst == 0 reject with tcp reset");
    }
  }
}

void RestoreCable(Testbed::Netns& ns) { Nft(ns, "delete table inet nx-cut"); }

class LinkCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    std::string why;
    if (!Testbed::Netns::Available(&why)) GTEST_SKIP() << why;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed (scripts/setup installs nftables)";
  }
};

TEST_F(LinkCutTest, CutCostsTheMasterAFewRequestsAndTheDeviceComesBackOnceTheCableIs) {
  Testbed::Netns ns("cut");
  ASSERT_TRUE(ns.ok());
  // Everything runs on a thread inside the namespace: the daemons and the
  // master inherit it, and the fixture's children end with that thread.
  ns.Run([&] {
    SharedDongle shared;
    Json::Value wait;
    int first = 0;
    ASSERT_NO_FATAL_FAILURE(StartKeptDongle(kBackoffMs, &shared, &wait, &first));
    const std::unique_ptr<Daemons>& daemons = shared.daemons;
    const Daemons::Computer& a = daemons->At(0);
    const Daemons::Computer& b = daemons->At(1);

    auto requests = [&] { return ConnectRequests(*daemons, b.nid); };

    CutCable(ns, a, b);
    const auto cut = Clock::now();
    const int before = requests();
    // The dongle's connection breaks: it leaves b's host stack.
    ASSERT_NO_FATAL_FAILURE(WaitDongleGone(*daemons, first));
    std::printf("the dongle left b %.1f s after the cut\n", Seconds(Clock::now() - cut));
    std::this_thread::sleep_until(cut + kCut);
    const auto lifted = Clock::now();
    const int during = requests() - before;
    RestoreCable(ns);
    std::printf("b asked the master %d times in the %.1f s of the cut\n", during, Seconds(lifted - cut));
    // After the waits (at once first, had the connection held).
    EXPECT_GE(during, 2);
    EXPECT_LE(during, MostRequests(lifted - cut));

    // The cable is back: the dongle comes back by itself.
    ASSERT_NO_FATAL_FAILURE(ExpectDongleBackWithin(*daemons, wait, first, lifted, kComeBack, "the cable"));

    UnplugAndStop(*daemons);
  });
}

// The same cut with the daemons' default waits (10 s, doubled to 60 s).
// The nodes announce no endpoint here (a loopback-only namespace), so b
// finds a's again where it last dialled it. b's connection had not held a
// minute when the cut broke it: b asks for the dongle only after the first
// wait, and again after the second; the cable comes back early in the third
// (40 s), and the dongle returns within seconds, not on that timer.
TEST_F(LinkCutTest, WithTheDefaultWaitsTheDeviceComesBackWithinSecondsOfTheCable) {
  // The first wait, and how soon after the cable the dongle must be back:
  // far under the third wait, yet room for a loaded machine.
  constexpr auto kFirstWait = std::chrono::seconds(10);
  constexpr auto kPromptReturn = std::chrono::seconds(20);
  constexpr auto kPoll = std::chrono::milliseconds(100);
  Testbed::Netns ns("cutdefault");
  ASSERT_TRUE(ns.ok());
  ns.Run([&] {
    SharedDongle shared;
    Json::Value wait;
    int first = 0;
    ASSERT_NO_FATAL_FAILURE(StartKeptDongle(0, &shared, &wait, &first));
    const std::unique_ptr<Daemons>& daemons = shared.daemons;
    const Daemons::Computer& a = daemons->At(0);
    const Daemons::Computer& b = daemons->At(1);
    std::string error;

    auto requests = [&] { return ConnectRequests(*daemons, b.nid); };
    auto served = [&] {
      Json::Value ask;
      ask["op"] = "served";
      const Json::Value answer = daemons->Admin(ask, &error);
      EXPECT_TRUE(answer.isObject()) << error;
      return static_cast<int>(answer["served"].size());
    };
    // Polls until `done`, failing the test past the bound.
    auto until = [&](const std::function<bool()>& done, const char* what) {
      const auto deadline = Clock::now() + kBound;
      while (!done()) {
        if (Clock::now() >= deadline) {
          ADD_FAILURE() << what << daemons->OutputTails();
          return false;
        }
        std::this_thread::sleep_for(kPoll);
      }
      return true;
    };
    // The first request is brokered before the cable is cut.
    ASSERT_TRUE(until([&] { return served() >= 1; }, "the connect was never brokered"));
    const int servedBefore = served();

    CutCable(ns, a, b);
    const auto cut = Clock::now();
    const int before = requests();
    ASSERT_TRUE(until([&] { return requests() > before; }, "b never asked again during the cut"));
    const auto asked = Clock::now() - cut;
    std::printf("b asked again %.1f s after the cut\n", Seconds(asked));
    // Not at once: the connection died soon after it linked.
    EXPECT_GE(asked, kFirstWait - std::chrono::seconds(1));
    // Two requests failed: b's next wait is the third, 40 s.
    ASSERT_TRUE(until([&] { return served() >= servedBefore + 2; }, "b's second request was never brokered"));
    const auto lifted = Clock::now();
    RestoreCable(ns);
    std::printf("the cable was cut for %.1f s\n", Seconds(lifted - cut));

    ASSERT_NO_FATAL_FAILURE(ExpectDongleBackWithin(*daemons, wait, first, lifted, kPromptReturn, "the cable"));

    UnplugAndStop(*daemons);
  });
}

// The cable comes back while the master server has dropped a's link, as
// when a's whole network was down: a logs in again seconds later, and the
// dongle comes back within seconds of that, not after the deferral of a
// node that is not reachable directly (a minute). The nodes announce no
// endpoint here: b finds a where it last dialled it.
TEST_F(LinkCutTest, DeviceComesBackWithinSecondsWhenItsComputersWholeNetworkDoes) {
  // Far under the deferral's minute, yet room for a loaded machine: a's new
  // master link (a few seconds), then the link and the device's start.
  constexpr auto kPromptReturn = std::chrono::seconds(30);
  constexpr auto kPoll = std::chrono::milliseconds(100);
  Testbed::Netns ns("cutnet");
  ASSERT_TRUE(ns.ok());
  ns.Run([&] {
    SharedDongle shared;
    Json::Value wait;
    int first = 0;
    ASSERT_NO_FATAL_FAILURE(StartKeptDongle(kBackoffMs, &shared, &wait, &first));
    const std::unique_ptr<Daemons>& daemons = shared.daemons;
    const Daemons::Computer& a = daemons->At(0);
    const Daemons::Computer& b = daemons->At(1);
    std::string error;

    CutCable(ns, a, b);
    const auto cut = Clock::now();
    const int before = ConnectRequests(*daemons, b.nid);
    ASSERT_NO_FATAL_FAILURE(WaitDongleGone(*daemons, first));
    // b asks again and that connection cannot link either: the dongle waits.
    const auto deadline = Clock::now() + kBound;
    while (ConnectRequests(*daemons, b.nid) < before + 2) {
      ASSERT_LT(Clock::now(), deadline) << "b never asked again during the cut" << daemons->OutputTails();
      std::this_thread::sleep_for(kPoll);
    }
    std::printf("b asked again during the %.1f s of the cut\n", Seconds(Clock::now() - cut));

    // a's network is down and comes back: the master server drops its link,
    // and the cable is back.
    Json::Value drop;
    drop["op"] = "drop";
    drop["nid"] = a.nid;
    const Json::Value dropped = daemons->Admin(drop, &error);
    ASSERT_TRUE(dropped.isObject() && dropped["ok"].asBool()) << error << dropped;
    RestoreCable(ns);
    const auto lifted = Clock::now();

    wait["timeout_ms"] = static_cast<Json::Int64>(std::chrono::milliseconds(kPromptReturn).count());
    ASSERT_NO_FATAL_FAILURE(ExpectDongleBackWithin(*daemons, wait, first, lifted, kPromptReturn, "the network"));

    UnplugAndStop(*daemons);
  });
}

}  // namespace
}  // namespace nexalis::testbed
