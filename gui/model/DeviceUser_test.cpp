/*
 * Checks the user rows directly, without computer reports: connections and invitations are parsed
 * from short JSON texts and handed to the factories. A text table installed for each test supplies
 * known English words, so statuses are compared as a user would read them. The later tests take
 * finished rows and ask which menu items they enable, then try the address check that one of those
 * items depends on.
 */
#include "gui/model/DeviceUser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "gui/base/Localizer.h"
#include "gui/model/Connection.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/testing/ScopedTextTable.h"
#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

using nexalis::Testing::ParseJson;

// English texts for the user rows, installed for a test.
constexpr const char* kUserRowTexts = R"json({
      "user.status:multi-connected": "on {nodes} computers ({nodes})",
      "user.status:rejected": "Rejected",
      "user.status:pending": "Pending",
      "user.status:connected": "Connected",
      "user.placeholder": "Nobody yet",
      "user.status.placeholder": "Invite someone"})json";

// Makes a connection that is not registered in the model, which is enough because the row
// factories use only the pointers they are given.
std::shared_ptr<Connection> Conn(const std::string& id, const std::string& entry) {
  auto connection = std::make_shared<Connection>(id);
  connection->updateFromConnInfo(ParseJson(entry));
  return connection;
}

// Members are built in the order declared and destroyed in reverse, so the model and the texts are
// in place before the node and device exist and outlast them. The fixture also holds the node, as
// a device refers to its node weakly.
class DeviceUserTest : public ::testing::Test {
 protected:
  Obj::Invite invite(const std::string& json) { return Obj::Invite{ParseJson(json)}; }

  ScopedModel scoped;
  Testing::ScopedTextTable texts{kUserRowTexts};
  std::shared_ptr<Node> node = std::make_shared<Node>("N");
  std::shared_ptr<Device> device = std::make_shared<Device>("d", node);
};

