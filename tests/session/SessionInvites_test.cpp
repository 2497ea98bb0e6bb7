// Invitations between two accounts, with real sessions on both sides: the
// sharing computer files a stored invitation at the test master, the master
// pushes it to both accounts, and the invited computer accepts it by itself.
//
//   alice's computer (shares the device) --TLS 127.0.0.1--> test master
//   bob's computer (invited)             --TLS 127.0.0.1--> test master
#include "tests/support/Json.h"
#include "tests/support/SessionTestbed.h"
#include "tests/support/UsbTransportDoubles.h"

namespace nexalis::Testing {
namespace {

using testbed::Direction;
using testbed::Record;
using USB::testing::PaperDevice;

constexpr const char* kAlice = "alice@example.test";
constexpr const char* kBob = "bob@example.test";
constexpr const char* kDev = "USB/VID_0781&PID_5567&REV_0100&SN_4C530001";

class SessionInvitesTest : public SessionTestbed {
 protected:
  void SetUp() override {
    SessionTestbed::SetUp();
    alice_ = AddComputer(kAlice);
    bob_ = AddComputer(kBob);
  }

  // Waits for an "inf_acc" to the node (from record `from` on) whose
  // invitation entry `invid` of alice's account has the status st.
  bool WaitInvitePush(const std::string& nid, const std::string& invid, const std::string& st, size_t from = 0) {
    return master_->WaitFor(
        [&](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == Direction::kOut && r.nodeId == nid &&
                 r.cmd == "inf_acc" && r.message["x_accs"]["accs"][alice_.uid]["invites"][invid]["st"] == st;
        },
        kWait, from);
  }

  // Returns once the session answered a "ping" sent now: it has handled
  // everything the master sent before.
  void Sync(const std::string& nid) {
    const std::string tag = "sync-" + std::to_string(++syncs_);
    ASSERT_TRUE(master_->Send(nid, ParseJson(R"({"cmd": "ping", "tag": ")" + tag + R"("})")));
    ASSERT_TRUE(master_->WaitFor(
        [&](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == Direction::kIn && r.tag == tag;
        },
        kWait));
  }

  // Bob's view of a node, as control clients are shown it (on bob's loop).
  static Json::Value NodeView(const std::shared_ptr<SessionImpl>& session, const std::string& nid) {
    Json::Value node;
    EXPECT_TRUE(session->GetWorkLoop()->PerformSync([&] { session->ControlWantsNodeInfo(nid, node); }));
    return node;
  }

  // Waits for an "inf_acc" to the node (from record `from` on) that names
  // device devid of alice's computer with the status st.
  bool WaitDevicePush(const std::string& nid, const std::string& devid, const std::string& st, size_t from = 0) {
    return master_->WaitFor(
        [&](const Record& r) {
          return r.kind == Record::Kind::kFrame && r.direction == Direction::kOut && r.nodeId == nid &&
                 r.cmd == "inf_acc" &&
                 r.message["x_accs"]["accs"][alice_.uid]["nodes"][alice_.nid]["devs"][devid]["st"] == st;
        },
        kWait, from);
  }

  Computer alice_;
  Computer bob_;
  int syncs_ = 0;
};

std::shared_ptr<PaperDevice> MakeKey(uint16_t productId, const char* product) {
  auto device = PaperDevice::Create(productId);
  device->vendorId = 0x1234;
  device->productName = product;
  device->vendorName = "Acme";
  return device;
}

// An invitation the sharing computer stored while the master was out of
// reach is filed at activation: the master files it for bob's account,
// pushes it to both computers, and the sharing computer keeps the master's
// invite id under bob's e-mail (the push named bob's account). At its next
// login the account data holds it, so it is not sent again.
TEST_F(SessionInvitesTest, StoredInvitationIsFiledAndSeenOnBothSides) {
  alice_.user->SetInvite(kDev, kBob, ParseJson(R"({"st": "created", "invid": "7001"})"));
  alice_.user->Save();
  auto bob = StartSession(bob_);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(WaitActivated(kBob));
  auto alice = StartSession(alice_);
  ASSERT_TRUE(alice);

  Record reply;
  ASSERT_TRUE(master_->WaitFor(
      [&](const Record& r) {
        return r.kind == Record::Kind::kFrame && r.direction == Direction::kOut && r.nodeId == alice_.nid &&
               r.cmd == "invite_add" && !r.err.empty();
      },
      kWait, 0, &reply));
  ASSERT_EQ(reply.err, "OK");
  const std::string invid = reply.message["invid"].asString();
  std::optional<testbed::Invite> filed = directory_.GetInvite(invid);
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->nid, alice_.nid);
  EXPECT_EQ(filed->devid, kDev);
  EXPECT_EQ(filed->touid, bob_.uid);
  EXPECT_TRUE(WaitInvitePush(alice_.nid, invid, "created"));
  EXPECT_TRUE(WaitInvitePush(bob_.nid, invid, "created"));

