// The buttons of a device's action row: a flat button with one background
// colour per state (normal, hovered, pressed) and a title colour, and the
// button that shows one device action (title, image, colours, weight) and
// sizes itself to its content.
#pragma once

#include <QColor>
#include <QSizeF>
#include <optional>
#include <string>

#include "gui/model/DeviceAction.h"
#include "gui/qt/TvnButton.h"

namespace nexalis::gui {
struct DeviceActionButtonConfig;
}

namespace nexalis::gui::qt {

class TvnDeviceButton : public TvnButton {
 public:
  static constexpr double kCornerRadius = 4;  // points

  explicit TvnDeviceButton(QWidget* parent = nullptr);

  bool useSemiboldFont() const { return useSemiboldFont_; }
  void setUseSemiboldFont(bool semibold);
  const QColor& normalBgColor() const { return normalBgColor_; }
  void setNormalBgColor(const QColor& color);
  const QColor& hoveredBgColor() const { return hoveredBgColor_; }
  void setHoveredBgColor(const QColor& color);
  const QColor& pressedBgColor() const { return pressedBgColor_; }
  void setPressedBgColor(const QColor& color);
  // The title's colour while enabled.
  const QColor& textColor() const { return textColor_; }
  void setTextColor(const QColor& color);

  // Pressed, else hovered, else normal.
  QColor calcBgColor() const override;
  // textColor while enabled, grey while disabled.
  QColor calcTextColor() const override;
  // The title in the 13-point system font, semibold when asked for.
  ButtonTitle calcAttributedTitle(const QColor& textColor, const QFont& font) const override;

  static QColor disabledTextColor() { return QColor(Qt::gray); }

 private:
  bool useSemiboldFont_ = false;
  QColor normalBgColor_{Qt::gray};
  QColor hoveredBgColor_{Qt::lightGray};
  QColor pressedBgColor_{Qt::darkGray};
  QColor textColor_{Qt::white};
};

// A button set up for one device action. Its image (when it has one) stands
// 8 points from the left edge, and the title is centred in the rest.
class DeviceActionButton : public TvnDeviceButton {
 public:
  static constexpr double kImageLeft = 8;      // points from the left edge
  static constexpr double kImageToTitle = 11;  // points

  explicit DeviceActionButton(QWidget* parent = nullptr);

  // Shows the action: hidden for none, disabled for a busy connect, title,
  // image and colours of the action.
  void configure(DeviceAction action);
  // Applies a configuration (what configure() applies for an action).
  void apply(const DeviceActionButtonConfig& config);
  DeviceAction action() const { return action_; }
  // The image's name; none without an image.
  const std::optional<std::string>& imageName() const { return imageName_; }

  // Height 30; width from the title measured in black and the image.
  QSizeF intrinsicContentSize() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  QRectF imageRect(const ButtonTitle& title) const override;
  QRectF titleRect(const ButtonTitle& title) const override;

 private:
  DeviceAction action_ = DeviceAction::none;
  std::optional<std::string> imageName_;
};

}  // namespace nexalis::gui::qt
