// The About window on the offscreen platform: its text with and without the
// server's version, following the model, the copy to the clipboard, and the
// windows the main menu's handlers make.
#include "gui/qt/NXAboutWC.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>

#include "common/platform/Platform.h"
#include "gui/app/MainMenuHandler.h"
#include "gui/qt/AppWindows.h"
#include "gui/qt/QtSavePanel.h"
#include "gui/testing/ModelTesting.h"
#include "gui/testing/ScopedTextTable.h"

namespace nexalis::gui::qt {
namespace {

class NXAboutWCTest : public ::testing::Test {
 protected:
  // "<about-version> <short> (<build>)" of this program's information.
  static std::string firstLine() {
    const Json::Value& info = nexalis::Platform::GetInfoDictionary();
    return "Tarvelon version " + info.get("CFBundleShortVersionString", "").asString() + " (" +
           info.get("CFBundleVersion", "").asString() + ")";
  }
  std::string shown(const NXAboutWC& window) { return window.versionTextField()->text().toStdString(); }
  size_t asked() { return harness.fake.callsOf("NX_GetServerVersionAsync").size(); }

  Testing::ModelHarness harness;
  Testing::ScopedTextTable texts{R"json({"about-version": "Tarvelon version", "about-(c)": "(c) Velmaric", "About": "About"})json"};
};

TEST_F(NXAboutWCTest, ShowsTheVersionAndFollowsTheServerVersion) {
  NXAboutWC window;
  harness.queue.runPending();
  EXPECT_EQ(window.objectName(), "NXAboutWC");
  EXPECT_EQ(window.copyrightTextField()->text().toStdString(), "(c) Velmaric");
  EXPECT_EQ(shown(window), firstLine());
  EXPECT_EQ(asked(), 1u);  // the model did not know it
  harness.model().serverVersion.set("4.2.1");
  EXPECT_EQ(shown(window), firstLine() + "\nServer version 4.2.1");
}

TEST_F(NXAboutWCTest, KnownServerVersionIsNotAskedAgain) {
  harness.model().serverVersion.set("4.2.1");
  NXAboutWC window;
  harness.queue.runPending();
  EXPECT_EQ(asked(), 0u);
  EXPECT_EQ(shown(window), firstLine() + "\nServer version 4.2.1");
}

TEST_F(NXAboutWCTest, CopyPutsTheWholeTextOnTheClipboard) {
  harness.model().serverVersion.set("4.2.1");
  NXAboutWC window;
  QApplication::clipboard()->setText("before");
  window.copy();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), firstLine() + "\nServer version 4.2.1");
  // The window's copy shortcut does the same.
  auto* action = window.findChild<QAction*>("copy");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->shortcut(), QKeySequence(QKeySequence::Copy));
  QApplication::clipboard()->setText("before");
  action->trigger();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), firstLine() + "\nServer version 4.2.1");
}

TEST_F(NXAboutWCTest, HandlesMakeTheirWindowAgainAfterItClosed) {
  AboutWindows windows;
  std::shared_ptr<AboutWindow> handle = windows.make();
  handle->show();
  handle->show();
  ASSERT_EQ(windows.open().size(), 1u);
  NXAboutWC* first = windows.open().front();
  EXPECT_TRUE(first->isVisible());
  first->close();  // deleted on close
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(windows.open().empty());
  handle->show();
  EXPECT_EQ(windows.open().size(), 1u);
  // A window outlives the handle that showed it.
  windows.make()->show();
  EXPECT_EQ(windows.open().size(), 2u);
}

class NoLoginItem : public LoginItem {
 public:
  bool setEnabled(bool) override { return true; }
};

// A tray entry that only keeps its context menu.
class MenuOnlyStatusItem : public StatusItem {
 public:
  void setIcon(const QIcon&) override {}
  void setToolTip(const QString&) override {}
  void setContextMenu(QMenu*) override {}
  QRect geometry() const override { return QRect(100, 0, 24, 24); }
  void show() override {}
};

// The context menu's About makes a fresh handler, so a new window each time;
// the popover's handler keeps its one window.
TEST_F(NXAboutWCTest, TheContextMenuMakesANewWindowEachTime) {
  MapDefaults defaults;
  NoLoginItem loginItem;
  AppWindows::Services services;
  services.defaults = &defaults;
  services.loginItem = &loginItem;
  services.statusItem = std::make_unique<MenuOnlyStatusItem>();
  AppWindows windows(std::move(services));
  QMenu* menu = windows.popover().menu();
  ASSERT_NE(menu, nullptr);
  QAction* about = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text() == QStringLiteral("About")) about = action;
  }
  ASSERT_NE(about, nullptr);
  about->trigger();
  about->trigger();
  EXPECT_EQ(windows.aboutWindows().open().size(), 2u);
  windows.menuHandler().perform(MainMenuHandler::Command::about);
  windows.menuHandler().perform(MainMenuHandler::Command::about);
  EXPECT_EQ(windows.aboutWindows().open().size(), 3u);
}

TEST(QtSavePanelTest, FilterOfTheAllowedTypes) {
  EXPECT_EQ(SavePanelFilter(SavePanelRequest{"t", {"zip", "ZIP"}, "a.zip"}), QStringLiteral("zip (*.zip *.ZIP)"));
}

}  // namespace
}  // namespace nexalis::gui::qt
