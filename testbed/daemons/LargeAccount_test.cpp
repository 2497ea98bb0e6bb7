// A daemon whose account has many computers, and polite control clients
// that come to it at once as the application and the command-line tool do:
// each is brought up to date with the whole account (one node list per
// computer), none is dropped, and the daemon's log grows by a bounded
// number of lines per client, whatever the account's size.
//
//   raw control clients (kClients at once) --TCP 127.0.0.1, TLS--> daemon a
//   daemon a --TLS--> test master (an account of kAccountNodes more computers)
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testbed/control/RawControlClient.h"
#include "testbed/daemons/Daemons.h"

namespace nexalis::testbed {
namespace {

// An account of this many computers is an ordinary one.
constexpr size_t kAccountNodes = 20000;
constexpr size_t kClients = 2;
// A whole report of the account to every client, with room for a loaded
// machine, sanitizers on.
constexpr auto kReportBound = std::chrono::seconds(60);
// Lines a client's adoption and end may write into the daemon's log (its
// connection, its handshake, its end): a few, whatever the account's size.
constexpr size_t kLinesPerClient = 40;
// Lines the daemon's stop writes (its signal, its backtrace, its ends).
constexpr size_t kStopLines = 100;

TEST(LargeAccountTest, PoliteClientsGetTheWholeAccountWithoutADropAndFewLogLines) {
  if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  Daemons::Options options;
  options.computers = 1;
  options.accountNodes = kAccountNodes;
  std::string error;
  std::unique_ptr<Daemons> daemons = Daemons::Start(options, &error);
  ASSERT_NE(daemons, nullptr) << error;
  const size_t linesBefore = daemons->LogLines(0).size();

  std::vector<std::unique_ptr<RawControlClient>> clients;
  RawControlClient::Options clientOptions;
  clientOptions.port = std::to_string(daemons->At(0).guiPort);
  clientOptions.bound = kReportBound;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(RawControlClient::Connect(clientOptions, &error));
    ASSERT_NE(clients.back(), nullptr) << error;
  }
  for (size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    RawControlClient& client = *clients[i];
    // The report's last push that every account has.
    ASSERT_TRUE(client.WaitPush([](const Json::Value& m) { return m["cmd"] == "multiconn_bwlist"; }, kReportBound)
                    .isObject())
        << client.Failure() << "; " << client.Pushes().size() << " pushes";
    std::set<std::string> listed;
    for (const Json::Value& push : client.Pushes()) {
      if (push["cmd"] == "notify_list_devs") listed.insert(push["nid"].asString());
    }
    EXPECT_GT(listed.size(), kAccountNodes);  // the further computers and its own
    EXPECT_EQ(client.Failure(), "");
  }
  std::cout << kClients << " clients got " << kAccountNodes << " node lists each in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms" << std::endl;
  // Each asks once more and leaves.
  for (std::unique_ptr<RawControlClient>& client : clients) {
    Json::Value ask(Json::objectValue);
    ask["cmd"] = "get_local_list_dev";
    EXPECT_EQ(client->Ask(ask, &error)["err"].asString(), "OK") << error;
    client.reset();
  }
  EXPECT_TRUE(daemons->Stop(&error)) << error;

  const std::vector<std::string> lines = daemons->LogLines(0);
  std::string errors;
  size_t dropped = 0;
  size_t written = 0;  // above debug level (the fixture's daemons write debug lines too)
  for (size_t i = linesBefore; i < lines.size(); ++i) {
    if (lines[i].find(" ERR ") != std::string::npos) errors += lines[i] + "\n";
    if (lines[i].find("dropping the link") != std::string::npos) ++dropped;
    if (lines[i].find(" DBG ") == std::string::npos) ++written;
  }
  EXPECT_EQ(dropped, 0u) << errors;
  EXPECT_EQ(errors, "");
  // With the stop's own lines; the account's size must not show.
  EXPECT_LT(written, kClients * kLinesPerClient + kStopLines);
}

}  // namespace
}  // namespace nexalis::testbed
