/*
 * Takes user rows from a JSON report to the screen and back: the fixture feeds a report into the
 * model, makeDeviceCell turns the device's rebuilt child rows into cells, and the tests read the
 * widgets or the commands recorded by the fake library. Rows are picked by their position among
 * the children with the same cell id, so the order of the data in sharedDevice() decides what
 * indexes 0 to 3 mean. Tests of menu actions run the harness queue before they look at the fake.
 */
#include "gui/qt/UserCells.h"

#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>

#include "gui/model/Device.h"
#include "gui/qt/NamedImageView.h"
#include "gui/qt/testing/DeviceCellsTesting.h"

namespace nexalis::gui::qt {
namespace {

using Testing::DeviceCellsTest;

class UserCellsTest : public DeviceCellsTest {
 public:
  // This computer's shared device: invitations pending (a), accepted and
  // connected (b), declined (c); the account's computer N connected too.
  std::shared_ptr<Device> sharedDevice() {
    // Connection c2 below names its client only by the id N; this report supplies the name behind
    // "You from laptop". It comes first because local() rebuilds the rows before it returns.
    harness.report(R"({"id_comp": "N", "comp_name": "laptop", "status": "online", "devices": []})");
    // Connection c1 has the address of invitation 2, so the two share row 1. No invitation has the
    // address of c2, which gets a row of its own after the three invitations, at index 3.
    return local(R"("status": "onl", "invites": [
        {"id_invite": "1", "email": "a@example.com", "status": "created"},
        {"id_invite": "2", "email": "b@example.com", "status": "accepted"},
        {"id_invite": "3", "email": "c@example.com", "status": "deleted"}],
      "connect_info": [
        {"id_connection": "c1", "id_comp_client": "X", "email_client": "b@example.com", "status": "done"},
        {"id_connection": "c2", "id_comp_client": "N", "email_client": "me@example.com", "status": "done"}])");
  }

  // The caller owns the cell. A row whose cell is of another class makes the cast give null, which
  // is recorded as a failure without ending the test.
  std::unique_ptr<UserCell> cell(const std::shared_ptr<DeviceChild>& row) {
    std::unique_ptr<UserCell> made(dynamic_cast<UserCell*>(makeDeviceCell(row, DeviceCellContext{})));
    EXPECT_TRUE(made);
    return made;
  }

  // Matches the argument at any position in any recorded call of the function, so a hit does not
  // tell which parameter it was or how many calls were made.
  static bool Sent(const gui::Testing::FakeNxApi& fake, const std::string& function, const std::string& argument) {
    for (const auto& call : fake.callsOf(function)) {
      if (std::find(call.arguments.begin(), call.arguments.end(), argument) != call.arguments.end()) return true;
    }
    return false;
  }
};

TEST_F(UserCellsTest, UserRowsShowTheirAvatarNameStatusAndMenuButton) {
  auto d = sharedDevice();
  ASSERT_TRUE(d);
  for (size_t i = 0; i < 4; ++i) {
    auto user = row<DeviceUser>(*d, "UserCell", i);
    ASSERT_TRUE(user);
    SCOPED_TRACE(user->user);
    auto shown = cell(user);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->deviceUser(), user);
    EXPECT_EQ(shown->height(), 50);
    EXPECT_EQ(shown->user()->text().toStdString(), user->user);
    EXPECT_EQ(shown->avatar()->imageName().toStdString(), user->avatar.value_or(""));
    // isHidden() reads the label's own state; isVisible() would be false for every label here,
    // because the cell itself is never shown.
    EXPECT_EQ(shown->status()->isHidden(), !user->status.has_value());
    EXPECT_EQ(shown->status()->text().toStdString(), user->status.value_or(""));
    EXPECT_EQ(shown->menuButton()->isHidden(), !user->hasMenu);
  }
  // What the rows are, as the cells show them.
  EXPECT_EQ(cell(row(*d, "UserCell", 0))->status()->text(), Text("user.status:pending"));
  EXPECT_EQ(cell(row(*d, "UserCell", 0))->avatar()->imageName(), "userIcon");
  // Only the end is compared, which leaves room for other text in front of the connected state.
  EXPECT_TRUE(cell(row(*d, "UserCell", 1))->status()->text().endsWith(Text("user.status:connected")));
  EXPECT_EQ(cell(row(*d, "UserCell", 1))->avatar()->imageName(), "userOnlineIcon");
  EXPECT_EQ(cell(row(*d, "UserCell", 2))->status()->text(), Text("user.status:rejected"));
  EXPECT_EQ(cell(row(*d, "UserCell", 2))->avatar()->imageName(), "user_grey_icon");
  EXPECT_EQ(cell(row(*d, "UserCell", 3))->user()->text(), "You from laptop");
  EXPECT_FALSE(cell(row(*d, "UserCell", 3))->menuButton()->isHidden());

