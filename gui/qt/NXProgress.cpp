#include "gui/qt/NXProgress.h"

#include <QPainter>
#include <QTimer>

namespace nexalis::gui::qt {
namespace {
constexpr int kStepMs = 250;  // one quarter turn
}

NXProgress::NXProgress(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

void NXProgress::setProgressImage(const QPixmap& image) {
  progressImage_ = image;
  update();
}

void NXProgress::start() {
  if (timer_ == nullptr) {
    timer_ = new QTimer(this);
    timer_->setInterval(kStepMs);
    connect(timer_, &QTimer::timeout, this, &NXProgress::rotate);
    timer_->start();
  }
  setVisible(true);
}

void NXProgress::stop() {
  delete timer_;
  timer_ = nullptr;
  setVisible(false);
}

void NXProgress::rotate() {
  angle_ = (angle_ + 1) % 4;
  update();
}

bool NXProgress::isRunning() const { return timer_ != nullptr; }

void NXProgress::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QPointF centre(width() / 2.0, height() / 2.0);
  painter.translate(centre);
  painter.rotate(angle_ * 90.0);
  painter.translate(-centre);
  if (!progressImage_.isNull()) {
    painter.drawPixmap(rect(), progressImage_);
  } else {
    // No picture: a quarter arc stands in for it.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::WindowText), 2));
    painter.drawArc(rect().adjusted(2, 2, -2, -2), 0, 270 * 16);
  }
}

}  // namespace nexalis::gui::qt
