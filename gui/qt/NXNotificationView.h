// A page's notification bar: a strip in the colours of its type with the
// message, an optional link and a close button that shows while the pointer
// is over the bar. It never takes the keyboard focus.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "gui/app/NotificationStyle.h"
#include "gui/qt/NXNotificationLabel.h"

class QGraphicsOpacityEffect;

namespace nexalis::gui::qt {

// The close button: draws the named image of its state (a cross in the
// bar's line colour, darker while hovered).
class NXNotificationCloseButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit NXNotificationCloseButton(QWidget* parent = nullptr);
  const QString& imageName() const { return imageName_; }
  void setImageName(const QString& name, QColor color);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString imageName_;
  QColor color_;
};

class NXNotificationView : public QWidget {
  Q_OBJECT
 public:
  explicit NXNotificationView(QWidget* parent = nullptr);

  int32_t type() const { return type_; }
  NXNotificationLabel* messageTextField() const { return messageTextField_; }
  NXNotificationCloseButton* closeButton() const { return closeButton_; }

  // Shows the text (and keeps the link) in the colours of the type.
  void set(int32_t type, const QString& text, const std::optional<QString>& url);

  // Shows or hides the close button (animated opacity).
  void showButton(bool shown);
  // Whether the close button is shown or being shown.
  bool isButtonShown() const { return buttonShown_; }

  // The close button's action: takes the bar out of the page.
  void close();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void setCloseImage(bool hovered);

  int32_t type_ = kNotificationError;
  NXNotificationLabel* messageTextField_;
  NXNotificationCloseButton* closeButton_;
  QGraphicsOpacityEffect* closeOpacity_;
  bool buttonShown_ = false;
};

}  // namespace nexalis::gui::qt
