// Opening chats through the master server: the chat manager against a
// delegate double that plays the session and its master link (the double
// records each "chat_open"; the test answers it, or stays silent). Delays
// are shortened where a test waits for them and pushed far away elsewhere.
#include <gtest/gtest.h>

#include "daemon/account/ChatManager.h"
#include "tests/support/ChatDelegateDouble.h"
#include "tests/support/LogCapture.h"

namespace nexalis {
namespace {

using Testing::ChatDelegateDouble;
using Testing::LogCapture;

constexpr const char* kOwn = "1001";
constexpr const char* kPeer = "1002";
constexpr int64_t kFar = 600000;  // ms: a delay no test reaches
constexpr int64_t kShort = 20;    // ms

Session::ChatManager::Options FarOptions() {
  Session::ChatManager::Options options;
  options.check_soon_ms = options.check_after_change_ms = options.check_broken_ms = kFar;
  options.check_waiting_ms = options.check_opened_ms = options.reopen_delay_ms = options.retry_delay_ms = kFar;
  options.open_timeout_ms = options.open_ack_timeout_ms = kFar;
  return options;
}

class ChatOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &LogCapture::Get(0); }
  void TearDown() override {
    if (chats_) chats_->Terminate();
    if (delegate_) delegate_->Stop();
    chats_.reset();
    delegate_.reset();
  }
  void Start(Session::ChatManager::Options options, const std::string& peerStatus = "onl") {
    delegate_ = std::make_unique<ChatDelegateDouble>(kOwn);
    if (!peerStatus.empty()) delegate_->SetNodeStatus(kPeer, peerStatus);
    chats_ = std::make_unique<Session::ChatManager>(std::move(options));
    chats_->Launch(delegate_.get());
  }
  bool Open() {
    bool ok = false;
    delegate_->RunOnLoop([&] { ok = chats_->Gui_OpenChat(kPeer); });
    return ok;
  }
  int State() {
    int state = -1;
    delegate_->RunOnLoop([&] { state = chats_->GetOpenerStateForTesting(kPeer); });
    return state;
  }
  std::string Status() {
    std::string status;
    Json::Value history;
    chats_->Gui_GetChatHistory(kPeer, status, history);
    return status;
  }
  // Waits for a log line, then until the loop finished the task that logged it.
  bool WaitLine(const std::string& fragment, size_t count = 1) {
    const bool seen = log_->WaitFor(fragment, count);
    delegate_->RunOnLoop([] {});
    return seen;
  }

  LogCapture* log_ = nullptr;
  std::unique_ptr<ChatDelegateDouble> delegate_;
  std::unique_ptr<Session::ChatManager> chats_;
};

// A master that never answers: each attempt times out, two more attempts
// follow after the retry delay, then the chat rests in state 3, "idle".
TEST_F(ChatOpenerTest, SilentMasterTwoRetriesThenFailed) {
  Session::ChatManager::Options options = FarOptions();
  options.open_timeout_ms = kShort;
  options.retry_delay_ms = kShort;
  Start(options);
  EXPECT_TRUE(Open());
  ASSERT_TRUE(delegate_->WaitRequests(1));
  const Json::Value request = delegate_->GetRequest(0).message;
  EXPECT_EQ(request["cmd"].asString(), "chat_open");
  EXPECT_EQ(request["nid"].asString(), kPeer);
  EXPECT_EQ(request.size(), 2u);

  ASSERT_TRUE(WaitLine("#chat peer_node_id=1002 error=<@timeout>, req_id=3"));
  EXPECT_EQ(State(), 3);
  EXPECT_EQ(delegate_->RequestCount(), 3u);
  EXPECT_EQ(log_->Find("#chat Failed to open chat with node 1002 (error: @timeout)").size(), 3u);
  EXPECT_EQ(Status(), "idle");
  // Its statuses: connecting while requests and delays run, then idle.
  EXPECT_EQ(delegate_->Statuses(kPeer).front(), "connecting");
}

// An interim "ACK" re-arms the time-out with the longer wait after it.
TEST_F(ChatOpenerTest, AckExtendsTheWait) {
  Session::ChatManager::Options options = FarOptions();
  options.open_ack_timeout_ms = kShort;  // the first wait is far away
  Start(options);
  EXPECT_TRUE(Open());
  ASSERT_TRUE(delegate_->WaitRequests(1));
  delegate_->AnswerAck(0);
  ASSERT_TRUE(WaitLine("#chat peer_node_id=1002 error=<@timeout>, req_id=1"));
  EXPECT_EQ(State(), 5);  // a retry is waiting
  EXPECT_EQ(Status(), "connecting");
}

