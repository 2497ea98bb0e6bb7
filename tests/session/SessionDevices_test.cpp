// The session's device list as control clients and the master server see it:
// the device-list JSON in full and short form, the lists the device watcher
// delivers and their reports, and devices of another local user's session.
//
//   session (SessionImpl) --TLS 127.0.0.1--> test master ("inf_nod" and login recorded)
//   test --UpdateDevices / MakeDevlistInfo--> session
#include <gtest/gtest.h>

#include <json/writer.h>

#include <string>

#include "daemon/session/DeviceOwners.h"
#include "tests/support/Json.h"
#include "tests/support/SessionTestbed.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::Testing {
namespace {

using USB::testing::PaperDevice;

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Replaces every "$name" of a golden text by the id text of that device.
std::string Golden(std::string text, const std::map<std::string, BaseDevice::Ptr>& ids) {
  for (const auto& [name, device] : ids) {
    const std::string key = "$" + name;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), device->GetDevId());
    }
  }
  return Text(ParseJson(text));
}

class SessionDevicesTest : public SessionTestbed {
 protected:
  void TearDown() override {
    SessionTestbed::TearDown();
    // A session gives up its claims by the time it is gone.
    EXPECT_EQ(DeviceOwners::Get().Size(), 0u);
  }

  std::shared_ptr<SessionImpl> LoggedIn(const Computer& computer) {
    auto session = StartSession(computer);
    EXPECT_TRUE(session);
    EXPECT_TRUE(WaitActivated(computer.user->GetEmail()));
    return session;
  }

  // Runs on the session work loop and waits, as the session's own callers do.
  template <class F>
  static void OnLoop(const std::shared_ptr<SessionImpl>& session, F&& task) {
    ASSERT_TRUE(session->GetWorkLoop()->PerformSync(std::forward<F>(task)));
  }

  static Devices List(std::initializer_list<BaseDevice::Ptr> devices) {
    Devices list;
    for (const BaseDevice::Ptr& device : devices) list[device->GetDevId()] = device;
    return list;
  }
};

std::shared_ptr<PaperDevice> MakeDevice(uint16_t productId, const char* product, const char* vendor,
                                        uint16_t vendorId = 0x1234) {
  auto device = PaperDevice::Create(productId);
  device->vendorId = vendorId;
  device->productName = product;
  device->vendorName = vendor;
  device->deviceClass = 3;
  device->deviceSubClass = 1;
  device->deviceProtocol = 2;
  return device;
}

