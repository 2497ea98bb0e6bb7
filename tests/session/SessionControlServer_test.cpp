// The session's local control server as its clients see it: every command
// word with its reply, commands forwarded to the master server answered
// under the client's tag, pushes reaching every client, and a client that
// stops reading dropped without holding up the others.
//
//   ControlClient --relay pair--> session (Control) --TLS 127.0.0.1--> test master
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/Errno.h"
#include "common/io/Socket.h"
#include "common/io/Transport.h"
#include "common/settings/Global.h"
#include "tests/session/ControlClient.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

// Attaches control clients to a running session and checks what comes back to them. Each test sets
// up the test master or the settings first, then starts a session for the fixture's computer, adds
// the daemon end of a client to it and begins sending. Two tests feed tables of commands through
// one helper, which pairs commands and replies by tag, so a tag must be unique within its table.
// Another test puts its own handler into the master to record the forwarded request. The last one
// places a socket that can be stalled between two working clients and compares what arrives after
// a recorded starting point.
constexpr const char* kEmail = "cora@example.test";

class SessionControlServerTest : public SessionTestbed {
 protected:
  void SetUp() override {
    SessionTestbed::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the computer would be added to a half-built testbed.
    if (HasFatalFailure()) return;
    cora_ = AddComputer(kEmail);
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. The result can therefore
  // be null, and callers assert it before use. The "session &&" skips the wait for an activation
  // when no session was started.
  std::shared_ptr<SessionImpl> LoggedIn() {
    auto session = StartSession(cora_);
    EXPECT_TRUE(session);
    EXPECT_TRUE(session && WaitActivated(kEmail));
    return session;
  }

  // The text with every "$NID" replaced by the computer's node id.
  std::string WithNid(std::string text) const {
    // The search resumes where the replacement was put in, so several placeholders in one text are
    // all replaced, but the value inserted must not contain "$NID" itself or the loop would not
    // end.
    for (size_t at = text.find("$NID"); at != std::string::npos; at = text.find("$NID", at)) {
      text.replace(at, 4, cora_.nid);
    }
    return text;
  }

  // Filled by SetUp, so its node id can be used in expansions before any session is started.
  Computer cora_;
};

// One row of a conversation. Both members point to string literals, so copying rows into a vector
// is cheap and nothing has to be freed.
struct Exchange {
  const char* command;  // with "$NID" for the computer's node id
  const char* reply;    // the whole reply; "" when none must come
};

// Runs the exchanges in order on one client; a command that must get no
// reply is checked once the next reply arrived (one loop serves both).
void RunExchanges(SessionControlClient& client, const std::vector<Exchange>& table,
                  const std::function<std::string(std::string)>& expand) {
  // Tags of the silent commands sent since the last answered one. Silence can't be waited for
  // directly, so these are held until a later reply proves that the server has got past them.
  std::vector<std::string> unanswered;
  for (const Exchange& exchange : table) {
    const Json::Value command = ParseJson(expand(exchange.command));
    // Names the row in a failure message by its raw command, before the placeholders are filled
    // in.
    SCOPED_TRACE(exchange.command);
    if (*exchange.reply == '\0') {
      client.Send(command);
      unanswered.push_back(command["tag"].asString());
      continue;
    }
    // Each answered command waits for its reply before the next is sent, so a row can rely on the
    // effects of the rows above it.
    const Json::Value reply = client.Ask(command);
    // Both sides are compared as rendered JSON, so the line breaks and spacing inside the raw
    // strings don't matter, while an extra or absent member fails the row.
    EXPECT_EQ(CompactText(reply), CompactText(ParseJson(expand(exchange.reply))));
    for (const std::string& tag : unanswered) EXPECT_FALSE(client.Replied(tag)) << tag;
    unanswered.clear();
  }
  // Tags still listed here were not checked at all. A table ending in a silent command would
  // otherwise pass without testing it.
  EXPECT_TRUE(unanswered.empty()) << "the table must end with a command that is answered";
}

TEST_F(SessionControlServerTest, EveryCommandOfALoggedInSessionGetsItsReply) {
  // Without the activation waited for here, the forwarded rows t20 to t22 could be answered
  // "offline" instead of with the master's word.
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  SessionControlClient client;
  ASSERT_TRUE(session->AddControlClient(client.DaemonEnd()));
  const std::string name = session->GetSessionInfo().nodeName;
  // The order of the rows matters. t11 is refused for its empty host, and t12 shows that it stored
  // nothing. t13 stores user "u" with a password, t14 reads it back masked, and t15 returns the
  // mask with user "v", which the check after the table relies on. The silent t23 and t24 are
  // checked when t25 is answered, so t25 has to stay last.
  const std::vector<Exchange> table = {
      {R"({"cmd": "get_local_list_dev", "tag": "t1"})",
       R"({"cmd": "get_local_list_dev", "tag": "t1", "err": "OK", "nid": "$NID", "name": "$NAME", "devs": {}})"},
      {R"({"cmd": "change_connection_parameters", "tag": "t2", "cid": "7"})",
       R"({"cmd": "change_connection_parameters", "tag": "t2", "err": "not_supported"})"},
      {R"({"cmd": "change_connection_parameters", "tag": "t3", "cid": "7", "zip": "lz4"})",
       R"({"cmd": "change_connection_parameters", "tag": "t3", "err": "bad_parameter"})"},
      {R"({"cmd": "set_dev_name", "tag": "t4", "devid": "1-2", "nick": "Scanner"})",
       R"({"cmd": "set_dev_name", "tag": "t4", "err": "OK"})"},
      {R"({"cmd": "set_access_device", "tag": "t5", "devid": "1-2", "st": "off"})",
       R"({"cmd": "set_access_device", "tag": "t5", "err": "bad_parameter"})"},
      {R"({"cmd": "set_access_device", "tag": "t6", "devid": "1-2"})",
       R"({"cmd": "set_access_device", "tag": "t6", "err": "bad_parameter"})"},
      {R"({"cmd": "set_access_device", "tag": "t7", "devid": "1-2", "st": "onl", "multi": true})",
       R"({"cmd": "set_access_device", "tag": "t7", "err": "OK"})"},
      {R"({"cmd": "set_disconnect_timeout", "tag": "t8", "devid": "1-2", "timeout": 30})",
       R"({"cmd": "set_disconnect_timeout", "tag": "t8", "err": "OK"})"},
      {R"({"cmd": "set_comport_name", "tag": "t9", "devid": "1-2", "nid": "$NID", "name": "COM7"})",
       R"({"cmd": "set_comport_name", "tag": "t9", "err": "bad_node"})"},
      {R"({"cmd": "get_proxy_settings", "tag": "t10"})",
       R"({"cmd": "get_proxy_settings", "tag": "t10", "err": "OK", "settings": null, "auth": null})"},
      {R"({"cmd": "set_proxy_settings", "tag": "t11", "settings": {"enabled": true, "type": "http", "host": "",
           "port": "3128"}, "auth": {"enabled": false}})",
       R"({"cmd": "set_proxy_settings", "tag": "t11", "err": "bad_parameter"})"},
      {R"({"cmd": "get_proxy_settings", "tag": "t12"})",
       R"({"cmd": "get_proxy_settings", "tag": "t12", "err": "OK", "settings": null, "auth": null})"},
      {R"({"cmd": "set_proxy_settings", "tag": "t13", "settings": {"enabled": false},
           "auth": {"enabled": false, "user": "u", "passwd": "secret"}})",
       R"({"cmd": "set_proxy_settings", "tag": "t13", "err": "OK"})"},
      // The password never goes out; its mask coming back keeps it.
      {R"({"cmd": "get_proxy_settings", "tag": "t14"})",
       R"({"cmd": "get_proxy_settings", "tag": "t14", "err": "OK", "settings": {"enabled": false},
           "auth": {"enabled": false, "user": "u", "passwd": "*****"}})"},
      {R"({"cmd": "set_proxy_settings", "tag": "t15", "settings": {"enabled": false},
           "auth": {"enabled": true, "user": "v", "passwd": "*****"}})",
       R"({"cmd": "set_proxy_settings", "tag": "t15", "err": "OK"})"},
      {R"({"cmd": "connect_remote_dev", "tag": "t16", "devid": "1-2", "nid_server": "9", "nid_client": "$NID",
           "zip": "LZ4"})",
       R"({"cmd": "connect_remote_dev", "tag": "t16", "err": "bad_parameter"})"},
      {R"({"cmd": "connect_remote_dev", "tag": "t17", "devid": "1-2", "nid_server": "9", "nid_client": "",
           "zip": "lz4"})",
       R"({"cmd": "connect_remote_dev", "tag": "t17", "err": "bad_parameter"})"},
      {R"({"cmd": "forget_connection", "tag": "t18", "devid": "1-2", "nid_server": "9"})",
       R"({"cmd": "forget_connection", "tag": "t18", "err": "OK"})"},
      {R"({"cmd": "disconnect_all", "tag": "t19"})", R"({"cmd": "disconnect_all", "tag": "t19", "err": "OK"})"},
      // Forwarded: the master's final word and members under the client's tag.
      {R"({"cmd": "node_set_name", "tag": "t20", "nid": "$NID", "name": "Desk"})",
       R"({"cmd": "node_set_name", "tag": "t20", "err": "OK", "nid": "$NID", "name": "Desk"})"},
      {R"({"cmd": "node_set_name", "tag": "t21", "nid": "999999", "name": "Desk"})",
       R"({"cmd": "node_set_name", "tag": "t21", "err": "bad_node",
           "errmsg": "refused by the test master: bad_node"})"},
      // A name nobody could mean never reaches the master.
      {R"({"cmd": "node_set_name", "tag": "t21b", "nid": "$NID", "name": ""})",
       R"({"cmd": "node_set_name", "tag": "t21b", "err": "bad_parameter"})"},
      {R"({"cmd": "node_set_name", "tag": "t21c", "nid": "$NID", "name": "two\nlines"})",
       R"({"cmd": "node_set_name", "tag": "t21c", "err": "bad_parameter"})"},
      {R"({"cmd": "send_email", "tag": "t22"})", R"({"cmd": "send_email", "tag": "t22", "err": "OK"})"},
      // No reply at all: the chat words and words the server does not know.
      {R"({"cmd": "chat_msg", "tag": "t23", "nid": "9", "text": "hello"})", ""},
      {R"({"cmd": "frobnicate", "tag": "t24"})", ""},
      {R"({"cmd": "disconnect_all", "tag": "t25"})", R"({"cmd": "disconnect_all", "tag": "t25", "err": "OK"})"},
  };
  // "$NAME" is filled in here because the node's name comes from the running session. The lambda
  // borrows the local name by reference, which is fine as it is used just during this call.
  RunExchanges(client, table, [&](std::string text) {
    for (size_t at = text.find("$NAME"); at != std::string::npos; at = text.find("$NAME", at)) {
      text.replace(at, 5, name);
    }
    return WithNid(std::move(text));
  });
  // The masked password kept the stored one.
  EXPECT_EQ(Settings::Global::Get("proxy_auth", std::string(), true),
            R"({"enabled":true,"passwd":"secret","user":"v"})");
}

