// A stored user's session logging in to the test master server: the login's
// members, the protocol choice of "hello", refusals and "goodbye".
//
//   session --TLS 127.0.0.1--> test master ("hello" scripted per test)
#include "tests/support/SessionTestbed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "common/platform/Platform.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"

namespace nexalis::Testing {
namespace {

using testbed::MasterServer;

class SessionLoginTest : public SessionTestbed {};

TEST_F(SessionLoginTest, StoredUserLogsInWithTheMembersTheServerExpects) {
  Computer alice = AddComputer("alice@example.test", {}, "tarvelon");
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->WaitForLogin(alice.nid, kWait));
  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, 1, &login));

  EXPECT_EQ(login["email"], "alice@example.test");
  EXPECT_EQ(login["hid"], alice.hid);  // the certificate's "description"
  EXPECT_EQ(login["app_ver"], Platform::GetProductVersion());
  EXPECT_EQ(login["os"]["name"], "OSX");
  EXPECT_TRUE(login["os"]["bits"].isIntegral());
  EXPECT_EQ(login["os"]["bits"].asInt(), 64);
  EXPECT_TRUE(login["proto"].isIntegral());
  EXPECT_EQ(login["proto"].asInt(), 5);
  EXPECT_EQ(login["supported"], ParseJson(R"(["chandev", "keepdev", "multiconn", "bwlist", "subacc"])"));
  EXPECT_EQ(login["kind"], "tarvelon");
  EXPECT_TRUE(login["x_node"]["node"].isObject());
  EXPECT_TRUE(login["tag"].asString().rfind("master-" + Platform::GetHostName() + "-", 0) == 0);
  EXPECT_EQ(login["tag"].asString().substr(login["tag"].asString().size() - 2), "-0");

  ASSERT_TRUE(WaitActivated("alice@example.test"));
  EXPECT_TRUE(session->IsActive());
  EXPECT_EQ(session->GetNodeId(), alice.nid);
  EXPECT_EQ(alice.user->GetNodeId(), alice.nid);
  EXPECT_TRUE(session->GetStatusFlag(SessionImpl::SERVER_CONNECTED));
  EXPECT_TRUE(session->GetStatusFlag(SessionImpl::SERVER_LOGGED));
  EXPECT_TRUE(session->GetStatusFlag(SessionImpl::SSL_CRT_EXISTS));
  EXPECT_TRUE(session->GetStatusFlag(SessionImpl::SSL_CRT_VALID));
  EXPECT_EQ(session->GetSessionInfo().server, "testbed-master");
  EXPECT_EQ(session->GetSessionInfo().level, 1u);
  EXPECT_TRUE(logouts_.Reasons().empty());
}

TEST_F(SessionLoginTest, EmptyKindAndNoDescriptionLeaveKindOutAndSendThePlatformUuid) {
  Computer bob = AddComputer("bob@example.test");
  // A certificate without "description": "hid" falls back to the platform UUID.
  testbed::Authority::Issued bare = authority_->IssueNode(bob.nid, "");
  directory_.SetNodeSerial(bob.nid, bare.serialHex);
  bob.user->SetIdent(bare.identity);
  auto session = StartSession(bob);
  ASSERT_TRUE(session);
  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(bob.nid, "login", kWait, 1, &login));
  EXPECT_FALSE(login.isMember("kind"));
  EXPECT_EQ(login["hid"], Platform::GetHardwareId());
}

struct ProtoCase {
  const char* name;
  const char* proto;  // JSON text of "proto"; null: no "proto" member
  int login;          // "proto" of the login that follows
  bool refused;       // logout "unsupported_protocol" follows
};

void PrintTo(const ProtoCase& c, std::ostream* os) { *os << c.name; }

class SessionProtoTest : public SessionTestbed, public ::testing::WithParamInterface<ProtoCase> {};

