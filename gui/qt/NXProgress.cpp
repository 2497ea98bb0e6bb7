/*
 * Turns a picture in quarter steps with a timer that exists just while the indicator runs. start()
 * creates the timer, each timeout advances angle_ and asks for a repaint, and paintEvent() draws
 * the picture at that angle.
 */
#include "gui/qt/NXProgress.h"

#include <QPainter>

#include <algorithm>

namespace nexalis::gui::qt {

NXProgress::NXProgress(QWidget* parent) : QWidget(parent) {}

QPixmap NXProgress::spinnerImage(const QColor& colour, int points) {
  QPixmap pixmap(points, points);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen an eighth of the size, kept inside the picture.
  const double pen = std::max(2.0, points / 8.0);
  painter.setPen(QPen(colour, pen, Qt::SolidLine, Qt::RoundCap));
  // For 24 points the pen is 3 wide and the arc's box is 18 by 18 at (3, 3). Qt counts angles in
  // sixteenths of a degree, so the arc starts at the top and runs 270 degrees counterclockwise.
  const double inset = pen;
  painter.drawArc(QRectF(inset, inset, points - 2 * inset, points - 2 * inset), 90 * 16, 270 * 16);
  return pixmap;
}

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
    // Deleting the timer also clears the QPointer, so isRunning() turns false and the next start()
    // makes a new timer with the current interval.
    delete timer_;
  }
  setHidden(true);
}

void NXProgress::rotate() {
  // Wraps from 3 back to 0.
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
