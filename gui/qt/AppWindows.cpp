#include "gui/qt/AppWindows.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QVBoxLayout>

#include "gui/base/Localizer.h"

namespace nexalis::gui::qt {

namespace {

QString Text(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

// The popover's pages and the placeholders of those made elsewhere.
std::unique_ptr<NXPageController> MakePage(AppPage page) {
  switch (page) {
    case AppPage::kSplash:
      return std::make_unique<NXSplashPageController>();
    case AppPage::kLogin:
      return std::make_unique<NXLoginPageController>();
    case AppPage::kDevices:
      return std::make_unique<NXDevicesPageController>();
    case AppPage::kNoDevices:
      return std::make_unique<NoDevicesPageController>();
    case AppPage::kDaemonError:
      return std::make_unique<PlaceholderPageController>(AppPageClassName(page), Text("error/daemon/title"),
                                                         Text("error/daemon/message"));
    case AppPage::kServerError:
      return std::make_unique<PlaceholderPageController>(AppPageClassName(page), Text("error/server/title"),
                                                         Text("error/server/message"));
    case AppPage::kUpgrade:
      return std::make_unique<PlaceholderPageController>(AppPageClassName(page), Text("error/upgrade/title"),
                                                         Text("error/upgrade/message"));
    case AppPage::kSudo:
      return std::make_unique<PlaceholderPageController>(AppPageClassName(page), Text("sudo/title"),
                                                         Text("sudo/message"));
  }
  return nullptr;
}

constexpr AppPage kPopoverPages[] = {AppPage::kSplash,      AppPage::kDevices,     AppPage::kNoDevices,
                                     AppPage::kDaemonError, AppPage::kServerError, AppPage::kUpgrade,
                                     AppPage::kSudo};

}  // namespace

AppWindows::AppWindows() {
  popoverWindow_.setObjectName("PopoverView");
  popoverWindow_.setWindowTitle("Tarvelon");
  popoverWindow_.setFixedSize(kPopoverWidth, kPopoverHeight);
  auto* popoverLayout = new QVBoxLayout(&popoverWindow_);
  popoverLayout->setContentsMargins(0, 0, 0, 0);
  popoverTabs_ = new QtTabView();
  popoverLayout->addWidget(popoverTabs_, 1);
  buttons_ = new QWidget();
  auto* buttonRow = new QHBoxLayout(buttons_);
  buttonRow->addStretch();
  buttonRow->addWidget(new QPushButton(Text("Quit")));
  popoverLayout->addWidget(buttons_);
  QObject::connect(static_cast<QPushButton*>(buttonRow->itemAt(1)->widget()), &QPushButton::clicked,
                   [] { QCoreApplication::quit(); });

  loginWindow_.setObjectName("MainWindow");
  loginWindow_.setWindowTitle("Tarvelon");
  loginWindow_.setFixedSize(kLoginWidth, kLoginHeight);
  auto* loginLayout = new QVBoxLayout(&loginWindow_);
  loginLayout->setContentsMargins(0, 0, 0, 0);
  loginTabs_ = new QtTabView();
  loginLayout->addWidget(loginTabs_);

  std::vector<Page*> popoverPages;
  for (AppPage page : kPopoverPages) {
    pages_[page] = MakePage(page);
    popoverPages.push_back(pages_[page].get());
  }
  pages_[AppPage::kLogin] = MakePage(AppPage::kLogin);
  popoverPages_ = std::make_unique<PagesController>(*popoverTabs_, popoverPages);
  loginPages_ = std::make_unique<PagesController>(*loginTabs_, std::vector<Page*>{pages_[AppPage::kLogin].get()});
  loginPages_->activate(*pages_[AppPage::kLogin]);
}

// The windows (and with them the pages' views) go before the page objects.
AppWindows::~AppWindows() {
  popoverPages_.reset();
  loginPages_.reset();
  delete popoverTabs_;
  delete loginTabs_;
}

NXPageController& AppWindows::page(AppPage page) const { return *pages_.at(page); }

bool AppWindows::activatePage(AppPage which) {
  NXPageController& target = page(which);
  PagesController& pages = which == AppPage::kLogin ? *loginPages_ : *popoverPages_;
  if (pages.activate(target) == nullptr) return false;
  if (which == AppPage::kDevices) static_cast<NXDevicesPageController&>(target).reload();
  if (pageShown) pageShown(target, which == AppPage::kLogin ? loginWindow_ : popoverWindow_);
  return true;
}

bool AppWindows::isSplashPageSelected() const {
  return popoverPages_->selected() == pages_.at(AppPage::kSplash).get();
}

void AppWindows::enablePopoverButtons(bool enabled) {
  buttonsEnabled_ = enabled;
  buttons_->setEnabled(enabled);
}

void AppWindows::showPopover() {
  popoverWindow_.show();
  popoverWindow_.raise();
}

void AppWindows::dismissPopover() { popoverWindow_.hide(); }

void AppWindows::closeLoginWindow() { loginWindow_.hide(); }

void AppWindows::raiseLoginWindow() {
  loginWindow_.show();
  loginWindow_.raise();
  loginWindow_.activateWindow();
}

void AppWindows::splashShowPleaseWait() { static_cast<NXSplashPageController&>(page(AppPage::kSplash)).showPleaseWait(); }

void AppWindows::splashStartSetup() { static_cast<NXSplashPageController&>(page(AppPage::kSplash)).startSetup(); }

void AppWindows::loginPageLogin() { static_cast<NXLoginPageController&>(page(AppPage::kLogin)).login(); }

void AppWindows::setInitialStartAtLogin() {}

void AppWindows::updateBanners(const Json::Value*) {}

void AppWindows::notifyError(const std::string& message) {
  if (Page* selected = popoverPages_->selected()) selected->notifyError(message);
}

void AppWindows::terminate() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace nexalis::gui::qt
