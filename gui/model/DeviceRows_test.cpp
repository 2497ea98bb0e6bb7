// A device's child rows and the two actions it offers, from computer
// reports: this computer "L", the account's computers "N" and "M", a
// computer "H" of another account (owner o@example.com); the signed-in
// address is me@example.com.
#include <gtest/gtest.h>

#include "gui/model/Connection.h"
#include "gui/model/DeviceActions.h"
#include "gui/model/DeviceUser.h"
#include "gui/testing/DeviceRowsText.h"
#include "gui/testing/ModelTesting.h"

namespace nexalis::gui {
namespace {

using Testing::ModelHarness;
using Testing::RowTexts;
using Rows = std::vector<std::string>;

class DeviceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.replayText(R"([{"event": "misc_info", "email": "me@example.com"}])");
    harness.report(R"({"id_comp": "L", "comp_name": "desk", "status": "online", "local": true, "devices": []})");
  }

  // Reports one computer with a single device "d" and returns that device from the model. Both
  // member strings are spliced into the JSON as they are: compMembers needs a trailing comma
  // unless it is empty, while deviceMembers must not end with one. Calling it again for the same
  // computer acts as an update, which InviteFieldSurvivesRebuilds relies on.
  std::shared_ptr<Device> device(const std::string& nodeId, const std::string& compMembers,
                                 const std::string& deviceMembers) {
    harness.report(R"({"id_comp": ")" + nodeId + R"(", "status": "online", )" + compMembers +
                   R"( "devices": [{"id_device": "d", "kind": "usbdevice", "usb_info": {"class": 255}, )" +
                   deviceMembers + "}]}");
    return harness.device(nodeId, "d");
  }
  std::shared_ptr<Device> local(const std::string& members) { return device("L", R"("local": true,)", members); }
  std::shared_ptr<Device> owned(const std::string& members) {
    return device("H", R"("email": "o@example.com", "comp_name": "their pc",)", members);
  }

  ModelHarness harness;
};

TEST_F(DeviceRowsTest, DeviceThatIsNotSharedHasNoRows) {
  for (const char* status : {"off", "lok", "del", "gone"}) {
    SCOPED_TRACE(status);
    auto d = owned(std::string(R"("status": ")") + status + R"(")");
    ASSERT_TRUE(d);
    // Rebuilds explicitly, so the empty list is the result of rebuildChildren itself and not just
    // of a list that was never filled.
    d->rebuildChildren();
    EXPECT_TRUE(d->children.get().empty());
  }
}

// The placeholder appears in both states, but the invite field only while the device is online. A
// listed device offers share and remove instead of unshare.
TEST_F(DeviceRowsTest, LocalDeviceWithNobodyGetsThePlaceholder) {
  EXPECT_EQ(RowTexts(*local(R"("status": "onl")")),
            (Rows{"placeholder", "invite-field", "SmallButtonsCell:unshare,none"}));
  EXPECT_EQ(RowTexts(*local(R"("status": "lst")")), (Rows{"placeholder", "SmallButtonsCell:share,remove"}));
}

// Two of the three other computers must stay out: "M" is offline and "H" belongs to another
// account. Only "laptop" gets a row, without a status because no connection names "N".
TEST_F(DeviceRowsTest, LocalDeviceListsInviteesThenTheAccountsOnlineComputers) {
  harness.report(R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": []})");
  harness.report(R"({"id_comp": "M", "comp_name": "old", "status": "offline", "devices": []})");
  harness.report(R"({"id_comp": "H", "comp_name": "their pc", "status": "online", "email": "o@example.com",
                     "devices": []})");
  // The address a@ has two connections, c1 and c2, and so reads as multi-connected. The address b@
  // has c3, but its deleted invitation takes precedence and the row is grey. The count is 2, for
  // the invitations, although three user rows follow. Expected status texts are the localization
  // keys themselves.
  auto d = local(R"("status": "onl", "invites": [
      {"id_invite": "1", "email": "a@example.com", "status": "accepted"},
      {"id_invite": "2", "email": "b@example.com", "status": "deleted"}],
      "connect_info": [{"id_connection": "c1", "id_comp_client": "X", "email_client": "a@example.com", "status": "done"},
                       {"id_connection": "c2", "id_comp_client": "Y", "email_client": "a@example.com", "status": "done"},
                       {"id_connection": "c3", "id_comp_client": "Z", "email_client": "b@example.com", "status": "done"}])");
  EXPECT_EQ(RowTexts(*d),
            (Rows{"count:2", "user:a@example.com|userOnlineIcon|user.status:multi-connected|menu",
                  "user:b@example.com|user_grey_icon|user.status:rejected|menu", "user:You from laptop|userIcon|-|menu",
                  "invite-field", "SmallButtonsCell:unshare,none"}));
}

