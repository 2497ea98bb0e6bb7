/*
 * Picks a flat button's colours from its state and fits a button to one device action. configure()
 * looks up the action's configuration and apply() passes it on to the setters; the size and rect
 * functions then place an image at the left and the title in the space after it. Colour setters
 * only repaint, while changes that affect the width also notify the layout.
 */
#include "gui/qt/DeviceActionButton.h"

#include <QIcon>
#include <algorithm>
#include <cmath>

#include "gui/base/Localizer.h"
#include "gui/model/DeviceActions.h"
#include "gui/qt/NXColor.h"
#include "gui/qt/NamedImageView.h"

namespace nexalis::gui::qt {

TvnDeviceButton::TvnDeviceButton(QWidget* parent) : TvnButton(parent) {
  setBordered(false);
  setCornerRadius(kCornerRadius);
  setCursor(Qt::PointingHandCursor);
}

void TvnDeviceButton::setUseSemiboldFont(bool semibold) {
  useSemiboldFont_ = semibold;
  // The weight changes the title's width, so the layout has to ask for the size again.
  updateGeometry();
  update();
}

void TvnDeviceButton::setNormalBgColor(const QColor& color) {
  normalBgColor_ = color;
  update();
}

void TvnDeviceButton::setHoveredBgColor(const QColor& color) {
  hoveredBgColor_ = color;
  update();
}

void TvnDeviceButton::setPressedBgColor(const QColor& color) {
  pressedBgColor_ = color;
  update();
}

void TvnDeviceButton::setTextColor(const QColor& color) {
  textColor_ = color;
  update();
}

QColor TvnDeviceButton::calcBgColor() const {
  // Tested first because a pressed button is usually hovered as well.
  if (isDown()) return pressedBgColor_;
  if (isHovered()) return hoveredBgColor_;
  return normalBgColor_;
}

QColor TvnDeviceButton::calcTextColor() const { return isEnabled() ? textColor_ : disabledTextColor(); }

ButtonTitle TvnDeviceButton::calcAttributedTitle(const QColor& textColor, const QFont& font) const {
  ButtonTitle title = TvnButton::calcAttributedTitle(textColor, font);
  title.font.setWeight(useSemiboldFont_ ? QFont::DemiBold : QFont::Normal);
  return title;
}

DeviceActionButton::DeviceActionButton(QWidget* parent) : TvnDeviceButton(parent) {
  setIconSize(QSize(kNamedImageSize, kNamedImageSize));
  setNormalBgColor(colorWithInt(DeviceActionButtonConfig::defaultBgColor));
}

void DeviceActionButton::configure(DeviceAction action) {
  action_ = action;
  apply(DeviceActionButtonConfig::forAction(action));
}

void DeviceActionButton::apply(const DeviceActionButtonConfig& config) {
  setHidden(config.hidden);
  setEnabled(config.enabled);
  setNormalBgColor(colorWithInt(config.normalBgColor));
  // From here on, a field the configuration leaves unset keeps the button's earlier value, so the
  // result can depend on what was applied before.
  if (config.titleKey) setText(QString::fromStdString(Localizer::localizedStringForKey(*config.titleKey)));
  // Must come before the icon is made below, which is drawn in textColor(); a later setTextColor()
  // alone does not redraw it.
  if (config.textColor) setTextColor(colorWithInt(*config.textColor));
  if (config.hoveredBgColor) setHoveredBgColor(colorWithInt(*config.hoveredBgColor));
  if (config.pressedBgColor) setPressedBgColor(colorWithInt(*config.pressedBgColor));
  if (config.useSemiboldFont) setUseSemiboldFont(*config.useSemiboldFont);
  if (config.image) imageName_ = *config.image;
  // The image takes the title's colour.
  setIcon(imageName_ ? QIcon(namedImage(QString::fromStdString(*imageName_), textColor())) : QIcon());
  updateGeometry();
  update();
}

QSizeF DeviceActionButton::intrinsicContentSize() const {
  // Colour has no effect on the width, so any will do, and the size stays the same when the button
  // is disabled.
  const double titleWidth = titleSize(calcAttributedTitle(Qt::black, titleFont())).width();
  std::optional<double> image;
  if (!icon().isNull()) image = iconSize().width();
  const ButtonSize size = DeviceActionButtonIntrinsicSize(titleWidth, image);
  return QSizeF(size.width, size.height);
}

QSize DeviceActionButton::sizeHint() const {
  const QSizeF size = intrinsicContentSize();
  // Rounded up so that a fraction never cuts the title: 80.2 becomes 81.
  return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

QRectF DeviceActionButton::imageRect(const ButtonTitle&) const {
  if (icon().isNull()) return QRectF();
  const QSizeF image(iconSize());
  // Centred vertically: a 16-point image in a height of 30 starts at 15 - 8 = 7.
  return QRectF(QPointF(kImageLeft, height() / 2.0 - image.height() / 2), image);
}

QRectF DeviceActionButton::titleRect(const ButtonTitle&) const {
  // Measured from the button's left edge: a 16-point image gives 16 + 11 = 27, no image gives the
  // full width.
  const double inset = icon().isNull() ? 0 : iconSize().width() + kImageToTitle;
  // A button narrower than the inset gets an empty title area instead of a negative width.
  return QRectF(inset, 0, std::max(0.0, width() - inset), height());
}

}  // namespace nexalis::gui::qt