TEST_F(SessionControlServerTest, ForwardedCommandsAnswerOfflineWithoutAMasterLink) {
  // Set before the session starts, so no link to the master can come up first. For the same reason
  // the test calls StartSession directly: LoggedIn would wait for an activation that can't happen.
  master_->SetRefuseTls(true);
  auto session = StartSession(cora_);
  ASSERT_TRUE(session);
  SessionControlClient client;
  ASSERT_TRUE(session->AddControlClient(client.DaemonEnd()));
  // The requests are well formed, so "offline" is the reason left for refusing them. In o3, for
  // instance, "zip" is "no" and "nid_client" is filled, unlike t16 and t17 of the table above,
  // which get "bad_parameter".
  const std::vector<Exchange> table = {
      {R"({"cmd": "node_set_name", "tag": "o1", "nid": "$NID", "name": "Desk"})",
       R"({"cmd": "node_set_name", "tag": "o1", "err": "offline"})"},
      {R"({"cmd": "invite_del", "tag": "o2", "invid": "5"})", R"({"cmd": "invite_del", "tag": "o2", "err": "offline"})"},
      {R"({"cmd": "connect_remote_dev", "tag": "o3", "devid": "1-2", "nid_server": "9", "nid_client": "$NID",
           "zip": "no", "restore": true})",
       R"({"cmd": "connect_remote_dev", "tag": "o3", "err": "offline"})"},
      {R"({"cmd": "disconnect_remote_dev", "tag": "o4", "cid": "44"})",
       R"({"cmd": "disconnect_remote_dev", "tag": "o4", "err": "offline"})"},
  };
  RunExchanges(client, table, [this](std::string text) { return WithNid(std::move(text)); });
}

