/*
 * Converts colours and unit-square gradients to Qt's types and paints the header band with them.
 */
#include "gui/qt/QtColor.h"

#include <QPainter>

namespace nexalis::gui::qt {

QColor toQColor(const Color& color) { return QColor(color.red, color.green, color.blue); }

QLinearGradient toQLinearGradient(const Gradient& gradient, const QRectF& rect) {
  // For a 200x10 rectangle at the origin, the point (0.5, 1) lands on (100, 10).
  const auto at = [&rect](const Gradient::Point& point) {
    return QPointF(rect.left() + point.x * rect.width(), rect.top() + point.y * rect.height());
  };
  QLinearGradient linear(at(gradient.startPoint), at(gradient.endPoint));
  linear.setColorAt(0, toQColor(gradient.startColor));
  linear.setColorAt(1, toQColor(gradient.endColor));
  return linear;
}

TarvelonGradientView::TarvelonGradientView(QWidget* parent) : QWidget(parent) {
  // Qt then skips clearing the background, so paintEvent must cover every pixel with opaque
  // colour.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TarvelonGradientView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), toQLinearGradient(createTarvelonGradient(), QRectF(rect())));
}

}  // namespace nexalis::gui::qt
