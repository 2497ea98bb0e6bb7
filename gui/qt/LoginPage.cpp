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
  painter.setCompositionMode(QPainter::CompositionMode_Exclusion);
  painter.setClipRect(event->rect());
  painter.fillRect(rect(), gradient(size()));
}

}  // namespace nexalis::gui::qt
