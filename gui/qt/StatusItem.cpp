/*
 * Implements the tray item with Qt's system tray icon: calls are passed straight to it, and its
 * activations come back as the clicked signal.
 */
#include "gui/qt/StatusItem.h"

#include <QSystemTrayIcon>

namespace nexalis::gui::qt {

TrayStatusItem::TrayStatusItem(QObject* parent) : StatusItem(parent), tray_(new QSystemTrayIcon(this)) {
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as the right click that opens the context menu, are not reported as
    // clicks.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) Q_EMIT clicked();
  });
}

TrayStatusItem::~TrayStatusItem() = default;

bool TrayStatusItem::isAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayStatusItem::setIcon(const QIcon& icon) { tray_->setIcon(icon); }
void TrayStatusItem::setToolTip(const QString& text) { tray_->setToolTip(text); }
void TrayStatusItem::setContextMenu(QMenu* menu) { tray_->setContextMenu(menu); }
QRect TrayStatusItem::geometry() const { return tray_->geometry(); }
void TrayStatusItem::show() { tray_->show(); }

}  // namespace nexalis::gui::qt
