/*
 * Drives a real PopoverViewController with recording services in place of the login item, the
 * device commands and the menu handler, and checks its buttons, its menus and the actions that
 * depend on the shown page. The fixture puts devices of a local and of another node into a scoped
 * model; the tests then click buttons or trigger menu entries and read what the recorders noted.
 * Every test but the last calls view() first, because the pages controller, the buttons and the
 * menus are made when the view loads. No test runs the manual main queue itself, so what is
 * checked has to happen without it.
 */
#include "gui/qt/PopoverViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QPushButton>
#include <algorithm>

#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/qt/testing/MenuTesting.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/app/AppLogTesting.h"

namespace nexalis::gui::qt {
namespace {

// Answers true to each call, so the code that switches start at login sees a success; the calls
// keep their arguments in order, which shows both how often and which way it was switched.
class RecordingLoginItem : public LoginItem {
 public:
  bool setEnabled(bool enabled) override {
    calls.push_back(enabled);
    return true;
  }
  std::vector<bool> calls;
};

// Notes the calls and leaves the model alone, so devices stay in the shared list after a "remove"
// and a later bulk action finds them again.
class RecordingCommands : public DeviceCommands {
 public:
  void unshare(Device& device) override { calls.push_back("unshare " + device.id); }
  void remove(Device& device) override { calls.push_back("remove " + device.id); }
  void disconnectAll(Model&) override { calls.push_back("disconnectAll"); }
  std::vector<std::string> calls;
};

// Refuses the uninstall command and accepts the others, which lets a test tell a refusal by the
// handler from one by the controller's own rules.
class RecordingHandler : public MainMenuHandler {
 public:
  void perform(Command command) override { calls.push_back(name(command)); }
  bool validate(Command command) const override { return command != Command::uninstall; }
  std::vector<std::string> calls;
};

// Holds the whole surroundings of one controller. The controller gets plain pointers to the
// defaults and the recorders, and its callbacks capture the fixture, so it must go before they do.
class PopoverViewControllerTest : public ::testing::Test {
 protected:
  // The local node is set before the controller is made; devices of local_ count as the user's own
  // and those of other_ do not. Only the sharing window is filled in `pages`, so the tests run on
  // the empty pages that the controller makes itself.
  PopoverViewControllerTest() : installQueue_(queue_), localizer_(Settings()) {
    local_ = model().node("1");
    other_ = model().node("2");
    model().localNode.set(local_);
    PopoverViewController::Services services;
    services.defaults = &defaults_;
    services.loginItem = &loginItem_;
    services.menuHandler = &handler_;
    services.deviceCommands = &commands_;
    services.quit = [this] { ++quits_; };
    PopoverPages pages;
    pages.showSharingWindow = [this] { ++sharingWindows_; };
    controller_ = std::make_unique<PopoverViewController>(std::move(services), std::move(pages));
  }
  // Open menus are hidden before the controller deletes them. Both pointers are null when a test
  // never loaded the view, hence the check. The queue runs last, so work left on it is done while
  // the model and the recorders still exist.
  ~PopoverViewControllerTest() override {
    for (QWidget* menu : {static_cast<QWidget*>(controller_->mainMenu()), static_cast<QWidget*>(controller_->rmMenu())}) {
      if (menu != nullptr) menu->hide();
    }
    controller_.reset();
    queue_.runPending();
  }

  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    settings.preferredLanguages = {"en"};
    return settings;
  }

  Model& model() { return scoped_.get(); }

  // Sets a whole new list instead of changing the current one in place, so observers of
  // sharedDevices are told. The id is not checked for duplicates. The device is returned so that a
  // test can change it after it is in the list.
  std::shared_ptr<Device> add(const std::string& id, const std::shared_ptr<Node>& node) {
    auto device = std::make_shared<Device>(id, node);
    Model::DeviceList list = model().sharedDevices.get();
    list.push_back(device);
    model().sharedDevices.set(list);
    return device;
  }

  QAction* action(QMenu* menu, const QString& text) { return Testing::MenuEntry(menu, text); }

