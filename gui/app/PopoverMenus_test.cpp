#include "gui/app/PopoverMenus.h"

#include <gtest/gtest.h>

#include <set>

#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/ModelTesting.h"

namespace nexalis::gui {
namespace {

// Overrides all three commands and writes them to one list, so a test sees the order across
// different commands as well as the devices they were given.
class RecordingCommands : public DeviceCommands {
 public:
  void unshare(Device& device) override { calls.push_back("unshare " + device.id); }
  void remove(Device& device) override { calls.push_back("remove " + device.id); }
  void disconnectAll(Model&) override { calls.push_back("disconnectAll"); }
  std::vector<std::string> calls;
};

class RecordingHandler : public MainMenuHandler {
 public:
  // Writes into a list the caller owns, because a handler made for a click is gone before the test
  // looks at the result. The list has to outlive the handler.
  explicit RecordingHandler(std::vector<std::string>* calls) : calls_(calls) {}
  void perform(Command command) override { calls_->push_back(name(command)); }
  // Refuses a single command, so a test can tell the handler's answer from the default of enabled.
  bool validate(Command command) const override { return command != Command::uninstall; }

 private:
  std::vector<std::string>* calls_;
};

// A model with this computer "1" and another computer "2"; devices are added
// by the tests.
class PopoverMenusTest : public ::testing::Test {
 protected:
  PopoverMenusTest() : installQueue_(queue_) {
    local_ = model().node("1");
    other_ = model().node("2");
    model().localNode.set(local_);
  }

  Model& model() { return scoped_.get(); }

  std::shared_ptr<Device> add(const std::string& id, const std::shared_ptr<Node>& node) {
    auto device = std::make_shared<Device>(id, node);
    // The list is copied, extended and set again as a whole, so the property receives the change
    // through set.
    Model::DeviceList list = model().sharedDevices.get();
    list.push_back(device);
    model().sharedDevices.set(list);
    return device;
  }

  // The title only has to be non-empty, which keeps the entry from being a separator. Validation
  // does not look at it.
  static PopoverMenuEntry entry(PopoverAction action) { return PopoverMenuEntry{"x", action, {}}; }

