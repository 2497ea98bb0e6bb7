/*
 * Checks the popover's numbers from configuration to drawn outline: the values a look takes over,
 * the window's place, its size and insets, and the arrow's points. Each test builds a PopoverLook
 * from one of three configurations, the default one, the application's own without arrow or border
 * width, and a local one without a border colour, and passes it to the function under test. The
 * expected numbers are compared exactly, not within a tolerance.
 */
#include "gui/app/PopoverGeometry.h"

#include <gtest/gtest.h>

namespace nexalis::gui {
namespace {

// Keeps the default border width of 2 but drops the colour, which separates the effect of the
// colour from that of the width.
class NoBorderConfiguration : public DefaultConfiguration {
 public:
  std::optional<PopoverColor> borderColor() const override { return std::nullopt; }
  // Four different values, so two swapped sides would show in the result.
  EdgeInsets contentEdgeInsets() const override { return {1, 2, 3, 4}; }
};

TEST(PopoverConfigurationTest, DefaultValues) {
  PopoverLook look = PopoverLook::of(DefaultConfiguration());
  EXPECT_EQ(look.popoverToStatusItemMargin, 2);
  EXPECT_EQ(look.backgroundColor, PopoverColor::windowBackgroundColor());
  ASSERT_TRUE(look.borderColor.has_value());
  EXPECT_EQ(*look.borderColor, PopoverColor::fromInt(0xFFFFFF));
  EXPECT_EQ(look.borderWidth, 2);
  EXPECT_EQ(look.arrowHeight, 12);
  EXPECT_EQ(look.arrowWidth, 62);
  EXPECT_EQ(look.cornerRadius, 5);
  EXPECT_EQ(look.contentEdgeInsets, EdgeInsets{});
  EXPECT_EQ(look.rightEdgeMargin, 12);
  EXPECT_EQ(look.borderInset(), 2);
}

// The values not overridden must still come from the default, as the arrow width of 62 does
// although the arrow height is 0.
TEST(PopoverConfigurationTest, SubclassOverridesSingleValues) {
  PopoverLook look = PopoverLook::of(AppPopoverConfig());
  EXPECT_EQ(look.popoverToStatusItemMargin, 0);
  EXPECT_EQ(look.arrowHeight, 0);
  EXPECT_EQ(look.rightEdgeMargin, 5);
  EXPECT_EQ(look.borderWidth, 0);
  EXPECT_EQ(look.cornerRadius, 10);
  EXPECT_EQ(look.arrowWidth, 62);  // kept
  EXPECT_TRUE(look.borderColor.has_value());
}

// The rows are filled by position, so a new field has to be added in the same place in each of
// them.
struct PlacementCase {
  const char* name;
  PopoverRect screen;
  PopoverRect button;
  double width;
  double height;
  bool appLook;  // AppPopoverConfig, else DefaultConfiguration
  PopoverRect frame;
  double arrowX;
};

// In the offset row the right limit is 1920 + 1280 - 300 - 5 = 2895, left of the button at 3000,
// and the arrow lands at 3000 + 15 - 2895 = 120. In the last row the zero button gives x = 0 + 2,
// and the arrow at 0 + 0 - 2 = -2, just left of the window.
TEST(PopoverPlacementTest, Table) {
  const PlacementCase cases[] = {
      // Default look: x = button x + border 2; top = button bottom 24, + margin 2 - border/2 1.
      {"under the item", {0, 0, 1920, 1080}, {1000, 0, 24, 24}, 300, 400, false, {1002, 25, 300, 400}, 10},
      // The right edge stays rightEdgeMargin inside the screen; the arrow moves right.
      {"narrow screen", {0, 0, 1280, 800}, {1200, 0, 24, 24}, 300, 400, false, {968, 25, 300, 400}, 244},
      {"narrow screen, app look", {0, 0, 1280, 800}, {1200, 0, 24, 24}, 300, 400, true, {975, 24, 300, 400}, 237},
      {"app look", {0, 0, 1920, 1080}, {100, 0, 22, 22}, 320, 480, true, {100, 22, 320, 480}, 11},
      // A second screen to the right: its own origin counts.
      {"offset screen", {1920, 0, 1280, 1024}, {3000, 0, 30, 28}, 300, 200, true, {2895, 28, 300, 200}, 120},
      // A button above the screen's top (or unknown, zero) hangs from the screen's top.
      {"button above screen", {0, 30, 1000, 700}, {50, 0, 20, 20}, 100, 100, true, {50, 30, 100, 100}, 10},
      {"unknown button", {0, 0, 1000, 700}, {0, 0, 0, 0}, 100, 100, false, {2, 1, 100, 100}, -2},
  };
  for (const PlacementCase& c : cases) {
    // Names the row in a failure message, as the checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    PopoverLook look = c.appLook ? PopoverLook::of(AppPopoverConfig()) : PopoverLook::of(DefaultConfiguration());
    PopoverPlacement placed = placePopover(c.screen, c.button, c.width, c.height, look);
    EXPECT_EQ(placed.frame, c.frame);
    EXPECT_EQ(placed.arrowXLocation, c.arrowX);
    // Holds for rows that are not held back as well: 1002 + 300 = 1302 is far below 1920 - 12 =
    // 1908.
    EXPECT_LE(placed.frame.right(), c.screen.right() - look.rightEdgeMargin);
  }
}

// Without a colour the inset is 0 in spite of the width: x stays at the button's 1000, y is 24 + 2
// - 0 = 26, and the arrow is at half the button's width, 12.
TEST(PopoverPlacementTest, BorderWithoutColourIsNoInset) {
  PopoverLook look = PopoverLook::of(NoBorderConfiguration());
  PopoverPlacement placed = placePopover({0, 0, 1920, 1080}, {1000, 0, 24, 24}, 300, 400, look);
  EXPECT_EQ(placed.frame, (PopoverRect{1000, 26, 300, 400}));
  EXPECT_EQ(placed.arrowXLocation, 12);
}

// Only the height changes. The origin is passed through, and a look without an arrow returns the
// rectangle unchanged.
TEST(PopoverFrameTest, FrameIsTallerByTheArrow) {
  EXPECT_EQ(frameRectForContentRect({10, 20, 300, 400}, PopoverLook::of(DefaultConfiguration())),
            (PopoverRect{10, 20, 300, 412}));
  EXPECT_EQ(frameRectForContentRect({10, 20, 300, 400}, PopoverLook::of(AppPopoverConfig())),
            (PopoverRect{10, 20, 300, 400}));
}

TEST(PopoverFrameTest, ContentInsets) {
  // Default: border 2 on every side, the arrow's 12 on top.
  EXPECT_EQ(contentViewInsets(PopoverLook::of(DefaultConfiguration())), (EdgeInsets{14, 2, 2, 2}));
  // No border colour: only the content insets and the arrow.
  EXPECT_EQ(contentViewInsets(PopoverLook::of(NoBorderConfiguration())), (EdgeInsets{13, 2, 3, 4}));
  // No arrow, no border: nothing.
  EXPECT_EQ(contentViewInsets(PopoverLook::of(AppPopoverConfig())), (EdgeInsets{0, 0, 0, 0}));
}

TEST(PopoverShapeTest, DefaultArrowPoints) {
  // Bounds 300 x 412: the body is inset by 2 under the arrow's 12-point strip.
  PopoverShape shape = popoverShape({0, 0, 300, 412}, 90, PopoverLook::of(DefaultConfiguration()));
  EXPECT_EQ(shape.body, (PopoverRect{2, 14, 296, 396}));
  EXPECT_EQ(shape.cornerRadius, 5);
  const double top = 14;
  const double tip = 2;
  EXPECT_EQ(shape.arrowStart, (PopoverPoint{90 - 31, top}));
  // Written as the same division the code does, because a rounded value such as 79.67 would not
  // compare equal.
  EXPECT_EQ(shape.leftControl1, (PopoverPoint{90 - 62.0 / 6, top}));
  EXPECT_EQ(shape.leftControl2, (PopoverPoint{90 - 62.0 / 9, tip}));
  EXPECT_EQ(shape.tip, (PopoverPoint{90, tip}));
  EXPECT_EQ(shape.rightControl1, (PopoverPoint{90 + 62.0 / 9, tip}));
  EXPECT_EQ(shape.rightControl2, (PopoverPoint{90 + 62.0 / 6, top}));
  EXPECT_EQ(shape.arrowEnd, (PopoverPoint{90 + 31, top}));
  EXPECT_EQ(shape.arrowEnd.x - shape.arrowStart.x, 62);
  EXPECT_EQ(shape.arrowStart.y - shape.tip.y, 12);
  EXPECT_TRUE(shape.stroked);
  EXPECT_EQ(shape.lineWidth, 2);
}

// With arrow height 0 the tip falls on the body's top edge. The base keeps its width of 62, from
// 40 - 31 = 9 to 40 + 31 = 71, but all the points are at y 0, so the arrow has no area.
TEST(PopoverShapeTest, NoArrowCollapsesOntoTheBody) {
  PopoverShape shape = popoverShape({0, 0, 320, 480}, 40, PopoverLook::of(AppPopoverConfig()));
  EXPECT_EQ(shape.body, (PopoverRect{0, 0, 320, 480}));
  EXPECT_EQ(shape.tip, (PopoverPoint{40, 0}));
  EXPECT_EQ(shape.arrowStart.y, 0);
  EXPECT_EQ(shape.arrowEnd.y, 0);
  EXPECT_EQ(shape.cornerRadius, 10);
}

TEST(PopoverShapeTest, NoBorderColourNoStrokeNoInset) {
  PopoverShape shape = popoverShape({0, 0, 300, 412}, 150, PopoverLook::of(NoBorderConfiguration()));
  EXPECT_FALSE(shape.stroked);
  // Only the arrow's strip is taken off: 412 - 12 = 400 high, at full width.
  EXPECT_EQ(shape.body, (PopoverRect{0, 12, 300, 400}));
  EXPECT_EQ(shape.tip, (PopoverPoint{150, 0}));
}

}  // namespace
}  // namespace nexalis::gui
