/*
 * Draws the buttons and works out where their parts go. A change of hover, radius, border or image
 * is stored and followed by update(); the next paint then asks buttonState() for the state and the
 * virtual calc functions for colours and title, so subclasses change the look without painting
 * themselves. TvnButton paints background, icon, title and focus ring in that order, each over the
 * last. Its layout runs from titleSize() to imageRect() and on to titleRect(). TvnImageButton
 * paints one scaled pixmap instead, and both share the ring drawn by TvnButtonCell.
 */
#include "gui/qt/TvnButton.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QIcon>
#include <cmath>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>

#include "gui/qt/QtColor.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kTitlePaddingX = 12;  // points each side
constexpr int kTitlePaddingY = 5;   // points above and below

}  // namespace

TvnHoverButton::TvnHoverButton(QWidget* parent) : QAbstractButton(parent) { setAttribute(Qt::WA_Hover); }

// Checked counts only for a checkable button.
ButtonState TvnHoverButton::buttonState() const {
  return ButtonState{isDown(), isEnabled(), hovered_, isCheckable() && isChecked()};
}

void TvnHoverButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void TvnHoverButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

TvnButton::TvnButton(QWidget* parent) : TvnHoverButton(parent) {}

TvnButton::TvnButton(const QString& title, QWidget* parent) : TvnHoverButton(parent) { setText(title); }

// Sets the layer up even for a radius of 0, which gives square corners. No setter takes the layer
// away again.
void TvnButton::setCornerRadius(double radius) {
  cornerRadius_ = radius;
  hasLayer_ = true;
  update();
}

// Passing no colour also sets up the layer; it then shows the fill without a border.
void TvnButton::setBorderColor(const std::optional<QColor>& color) {
  borderColor_ = color;
  hasLayer_ = true;
  update();
}

// Shows only while there is no layer, since paintEvent() tests hasLayer_ first.
void TvnButton::setBordered(bool bordered) {
  bordered_ = bordered;
  update();
}

QColor TvnButton::calcBgColor() const { return toQColor(buttonFillColor(ButtonKind::plain, buttonState())); }

QColor TvnButton::calcTextColor() const { return toQColor(buttonTitleColor(ButtonKind::plain, buttonState())); }

ButtonTitle TvnButton::calcAttributedTitle(const QColor& textColor, const QFont& font) const {
  return ButtonTitle{text(), textColor, font, Qt::AlignCenter};
}

QFont TvnButton::titleFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSizeF(kButtonTitlePointSize);
  return font;
}

// An empty title has width 0, which tells imageRect() and sizeHint() to leave out the gap, but
// keeps the line height so the button does not collapse. The huge rectangle keeps the width from
// limiting the measurement.
QSizeF TvnButton::titleSize(const ButtonTitle& title) {
  if (title.text.isEmpty()) return QSizeF(0, QFontMetricsF(title.font).height());
  return QFontMetricsF(title.font).boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::TextSingleLine, title.text).size();
}

// Answers a null rectangle without an icon, which titleRect() and paintEvent() test for. With a
// button 120 wide, an icon of 16 and a title of 60, the group is 16 + 4 + 60 = 80, so the icon
// starts at 20 and ends at 36, and the title starts at 40.
QRectF TvnButton::imageRect(const ButtonTitle& title) const {
  if (icon().isNull()) return QRectF();
  const QSizeF image(iconSize());
  const double textWidth = titleSize(title).width();
  const double group = image.width() + (textWidth > 0 ? kImageTitleGap + textWidth : 0);
  return QRectF(QPointF((width() - group) / 2, (height() - image.height()) / 2), image);
}

QRectF TvnButton::titleRect(const ButtonTitle& title) const {
  const QRectF image = imageRect(title);
  if (image.isNull()) return QRectF(rect());
  const double left = image.right() + kImageTitleGap;
  return QRectF(left, 0, std::max(0.0, titleSize(title).width() + 1), height());
}

// Content is rounded up before the padding is added, so a fraction is not lost. A title 50.3 by
// 15.2 with a 16-point icon gives ceil(50.3 + 20) + 24 = 95 wide and ceil(16) + 10 = 26 high.
QSize TvnButton::sizeHint() const {
  const ButtonTitle title = calcAttributedTitle(calcTextColor(), titleFont());
  const QSizeF text = titleSize(title);
  const double image = icon().isNull() ? 0 : iconSize().width() + (text.width() > 0 ? kImageTitleGap : 0);
  return QSize(static_cast<int>(std::ceil(text.width() + image)) + 2 * kTitlePaddingX,
               static_cast<int>(std::ceil(std::max<double>(text.height(), icon().isNull() ? 0 : iconSize().height()))) +
                   2 * kTitlePaddingY);
}

void TvnButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  if (hasLayer_) {
    // The layer: a rounded rectangle clipping its fill, with its border inside.
    QPainterPath shape;
    shape.addRoundedRect(bounds, cornerRadius_, cornerRadius_);
    painter.fillPath(shape, calcBgColor());
    if (borderColor_) {
      // A stroke lies half on each side of its path. Moving the path in by half the width keeps
      // the whole border inside the button: at width 1 on an 80-point button it runs from 0.5 to
      // 79.5, and a radius of 5 becomes 4.5. The max() stops a small radius from going negative.
      const double half = kButtonBorderWidth / 2;
      QPainterPath border;
      border.addRoundedRect(bounds.adjusted(half, half, -half, -half), std::max(0.0, cornerRadius_ - half),
                            std::max(0.0, cornerRadius_ - half));
      painter.setPen(QPen(*borderColor_, kButtonBorderWidth));
      painter.drawPath(border);
    }
  } else if (bordered_) {
    QStyleOptionButton option;
    option.initFrom(this);
    // initFrom() copies states such as enabled and focus from the widget but knows nothing of a
    // pressed button.
    if (isDown()) option.state |= QStyle::State_Sunken;
    style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, this);
  }
  const ButtonTitle title = calcAttributedTitle(calcTextColor(), titleFont());
  const QRectF image = imageRect(title);
  if (!image.isNull()) {
    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    icon().paint(&painter, image.toAlignedRect(), Qt::AlignCenter, mode, isChecked() ? QIcon::On : QIcon::Off);
  }
  painter.setFont(title.font);
  painter.setPen(title.color);
  painter.drawText(titleRect(title), static_cast<int>(title.alignment), title.text);
  if (hasFocus()) TvnButtonCell::drawFocusRingMask(painter, bounds, this);
}

void TvnBlueButton::awakeFromNib() {
  setCornerRadius(DEFAULT_CORNER_RADIUS);
  setBordered(false);
}

QColor TvnBlueButton::calcBgColor() const { return toQColor(buttonFillColor(ButtonKind::blue, buttonState())); }

QColor TvnBlueButton::calcTextColor() const { return toQColor(buttonTitleColor(ButtonKind::blue, buttonState())); }

TvnBlueButton::TvnBlueButton(QWidget* parent) : TvnButton(parent) { setCursor(Qt::PointingHandCursor); }

TvnBlueButton::TvnBlueButton(const QString& title, QWidget* parent) : TvnButton(title, parent) {
  setCursor(Qt::PointingHandCursor);
}

// The bezel flag stays on here, yet no bezel is drawn because the layer takes its place. The gray
// look must hold a border colour, as it is dereferenced directly.
void TvnGrayButton::awakeFromNib() {
  setCornerRadius(DEFAULT_CORNER_RADIUS);
  setBorderColor(toQColor(*buttonLook(ButtonKind::gray).border));
}

QColor TvnGrayButton::calcBgColor() const { return toQColor(buttonFillColor(ButtonKind::gray, buttonState())); }

QColor TvnGrayButton::calcTextColor() const { return toQColor(buttonTitleColor(ButtonKind::gray, buttonState())); }

TvnGrayButton::TvnGrayButton(QWidget* parent) : TvnButton(parent) { setCursor(Qt::PointingHandCursor); }

TvnGrayButton::TvnGrayButton(const QString& title, QWidget* parent) : TvnButton(title, parent) {
  setCursor(Qt::PointingHandCursor);
}

TvnImageButton::TvnImageButton(QWidget* parent) : TvnHoverButton(parent) {}

void TvnImageButton::setImage(const QPixmap& image) {
  image_ = image;
  // The size hint follows the normal image, so layouts must ask again; setHoverImage() needs no
  // such call.
  updateGeometry();
  update();
}

void TvnImageButton::setHoverImage(const QPixmap& image) {
  hoverImage_ = image;
  update();
}

QPixmap TvnImageButton::imageToDraw() const {
  return showsHoverImage(!hoverImage_.isNull(), buttonState()) ? hoverImage_ : image_;
}

QSize TvnImageButton::sizeHint() const {
  // Converts pixels to points: a 32 by 32 pixmap with a device pixel ratio of 2 asks for 16 by 16.
  return image_.isNull() ? QSize(16, 16) : image_.deviceIndependentSize().toSize();
}

void TvnImageButton::paintEvent(QPaintEvent*) {
  const QPixmap image = imageToDraw();
  if (image.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Fits the image inside the button without distorting it. A 20 by 10 image in a 40 by 40 button
  // becomes 40 by 20 and starts 10 down. The source rectangle below is in pixels, the target in
  // points.
  const QSizeF fitted = image.deviceIndependentSize().scaled(QSizeF(size()), Qt::KeepAspectRatio);
  const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
  painter.drawPixmap(target, image, QRectF(image.rect()));
  if (hasFocus()) TvnButtonCell::drawFocusRingMask(painter, QRectF(rect()), this);
}

double TvnButtonCell::focusRingRadius(const QWidget* controlView) {
  // The cast yields null for a null pointer and for other widget types, so both get the default
  // radius.
  if (const auto* button = dynamic_cast<const TvnButton*>(controlView)) return button->cornerRadius();
  return TvnButton::DEFAULT_CORNER_RADIUS;
}

void TvnButtonCell::drawFocusRingMask(QPainter& painter, const QRectF& frame, const QWidget* controlView) {
  const double radius = focusRingRadius(controlView);
  // As with the border, the path moves in by half the ring's width, so the ring stays within the
  // frame and is not cut off at the widget's edge.
  const double half = kButtonFocusRingWidth / 2;
  QPainterPath ring;
  ring.addRoundedRect(frame.adjusted(half, half, -half, -half), radius, radius);
  const QColor focus = controlView ? controlView->palette().color(QPalette::Highlight) : QColor(Qt::blue);
  // The pen, brush and hint set here are undone by restore(), so callers keep their own painter
  // state.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(focus, kButtonFocusRingWidth));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(ring);
  painter.restore();
}

}  // namespace nexalis::gui::qt
