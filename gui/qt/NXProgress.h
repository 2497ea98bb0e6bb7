// A stepping activity indicator: shows its picture turned by a quarter turn
// more at every step (four steps a second by default), so it turns once a
// second while running. Shown while running, hidden when stopped. Without a
// picture it draws nothing: every page that makes one gives it its picture.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>

namespace nexalis::gui::qt {

class NXProgress : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kDefaultStepInterval{250};

  explicit NXProgress(QWidget* parent = nullptr);

  // The application's picture for an indicator: three quarters of a ring in
  // the colour, of the size in points, which turning makes visibly move.
  static QPixmap spinnerImage(const QColor& colour, int points);

  void setProgressImage(const QPixmap& image);
  QPixmap progressImage() const { return progressImage_; }

  // Starts stepping when not running (from the current angle) and shows the
  // indicator; starting a running indicator only shows it.
  void start();
  // Stops stepping and hides the indicator.
  void stop();
  // One quarter turn more; redraws.
  void rotate();

  // The quarter turn shown, 0 to 3.
  int angle() const { return angle_; }
  // The stepping timer while running, none while stopped.
  const QTimer* timer() const { return timer_; }
  bool isRunning() const { return timer_ != nullptr; }

  // Tests shorten the step; takes effect at the next start.
  void setStepInterval(std::chrono::milliseconds interval) { stepInterval_ = interval; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap progressImage_;
  QPointer<QTimer> timer_;
  int angle_ = 0;
  std::chrono::milliseconds stepInterval_ = kDefaultStepInterval;
};

}  // namespace nexalis::gui::qt
