// The look of the application's self-drawn push buttons: for each kind the
// fill and title colours by pressed and enabled state, the corner radius, the
// border and the cursor. Widgets take the colours anew at every redraw.
#pragma once

#include <optional>

#include "gui/app/Color.h"

namespace nexalis::gui {

enum class ButtonKind {
  plain,  // black fill, white title
  blue,   // blue fill, no bezel, grey title when disabled
  gray,   // light fill with a one-point border
};

// What a redraw looks at. Hover changes no colour of the three kinds; image
// buttons use it for their second image.
struct ButtonState {
  bool highlighted = false;  // pressed: the mouse button is held down on it
  bool enabled = true;
  bool hovered = false;
  bool checked = false;  // the on state of a check box or radio kind
};

struct ButtonLook {
  Color fillNormal;
  Color fillPressed;
  Color titleEnabled;
  Color titleDisabled;
  double cornerRadius = 5.0;
  std::optional<Color> border;  // one point wide when set
  bool bezelOff = false;        // the kind turns the bordered bezel off
  bool pointingHandCursor = false;
};

constexpr double kButtonDefaultCornerRadius = 5.0;  // points
constexpr double kButtonBorderWidth = 1.0;           // points
constexpr double kButtonTitlePointSize = 13.0;       // points, system font
constexpr double kButtonFocusRingWidth = 2.0;        // points

ButtonLook buttonLook(ButtonKind kind);
Color buttonFillColor(ButtonKind kind, const ButtonState& state);
Color buttonTitleColor(ButtonKind kind, const ButtonState& state);

// Image buttons show their hover image only while hovered and enabled.
bool showsHoverImage(bool hasHoverImage, const ButtonState& state);

}  // namespace nexalis::gui
