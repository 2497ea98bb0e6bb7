#include "gui/qt/LoginPage.h"

#include <QPaintEvent>
#include <QPainter>

namespace nexalis::gui::qt {

namespace {
const QColor kGradientStart(33, 185, 241);
const QColor kGradientEnd(117, 28, 223);
}  // namespace

LoginPage::LoginPage(QWidget* parent) : NXPage(parent) {}

QLinearGradient LoginPage::gradient(const QSizeF& size) {
  QLinearGradient gradient(QPointF(0, 0), QPointF(size.width(), size.height()));
  gradient.setColorAt(0, kGradientStart);
  gradient.setColorAt(1, kGradientEnd);
  gradient.setSpread(QGradient::PadSpread);
  return gradient;
}

void LoginPage::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setClipRect(event->rect());
  // The page starts from an empty (black) backing, as a layer of its own
  // would, so the blend shows the gradient and not the window's colour
  // inverted.
  painter.fillRect(rect(), Qt::black);
  painter.setCompositionMode(QPainter::CompositionMode_Exclusion);
  painter.fillRect(rect(), gradient(size()));
}

}  // namespace nexalis::gui::qt
