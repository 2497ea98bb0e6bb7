// The look and placement values of the status item's popover: the gap under
// the status item, the colours, the border, the arrow's size, the corner
// radius, the content's insets and the least distance from the screen's right
// edge. The application supplies its own values by overriding single ones of
// DefaultConfiguration; the window and its placement take a copy (PopoverLook)
// when they are made.
#pragma once

#include <cstdint>
#include <optional>

namespace nexalis::gui {

// A colour of the popover: 0xRRGGBB, or the platform's window background.
struct PopoverColor {
  bool windowBackground = false;
  uint32_t rgb = 0;

  static PopoverColor windowBackgroundColor() { return PopoverColor{true, 0}; }
  static PopoverColor fromInt(uint32_t value) { return PopoverColor{false, value & 0xFFFFFFu}; }
  bool operator==(const PopoverColor& other) const {
    return windowBackground == other.windowBackground && (windowBackground || rgb == other.rgb);
  }
};

// Space around a view, in points.
struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  bool operator==(const EdgeInsets& other) const {
    return top == other.top && left == other.left && bottom == other.bottom && right == other.right;
  }
};

class PopoverConfiguration {
 public:
  virtual ~PopoverConfiguration() = default;

  // Gap between the status item and the popover, in points.
  virtual double popoverToStatusItemMargin() const = 0;
  // Fill of the shape.
  virtual PopoverColor backgroundColor() const = 0;
  // Colour of the outline; none means no outline and no inset.
  virtual std::optional<PopoverColor> borderColor() const = 0;
  // Outline width and inset of the shape, in points.
  virtual double borderWidth() const = 0;
  // Height of the arrow above the body, in points.
  virtual double arrowHeight() const = 0;
  // Width of the arrow's base, in points.
  virtual double arrowWidth() const = 0;
  // Corner radius of the body and of the content view, in points.
  virtual double cornerRadius() const = 0;
  // Extra space between the body and the content view.
  virtual EdgeInsets contentEdgeInsets() const = 0;
  // Least distance of the popover from the screen's right edge, in points.
  virtual double rightEdgeMargin() const = 0;
};

class DefaultConfiguration : public PopoverConfiguration {
 public:
  double popoverToStatusItemMargin() const override { return 2; }
  PopoverColor backgroundColor() const override { return PopoverColor::windowBackgroundColor(); }
  std::optional<PopoverColor> borderColor() const override { return PopoverColor::fromInt(0xFFFFFF); }
  double borderWidth() const override { return 2; }
  double arrowHeight() const override { return 12; }
  double arrowWidth() const override { return 62; }
  double cornerRadius() const override { return 5; }
  EdgeInsets contentEdgeInsets() const override { return {}; }
  double rightEdgeMargin() const override { return 12; }
};

// The application's popover look: no margin to the status item, no arrow, no
// border, 5 points from the screen's right edge, corners of 10 points.
class AppPopoverConfig : public DefaultConfiguration {
 public:
  double popoverToStatusItemMargin() const override { return 0; }
  double arrowHeight() const override { return 0; }
  double rightEdgeMargin() const override { return 5; }
  double borderWidth() const override { return 0; }
  double cornerRadius() const override { return 10; }
};

// A copy of a configuration's values, taken once by whoever keeps them.
struct PopoverLook {
  double popoverToStatusItemMargin = 0;
  PopoverColor backgroundColor;
  std::optional<PopoverColor> borderColor;
  double borderWidth = 0;
  double arrowHeight = 0;
  double arrowWidth = 0;
  double cornerRadius = 0;
  EdgeInsets contentEdgeInsets;
  double rightEdgeMargin = 0;

  static PopoverLook of(const PopoverConfiguration& configuration);

  // The border's inset: borderWidth when there is a border colour, else 0.
  double borderInset() const { return borderColor ? borderWidth : 0; }
};

}  // namespace nexalis::gui