// The master's error words and what they leave.
TEST_F(ChatOpenerTest, ErrorAnswers) {
  struct Case {
    const char* word;
    int state;
    const char* status;
    const char* line;  // logged, when not empty
  };
  const Case cases[] = {
      {"node_cant_chat", 4, "cant_chat", "#chat failed to start chat with node 1002 - node can't chat."},
      {"node_bad", 3, "idle", "#chat Attempt to open chat with node 1002 failed (error: node_bad)"},
      {"command_invalid", 3, "idle", "#chat Failed to open chat with node 1002 (error: command_invalid)"},
      {"tcp_error", 5, "connecting", "#chat Failed to open chat with node 1002 (error: tcp_error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    log_->Clear();
    Start(FarOptions());
    EXPECT_TRUE(Open());
    ASSERT_TRUE(delegate_->WaitRequests(1));
    delegate_->AnswerError(0, c.word);
    EXPECT_EQ(State(), c.state);
    EXPECT_EQ(Status(), c.status);
    EXPECT_TRUE(delegate_->WaitStatus(kPeer, c.status));
    EXPECT_TRUE(log_->Contains(c.line));
    TearDown();
  }
}

// "node_cant_chat" holds while the node is online; another node status
// clears it.
TEST_F(ChatOpenerTest, CantChatClearedByNodeStatus) {
  Start(FarOptions());
  EXPECT_TRUE(Open());
  ASSERT_TRUE(delegate_->WaitRequests(1));
  delegate_->AnswerError(0, "node_cant_chat");
  EXPECT_TRUE(delegate_->WaitStatus(kPeer, "cant_chat"));
  delegate_->RunOnLoop([&] { chats_->UpdateNodeStatus(kPeer, "off"); });
  EXPECT_EQ(State(), 0);
  EXPECT_TRUE(delegate_->WaitStatus(kPeer, "offline"));
  EXPECT_EQ(delegate_->RequestCount(), 1u);
}

// A node the session does not know: the chat opens at once ("idle" at
// first); "node_offline" then takes the node's status from the session,
// "off" when it has none, and checks again later.
TEST_F(ChatOpenerTest, NodeOfflineAnswer) {
  Start(FarOptions(), /*peerStatus=*/"");
  EXPECT_TRUE(Open());
  ASSERT_TRUE(delegate_->WaitRequests(1));
  EXPECT_EQ(Status(), "deleted");
  delegate_->AnswerError(0, "node_offline");
  EXPECT_EQ(State(), 3);
  EXPECT_TRUE(delegate_->WaitStatus(kPeer, "offline"));
  EXPECT_TRUE(log_->Contains("#chat check chat with node 1002 in 600 seconds"));
}

// "OK" and no channel: the status check after it finds none and, the chat
// being wanted, arms a new attempt after the reopen delay.
TEST_F(ChatOpenerTest, OkWithoutChannelReopens) {
  Session::ChatManager::Options options = FarOptions();
  options.check_opened_ms = kShort;
  options.reopen_delay_ms = kShort;
  Start(options);
  EXPECT_TRUE(Open());
  ASSERT_TRUE(delegate_->WaitRequests(1));
  delegate_->AnswerOk(0);
  ASSERT_TRUE(delegate_->WaitRequests(2));
  EXPECT_TRUE(log_->Contains("#chat need_chat=1 isActive=0 pending=0"));
  EXPECT_EQ(State(), 1);
  // A late "OK" of the first request is stale now.
  delegate_->AnswerOk(0);
  EXPECT_TRUE(log_->Contains(
      "#chat with node 1002: got OK on chat_open but previous request was canceled. state.opener=1"));
  EXPECT_EQ(State(), 1);
}

// After Deactivate, answers and time-outs of the abandoned request change
// nothing.
TEST_F(ChatOpenerTest, StaleAnswersAfterDeactivate) {
  Session::ChatManager::Options options = FarOptions();
  options.check_soon_ms = kFar;
  Start(options);
  EXPECT_TRUE(Open());
  ASSERT_TRUE(delegate_->WaitRequests(1));
  delegate_->RunOnLoop([&] { chats_->Deactivate(); });
  EXPECT_EQ(State(), 0);
  delegate_->AnswerOk(0);
  delegate_->AnswerAck(0);
  delegate_->AnswerError(0, "tcp_error");
  EXPECT_TRUE(log_->Contains("#chat request 1 was cancelled."));
  EXPECT_EQ(State(), 0);
  EXPECT_EQ(Status(), "idle");
  EXPECT_EQ(delegate_->RequestCount(), 1u);
}

// Without a master link the attempt fails at once.
TEST_F(ChatOpenerTest, NoMasterLink) {
  Start(FarOptions());
  delegate_->SetMasterUp(false);
  EXPECT_FALSE(Open());
  EXPECT_EQ(State(), 3);
  EXPECT_EQ(Status(), "idle");
  // Opening a chat that is not "idle" only checks it soon.
  delegate_->SetMasterUp(true);
  delegate_->RunOnLoop([&] { chats_->UpdateNodeStatus(kPeer, "off"); });
  EXPECT_FALSE(Open());
  EXPECT_EQ(delegate_->RequestCount(), 0u);
}

// Before the session is active, chats show "offline" and status checks
// wait; messages are stored and echoed; Launch reports every chat.
TEST_F(ChatOpenerTest, InactiveSessionAndLaunch) {
  Session::ChatManager::Options options = FarOptions();
  options.check_after_change_ms = kShort;
  options.check_waiting_ms = kFar;
  Start(options);
  delegate_->SetActive(false);
  bool sent = true;
  delegate_->RunOnLoop([&] { sent = chats_->Gui_SendMsg(kPeer, "m1", "hello"); });
  EXPECT_FALSE(sent);
  EXPECT_TRUE(delegate_->WaitEntry(kPeer, [](const Json::Value& entry) {
    return entry["id"].asString() == "m1" && entry["mine"].asBool() && !entry.isMember("st");
  }));
  ASSERT_TRUE(WaitLine("#chat session info is not valid yet"));

  delegate_->SetActive(true);
  chats_->Launch(delegate_.get());
  const auto launched = delegate_->Launched(kPeer);
  EXPECT_EQ(launched.second.size(), 1u);
  EXPECT_EQ(launched.second[0]["text"].asString(), "hello");
}

}  // namespace
}  // namespace nexalis
