// The Qt pages in their tab view: switching with the hooks and the log line,
// operations that keep a page, the sudo page and the error pages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "gui/app/PagesController.h"
#include "gui/qt/NXColor.h"
#include "gui/qt/NXErrorPageController.h"
#include "gui/qt/NXOperationPageController.h"
#include "gui/qt/NamedImageView.h"
#include "gui/qt/QtTabView.h"
#include "gui/qt/SudoPageController.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/RecordingWorkspace.h"
#include "tests/support/Json.h"
#include "gui/app/AppLogTesting.h"

namespace nexalis::gui::qt {
namespace {

using Testing::AppLogCapture;
using nexalis::Testing::ParseJson;

// A page that records the switcher's hooks.
class HookPage : public NXPageController {
 public:
  explicit HookPage(std::string name) : name_(std::move(name)) {}
  // The switcher's log line takes its short page name from this: "NXSplashPageController" appears
  // there as "Splash" and "DevicesPageController" as "Devices".
  std::string className() const override { return name_; }
  void pageWillHide() override { hooks.push_back(name_ + " willHide"); }
  void pageDidShow() override { hooks.push_back(name_ + " didShow"); }
  std::vector<std::string> hooks;

 private:
  std::string name_;
};

// An operation page with one button and an indicator.
class FormPage : public NXOperationPageController {
 public:
  // Borrows the log-in page's class name, so the switch lines read "Login".
  std::string className() const override { return "NXLoginPageController"; }
  // The controls that an operation disables while it runs and enables again when it ends. The
  // button exists only once loadView() has run.
  QList<QWidget*> controlsToDisableWhenPerformingOperation() override { return {button}; }
  QPushButton* button = nullptr;
  NXProgress* progress = nullptr;