  Sync(alice_.nid);
  const Settings::Invites stored = alice_.user->GetInvites();
  ASSERT_EQ(stored.count(kDev), 1u);
  ASSERT_EQ(stored.at(kDev).count(kBob), 1u);
  EXPECT_EQ(stored.at(kDev).at(kBob)["invid"], invid);
  EXPECT_EQ(stored.at(kDev).at(kBob)["touid"], bob_.uid);

  ASSERT_TRUE(master_->DropLink(alice_.nid));
  ASSERT_TRUE(master_->WaitForLogin(alice_.nid, kWait, 2));
  ASSERT_TRUE(WaitActivated(kAlice, 2));
  Sync(alice_.nid);
  EXPECT_EQ(master_->Messages(alice_.nid, "invite_add").size(), 1u);
}

// An invitation deleted while the sharing computer was away stays deleted:
// the account data of its next login reports it so, and the computer does
// not file it again.
TEST_F(SessionInvitesTest, DeletionWhileAwayIsNotUndoneAtTheNextLogin) {
  alice_.user->SetInvite(kDev, kBob, ParseJson(R"({"st": "created", "invid": "7001"})"));
  alice_.user->Save();
  auto alice = StartSession(alice_);
  ASSERT_TRUE(alice);
  Record reply;
  ASSERT_TRUE(master_->WaitFor(
      [&](const Record& r) {
        return r.kind == Record::Kind::kFrame && r.direction == Direction::kOut && r.nodeId == alice_.nid &&
               r.cmd == "invite_add" && r.err == "OK";
      },
      kWait, 0, &reply));
  const std::string invid = reply.message["invid"].asString();
  ASSERT_TRUE(WaitInvitePush(alice_.nid, invid, "created"));
  Sync(alice_.nid);

  // Away: the links it tries are refused while bob's side deletes the
  // invitation.
  master_->SetRefuseTls(true);
  ASSERT_TRUE(master_->DropLink(alice_.nid));
  ASSERT_TRUE(master_->WaitForLinkDown(alice_.nid, kWait));
  ASSERT_TRUE(directory_.SetInviteStatus(invid, "deleted"));
  master_->SetRefuseTls(false);

  ASSERT_TRUE(master_->WaitForLogin(alice_.nid, kWait, 2));
  ASSERT_TRUE(WaitActivated(kAlice, 2));
  Sync(alice_.nid);
  EXPECT_EQ(master_->Messages(alice_.nid, "invite_add").size(), 1u);
  std::vector<std::string> invites;
  for (const testbed::Invite& invite : directory_.Invites()) invites.push_back(invite.invid + " " + invite.st);
  EXPECT_EQ(invites, std::vector<std::string>{invid + " deleted"});
  EXPECT_EQ(alice_.user->GetDeletedInvites(kDev).count(kBob), 1u);
}

// A pending invitation from another account's computer is accepted by the
// invited computer without being asked; the master then reports it
// "accepted" to both accounts.
TEST_F(SessionInvitesTest, InvitedComputerAcceptsByItself) {
  auto alice = StartSession(alice_);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(WaitActivated(kAlice));
  auto bob = StartSession(bob_);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(WaitActivated(kBob));

  const std::string invid = master_->AddInvite(alice_.nid, kDev, bob_.uid);
  ASSERT_FALSE(invid.empty());
  Json::Value accept;
  ASSERT_TRUE(master_->WaitForMessage(bob_.nid, "invite_accept", kWait, 1, &accept));
  EXPECT_EQ(accept["invid"], invid);
  EXPECT_TRUE(WaitInvitePush(bob_.nid, invid, "accepted"));
  EXPECT_TRUE(WaitInvitePush(alice_.nid, invid, "accepted"));
  EXPECT_EQ(directory_.GetInvite(invid)->st, "accepted");
  // The sharing computer never accepts its own account's invitation.
  Sync(alice_.nid);
  EXPECT_TRUE(master_->Messages(alice_.nid, "invite_accept").empty());
}

// The invited computer shows the sharing computer with only the invited
// device, under the sharing account's e-mail, and keeps it "off" while the
// sharing computer is away; once the invitation is deleted the device
// leaves, and the node, with nothing shared, shows "del".
TEST_F(SessionInvitesTest, InvitedComputerSeesOnlyTheInvitedDevice) {
  auto shared = MakeKey(1, "Key A");
  auto kept = MakeKey(2, "Key B");
  // Both are offered: a locked device is not reported at all.
  alice_.user->SetDeviceLocked(shared->GetDevId(), false, false);
  alice_.user->SetDeviceLocked(kept->GetDevId(), false, false);
  alice_.user->Save();
  auto alice = StartSession(alice_);
  ASSERT_TRUE(alice);
  ASSERT_TRUE(WaitActivated(kAlice));
  auto bob = StartSession(bob_);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(WaitActivated(kBob));
  Devices devices;
  devices[shared->GetDevId()] = shared;
  devices[kept->GetDevId()] = kept;
  alice->UpdateDevices(devices);
  ASSERT_TRUE(WaitDevicePush(alice_.nid, kept->GetDevId(), "onl"));

  const size_t from = master_->RecordCount();
  const std::string invid = master_->AddInvite(alice_.nid, shared->GetDevId(), bob_.uid);
  ASSERT_TRUE(WaitInvitePush(bob_.nid, invid, "accepted", from));
  Sync(bob_.nid);
  Json::Value node = NodeView(bob, alice_.nid);
  EXPECT_EQ(node["st"], "onl");
  EXPECT_EQ(node["email"], kAlice);
  ASSERT_EQ(node["devs"].getMemberNames(), std::vector<std::string>{shared->GetDevId()});
  const Json::Value& device = node["devs"][shared->GetDevId()];
  EXPECT_EQ(device["st"], "onl");
  EXPECT_EQ(device["info"]["name"], "Key A");
  ASSERT_EQ(device["invites"].size(), 1u);
  EXPECT_EQ(device["invites"][0]["invid"], invid);
  EXPECT_EQ(device["invites"][0]["to"], kBob);
  EXPECT_EQ(device["invites"][0]["st"], "accepted");

  // The sharing computer goes away: its device stays, "off".
  size_t mark = master_->RecordCount();
  alice->Terminate();
  alice.reset();
  ASSERT_TRUE(master_->WaitForLinkDown(alice_.nid, kWait));
  ASSERT_TRUE(master_->WaitFor(
      [&](const Record& r) {
        return r.kind == Record::Kind::kFrame && r.direction == Direction::kOut && r.nodeId == bob_.nid &&
               r.cmd == "inf_acc" && r.message["x_accs"]["accs"][alice_.uid]["nodes"][alice_.nid]["st"] == "off";
      },
      kWait, mark));
  Sync(bob_.nid);
  node = NodeView(bob, alice_.nid);
  EXPECT_EQ(node["st"], "off");
  ASSERT_EQ(node["devs"].getMemberNames(), std::vector<std::string>{shared->GetDevId()});
  EXPECT_EQ(node["devs"][shared->GetDevId()]["st"], "off");

  // Deleted: nothing of alice's computer is left to show.
  mark = master_->RecordCount();
  ASSERT_TRUE(master_->DeleteInvite(invid));
  ASSERT_TRUE(WaitInvitePush(bob_.nid, invid, "deleted", mark));
  Sync(bob_.nid);
  node = NodeView(bob, alice_.nid);
  EXPECT_EQ(node["st"], "del");
  EXPECT_TRUE(node["devs"].empty());
}

}  // namespace
}  // namespace nexalis::Testing
