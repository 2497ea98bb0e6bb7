/*
 * Maps a button kind to a fixed look and picks from it by state: being pressed decides the fill,
 * being enabled decides the title, and neither affects the other.
 */
#include "gui/app/ButtonLook.h"

namespace nexalis::gui {

ButtonLook buttonLook(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::blue:
      return ButtonLook{colorWithInt(0x007AFF), colorWithInt(0x0068DA), colors::white, colors::gray,
                        kButtonDefaultCornerRadius, std::nullopt, true, true};
    case ButtonKind::gray:
      return ButtonLook{colorWithInt(0xF9F9F9), colorWithInt(0xE8E8E8), colors::black, colors::black,
                        kButtonDefaultCornerRadius, colorWithInt(0xC0C0C0), false, true};
    case ButtonKind::plain:
      break;
  }
  // Plain leaves the switch and gets its look here, as would a value outside the enum. Both fills
  // are black, so pressing shows no change.
  return ButtonLook{colors::black, colors::black, colors::white, colors::white, kButtonDefaultCornerRadius,
                    std::nullopt, false, false};
}

Color buttonFillColor(ButtonKind kind, const ButtonState& state) {
  const ButtonLook look = buttonLook(kind);
  return state.highlighted ? look.fillPressed : look.fillNormal;
}

Color buttonTitleColor(ButtonKind kind, const ButtonState& state) {
  const ButtonLook look = buttonLook(kind);
  return state.enabled ? look.titleEnabled : look.titleDisabled;
}

bool showsHoverImage(bool hasHoverImage, const ButtonState& state) {
  // A disabled button keeps its normal image even under the mouse.
  return hasHoverImage && state.hovered && state.enabled;
}

}  // namespace nexalis::gui
