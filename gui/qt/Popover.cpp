/*
 * Opens and closes one popover window from clicks on a status item, or runs it as an ordinary
 * window when there is no item. prepare() has to come first, since show() and dismiss() do nothing
 * without a window. Item clicks, loss of focus, the context menu and the window's own events all
 * go by windowIsOpen_, so one opening or closing gives one signal. sinceFocusLost_ carries the
 * moment of a focus loss to the click handler.
 */
#include "gui/qt/Popover.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

namespace nexalis::gui::qt {

Popover::Popover(std::unique_ptr<PopoverConfiguration> configuration, std::vector<MenuItemType> menuItems,
                 QObject* parent)
    : QObject(parent),
      look_(configuration ? PopoverLook::of(*configuration) : PopoverLook::of(DefaultConfiguration())),
      menuItems_(std::move(menuItems)) {}

Popover::~Popover() {
  // The filter comes off first so that events sent while the window is destroyed don't reach this
  // object, itself half destroyed. The QPointer reads null if the window is already gone.
  if (window_ != nullptr) {
    window_->removeEventFilter(this);
    delete window_.data();
  }
}

void Popover::prepare(const QIcon& icon, QWidget* content, std::unique_ptr<StatusItem> item) {
  if (!item && TrayStatusItem::isAvailable()) item = std::make_unique<TrayStatusItem>();
  item_ = std::move(item);
  if (item_) {
    item_->setIcon(icon);
    item_->setToolTip(QStringLiteral("Tarvelon"));
    connect(item_.get(), &StatusItem::clicked, this, &Popover::handleStatusItemButtonAction);
    prepareMenu();
    item_->show();
  }

  // Only the PopoverLook was kept from the constructor's configuration; this adapter hands its
  // values to the window through the interface again.
  class Look : public PopoverConfiguration {
   public:
    explicit Look(const PopoverLook& look) : look_(look) {}
    double popoverToStatusItemMargin() const override { return look_.popoverToStatusItemMargin; }
    PopoverColor backgroundColor() const override { return look_.backgroundColor; }
    std::optional<PopoverColor> borderColor() const override { return look_.borderColor; }
    double borderWidth() const override { return look_.borderWidth; }
    double arrowHeight() const override { return look_.arrowHeight; }
    double arrowWidth() const override { return look_.arrowWidth; }
    double cornerRadius() const override { return look_.cornerRadius; }
    EdgeInsets contentEdgeInsets() const override { return look_.contentEdgeInsets; }
    double rightEdgeMargin() const override { return look_.rightEdgeMargin; }

   private:
    PopoverLook look_;
  };
  if (window_ == nullptr) {
    window_ = new PopoverWindow(Look(look_));
    window_->setOrdinaryWindow(!item_);
    window_->installEventFilter(this);
    // Connected once, with the window, so a second prepare() doesn't double it. This handler and
    // WindowDeactivate can both report the same focus loss: the first clears windowIsOpen_, and
    // the other then does nothing.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state != Qt::ApplicationActive && windowIsOpen_ && item_ && !keepPopoverVisible_) {
        sinceFocusLost_.start();
        dismiss();
      }
    });
  }
  window_->setPopoverContentView(content);
  // The content's size plus the arrow, the border and the insets.
  if (content != nullptr) window_->adjustSize();
}

void Popover::prepareMenu() {
  if (menuItems_.empty() || !item_) return;
  menu_ = std::make_unique<QMenu>();
  for (const MenuItemType& entry : menuItems_) {
    if (entry.isSeparator()) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(QString::fromStdString(entry.item->title));
    if (!entry.item->key.empty()) action->setShortcut(QKeySequence(QString::fromStdString(entry.item->key)));
    // The captured shared pointer keeps the entry alive for the action, and its callback is looked
    // up at the click, not here.
    std::shared_ptr<StatusMenuItem> target = entry.item;
    connect(action, &QAction::triggered, this, [target] {
      if (target->action) target->action();
    });
  }
  // The menu takes the place of the popover.
  connect(menu_.get(), &QMenu::aboutToShow, this, &Popover::dismiss);
  item_->setContextMenu(menu_.get());
}

PopoverPlacement Popover::visibleStatusItemWindowFrame() const {
  if (window_ == nullptr) return PopoverPlacement{};
  QRect button = item_ ? item_->geometry() : QRect();
  // An item with an empty geometry, or one whose centre lies on no screen, falls back to the
  // primary screen.
  QScreen* screen = button.isEmpty() ? nullptr : QGuiApplication::screenAt(button.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect s = screen != nullptr ? screen->geometry() : QRect();
  const QSize size = window_->size();
  PopoverRect buttonRect{double(button.x()), double(button.y()), double(button.width()), double(button.height())};
  if (button.isEmpty()) buttonRect = PopoverRect{};
  return placePopover(PopoverRect{double(s.x()), double(s.y()), double(s.width()), double(s.height())}, buttonRect,
                      size.width(), size.height(), look_);
}

void Popover::updateWindowFrame() {
  if (window_ == nullptr) return;
  if (window_->isOrdinaryWindow()) {
    // No item to point at: the arrow (if any) points at the middle.
    window_->setArrowXLocation(window_->width() / 2.0);
    return;
  }
  PopoverPlacement placement = visibleStatusItemWindowFrame();
  window_->setArrowXLocation(placement.arrowXLocation);
  window_->move(int(placement.frame.x), int(placement.frame.y));
}

void Popover::show() {
  if (windowIsOpen_) return;
  if (shouldShowWindow_ && !shouldShowWindow_()) return;
  if (window_ == nullptr) return;
  // Placed while still hidden, so the window doesn't appear at an old position first.
  updateWindowFrame();
  window_->show();
  windowIsOpen_ = true;
  window_->raise();
  window_->activateWindow();
  Q_EMIT shown();
}

void Popover::dismiss() {
  if (window_ == nullptr || !windowIsOpen_) return;
  // Cleared before hide(), because hiding can deactivate the window and come back through
  // eventFilter(), which would otherwise start the reopen timer.
  windowIsOpen_ = false;
  window_->hide();
  Q_EMIT dismissed();
}

void Popover::handleStatusItemButtonAction() {
  if (windowIsOpen_) {
    dismiss();
    return;
  }
  // With the default guard of 300 ms, a click 120 ms after the focus loss is swallowed and the
  // timer invalidated, so the next click opens the popover. A click at 300 ms or later opens it
  // directly. A plain dismiss() doesn't start the timer.
  if (sinceFocusLost_.isValid() && sinceFocusLost_.elapsed() < reopenGuard_.count()) {
    sinceFocusLost_.invalidate();
    return;
  }
  show();
}

// Only watches: the base class returns false, so the window still handles the event itself.
bool Popover::eventFilter(QObject* watched, QEvent* event) {
  if (window_ != nullptr && watched == static_cast<QObject*>(window_.data())) {
    switch (event->type()) {
      case QEvent::WindowDeactivate:
        // Another window took the focus: the popover goes, as a popover does.
        if (windowIsOpen_ && item_ && !keepPopoverVisible_) {
          sinceFocusLost_.start();
          dismiss();
        }
        break;
      case QEvent::Close:
        // The user closed the ordinary window.
        if (windowIsOpen_) {
          windowIsOpen_ = false;
          Q_EMIT dismissed();
        }
        break;
      case QEvent::Resize:
        // A changed size moves the window's place under the item and the arrow's position with it.
        // Moving sends no resize event, so this doesn't loop.
        if (windowIsOpen_) updateWindowFrame();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace nexalis::gui::qt
