/*
 * Builds the popover and the log-in window with their page controllers, and carries out the
 * delegate's requests on them. The constructor fills gaps in the services, makes the log-in page,
 * then hands the popover's pages to one view controller whose view goes into the popover. A page
 * request finds its controller through page(), is switched by the PagesController of the window it
 * belongs to, and is then reported to pageShown. Callbacks capture this and raw pointers to
 * members, so the order of construction and destruction matters.
 */
#include "gui/qt/AppWindows.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/qt/NXErrorPageController.h"
#include "gui/qt/PopoverWindow.h"
#include "gui/qt/QtSavePanel.h"
#include "gui/qt/SudoPageController.h"

namespace nexalis::gui::qt {

namespace {

constexpr int kIconPixels = 32;
constexpr QRgb kIconColor = 0xFF202020;
constexpr QRgb kMockIconColor = 0xFFD01010;  // red: the events come from a file

void Quit() {
  // Queued, so the quit runs from the event loop after the click or menu command that asked for it
  // has returned.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace

QIcon MenubarIcon(bool mocking) {
  QPixmap pixmap(kIconPixels, kIconPixels);
  // A new pixmap's contents are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor::fromRgba(mocking ? kMockIconColor : kIconColor), 3));
  // A plug: a body with two pins.
  painter.drawRoundedRect(QRectF(8, 12, 16, 14), 3, 3);
  // The pins end at y 12, the body's top edge, and stand 4 in from its sides: the body runs from x
  // 8 to 24, the pins are at 12 and 20.
  painter.drawLine(QPointF(12, 5), QPointF(12, 12));
  painter.drawLine(QPointF(20, 5), QPointF(20, 12));
  painter.end();
  return QIcon(pixmap);
}

AppWindows::AppWindows(Services services) : services_(std::move(services)) {
  // A reference into services_, not a copy: makeMenuHandler() passes services_.menu to every
  // handler, so the defaults must be in place before its first call below.
  MainMenuServices& menu = services_.menu;
  if (!menu.makeAboutWindow) menu.makeAboutWindow = [this] { return aboutWindows_.make(); };
  if (!menu.savePanel) menu.savePanel = RunSavePanel;
  if (!menu.terminate) menu.terminate = Quit;
  menuHandler_ = makeMenuHandler();
  loginWindow_.setObjectName("MainWindow");
  loginWindow_.setWindowTitle("Tarvelon");
  loginWindow_.setFixedSize(kLoginWidth, kLoginHeight);
  auto* loginLayout = new QVBoxLayout(&loginWindow_);
  loginLayout->setContentsMargins(0, 0, 0, 0);
  // Adding it to the layout makes loginWindow_ its parent.
  loginTabs_ = new QtTabView();
  loginLayout->addWidget(loginTabs_);
  // A copy, so the fallback for installDaemon goes to the page and services_.login stays as given.
  LoginPageLogic::Services login = services_.login;
  if (!login.installDaemon) {
    login.installDaemon = [this] {
      // Calling an empty std::function throws, so without an installer the command does nothing.
      if (services_.installDaemon) services_.installDaemon();
    };
  }
  loginPage_ = std::make_unique<NXLoginPageController>(std::move(login));
  loginPages_ = std::make_unique<PagesController>(*loginTabs_, std::vector<Page*>{loginPage_.get()});
  loginPages_->activate(*loginPage_);

  PopoverPages pages;
  pages.splash = std::make_unique<NXSplashPageController>(services_.splash);
  pages.devices = std::make_unique<NXDevicesPageController>();
  pages.upgrade = std::make_unique<NXUpgradePageController>();
  pages.serverError = std::make_unique<NXServerErrorPageController>();
  pages.daemonError = std::make_unique<NXDaemonErrorPageController>();
  pages.sudo = std::make_unique<SudoPageController>([this] {
    if (services_.installDaemon) services_.installDaemon();
  });
  // A device shared from the sharing window shows, open, on the devices page.
  sharingOpener_ = std::make_unique<SharingWindowOpener>(
      [this](const std::shared_ptr<Device>& device) { showSharedDevice(device); });
  // A public member that can be replaced later: the no-devices page looks it up at each call
  // instead of keeping a copy of it.
  openSharingWindow = [this] { sharingOpener_->showSharingWindow(); };
  auto noDevices = std::make_unique<NoDevicesPageController>();
  noDevices->openSharingWindow = [this] {
    if (openSharingWindow) openSharingWindow();
  };
  // The popover's share command opens the sharing window through the no-devices page.
  pages.showSharingWindow = [page = noDevices.get()] { page->showSharingWindow(); };
  // Moving the unique_ptr leaves the page at the same address, so the raw pointer captured above
  // stays valid. The capture has to come before the move.
  pages.noDevices = std::move(noDevices);
  PopoverViewController::Services popoverServices;
  popoverServices.defaults = services_.defaults;
  popoverServices.loginItem = services_.loginItem;
  // The view controller gets plain pointers to members declared before popoverController_, which
  // therefore outlive it.
  popoverServices.menuHandler = menuHandler_.get();
  popoverServices.deviceCommands = &deviceCommands_;
  popoverServices.quit = Quit;
  popoverController_ = std::make_unique<PopoverViewController>(popoverServices, std::move(pages));

  popover_ = std::make_unique<Popover>(
      std::make_unique<AppPopoverConfig>(),
      statusItemMenuItems([this] { return makeMenuHandler(); }, Quit));
  // Needs the view controller to exist already, and leaves services_.statusItem null.
  popover_->prepare(MenubarIcon(services_.mocking), popoverController_->view(), std::move(services_.statusItem));
}

// The popover's window owns the controller's view; the pages go after it.
AppWindows::~AppWindows() {
  // The opener goes first because its callback enters showSharedDevice(), which uses the popover's
  // controller.
  sharingOpener_.reset();
  popover_.reset();
  popoverController_.reset();
  loginPages_.reset();
  // Deleting a child widget detaches it from its parent, so loginWindow_ does not delete it a
  // second time.
  delete loginTabs_;
}

std::unique_ptr<MainMenuHandler> AppWindows::makeMenuHandler() const {
  return std::make_unique<MainMenuHandlerImpl>(services_.menu);
}

NXPageController& AppWindows::page(AppPage which) const {
  PopoverViewController& popover = *popoverController_;
  switch (which) {
    case AppPage::kSplash:
      return popover.splashController();
    case AppPage::kLogin:
      return *loginPage_;
    case AppPage::kDevices:
      return popover.devicesController();
    case AppPage::kNoDevices:
      return popover.noDevicesController();
    case AppPage::kDaemonError:
      return popover.daemonErrorController();
    case AppPage::kServerError:
      return popover.serverErrorController();
    case AppPage::kUpgrade:
      return popover.upgradeController();
    case AppPage::kSudo:
      return popover.sudoController();
  }
  // Every case above returns, so only a value outside them gets here; the splash page stands in
  // because a reference must be returned.
  return popover.splashController();
}

QWidget& AppWindows::popoverWindow() const { return *popover_->window(); }

bool AppWindows::activatePage(AppPage which) {
  NXPageController& target = page(which);
  // Each window keeps its own selection: showing the log-in page leaves the popover's selected
  // page as it was.
  PagesController& pages = which == AppPage::kLogin ? *loginPages_ : *popoverController_->pc();
  // A null result counts as no switch: the caller gets false and pageShown is not called.
  if (pages.activate(target) == nullptr) return false;
  if (pageShown) pageShown(target, which == AppPage::kLogin ? loginWindow_ : popoverWindow());
  return true;
}

bool AppWindows::isSplashPageSelected() const {
  return popoverController_->pc()->selected() == &popoverController_->splashController();
}

void AppWindows::enablePopoverButtons(bool enabled) { popoverController_->enableButtons(enabled); }

bool AppWindows::popoverButtonsEnabled() const {
  // Without an add button the answer is false.
  return popoverController_->addButton() != nullptr && popoverController_->addButton()->isEnabled();
}

void AppWindows::showPopover() { popover_->show(); }

void AppWindows::dismissPopover() { popover_->dismiss(); }

// The callback's result decides whether a click on the status item opens the popover; each mode
// replaces the callback of the one before.
void AppWindows::setShowWindowMode(ShowWindowMode mode) {
  showWindowMode_ = mode;
  switch (mode) {
    case ShowWindowMode::kNone:
      popover_->setShouldShowWindowCallback(nullptr);
      break;
    case ShowWindowMode::kOpen:
      popover_->setShouldShowWindowCallback([] { return true; });
      break;
    case ShowWindowMode::kRaiseLogin:
      // A click on the status item raises the log-in window instead.
      popover_->setShouldShowWindowCallback([this] {
        raiseLoginWindow();
        return false;
      });
      break;
  }
}

// Only hidden, so raiseLoginWindow() can show the same window and page again.
void AppWindows::closeLoginWindow() { loginWindow_.hide(); }

void AppWindows::raiseLoginWindow() {
  loginWindow_.show();
  loginWindow_.raise();
  loginWindow_.activateWindow();
}

void AppWindows::splashShowPleaseWait() { splashPage().showPleaseWait(); }

void AppWindows::splashStartSetup() { splashPage().startSetup(); }

void AppWindows::loginPageLogin() { loginPage_->login(); }

void AppWindows::splashShowConnecting() { splashPage().showConnecting(); }

void AppWindows::setInitialStartAtLogin() { popoverController_->setInitialStartAtLogin(); }

void AppWindows::updateBanners(const Json::Value* banners) { devicesPage().updateBanners(banners); }

NXSplashPageController& AppWindows::splashPage() const {
  // The cast holds because the constructor puts an NXSplashPageController in this place; the two
  // accessors below rely on the same rule.
  return static_cast<NXSplashPageController&>(page(AppPage::kSplash));
}

NXDevicesPageController& AppWindows::devicesPage() const {
  return static_cast<NXDevicesPageController&>(page(AppPage::kDevices));
}

NoDevicesPageController& AppWindows::noDevicesPage() const {
  return static_cast<NoDevicesPageController&>(page(AppPage::kNoDevices));
}

void AppWindows::showSharedDevice(const std::shared_ptr<Device>& device) {
  enablePopoverButtons(true);
  // The device is added only once its page shows; the buttons stay enabled even when the switch
  // fails.
  if (activatePage(AppPage::kDevices)) devicesPage().addDevice(device);
}

void AppWindows::notifyError(const std::string& message) {
  // Goes to the popover's selected page, never to the log-in page; with nothing selected the
  // message is dropped.
  if (Page* selected = popoverController_->pc()->selected()) selected->notifyError(message);
}

void AppWindows::notifyInfo(const std::string& message) {
  if (Page* selected = popoverController_->pc()->selected()) selected->notifyInfo(message);
}

void AppWindows::terminate() { Quit(); }

}  // namespace nexalis::gui::qt
