#include "gui/qt/NXProgress.h"

#include <QPainter>

namespace nexalis::gui::qt {

NXProgress::NXProgress(QWidget* parent) : QWidget(parent) {}

void NXProgress::setProgressImage(const QPixmap& image) {
  progressImage_ = image;
  updateGeometry();
  update();
}

void NXProgress::start() {
  if (!timer_) {
    timer_ = new QTimer(this);
    timer_->setInterval(stepInterval_);
    connect(timer_, &QTimer::timeout, this, &NXProgress::rotate);
    timer_->start();
  }
  setHidden(false);
}

void NXProgress::stop() {
  if (timer_) {
    timer_->stop();
    delete timer_;
  }
  setHidden(true);
}

void NXProgress::rotate() {
  angle_ = (angle_ + 1) % 4;
  update();
}

QSize NXProgress::sizeHint() const {
  return progressImage_.isNull() ? QSize(16, 16) : progressImage_.deviceIndependentSize().toSize();
}

void NXProgress::paintEvent(QPaintEvent*) {
  if (progressImage_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Turned about the picture's centre: translate there, rotate, translate back.
  const QSizeF size = progressImage_.deviceIndependentSize();
  const QPointF centre(size.width() / 2, size.height() / 2);
  QTransform transform;
  transform.translate(centre.x(), centre.y());
  transform.rotate(angle_ * 90.0);
  transform.translate(-centre.x(), -centre.y());
  painter.setTransform(transform);
  painter.drawPixmap(QRectF(rect()), progressImage_, QRectF(progressImage_.rect()));
}

}  // namespace nexalis::gui::qt