// Runs userLocalInvite through each of its outcomes. "direct" and "relayed" differ only in the
// redirector id, which is what puts "[R] " before the status of a single connection.
TEST_F(DeviceUserTest, InviteeRowByInvitationAndConnections) {
  auto direct = Conn("c1", R"({"status": "done"})");
  auto relayed = Conn("c2", R"({"status": "done", "id_redirector": "r"})");
  struct Case {
    const char* what;
    const char* invite;
    std::vector<std::shared_ptr<Connection>> connections;
    DeviceUser::AvatarStatus avatar;
    const char* status;
  };
  // The rejected case passes two connections to show that deletion wins over them. The status
  // "gone" is not a known invitation state and must read as pending, just like a missing one. In
  // the last case the same pointer appears twice and is counted twice, giving 3, as the factory
  // doesn't look for duplicates.
  const Case cases[] = {
      {"rejected, connections not counted",
       R"({"email": "a@x.io", "status": "deleted"})",
       {direct, relayed},
       DeviceUser::AvatarStatus::deleted,
       "Rejected"},
      {"pending",
       R"({"email": "a@x.io", "status": "created"})",
       {},
       DeviceUser::AvatarStatus::defaultStatus,
       "Pending"},
      {"unknown status counts as not deleted",
       R"({"email": "a@x.io", "status": "gone"})",
       {},
       DeviceUser::AvatarStatus::defaultStatus,
       "Pending"},
      {"no status", R"({"email": "a@x.io"})", {}, DeviceUser::AvatarStatus::defaultStatus, "Pending"},
      {"one relayed connection",
       R"({"email": "a@x.io", "status": "accepted"})",
       {relayed},
       DeviceUser::AvatarStatus::online,
       "[R] Connected"},
      {"three connections",
       R"({"email": "a@x.io", "status": "accepted"})",
       {direct, relayed, direct},
       DeviceUser::AvatarStatus::online,
       "on 3 computers (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto row = DeviceUser::userLocalInvite(device, invite(c.invite), c.connections);
    EXPECT_EQ(row->user, "a@x.io");
    EXPECT_EQ(row->avatarStatus, c.avatar);
    // The image name is checked apart from the state because the row stores both.
    EXPECT_EQ(row->avatar, std::optional<std::string>(DeviceUser::rawValue(c.avatar)));
    EXPECT_EQ(row->status, std::optional<std::string>(c.status));
    EXPECT_TRUE(row->hasMenu);
    ASSERT_TRUE(row->invite);
    // The row carries the complete invitation, not just the address it displays.
    EXPECT_EQ(row->invite->json, ParseJson(c.invite));
    EXPECT_EQ(row->device(), device);
    EXPECT_EQ(row->id(), "UserCell");
    EXPECT_EQ(row->height(), 50);
  }
}

// The connection is relayed and marked as UDP, so it has path details to show. The row must still
// read plain "Connected", unlike an invited person's row.
TEST_F(DeviceUserTest, OwnComputerRowNeverShowsThePathPrefix) {
  node->name.set("laptop");
  auto row = DeviceUser::userLocalNode(device, node, Conn("c", R"({"id_redirector": "r", "is_udp": "true"})"));
  EXPECT_EQ(row->user, "You from laptop");
  EXPECT_EQ(row->status, std::optional<std::string>("Connected"));
  EXPECT_EQ(row->avatarStatus, DeviceUser::AvatarStatus::online);
  EXPECT_EQ(row->node, node);
  EXPECT_TRUE(row->hasMenu);

  // Without a connection the status is absent, not an empty text.
  row = DeviceUser::userLocalNode(device, node, nullptr);
  EXPECT_EQ(row->status, std::nullopt);
  EXPECT_EQ(row->avatar, std::optional<std::string>("userIcon"));
}

// Three invitations for the same owner: accepted with a connection is online, deleted with a
// connection is grey, and created without one keeps the default avatar.
TEST_F(DeviceUserTest, OwnerRowHasNoStatusAndNoMenu) {
  auto row = DeviceUser::userRemoteInvite(device, "o@x.io", invite(R"({"email": "me@x.io", "status": "accepted"})"),
                                          {Conn("c", "{}")});
  EXPECT_EQ(row->user, "o@x.io (owner)");
  EXPECT_EQ(row->avatarStatus, DeviceUser::AvatarStatus::online);
  EXPECT_FALSE(row->status);
  EXPECT_FALSE(row->hasMenu);
  row = DeviceUser::userRemoteInvite(device, "o@x.io", invite(R"({"email": "me@x.io", "status": "deleted"})"),
                                     {Conn("c", "{}")});
  EXPECT_EQ(row->avatar, std::optional<std::string>("user_grey_icon"));
  row = DeviceUser::userRemoteInvite(device, "o@x.io", invite(R"({"email": "me@x.io", "status": "created"})"), {});
  EXPECT_EQ(row->avatarStatus, DeviceUser::AvatarStatus::defaultStatus);
}

// These are the values each factory starts from, so a changed default here would also show in rows
// where a factory leaves the field alone, such as the owner's status.
TEST_F(DeviceUserTest, PlainRowAndPlaceholder) {
  DeviceUser plain(device, "laptop");
  EXPECT_EQ(plain.avatar, std::optional<std::string>("userIcon"));
  EXPECT_FALSE(plain.status);
  EXPECT_FALSE(plain.hasMenu);
  EXPECT_FALSE(plain.invite);
  EXPECT_FALSE(plain.node);

  DeviceUserPlaceholder placeholder;
  EXPECT_EQ(placeholder.id(), "UserPlaceholderCell");
  EXPECT_EQ(placeholder.height(), 85);
  EXPECT_EQ(placeholder.user(), "Nobody yet");
  EXPECT_EQ(placeholder.status(), "Invite someone");
}

// The fixture's pointer is dropped while the row is still held; a strong pointer inside the row
// would keep device() from returning null.
TEST_F(DeviceUserTest, RowDoesNotKeepItsDeviceAlive) {
  auto row = DeviceUser::userLocalNode(device, node, nullptr);
  device.reset();
  EXPECT_FALSE(row->device());
}

TEST_F(DeviceUserTest, AvatarStatusRawValues) {
  EXPECT_EQ(DeviceUser::avatarStatusFromRaw("userIcon"), DeviceUser::AvatarStatus::defaultStatus);
  EXPECT_EQ(DeviceUser::avatarStatusFromRaw("userOnlineIcon"), DeviceUser::AvatarStatus::online);
  EXPECT_EQ(DeviceUser::avatarStatusFromRaw("user_grey_icon"), DeviceUser::AvatarStatus::deleted);
  // The enumerator's name is not its raw value: only image names are accepted, and anything else,
  // the empty text included, gives no state.
  EXPECT_EQ(DeviceUser::avatarStatusFromRaw("default"), std::nullopt);
  EXPECT_EQ(DeviceUser::avatarStatusFromRaw(""), std::nullopt);
}

// One row from each factory, plus a second invited person for the rejected state. The shared
// pointers stay in scope for the whole test because the table below keeps raw pointers to their
// rows.
TEST_F(DeviceUserTest, MenuItemsEnabledByRow) {
  auto online =
      DeviceUser::userLocalInvite(device, invite(R"({"email": "a@x.io", "status": "accepted"})"), {Conn("c", "{}")});
  auto rejected = DeviceUser::userLocalInvite(device, invite(R"({"email": "a@x.io", "status": "deleted"})"), {});
  auto ownComputer = DeviceUser::userLocalNode(device, node, Conn("c", "{}"));
  auto owner = DeviceUser::userRemoteInvite(device, "o@x.io", invite(R"({"email": "a@x.io"})"), {});
  struct Case {
    const char* what;
    const DeviceUser* row;
    bool disconnect, resend, remove;
  };
  // Disconnect follows the online avatar, so the owner row without connections doesn't get it.
  // Remove depends on the user text alone and is therefore enabled for both invited people, but
  // not for "You from ..." or "... (owner)".
  const Case cases[] = {
      {"online invitee", online.get(), true, false, true},
      {"rejected invitee", rejected.get(), false, true, true},
      {"own computer", ownComputer.get(), true, false, false},
      {"owner", owner.get(), false, false, false},
      {"no row", nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValidateUserMenuItem(c.row, UserMenuAction::disconnect), c.disconnect);
    EXPECT_EQ(ValidateUserMenuItem(c.row, UserMenuAction::resendInvite), c.resend);
    EXPECT_EQ(ValidateUserMenuItem(c.row, UserMenuAction::removeFromList), c.remove);
    // No row enables this item, whatever its state.
    EXPECT_FALSE(ValidateUserMenuItem(c.row, UserMenuAction::other));
  }
}

TEST(EmailAddressTest, WholeTextMustBeAnAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"a@b.co", true},
      {"first.last+tag@mail.example.org", true},
      {"A_B%C-D@x-y.z.io", true},
      {"a@b.c", true},
      {"", false},
      {"@b.co", false},
      {"a@", false},
      {"a@b", false},
      {"a@b.", false},
      {"a@.co", false},
      {"a@..co", false},
      {"a@b.c0", false},
      {"a b@c.io", false},
      {"a@b@c.io", false},
      {"a@b.co ", false},
      {"ü@b.co", true},
      {"o'brien@b.co", true},
      {"a@b..co", false},
      {"a@b.co\n", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsValidEmailAddress(text), valid);
  }
  // Very long input must be refused as well: first with no domain at all, then with a valid
  // domain, where only the length is wrong.
  EXPECT_FALSE(IsValidEmailAddress(std::string(200000, 'a') + "@"));
  EXPECT_FALSE(IsValidEmailAddress(std::string(200000, 'a') + "@b.co"));  // far over an address's length
}

}  // namespace
}  // namespace nexalis::gui
