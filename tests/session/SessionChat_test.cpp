// Chats between two sessions of one account, end to end:
//
//   control client C' -- session C --"chat_open"--> test master (broker)
//                           |  \__ channel "chat" over loopback __/  |
//   control client S' -- session S <------- "chan_use" "chat" -------+
//
// The control clients are attached to the sessions; their chat commands
// enter through the session's control entry points (what the local control
// server calls), and what they receive is what the users would see.
#include <gtest/gtest.h>

#include "testbed/master/Directory.h"
#include "tests/session/ControlClient.h"
#include "tests/session/SessionConnect.h"

namespace nexalis::Testing {
namespace {

class SessionChatTest : public SessionConnectTest {
 protected:
  void StartWithClients() {
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    ASSERT_TRUE(clientSession_->AddControlClient(clientUser_.DaemonEnd()));
    ASSERT_TRUE(serverSession_->AddControlClient(serverUser_.DaemonEnd()));
  }
  static void OnLoop(const std::shared_ptr<SessionImpl>& session, const std::function<void()>& task) {
    session->GetWorkLoop()->PerformSync(task);
  }
  static Json::Value Command(const std::string& cmd, const std::string& nid) {
    Json::Value command(Json::objectValue);
    command["cmd"] = cmd;
    command["nid"] = nid;
    return command;
  }
  static std::function<bool(const Json::Value&)> StatusIs(const std::string& nid, const std::string& status) {
    return [nid, status](const Json::Value& m) {
      return m["cmd"] == "chat_status" && m["nid"] == nid && m["status"] == status;
    };
  }

  SessionControlClient clientUser_;
  SessionControlClient serverUser_;
};

// C's user opens a chat with S: the master brokers the channel, both users
// see the chat "ready"; a message C's user writes reaches S's user, and C's
// user sees it acknowledged "recv".
TEST_F(SessionChatTest, MessageReachesTheOtherComputersUser) {
  ASSERT_NO_FATAL_FAILURE(StartWithClients());
  OnLoop(clientSession_, [&] { clientSession_->ControlWantsToChat(Command("chat_open", server_.nid)); });
  ASSERT_TRUE(clientUser_.WaitFor(StatusIs(server_.nid, "ready")));
  ASSERT_TRUE(serverUser_.WaitFor(StatusIs(client_.nid, "ready")));
  std::optional<testbed::Broker::Result> served = broker_->WaitChatsServed(1, kWait);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->word, "OK");
  // The master heard "chat_open" from C only, and acknowledged it first.
  std::vector<std::string> answers;
  for (const testbed::Record& record : master_->Records()) {
    if (record.kind == testbed::Record::Kind::kFrame && record.direction == testbed::Direction::kOut &&
        record.nodeId == client_.nid && record.cmd == "chat_open") {
      answers.push_back(record.err);
    }
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"ACK", "OK"}));
  EXPECT_EQ(master_->Messages(server_.nid, "chat_open").size(), 0u);

  Json::Value message = Command("chat_msg", server_.nid);
  message["mid"] = "m-1";
  message["text"] = "hello from C";
  OnLoop(clientSession_, [&] { clientSession_->ControlSendsChatMessage(message); });

  auto entry = [](const std::string& nid, bool mine, const std::string& st) {
    return [nid, mine, st](const Json::Value& m) {
      const Json::Value& msg = m["msg"];
      return m["cmd"] == "chat_msg" && m["nid"] == nid && msg["id"] == "m-1" && msg["mine"] == mine &&
             msg["text"] == "hello from C" && msg["st"] == st;
    };
  };
  EXPECT_TRUE(serverUser_.WaitFor(entry(client_.nid, false, "recv")));
  EXPECT_TRUE(clientUser_.WaitFor(entry(server_.nid, true, "recv")));

  // S's user marks it read; C's user sees the new status.
  Json::Value ack = Command("chat_ack", client_.nid);
  ack["mid"] = "m-1";
  ack["status"] = "read";
  OnLoop(serverSession_, [&] { serverSession_->ControlAcknowledgesChatMessage(ack); });
  EXPECT_TRUE(clientUser_.WaitFor(entry(server_.nid, true, "read")));
}

// A node the master marks unable to chat: the user sees "cant_chat" and no
// channel is brokered.
TEST_F(SessionChatTest, NodeThatCannotChat) {
  ASSERT_NO_FATAL_FAILURE(StartWithClients());
  master_->GetDirectory().SetCannotChat(server_.nid, true);
  OnLoop(clientSession_, [&] { clientSession_->ControlWantsToChat(Command("chat_open", server_.nid)); });
  EXPECT_TRUE(clientUser_.WaitFor(StatusIs(server_.nid, "cant_chat")));
  EXPECT_TRUE(LogCapture::Get().WaitFor("#chat failed to start chat with node " + server_.nid + " - node can't chat."));
  EXPECT_FALSE(broker_->WaitChatsServed(1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace nexalis::Testing
