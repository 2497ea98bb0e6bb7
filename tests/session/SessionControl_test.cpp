// The session as its control server's delegate, as control clients see it:
// the service status with the driver bridge's answer, forwarding to the
// master server, connection lists, "disconnect all", chat acknowledgements
// and stored invitations.
//
//   test --Control*--> session (SessionImpl, on its work loop)
//   session --TLS 127.0.0.1--> test master
#include <gtest/gtest.h>

#include <json/writer.h>

#include <condition_variable>
#include <mutex>
#include <map>
#include <string>

#include "tests/support/Json.h"
#include "tests/support/LogLines.h"
#include "tests/support/NullAutoReconnect.h"
#include "tests/support/SessionTestbed.h"

namespace nexalis::Testing {
namespace {

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Remembers, for one node, devices to reconnect with their stored
// descriptions (some have no stored parameters); of them, `missing` have no
// present device of the node standing for them.
class RememberingAutoReconnect : public NullAutoReconnect {
 public:
  RememberingAutoReconnect(std::string nid, std::map<std::string, Json::Value> params, DeviceIds held,
                           DeviceIds missing)
      : nid_(std::move(nid)), params_(std::move(params)), held_(std::move(held)), missing_(std::move(missing)) {}
  bool GetDeviceParams(const NodeId& nid, const std::string& devid, Json::Value& params) override {
    auto found = params_.find(devid);
    if (nid != nid_ || found == params_.end()) return false;
    params = found->second;
    return true;
  }
  DeviceIds GetNodeDeviceIds(const NodeId& nid) override { return nid == nid_ ? held_ : DeviceIds(); }
  DeviceIds GetMissingDevices(const NodeId& nid) override { return nid == nid_ ? missing_ : DeviceIds(); }

 private:
  const std::string nid_;
  const std::map<std::string, Json::Value> params_;
  const DeviceIds held_;
  const DeviceIds missing_;
};

class SessionControlTest : public SessionTestbed {
 protected:
  static constexpr const char* kEmail = "fay@example.test";

  void SetUp() override {
    SessionTestbed::SetUp();
    if (HasFatalFailure()) return;
    fay_ = AddComputer(kEmail);
  }

  // A session of the computer, waited for until it is the nth one activated.
  std::shared_ptr<SessionImpl> LoggedIn(SessionImpl::Options options = FastOptions(), size_t nth = 1) {
    auto session = StartSession(fay_, options);
    EXPECT_TRUE(session);
    EXPECT_TRUE(session && WaitActivated(kEmail, nth));
    return session;
  }

  template <class F>
  static void OnLoop(const std::shared_ptr<SessionImpl>& session, F&& task) {
    ASSERT_TRUE(session->GetWorkLoop()->PerformSync(std::forward<F>(task)));
  }

