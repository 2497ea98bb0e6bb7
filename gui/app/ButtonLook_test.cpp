/*
 * Checks how the three button kinds look: fill and title colours for a table of states, the
 * border, bezel, cursor and corner radius of each kind, and when a hover image is shown. Colours
 * are compared as 0xRRGGBB numbers through rgb(), so the colour space takes no part.
 */
#include "gui/app/ButtonLook.h"

#include <gtest/gtest.h>

namespace nexalis::gui {
namespace {

TEST(ButtonLookTest, ColoursByKindAndState) {
  struct Case {
    ButtonKind kind;
    bool highlighted, enabled, hovered;
    std::uint32_t fill, title;
  };
  const Case cases[] = {
      {ButtonKind::plain, false, true, false, 0x000000, 0xFFFFFF},
      {ButtonKind::plain, true, false, true, 0x000000, 0xFFFFFF},
      {ButtonKind::blue, false, true, false, 0x007AFF, 0xFFFFFF},
      {ButtonKind::blue, true, true, false, 0x0068DA, 0xFFFFFF},
      // Disabled keeps the blue fill and greys the title.
      {ButtonKind::blue, false, false, false, 0x007AFF, 0x808080},
      {ButtonKind::blue, true, false, false, 0x0068DA, 0x808080},
      {ButtonKind::blue, false, true, true, 0x007AFF, 0xFFFFFF},
      {ButtonKind::gray, false, true, false, 0xF9F9F9, 0x000000},
      {ButtonKind::gray, true, true, false, 0xE8E8E8, 0x000000},
      {ButtonKind::gray, false, false, true, 0xF9F9F9, 0x000000},
  };
  for (const Case& c : cases) {
    // Packs the case into one number: the kind's value times 100, plus 4 for highlighted, 2 for
    // enabled and 1 for hovered. A trace ending in 6 is thus highlighted and enabled, not hovered.
    SCOPED_TRACE(static_cast<int>(c.kind) * 100 + c.highlighted * 4 + c.enabled * 2 + c.hovered);
    const ButtonState state{c.highlighted, c.enabled, c.hovered};
    EXPECT_EQ(buttonFillColor(c.kind, state).rgb(), c.fill);
    EXPECT_EQ(buttonTitleColor(c.kind, state).rgb(), c.title);
  }
}

TEST(ButtonLookTest, BorderBezelAndCursorByKind) {
  const ButtonLook plain = buttonLook(ButtonKind::plain);
  EXPECT_FALSE(plain.border.has_value());
  EXPECT_FALSE(plain.bezelOff);
  EXPECT_FALSE(plain.pointingHandCursor);
  const ButtonLook blue = buttonLook(ButtonKind::blue);
  EXPECT_FALSE(blue.border.has_value());
  EXPECT_TRUE(blue.bezelOff);
  EXPECT_TRUE(blue.pointingHandCursor);
  const ButtonLook gray = buttonLook(ButtonKind::gray);
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(gray.border.has_value());
  EXPECT_EQ(gray.border->rgb(), 0xC0C0C0u);
  EXPECT_FALSE(gray.bezelOff);
  EXPECT_TRUE(gray.pointingHandCursor);
  for (ButtonKind kind : {ButtonKind::plain, ButtonKind::blue, ButtonKind::gray}) {
    EXPECT_EQ(buttonLook(kind).cornerRadius, 5.0);
  }
}

TEST(ButtonLookTest, HoverImageOnlyWhileHoveredAndEnabled) {
  // The braces are highlighted, enabled, hovered. Highlighting makes no difference in the first
  // two lines; each of the last three takes away one needed condition.
  EXPECT_TRUE(showsHoverImage(true, {false, true, true}));
  EXPECT_TRUE(showsHoverImage(true, {true, true, true}));
  EXPECT_FALSE(showsHoverImage(false, {false, true, true}));
  EXPECT_FALSE(showsHoverImage(true, {false, false, true}));
  EXPECT_FALSE(showsHoverImage(true, {false, true, false}));
}

}  // namespace
}  // namespace nexalis::gui