  // The owner of another account's device: no status line, no menu.
  auto theirs =
      owned(R"("status": "onl", "invites": [{"id_invite": "9", "email": "me@example.com", "status": "accepted"}])");
  ASSERT_TRUE(theirs);
  auto owner = cell(row(*theirs, "UserCell"));
  EXPECT_EQ(owner->user()->text(), "o@example.com (owner)");
  EXPECT_TRUE(owner->status()->isHidden());
  EXPECT_TRUE(owner->menuButton()->isHidden());

  // A device of the account's other computer: its name, the default avatar.
  auto other = cell(row(*account(R"("status": "onl")"), "UserCell"));
  EXPECT_EQ(other->user()->text(), "laptop");
  EXPECT_EQ(other->avatar()->imageName(), "userIcon");
  EXPECT_TRUE(other->status()->isHidden());
  EXPECT_TRUE(other->menuButton()->isHidden());
}

TEST_F(UserCellsTest, MenuItemsAreEnabledByTheRow) {
  auto d = sharedDevice();
  ASSERT_TRUE(d);
  struct Case {
    size_t row;
    bool disconnect, resend, remove;
  };
  // Disconnect needs a live connection, remove an invitation, and resend a declined one. The
  // connected invitee has both a connection and an invitation, so two entries are enabled; the
  // account's computer has no invitation to remove.
  const Case cases[] = {
      {0, false, false, true},  // pending invitation
      {1, true, false, true},   // connected invitee
      {2, false, true, true},   // declined invitation
      {3, true, false, false},  // the account's computer
  };
  for (const Case& c : cases) {
    auto user = row<DeviceUser>(*d, "UserCell", c.row);
    ASSERT_TRUE(user);
    SCOPED_TRACE(user->user);
    auto shown = cell(user);
    EXPECT_EQ(shown->validateMenuItem(UserMenuAction::disconnect), c.disconnect);
    EXPECT_EQ(shown->validateMenuItem(UserMenuAction::resendInvite), c.resend);
    EXPECT_EQ(shown->validateMenuItem(UserMenuAction::removeFromList), c.remove);
    EXPECT_FALSE(shown->validateMenuItem(UserMenuAction::other));
    // Popping the menu up enables its items the same way.
    shown->showMenu();
    // These checks run with the menu still up, so showMenu() has to return without waiting for a
    // choice.
    EXPECT_EQ(shown->menuAction(UserMenuAction::disconnect)->isEnabled(), c.disconnect);
    EXPECT_EQ(shown->menuAction(UserMenuAction::resendInvite)->isEnabled(), c.resend);
    EXPECT_EQ(shown->menuAction(UserMenuAction::removeFromList)->isEnabled(), c.remove);
    shown->popupMenu()->hide();
  }
  // The menu's titles come from the menu table.
  auto shown = cell(row(*d, "UserCell"));
  QStringList titles;
  for (QAction* action : shown->popupMenu()->actions()) titles << action->text();
  // Comparing the whole list also fixes the number and order of the entries. The titles are
  // English because the fixture prefers "en".
  EXPECT_EQ(titles, (QStringList{"Disconnect", "Resend Invitation", "Remove from List"}));

  // A cell without a user row enables nothing.
  UserCell empty;
  // InviteCount is a child row but not a user row, so deviceUser() has nothing to return.
  empty.setObjectValue(std::make_shared<InviteCount>(1));
  EXPECT_FALSE(empty.deviceUser());
  EXPECT_FALSE(empty.validateMenuItem(UserMenuAction::removeFromList));
  EXPECT_TRUE(empty.menuButton()->isHidden());
}