 protected:
  QWidget* loadView() override {
    auto* page = new NXPage();
    button = new QPushButton(QStringLiteral("Log in"), page);
    progress = new NXProgress(page);
    // Starts hidden, so a test can see that the operation itself shows the indicator and hides it
    // again.
    progress->hide();
    return page;
  }
};

// The capture is shared by the tests of the process, so a test that compares these lines has to
// clear it first.
std::vector<std::string> SwitchLines() {
  std::vector<std::string> texts;
  for (const auto& line : AppLogCapture::Get().Find("Page switch")) texts.push_back(line.text);
  return texts;
}

// A command signal the test finishes by hand.
struct ManualCommand {
  rx::SubscriberPtr<Json::Value> subscriber;
  // The subscriber is stored when somebody subscribes, so it may be used only after the signal was
  // handed to an operation. The signal refers to this object, which therefore has to outlive it.
  // The empty Disposable means that there is nothing to undo when the subscription ends.
  rx::Signal<Json::Value> signal() {
    return rx::Signal<Json::Value>::create([this](rx::SubscriberPtr<Json::Value> s) {
      subscriber = s;
      return rx::Disposable();
    });
  }
};

TEST(QtPages, SwitchingInTheTabViewWithHooksAndLogLines) {
  AppLogCapture::Get().Clear();
  QtTabView tabs;
  tabs.resize(320, 400);
  tabs.show();
  // The pages are declared after the tab view and so are destroyed before it; each deletes its own
  // view while the tab view still stands.
  HookPage splash("NXSplashPageController"), devices("DevicesPageController");
  PagesController pages(tabs, {&splash, &devices});
  EXPECT_EQ(tabs.count(), 3);  // the empty view and the two pages
  EXPECT_EQ(pages.selected(), nullptr);

  EXPECT_EQ(pages.activate(splash), &splash);
  EXPECT_EQ(tabs.currentWidget(), splash.view());
  EXPECT_EQ(pages.activate(devices), &devices);
  EXPECT_EQ(tabs.currentWidget(), devices.view());
  EXPECT_EQ(pages.selected(), &devices);
  // Activating the page that is already selected returns it, but runs no hook and writes no log
  // line, as the exact lists below prove.
  EXPECT_EQ(pages.activate(devices), &devices);
  EXPECT_EQ(splash.hooks, (std::vector<std::string>{"NXSplashPageController didShow",
                                                    "NXSplashPageController willHide"}));
  EXPECT_EQ(devices.hooks, std::vector<std::string>{"DevicesPageController didShow"});
  EXPECT_EQ(SwitchLines(),
            (std::vector<std::string>{"Page switch: nil -> Splash", "Page switch: Splash -> Devices"}));
}

TEST(QtPages, ARunningOperationKeepsItsPage) {
  Testing::ManualMainQueue queue;
  rx::ScopedMainQueue installQueue(queue);
  AppLogCapture::Get().Clear();
  QtTabView tabs;
  FormPage login;
  NXDaemonErrorPageController noDaemon;
  PagesController pages(tabs, {&login, &noDaemon});
  pages.activate(login);

  ManualCommand command;
  int handled = 0;
  // The handlers are keyed by the "error" value of the command's result. The one for "OK" checks
  // that the operation is already over when it is called, so a handler may start another operation
  // or switch the page.
  login.operation("login", login.progress, command.signal(),
                  OperationHandlers{{"OK", [&](const Json::Value&) {
                                       ++handled;
                                       EXPECT_TRUE(login.button->isEnabled());
                                       EXPECT_FALSE(login.operation().has_value());
                                     }}});
  EXPECT_EQ(login.operation(), "login");
  EXPECT_FALSE(login.button->isEnabled());
  EXPECT_EQ(login.operationProgress(), login.progress);
  EXPECT_TRUE(login.progress->isRunning());
  EXPECT_FALSE(login.progress->isHidden());

  // A null result means the switch was refused. The selected page and the visible widget have to
  // agree that nothing moved.
  EXPECT_EQ(pages.activate(noDaemon), nullptr);
  EXPECT_EQ(pages.selected(), &login);
  EXPECT_EQ(tabs.currentWidget(), login.view());

  command.subscriber->sendNext(ParseJson(R"({"error": "OK"})"));
  command.subscriber->sendCompleted();
  // The controls are back as soon as the signal completes, before the queue is run. The handler's
  // count is checked only after runPending().
  EXPECT_TRUE(login.button->isEnabled());
  EXPECT_FALSE(login.progress->isRunning());
  EXPECT_TRUE(login.progress->isHidden());
  EXPECT_EQ(login.operationProgress(), nullptr);
  queue.runPending();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(pages.activate(noDaemon), &noDaemon);
  // The refused switch leaves no line, so there are two lines for three attempts.
  EXPECT_EQ(SwitchLines(), (std::vector<std::string>{"Page switch: nil -> Login", "Page switch: Login -> DaemonError"}));
}

TEST(QtPages, UnhandledAndTimedOutCommandsShowTheirNotices) {
  Testing::ManualMainQueue queue;
  rx::ScopedMainQueue installQueue(queue);
  FormPage login;
  login.view()->resize(320, 400);
  struct Case {
    // The commands end in two ways: the first case fails the signal itself, while the other two
    // deliver a normal value whose "error" text names the problem. A null result selects the first
    // way.
    rx::Error error;  // domain "": the result below arrives as a value
    const char* result;
    const char* notice;
  } cases[] = {
      {{"offline", -1, Json::Value()}, nullptr, "https-operation-error"},
      {{"", 0, Json::Value()}, R"({"error": "timeout"})", "https-connection-timeout"},
      {{"", 0, Json::Value()}, R"({"error": "http_connection_error"})", "https-connection-error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    // The cases share one page, so the notice of the case before is taken away first and cannot
    // pass for the new one.
    login.hideNotificationArea();
    ManualCommand command;
    // With no handlers at all, each outcome falls through to the notices that the operation page
    // shows by itself.
    login.operation("login", login.progress, command.signal(), OperationHandlers{});
    if (c.result != nullptr) {
      command.subscriber->sendNext(ParseJson(c.result));
      command.subscriber->sendCompleted();
    } else {
      command.subscriber->sendError(c.error);
    }
    queue.runPending();
    NXNotificationView* bar = login.notification()->notificationView();
    EXPECT_EQ(bar->parentWidget(), login.view());
    EXPECT_EQ(bar->type(), kNotificationError);
    EXPECT_EQ(login.notification()->text().toStdString(), c.notice);
    // A failed command has to give the controls back too, or the person could not try again.
    EXPECT_TRUE(login.button->isEnabled());
  }
}

TEST(QtPages, SudoPageTextsAndButton) {
  int installs = 0;
  SudoPageController sudo([&] { ++installs; });
  EXPECT_EQ(sudo.view()->objectName(), "SudoPageController");
  // No text tables installed: the keys show.
  EXPECT_EQ(sudo.titleTextField()->text(), "sudo/title");
  EXPECT_EQ(sudo.message()->text(), "sudo/message");
  EXPECT_EQ(sudo.signInButton()->text(), "sudo/sudo.button");
  sudo.pageDidShow();
  QTest::mouseClick(sudo.signInButton(), Qt::LeftButton);
  // The second click counts as well: the button stays usable after the first, for a person who
  // turned the request down.
  QTest::mouseClick(sudo.signInButton(), Qt::LeftButton);
  EXPECT_EQ(installs, 2);
  EXPECT_EQ(PagesController::pageName(sudo.className()), "Sudo");
  // Notices still show on it.
  sudo.notifyError("Failed");
  EXPECT_EQ(sudo.notification()->text(), "Failed");
}

TEST(QtPages, ErrorPagesTitlesAndLayout) {
  NXDaemonErrorPageController noDaemon;
  NXServerErrorPageController noServer;
  NXUpgradePageController upgrade;
  struct Case {
    NXErrorPageController* page;
    const char* className;
    const char* title;
    const char* message;
    bool upgradeButton;
  } cases[] = {
      {&noDaemon, "NXDaemonErrorPageController", "noservice-title", "noservice-message", false},
      {&noServer, "NXServerErrorPageController", "offline-title", "offline-message", false},
      {&upgrade, "NXUpgradePageController", "upgrade-title", "upgrade-message", true},
  };
  // The three pages share one layout and differ in class name, texts and the upgrade button. That
  // is why the view's object name is the same for each while className() is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.className);
    EXPECT_EQ(c.page->className(), c.className);
    EXPECT_EQ(c.page->view()->objectName(), "NXErrorPageController");
    EXPECT_EQ(c.page->pageTitle()->text(), c.title);
    EXPECT_EQ(c.page->messageLabel()->text(), c.message);
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false for each
    // of them, because these pages are not shown in a window.
    EXPECT_EQ(c.page->upgradeButton()->isHidden(), !c.upgradeButton);
    EXPECT_EQ(c.page->contactSupport()->stringValue(), "contact-support-button");
    EXPECT_EQ(c.page->contactSupport()->linkDelegate(), c.page);
    EXPECT_EQ(c.page->disconnectAll()->stringValue(), "disconnect-all-button");
    EXPECT_EQ(c.page->disconnectAll()->linkDelegate(), c.page);
    EXPECT_EQ(c.page->messageHasConnections()->text(), "offline-has-connections");
    // rgb() carries the alpha value in its top byte, so an opaque grey reads 0xFFCECECE; the mask
    // leaves 0xCECECE for the comparison.
    EXPECT_EQ(c.page->offlineIcon()->palette().color(QPalette::Window).rgb() & 0xFFFFFF, 0xCECECEu);
    // The icon shows its image on the grey square, not the square alone.
    const QPixmap icon = c.page->offlineIcon()->pixmap();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.toImage(), namedImage(QString::fromLatin1(NXErrorPageController::kIconImage),
                                         colorWithInt(NXErrorPageController::kIconTint),
                                         NXErrorPageController::kIconImageSize)
                                  .toImage());
    const QImage drawn = c.page->offlineIcon()->grab().toImage();
    bool tinted = false;
    // One pixel of exactly the tint is enough, and the search stops there. Smoothed edges are
    // blended with the background, so a match comes from the inside of a stroke or filled shape.
    for (int y = 0; y < drawn.height() && !tinted; ++y) {
      for (int x = 0; x < drawn.width() && !tinted; ++x) {
        tinted = (drawn.pixelColor(x, y).rgb() & 0xFFFFFF) == NXErrorPageController::kIconTint;
      }
    }
    EXPECT_TRUE(tinted) << "the icon square shows no image";
    EXPECT_EQ(c.page->viewHasConnections()->palette().color(QPalette::Window).rgb() & 0xFFFFFF, 0xD5D5D5u);
    EXPECT_TRUE(c.page->viewHasConnections()->isHidden());
  }
  EXPECT_EQ(upgrade.upgradeButton()->text(), "upgrade-button");
}

TEST(QtPages, ErrorPageLinksAndUpgrade) {
  Testing::RecordingWorkspace workspace;
  ScopedWorkspace installed(workspace);
  NXDaemonErrorPageController noDaemon;
  NXUpgradePageController upgrade;
  // The link's rectangle depends on the field's layout, so the page gets a size and is shown
  // before the rectangles are read.
  noDaemon.view()->resize(320, 400);
  noDaemon.view()->show();
  // A click on the support link, where the field lays it out.
  std::vector<LinkPiece> pieces = noDaemon.contactSupport()->hyperlinkInfos();
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces[0].url, "support");
  // The middle of the first piece, so the click does not depend on rounding at the edges of the
  // link.
  QPoint inside(static_cast<int>(pieces[0].rect.x + pieces[0].rect.width / 2),
                static_cast<int>(pieces[0].rect.y + pieces[0].rect.height / 2));
  QTest::mouseClick(noDaemon.contactSupport(), Qt::LeftButton, Qt::NoModifier, inside);
  ASSERT_EQ(workspace.opened.size(), 1u);
  EXPECT_NE(workspace.opened[0].find("https://"), std::string::npos);

