// The application's item in the desktop's tray: an icon that reports a plain
// click and carries the context menu the desktop shows on a right click.
// TrayStatusItem is the tray icon; tests give the popover their own item.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QRect>

class QSystemTrayIcon;

namespace nexalis::gui::qt {

class StatusItem : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~StatusItem() override = default;

  virtual void setIcon(const QIcon& icon) = 0;
  virtual void setToolTip(const QString& text) = 0;
  // The menu shown for a right click; none for no menu.
  virtual void setContextMenu(QMenu* menu) = 0;
  // Where the item is on the screen; empty when the desktop does not say.
  virtual QRect geometry() const = 0;
  virtual void show() = 0;

 Q_SIGNALS:
  // A plain (left) click or its keyboard equivalent.
  void clicked();
};

class TrayStatusItem : public StatusItem {
  Q_OBJECT

 public:
  explicit TrayStatusItem(QObject* parent = nullptr);
  ~TrayStatusItem() override;

  // Whether the desktop has a tray to put an item in.
  static bool isAvailable();

  void setIcon(const QIcon& icon) override;
  void setToolTip(const QString& text) override;
  void setContextMenu(QMenu* menu) override;
  QRect geometry() const override;
  void show() override;

 private:
  QSystemTrayIcon* tray_;
};

}  // namespace nexalis::gui::qt