TEST_P(SessionProtoTest, HelloProtoChoosesTheLoginVersionOrRefuses) {
  const ProtoCase& c = GetParam();
  Computer alice = AddComputer("alice@example.test");
  MasterServer::Hello hello;
  hello.proto = c.proto ? ParseJson(c.proto) : Json::Value();
  master_->SetHello(hello);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);

  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, 1, &login));
  ASSERT_TRUE(login["proto"].isIntegral());
  EXPECT_EQ(login["proto"].asInt(), c.login);
  if (c.refused) {
    ASSERT_TRUE(logouts_.Wait(1));
    session->Terminate();
    MainLoopThread::Drain();
    EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{"unsupported_protocol"});
    EXPECT_TRUE(Session::Host::Get()->IsUpgradeRequired());
    EXPECT_EQ(alice.user->GetIdent(), "");
  } else {
    ASSERT_TRUE(WaitActivated("alice@example.test"));
    EXPECT_TRUE(session->IsActive());
    EXPECT_EQ(session->ControlWantsProtocolVersion(), c.login);
    EXPECT_TRUE(logouts_.Reasons().empty());
    EXPECT_FALSE(Session::Host::Get()->IsUpgradeRequired());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SessionProtoTest,
    ::testing::Values(ProtoCase{"Integer5", "5", 5, false}, ProtoCase{"Integer4", "4", 4, false},
                      ProtoCase{"Array345", "[3, 4, 5]", 5, false}, ProtoCase{"Array54", "[5, 4]", 5, false},
                      ProtoCase{"Array37", "[3, 7]", 3, true}, ProtoCase{"ArrayStopsAtText", R"([4, "x", 5])", 4, true},
                      ProtoCase{"UnsupportedInteger", "2", 3, true}, ProtoCase{"OnlyThree", "3", 3, true},
                      ProtoCase{"Text", R"("5")", 3, true}, ProtoCase{"Real", "5.0", 3, true},
                      ProtoCase{"EmptyArray", "[]", 3, true},
                      ProtoCase{"Absent", nullptr, 3, false}),
    [](const ::testing::TestParamInfo<ProtoCase>& info) { return std::string(info.param.name); });

TEST_F(SessionLoginTest, VersionChosenByHelloIsKeptWhenALaterHelloHasNoProto) {
  Computer alice = AddComputer("alice@example.test");
  MasterServer::Hello noProto;
  noProto.proto = Json::Value();
  master_->SetHello(noProto);
  MasterServer::Hello four;
  four.proto = 4;
  master_->SetNextHello(alice.nid, four);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->WaitForLogin(alice.nid, kWait, 1));
  ASSERT_TRUE(master_->DropLink(alice.nid));
  ASSERT_TRUE(master_->WaitForLogin(alice.nid, kWait, 2));
  std::vector<Json::Value> logins = master_->Messages(alice.nid, "login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0]["proto"].asInt(), 4);
  EXPECT_EQ(logins[1]["proto"].asInt(), 4);
}

struct NidCase {
  const char* name;
  const char* nid;     // JSON text of the reply's "nid"; null: no "nid" member
  const char* logged;  // how the refusal names it
};

void PrintTo(const NidCase& c, std::ostream* os) { *os << c.name; }

class SessionNidTest : public SessionTestbed, public ::testing::WithParamInterface<NidCase> {};

