/*
 * Paints small glyphs in code and shows them in a plain view and in a button. Both widgets keep a
 * name and a tint; setImage() stores them and asks for a repaint, and paintEvent() draws the glyph
 * anew and centres it. The start of the name picks the shape, and an unknown name gives a filled
 * disc.
 */
#include "gui/qt/NamedImageView.h"

#include <QPainter>
#include <QPainterPath>

namespace nexalis::gui::qt {

QPixmap namedImage(const QString& name, const QColor& tint, int size) {
  if (name.isEmpty() || size <= 0) return QPixmap();
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Glyphs are drawn on a kNamedImageSize grid.
  painter.scale(double(size) / kNamedImageSize, double(size) / kNamedImageSize);
  // The 1.5 wide pen reaches 0.75 beyond the box on each side, from 0.75 to 15.25, so the ring is
  // not cut off at the edge of the 16 unit grid.
  const QRectF box(1.5, 1.5, kNamedImageSize - 3, kNamedImageSize - 3);
  painter.setPen(QPen(tint, 1.5));
  if (name.startsWith("dongleArrow")) {
    // The disclosure arrow: right while collapsed, down while expanded.
    QPainterPath arrow;
    if (name.endsWith("Expand")) {
      arrow.moveTo(4, 6);
      arrow.lineTo(8, 10);
      arrow.lineTo(12, 6);
    } else {
      arrow.moveTo(6, 4);
      arrow.lineTo(10, 8);
      arrow.lineTo(6, 12);
    }
    painter.drawPath(arrow);
  } else if (name.startsWith("user")) {
    // An avatar: a head over shoulders.
    painter.setBrush(tint);
    painter.drawEllipse(QRectF(5, 1.5, 6, 6));
    // Angles count in sixteenths of a degree, so this is the upper half of the circle: the
    // shoulders fill y from 9 to 15, and the rest of the rectangle lies unused below.
    painter.drawChord(QRectF(2, 9, 12, 12), 0, 180 * 16);
  } else if (name.startsWith("offline")) {
    // No connection: a ring struck through.
    painter.drawEllipse(box);
    painter.drawLine(QPointF(3.5, 12.5), QPointF(12.5, 3.5));
  } else if (name.startsWith("btn_dev_")) {
    painter.drawEllipse(box);
    painter.drawLine(QPointF(5, 8), QPointF(11, 8));
  } else {
    painter.setBrush(tint);
    painter.drawEllipse(box);
  }
  return pixmap;
}

namespace {

// Draws the image centred in the widget.
void drawCentred(QWidget& widget, const QPixmap& image) {
  if (image.isNull()) return;
  QPainter painter(&widget);
  painter.drawPixmap(QPointF((widget.width() - image.width()) / 2.0, (widget.height() - image.height()) / 2.0), image);
}

}  // namespace

NamedImageView::NamedImageView(QWidget* parent) : QWidget(parent) { setFixedSize(kNamedImageSize, kNamedImageSize); }

void NamedImageView::setImage(const QString& name, const QColor& tint) {
  name_ = name;
  tint_ = tint;
  update();
}

void NamedImageView::paintEvent(QPaintEvent*) { drawCentred(*this, namedImage(name_, tint_)); }

NamedImageButton::NamedImageButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

void NamedImageButton::setImage(const QString& name, const QColor& tint) {
  name_ = name;
  tint_ = tint;
  update();
}

void NamedImageButton::paintEvent(QPaintEvent*) {
  // The stored tint is left alone, so enabling the button brings its colour back without another
  // setImage().
  drawCentred(*this, namedImage(name_, isEnabled() ? tint_ : QColor(Qt::gray)));
}

}  // namespace nexalis::gui::qt