TEST_F(DeviceRowsTest, InviteFieldSurvivesRebuilds) {
  auto d = local(R"("status": "onl")");
  ASSERT_TRUE(d->invite);
  auto field = d->invite;
  field->email.set("half typed");
  // A second report for the same device changes its name, which must not replace the field or the
  // device object the field points to.
  d = local(R"("status": "onl", "name": "renamed")");
  d->rebuildChildren();
  // Stops the test before the index below could run past the end. With nobody invited the
  // placeholder is row 0 and the field row 1.
  ASSERT_GE(d->children.get().size(), 2u);
  EXPECT_EQ(d->children.get()[1], field);
  EXPECT_EQ(field->email.get(), "half typed");
  EXPECT_EQ(field->device.lock(), d);
}

// Without invitations only the action row is left, since owner rows are made one per invitation.
// With two, the owner is listed twice: online for the accepted one, as c1 carries the signed-in
// address, and grey for the deleted one. Client "L" is this computer, hence disconnect.
TEST_F(DeviceRowsTest, OtherAccountsDeviceListsTheOwnerPerInvitation) {
  EXPECT_EQ(RowTexts(*owned(R"("status": "onl")")), (Rows{"BigButtonsCell:none,none"}));
  auto d = owned(R"("status": "onl", "invites": [
      {"id_invite": "1", "email": "me@example.com", "status": "accepted"},
      {"id_invite": "2", "email": "x@example.com", "status": "deleted"}],
      "connect_info": {"id_connection": "c1", "id_comp_client": "L", "email_client": "me@example.com"})");
  EXPECT_EQ(RowTexts(*d),
            (Rows{"user:o@example.com (owner)|userOnlineIcon|-|nomenu",
                  "user:o@example.com (owner)|user_grey_icon|-|nomenu", "SmallButtonsCell:disconnect,none"}));
}

// The test's own pointer keeps the device alive after its computer is deleted, while the device
// holds its node only weakly. The row then falls back to an empty name and the action to connect.
TEST_F(DeviceRowsTest, DeviceOfAGoneComputerShowsAnEmptyName) {
  auto d = device("N", R"("comp_name": "laptop",)", R"("status": "onl")");
  harness.report(R"({"id_comp": "N", "status": "deleted"})");
  // Held only here now: its node object is gone.
  ASSERT_FALSE(d->node.lock());
  d->rebuildChildren();
  EXPECT_EQ(RowTexts(*d), (Rows{"user:|userIcon|-|nomenu", "BigButtonsCell:connect,none"}));
}

