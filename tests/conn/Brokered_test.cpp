// The test master server brokers device connections and channels between two
// computers over the path a test names; the computers' peer connectors and
// connection tables do the rest (fixture: tests/conn/Brokered.h).
#include "tests/conn/Brokered.h"

#include <json/writer.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "tests/support/ScriptedServer.h"

namespace nexalis::Testing {
namespace {

using Record = testbed::Record;

// The link reports of one node for an id, in the order sent.
std::vector<std::string> Reports(testbed::MasterServer& master, const std::string& nid, const std::string& cmd,
                                 const char* idKey, const std::string& id) {
  std::vector<std::string> states;
  for (const Json::Value& message : master.Messages(nid, cmd)) {
    if (message[idKey].asString() == id) states.push_back(message["st"].asString() + "/" + message["phase"].asString());
  }
  return states;
}

class BrokeredPathTest : public BrokeredTest, public ::testing::WithParamInterface<std::string> {};

// Both computers receive the same ticket values on every path, and the link
// that comes up becomes a row of both tables.
TEST_P(BrokeredPathTest, LinkBecomesARowOnBothSides) {
  const std::string path = GetParam();
  testbed::Broker::Result result = broker_->Connect(Request(path));
  ASSERT_EQ(result.word, "OK") << path;
  EXPECT_EQ(result.path, path);
  EXPECT_EQ(result.phase, "1");
  const std::string& cid = result.id;
  for (PeerNode* node : {client_.get(), server_.get()}) {
    ASSERT_TRUE(LogCapture::Get().WaitFor("Connection #" + cid + " was registered", 2, std::chrono::seconds(20)));
    EXPECT_TRUE(node->Table().IsConnectionActive(cid)) << node->GetNodeId();
  }
  const std::string c = client_->GetNodeId();
  const std::string s = server_->GetNodeId();
  // Who reports the link: the dialler of a direct link, both on the others.
  if (path == "direct1") {
    EXPECT_EQ(Reports(*master_, c, "conn_info", "cid", cid), std::vector<std::string>{"connected/1"});
  } else if (path == "direct2") {
    EXPECT_EQ(Reports(*master_, s, "conn_info", "cid", cid), std::vector<std::string>{"connected/1"});
  } else if (path != "rdp") {
    EXPECT_TRUE(master_->WaitForMessage(c, "conn_info", std::chrono::seconds(10)));
    EXPECT_TRUE(master_->WaitForMessage(s, "conn_info", std::chrono::seconds(10)));
  }
  // The commands of one attempt carry the same ticket values to both nodes.
  auto commandsTo = [&](const std::string& nid) {
    std::vector<Json::Value> sent;
    for (const char* word : {"conn_accept", "conn_tcp", "conn_udp", "chan_use"}) {
      for (const Json::Value& message : master_->Messages(nid, word, testbed::Direction::kOut)) {
        const Json::Value& values = message.isMember("params") ? message["params"] : message;
        if (values["cid"].asString() == cid && !values.isMember("udp_addr")) sent.push_back(values);
      }
    }
    return sent;
  };
  const auto toC = commandsTo(c);
  const auto toS = commandsTo(s);
  ASSERT_FALSE(toC.empty());
  ASSERT_FALSE(toS.empty());
  for (const char* key :
       {"cid", "devid", "nid_client", "nid_server", "phase", "zip", "restore", "keepdev", "symmetric_key", "link"}) {
    EXPECT_EQ(toC[0][key], toS[0][key]) << key;
  }
  EXPECT_EQ(toC[0]["symmetric_key"].asString().size(), 24u);
  if (path != "rdp") {
    EXPECT_EQ(toC[0]["ssl_crt_other"].asString(), directory_.GetNode(s)->serialHex);
    EXPECT_EQ(toS[0]["ssl_crt_other"].asString(), directory_.GetNode(c)->serialHex);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BrokeredPathTest, ::testing::Values("direct1", "direct2", "redirector", "udp", "rdp"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A "zip" that differs on one side fails every path that compares it; the
// master server tries each, stops each failed attempt, and gives up.
TEST_F(BrokeredTest, MismatchFailsEveryPathAndEachAttemptIsStopped) {
  testbed::Broker::ConnectRequest request = Request("direct");
  request.paths = {"direct", "redirector", "udp"};
  request.changes[client_->GetNodeId()]["zip"] = "zlib";
  const testbed::Broker::Result result = broker_->Connect(request);
  EXPECT_EQ(result.word, "tcp_error");
  EXPECT_EQ(result.tried, (std::vector<std::string>{"direct1", "direct2", "redirector", "udp"}));
  for (PeerNode* node : {client_.get(), server_.get()}) EXPECT_TRUE(node->Table().GetConnectionIds().empty());
  // Every attempt failed on at least one node, with its own phase.
  std::set<std::string> failed;
  for (PeerNode* node : {client_.get(), server_.get()}) {
    for (const std::string& report : Reports(*master_, node->GetNodeId(), "conn_info", "cid", result.id)) {
      if (report.rfind("disconnected/", 0) == 0) failed.insert(report.substr(13));
    }
  }
  EXPECT_EQ(failed, (std::set<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(Logged("Handshake mismatch: "));
}

// A connection stopped while it is brokered (a node's disconnect during its
// set-up) gets no further path: the stopped id never comes back. The first
// path's dial goes to a port that never answers, so the stop comes while
// that attempt waits.
TEST_F(BrokeredTest, ConnectionStoppedDuringItsSetUpTriesNoFurtherPath) {
  int port = 0;
  const int silent = ListenLoopback(port);  // never accepts: the dial's TLS handshake waits
  ASSERT_GE(silent, 0);
  testbed::Broker::ConnectRequest request = Request("direct");
  const std::string c = client_->GetNodeId();
  const std::string s = server_->GetNodeId();
  request.changes[c]["tcp_addr"].append("127.0.0.1:" + std::to_string(port));
  auto brokered = std::async(std::launch::async, [&] { return broker_->Connect(request); });
  Json::Value dial;
  ASSERT_TRUE(master_->WaitForMessage(c, "conn_tcp", std::chrono::seconds(20), 1, &dial, testbed::Direction::kOut));
  const std::string cid = dial["cid"].asString();
  EXPECT_TRUE(broker_->Stop(cid));
  ASSERT_EQ(brokered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const testbed::Broker::Result result = brokered.get();
  close(silent);
  EXPECT_EQ(result.word, "canceled");
  EXPECT_EQ(result.tried, std::vector<std::string>{"direct1"});
  const std::optional<testbed::Broker::Connection> connection = broker_->GetConnection(cid);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->state, "deleted");
  // Nothing of a second attempt reached either node, and neither holds the
  // connection.
  for (const std::string& nid : {c, s}) {
    for (const char* word : {"conn_accept", "conn_tcp", "conn_share", "conn_add_remote"}) {
      for (const Json::Value& message : master_->Messages(nid, word, testbed::Direction::kOut)) {
        EXPECT_EQ(message["phase"].asString(), "1") << word << " " << message;
      }
    }
  }
  for (PeerNode* node : {client_.get(), server_.get()}) EXPECT_TRUE(node->Table().GetConnectionIds().empty());
}

TEST_F(BrokeredTest, WrongSerialFailsTheDiallingSide) {
  testbed::Broker::ConnectRequest request = Request("direct1");
  request.changes[client_->GetNodeId()]["ssl_crt_other"] = "7fffffff";
  const testbed::Broker::Result result = broker_->Connect(request);
  EXPECT_EQ(result.word, "tcp_error");
  EXPECT_TRUE(Logged("Certificate mismatch (expected #2147483647, got "));
  // The dialler reported the failure of phase 1 first (then, for the
  // master's stop of a ticket it no longer has, "aborted").
  const auto reports = Reports(*master_, client_->GetNodeId(), "conn_info", "cid", result.id);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "disconnected/1");
}

// Channels of every path, put to the chat use.
TEST_F(BrokeredTest, ChatChannelOnEveryPath) {
  for (const char* path : {"direct", "direct2", "redirector", "udp", "rdp"}) {
    SCOPED_TRACE(path);
    testbed::Broker::ChannelRequest request;
    request.opener = client_->GetNodeId();
    request.other = server_->GetNodeId();
    request.paths = {path};
    request.use = "chat";
    const testbed::Broker::Result result = broker_->OpenChannel(request);
    ASSERT_EQ(result.word, "OK");
    ASSERT_TRUE(client_->WaitEvent("chat:" + server_->GetNodeId(), std::chrono::seconds(20),
                                   client_->CountEvent("chat:" + server_->GetNodeId())));
    ASSERT_TRUE(server_->WaitEvent("chat:" + client_->GetNodeId(), std::chrono::seconds(20),
                                   server_->CountEvent("chat:" + client_->GetNodeId())));
  }
  EXPECT_EQ(client_->CountEvent("chat:" + server_->GetNodeId()), 5u);
  EXPECT_EQ(server_->CountEvent("chat:" + client_->GetNodeId()), 5u);
}

// A row asks for its reconnection; the master server brokers a channel on
// the connection's path family and hands it over with "chan_use"
// "reconnect_dev", and each row takes the new link with the connection's key.
TEST_F(BrokeredTest, ReconnectionOverABrokeredChannel) {
  for (const char* path : {"direct2", "redirector", "udp", "rdp"}) {
    SCOPED_TRACE(path);
    testbed::Broker::ConnectRequest request = Request(path);
    request.keepdev = true;
    const testbed::Broker::Result result = broker_->Connect(request);
    ASSERT_EQ(result.word, "OK");
    const uint32_t number = static_cast<uint32_t>(std::stoul(result.id));
    ASSERT_TRUE(LogCapture::Get().WaitFor("Connection #" + result.id + " was registered", 2, std::chrono::seconds(20)));
    // Both sides' rows ask, as their transports do when the link breaks.
    for (PeerNode* node : {client_.get(), server_.get()}) ASSERT_TRUE(node->Table().DoReconnect(result.id));
    ASSERT_TRUE(broker_->WaitReconnected(result.id, 1, std::chrono::seconds(40)));
    EXPECT_TRUE(broker_->WaitReconnectRequests(result.id, 2, std::chrono::seconds(10)));
    for (PeerNode* node : {client_.get(), server_.get()}) {
      // "ACK" at once, "OK" once the new link was handed over.
      ASSERT_TRUE(master_->WaitFor(
          [&](const Record& record) {
            return record.direction == testbed::Direction::kOut && record.nodeId == node->GetNodeId() &&
                   record.cmd == "reconnect_dev" && record.err == "OK" && record.message["cid"].asString() == result.id;
          },
          std::chrono::seconds(10)));
      // The row took the link (and told the session it shows "shared" again).
      ASSERT_TRUE(node->WaitEvent("reconnecting:" + result.id));
      auto transport = transports_[node->GetNodeId()]->Get(number);
      ASSERT_TRUE(transport);
      EXPECT_EQ(transport->CountOf("io"), 1u) << node->GetNodeId();
      EXPECT_EQ(transport->key.size(), 24u);
    }
    // The new links join the two computers.
    IO::Transport::Ptr a = transports_[client_->GetNodeId()]->Get(number)->Io();
    IO::Transport::Ptr b = transports_[server_->GetNodeId()]->Get(number)->Io();
    ASSERT_TRUE(a && b);
    const std::string text = "resent parcels";
    // Shared with the callback: a callback that comes after a failed wait
    // must not reach a promise the test has left behind.
    auto got = std::make_shared<std::promise<std::string>>();
    auto future = got->get_future();
    ASSERT_TRUE(b->RecvExact(
        text.size(), [got](const char* data, size_t length, int) { got->set_value(std::string(data, length)); }));
    ASSERT_EQ(a->Send(text.data(), text.size()), static_cast<int>(text.size()));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), text);
    EXPECT_EQ(broker_->GetConnection(result.id)->state, "shared");
  }
}

// "reconnect_dev" with the peer offline is answered "node_offline".
TEST_F(BrokeredTest, ReconnectWhileThePeerIsOffline) {
  const testbed::Broker::Result result = broker_->Connect(Request("direct1"));
  ASSERT_EQ(result.word, "OK");
  ASSERT_TRUE(LogCapture::Get().WaitFor("Connection #" + result.id + " was registered", 2, std::chrono::seconds(20)));
  server_->DropMaster();
  ASSERT_TRUE(master_->WaitForLinkDown(server_->GetNodeId(), std::chrono::seconds(10)));
  ASSERT_TRUE(client_->Table().DoReconnect(result.id));
  EXPECT_TRUE(master_->WaitFor(
      [&](const Record& record) {
        return record.direction == testbed::Direction::kOut && record.nodeId == client_->GetNodeId() &&
               record.cmd == "reconnect_dev" && record.err == "node_offline";
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(broker_->GetConnection(result.id)->reconnects, 0);
}

}  // namespace
}  // namespace nexalis::Testing
