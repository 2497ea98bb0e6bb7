/*
 * Drives the controller with a fake tab view and fake pages that record what is called on them.
 * Hook order is read from each page's events, selections and first responders from the tab view,
 * and the switch messages from the log capture. The capture is reached through Get() and outlives
 * a single controller, so tests that read it clear it first.
 */
#include "gui/app/PagesController.h"

#include <gtest/gtest.h>

#include "gui/testing/FakePages.h"
#include "gui/app/AppLogTesting.h"

namespace nexalis::gui {
namespace {

using Testing::FakePage;
using Testing::FakeTabView;

// Returns the captured switch messages in order and checks on the way that each was logged at info
// level.
std::vector<std::string> SwitchLines() {
  std::vector<std::string> texts;
  for (const auto& line : Testing::AppLogCapture::Get().Find("Page switch")) {
    EXPECT_EQ(line.kind, kAppLogInfo);
    texts.push_back(line.text);
  }
  return texts;
}

TEST(PagesController, AddsEveryPageInOrder) {
  FakeTabView tabs;
  FakePage splash("NXSplashPageController"), sudo("SudoPageController");
  PagesController pages(tabs, {&splash, &sudo});
  EXPECT_EQ(tabs.pages, (std::vector<Page*>{&splash, &sudo}));
  // Adding pages selects none of them; the first activate() does that.
  EXPECT_EQ(pages.selected(), nullptr);
}

TEST(PagesController, SwitchesWithHooksAndLogsTheShortNames) {
  Testing::AppLogCapture::Get().Clear();
  FakeTabView tabs;
  FakePage splash("NXSplashPageController"), sudo("SudoPageController");
  PagesController pages(tabs, {&splash, &sudo});

  // Nothing selected yet: nobody is asked or hidden, the old name is "nil".
  EXPECT_EQ(pages.activate(splash), &splash);
  EXPECT_EQ(splash.events, std::vector<std::string>{"didShow"});
  EXPECT_EQ(pages.selected(), &splash);

  EXPECT_EQ(pages.activate(sudo), &sudo);
  // The old page is asked before it is told: canHide must come before willHide, since a refusal
  // has to leave it untouched.
  EXPECT_EQ(splash.events, (std::vector<std::string>{"didShow", "canHide", "willHide"}));
  EXPECT_EQ(sudo.events, std::vector<std::string>{"didShow"});
  EXPECT_EQ(tabs.firstResponders, (std::vector<Page*>{&splash, &sudo}));
  EXPECT_EQ(SwitchLines(), (std::vector<std::string>{"Page switch: nil -> Splash", "Page switch: Splash -> Sudo"}));
}

TEST(PagesController, ActivatingTheShownPageSelectsAgainWithoutHooksOrLog) {
  Testing::AppLogCapture::Get().Clear();
  FakeTabView tabs;
  FakePage devices("DevicesPageController");
  PagesController pages(tabs, {&devices});
  pages.activate(devices);
  // Drops the traces of the first activation, so that what follows belongs to the repeated one.
  Testing::AppLogCapture::Get().Clear();
  devices.events.clear();

  EXPECT_EQ(pages.activate(devices), &devices);
  // The shown page is asked even when it is activated again, so a page that refuses to hide also
  // makes its own activation answer nullptr.
  EXPECT_EQ(devices.events, std::vector<std::string>{"canHide"});
  // One selection from each activate() call: selecting and focusing happen before the early return
  // for a page already shown.
  EXPECT_EQ(tabs.selections.size(), 2u);
  EXPECT_EQ(tabs.firstResponders.size(), 2u);
  EXPECT_TRUE(SwitchLines().empty());
}

TEST(PagesController, APageThatRefusesToHideKeepsTheTabView) {
  Testing::AppLogCapture::Get().Clear();
  FakeTabView tabs;
  FakePage login("NXLoginPageController"), error("NXDaemonErrorPageController");
  PagesController pages(tabs, {&login, &error});
  pages.activate(login);
  Testing::AppLogCapture::Get().Clear();
  login.canHide = false;

  EXPECT_EQ(pages.activate(error), nullptr);
  EXPECT_EQ(pages.selected(), &login);
  // No willHide after the canHide: the refusal returns before any hook, selection or log line.
  EXPECT_EQ(login.events, (std::vector<std::string>{"didShow", "canHide"}));
  EXPECT_TRUE(error.events.empty());
  EXPECT_EQ(tabs.selections.size(), 1u);
  EXPECT_TRUE(SwitchLines().empty());

  // The refusal is the page's to lift.
  login.canHide = true;
  EXPECT_EQ(pages.activate(error), &error);
  // A single line, because the refused attempt logged nothing.
  EXPECT_EQ(SwitchLines(), std::vector<std::string>{"Page switch: Login -> DaemonError"});
}

TEST(PagesController, PageNames) {
  // The optional NX is matched greedily and so stays out of the name. "PageController" alone has
  // no character left for the name group, so the pattern fails and the class name comes back
  // unchanged, as it does for the empty string.
  struct Case {
    const char* className;
    const char* name;
  } cases[] = {
      {"NXSplashPageController", "Splash"},
      {"SudoPageController", "Sudo"},
      {"NoDevicesPageController", "NoDevices"},
      {"Tarvelon.DevicesPageController", "Devices"},
      {"Tarvelon.NXUpgradePageController", "Upgrade"},
      {"NXServerErrorPageController", "ServerError"},
      {"PopoverViewController", "PopoverViewController"},
      {"PageController", "PageController"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PagesController::pageName(c.className), c.name) << c.className;
}

}  // namespace
}  // namespace nexalis::gui