  Computer fay_;
};

// The service status shows the driver bridge's answer as "driver_usb_ok",
// next to the other bits of a logged-in session.
TEST_F(SessionControlTest, ServiceStatusAsksTheDriverBridge) {
  size_t sessions = 0;
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached" : "detached");
    SessionImpl::Options options = FastOptions();
    options.usb_driver_attached = [attached] { return attached; };
    auto session = LoggedIn(options, ++sessions);
    ASSERT_TRUE(session);
    Json::Value status;
    bool answered = false;
    OnLoop(session, [&] { answered = session->ControlWantsServiceStatus(status); });
    EXPECT_TRUE(answered);
    const std::string driver = attached ? "true" : "false";
    EXPECT_EQ(Text(status), Text(ParseJson(R"({"ssl": {"crt_exists": true, "crt_valid": true},
                                                "server": {"connected": true, "logged": true},
                                                "pipe": {"created": true, "connected": true},
                                                "usb": {"listen_port": true, "external_ip": false,
                                                        "driver_usb_ok": )" +
                                           driver + R"(, "driver_serial_ok": false}})")));
    bool logged = false;
    OnLoop(session, [&] { logged = session->ControlWantsServerLoginStatus(); });
    EXPECT_TRUE(logged);
    session->Terminate();
  }
}

// Forwarding needs an active session with a master link; the master's
// answer comes back to the handlers.
TEST_F(SessionControlTest, ForwardingToTheMasterServer) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  std::mutex mutex;
  std::condition_variable answered;
  bool gotAnswer = false;
  Json::Value request;
  request["cmd"] = "invite_del";
  request["tag"] = "c-7";
  request["invid"] = "1";
  bool sent = false;
  OnLoop(session, [&] {
    sent = session->ControlRequestsMaster(
        request, nullptr,
        [&](const Json::Value&) {
          std::lock_guard<std::mutex> lock(mutex);
          gotAnswer = true;
          answered.notify_all();
        },
        [&](const std::string&, const Json::Value&) {
          std::lock_guard<std::mutex> lock(mutex);
          gotAnswer = true;
          answered.notify_all();
        });
  });
  EXPECT_TRUE(sent);
  EXPECT_TRUE(Logged("Control want's to forward 'invite_del {c-7}' command to Master Server."));
  EXPECT_TRUE(master_->WaitForMessage(fay_.nid, "invite_del", kWait));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(answered.wait_for(lock, kWait, [&] { return gotAnswer; }));
  }

  // Not logged in again after a lost link: refused at once, nothing queued.
  testbed::MasterServer::ReplyRule silent;
  silent.action = testbed::MasterServer::ReplyRule::Action::kNoReply;
  master_->SetReplyRule("login", silent);
  ASSERT_TRUE(master_->DropLink(fay_.nid));
  ASSERT_TRUE(LogCapture::Get().WaitFor("Session '" + std::string(kEmail) + "' deactivated.", 1, kWait));
  ASSERT_TRUE(master_->WaitForMessage(fay_.nid, "login", kWait, 2));
  const size_t forwarded = master_->Messages(fay_.nid, "invite_del").size();
  OnLoop(session, [&] { sent = session->ControlRequestsMaster(request, nullptr, nullptr, nullptr); });
  EXPECT_FALSE(sent);
  EXPECT_TRUE(Logged("There is no connection to Master or we're inactive."));
  Settle(session);
  EXPECT_EQ(master_->Messages(fay_.nid, "invite_del").size(), forwarded);
}

