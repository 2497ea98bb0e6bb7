// Equality constraints between the edges, sizes and centres of a container's
// items, and the frames they give. Attributes carry the platform's layout
// attribute numbers; the relation is always equality, the multiplier 1.
//
// Item 0 is the container (its frame is given); items 1.. are its children.
// Constraints are applied in order and in both directions until nothing
// changes; an axis with one value known takes the item's natural size, an
// axis with none starts at the container's edge with the natural size.
#pragma once

#include <optional>
#include <vector>

namespace nexalis::gui {

enum class LayoutAttribute {
  notAnAttribute = 0,
  left = 1,
  right = 2,
  top = 3,
  bottom = 4,
  leading = 5,
  trailing = 6,
  width = 7,
  height = 8,
  centerX = 9,
  centerY = 10,
};

struct LayoutConstraint {
  int firstItem = 0;
  LayoutAttribute firstAttribute = LayoutAttribute::notAnAttribute;
  // None: the first item's attribute equals the constant.
  std::optional<int> secondItem;
  LayoutAttribute secondAttribute = LayoutAttribute::notAnAttribute;
  double multiplier = 1.0;
  double constant = 0;

  // first.attribute = second.attribute2 + constant
  static LayoutConstraint constrain(LayoutAttribute attribute, int first, LayoutAttribute attribute2, int second,
                                    double constant);
  static LayoutConstraint constrain(LayoutAttribute attribute, int first, LayoutAttribute attribute2, int second);
  // item.attribute = constant
  static LayoutConstraint constrain(LayoutAttribute attribute, int item, double constant);
};

struct LayoutFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LayoutFrame&, const LayoutFrame&) = default;
};

struct LayoutSize {
  double width = 0;
  double height = 0;
};

// The frames of the children (index i is item i + 1), in the container's
// coordinates (its frame's origin is 0, 0). Leading is left, trailing right.
std::vector<LayoutFrame> solveLayout(const LayoutSize& container, const std::vector<LayoutSize>& naturalSizes,
                                     const std::vector<LayoutConstraint>& constraints);

}  // namespace nexalis::gui
