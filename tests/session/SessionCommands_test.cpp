// The master server's commands as the session answers them, and what the
// session pushes to its local control clients.
//
//   test master --commands--> session <--relay pair--> control client (test)
#include "tests/support/SessionTestbed.h"

#include <gtest/gtest.h>

#include "tests/session/ControlClient.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/ScriptedServer.h"

namespace nexalis::Testing {
namespace {

using testbed::MasterServer;
using testbed::Record;

// Computers added under this one address belong to one account, which the test with two computers
// relies on: both logins then count as activations of the same address.
constexpr const char* kAlice = "alice@example.test";

// Reduces the messages to their "cmd" in the order they arrived, so one comparison checks sequence
// and completeness together. A message without "cmd" shows up as an empty string instead of being
// skipped.
std::vector<std::string> Words(const std::vector<Json::Value>& messages) {
  std::vector<std::string> words;
  for (const Json::Value& message : messages) words.push_back(message["cmd"].asString());
  return words;
}

class SessionCommandsTest : public SessionTestbed {
 protected:
  // Waits for the session's reply to the command with that tag.
  bool WaitReply(const std::string& tag, Record* reply) {
    // The search starts at record 0, so a reply that arrived before this call is found too. Tags
    // therefore have to be unique within a test. `reply` may be null when just the arrival
    // matters.
    return master_->WaitFor(
        [&](const Record& r) {
          // Directions are seen from the master: kIn is a frame that a session sent. The non-empty
          // `err` tells an answer from a request the session makes itself.
          return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == tag &&
                 !r.err.empty();
        },
        kWait, 0, reply);
  }
  // The zero timeout makes this a look at what is already recorded. A false result means something
  // only after a later exchange has shown that the session is past the command in question. It
  // matches a frame of that tag with or without an `err`.
  bool HasReply(const std::string& tag) {
    return master_->WaitFor(
        [&](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == testbed::Direction::kIn && r.tag == tag;
        },
        std::chrono::milliseconds(0));
  }
};

// One command and its complete answer. Both are JSON texts that the test parses, so spacing and
// key order in them don't matter.
struct ReplyCase {
  const char* name;
  const char* command;  // sent as it is
  const char* reply;    // the whole reply the session sends
};

// GoogleTest finds this overload by the argument's namespace and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class SessionReplyTest : public SessionCommandsTest, public ::testing::WithParamInterface<ReplyCase> {};

// Compares the whole message and not single fields, so a field too many fails as well. The case
// "UnknownWord" sends "x": 1 and expects an answer without it.
TEST_P(SessionReplyTest, CommandIsAnsweredWithCmdTagErrAndItsId) {
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  // Activation means the login is through and the master has a link to this node. A command sent
  // earlier could find no link to travel on.
  ASSERT_TRUE(WaitActivated(kAlice));
  Json::Value command = ParseJson(GetParam().command);
  ASSERT_TRUE(master_->Send(alice.nid, command));
  Record reply;
  ASSERT_TRUE(WaitReply(command["tag"].asString(), &reply));
  EXPECT_EQ(reply.message, ParseJson(GetParam().reply));
}

// The two id cases belong together: with "cid" 1042 and "chid" 1043 in one command just the "cid"
// comes back, while a "chid" on its own is returned. "inf_nod" is a word of the protocol but still
// gets "not_supported" when it arrives as a command.
INSTANTIATE_TEST_SUITE_P(
    Commands, SessionReplyTest,
    ::testing::Values(
        ReplyCase{"Ping", R"({"cmd": "ping", "tag": "t1"})", R"({"cmd": "ping", "tag": "t1", "err": "OK"})"},
        ReplyCase{"UnknownWord", R"({"cmd": "frobnicate", "tag": "t2", "x": 1})",
                  R"({"cmd": "frobnicate", "tag": "t2", "err": "not_supported"})"},
        ReplyCase{"NodeReportIsNotACommand", R"({"cmd": "inf_nod", "tag": "t3", "x_node": {}})",
                  R"({"cmd": "inf_nod", "tag": "t3", "err": "not_supported"})"},
        ReplyCase{"CidWinsOverChid", R"({"cmd": "frobnicate", "tag": "t4", "cid": "1042", "chid": "1043"})",
                  R"({"cmd": "frobnicate", "tag": "t4", "err": "not_supported", "cid": "1042"})"},
        ReplyCase{"ChidAlone", R"({"cmd": "frobnicate", "tag": "t5", "chid": "1043"})",
                  R"({"cmd": "frobnicate", "tag": "t5", "err": "not_supported", "chid": "1043"})"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(SessionCommandsTest, CommandCarryingErrIsNeitherHandledNorAnswered) {
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  // The "err" field makes this look like a late answer to something the session asked. Answering
  // it could set both sides replying to each other's replies.
  ASSERT_TRUE(master_->Send(alice.nid, ParseJson(R"({"cmd": "conn_stop", "tag": "late", "err": "OK", "cid": "7"})")));
  // The ping is a marker: once its reply is in, the session has gone past the earlier message, and
  // the missing answer to "late" is a result and not a matter of timing.
  ASSERT_TRUE(master_->Send(alice.nid, ParseJson(R"({"cmd": "ping", "tag": "after"})")));
  ASSERT_TRUE(WaitReply("after", nullptr));
  EXPECT_FALSE(HasReply("late"));
  EXPECT_TRUE(Logged("Incoming cmd <conn_stop> tag <late> with 'error' field."));
}

// The command is handed to the session directly, because a terminating session may no longer have
// a master link to receive it through. Ping is otherwise answered "OK", so silence here comes from
// the termination.
TEST_F(SessionCommandsTest, AfterTerminateEvenPingIsIgnored) {
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  session->Terminate();
  // Runs on the session's own loop and returns when the handler is done, so the log line and the
  // missing reply can be checked at once without waiting.
  session->GetWorkLoop()->PerformSync(
      [&] { session->OnMasterCommand("ping", "t9", ParseJson(R"({"cmd": "ping", "tag": "t9"})")); });
  EXPECT_TRUE(Logged("terminating: ignoring incoming command: ping"));
  EXPECT_FALSE(HasReply("t9"));
}

TEST_F(SessionCommandsTest, SecretsOfALoggedCommandAreMasked) {
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  const std::string key = "q83vEjRWeJq83vEjRWeJqw==";
  Json::Value command = ParseJson(R"({"cmd": "conn_tcp", "tag": "k1", "cid": "1042", "tcp_addr": "not an array"})");
  // The same key goes in at the top level and inside "params", so masking just one of the two
  // places would still leave its text in the log.
  command["symmetric_key"] = key;
  command["params"]["symmetric_key"] = key;
  ASSERT_TRUE(master_->Send(alice.nid, command));
  // Any error word will do here. The reply merely shows that the command has been handled and its
  // log line written.
  ASSERT_TRUE(WaitReply("k1", nullptr));
  // Without this check the next one would also pass if the command had not been logged at all.
  EXPECT_TRUE(Logged("Master command 'conn_tcp'"));
  EXPECT_FALSE(Logged(key));
}

TEST_F(SessionCommandsTest, ReplyWithoutMasterLinkIsDroppedWithALogLine) {
  Computer alice = AddComputer(kAlice);
  // Set before the session starts, so that no login can succeed and the session stays without a
  // master link for the whole test.
  master_->SetRefuseTls(true);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  session->GetWorkLoop()->PerformSync([&] {
    session->SendMasterReply(ParseJson(R"({"cmd": "conn_share", "tag": "s1", "cid": "9"})"), "OK");
    // A request reports the missing link through its return value, unlike the reply above, whose
    // loss is visible in the log line. Both callbacks are null, since there is no answer to wait
    // for.
    EXPECT_FALSE(session->SendMasterRequest(ParseJson(R"({"cmd": "conn_info", "cid": "9"})"), nullptr, nullptr));
  });
  EXPECT_TRUE(Logged("No connection to Master: reply 'OK' to 'conn_share' dropped"));
  EXPECT_TRUE(Logged("No connection to Master: 'conn_info' dropped"));
}

// ---- Pushes to control clients ---------------------------------------------

TEST_F(SessionCommandsTest, ServiceStatusIsPushedOnlyWhenWhatClientsSeeChanges) {
  Computer alice = AddComputer(kAlice);
  PointSettingsAt(ClosedPort(), ClosedPort());  // no master: only the test changes flags
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  SessionControlClient client;
  ASSERT_TRUE(session->AddControlClient(client.DaemonEnd()));
  // Adopted (the hand-over runs on the session's loop): it gets the pushes.
  ASSERT_TRUE(client.WaitFor([](const Json::Value& m) { return m["cmd"] == "service_status"; }));

  // A flag change and whether it should cause a push. `pushes` depends on the steps before it, so
  // moving a step can change what its neighbours must expect.
  struct Step {
    SessionImpl::StatusFlag flag;
    bool on;
    bool pushes;
  };
  // Server and certificate flags are pushed when "both set" changes, not when either one does.
  // Connected alone gives nothing, logged on top gives a push, clearing connected gives the next,
  // and clearing logged then gives none. Five steps push in all: the 2nd, 7th, 9th, 10th and 12th.
  const Step steps[] = {
      {SessionImpl::SERVER_CONNECTED, true, false},  // "logged" still clear
      {SessionImpl::SERVER_LOGGED, true, true},      // both set now
      {SessionImpl::SERVER_LOGGED, true, false},     // no change
      {SessionImpl::LISTEN_PORT, false, false},      // never pushed
      {SessionImpl::LISTEN_PORT, true, false},
      {SessionImpl::EXTERNAL_IP, true, false},
      {SessionImpl::SERVER_CONNECTED, false, true},  // both no longer set
      {SessionImpl::SERVER_LOGGED, false, false},
      {SessionImpl::USB_DRIVER_OK, true, true},      // always pushed on a change
      {SessionImpl::SSL_CRT_VALID, false, true},     // certificate flags were both set
      {SessionImpl::SSL_CRT_EXISTS, false, false},
      {SessionImpl::COM_DRIVER_OK, true, true},      // the last push marks the end
  };
  size_t expected = 0;
  for (const Step& step : steps) {
    session->SetStatusFlag(step.flag, step.on);
    // A bool adds 0 or 1, so `expected` ends up as the number of pushing steps, here 5.
    expected += step.pushes;
  }
  std::vector<Json::Value> all;
  // The last step is the one that turns the serial driver flag on, so its push ends the series and
  // the earlier ones are already in the received list.
  ASSERT_TRUE(client.WaitFor(
      [](const Json::Value& m) { return m["cmd"] == "service_status" && m["status"]["usb"]["driver_serial_ok"] == true; }));
  all = client.Received();
  // The first "service_status" is the adoption's.
  std::vector<Json::Value> pushes;
  for (const Json::Value& message : all) {
    if (message["cmd"] == "service_status") pushes.push_back(message);
  }
  ASSERT_FALSE(pushes.empty());
  // Drops the status sent on adoption, so that pushes[0] is the first one caused by a step.
  pushes.erase(pushes.begin());
  ASSERT_EQ(pushes.size(), expected);
  EXPECT_EQ(pushes[0]["status"]["server"], ParseJson(R"({"connected": true, "logged": true})"));
  // "logged" is still true because the push was made before the next step cleared it. That later
  // change went out with no push of its own.
  EXPECT_EQ(pushes[1]["status"]["server"], ParseJson(R"({"connected": false, "logged": true})"));
  EXPECT_EQ(pushes[2]["status"]["usb"]["driver_usb_ok"], true);
  // The port and address flags cause no push themselves, but each push carries the full state, so
  // their new values ride along with the next one, here the USB driver's.
  EXPECT_EQ(pushes[2]["status"]["usb"]["listen_port"], true);
  EXPECT_EQ(pushes[2]["status"]["usb"]["external_ip"], true);
  EXPECT_EQ(pushes[3]["status"]["ssl"], ParseJson(R"({"crt_exists": true, "crt_valid": false})"));
  EXPECT_EQ(pushes[3]["status"]["pipe"], ParseJson(R"({"created": true, "connected": true})"));
  EXPECT_TRUE(Logged("StatusFlag 'SERVER_LOGGED' (#3) is set"));
  EXPECT_TRUE(Logged("StatusFlag 'LISTEN_PORT' (#4) was cleared"));
}

TEST_F(SessionCommandsTest, ClientAdoptedWhileLoggedInIsBroughtUpToDate) {
  master_->SetBanners(ParseJson(R"({"welcome": {"valid": true, "severity": 1, "text": "hi"}})"));
  Computer alice = AddComputer(kAlice);
  // The member's address equals the account's, which ties the nick "ali" to this user. The nick is
  // expected later in "node_info" and in the user record.
  directory_.SetAccountTeam(alice.uid, ParseJson(R"({"diff": false, "name": "QA", "m": {
      "m1": {"name": "Alice A.", "nick": "ali", "email": "alice@example.test", "st": "ok"}}})"));
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  SessionControlClient client;
  ASSERT_TRUE(session->AddControlClient(client.DaemonEnd()));
  std::vector<Json::Value> all;
  // "team" is the last message of the greeting, so when it is there the whole sequence can be
  // compared. Waiting for an earlier word could catch the list half filled.
  ASSERT_TRUE(client.WaitFor([](const Json::Value& m) { return m["cmd"] == "team"; }));
  all = client.Received();
  // The node list of "node_info" is the account's one node, whose devices
  // follow.
  EXPECT_EQ(Words(all), (std::vector<std::string>{"service_status", "node_info", "notify_list_devs", "banner",
                                                  "multiconn_bwlist", "team"}));
  EXPECT_EQ(all[1]["nid"], alice.nid);
  EXPECT_EQ(all[1]["server"], "testbed-master");
  EXPECT_EQ(all[1]["email"], kAlice);
  EXPECT_EQ(all[1]["level"].asInt(), 1);
  EXPECT_EQ(all[1]["nick"], "ali");
  EXPECT_EQ(all[1]["nodes"], ParseJson("[\"" + alice.nid + "\"]"));
  EXPECT_EQ(all[2]["nid"], alice.nid);
  EXPECT_EQ(all[2]["st"], "onl");
  EXPECT_EQ(all[3]["x_banners"]["banners"]["welcome"]["text"], "hi");
  // Empty lists are sent as well, so a client gets a definite "nobody listed" instead of no
  // message.
  EXPECT_EQ(all[4]["multiconn"], ParseJson(R"({"allow": [], "deny": []})"));
  EXPECT_EQ(all[5]["team"]["name"], "QA");
  EXPECT_EQ(alice.user->GetTeamNick(), "ali");
  EXPECT_TRUE(alice.user->GetActivity());
}

TEST_F(SessionCommandsTest, ClientOfASessionRefusedForItsVersionGetsOnlyTheUpgradeNotice) {
  Computer alice = AddComputer(kAlice);
  MasterServer::Hello old;
  old.proto = 3;
  master_->SetHello(old);
  MasterServer::ReplyRule refuse;
  // The server announces protocol 3 and also answers the login with an error, which is the refusal
  // the session must pass on to its clients.
  refuse.action = MasterServer::ReplyRule::Action::kError;
  refuse.error = "unsupported_protocol";
  master_->SetReplyRule("login", refuse);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  // The client is added after the logout, when the refusal is already known to the session. Added
  // earlier, it could see another sequence of messages.
  ASSERT_TRUE(logouts_.Wait(1));
  SessionControlClient client;
  ASSERT_TRUE(session->AddControlClient(client.DaemonEnd()));
  std::vector<Json::Value> all;
  ASSERT_TRUE(client.WaitFor([](const Json::Value& m) { return m["cmd"] == "required_software_upgrade"; }));
  all = client.Received();
  EXPECT_EQ(Words(all), (std::vector<std::string>{"service_status", "required_software_upgrade"}));
}

TEST_F(SessionCommandsTest, BannersFromTheLoginAndFromLaterDifferencesReachClients) {
  master_->SetBanners(ParseJson(R"({"welcome": {"valid": true, "severity": 1, "text": "hi"}})"));
  Computer alice = AddComputer(kAlice);
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  ASSERT_TRUE(WaitActivated(kAlice));
  SessionControlClient client;
  ASSERT_TRUE(session->AddControlClient(client.DaemonEnd()));
  // A difference and not a full list: "maint" is added, and "welcome" is withdrawn by "valid":
  // false. The stored set must then hold "maint" alone.
  ASSERT_TRUE(master_->Send(alice.nid, ParseJson(R"({"cmd": "banner", "x_banners": {"diff": true, "banners": {
      "maint": {"valid": true, "severity": 0, "text": "tonight"}, "welcome": {"valid": false}}}})")));
  // Waiting for just the word "banner" could be satisfied by the one sent on adoption, which has
  // "welcome" and no "maint".
  ASSERT_TRUE(client.WaitFor([](const Json::Value& m) {
    return m["cmd"] == "banner" && m["x_banners"]["banners"].isMember("maint");
  }));
  Json::Value banners;
  session->ControlWantsBanners(banners);
  EXPECT_EQ(CompactText(banners), CompactText(ParseJson(R"({"maint": {"valid": true, "severity": 0, "text": "tonight"}})")));
}

TEST_F(SessionCommandsTest, ActivationSendsStoredInvitationsTheAccountDataLacks) {
  Computer alice = AddComputer(kAlice);
  const std::string dev = "USB/VID_0781&PID_5567&REV_0100&SN_4C530001";
  // Both invitations are for the same device and differ in state: the "created" one is to be sent
  // to the master, the "deleted" one is not.
  alice.user->SetInvite(dev, "bob@example.test", ParseJson(R"({"st": "created", "invid": "7001"})"));
  alice.user->SetInvite(dev, "carol@example.test", ParseJson(R"({"st": "deleted", "invid": "7002"})"));
  alice.user->Save();
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  Json::Value invite;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "invite_add", kWait, 1, &invite));
  EXPECT_EQ(invite["invite3"], ParseJson(R"({"nid": ")" + alice.nid + R"(", "devid": ")" + dev +
                                         R"(", "to": "bob@example.test"})"));
  // A second "invite_add" could still be on its way after the first. The answered ping gives it
  // time to arrive, so the count of one also covers the deleted invitation.
  ASSERT_TRUE(master_->Send(alice.nid, ParseJson(R"({"cmd": "ping", "tag": "sync"})")));
  ASSERT_TRUE(WaitReply("sync", nullptr));
  EXPECT_EQ(master_->Messages(alice.nid, "invite_add").size(), 1u);
}

