/*
 * Creates the bar at its fixed height and hands each notice straight to it; the text read back is
 * the whole message, even where the label shows it shortened.
 */
#include "gui/qt/NXNotificationController.h"

namespace nexalis::gui::qt {

NXNotificationController::NXNotificationController(QObject* parent) : NXViewController(parent) {}

QWidget* NXNotificationController::loadView() { return new NXNotificationView(); }

void NXNotificationController::viewDidLoad() { view()->setFixedHeight(kNotificationHeight); }

void NXNotificationController::set(int32_t type, const QString& text, const std::optional<QString>& url) {
  notificationView()->set(type, text, url);
}

QString NXNotificationController::text() { return notificationView()->messageTextField()->message(); }

}  // namespace nexalis::gui::qt
