/*
 * Pins down the integer values of the actions, the look of each action's button, its size
 * arithmetic and the two kinds of button row. The look is checked from a table with one entry per
 * action, in which std::nullopt means that the configuration must leave that member absent. The
 * row test also checks ownership, by dropping the device while its rows still exist.
 */
#include "gui/model/DeviceActions.h"

#include <gtest/gtest.h>

#include "gui/model/Device.h"

namespace nexalis::gui {
namespace {

using Image = std::optional<std::optional<std::string>>;

TEST(DeviceActionTest, IntegerValues) {
  for (int value = 0; value <= 7; ++value) {
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(DeviceActionFromInt(value));
    EXPECT_EQ(static_cast<int>(*DeviceActionFromInt(value)), value);
  }
  // -1 and 8 are the nearest values outside the range on either side.
  EXPECT_EQ(DeviceActionFromInt(-1), std::nullopt);
  EXPECT_EQ(DeviceActionFromInt(8), std::nullopt);
  EXPECT_STREQ(DeviceActionName(DeviceAction::connectBusy), "connectBusy");
}

TEST(DeviceActionButtonConfigTest, EachActionsLook) {
  struct Case {
    DeviceAction action;
    bool hidden, enabled;
    std::optional<std::string> title;
    Image image;
    std::optional<uint32_t> text, hovered, pressed;
    std::optional<bool> semibold;
  };
  // An action added to the enum needs an entry here, since the loop below covers only what the
  // table lists.
  const Case cases[] = {
      {DeviceAction::none, true, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {DeviceAction::connect, false, true, "device/action:connect", std::nullopt, 0x007AFF, 0xE4E4E4, 0xC4C4C4, true},
      {DeviceAction::connectBusy, false, false, "device/action:connect", std::nullopt, 0x007AFF, 0xE4E4E4, 0xC4C4C4,
       true},
      {DeviceAction::disconnect, false, true, "device/action:disconnect", Image(std::string("btn_dev_disconnect")),
       0xBD1A1A, 0xEAD8D8, 0xE6CBCB, false},
      {DeviceAction::share, false, true, "device/action:share", Image(std::string("btn_dev_share")), 0x007AFF, 0xCDE3F8,
       0xBDDCFA, true},
      {DeviceAction::unshare, false, true, "device/action:unshare", Image(std::string("btn_dev_unshare")), 0xBD1A1A,
       0xEAD8D8, 0xE6CBCB, false},
      {DeviceAction::remove, false, true, "device/action:remove", Image(std::optional<std::string>()), 0xBD1A1A,
       0xEAD8D8, 0xE6CBCB, false},
      {DeviceAction::decline, false, true, "device/action:decline", std::nullopt, 0xBD1A1A, 0xE4E4E4, 0xC4C4C4, false},
  };
  for (const Case& c : cases) {
    // Adds the action's name to a failure message, as all entries share the same expectations.
    SCOPED_TRACE(DeviceActionName(c.action));
    DeviceActionButtonConfig config = DeviceActionButtonConfig::forAction(c.action);
    EXPECT_EQ(config.hidden, c.hidden);
    EXPECT_EQ(config.enabled, c.enabled);
    // The normal background is the same for every action, so it has no column in the table.
    EXPECT_EQ(config.normalBgColor, 0xF1F1F1u);
    EXPECT_EQ(config.titleKey, c.title);
    // Compares both optional layers: an absent image (connect) and a present but empty one
    // (remove) are unequal.
    EXPECT_EQ(config.image, c.image);
    EXPECT_EQ(config.textColor, c.text);
    EXPECT_EQ(config.hoveredBgColor, c.hovered);
    EXPECT_EQ(config.pressedBgColor, c.pressed);
    EXPECT_EQ(config.useSemiboldFont, c.semibold);
  }
}

TEST(DeviceActionButtonConfigTest, IntrinsicSize) {
  // 40 + (16 + 11 + 8) + 8 = 83.
  ButtonSize withImage = DeviceActionButtonIntrinsicSize(40, 16);
  EXPECT_DOUBLE_EQ(withImage.width, 83);
  EXPECT_DOUBLE_EQ(withImage.height, 30);
  // 40 + 8 + 8 = 56.
  ButtonSize titleOnly = DeviceActionButtonIntrinsicSize(40, std::nullopt);
  EXPECT_DOUBLE_EQ(titleOnly.width, 56);
  EXPECT_DOUBLE_EQ(titleOnly.height, 30);
}

TEST(DeviceActionsRowTest, KindsDifferOnlyInTheirCell) {
  auto device = std::make_shared<Device>("d", nullptr);
  BigButtons big(device, DeviceAction::connect, DeviceAction::decline);
  SmallButtons small(device, DeviceAction::share, DeviceAction::remove);
  EXPECT_EQ(big.id(), "BigButtonsCell");
  EXPECT_EQ(small.id(), "SmallButtonsCell");
  // Both kinds inherit 48 from DeviceActions, which overrides the default of 30.
  EXPECT_EQ(big.height(), 48);
  EXPECT_EQ(small.height(), 48);
  EXPECT_EQ(small.button, DeviceAction::share);
  EXPECT_EQ(small.secondButton, DeviceAction::remove);
  // The row does not keep the device alive (the device holds its rows).
  device.reset();
  // The reset released the only shared pointer made here, so locking the row's weak pointer gives
  // null.
  EXPECT_FALSE(big.device());
}

}  // namespace
}  // namespace nexalis::gui