  // Members are built in this order and destroyed in reverse: the queue comes before the object
  // that installs it, and both come before the model. Moving them would let the model or the
  // controller start without the test's queue.
  Testing::ManualMainQueue queue_;
  rx::ScopedMainQueue installQueue_;
  ScopedLocalizer localizer_;
  ScopedModel scoped_;
  std::shared_ptr<Node> local_;
  std::shared_ptr<Node> other_;
  MapDefaults defaults_;
  RecordingLoginItem loginItem_;
  RecordingCommands commands_;
  RecordingHandler handler_;
  int quits_ = 0;
  int sharingWindows_ = 0;
  std::unique_ptr<PopoverViewController> controller_;
};

TEST_F(PopoverViewControllerTest, LoadingTheViewMakesThePagesAndShowsTheSplash) {
  // Entries logged earlier would spoil the count of exactly one page switch below.
  Testing::AppLogCapture::Get().Clear();
  EXPECT_FALSE(controller_->isViewLoaded());
  QWidget* view = controller_->view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->objectName(), QStringLiteral("PopoverView"));
  ASSERT_NE(controller_->pc(), nullptr);
  // The tab view holds the seven pages (after its empty item) in this order.
  QtTabView* tabs = controller_->tabs();
  ASSERT_EQ(tabs->count(), 8);
  const std::vector<NXPageController*> order = {
      &controller_->noDevicesController(), &controller_->devicesController(),   &controller_->splashController(),
      &controller_->upgradeController(),   &controller_->serverErrorController(), &controller_->daemonErrorController(),
      &controller_->sudoController()};
  // Item 0 is the empty one, so page i sits at index i + 1: the splash, third in `order`, is at
  // index 3.
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(tabs->widget(int(i) + 1), order[i]->view());
  EXPECT_EQ(controller_->pc()->selected(), &controller_->splashController());
  EXPECT_EQ(controller_->splashController().className(), "NXSplashPageController");
  EXPECT_EQ(Testing::AppLogCapture::Get().Find("Page switch: nil -> Splash").size(), 1u);
  // The header is the product's gradient, left to right.
  QWidget* header = controller_->header();
  // The width fixes where the gradient ends: its first colour is read at column 0 and its last at
  // column 359.
  header->resize(360, header->height());
  QImage band(header->size(), QImage::Format_ARGB32);
  // Without DrawChildren the title and the buttons are left out and cannot cover the sampled
  // pixels.
  header->render(&band, QPoint(), QRegion(), QWidget::DrawWindowBackground);
  // The mask drops the alpha byte that rgb() carries on top, leaving red, green and blue to
  // compare.
  EXPECT_EQ(band.pixelColor(0, 1).rgb() & 0xFFFFFF, 0x21B9F1u);
  EXPECT_EQ(band.pixelColor(359, 1).rgb() & 0xFFFFFF, 0x751CDFu);
  // Buttons start disabled, except the menu button.
  EXPECT_FALSE(controller_->addButton()->isEnabled());
  EXPECT_FALSE(controller_->rmMenuButton()->isEnabled());
  EXPECT_TRUE(controller_->menuButton()->isEnabled());
}

TEST_F(PopoverViewControllerTest, RemoveMenuButtonFollowsTheDevicesAndTheAddButton) {
  controller_->view();
  controller_->enableButtons(true);
  EXPECT_TRUE(controller_->addButton()->isEnabled());
  EXPECT_FALSE(controller_->rmMenuButton()->isEnabled());  // no shared devices
  add("a", other_);
  // enableButtons is not called again here: the change of the shared list alone has to update the
  // button.
  EXPECT_TRUE(controller_->rmMenuButton()->isEnabled());
  controller_->enableButtons(false);
  EXPECT_FALSE(controller_->rmMenuButton()->isEnabled());
  add("b", local_);
  EXPECT_FALSE(controller_->rmMenuButton()->isEnabled());  // the add button is still off
  EXPECT_TRUE(controller_->menuButton()->isEnabled());
  controller_->enableButtons(true);
  // The reverse case: the add button stays on, and emptying the list is enough to disable the
  // remove menu.
  model().sharedDevices.set({});
  EXPECT_FALSE(controller_->rmMenuButton()->isEnabled());
}