TEST_F(SessionCommandsTest, ComputersOfOneAccountSeeEachOtherComeAndGo) {
  Computer alice = AddComputer(kAlice);
  Computer desk = AddComputer(kAlice);
  auto first = StartSession(alice);
  ASSERT_TRUE(first);
  // The number counts activations of the address, not of a computer. With two computers on one
  // account, waiting for 1 again after starting the second would succeed at once.
  ASSERT_TRUE(WaitActivated(kAlice, 1));
  auto second = StartSession(desk);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitActivated(kAlice, 2));
  // alice's link hears that desk came online, then that it went away.
  ASSERT_TRUE(master_->WaitFor(
      [&](const Record& r) {
        // kOut is a frame from the master to a node. The path leads through the account's uid to
        // the other computer's node id, so news of alice's own node does not match.
        return r.direction == testbed::Direction::kOut && r.nodeId == alice.nid && r.cmd == "inf_acc" &&
               r.message["x_accs"]["accs"][alice.uid]["nodes"][desk.nid]["st"] == "onl";
      },
      kWait));
  second->Terminate();
  ASSERT_TRUE(master_->WaitFor(
      [&](const Record& r) {
        return r.direction == testbed::Direction::kOut && r.nodeId == alice.nid && r.cmd == "inf_acc" &&
               r.message["x_accs"]["accs"][alice.uid]["nodes"][desk.nid]["st"] == "off";
      },
      kWait));
  // The first session must survive the other's end: "off" concerns one node and not the account.
  EXPECT_TRUE(first->IsActive());
}

}  // namespace
}  // namespace nexalis::Testing
