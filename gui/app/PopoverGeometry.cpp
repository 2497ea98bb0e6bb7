/*
 * Computes where the popover window goes, how large it is and the points of its outline, from
 * rectangles and a PopoverLook. The look is read from a configuration first and then handed to the
 * functions, which keep no state between calls. The arrowXLocation from placePopover counts from
 * the window's left edge, so it fits popoverShape when the bounds start at x 0.
 */
#include "gui/app/PopoverGeometry.h"

#include <algorithm>

namespace nexalis::gui {

PopoverLook PopoverLook::of(const PopoverConfiguration& configuration) {
  PopoverLook look;
  look.popoverToStatusItemMargin = configuration.popoverToStatusItemMargin();
  look.backgroundColor = configuration.backgroundColor();
  look.borderColor = configuration.borderColor();
  look.borderWidth = configuration.borderWidth();
  look.arrowHeight = configuration.arrowHeight();
  look.arrowWidth = configuration.arrowWidth();
  look.cornerRadius = configuration.cornerRadius();
  look.contentEdgeInsets = configuration.contentEdgeInsets();
  look.rightEdgeMargin = configuration.rightEdgeMargin();
  return look;
}

PopoverPlacement placePopover(const PopoverRect& screen, const PopoverRect& statusButton, double windowWidth,
                              double windowHeight, const PopoverLook& look) {
  const double border = look.borderInset();
  PopoverPlacement placement;
  const double x = std::min(statusButton.x + border, screen.right() - windowWidth - look.rightEdgeMargin);
  // Hangs under the lower of the screen's top and the button's bottom.
  const double top = std::max(screen.y, statusButton.bottom());
  const double y = top + look.popoverToStatusItemMargin - border / 2;
  placement.frame = PopoverRect{x, y, windowWidth, windowHeight};
  // Uses the x already held back at the screen's right edge, so the arrow stays on the button:
  // 1200 + 12 - 968 = 244.
  placement.arrowXLocation = statusButton.x + statusButton.width / 2 - x;
  return placement;
}

PopoverRect frameRectForContentRect(const PopoverRect& content, const PopoverLook& look) {
  PopoverRect frame = content;
  // The border is not added here, so it comes out of the given size: 300 x 400 becomes 300 x 412,
  // whose body is 296 x 396 with a border of 2.
  frame.height += look.arrowHeight;
  return frame;
}

EdgeInsets contentViewInsets(const PopoverLook& look) {
  const double b = look.borderInset();
  const EdgeInsets& insets = look.contentEdgeInsets;
  return EdgeInsets{insets.top + look.arrowHeight + b, insets.left + b, insets.bottom + b, insets.right + b};
}

PopoverShape popoverShape(const PopoverRect& bounds, double arrowXLocation, const PopoverLook& look) {
  PopoverShape shape;
  const double b = look.borderInset();
  // The body is the bounds less the arrow's strip on top, inset by the border.
  shape.body = PopoverRect{bounds.x + b, bounds.y + look.arrowHeight + b, bounds.width - 2 * b,
                           bounds.height - look.arrowHeight - 2 * b};
  shape.cornerRadius = look.cornerRadius;
  const double top = shape.body.y;
  // Counted from the body, not the bounds, which leaves the border inset free above the tip.
  const double tip = top - look.arrowHeight;
  const double a = arrowXLocation;
  const double w = look.arrowWidth;
  // On both sides the control point next to the base lies at the base's height and the one next to
  // the tip at the tip's height, so the curves run level at both ends and meet without a corner.
  shape.arrowStart = {a - w / 2, top};
  shape.leftControl1 = {a - w / 6, top};
  shape.leftControl2 = {a - w / 9, tip};
  shape.tip = {a, tip};
  shape.rightControl1 = {a + w / 9, tip};
  shape.rightControl2 = {a + w / 6, top};
  shape.arrowEnd = {a + w / 2, top};
  // Follows the colour alone: a colour with width 0 still counts as stroked.
  shape.stroked = look.borderColor.has_value();
  shape.lineWidth = look.borderWidth;
  return shape;
}

}  // namespace nexalis::gui