// Mended: an accepted login whose "nid" was not a non-empty text activated
// the session with node id "" and stored "" over the node's id. It is now
// refused like a failed login: logged, the link made again, the stored id
// kept; the session logs in once the master names the node.
TEST_P(SessionNidTest, ReplyWithoutANodeIdIsRefusedAndLoginIsTriedAgain) {
  const NidCase& c = GetParam();
  Computer alice = AddComputer("alice@example.test");
  alice.user->SetNodeId(alice.nid);  // stored by an earlier login
  alice.user->Save();
  MasterServer::ReplyRule broken;
  if (c.nid) {
    broken.members["nid"] = ParseJson(c.nid);
  } else {
    broken.without = {"nid"};
  }
  master_->SetReplyRule("login", broken);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  const std::string line = std::string("Failed to login: the reply's \"nid\" is not a node id: ") + c.logged;
  ASSERT_TRUE(LogCapture::Get().WaitFor(line, 2, kWait));  // the second link's login too
  EXPECT_GE(master_->Messages(alice.nid, "login").size(), 2u);
  EXPECT_FALSE(session->IsActive());
  EXPECT_FALSE(session->GetStatusFlag(SessionImpl::SERVER_LOGGED));
  EXPECT_EQ(alice.user->GetNodeId(), alice.nid);
  EXPECT_EQ(LoggedCount("Session 'alice@example.test' activated."), 0u);

  master_->ClearReplyRules();
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  EXPECT_EQ(session->GetNodeId(), alice.nid);
  EXPECT_EQ(alice.user->GetNodeId(), alice.nid);
  EXPECT_TRUE(logouts_.Reasons().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SessionNidTest,
    ::testing::Values(NidCase{"Missing", nullptr, "missing"}, NidCase{"Empty", R"("")", R"("")"},
                      NidCase{"Number", "1234", "1234"}, NidCase{"Object", R"({"id": "1234"})", R"({"id":"1234"})"},
                      NidCase{"Array", R"(["1234"])", R"(["1234"])"}),
    [](const ::testing::TestParamInfo<NidCase>& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  std::function<void(MasterServer&, const std::string& nid)> script;  // before the session starts
  std::function<void(MasterServer&, const std::string& nid)> after;   // once logged in
  const char* reason;
  bool upgrade;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionEndTest : public SessionTestbed, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEndTest, EndsInExactlyOneLogoutWithItsReason) {
  const EndCase& c = GetParam();
  Computer alice = AddComputer("alice@example.test");
  if (c.script) c.script(*master_, alice.nid);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  if (c.after) {
    ASSERT_TRUE(master_->WaitForLogin(alice.nid, kWait));
    c.after(*master_, alice.nid);
  }
  ASSERT_TRUE(logouts_.Wait(1));
  session->Terminate();
  MainLoopThread::Drain();
  EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{c.reason});
  EXPECT_EQ(Session::Host::Get()->IsUpgradeRequired(), c.upgrade);
  EXPECT_FALSE(session->GetStatusFlag(SessionImpl::SSL_CRT_VALID));
  EXPECT_FALSE(session->GetStatusFlag(SessionImpl::SSL_CRT_EXISTS));
}

MasterServer::ReplyRule Refuse(const char* word, bool withServerTime = true) {
  MasterServer::ReplyRule rule;
  rule.action = MasterServer::ReplyRule::Action::kError;
  rule.error = word;
  rule.withServerTime = withServerTime;
  return rule;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, SessionEndTest,
    ::testing::Values(
        EndCase{"Goodbye", nullptr,
                [](MasterServer& m, const std::string& nid) { m.SendGoodbye(nid, "maintenance"); }, "maintenance",
                false},
        EndCase{"GoodbyeWithoutReason", nullptr,
                [](MasterServer& m, const std::string& nid) { m.SendGoodbye(nid, Json::Value()); }, "", false},
        EndCase{"RefusedBadCertificate",
                [](MasterServer& m, const std::string&) { m.SetReplyRule("login", Refuse("bad_certificate")); },
                nullptr, "bad_certificate", false},
        EndCase{"RefusedWithoutServerAndTime",
                [](MasterServer& m, const std::string&) {
                  m.SetReplyRule("login", Refuse("internal_error", false));
                },
                nullptr, "internal_error", false},
        EndCase{"RefusedProtocol",
                [](MasterServer& m, const std::string&) { m.SetReplyRule("login", Refuse("unsupported_protocol")); },
                nullptr, "unsupported_protocol", true},
        EndCase{"DeletedNode",
                [](MasterServer& m, const std::string& nid) { m.GetDirectory().SetNodeStatus(nid, "del"); },
                nullptr, "bad_certificate", false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(SessionLoginTest, GoodbyeFailingItsSchemaCheckIsLoggedAndStillLogsOut) {
  Computer alice = AddComputer("alice@example.test");
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->WaitForLogin(alice.nid, kWait));
  ASSERT_TRUE(master_->SendGoodbye(alice.nid, Json::Value()));
  ASSERT_TRUE(logouts_.Wait(1));
  EXPECT_TRUE(Logged("***: /goodbye: reason is missing (key 'reason')"));
  EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{""});
}

TEST_F(SessionLoginTest, LinkLostBeforeTheLoginReplyReconnectsWithoutLogout) {
  Computer alice = AddComputer("alice@example.test");
  master_->DropOnWord(alice.nid, "login");
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  EXPECT_TRUE(Logged("Failed to login: transport is dead"));
  EXPECT_EQ(master_->Messages(alice.nid, "login").size(), 2u);
  EXPECT_TRUE(logouts_.Reasons().empty());
}

// The master drops the link of a session that is logged in, and the session
// logs in again on a new link: an ordinary event. The nodes manager
// and device connections from the first login go on, so the new login
// writes no line about launching them again, at any level, and they write
// no error or warning.
TEST_F(SessionLoginTest, LoginAgainAfterTheMasterDroppedTheLinkIsNoError) {
  Computer alice = AddComputer("alice@example.test");
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  ASSERT_TRUE(master_->DropLink(alice.nid));
  ASSERT_TRUE(WaitActivated("alice@example.test", 2));
  Settle(session);
  EXPECT_GE(master_->Messages(alice.nid, "login").size(), 2u);
  std::vector<int> launchedAgain(6, 0);  // by level, 1 to 5
  std::string errors;
  for (const LogCapture::Line& line : LogCapture::Get().Lines()) {
    const size_t level = static_cast<size_t>(std::clamp(line.level, 0, 5));
    if (line.text.find("Already launched") != std::string::npos) ++launchedAgain[level];
    // Lines of the components a login launches (another process of the
    // machine may hold a port the session tries, which is an error of its own).
    const bool launching = line.name.rfind("Session::NodesManager::", 0) == 0 ||
                           line.name.rfind("Session::DeviceConnections::", 0) == 0 ||
                           line.name == "SessionImpl::Activate";
    if (launching && line.level <= Core::Logging::kWarning) errors += line.name + ": " + line.text + "\n";
  }
  EXPECT_EQ(launchedAgain, std::vector<int>(6, 0));
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(session->IsActive());
  EXPECT_TRUE(logouts_.Reasons().empty());
}

TEST_F(SessionLoginTest, ComputerRemovedFromTheAccountIsSaidGoodbyeAndCannotComeBack) {
  Computer alice = AddComputer("alice@example.test");
  Computer desk = AddComputer("alice@example.test");
  auto laptop = StartSession(alice);
  ASSERT_TRUE(laptop);
  auto office = StartSession(desk);
  ASSERT_TRUE(office);
  ASSERT_TRUE(WaitActivated("alice@example.test", 2));
  // The laptop's user removes the office computer (a control client's
  // request, forwarded as it is).
  Json::Value request = ParseJson(R"({"cmd": "node_logout", "tag": "gui-1-1-0"})");
  request["nid"] = desk.nid;
  // Shared with the handlers, which may outlive a failed wait.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::string word;
    void Set(const std::string& value) {
      std::lock_guard<std::mutex> lock(mutex);
      word = value;
      done.notify_all();
    }
  };
  auto answer = std::make_shared<Answer>();
  laptop->GetWorkLoop()->PerformSync([&] {
    EXPECT_TRUE(laptop->ControlRequestsMaster(
        request, nullptr, [answer](const Json::Value& reply) { answer->Set(reply["err"].asString()); },
        [answer](const std::string& error, const Json::Value&) { answer->Set(error); }));
  });
  std::string word;
  {
    std::unique_lock<std::mutex> lock(answer->mutex);
    ASSERT_TRUE(answer->done.wait_for(lock, kWait, [&] { return !answer->word.empty(); }));
    word = answer->word;
  }
  EXPECT_EQ(word, "OK");
  ASSERT_TRUE(logouts_.Wait(1));
  office->Terminate();
  MainLoopThread::Drain();
  EXPECT_EQ(logouts_.Reasons(), std::vector<std::string>{"node_logout"});
  EXPECT_TRUE(laptop->IsActive());
}

TEST_F(SessionLoginTest, LoginNotAnsweredWithinTheWatchdogDeactivatesAndConnectsAgain) {
  Computer alice = AddComputer("alice@example.test");
  MasterServer::ReplyRule silent;
  silent.action = MasterServer::ReplyRule::Action::kNoReply;
  silent.uses = 1;
  master_->SetReplyRule("login", silent);
  SessionImpl::Options options = FastOptions();
  options.login_watchdog_ms = 1500;
  auto session = StartSession(alice, options);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated("alice@example.test"));  // a later link's login is answered
  EXPECT_GE(master_->Messages(alice.nid, "login").size(), 2u);
  EXPECT_TRUE(Logged("connection to Master Server was established some time ago but we still haven't logged in"));
  EXPECT_TRUE(session->IsActive());
  EXPECT_TRUE(logouts_.Reasons().empty());
}

