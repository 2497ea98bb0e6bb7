// Quick rounds of connect and disconnect against the real programs, as a
// person clicking fast does through the control library:
//
//   namespace nx<pid>-rounds<n>, its loopback only:
//     test --raw control client--> daemon b --TLS--> nx-master-server --broker
//     daemon b <--peer links--> daemon a (a simulated dongle on its bus, shared)
//
// b asks for a's dongle ("connect_remote_dev", kept for automatic
// reconnection as the library asks by default) and, a moment later, lets
// it go again ("disconnect_remote_dev" with the connection id the master
// gave), many times over, each disconnect often arriving while the master
// is still setting that connection up; in every fourth round the disconnect
// follows the connect's answer at once, while the master holds the
// brokering of that id back (its admin "hold_connects"), the order a fast
// client can always meet. Every disconnect is answered "OK"
// (or "no_connection_id" for a connection whose set-up already failed), so
// every connection must end: once the master has brokered every request,
// each connection is deleted, b's daemon holds none, and b's host stack has
// no dongle. Nothing comes back by itself afterwards either: a disconnect
// ends the device's automatic reconnection even while its connection is
// still being set up (the daemons' back-off is shortened, so a reconnection
// left on would ask again within the quiet time the test waits out).
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <memory>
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
// The bound of the connections' ends: the master's own waits for one
// connection (a link attempt 40 s, a stop 20 s) on a loaded machine.
constexpr auto kEndBound = std::chrono::minutes(3);
constexpr int kBackoffMs = 500;  // the daemons' first wait after a link that failed; 6 times that at most
// Twice the longest wait: a reconnection left on asks again within it.
constexpr auto kQuiet = std::chrono::milliseconds(2 * 6 * kBackoffMs);
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr int kDonglePort = 1;  // a bus port of computer a
constexpr int kRounds = 40;
constexpr int kAtOnceEvery = 4;  // each such round disconnects at once after the connect's answer

// The gap before the next command of a round: 100 to 300 ms, in a fixed
// irregular order.
std::chrono::milliseconds Gap(int step) { return std::chrono::milliseconds(100 + (step * 73) % 201); }

// The master's state of a connection it brokered; "" when it has none.
std::string State(Daemons& daemons, const std::string& cid) {
  Json::Value ask;
  ask["op"] = "connection";
  ask["cid"] = cid;
  std::string error;
  return daemons.Admin(ask, &error)["connection"]["state"].asString();
}