  // The base's upgrade does nothing; the upgrade page opens the download page.
  noDaemon.upgrade();
  // The count is unchanged since the click on the support link, so the base's upgrade() opened
  // nothing.
  EXPECT_EQ(workspace.opened.size(), 1u);
  upgrade.view();
  QTest::mouseClick(upgrade.upgradeButton(), Qt::LeftButton);
  ASSERT_EQ(workspace.opened.size(), 2u);
  // Only the difference is checked: the upgrade button must not lead to the same address as the
  // support link.
  EXPECT_NE(workspace.opened[1], workspace.opened[0]);
}

TEST(QtPages, ServerErrorPageShowsTheConnectionsPanelASecondLater) {
  Testing::ModelHarness harness;
  NXServerErrorPageController page;
  page.view();
  harness.model().hasConnections.set(true);

  page.pageDidShow();
  EXPECT_TRUE(page.viewHasConnections()->isHidden());
  EXPECT_FALSE(page.contactSupport()->isHidden());
  // One millisecond before the delay ends the panel is still hidden, and the next millisecond
  // brings it. The panel and the support link change places, so both are checked each time.
  harness.queue.advance(NXServerErrorPageController::kConnectionsCheckDelay - std::chrono::milliseconds(1));
  EXPECT_TRUE(page.viewHasConnections()->isHidden());
  harness.queue.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(page.viewHasConnections()->isHidden());
  EXPECT_TRUE(page.contactSupport()->isHidden());
  EXPECT_FALSE(page.isCheckScheduled());

  // Shown again: the panel stays until the next check, which cannot hide it.
  harness.model().hasConnections.set(false);
  // The connections are gone by now, so this check finds none. It can only bring the panel up;
  // taking it down is left to the "disconnect all" link.
  page.pageDidShow();
  harness.queue.advance(NXServerErrorPageController::kConnectionsCheckDelay);
  EXPECT_FALSE(page.viewHasConnections()->isHidden());

  // "Disconnect all" goes back to the support link before the service answers.
  page.linkClicked(page.disconnectAll(), QString());
  EXPECT_TRUE(page.viewHasConnections()->isHidden());
  EXPECT_FALSE(page.contactSupport()->isHidden());
  // The panel was checked before this line on purpose. The queue has to run before the call can be
  // expected in the fake's record.
  harness.queue.runPending();
  EXPECT_EQ(harness.fake.callsOf("NX_DisconnectAll").size(), 1u);
  EXPECT_EQ(harness.fake.callsOf("NX_DisconnectAll")[0].function, "NX_DisconnectAll");
}

