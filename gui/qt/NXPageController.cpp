/*
 * Manages the notification bar of a page. Loading the view creates the bar's controller and
 * installs an event filter on the page; a notice then attaches the bar and sets its text and type.
 * From there the filter keeps the bar as wide as the page until close() detaches it.
 */
#include "gui/qt/NXPageController.h"

#include <QEvent>

namespace nexalis::gui::qt {

NXPageController::NXPageController(QObject* parent) : NXViewController(parent) {}

// The bar's view may sit in the page: the page (the base's view) goes last.
NXPageController::~NXPageController() = default;

QWidget* NXPageController::loadView() { return new NXPage(); }

void NXPageController::viewDidLoad() {
  NXViewController::viewDidLoad();
  notification_ = std::make_unique<NXNotificationController>();
  view()->installEventFilter(this);
}

void NXPageController::showNotification(const QString& text, int32_t type) {
  // Before the page's view has loaded there is no controller, and the notice is dropped.
  if (!notification_) return;
  addNotificationArea(notification_->view());
  notification_->set(type, text, std::nullopt);
}

void NXPageController::notifyError(const std::string& text) {
  showNotification(QString::fromStdString(text), kNotificationError);
}

void NXPageController::notifyInfo(const std::string& text) {
  showNotification(QString::fromStdString(text), kNotificationInfo);
}

void NXPageController::hideNotificationArea() {
  // A bar whose view was not loaded has nothing to close.
  if (!notification_ || !notification_->isViewLoaded()) return;
  notification_->notificationView()->close();
}

bool NXPageController::hideNotificationWithText(const QString& text) {
  if (!notification_ || notification_->text() != text) return false;
  hideNotificationArea();
  return true;
}

void NXPageController::addNotificationArea(QWidget* bar) {
  QWidget* pageView = view();
  if (bar->parentWidget() != pageView) {
    bar->hide();
    bar->setParent(pageView);
  }
  // Set on every notice, because a detached bar misses the page's resizes: one closed at a width
  // of 320 comes back at 400 if the page has grown.
  bar->setGeometry(0, 0, pageView->width(), bar->height());
  bar->raise();
  bar->show();
}

bool NXPageController::eventFilter(QObject* watched, QEvent* event) {
  // Leading, top and trailing edges stay on the page's.
  if (event->type() == QEvent::Resize && isViewLoaded() && watched == view() && notification_ &&
      notification_->isViewLoaded()) {
    QWidget* bar = notification_->view();
    if (bar->parentWidget() == view()) bar->setGeometry(0, 0, view()->width(), bar->height());
  }
  // The event is passed on in any case, so following the page's width does not swallow the resize.
  return NXViewController::eventFilter(watched, event);
}

}  // namespace nexalis::gui::qt
