#include "gui/qt/NXNotificationLabel.h"

#include <QMouseEvent>

#include "gui/app/Workspace.h"

namespace nexalis::gui::qt {

NXNotificationLabel::NXNotificationLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFocusPolicy(Qt::NoFocus);
}

void NXNotificationLabel::setUrl(std::optional<QString> url) {
  url_ = std::move(url);
  if (url_) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

void NXNotificationLabel::mousePressEvent(QMouseEvent* event) {
  if (url_ && event->button() == Qt::LeftButton) {
    CurrentWorkspace().openURL(url_->toStdString());
    event->accept();
    return;
  }
  QLabel::mousePressEvent(event);
}

}  // namespace nexalis::gui::qt
