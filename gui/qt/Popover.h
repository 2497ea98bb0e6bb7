// The application's status item and its popover: a click on the item opens or
// closes the popover window under it; a right click shows the item's context
// menu (and closes the popover); the popover closes when it loses the focus
// to another window. Where the desktop has no tray (a bare X server, the
// offscreen platform), the popover is an ordinary window that the
// application opens itself and the user closes.
// Main thread only.
#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "gui/app/PopoverConfiguration.h"
#include "gui/app/PopoverGeometry.h"
#include "gui/app/PopoverMenus.h"
#include "gui/qt/PopoverWindow.h"
#include "gui/qt/StatusItem.h"

namespace nexalis::gui::qt {

class Popover : public QObject {
  Q_OBJECT

 public:
  // menuItems: the status item's context menu (none: no menu).
  explicit Popover(std::unique_ptr<PopoverConfiguration> configuration = nullptr,
                   std::vector<MenuItemType> menuItems = {}, QObject* parent = nullptr);
  ~Popover() override;

  // Makes the status item with the icon (the tray's item, or the given one;
  // none when the desktop has no tray), builds its context menu, and makes
  // the popover window hosting the content (which the window then owns).
  void prepare(const QIcon& icon, QWidget* content, std::unique_ptr<StatusItem> item = nullptr);

  // Opens the popover under the status item, unless it is open or the
  // show-window callback answers false.
  void show();
  // Closes it.
  void dismiss();
  // The status item's click: closes an open popover, opens a closed one.
  void handleStatusItemButtonAction();

  bool isOpen() const { return windowIsOpen_; }
  PopoverWindow* window() const { return window_; }
  StatusItem* item() const { return item_.get(); }
  QMenu* menu() const { return menu_.get(); }
  const PopoverLook& look() const { return look_; }

  // Asked before the popover opens; false keeps it closed.
  void setShouldShowWindowCallback(std::function<bool()> callback) { shouldShowWindow_ = std::move(callback); }

  // While true the popover stays open when it loses the focus.
  bool keepPopoverVisible() const { return keepPopoverVisible_; }
  void setKeepPopoverVisible(bool keep) { keepPopoverVisible_ = keep; }

  // A click on the item that arrives this soon after the popover closed for
  // losing the focus is the click that took the focus away: it leaves the
  // popover closed instead of opening it again.
  void setReopenGuard(std::chrono::milliseconds guard) { reopenGuard_ = guard; }

  // Places the window under the status item and points the arrow at it.
  void updateWindowFrame();

  // The frame and arrow position the window gets (screen coordinates).
  PopoverPlacement visibleStatusItemWindowFrame() const;

 Q_SIGNALS:
  void shown();
  void dismissed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void prepareMenu();

  PopoverLook look_;
  std::vector<MenuItemType> menuItems_;
  std::unique_ptr<StatusItem> item_;
  std::unique_ptr<QMenu> menu_;
  QPointer<PopoverWindow> window_;
  bool windowIsOpen_ = false;
  bool keepPopoverVisible_ = false;
  std::function<bool()> shouldShowWindow_;
  std::chrono::milliseconds reopenGuard_{300};
  QElapsedTimer sinceFocusLost_;
};

}  // namespace nexalis::gui::qt
