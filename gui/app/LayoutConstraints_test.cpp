/*
 * Checks the constraint builders field by field, then solves small layouts whose frames can be
 * worked out by hand. The cases cover one child against the container, two children that depend on
 * each other, and constraints the solver has to skip. Expected frames are written as x, y, width,
 * height.
 */
#include "gui/app/LayoutConstraints.h"

#include <gtest/gtest.h>

namespace nexalis::gui {
namespace {

using A = LayoutAttribute;
using C = LayoutConstraint;

TEST(LayoutConstraintsTest, ShortcutsAreEqualitiesWithMultiplierOne) {
  const C full = C::constrain(A::leading, 1, A::trailing, 2, 8);
  EXPECT_EQ(full.firstItem, 1);
  EXPECT_EQ(full.firstAttribute, A::leading);
  EXPECT_EQ(full.secondItem, 2);
  EXPECT_EQ(full.secondAttribute, A::trailing);
  EXPECT_EQ(full.multiplier, 1.0);
  EXPECT_EQ(full.constant, 8);
  // Without a constant the four-argument form has to fill in 0.
  EXPECT_EQ(C::constrain(A::top, 1, A::top, 0).constant, 0);
  const C fixed = C::constrain(A::height, 1, 30);
  EXPECT_EQ(fixed.secondItem, std::nullopt);
  EXPECT_EQ(static_cast<int>(fixed.secondAttribute), 0);
  EXPECT_EQ(fixed.constant, 30);
  EXPECT_EQ(static_cast<int>(A::width), 7);
  EXPECT_EQ(static_cast<int>(A::centerY), 10);
}

TEST(LayoutConstraintsTest, FramesFromConstraints) {
  struct Case {
    const char* name;
    std::vector<C> constraints;
    LayoutFrame frame;
  };
  // Container 300 x 200; the child's natural size is 50 x 20.
  const Case cases[] = {
      {"pinned to the top with height 30",
       {C::constrain(A::leading, 1, A::leading, 0), C::constrain(A::trailing, 1, A::trailing, 0),
        C::constrain(A::top, 1, A::top, 0), C::constrain(A::height, 1, 30)},
       {0, 0, 300, 30}},
      {"insets",
       {C::constrain(A::left, 1, A::left, 0, 10), C::constrain(A::right, 1, A::right, 0, -10),
        C::constrain(A::top, 1, A::top, 0, 5), C::constrain(A::bottom, 1, A::bottom, 0, -5)},
       {10, 5, 280, 190}},
      {"centred at its natural size",
       {C::constrain(A::centerX, 1, A::centerX, 0), C::constrain(A::centerY, 1, A::centerY, 0)},
       {125, 90, 50, 20}},
      {"trailing edge only", {C::constrain(A::trailing, 1, A::trailing, 0, -8)}, {242, 0, 50, 20}},
      {"width equal to the container's", {C::constrain(A::width, 1, A::width, 0)}, {0, 0, 300, 20}},
      {"nothing", {}, {0, 0, 50, 20}},
      {"first value wins", {C::constrain(A::left, 1, 7), C::constrain(A::left, 1, 9)}, {7, 0, 50, 20}},
  };
  // Insets: the right edge is 300 - 10 = 290, so the width is 290 - 10 = 280, and the height is
  // 195 - 5 = 190. Centred: 150 - 50 / 2 = 125 and 100 - 20 / 2 = 90. Trailing edge only: 300 - 8
  // - 50 = 242.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LayoutFrame> frames = solveLayout({300, 200}, {{50, 20}}, c.constraints);
    ASSERT_EQ(frames.size(), 1u);
    // Exact comparison of doubles holds here because these whole numbers and their halves have no
    // rounding error.
    EXPECT_EQ(frames[0], c.frame);
  }
}

TEST(LayoutConstraintsTest, SiblingsFollowEachOther) {
  // A bar of height 30 at the top; the body fills the rest below it.
  const std::vector<C> constraints = {
      C::constrain(A::top, 2, A::bottom, 1),           C::constrain(A::bottom, 2, A::bottom, 0),
      C::constrain(A::leading, 2, A::leading, 0),      C::constrain(A::trailing, 2, A::trailing, 0),
      C::constrain(A::top, 1, A::top, 0),              C::constrain(A::height, 1, 30),
      C::constrain(A::width, 1, A::width, 0),
  };
  // The body's top refers to the bar's bottom before that is known, so one pass is not enough: the
  // first gives the bar top 0 and height 30, hence bottom 30, and the second gives the body top 30
  // and height 200 - 30 = 170. The bar has a width but no horizontal position, so its x falls back
  // to 0.
  const std::vector<LayoutFrame> frames = solveLayout({300, 200}, {{10, 10}, {10, 10}}, constraints);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (LayoutFrame{0, 0, 300, 30}));
  EXPECT_EQ(frames[1], (LayoutFrame{0, 30, 300, 170}));
}

TEST(LayoutConstraintsTest, BadItemsAndAttributesAreIgnored) {
  const std::vector<C> constraints = {
      C::constrain(A::left, 5, 10),                      // no such item
      C::constrain(A::left, 1, A::left, -3),             // no such item
      C::constrain(A::notAnAttribute, 1, 10),            // no attribute
      C::constrain(A::width, 0, 10),                     // the container's frame is given
      C::constrain(A::left, 1, A::notAnAttribute, 0, 4),
  };
  // With each constraint skipped, the child is left with its natural size at the origin, as if the
  // list were empty.
  const std::vector<LayoutFrame> frames = solveLayout({100, 100}, {{40, 40}}, constraints);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (LayoutFrame{0, 0, 40, 40}));
}

}  // namespace
}  // namespace nexalis::gui