// "disconnect all" only offline; the connection list is left as it was when
// the node table knows no connection; a chat acknowledgement needs all three
// members; closing the connections of a device with none answers false.
TEST_F(SessionControlTest, RefusalsLeaveEverythingAsItWas) {
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  bool result = true;
  OnLoop(session, [&] { result = session->ControlWantsDisconnectAll(); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(Logged("disconnect all supported only in offline mode"));
  EXPECT_FALSE(Logged("Terminating Nodes Manager..."));

  Json::Value list = ParseJson(R"([{"cid": "kept"}])");
  OnLoop(session, [&] { result = session->ControlWantsConnectionsInfo(list); });
  EXPECT_FALSE(result);
  EXPECT_EQ(Text(list), R"([{"cid":"kept"}])");

  const char* acks[] = {R"({"mid": "1", "status": "read"})", R"({"nid": "100001", "status": "read"})",
                        R"({"nid": "100001", "mid": "1"})", R"({"nid": "", "mid": "1", "status": "read"})"};
  for (const char* ack : acks) {
    OnLoop(session, [&] { result = session->ControlAcknowledgesChatMessage(ParseJson(ack)); });
    EXPECT_FALSE(result) << ack;
  }

  OnLoop(session, [&] { result = session->ControlClosesLocalDeviceConnection("USB/1234:0001"); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(Logged("Control closes connection(s) of device 'USB/1234:0001'"));

  Json::Value stats;
  OnLoop(session, [&] { result = session->ControlWantsConnectionStats("4242", stats); });
  EXPECT_FALSE(result);
  Json::Value node;
  OnLoop(session, [&] { result = session->ControlWantsNodeInfo("100999", node); });
  EXPECT_FALSE(result);
}

// Offline, "disconnect all" ends the node table and the connection table.
TEST_F(SessionControlTest, DisconnectAllOffline) {
  testbed::MasterServer::ReplyRule silent;
  silent.action = testbed::MasterServer::ReplyRule::Action::kNoReply;
  master_->SetReplyRule("login", silent);
  auto session = StartSession(fay_);
  ASSERT_TRUE(session);
  ASSERT_TRUE(master_->WaitForMessage(fay_.nid, "login", kWait));
  bool result = false;
  OnLoop(session, [&] { result = session->ControlWantsDisconnectAll(); });
  EXPECT_TRUE(result);
  for (const char* line : {"Terminating Nodes Manager...", "Nodes Manager terminated.",
                           "Terminating Device Connections...", "Device Connections terminated."}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

// Forgetting an invitation removes the first one of that id, in device id
// order, and keeps the others.
TEST_F(SessionControlTest, ForgettingAStoredInvitation) {
  Json::Value invite;
  invite["invid"] = "31";
  invite["st"] = "sent";
  fay_.user->SetInvite("USB/1234:0001", "gus@example.test", invite);
  fay_.user->SetInvite("USB/1234:0002", "gus@example.test", invite);
  invite["invid"] = "32";
  fay_.user->SetInvite("USB/1234:0002", "hal@example.test", invite);
  fay_.user->Save();
  // The master files none of the stored invitations the session sends at
  // activation: filed, they would come back under its own invite ids.
  testbed::MasterServer::ReplyRule unfiled;
  unfiled.action = testbed::MasterServer::ReplyRule::Action::kError;
  unfiled.error = "not_supported";
  master_->SetReplyRule("invite_add", unfiled);
  auto session = LoggedIn();
  ASSERT_TRUE(session);
  OnLoop(session, [&] { session->ControlDeletesInvite("31"); });
  Settings::Invites invites = fay_.user->GetInvites();
  EXPECT_EQ(invites.count("USB/1234:0001"), 0u);
  ASSERT_EQ(invites.count("USB/1234:0002"), 1u);
  EXPECT_EQ(invites["USB/1234:0002"].size(), 2u);
}

// What control clients are shown of a node: devices to reconnect that the
// node does not offer now show "off" and shared, with their stored
// description (replacing the node table's, added when the node table has
// none), unless the node table has their connections; those it offers show
// as the node table has them, connected or not; a serial port shows its
// virtual name over its own; each
// invitation shows its invitee's e-mail. A node of another account that
// shares nothing with this user is shown "del"; one of this account keeps
// its status.
TEST_F(SessionControlTest, NodeInfoComposition) {
  const std::string bench = "100501";
  const std::string empty = "100502";
  const std::string foreign = "100601";
  const std::string sharing = "100602";
  SessionImpl::Options options = FastOptions();
  options.make_auto_reconnect = [bench] {
    std::map<std::string, Json::Value> params{
        {"USB/1234:000A", ParseJson(R"({"dev_info": {"name": "Key, saved"}, "conn_params": {"zip": "lz4"}})")},
        {"USB/1234:000C", ParseJson(R"({"dev_info": {"name": "Cam, saved"}})")},
        {"USB/1234:000E", ParseJson(R"({"dev_info": {"name": "Ear, saved"}})")},
        {"USB/1234:000Z", ParseJson(R"({"dev_info": {"name": "Away"}})")}};
    return std::make_shared<RememberingAutoReconnect>(
        bench, params,
        AutoReconnect::DeviceIds{"USB/1234:000A", "USB/1234:000C", "USB/1234:000D", "USB/1234:000E",
                                 "USB/1234:000Z"},
        AutoReconnect::DeviceIds{"USB/1234:000A", "USB/1234:000D", "USB/1234:000Z"});
  };
  fay_.user->SetComPortName("COM/ttyS0", bench, "Modem");
  fay_.user->Save();
  auto session = LoggedIn(options);
  ASSERT_TRUE(session);

  OnLoop(session, [&] {
    std::map<std::string, Json::Value> changed;
    Session::NodesManager& nodes = session->Nodes();
    nodes.SetAccountEmail("u-gus", "gus@example.test");
    ASSERT_TRUE(nodes.UpdateNode(bench, "", ParseJson(R"({"st": "onl", "name": "bench", "devs": {
        "COM/ttyS0": {"st": "onl", "info": {"kind": "ser", "name": "ttyS0"}},
        "USB/1234:000A": {"st": "off", "info": {"kind": "usb", "name": "Key"}},
        "USB/1234:000B": {"st": "onl", "info": {"kind": "usb", "name": "Pad"}},
        "USB/1234:000C": {"st": "onl", "info": {"kind": "usb", "name": "Cam"}},
        "USB/1234:000D": {"st": "onl", "info": {"kind": "usb", "name": "Dial"}},
        "USB/1234:000E": {"st": "onl", "info": {"kind": "usb", "name": "Ear"}}}})"),
                                 changed));
    ASSERT_TRUE(nodes.UpdateNode(empty, "", ParseJson(R"({"st": "off", "name": "spare"})"), changed));
    ASSERT_TRUE(nodes.UpdateNode(foreign, "gus@example.test", ParseJson(R"({"st": "onl", "name": "gone"})"),
                                 changed));
    ASSERT_TRUE(nodes.UpdateNode(sharing, "gus@example.test", ParseJson(R"({"st": "onl", "name": "lab", "devs": {
        "USB/1234:0777": {"st": "onl", "info": {"kind": "usb", "name": "Probe"}}}})"),
                                 changed));
    // Gus shares his probe with this user.
    nodes.UpdateInvites(ParseJson(R"({"invites": {
        "501": {"nid": ")" + bench + R"(", "devid": "USB/1234:000B", "touid": "u-gus", "st": "sent"},
        "502": {"nid": ")" + bench + R"(", "devid": "USB/1234:000B", "touid": "u-nobody", "st": "accepted"},
        "503": {"nid": ")" + sharing + R"(", "devid": "USB/1234:0777", "touid": ")" + fay_.uid + R"(",
                "st": "accepted"}}})"));
    ASSERT_TRUE(nodes.UpdateConnections(ParseJson(R"({"conns": {"3001": {"nid_server": ")" + bench +
                                                  R"(", "nid_client": ")" + fay_.nid +
                                                  R"(", "devid": "USB/1234:000C", "st": "shared"}}})")));
  });
  if (HasFatalFailure()) return;

  Json::Value node;
  bool known = false;
  OnLoop(session, [&] { known = session->ControlWantsNodeInfo(bench, node); });
  ASSERT_TRUE(known);
  const Json::Value& devs = node["devs"];
  EXPECT_EQ(node["st"].asString(), "onl");
  EXPECT_EQ(node["name"].asString(), "bench");
  EXPECT_EQ(Text(devs["COM/ttyS0"]),
            Text(ParseJson(R"({"st": "onl", "info": {"kind": "ser", "name": "Modem",
                                                       "com": {"original_name": "ttyS0"}}})")));
  EXPECT_EQ(Text(devs["USB/1234:000A"]),
            Text(ParseJson(R"({"st": "off", "info": {"name": "Key, saved"}, "conns": [{"st": "shared"}]})")));
  EXPECT_EQ(Text(devs["USB/1234:000B"]),
            Text(ParseJson(R"({"st": "onl", "info": {"kind": "usb", "name": "Pad"},
                               "invites": [{"invid": "501", "to": "gus@example.test", "st": "sent"},
                                           {"invid": "502", "to": "", "st": "accepted"}]})")));
  // Offered and connected: the node table's entry with its connection.
  EXPECT_EQ(devs["USB/1234:000C"]["st"].asString(), "onl");
  EXPECT_EQ(devs["USB/1234:000C"]["info"]["name"].asString(), "Cam");
  ASSERT_EQ(devs["USB/1234:000C"]["conns"].size(), 1u);
  EXPECT_EQ(devs["USB/1234:000C"]["conns"][0]["cid"].asString(), "3001");
  // Missing without stored parameters: the node table's own entry.
  EXPECT_EQ(Text(devs["USB/1234:000D"]), Text(ParseJson(R"({"st": "onl", "info": {"kind": "usb", "name": "Dial"}})")));
  // Offered, not connected: the node table's own entry.
  EXPECT_EQ(Text(devs["USB/1234:000E"]), Text(ParseJson(R"({"st": "onl", "info": {"kind": "usb", "name": "Ear"}})")));
  EXPECT_EQ(Text(devs["USB/1234:000Z"]),
            Text(ParseJson(R"({"st": "off", "info": {"name": "Away"}, "conns": [{"st": "shared"}]})")));

  struct Case {
    std::string nid;
    const char* st;
  };
  const Case cases[] = {{empty, "off"}, {foreign, "del"}, {sharing, "onl"}};
  for (const Case& c : cases) {
    Json::Value other;
    OnLoop(session, [&] { known = session->ControlWantsNodeInfo(c.nid, other); });
    EXPECT_TRUE(known) << c.nid;
    EXPECT_EQ(other["st"].asString(), c.st) << c.nid;
    EXPECT_TRUE(other["devs"].isObject()) << c.nid;
  }

  // The connection list now has the node table's connection.
  Json::Value list;
  OnLoop(session, [&] { known = session->ControlWantsConnectionsInfo(list); });
  EXPECT_TRUE(known);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["cid"].asString(), "3001");
}

}  // namespace
}  // namespace nexalis::Testing
