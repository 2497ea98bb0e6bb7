// A progress indicator that turns its picture a quarter turn every 0.25 s
// while it runs; shown while running, hidden when stopped.
#pragma once

#include <QPixmap>
#include <QWidget>

class QTimer;

namespace nexalis::gui::qt {

class NXProgress : public QWidget {
  Q_OBJECT
 public:
  explicit NXProgress(QWidget* parent = nullptr);

  void setProgressImage(const QPixmap& image);
  // Starts the timer unless it runs, and shows the indicator.
  void start();
  // Stops the timer and hides the indicator.
  void stop();
  void rotate();

  bool isRunning() const;
  int angle() const { return angle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap progressImage_;
  QTimer* timer_ = nullptr;
  int angle_ = 0;
};

}  // namespace nexalis::gui::qt
