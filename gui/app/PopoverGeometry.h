// Where the popover goes and what it draws, as plain numbers the window code
// turns into its own types. All coordinates here have their origin at the top
// left and y growing downwards (screen and view coordinates alike), as the
// windowing layer uses them; the arrow points up from the body's top edge.
#pragma once

#include "gui/app/PopoverConfiguration.h"

namespace nexalis::gui {

struct PopoverPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PopoverPoint& other) const { return x == other.x && y == other.y; }
};

struct PopoverRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double right() const { return x + width; }
  double bottom() const { return y + height; }
  bool operator==(const PopoverRect& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

// The popover's frame on the screen and the arrow tip's distance from its left
// edge.
struct PopoverPlacement {
  PopoverRect frame;
  double arrowXLocation = 0;
};

// Places a window of the given size under the status button: its left edge at
// the button's left edge (plus the border inset), but at least
// rightEdgeMargin inside the screen's right edge; its top edge the margin
// below the lower of the screen's top and the button's bottom (less half the
// border inset). The arrow points at the button's middle. A zero button rect
// stands for a status item whose place is unknown.
PopoverPlacement placePopover(const PopoverRect& screen, const PopoverRect& statusButton, double windowWidth,
                              double windowHeight, const PopoverLook& look);

// The window size for a content size: taller by the arrow's height.
PopoverRect frameRectForContentRect(const PopoverRect& content, const PopoverLook& look);

// Where the hosted content view sits inside the background: the content edge
// insets plus the border inset on every side, plus the arrow's height on top.
EdgeInsets contentViewInsets(const PopoverLook& look);

// The drawn shape in the background view's coordinates: the body, a rounded
// rectangle, and the arrow on its top edge, two cubic curves from the base's
// left end over the tip to the base's right end, then a line back.
struct PopoverShape {
  PopoverRect body;
  double cornerRadius = 0;
  PopoverPoint arrowStart;   // left end of the base, on the body's top edge
  PopoverPoint leftControl1;
  PopoverPoint leftControl2;
  PopoverPoint tip;
  PopoverPoint rightControl1;
  PopoverPoint rightControl2;
  PopoverPoint arrowEnd;  // right end of the base
  bool stroked = false;   // an outline of lineWidth is drawn before the fill
  double lineWidth = 0;
};

PopoverShape popoverShape(const PopoverRect& bounds, double arrowXLocation, const PopoverLook& look);

}  // namespace nexalis::gui