// How close to white the brightest pixel of the button's title is, as the
// button is drawn over the header: the smallest channel of that pixel.
int TitleWhiteness(QWidget* header, QPushButton* button) {
  QImage band(header->size(), QImage::Format_ARGB32);
  header->render(&band, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  // geometry() is relative to the button's parent, so it fits the header's image only while the
  // button is a direct child of the header.
  const QRect area = button->geometry();
  int whitest = 0;
  // bottom() and right() of a QRect are the last row and column inside it, so the loops include
  // them.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor pixel = band.pixelColor(x, y);
      // Taking the smallest channel keeps bright colours from passing as white: the gradient's
      // 0x21B9F1 has channels 33, 185 and 241 and counts as 33, while pure white counts as 255.
      whitest = std::max(whitest, std::min({pixel.red(), pixel.green(), pixel.blue()}));
    }
  }
  return whitest;
}

TEST_F(PopoverViewControllerTest, DisabledHeaderButtonsAreDrawnDimmed) {
  QWidget* view = controller_->view();
  view->resize(360, 480);
  // The view is never shown here, so the layouts are run by hand, the outer one first because it
  // gives the header the size its own layout divides. The buttons' geometry is read afterwards.
  view->layout()->activate();
  controller_->header()->layout()->activate();
  // Without a shared device the remove-menu button would stay disabled and the assertion in the
  // loop would fail.
  add("a", other_);
  struct Case {
    const char* name;
    QPushButton* button;
  } cases[] = {
      {"add", controller_->addButton()},
      {"remove menu", controller_->rmMenuButton()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->enableButtons(true);
    ASSERT_TRUE(c.button->isEnabled());
    const QImage enabledLook = c.button->grab().toImage();
    const int enabledWhiteness = TitleWhiteness(controller_->header(), c.button);
    controller_->enableButtons(false);
    ASSERT_FALSE(c.button->isEnabled());
    const QImage disabledLook = c.button->grab().toImage();
    const int disabledWhiteness = TitleWhiteness(controller_->header(), c.button);
    EXPECT_NE(enabledLook, disabledLook);
    // The enabled title is white; the disabled one lets the gradient through.
    EXPECT_GE(enabledWhiteness, 200);
    // The gap of 60 rules out small rendering differences: an enabled title at 255 needs a
    // disabled one below 195.
    EXPECT_LT(disabledWhiteness, enabledWhiteness - 60) << enabledWhiteness;
  }
}

TEST_F(PopoverViewControllerTest, MenusPopUpWithNothingSelected) {
  controller_->view()->resize(360, 480);
  controller_->view()->show();
  controller_->showRmMenu();
  EXPECT_FALSE(controller_->rmMenu()->isVisible());  // no shared devices: never opens
  add("a", local_);
  controller_->showRmMenu();
  EXPECT_TRUE(controller_->rmMenu()->isVisible());
  EXPECT_EQ(controller_->rmMenu()->activeAction(), nullptr);
  controller_->rmMenu()->hide();

  QPushButton* button = controller_->menuButton();
  button->click();
  QMenu* menu = controller_->mainMenu();
  ASSERT_TRUE(menu->isVisible());
  EXPECT_EQ(menu->activeAction(), nullptr);
  // Right-aligned with the button, under it.
  const QPoint below = button->mapToGlobal(QPoint(button->width(), button->height()));
  EXPECT_EQ(menu->geometry().top(), below.y());
  // With the point at x 350 and a menu 180 wide, the left edge has to be at 170.
  EXPECT_EQ(menu->geometry().left() + menu->sizeHint().width(), below.x());
  menu->hide();
  controller_->view()->hide();
}

TEST_F(PopoverViewControllerTest, MenuEntriesAreValidated) {
  controller_->view();
  QMenu* main = controller_->mainMenu();
  QMenu* remove = controller_->rmMenu();
  QAction* start = action(main, "Start at Login");
  QAction* disconnect = action(main, "Disconnect All");
  QAction* uninstall = action(main, "Uninstall Tarvelon…");
  QAction* unshare = action(remove, "Stop Sharing All My Devices");
  QAction* removeAll = action(remove, "Remove All My Devices");
  // The entries are found by their English text; a missing one stops the test here, before a null
  // pointer is used.
  ASSERT_TRUE(start && disconnect && uninstall && unshare && removeAll);

  // A device of another node without connections: there is nothing to disconnect and nothing of
  // the user's own to unshare or remove.
  add("a", other_);
  controller_->validateMenu(*main);
  controller_->validateMenu(*remove);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(start->isCheckable());
  EXPECT_FALSE(start->isChecked());
  EXPECT_FALSE(disconnect->isEnabled());
  EXPECT_FALSE(uninstall->isEnabled());  // the handler says no
  EXPECT_FALSE(unshare->isEnabled());
  EXPECT_FALSE(removeAll->isEnabled());

  defaults_.setBool("autostart", true);
  // The connection is added after the list was set, so validateMenu has to read the device's state
  // at the time of the call.
  add("b", local_)->connections.push_back("c1");
  controller_->validateMenu(*main);
  controller_->validateMenu(*remove);
  EXPECT_TRUE(start->isChecked());
  EXPECT_TRUE(disconnect->isEnabled());
  EXPECT_TRUE(unshare->isEnabled());
  EXPECT_TRUE(removeAll->isEnabled());
  EXPECT_TRUE(action(remove, "Disconnect All")->isEnabled());
}

TEST_F(PopoverViewControllerTest, EntriesRunTheirActions) {
  controller_->view();
  add("a", local_);
  add("b", other_);
  add("c", local_);
  // trigger() runs the entry without opening the menu, and none of these entries was validated
  // first.
  action(controller_->rmMenu(), "Stop Sharing All My Devices")->trigger();
  action(controller_->rmMenu(), "Remove All My Devices")->trigger();
  action(controller_->rmMenu(), "Disconnect All")->trigger();
  // Device b belongs to the other node and is skipped. Disconnecting is one call for the whole
  // model, not one per device.
  EXPECT_EQ(commands_.calls, (std::vector<std::string>{"unshare a", "unshare c", "remove a", "remove c",
                                                        "disconnectAll"}));

  QMenu* main = controller_->mainMenu();
  action(main, "About Tarvelon")->trigger();
  action(main, "Log Out")->trigger();
  EXPECT_EQ(handler_.calls, (std::vector<std::string>{"about:", "logOut:"}));
  action(main, "Quit Tarvelon")->trigger();
  EXPECT_EQ(quits_, 1);

  // Start at login, twice.
  action(main, "Start at Login")->trigger();
  EXPECT_TRUE(defaults_.boolForKey("autostart"));
  action(main, "Start at Login")->trigger();
  EXPECT_FALSE(defaults_.boolForKey("autostart"));
  // The key starts unset, which counts as off, so the first trigger switches on and the second
  // off.
  EXPECT_EQ(loginItem_.calls, (std::vector<bool>{true, false}));
}

TEST_F(PopoverViewControllerTest, ShareOnlyFromTheDevicePages) {
  controller_->view();
  controller_->enableButtons(true);
  controller_->addButton()->click();  // the splash page is shown
  action(controller_->mainMenu(), "Share a Device…")->trigger();
  EXPECT_EQ(sharingWindows_, 0);
  controller_->pc()->activate(controller_->noDevicesController());
  controller_->addButton()->click();
  EXPECT_EQ(sharingWindows_, 1);
  controller_->pc()->activate(controller_->devicesController());
  action(controller_->mainMenu(), "Share a Device…")->trigger();
  EXPECT_EQ(sharingWindows_, 2);
  // The sudo page shows that the rule also holds for a direct call of share(), not just for the
  // button and the menu entry.
  controller_->pc()->activate(controller_->sudoController());
  controller_->share();
  EXPECT_EQ(sharingWindows_, 2);
}

// The login item is switched on by the first call only; the second finds the choice already made
// and leaves it alone. The view is not asked for in this test.
TEST_F(PopoverViewControllerTest, InitialStartAtLoginOnlyOnce) {
  controller_->setInitialStartAtLogin();
  controller_->setInitialStartAtLogin();
  EXPECT_EQ(loginItem_.calls, (std::vector<bool>{true}));
  EXPECT_TRUE(defaults_.boolForKey("autostart"));
}

}  // namespace
}  // namespace nexalis::gui::qt