// Four devices in every state the lists show, by protocol version and form.
// A is unlocked with a description, a time-out, an invitation and an allowing
// multi-connect rule; B locked and listed; C locked with only a vendor id that
// the built-in table knows; D unlocked with no name anywhere; E was removed.
TEST_F(SessionDevicesTest, DeviceListGoldenJsonByFormAndProtocolVersion) {
  Computer alice = AddComputer("alice@example.test");
  auto a = MakeDevice(1, "Key A", "Acme");
  auto b = MakeDevice(2, "", "Acme");
  auto c = MakeDevice(3, "", "", 0x046d);
  auto d = MakeDevice(4, "", "", 0);
  auto e = MakeDevice(5, "Gone", "Acme");
  Settings::User::Ptr user = alice.user;
  user->SetDeviceLocked(a->GetDevId(), false, false);
  user->SetDeviceDescription(a->GetDevId(), "desk key");
  user->SetDisconnectTimeout(a->GetDevId(), 30);
  user->SetDeviceShared(b->GetDevId(), true);
  user->SetDeviceLocked(d->GetDevId(), false, false);
  user->SetDeviceMulti(d->GetDevId(), false);
  Json::Value invite;
  invite["invid"] = "17";
  invite["st"] = "sent";
  user->SetInvite(a->GetDevId(), "bob@example.test", invite);
  invite["invid"] = "18";
  invite["st"] = "deleted";
  user->SetInvite(a->GetDevId(), "carol@example.test", invite);
  // The stored invitations stay as they are: the master files none of them
  // (filed, it would push them back under its own invite ids).
  testbed::MasterServer::ReplyRule unfiled;
  unfiled.action = testbed::MasterServer::ReplyRule::Action::kError;
  unfiled.error = "not_supported";
  master_->SetReplyRule("invite_add", unfiled);

  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  session->UpdateDevices(List({a, b, c, d}));
  OnLoop(session, [&] {
    session->SetMulticonnBwlist(ParseJson(R"({"allow": [{"vid": 4660, "pid": 1, "func": 1}]})"));
  });

  const std::map<std::string, BaseDevice::Ptr> ids{{"A", a}, {"B", b}, {"C", c}, {"D", d}, {"E", e}};
  const std::string usbA = R"("usb": {"cls": [3, 1, 2], "vid": 4660, "pid": 1, "rev": 256, "loc": "USBPORT14100001"})";
  const std::string usbB = R"("usb": {"cls": [3, 1, 2], "vid": 4660, "pid": 2, "rev": 256, "loc": "USBPORT14100002"})";
  const std::string usbC = R"("usb": {"cls": [3, 1, 2], "vid": 1133, "pid": 3, "rev": 256, "loc": "USBPORT14100003"})";
  const std::string usbD = R"("usb": {"cls": [3, 1, 2], "vid": 0, "pid": 4, "rev": 256, "loc": "USBPORT14100004"})";
  auto infoA = [&](const std::string& mkn) {
    return R"("info": {"name": "Key A", "nick": "desk key", "kind": "usb", )" + usbA + R"(, "timeout": 30)" + mkn +
           "}";
  };
  auto infoB = [&](const std::string& mkn) {
    return R"("info": {"name": "Acme", "nick": "", "kind": "usb", )" + usbB + R"(, "timeout": 0)" + mkn + "}";
  };
  auto infoC = [&](const std::string& mkn) {
    return R"("info": {"name": "Logitech, Inc.", "nick": "", "kind": "usb", )" + usbC + R"(, "timeout": 0)" + mkn +
           "}";
  };
  auto infoD = [&](const std::string& mkn) {
    return R"("info": {"name": "", "nick": "", "kind": "usb", )" + usbD + R"(, "timeout": 0)" + mkn + "}";
  };
  const std::string invites = R"("invites": [{"invid": "17", "to": "bob@example.test", "st": "sent"}])";

  struct Case {
    const char* name;
    int version;
    bool full;
    std::string golden;
  };
  const Case cases[] = {
      {"full, version 4", 4, true,
       "{\"$A\": {\"st\": \"onl\", " + infoA(", \"mkn\": true") + ", " + invites + "}," +  //
           "\"$B\": {\"st\": \"lst\", " + infoB(", \"mkn\": false") + "}," +            //
           "\"$C\": {\"st\": \"lok\", " + infoC(", \"mkn\": false") + "}," +            //
           "\"$D\": {\"st\": \"onl\", " + infoD(", \"mkn\": false") + "}," +            //
           "\"$E\": {\"st\": \"del\"}}"},
      {"full, version 3", 3, true,
       "{\"$A\": {\"st\": \"onl\", " + infoA("") + ", " + invites + "}," +  //
           "\"$B\": {\"st\": \"lst\", " + infoB("") + "}," +                //
           "\"$C\": {\"st\": \"lok\", " + infoC("") + "}," +                //
           "\"$D\": {\"st\": \"onl\", " + infoD("") + "}," +                //
           "\"$E\": {\"st\": \"del\"}}"},
      {"short, version 4", 4, false,
       "{\"$A\": {\"st\": \"onl\", " + infoA(", \"mkn\": true") + "}," +  //
           "\"$D\": {\"st\": \"onl\", " + infoD(", \"mkn\": false") + "}," +  //
           "\"$E\": {\"st\": \"del\"}}"},
      {"short, version 3", 3, false,
       "{\"$A\": {\"st\": \"onl\", " + infoA("") + "}," +  //
           "\"$D\": {\"st\": \"onl\", " + infoD("") + "}," +  //
           "\"$E\": {\"st\": \"del\"}}"},
  };
  const int negotiated = session->GetProtocolVersion();
  const Devices devices = List({a, b, c, d});
  const Devices deleted = List({e});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    session->SetProtocolVersion(test.version);
    Json::Value list;
    OnLoop(session, [&] { list = session->MakeDevlistInfo(&devices, &deleted, test.full); });
    EXPECT_EQ(Text(list), Golden(test.golden, ids));
  }
  session->SetProtocolVersion(negotiated);

  // Nothing given: an empty object.
  Json::Value empty;
  OnLoop(session, [&] { empty = session->MakeDevlistInfo(nullptr, nullptr, true); });
  EXPECT_EQ(Text(empty), "{}");
}

