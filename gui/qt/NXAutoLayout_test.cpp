/*
 * Checks the constraint layout on real widgets that are not shown. The tests add constraints
 * through the shortcuts, call setGeometry directly instead of waiting for the event loop, and
 * compare the children's geometry with worked numbers. They also cover the cases where a call has
 * to leave things as they are: a container with another layout, and null widgets.
 */
#include "gui/qt/NXAutoLayout.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

namespace nexalis::gui::qt {
namespace {

using A = LayoutAttribute;

TEST(NXAutoLayoutTest, ShortcutsPlaceChildrenInTheirContainer) {
  QWidget container;
  auto* bar = new QWidget(&container);
  auto* body = new QWidget(&container);
  constrainEqualToSuperviews(bar, A::leading, A::leading);
  constrainEqualToSuperviews(bar, A::trailing, A::trailing);
  constrainEqualToSuperviews(bar, A::top, A::top);
  constrainEqualTo(bar, A::height, 30);
  constrainEqualToSuperviews(body, A::leading, A::leading, 10);
  constrainEqualToSuperviews(body, A::trailing, A::trailing, -10);
  constrainEqualToSuperviews(body, A::bottom, A::bottom);
  NXAutoLayout* layout = NXAutoLayout::of(&container);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(container.layout(), layout);
  layout->addConstraint(NXLayoutConstraint::constrain(A::top, body, A::bottom, bar));
  // Both children are named in several constraints but are taken in once each.
  EXPECT_EQ(layout->count(), 2);
  // Three for bar, three for body and the one between them; the height of 30 is a fixed size and
  // not a constraint.
  EXPECT_EQ(layout->constraints().size(), 7u);
  EXPECT_EQ(bar->maximumHeight(), 30);

  container.resize(300, 200);
  layout->setGeometry(QRect(0, 0, 300, 200));
  EXPECT_EQ(bar->geometry(), QRect(0, 0, 300, 30));
  // The left edge is 10 and the right edge 300 - 10 = 290, so the width is 280; from bar's bottom
  // at 30 to 200 leaves 170.
  EXPECT_EQ(body->geometry(), QRect(10, 30, 280, 170));

  // The same constraints are solved afresh for another size: 400 - 20 = 380 wide and 100 - 30 = 70
  // high.
  layout->setGeometry(QRect(0, 0, 400, 100));
  EXPECT_EQ(bar->geometry(), QRect(0, 0, 400, 30));
  EXPECT_EQ(body->geometry(), QRect(10, 30, 380, 70));
}

TEST(NXAutoLayoutTest, ConstantPlacesAndFixedSizes) {
  QWidget container;
  auto* label = new QLabel("x", &container);
  constrainEqualTo(label, A::left, 12);
  constrainEqualTo(label, A::top, 7);
  constrainEqualTo(label, A::width, 40);
  EXPECT_EQ(label->minimumWidth(), 40);
  EXPECT_EQ(label->maximumWidth(), 40);
  ASSERT_NE(NXAutoLayout::of(&container), nullptr);
  NXAutoLayout::of(&container)->setGeometry(QRect(0, 0, 100, 100));
  EXPECT_EQ(label->geometry().topLeft(), QPoint(12, 7));
  EXPECT_EQ(label->geometry().width(), 40);
}

TEST(NXAutoLayoutTest, ContainersLaidOutOtherwiseAreLeftAlone) {
  QWidget container;
  auto* boxes = new QVBoxLayout(&container);
  auto* child = new QWidget;
  boxes->addWidget(child);
  EXPECT_EQ(NXAutoLayout::of(&container), nullptr);
  // The constraint is dropped, and the box layout stays in place.
  constrainEqualToSuperviews(child, A::top, A::top, 5);
  EXPECT_EQ(container.layout(), boxes);
  // A size still applies to the view itself.
  constrainEqualTo(child, A::height, 25);
  EXPECT_EQ(child->maximumHeight(), 25);
  EXPECT_EQ(NXAutoLayout::of(nullptr), nullptr);
  constrainEqualTo(nullptr, A::height, 25);
  constrainEqualToSuperviews(nullptr, A::top, A::top);
}

}  // namespace
}  // namespace nexalis::gui::qt