  // The order of these members matters: the queue is constructed before installQueue_, which takes
  // it, and is destroyed after it.
  Testing::ManualMainQueue queue_;
  rx::ScopedMainQueue installQueue_;
  ScopedModel scoped_;
  // The fixture holds on to both nodes because a device refers to its node weakly. A node with no
  // other owner would count as gone.
  std::shared_ptr<Node> local_;
  std::shared_ptr<Node> other_;
};

// The unshare column also serves for removeAll, as both depend on a device of this computer. The
// disconnect column depends on connections alone, so it is true for another computer's device and
// even for one whose computer is gone.
TEST_F(PopoverMenusTest, ValidationTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> devices;  // device id, node ("1", "2" or "gone")
    std::vector<std::string> connected;                        // device ids with a connection
    bool unshare;
    bool disconnect;
  };
  const Case cases[] = {
      {"no devices", {}, {}, false, false},
      {"only another computer's device", {{"a", "2"}}, {}, false, false},
      {"a device of this computer", {{"a", "2"}, {"b", "1"}}, {}, true, false},
      {"a device whose computer is gone", {{"a", "gone"}}, {}, false, false},
      {"another computer's device connected", {{"a", "2"}}, {"a"}, false, true},
      {"gone computer's device connected", {{"a", "gone"}}, {"a"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the list from the row before, whose devices would otherwise still count.
    model().sharedDevices.set({});
    for (const auto& [id, node] : c.devices) {
      std::shared_ptr<Node> owner = node == "1" ? local_ : node == "2" ? other_ : std::make_shared<Node>("9");
      auto device = add(id, owner);
      for (const std::string& connected : c.connected) {
        if (connected == id) device->connections.push_back("c-" + id);
      }
    }  // a "gone" node has no owner left once the loop ends
    // Running both values shows that autostart reaches the toggleStart entry only. The null
    // handler plays no part, as none of these actions is the handler's.
    for (bool autostart : {false, true}) {
      EXPECT_EQ(validatePopoverMenuItem(entry(PopoverAction::unshareAll), model(), autostart, nullptr),
                (MenuItemValidation{c.unshare, std::nullopt}));
      EXPECT_EQ(validatePopoverMenuItem(entry(PopoverAction::removeAll), model(), autostart, nullptr),
                (MenuItemValidation{c.unshare, std::nullopt}));
      EXPECT_EQ(validatePopoverMenuItem(entry(PopoverAction::disconnectAll), model(), autostart, nullptr),
                (MenuItemValidation{c.disconnect, std::nullopt}));
      EXPECT_EQ(validatePopoverMenuItem(entry(PopoverAction::toggleStart), model(), autostart, nullptr),
                (MenuItemValidation{true, autostart}));
      EXPECT_EQ(validatePopoverMenuItem(entry(PopoverAction::share), model(), autostart, nullptr),
                (MenuItemValidation{true, std::nullopt}));
      EXPECT_EQ(validatePopoverMenuItem(entry(PopoverAction::none), model(), autostart, nullptr),
                (MenuItemValidation{true, std::nullopt}));
    }
  }
}

TEST_F(PopoverMenusTest, HandlerEntriesAskTheHandler) {
  std::vector<std::string> calls;
  RecordingHandler handler(&calls);
  PopoverMenuEntry uninstall{"Uninstall", PopoverAction::handler, MainMenuHandler::Command::uninstall};
  PopoverMenuEntry about{"About", PopoverAction::handler, MainMenuHandler::Command::about};
  EXPECT_FALSE(validatePopoverMenuItem(uninstall, model(), false, &handler).enabled);
  EXPECT_TRUE(validatePopoverMenuItem(about, model(), false, &handler).enabled);
  // The application's handler enables log-out only while logged in.
  MainMenuHandlerImpl pending{MainMenuServices{}};
  PopoverMenuEntry logOut{"Log Out", PopoverAction::handler, MainMenuHandler::Command::logOut};
  EXPECT_FALSE(validatePopoverMenuItem(logOut, model(), false, &pending).enabled);
  // The same handler object now gives the other answer, so the login state is read at each
  // validation and not when the handler is made.
  model().loginDateProperty().set(std::chrono::system_clock::now());
  EXPECT_TRUE(validatePopoverMenuItem(logOut, model(), false, &pending).enabled);
}

TEST_F(PopoverMenusTest, RemoveMenuButtonNeedsDevicesAndTheAddButton) {
  EXPECT_FALSE(removeMenuButtonEnabled(true, model()));
  EXPECT_FALSE(removeMenuButtonEnabled(false, model()));
  // A device of the other computer is used on purpose: the button asks for any listed device, not
  // for a local one.
  add("a", other_);
  EXPECT_TRUE(removeMenuButtonEnabled(true, model()));
  EXPECT_FALSE(removeMenuButtonEnabled(false, model()));
}

// Of the four devices only "a" and "d" have a living node that is local, and they are handled in
// list order. disconnectAll is not split up by device: it is passed on once for the whole model.
TEST_F(PopoverMenusTest, BulkActionsTakeOnlyThisComputersKnownDevices) {
  add("a", local_);
  add("b", other_);
  add("c", std::make_shared<Node>("9"));  // its computer is gone at once
  add("d", local_);
  RecordingCommands commands;
  unshareAll(model(), commands);
  removeAll(model(), commands);
  disconnectAll(model(), commands);
  EXPECT_EQ(commands.calls,
            (std::vector<std::string>{"unshare a", "unshare d", "remove a", "remove d", "disconnectAll"}));
}

TEST_F(PopoverMenusTest, BulkActionsCollectBeforeTheyRun) {
  add("a", local_);
  add("b", local_);
  // A command that empties the list does not stop the others.
  class Emptying : public RecordingCommands {
   public:
    void unshare(Device& device) override {
      // Records first and then clears the list, so the first call already removes "b" from the
      // model while the loop still has it to do.
      RecordingCommands::unshare(device);
      Model::model().sharedDevices.set({});
    }
  } commands;
  unshareAll(model(), commands);
  // "b" is still reached, and the reference to it is still valid, because the collected vector
  // owns both devices.
  EXPECT_EQ(commands.calls, (std::vector<std::string>{"unshare a", "unshare b"}));
}

TEST_F(PopoverMenusTest, MenusNameEveryActionOnce) {
  std::set<PopoverAction> main;
  for (const auto& e : mainMenuEntries()) {
    if (!e.isSeparator() && e.action != PopoverAction::handler) {
      // The second part of insert's result is false for a value already in the set, so a repeated
      // action fails here. Handler entries are skipped because they all share one action and
      // differ by command.
      EXPECT_TRUE(main.insert(e.action).second);
    }
  }
  EXPECT_EQ(main, (std::set<PopoverAction>{PopoverAction::share, PopoverAction::disconnectAll,
                                           PopoverAction::toggleStart, PopoverAction::quit}));
  std::set<PopoverAction> remove;
  for (const auto& e : removeMenuEntries()) {
    if (!e.isSeparator()) remove.insert(e.action);
  }
  EXPECT_EQ(remove, (std::set<PopoverAction>{PopoverAction::unshareAll, PopoverAction::removeAll,
                                             PopoverAction::disconnectAll}));
}

TEST_F(PopoverMenusTest, ShippedTitlesAreLocalised) {
  LocalizerSettings settings;
  settings.resources = NX_GUI_BASE_RESOURCES;
  settings.preferredLanguages = {"en"};
  // Has to be in place before the titles are looked up, and it lasts to the end of the test.
  ScopedLocalizer localizer(std::move(settings));
  for (const auto& [entries, name] : {std::pair{mainMenuEntries(), kMainMenuName},
                                      std::pair{removeMenuEntries(), kRemoveMenuName}}) {
    std::vector<PopoverMenuEntry> localized = localizedEntries(entries, name);
    // Stops the test on a different size, since the loop below uses one index for both lists.
    ASSERT_EQ(localized.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(std::string(name) + "_" + entries[i].title);
      // Separators must come back as separators, which holds only while their titles stay empty.
      EXPECT_EQ(localized[i].isSeparator(), entries[i].isSeparator());
      EXPECT_EQ(localized[i].action, entries[i].action);
      // A key missing from the table would show as the key itself.
      if (!entries[i].isSeparator()) {
        EXPECT_NE(localized[i].title, std::string(name) + "_" + entries[i].title);
      }
    }
  }
  // Index 1 is the "Remove All" entry. Its shown text differs from the built-in title, which
  // proves that the title came from the table.
  EXPECT_EQ(localizedEntries(removeMenuEntries(), kRemoveMenuName)[1].title, "Remove All My Devices");
}

TEST_F(PopoverMenusTest, StatusItemMenu) {
  LocalizerSettings settings;
  settings.resources = NX_GUI_BASE_RESOURCES;
  settings.preferredLanguages = {"en"};
  // Created before the menu, because statusItemMenuItems looks up its titles while it builds the
  // list.
  ScopedLocalizer localizer(std::move(settings));
  std::vector<std::string> calls;
  int handlersMade = 0;
  bool quit = false;
  // Both closures refer to locals of this test, which is fine only because the items are used and
  // dropped within it.
  std::vector<MenuItemType> items = statusItemMenuItems(
      [&] {
        ++handlersMade;
        return std::make_unique<RecordingHandler>(&calls);
      },
      [&] { quit = true; });
  // Stops here on a wrong count, as the fixed indexes below would otherwise read past the end.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[1].isSeparator());
  EXPECT_TRUE(items[3].isSeparator());
  EXPECT_EQ(items[0].item->title, "About Tarvelon");
  EXPECT_EQ(items[2].item->title, "Uninstall Tarvelon…");
  EXPECT_EQ(items[4].item->title, "Quit Tarvelon");
  for (int i : {0, 2, 4}) EXPECT_EQ(items[i].item->key, "");
  // Clicks "About" twice and "Uninstall" once, which makes 2 + 1 = 3 handlers. The calls survive
  // them because they are recorded in the test's own list.
  items[0].item->action();
  items[0].item->action();
  items[2].item->action();
  EXPECT_EQ(calls, (std::vector<std::string>{"about:", "about:", "uninstall:"}));
  EXPECT_EQ(handlersMade, 3);  // a fresh handler for each click
  // Checked before the last click, so it shows that the other two actions do not quit.
  EXPECT_FALSE(quit);
  items[4].item->action();
  EXPECT_TRUE(quit);
}

// The bulk actions with the application's own commands reach the daemon.
TEST(PopoverDeviceCommandsTest, BulkActionsSendTheDevicesCommands) {
  Testing::ModelHarness harness;
  // This computer "L" has two devices and no connection. The other computer "N" has one device,
  // which "L" uses through connection "c1", so the bulk actions for local devices and the
  // disconnect have different targets.
  harness.report(R"({"id_comp": "L", "status": "online", "local": true, "devices": [
      {"id_device": "s", "kind": "usbdevice", "usb_info": {}, "status": "onl"},
      {"id_device": "t", "kind": "usbdevice", "usb_info": {}, "status": "lst"}]})");
  harness.report(R"({"id_comp": "N", "status": "online", "devices": [
      {"id_device": "r", "kind": "usbdevice", "usb_info": {}, "status": "onl",
       "connect_info": {"id_connection": "c1", "id_comp_client": "L", "status": "done"}}]})");
  harness.fake.setNextCommandId(100);
  DeviceCommands commands;
  unshareAll(harness.model(), commands);
  removeAll(harness.model(), commands);
  disconnectAll(harness.model(), commands);
  // Lets work waiting on the harness's queue run before the calls are read.
  harness.queue.runPending();

  std::vector<std::string> sent;
  for (const auto& call : harness.fake.commandCalls()) sent.push_back(call.function + " " + call.arguments[0]);
  // A multiset compares the calls without regard to order but still counts repeats: two for each
  // of the two local bulk actions and one disconnect make 5. Device "r" adds none of its own, as
  // it belongs to "N".
  std::multiset<std::string> got(sent.begin(), sent.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"NX_SetDeviceStatusAsync L", "NX_SetDeviceStatusAsync L",
                                             "NX_LockDeviceAsync L", "NX_LockDeviceAsync L",
                                             "NX_DisconnectByConnIdLangAsync c1"}));
}

}  // namespace
}  // namespace nexalis::gui