// Offline entries follow the invitations the master server announces for
// this node's devices ("inf_acc"): an unplugged device with invitations
// keeps an entry "off" with its whole "info" (full form) and its
// invitations, while the master's short report of the same removal says
// only "del"; a device without invitations keeps none. A later status of an
// invitation replaces its line, an invitation turning "deleted" takes the
// entry of a device with no other invitee with it, and plugging a device in
// again deletes its entry.
TEST_F(SessionDevicesTest, OfflineEntriesKeepInvitedDevicesThatWentAway) {
  Computer alice = AddComputer("alice@example.test");
  const std::string bobUid = directory_.AddAccount("bob@example.test");
  auto a = MakeDevice(1, "Key A", "Acme");
  auto b = MakeDevice(2, "", "Acme");
  auto c = MakeDevice(3, "Plain", "Acme");
  Settings::User::Ptr user = alice.user;
  user->SetDeviceLocked(a->GetDevId(), false, false);
  user->SetDeviceDescription(a->GetDevId(), "desk key");
  user->SetDisconnectTimeout(a->GetDevId(), 30);
  user->SetDeviceShared(b->GetDevId(), true);
  user->SetDeviceLocked(c->GetDevId(), false, false);
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  session->UpdateDevices(List({a, b, c}));
  const std::map<std::string, BaseDevice::Ptr> ids{{"A", a}, {"B", b}, {"C", c}};

  // The master's announcements, each followed by a ping whose reply tells
  // that the session has handled it.
  int pings = 0;
  auto announce = [&](const std::string& invites) {
    Json::Value message = ParseJson(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "uid": ")" + alice.uid +
                                    R"(", "accs": {")" + alice.uid + R"(": {"invites": )" + invites + R"(}, ")" +
                                    bobUid + R"(": {"email": "bob@example.test"}}}})");
    ASSERT_TRUE(master_->Send(alice.nid, message));
    const std::string tag = "sync" + std::to_string(++pings);
    ASSERT_TRUE(master_->Send(alice.nid, ParseJson(R"({"cmd": "ping", "tag": ")" + tag + R"("})")));
    ASSERT_TRUE(master_->WaitFor(
        [&](const testbed::Record& r) {
          return r.direction == testbed::Direction::kIn && r.tag == tag && !r.err.empty();
        },
        kWait));
  };
  auto invite = [&](const char* invid, const BaseDevice::Ptr& device, const char* st) {
    return std::string("\"") + invid + R"(": {"nid": ")" + alice.nid + R"(", "devid": ")" + device->GetDevId() +
           R"(", "touid": ")" + bobUid + R"(", "st": ")" + st + R"("})";
  };
  ASSERT_NO_FATAL_FAILURE(announce("{" + invite("31", a, "created") + ", " + invite("32", b, "accepted") + "}"));

  // Listed once each, although the user record now keeps them too.
  std::string nid, name;
  Json::Value local;
  OnLoop(session, [&] { session->ControlWantsLocalDevices(nid, name, local); });
  EXPECT_EQ(Text(local[a->GetDevId()]["invites"]),
            Text(ParseJson(R"([{"invid": "31", "to": "bob@example.test", "st": "created"}])")));
  EXPECT_EQ(user->GetInvites()[b->GetDevId()]["bob@example.test"]["invid"].asString(), "32");

  session->UpdateDevices(Devices());
  const std::string usbA = R"("usb": {"cls": [3, 1, 2], "vid": 4660, "pid": 1, "rev": 256, "loc": "USBPORT14100001"})";
  const std::string usbB = R"("usb": {"cls": [3, 1, 2], "vid": 4660, "pid": 2, "rev": 256, "loc": "USBPORT14100002"})";
  const std::string infoA =
      R"("info": {"name": "Key A", "nick": "desk key", "kind": "usb", )" + usbA + R"(, "timeout": 30, "mkn": false})";
  const std::string infoB =
      R"("info": {"name": "Acme", "nick": "", "kind": "usb", )" + usbB + R"(, "timeout": 0, "mkn": false})";
  auto line = [](const char* invid, const char* st) {
    return std::string(R"({"invid": ")") + invid + R"(", "to": "bob@example.test", "st": ")" + st + R"("})";
  };
  EXPECT_EQ(Text(session->GetOfflineDevices()),
            Golden("{\"$A\": {\"st\": \"off\", " + infoA + ", \"invites\": [" + line("31", "created") + "]}, " +
                       "\"$B\": {\"st\": \"off\", " + infoB + ", \"invites\": [" + line("32", "accepted") + "]}}",
                   ids));
  // The short form the master server gets for the same removal.
  Json::Value report;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "inf_nod", kWait, 2, &report));
  EXPECT_EQ(Text(report["x_node"]),
            Golden(R"({"diff": true, "node": {"devs": {"$A": {"st": "del"}, "$B": {"st": "del"}, "$C": {"st": "del"}}}})",
                   ids));

  // A new status replaces its line; a deleted invitation ends B's entry.
  ASSERT_NO_FATAL_FAILURE(announce("{" + invite("31", a, "accepted") + ", " + invite("32", b, "deleted") + "}"));
  EXPECT_EQ(Text(session->GetOfflineDevices()),
            Golden("{\"$A\": {\"st\": \"off\", " + infoA + ", \"invites\": [" + line("31", "accepted") + "]}}", ids));
  EXPECT_EQ(user->GetInvites().count(b->GetDevId()), 0u);

  // Plugged in again: no offline entry.
  session->UpdateDevices(List({a}));
  EXPECT_EQ(Text(session->GetOfflineDevices()), "{}");
}