// "connect_remote_dev": the master sees "restore" false and the preferred
// links; its "ACK" stays in the daemon, its final answer reaches the client
// under the client's tag with the master's members.
TEST_F(SessionControlServerTest, ConnectRequestReachesTheMasterWithoutRestoreAndItsAnswerTheClient) {
  // Stored before the session is started, so that the preference is in place when the request is
  // forwarded.
  Settings::Global::Set("connect_link", R"(["udp","direct"])", true);
  // Guards the recorded request, which the master's handler writes and the test body reads.
  std::mutex mutex;
  Json::Value seen;
  master_->SetRequestHandler("connect_remote_dev", [&](const std::string& nid, const Json::Value& request) {
    {
      // The inner block releases the lock before the replies go out, so the handler doesn't send
      // while holding it.
      std::lock_guard<std::mutex> lock(mutex);
      seen = request;
    }
    // Sent first on purpose: if it were passed on to the client, Ask would return it and the check
    // of "err" below would see "ACK" instead of "OK".
    master_->Reply(nid, request, "ACK");
    Json::Value members(Json::objectValue);
    members["cid"] = "801";
    master_->Reply(nid, request, "OK", members);
  });
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  SessionControlClient client;
  ASSERT_TRUE(session->AddControlClient(client.DaemonEnd()));
  const Json::Value reply = client.Ask(ParseJson(WithNid(R"({"cmd": "connect_remote_dev", "tag": "c1",
      "devid": "1-2", "nid_server": "9", "nid_client": "$NID", "zip": "lz4", "restore": true, "keepdev": true})")));
  ASSERT_TRUE(reply.isObject());
  EXPECT_EQ(reply["err"], "OK");
  EXPECT_EQ(reply["tag"], "c1");
  EXPECT_EQ(reply["cid"], "801");
  // The handler records the request before it replies, so once Ask has returned the final answer
  // the copy is complete.
  std::lock_guard<std::mutex> lock(mutex);
  // The client sent true, so false here shows that the session changed the member on the way,
  // while "keepdev" and the tag passed through as sent.
  EXPECT_EQ(seen["restore"], false);
  EXPECT_EQ(seen["keepdev"], true);
  EXPECT_EQ(seen["tag"], "c1");
  // The link list is expected from protocol version 5 on. Below that, the member must be absent
  // altogether, not merely empty.
  if (session->ControlWantsProtocolVersion() >= 5) {
    EXPECT_EQ(CompactText(seen["link"]), R"(["udp","direct"])");
  } else {
    EXPECT_FALSE(seen.isMember("link"));
  }
}

// The daemon end of a client whose program stopped reading: writes are
// taken until Stall, then none makes progress until the link is closed.
class StallingSocket : public IO::Socket {
 public:
  // Delivers no data: the reader sleeps until Close and then gets an error, so reading can't end
  // the connection before the stalled write does.
  int Read(void*, size_t, int* error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
    *error = Compat::kENOTSOCK;
    return -1;
  }
  int Write(const void*, size_t length, int* error) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Passes at once while the socket is neither stalled nor closed. After Stall, a writer sleeps
    // here until Close wakes it.
    changed_.wait(lock, [this] { return closed_ || !stalled_; });
    // Tested after the wait because closing also ends a stall, and a write released that way must
    // fail rather than count as sent.
    if (closed_) {
      *error = Compat::kENOTSOCK;
      return -1;
    }
    *error = 0;
    // Counts the bytes as sent although they are thrown away. A stalled write doesn't get this
    // far, so the count stands still.
    AddBytesSent(length);
    return static_cast<int>(length);
  }
  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // A reader and a writer may both be asleep on this one condition, each with its own test, so
    // all of them are woken.
    changed_.notify_all();
  }
  int GetType() override { return kTypeTCP; }
  // Needs no wake-up, since stalling can't let a waiting thread go on. A write that is already
  // past its wait still succeeds.
  void Stall() {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool stalled_ = false;
};