// The rounds, run on a thread inside a namespace of the test's own: the
// daemons' peer links then go only over its loopback.
void Rounds() {
  SharedDongle shared;
  ASSERT_NO_FATAL_FAILURE(StartSharedDongle(kBackoffMs, kDonglePort, kBound, &shared));
  const std::unique_ptr<Daemons>& daemons = shared.daemons;
  const Daemons::Computer& a = daemons->At(0);
  const Daemons::Computer& b = daemons->At(1);
  const std::string& devid = shared.devid;
  const std::unique_ptr<RawControlClient>& client = shared.client;
  std::string error;

  std::vector<std::string> cids;
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  auto holdConnects = [&](bool hold) {
    Json::Value command;
    command["op"] = "hold_connects";
    command["hold"] = hold;
    const Json::Value answer = daemons->Admin(command, &error);
    ASSERT_TRUE(answer.isObject() && answer["ok"].asBool()) << error << answer;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Every few rounds the disconnect comes at once after the connect's
    // answer, while the master has not yet started brokering that id.
    const bool atOnce = round % kAtOnceEvery == kAtOnceEvery - 1;
    if (atOnce) {
      ASSERT_NO_FATAL_FAILURE(holdConnects(true));
    }
    Json::Value connect;
    connect["cmd"] = "connect_remote_dev";
    connect["devid"] = devid;
    connect["nid_client"] = b.nid;
    connect["nid_server"] = a.nid;
    connect["zip"] = "lz4";
    connect["restore"] = true;
    const Json::Value connected = client->Ask(connect, &error);
    ASSERT_EQ(connected["err"].asString(), "OK") << error << connected;
    const std::string cid = connected["cid"].asString();
    ASSERT_FALSE(cid.empty()) << connected;
    cids.push_back(cid);
    if (!atOnce) std::this_thread::sleep_for(Gap(2 * round));
    Json::Value disconnect;
    disconnect["cmd"] = "disconnect_remote_dev";
    disconnect["cid"] = cid;
    const Json::Value disconnected = client->Ask(disconnect, &error);
    const std::string word = disconnected["err"].asString();
    if (atOnce) {
      // An id the master handed out takes a disconnect from then on.
      EXPECT_EQ(word, "OK") << error << disconnected;
      ASSERT_NO_FATAL_FAILURE(holdConnects(false));
    } else if (word != "OK") {
      // Refused only for a connection already over (its set-up failed:
      // the dongle is still held by an earlier round's ending connection).
      EXPECT_EQ(word, "no_connection_id") << error << disconnected;
      EXPECT_TRUE(State(*daemons, cid) == "disconnecting" || State(*daemons, cid) == "deleted") << cid;
    }
    std::this_thread::sleep_for(Gap(2 * round + 1));
  }

  std::printf("the %d rounds took %.1f s\n", kRounds, since());
  // Every request brokered, every connection over.
  Json::Value served;
  served["op"] = "served";
  const auto deadline = Clock::now() + kEndBound;
  for (;;) {
    const Json::Value answer = daemons->Admin(served, &error);
    ASSERT_TRUE(answer.isObject()) << error;
    if (answer["served"].size() >= cids.size()) break;
    ASSERT_LT(Clock::now(), deadline) << answer;
    std::this_thread::sleep_for(kPoll);
  }
  std::printf("every request brokered %.1f s after the first\n", since());
  for (const std::string& cid : cids) {
    std::string state;
    while ((state = State(*daemons, cid)) != "deleted" && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    EXPECT_EQ(state, "deleted") << cid;
  }
  std::printf("every connection deleted %.1f s after the first request\n", since());
  // b's daemon holds no connection (a new control client hears of each it
  // holds before its first answer), and its host stack no dongle: what it
  // still holds, "" when nothing.
  Json::Value list;
  list["cmd"] = "get_local_list_dev";
  Json::Value devices;
  devices["op"] = "devices";
  auto held = [&] {
    std::unique_ptr<RawControlClient> fresh = RawControlClient::Connect(shared.clientOptions, &error);
    EXPECT_NE(fresh, nullptr) << error;
    if (fresh == nullptr) return std::string("no control client");
    EXPECT_TRUE(fresh->Ask(list, &error).isObject()) << error;
    std::string holds;
    for (const Json::Value& push : fresh->Pushes()) {
      if (push["cmd"].asString() == "connection_status") holds += push.toStyledString();
    }
    const Json::Value present = daemons->Hardware(1, devices, &error);
    EXPECT_TRUE(present.isObject()) << error;
    for (const Json::Value& device : present["devices"]) {
      if (device["vendor"].asInt() == Daemons::kSimVendor && device["product"].asInt() == Daemons::kDongleProduct) {
        holds += device.toStyledString();
      }
    }
    return holds;
  };
  for (std::string holds; !(holds = held()).empty();) {
    ASSERT_LT(Clock::now(), deadline) << "b still holds a connection or the dongle: " << holds;
    std::this_thread::sleep_for(kPoll);
  }
  // And nothing comes back by itself.
  std::this_thread::sleep_for(kQuiet);
  const Json::Value after = daemons->Admin(served, &error);
  ASSERT_TRUE(after.isObject()) << error;
  EXPECT_EQ(after["served"].size(), cids.size()) << after;
  EXPECT_EQ(held(), "");
  EXPECT_TRUE(daemons->Unplug(0, kDonglePort, &error)) << error;
  EXPECT_TRUE(daemons->Stop(&error)) << error;
}

TEST(ConnectRoundsTest, EveryConnectionADisconnectEndedStaysEnded) {
  if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  std::string why;
  if (!Testbed::Netns::Available(&why)) GTEST_SKIP() << why;
  Testbed::Netns ns("rounds");
  ASSERT_TRUE(ns.ok());
  // The daemons and the master inherit the namespace of the thread that
  // starts them, and end with it.
  ns.Run(Rounds);
}

}  // namespace
}  // namespace nexalis::testbed
