// The content of the status item's popover: a header in the product's
// gradient, the tab view of the popover pages, a button that opens the main
// menu, one that opens the remove menu and an add button. It owns the pages
// and their PagesController, enables its buttons for the application, runs
// the bulk actions of its menus on the model, and switches start at login.
// Main thread only.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <memory>
#include <vector>

#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"
#include "gui/app/MainMenuHandler.h"
#include "gui/app/PagesController.h"
#include "gui/app/PopoverMenus.h"
#include "gui/app/StartAtLogin.h"
#include "gui/qt/NXPageController.h"
#include "gui/qt/NXViewController.h"
#include "gui/qt/QtColor.h"
#include "gui/qt/QtTabView.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui::qt {

// The seven popover pages, made by the application (the controller keeps
// them for its lifetime), and what the share action opens.
struct PopoverPages {
  std::unique_ptr<NXPageController> splash;
  std::unique_ptr<NXPageController> devices;
  std::unique_ptr<NXPageController> upgrade;
  std::unique_ptr<NXPageController> serverError;
  std::unique_ptr<NXPageController> daemonError;
  std::unique_ptr<NXPageController> sudo;
  std::unique_ptr<NXPageController> noDevices;
  // The no-devices page's sharing window.
  std::function<void()> showSharingWindow;
};

// The header band in the product's gradient, holding the title and buttons.
class PopoverHeader : public TarvelonGradientView {
  Q_OBJECT
 public:
  explicit PopoverHeader(QWidget* parent = nullptr);
};

class PopoverViewController : public NXViewController {
  Q_OBJECT

 public:
  struct Services {
    Defaults* defaults = nullptr;
    LoginItem* loginItem = nullptr;
    MainMenuHandler* menuHandler = nullptr;
    DeviceCommands* deviceCommands = nullptr;
    // The main menu's Quit entry.
    std::function<void()> quit;
  };

  // Every service must be given. Pages missing from `pages` are made as empty
  // pages.
  PopoverViewController(Services services, PopoverPages pages, QObject* parent = nullptr);
  ~PopoverViewController() override;

  QString nibName() const override { return QStringLiteral("PopoverView"); }

  // Made when the view loads.
  PagesController* pc() const { return pc_.get(); }
  QtTabView* tabs() const { return tabs_; }
  PopoverHeader* header() const { return header_; }
  QPushButton* menuButton() const { return menuButton_; }
  QPushButton* rmMenuButton() const { return rmMenuButton_; }
  QPushButton* addButton() const { return addButton_; }
  QMenu* mainMenu() const { return mainMenu_.get(); }
  QMenu* rmMenu() const { return rmMenu_.get(); }

  NXPageController& splashController() const { return *pages_.splash; }
  NXPageController& devicesController() const { return *pages_.devices; }
  NXPageController& upgradeController() const { return *pages_.upgrade; }
  NXPageController& serverErrorController() const { return *pages_.serverError; }
  NXPageController& daemonErrorController() const { return *pages_.daemonError; }
  NXPageController& sudoController() const { return *pages_.sudo; }
  NXPageController& noDevicesController() const { return *pages_.noDevices; }

  // The add button takes the argument; the remove-menu button is enabled
  // when the add button is and there are shared devices. The menu button is
  // always enabled.
  void enableButtons(bool enabled);

  // Pops up the main menu under the menu button, right-aligned with it.
  void showMenu();
  // Pops up the remove menu under its button, when there are shared devices.
  void showRmMenu();

  // The menus' actions.
  void share();
  void unshareAll();
  void removeAll();
  void disconnectAll();
  void toggleStart();
  void setInitialStartAtLogin();

  // Sets each entry of the menu enabled and checked as the tables say.
  void validateMenu(QMenu& menu);

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;

 private:
  std::unique_ptr<QMenu> buildMenu(const std::vector<PopoverMenuEntry>& entries, const char* name);
  void perform(const PopoverMenuEntry& entry);

  Services services_;
  PopoverPages pages_;
  StartAtLogin startAtLogin_;
  std::unique_ptr<PagesController> pc_;
  QPointer<QtTabView> tabs_;
  QPointer<PopoverHeader> header_;
  QPointer<QPushButton> menuButton_;
  QPointer<QPushButton> rmMenuButton_;
  QPointer<QPushButton> addButton_;
  std::unique_ptr<QMenu> mainMenu_;
  std::unique_ptr<QMenu> rmMenu_;
  rx::ScopedDisposable sharedDevicesObservation_;
};

}  // namespace nexalis::gui::qt