TEST(QtPages, ServerErrorPageWithoutConnectionsAndRepeatedShowing) {
  Testing::ModelHarness harness;
  NXServerErrorPageController page;
  page.view();
  page.pageDidShow();
  // The check does run here, but it finds no connections, so the support link keeps its place.
  harness.queue.advance(NXServerErrorPageController::kConnectionsCheckDelay);
  EXPECT_TRUE(page.viewHasConnections()->isHidden());
  EXPECT_FALSE(page.contactSupport()->isHidden());

  // Two showings close together: one check, a second after the last.
  harness.model().hasConnections.set(true);
  page.pageDidShow();
  // The first showing's check was due at 1000 ms. The second showing, at 600 ms, replaces it with
  // one due at 1600 ms, so the panel is still hidden at 1200 ms and appears at 1600 ms.
  harness.queue.advance(std::chrono::milliseconds(600));
  page.pageDidShow();
  EXPECT_EQ(harness.queue.timersWaiting(), 1u);
  harness.queue.advance(std::chrono::milliseconds(600));
  EXPECT_TRUE(page.viewHasConnections()->isHidden());
  harness.queue.advance(std::chrono::milliseconds(400));
  EXPECT_FALSE(page.viewHasConnections()->isHidden());
}

TEST(QtPages, ErrorPagesOtherThanServerResetToTheSupportLink) {
  Testing::ModelHarness harness;
  NXDaemonErrorPageController page;
  page.view();
  // The page is put by hand into the opposite of the expected state, so the test sees the reset
  // and not just the state the page started with.
  page.contactSupport()->hide();
  page.viewHasConnections()->show();
  harness.model().hasConnections.set(true);
  page.pageDidShow();
  EXPECT_TRUE(page.viewHasConnections()->isHidden());
  EXPECT_FALSE(page.contactSupport()->isHidden());
  // No timer waits although the model has connections: the delayed check belongs to the server
  // error page, not to this one.
  EXPECT_EQ(harness.queue.timersWaiting(), 0u);
}

}  // namespace
}  // namespace nexalis::gui::qt

namespace nexalis::gui::qt {
namespace {

TEST(QtPages, FocusMovesToTheNextFieldThatTakesIt) {
  NXQueryPageController page;
  QWidget* view = page.view();
  auto* first = new QLineEdit(view);
  auto* disabled = new QLineEdit(view);
  auto* label = new QLabel(QStringLiteral("no focus"), view);
  auto* next = new QLineEdit(view);
  disabled->setEnabled(false);
  // The tab order is set pair by pair from the front, giving first, disabled, label, next. The
  // search has to pass over a field that is disabled and a label that takes no keyboard focus
  // before it reaches a usable one.
  QWidget::setTabOrder(first, disabled);
  QWidget::setTabOrder(disabled, label);
  QWidget::setTabOrder(label, next);
  view->show();
  QApplication::setActiveWindow(view);
  first->setFocus();
  page.focusNextView(first);
  // Asks the view which of its children last received the focus, which holds even when the window
  // system has not made the window active.
  EXPECT_EQ(view->focusWidget(), next);
}

}  // namespace
}  // namespace nexalis::gui::qt