TEST_F(SessionControlServerTest, PushesReachEveryClientAndOneThatStopsReadingIsDropped) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  SessionControlClient first;
  SessionControlClient second;
  ASSERT_TRUE(session->AddControlClient(first.DaemonEnd()));
  // The test keeps its own pointer so that it can stall the socket after the transport has been
  // given it.
  auto stalling = std::make_shared<StallingSocket>();
  JSON::Connection::Options options;
  options.idle_ping_period_ms = 50;  // a send without progress fails the client after 150 ms
  JSON::Connection::Ptr stalled =
      JSON::Connection::Create(IO::Transport::Create(stalling), "Control", "daemon-stalled-", options);
  ASSERT_TRUE(session->AddControlClient(stalled));
  ASSERT_TRUE(session->AddControlClient(second.DaemonEnd()));
  // Both working clients must have their "team" message before the counts below are taken. The
  // third has no program reading its end, so there is nothing to wait for.
  for (SessionControlClient* client : {&first, &second}) {
    ASSERT_TRUE(client->WaitFor([](const Json::Value& m) { return m["cmd"] == "team"; }));
  }
  // Messages before this position are left out of the later searches, so earlier traffic can't
  // satisfy them.
  const size_t firstFrom = first.Count();
  const size_t secondFrom = second.Count();
  // The log may already hold this line from elsewhere, so the wait below asks for one more than
  // the number found now.
  const size_t failures = LogCapture::Get().Find("Control connection failed with error 60").size();
  // Stalled after the setup, so that adding the client and its first messages go through normally.
  stalling->Stall();
  // Two pushes to all: whatever the table's order, one of them meets the
  // stalled client before a working one.
  for (const char* text : {"one", "two"}) {
    Json::Value banner = ParseJson(R"({"cmd": "banner", "x_banners": {"diff": true, "banners": {}}})");
    // The text becomes the banner's key, which lets a client's wait tell the second push from the
    // first.
    banner["x_banners"]["banners"][text] = ParseJson(R"({"valid": true, "severity": 0})");
    ASSERT_TRUE(master_->Send(cora_.nid, banner));
  }
  // Waits for "two", the later push. Reaching it means the stalled client held up neither working
  // client for good, whichever push met it first.
  auto both = [](const Json::Value& m) { return m["cmd"] == "banner" && m["x_banners"]["banners"].isMember("two"); };
  EXPECT_TRUE(first.WaitFor(both, 1, firstFrom));
  EXPECT_TRUE(second.WaitFor(both, 1, secondFrom));
  EXPECT_TRUE(LogCapture::Get().WaitFor("Control connection failed with error 60", failures + 1, kWait));
  // The working clients stay: a later push still reaches them.
  session->GetWorkLoop()->PerformSync([] {});
  // Sent after the stalled connection's failure was awaited, with a new key, so a match on "three"
  // can't come from the earlier pushes.
  ASSERT_TRUE(master_->Send(cora_.nid, ParseJson(R"({"cmd": "banner", "x_banners": {"diff": true,
      "banners": {"three": {"valid": true, "severity": 0}}}})")));
  auto third = [](const Json::Value& m) { return m["cmd"] == "banner" && m["x_banners"]["banners"].isMember("three"); };
  EXPECT_TRUE(first.WaitFor(third, 1, firstFrom));
  EXPECT_TRUE(second.WaitFor(third, 1, secondFrom));
  // The test created this connection itself and ends it here, also when the expected failure
  // didn't come, since the EXPECT checks above let the test run on.
  stalled->Terminate();
}

}  // namespace
}  // namespace nexalis::Testing