// What the master server and the control clients learn as devices come and
// go: a new device is stored locked (listed "lok" for clients, left out of
// the master's difference); the same list twice reports nothing; a removal
// is reported "del", also for the device that was never shown.
TEST_F(SessionDevicesTest, ListUpdatesAreReportedAsDifferences) {
  Computer alice = AddComputer("alice@example.test");
  auto known = MakeDevice(1, "Known", "Acme");
  auto fresh = MakeDevice(2, "Fresh", "Acme");
  alice.user->SetDeviceLocked(known->GetDevId(), false, false);
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);

  session->UpdateDevices(List({known, fresh}));
  EXPECT_TRUE(alice.user->IsDeviceLocked(fresh->GetDevId()));
  EXPECT_FALSE(alice.user->IsDeviceLocked(known->GetDevId()));
  Json::Value report;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "inf_nod", kWait, 1, &report));
  const Json::Value& x = report["x_node"];
  EXPECT_TRUE(x["diff"].asBool());
  ASSERT_TRUE(x["node"]["devs"].isObject());
  EXPECT_EQ(x["node"]["devs"].getMemberNames(), std::vector<std::string>{known->GetDevId()});
  EXPECT_EQ(x["node"]["devs"][known->GetDevId()]["st"].asString(), "onl");

  std::string nid, name;
  Json::Value local;
  OnLoop(session, [&] { session->ControlWantsLocalDevices(nid, name, local); });
  EXPECT_EQ(nid, alice.nid);
  EXPECT_EQ(local[fresh->GetDevId()]["st"].asString(), "lok");
  EXPECT_EQ(local[known->GetDevId()]["st"].asString(), "onl");

  // The same list again (new objects, same ids): nothing to report.
  session->UpdateDevices(List({MakeDevice(1, "Known", "Acme"), MakeDevice(2, "Fresh", "Acme")}));
  EXPECT_EQ(LogCapture::Get().Find("Devices list is not changed.").size(), 1u);

  // Both go: the next report is the removal, and it is the second one.
  session->UpdateDevices(Devices());
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "inf_nod", kWait, 2, &report));
  EXPECT_EQ(Text(report["x_node"]),
            Text(ParseJson(R"({"diff": true, "node": {"devs": {")" + known->GetDevId() + R"(": {"st": "del"}, ")" +
                           fresh->GetDevId() + R"(": {"st": "del"}}}})")));
  EXPECT_EQ(master_->Messages(alice.nid, "inf_nod").size(), 2u);
  OnLoop(session, [&] { session->ControlWantsLocalDevices(nid, name, local); });
  EXPECT_EQ(Text(local), "{}");
}

