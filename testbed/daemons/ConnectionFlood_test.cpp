// Local processes that connect to the real daemon program in a loop: a user
// who is neither root nor the console user, on the control and the RDP
// channel endpoints, and root past its places among the control clients.
// Neither may push the daemon's earlier lines out of its log.
//
//   child as uid 65534 --TCP 127.0.0.1, connect/close--> daemon a (control, RDP channel)
//   test (root) x 32 raw control clients, TLS -------> daemon a (its places, held)
//   test (root) --TCP 127.0.0.1, connect/close-------> daemon a (control)
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testbed/control/RawControlClient.h"
#include "testbed/daemons/Daemons.h"
#include "tests/support/LoopbackFlood.h"

namespace nexalis::testbed {
namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr size_t kPlaces = 32;           // the daemon's control clients per user
constexpr int kConnections = 2000;       // per endpoint and user
// Lines the flood may add: one or two per user and endpoint, with room for
// the daemon's own; far fewer than one per connection.
constexpr size_t kMostAddedLines = 60;
// The first lines the daemon wrote, looked for after the flood.
constexpr size_t kStartLines = 3;

class ConnectionFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    Daemons::Options options;
    options.computers = 1;
    std::string error;
    daemons_ = Daemons::Start(options, &error);
    ASSERT_NE(daemons_, nullptr) << error;
  }

  void TearDown() override {
    held_.clear();
    if (daemons_) {
      std::string error;
      EXPECT_TRUE(daemons_->Stop(&error)) << error;
    }
  }

  std::unique_ptr<Daemons> daemons_;
  std::vector<std::unique_ptr<RawControlClient>> held_;
};

TEST_F(ConnectionFloodTest, ConnectingInALoopLeavesTheDaemonsHistoryInItsLog) {
  // The user's places, held by clients the daemon serves.
  for (size_t i = 0; i < kPlaces; ++i) {
    RawControlClient::Options options;
    options.port = std::to_string(daemons_->At(0).guiPort);
    options.bound = kBound;
    std::string error;
    held_.push_back(RawControlClient::Connect(options, &error));
    ASSERT_NE(held_.back(), nullptr) << error;
    ASSERT_TRUE(held_.back()->WaitPush([](const Json::Value& m) { return m["cmd"] == "node_info"; }, kBound).isObject())
        << "client " << i;
  }
  const std::vector<std::string> before = daemons_->LogLines(0);
  ASSERT_GE(before.size(), kStartLines);
  const std::vector<std::string> start(before.begin(), before.begin() + kStartLines);

  const uint16_t controlPort = static_cast<uint16_t>(daemons_->At(0).guiPort);
  const uint16_t rdpPort = static_cast<uint16_t>(daemons_->At(0).rdpPort);
  const pid_t child = Testing::ForkOtherUserFlood({controlPort, rdpPort}, kConnections, 300);
  ASSERT_GE(child, 0);
  int pastPlaces = 0;
  while (pastPlaces < kConnections && Testing::ConnectSayingAByte(controlPort)) ++pastPlaces;
  EXPECT_EQ(pastPlaces, kConnections);
  ASSERT_EQ(Testing::ExitStatusOf(child), 0);

  // Every line counted, whatever its level.
  const std::vector<std::string> after = daemons_->LogLines(0);
  ASSERT_GE(after.size(), kStartLines);
  EXPECT_LE(after.size(), before.size() + kMostAddedLines)
      << "the last line: " << after.back();
  for (size_t i = 0; i < kStartLines; ++i) EXPECT_EQ(after[i], start[i]) << "start-up line " << i;
  // Each endpoint's refusal of the user, said once.
  for (const char* refusal : {"Refused control connection from ", "Refused RDP channel connection from "}) {
    size_t said = 0;
    for (const std::string& line : after) said += line.find(refusal) != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1u) << refusal;
  }
}

}  // namespace
}  // namespace nexalis::testbed