// Only "lst" and "onl" offer anything on a local device; the other three states fall through to a
// row with both actions set to none.
TEST_F(DeviceRowsTest, ActionsOfThisComputersDevices) {
  const std::pair<const char*, const char*> cases[] = {
      {"lst", "SmallButtonsCell:share,remove"}, {"onl", "SmallButtonsCell:unshare,none"},
      {"lok", "BigButtonsCell:none,none"},      {"off", "BigButtonsCell:none,none"},
      {"del", "BigButtonsCell:none,none"},
  };
  for (const auto& [status, actions] : cases) {
    SCOPED_TRACE(status);
    auto d = local(std::string(R"("status": ")") + status + R"(")");
    ASSERT_TRUE(d);
    auto row = d->updateActions();
    EXPECT_EQ(Testing::RowText(*row), actions);
    EXPECT_EQ(row->device(), d);
    EXPECT_EQ(row->height(), 48);
  }
}

// Covers the branches of updateActions for devices that aren't local. "Q" stands for some computer
// that is not this one, so a connection with it makes the device busy without offering disconnect.
TEST_F(DeviceRowsTest, ActionsOfOtherComputersDevices) {
  struct Case {
    const char* what;
    bool ownedByOther;
    const char* members;
    const char* actions;
  };
  const Case cases[] = {
      {"free", false, R"("status": "onl")", "BigButtonsCell:connect,none"},
      {"used elsewhere, single", false,
       R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "Q"})",
       "BigButtonsCell:connectBusy,none"},
      {"used elsewhere, multi", false,
       R"("status": "onl", "multiconnect": true, "connect_info": {"id_connection": "c1", "id_comp_client": "Q"})",
       "BigButtonsCell:connect,none"},
      {"used here", false, R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "L"})",
       "SmallButtonsCell:disconnect,none"},
      {"used here, other account", true,
       R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "L"})",
       "SmallButtonsCell:disconnect,none"},
      {"invited, accepted", true,
       R"("status": "onl", "invites": [{"id_invite": "1", "email": "me@example.com", "status": "accepted"}])",
       "BigButtonsCell:connect,decline"},
      {"invited, created, busy", true,
       R"("status": "onl", "invites": [{"id_invite": "1", "email": "me@example.com", "status": "created"}],
          "connect_info": {"id_connection": "c1", "id_comp_client": "Q"})",
       "BigButtonsCell:connectBusy,decline"},
      {"invitation deleted", true,
       R"("status": "onl", "invites": [{"id_invite": "1", "email": "me@example.com", "status": "deleted"},
                                       {"id_invite": "2", "email": "me@example.com", "status": "created"}])",
       "BigButtonsCell:none,none"},
      {"invitation for someone else", true,
       R"("status": "onl", "invites": [{"id_invite": "1", "email": "ME@example.com", "status": "created"}])",
       "BigButtonsCell:none,none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Devices of this account live on "N", which is reported without an e-mail; the others live on
    // "H".
    auto d = c.ownedByOther ? owned(c.members) : device("N", "", c.members);
    ASSERT_TRUE(d);
    EXPECT_EQ(Testing::RowText(*d->updateActions()), c.actions);
  }
}

TEST_F(DeviceRowsTest, FiltersSkipUnknownConnectionsAndEmptyIds) {
  auto d = device("N", "", R"("status": "onl", "connect_info": [
      {"id_connection": "c1", "id_comp_client": "L", "email_client": "me@example.com"},
      {"id_connection": "c2", "id_comp_client": "Q", "email_client": "q@example.com"}])");
  // Removes c1 from the model while the device still lists its id, which is the situation
  // filterConnections has to skip over. c2 stays, so the address filter still finds one
  // connection.
  harness.model().connections.erase("c1");
  EXPECT_TRUE(d->filterConnections(Device::takesPart("L")).empty());
  EXPECT_TRUE(d->filterConnections(Device::takesPart("")).empty());
  auto byQ = d->filterConnections(Device::byAddress("q@example.com"));
  ASSERT_EQ(byQ.size(), 1u);
  EXPECT_EQ(byQ.front()->connId(), "c2");
}

// After logging out there is no local node and the local id is "". The connection's client is ""
// as well, so without the empty-id check in takesPart the device would offer disconnect. Its id
// still counts as use, which gives connectBusy.
TEST_F(DeviceRowsTest, WithoutALocalNodeNothingTakesPart) {
  auto d = device("N", "", R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": ""})");
  harness.model().logOut(std::nullopt);
  EXPECT_EQ(Testing::RowText(*d->updateActions()), "BigButtonsCell:connectBusy,none");
}

}  // namespace
}  // namespace nexalis::gui
