// The application's windows with the real main-menu handler: its entries
// follow the package database and the log-in, and the popover's Log Out
// entry logs this computer out.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"
#include "gui/app/NLHelper.h"
#include "gui/base/Localizer.h"
#include "gui/qt/AppWindows.h"
#include "gui/qt/testing/MenuTesting.h"
#include "gui/testing/FakePackageDatabase.h"
#include "gui/testing/ModelTesting.h"

namespace nexalis::gui::qt {
namespace {

class AlwaysLoginItem : public LoginItem {
 public:
  bool setEnabled(bool) override { return true; }
};

class MainMenuWindowsTest : public ::testing::Test {
 protected:
  MainMenuWindowsTest()
      : installDatabase_(database_), installVersion_("15012"), localizer_(Settings()), windows_([this] {
          AppWindows::Services services;
          services.defaults = &defaults_;
          services.loginItem = &loginItem_;
          services.menu.showPageAfterSplash = [this] { ++pageChoices_; };
          return services;
        }()) {}
  ~MainMenuWindowsTest() override {
    if (QMenu* menu = windows_.popoverController().mainMenu()) menu->hide();
  }

  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    settings.preferredLanguages = {"en"};
    return settings;
  }

  QAction* action(const QString& text) {
    return Testing::MenuEntry(windows_.popoverController().mainMenu(), text);
  }

  Testing::ModelHarness harness_;
  Testing::FakePackageDatabase database_;
  ScopedPackageDatabase installDatabase_;
  ScopedApplicationVersion installVersion_;
  ScopedLocalizer localizer_;
  MapDefaults defaults_;
  AlwaysLoginItem loginItem_;
  AppWindows windows_;
  int pageChoices_ = 0;
};

TEST_F(MainMenuWindowsTest, EntriesFollowThePackageAndTheLogIn) {
  PopoverViewController& popover = windows_.popoverController();
  popover.view();
  QAction* uninstall = action("Uninstall Tarvelon…");
  QAction* logOut = action("Log Out");
  ASSERT_TRUE(uninstall && logOut);
  popover.validateMenu(*popover.mainMenu());
  EXPECT_FALSE(uninstall->isEnabled());
  EXPECT_FALSE(logOut->isEnabled());
  database_.install(NLHelper::kDaemonPackage, "15012");
  harness_.model().loginDateProperty().set(std::chrono::system_clock::now());
  popover.validateMenu(*popover.mainMenu());
  EXPECT_TRUE(uninstall->isEnabled());
  EXPECT_TRUE(logOut->isEnabled());
}

TEST_F(MainMenuWindowsTest, LogOutEntryLogsThisComputerOut) {
  windows_.popoverController().view();
  harness_.model().localNode.set(harness_.model().node("N7"));
  harness_.model().loginDateProperty().set(std::chrono::system_clock::now());
  harness_.fake.setNextCommandId(11);
  QAction* logOut = action("Log Out");
  ASSERT_NE(logOut, nullptr);
  logOut->trigger();
  harness_.queue.runPending();
  ASSERT_EQ(harness_.fake.callsOf("NX_LogoutComputerLangAsync").size(), 1u);
  harness_.replayText(R"([{"event": "command_result", "id_cmd": 11, "status": "finished", "parameters": {},
                           "result": {"error": "OK"}}])");
  EXPECT_FALSE(harness_.model().loggedIn());
  EXPECT_EQ(pageChoices_, 1);
}

}  // namespace
}  // namespace nexalis::gui::qt