TEST_F(UserCellsTest, MenuActionsReachTheLibrary) {
  auto d = sharedDevice();
  ASSERT_TRUE(d);
  auto pending = cell(row(*d, "UserCell", 0));
  auto connected = cell(row(*d, "UserCell", 1));
  auto declined = cell(row(*d, "UserCell", 2));
  auto computer = cell(row(*d, "UserCell", 3));

  connected->menuAction(UserMenuAction::disconnect)->trigger();
  harness.queue.runPending();
  EXPECT_TRUE(Sent(harness.fake, "NX_DisconnectByConnIdLangAsync", "c1"));
  // Both connections are live, so the absence of c2 shows that only the row's own connection is
  // ended.
  EXPECT_FALSE(Sent(harness.fake, "NX_DisconnectByConnIdLangAsync", "c2"));

  computer->menuAction(UserMenuAction::disconnect)->trigger();
  harness.queue.runPending();
  EXPECT_TRUE(Sent(harness.fake, "NX_DisconnectByConnIdLangAsync", "c2"));

  declined->menuAction(UserMenuAction::resendInvite)->trigger();
  harness.queue.runPending();
  // Resending goes by the email address, while the removal below names the invitation by its id.
  EXPECT_TRUE(Sent(harness.fake, "NX_MakeInviteLangAsync", "c@example.com"));

  pending->menuAction(UserMenuAction::removeFromList)->trigger();
  harness.queue.runPending();
  EXPECT_TRUE(Sent(harness.fake, "NX_DeleteInviteLangAsync", "1"));

  // Rows without an invitation's address do nothing to resend or remove.
  const size_t before = harness.fake.commandCalls().size();
  // Calling the methods directly tests their own check of the row, apart from whether the menu
  // entries are enabled.
  computer->resendInvite();
  computer->removeFromList();
  harness.queue.runPending();
  EXPECT_EQ(harness.fake.commandCalls().size(), before);
}

TEST_F(UserCellsTest, RowWhoseDeviceIsGoneDoesNothing) {
  auto device = std::make_shared<Device>("x", nullptr);
  Obj::Invite invite;
  // With both an address and an id present, the missing device is the one thing left to stop
  // resending and removing.
  invite.json["email"] = "a@example.com";
  invite.json["id_invite"] = "1";
  auto user = DeviceUser::userLocalInvite(device, invite, {});
  UserCell shown;
  shown.setObjectValue(user);
  // The cell keeps its row, but the row must not keep the device alive; each call below has to
  // cope with finding none.
  device.reset();
  shown.disconnect();
  shown.resendInvite();
  shown.removeFromList();
  harness.queue.runPending();
  EXPECT_TRUE(harness.fake.commandCalls().empty());
}

TEST_F(UserCellsTest, PlaceholderRowInvitesSomeone) {
  // No invitations and no connections are reported, so the device gets the placeholder row in
  // place of user rows.
  auto d = local(R"("status": "onl")");
  ASSERT_TRUE(d);
  // cell() accepts only a UserCell, so the placeholder is made here; the unique_ptr owns it and
  // the cast pointer below just borrows it.
  std::unique_ptr<DeviceChildCell> made(makeDeviceCell(row(*d, "UserPlaceholderCell"), DeviceCellContext{}));
  auto* placeholder = dynamic_cast<UserPlaceholderCell*>(made.get());
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->height(), 85);
  EXPECT_EQ(placeholder->user()->text(), Text("user.placeholder"));
  EXPECT_EQ(placeholder->status()->text(), Text("user.status.placeholder"));
  EXPECT_EQ(placeholder->avatar()->imageName(), "userIcon");
}

}  // namespace
}  // namespace nexalis::gui::qt