// The session sends each report as a request and keeps it pending on its
// channel until the reply: the master server answers every report "OK"
// under its tag, so the session's pending requests do not grow with a
// long-lived link.
TEST_F(SessionDevicesTest, EveryReportIsAnsweredAndCompleted) {
  Computer alice = AddComputer("alice@example.test");
  auto device = MakeDevice(1, "Known", "Acme");
  alice.user->SetDeviceLocked(device->GetDevId(), false, false);
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  session->UpdateDevices(List({device}));
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "inf_nod", kWait, 1));
  session->UpdateDevices(Devices());
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "inf_nod", kWait, 2));

  EXPECT_TRUE(LogCapture::Get().WaitFor("master's 'inf_nod' request completed successfuly", 2, kWait));
  const std::vector<Json::Value> reports = master_->Messages(alice.nid, "inf_nod");
  ASSERT_EQ(reports.size(), 2u);
  for (const Json::Value& report : reports) {
    testbed::Record reply;
    ASSERT_TRUE(master_->WaitFor(
        [&](const testbed::Record& r) {
          return r.kind == testbed::Record::Kind::kFrame && r.direction == testbed::Direction::kOut &&
                 r.nodeId == alice.nid && r.tag == report["tag"].asString() && !r.err.empty();
        },
        kWait, 0, &reply))
        << report["tag"].asString();
    EXPECT_EQ(reply.cmd, "inf_nod");
    EXPECT_EQ(reply.err, "OK");
    EXPECT_EQ(reply.message.getMemberNames(), (std::vector<std::string>{"cmd", "err", "tag"}));
  }
}

// Before the master link is up a change is only noted; the login then carries
// the whole list (locked devices left out).
TEST_F(SessionDevicesTest, ChangesBeforeLoginTravelInTheLogin) {
  Computer alice = AddComputer("alice@example.test");
  auto known = MakeDevice(1, "Known", "Acme");
  auto fresh = MakeDevice(2, "Fresh", "Acme");
  alice.user->SetDeviceLocked(known->GetDevId(), false, false);
  PointSettingsAt(1, 1);  // nothing listens there: the session keeps trying
  auto session = StartSession(alice);
  ASSERT_TRUE(session);
  session->UpdateDevices(List({known, fresh}));
  EXPECT_EQ(LogCapture::Get().Find("Postpone notification to central server about devices").size(), 1u);

  PointSettingsAt(master_->Port(), master_->PortAlt());
  Json::Value login;
  ASSERT_TRUE(master_->WaitForMessage(alice.nid, "login", kWait, 1, &login));
  const Json::Value& devs = login["x_node"]["node"]["devs"];
  EXPECT_EQ(devs.getMemberNames(), std::vector<std::string>{known->GetDevId()});
  EXPECT_EQ(devs[known->GetDevId()]["info"]["name"].asString(), "Known");
  ASSERT_TRUE(WaitActivated("alice@example.test"));
  EXPECT_TRUE(master_->Messages(alice.nid, "inf_nod").empty());
}