// A silent reply rule of the test master counts the logins it read: a login
// read on a link that is dropped before the master's loop handles it uses the
// rule up, and the next link's login is answered at once.
TEST_F(SessionLoginTest, LoginReadOnALinkDroppedBeforeItIsHandledUsesUpItsSilentRule) {
  Computer alice = AddComputer("alice@example.test");
  MasterServer::ReplyRule silent;
  silent.action = MasterServer::ReplyRule::Action::kNoReply;
  silent.uses = 1;
  master_->SetReplyRule("login", silent);
  MasterServer::Hello none;
  none.send = false;
  master_->SetNextHello(alice.nid, none);  // the first link is greeted below
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->WaitFor(
      [&](const testbed::Record& r) { return r.kind == testbed::Record::Kind::kTlsUp && r.nodeId == alice.nid; },
      kWait));

  // The loop greets the link and then waits: the login is read, but handled
  // only once the link is down.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void operator()() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } releaseLoop{release};
  Json::Value hello;
  hello["cmd"] = "hello";
  hello["ping"] = 20;
  ASSERT_TRUE(master_->Perform([this, nid = alice.nid, hello, released] {
    master_->Send(nid, hello);
    released.wait();
  }));
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait));
  ASSERT_TRUE(master_->DropLink(alice.nid));
  releaseLoop();

  ASSERT_TRUE(WaitActivated("alice@example.test"));
  EXPECT_EQ(master_->Messages(alice.nid, "login").size(), 2u);
  EXPECT_EQ(master_->LoginCount(alice.nid), 1u);
}

}  // namespace
}  // namespace nexalis::Testing
