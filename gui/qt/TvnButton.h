// The application's self-drawn push buttons: a flat rounded rectangle filled
// with a colour by state, a centred title in the 13-point system font, an
// optional one-point border, a pointing-hand cursor for the blue and grey
// kinds and a focus ring that follows the rounded corners.
//
// Buttons made by a window description are set up by awakeFromNib() (the
// window builders call it, or use makeButton()); a button only constructed
// keeps the default radius stored and draws no rounded layer until
// setCornerRadius() or setBorderColor() is called.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <optional>

#include "gui/app/ButtonLook.h"

namespace nexalis::gui::qt {

// A button that knows whether the mouse is over it.
class TvnHoverButton : public QAbstractButton {
 public:
  explicit TvnHoverButton(QWidget* parent = nullptr);

  bool isHovered() const { return hovered_; }
  // The state a redraw looks at.
  ButtonState buttonState() const;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool hovered_ = false;
};

// The title as drawn: text, colour, font, centred.
struct ButtonTitle {
  QString text;
  QColor color;
  QFont font;
  Qt::Alignment alignment = Qt::AlignCenter;
};

class TvnButton : public TvnHoverButton {
 public:
  static constexpr double DEFAULT_CORNER_RADIUS = kButtonDefaultCornerRadius;

  explicit TvnButton(QWidget* parent = nullptr);
  TvnButton(const QString& title, QWidget* parent = nullptr);

  double cornerRadius() const { return cornerRadius_; }
  // Stores the radius and sets up the rounded layer.
  void setCornerRadius(double radius);
  const std::optional<QColor>& borderColor() const { return borderColor_; }
  // A colour gives a one-point border, none removes it; sets up the layer.
  void setBorderColor(const std::optional<QColor>& color);
  // Whether the rounded layer is set up (the fill is drawn into it).
  bool hasLayer() const { return hasLayer_; }
  double borderWidth() const { return borderColor_ && hasLayer_ ? kButtonBorderWidth : 0; }

  // The platform bezel drawn when there is no layer.
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered);

  // What a window description's loading does after building the button.
  virtual void awakeFromNib() {}

  // The fill and title colours for the current state, taken at each redraw.
  virtual QColor calcBgColor() const;
  virtual QColor calcTextColor() const;
  virtual ButtonTitle calcAttributedTitle(const QColor& textColor, const QFont& font) const;

  // The system font at 13 points.
  static QFont titleFont();
  // The title's bounding size, unlimited.
  static QSizeF titleSize(const ButtonTitle& title);

  // Where the title and the image (the button's icon at its icon size) are
  // drawn: by default the image left of the title with a gap of
  // kImageTitleGap, the two centred together. Subclasses place them
  // otherwise.
  static constexpr double kImageTitleGap = 4;  // points
  virtual QRectF imageRect(const ButtonTitle& title) const;
  virtual QRectF titleRect(const ButtonTitle& title) const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double cornerRadius_ = DEFAULT_CORNER_RADIUS;
  std::optional<QColor> borderColor_;
  bool hasLayer_ = false;
  bool bordered_ = true;
};

class TvnBlueButton : public TvnButton {
 public:
  // Both show the pointing-hand cursor over the whole button.
  explicit TvnBlueButton(QWidget* parent = nullptr);
  explicit TvnBlueButton(const QString& title, QWidget* parent = nullptr);
  // Default radius, bezel off.
  void awakeFromNib() override;
  QColor calcBgColor() const override;
  QColor calcTextColor() const override;
};

class TvnGrayButton : public TvnButton {
 public:
  // Both show the pointing-hand cursor over the whole button.
  explicit TvnGrayButton(QWidget* parent = nullptr);
  explicit TvnGrayButton(const QString& title, QWidget* parent = nullptr);
  // Default radius, border 0xC0C0C0.
  void awakeFromNib() override;
  QColor calcBgColor() const override;
  QColor calcTextColor() const override;
};

// A button showing an image, and a second image while the mouse is over it
// and it is enabled.
class TvnImageButton : public TvnHoverButton {
 public:
  explicit TvnImageButton(QWidget* parent = nullptr);

  QPixmap image() const { return image_; }
  void setImage(const QPixmap& image);
  QPixmap hoverImage() const { return hoverImage_; }
  void setHoverImage(const QPixmap& image);
  // The image the next redraw shows.
  QPixmap imageToDraw() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap image_;
  QPixmap hoverImage_;
};

// The focus ring of the application's buttons.
class TvnButtonCell {
 public:
  TvnButtonCell() = delete;
  // The control's corner radius when it is a TvnButton, else the default.
  static double focusRingRadius(const QWidget* controlView);
  // Strokes a rounded rectangle over the frame in the keyboard-focus colour,
  // two points wide.
  static void drawFocusRingMask(QPainter& painter, const QRectF& frame, const QWidget* controlView);
};

// Makes a button the way a window description does: constructed, then
// awakeFromNib().
template <class Button>
Button* makeButton(const QString& title, QWidget* parent = nullptr) {
  auto* button = new Button(title, parent);
  button->awakeFromNib();
  return button;
}

}  // namespace nexalis::gui::qt