// Two local users' sessions see the same physical device. While one node's
// connection holds it, the other session's lists leave it out and its node
// cannot claim it; once released it can.
TEST_F(SessionDevicesTest, TwoSessionsContendForOneDevice) {
  Computer alice = AddComputer("alice@example.test");
  Computer bob = AddComputer("bob@example.test");
  auto device = MakeDevice(7, "Shared key", "Acme");
  const std::string devid = device->GetDevId();
  alice.user->SetDeviceLocked(devid, false, false);
  bob.user->SetDeviceLocked(devid, false, false);
  auto first = LoggedIn(alice);
  auto second = LoggedIn(bob);
  ASSERT_TRUE(first && second);
  first->UpdateDevices(List({device}));
  second->UpdateDevices(List({device}));

  ASSERT_TRUE(first->RegisterConnection(devid, alice.nid, "11"));
  EXPECT_EQ(DeviceOwners::Get().GetOwner(devid), alice.nid);
  EXPECT_TRUE(second->IsDeviceOwnedByOtherNode(devid, bob.nid));
  EXPECT_FALSE(first->IsDeviceOwnedByOtherNode(devid, alice.nid));

  std::string nid, name;
  Json::Value seen;
  OnLoop(second, [&] { second->ControlWantsLocalDevices(nid, name, seen); });
  EXPECT_FALSE(seen.isMember(devid));
  OnLoop(first, [&] { first->ControlWantsLocalDevices(nid, name, seen); });
  EXPECT_TRUE(seen.isMember(devid));

  EXPECT_FALSE(second->RegisterConnection(devid, bob.nid, "12"));
  EXPECT_TRUE(LogCapture::Get().Contains("Device '" + devid + "' is wanted by node #" + bob.nid +
                                         " but it's already owned by node #" + alice.nid));
  // Only the owner clears it.
  EXPECT_FALSE(second->UnregisterConnection(devid, bob.nid, "11"));
  EXPECT_TRUE(LogCapture::Get().Contains("Device '" + devid + "' is owned by node #" + alice.nid + " but node #" +
                                         bob.nid + " was trying to clear ownership"));
  EXPECT_TRUE(first->UnregisterConnection(devid, alice.nid, "11"));
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid).empty());

  ASSERT_TRUE(second->RegisterConnection(devid, bob.nid, "12"));
  OnLoop(first, [&] { first->ControlWantsLocalDevices(nid, name, seen); });
  EXPECT_FALSE(seen.isMember(devid));
  EXPECT_TRUE(second->UnregisterConnection(devid, bob.nid, "12"));
  EXPECT_FALSE(second->UnregisterConnection(devid, bob.nid, "12"));
  EXPECT_TRUE(LogCapture::Get().Contains("Device '" + devid + "' is not owned by any Node (but node #" + bob.nid +
                                         " was trying to clear ownership)"));
}

// Claims under the multi-connection lists: each case registers its
// connections in order against one device whose first connection decides.
struct ClaimCase {
  const char* name;
  const char* lists;
  std::vector<std::pair<std::string, bool>> claims;  // connection id, granted
  const char* logged;                                 // a warning the refusal writes, or ""
  int decision;                                       // the multi-connect value while claims remain
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class SessionClaimsTest : public SessionDevicesTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(SessionClaimsTest, ClaimsFollowTheFirstDecision) {
  const ClaimCase& test = GetParam();
  Computer alice = AddComputer("alice@example.test");
  auto device = MakeDevice(9, "Dongle", "Acme");
  const std::string devid = device->GetDevId();
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  session->UpdateDevices(List({device}));
  OnLoop(session, [&] { session->SetMulticonnBwlist(ParseJson(test.lists)); });

  std::set<std::string> granted;
  for (const auto& [cid, expected] : test.claims) {
    EXPECT_EQ(session->RegisterConnection(devid, alice.nid, cid), expected) << cid;
    if (expected) granted.insert(cid);
    // A refused first claim leaves no owner behind.
    EXPECT_EQ(DeviceOwners::Get().GetOwner(devid), granted.empty() ? "" : alice.nid) << cid;
  }
  EXPECT_EQ(session->GetOwnershipRecord(devid), granted);
  if (*test.logged != '\0') {
    EXPECT_FALSE(LogCapture::Get().Find(test.logged).empty());
  }
  if (!granted.empty()) {
    EXPECT_EQ(session->DeviceConnectionFindsMulticonnRule(device), test.decision);
  }

  size_t left = granted.size();
  for (const std::string& cid : granted) {
    EXPECT_EQ(session->UnregisterConnection(devid, alice.nid, cid), --left == 0) << cid;
  }
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid).empty());
  EXPECT_TRUE(session->GetOwnershipRecord(devid).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SessionClaimsTest,
    ::testing::Values(
        ClaimCase{"NoRule", "{}", {{"21", true}, {"22", false}, {"local", false}}, "", 0},
        ClaimCase{"LocalOnSingleConnectionDevice",
                  "{}",
                  {{"local", false}, {"21", true}},
                  "Can't make local connect to device",
                  0},
        ClaimCase{"DenyRule",
                  R"({"deny": [{"vid": 4660}]})",
                  {{"21", false}, {"local", false}},
                  "is blocked by black list rule.",
                  0},
        ClaimCase{"AllowRuleFunc1",
                  R"({"allow": [{"vid": 4660, "pid": 9, "func": 1}]})",
                  {{"21", true}, {"22", true}, {"local", true}, {"21", false}},
                  "already has connection '21'",
                  1},
        ClaimCase{"AllowRuleWithoutFunc", R"({"allow": [{"vid": 4660}]})", {{"local", true}, {"21", true}}, "", 1},
        ClaimCase{"AllowRuleFunc2",
                  R"({"allow": [{"vid": 4660, "func": 2}]})",
                  {{"21", true}, {"22", false}},
                  "",
                  2},
        ClaimCase{"AllowRuleFunc2Local",
                  R"({"allow": [{"vid": 4660, "func": 2}]})",
                  {{"local", false}},
                  "only single-connect allowed",
                  0},
        ClaimCase{"DenyOfAnotherProduct", R"({"deny": [{"vid": 4660, "pid": 8}]})", {{"21", true}}, "", 0}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

// The decision of the first connection holds while connections remain, even
// when the lists change; the next first connection decides anew.
TEST_F(SessionDevicesTest, DecisionOutlivesListChangesUntilTheLastRelease) {
  Computer alice = AddComputer("alice@example.test");
  auto device = MakeDevice(9, "Dongle", "Acme");
  const std::string devid = device->GetDevId();
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  session->UpdateDevices(List({device}));
  OnLoop(session, [&] { session->SetMulticonnBwlist(ParseJson(R"({"allow": [{"vid": 4660, "func": 1}]})")); });
  ASSERT_TRUE(session->RegisterConnection(devid, alice.nid, "31"));
  EXPECT_TRUE(session->IsMulticonnAllowed(device));

  SessionImpl::VectorDevIds changed;
  OnLoop(session, [&] { changed = session->SetMulticonnBwlist(ParseJson(R"({"deny": [{"vid": 4660}]})")); });
  EXPECT_EQ(changed, SessionImpl::VectorDevIds{devid});
  EXPECT_EQ(session->DeviceConnectionFindsMulticonnRule(device), 1);
  EXPECT_TRUE(session->RegisterConnection(devid, alice.nid, "32"));
  EXPECT_FALSE(session->UnregisterConnection(devid, alice.nid, "31"));
  EXPECT_TRUE(session->UnregisterConnection(devid, alice.nid, "32"));

  EXPECT_EQ(session->DeviceConnectionFindsMulticonnRule(device), 0);
  EXPECT_FALSE(session->IsMulticonnAllowed(device));
  EXPECT_FALSE(session->RegisterConnection(devid, alice.nid, "33"));
  EXPECT_TRUE(DeviceOwners::Get().GetOwner(devid).empty());
}

// Lists and classes: a value that is not an object changes nothing; a new
// list returns the devices whose class changed; the lists are reported as set.
TEST_F(SessionDevicesTest, NewListsReturnTheDevicesWhoseClassChanged) {
  Computer alice = AddComputer("alice@example.test");
  auto dongle = MakeDevice(1, "Dongle", "Acme");
  auto other = MakeDevice(2, "Other", "Acme");
  auto foreign = MakeDevice(3, "Foreign", "Else", 0x2222);
  auto session = LoggedIn(alice);
  ASSERT_TRUE(session);
  session->UpdateDevices(List({dongle, other, foreign}));

  auto apply = [&](const std::string& text) {
    SessionImpl::VectorDevIds changed;
    OnLoop(session, [&] { changed = session->SetMulticonnBwlist(ParseJson(text)); });
    return changed;
  };
  auto lists = [&] {
    Json::Value value;
    OnLoop(session, [&] { session->ControlWantsMulticonnBwlist(value); });
    return Text(value);
  };
  EXPECT_EQ(apply(R"({"allow": [{"vid": 4660, "pid": 1, "func": 1}]})"),
            SessionImpl::VectorDevIds{dongle->GetDevId()});
  EXPECT_EQ(session->ClassifyMulticonnDevice(dongle), 3);
  EXPECT_EQ(session->ClassifyMulticonnDevice(other), 2);
  const std::string before = lists();
  EXPECT_TRUE(apply("[1, 2]").empty());
  EXPECT_TRUE(apply("\"allow\"").empty());
  EXPECT_EQ(lists(), before);

  // Same class under another rule: not reported.
  EXPECT_TRUE(apply(R"({"allow": [{"vid": 4660, "pid": 1, "rev": 256, "func": 1}]})").empty());
  const SessionImpl::VectorDevIds changed = apply(R"({"deny": [{"vid": 4660}], "allow": [{"vid": 8738, "func": 3}]})");
  EXPECT_EQ(std::set<std::string>(changed.begin(), changed.end()),
            (std::set<std::string>{dongle->GetDevId(), other->GetDevId()}));
  EXPECT_EQ(session->ClassifyMulticonnDevice(dongle), 1);
  EXPECT_EQ(session->ClassifyMulticonnDevice(foreign), 2);
  EXPECT_EQ(session->ClassifyMulticonnDevice(nullptr), 0);
}

// A session that goes while its node still holds a device (its connection
// never reported an end) leaves the device free for the other sessions.
TEST_F(SessionDevicesTest, ADestroyedSessionLeavesNoClaim) {
  Computer alice = AddComputer("alice@example.test");
  Computer bob = AddComputer("bob@example.test");
  auto device = MakeDevice(7, "Shared key", "Acme");
  const std::string devid = device->GetDevId();
  auto first = LoggedIn(alice);
  auto second = LoggedIn(bob);
  ASSERT_TRUE(first && second);
  first->UpdateDevices(List({device}));
  second->UpdateDevices(List({device}));
  ASSERT_TRUE(first->RegisterConnection(devid, alice.nid, "41"));

  first->Terminate();
  const size_t destructed = LogCapture::Get().Find("' destructed.").size();
  sessions_.erase(sessions_.begin());
  first.reset();
  ASSERT_TRUE(LogCapture::Get().WaitFor("' destructed.", destructed + 1, kWait));
  EXPECT_TRUE(LogCapture::Get().Contains("Ownership of device '" + devid + "' released with its session"));
  EXPECT_TRUE(second->RegisterConnection(devid, bob.nid, "42"));
  EXPECT_TRUE(second->UnregisterConnection(devid, bob.nid, "42"));
}

}  // namespace
}  // namespace nexalis::Testing
