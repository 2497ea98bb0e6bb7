/*
 * Builds the popover's menus as lists of entries, decides which entries are enabled, and carries
 * out the bulk actions on devices. An entry holds an action and, for the handler action, a
 * command, so one list can serve for showing, validating and running it. The bulk actions pick
 * their devices from the model and go through DeviceCommands, while the status item's menu carries
 * its actions as closures instead.
 */
#include "gui/app/PopoverMenus.h"

#include <algorithm>

#include "common/core/Logging.h"
#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"

namespace nexalis::gui {

namespace {

using Command = MainMenuHandler::Command;

// The command is only a filler here: validation reads it for PopoverAction::handler alone.
PopoverMenuEntry Entry(const char* title, PopoverAction action) { return PopoverMenuEntry{title, action, {}}; }
PopoverMenuEntry HandlerEntry(const char* title, Command command) {
  return PopoverMenuEntry{title, PopoverAction::handler, command};
}
PopoverMenuEntry Separator() { return PopoverMenuEntry{}; }

}  // namespace

std::vector<PopoverMenuEntry> mainMenuEntries() {
  return {
      Entry("Share Device", PopoverAction::share),
      Separator(),
      Entry("Disconnect All", PopoverAction::disconnectAll),
      Separator(),
      HandlerEntry("My Account", Command::openAccount),
      HandlerEntry("Access Tokens", Command::openTokensListUrl),
      HandlerEntry("Help", Command::openHelp),
      HandlerEntry("Save Logs", Command::saveLogs),
      Separator(),
      Entry("Start at Login", PopoverAction::toggleStart),
      HandlerEntry("About", Command::about),
      HandlerEntry("Log Out", Command::logOut),
      HandlerEntry("Uninstall", Command::uninstall),
      Separator(),
      Entry("Quit", PopoverAction::quit),
  };
}

std::vector<PopoverMenuEntry> removeMenuEntries() {
  return {
      Entry("Stop Sharing All", PopoverAction::unshareAll),
      Entry("Remove All", PopoverAction::removeAll),
      Separator(),
      Entry("Disconnect All", PopoverAction::disconnectAll),
  };
}

std::vector<PopoverMenuEntry> localizedEntries(std::vector<PopoverMenuEntry> entries, const std::string& menuName) {
  Menu menu;
  // Separators are added too, so that an item and its entry share the same index below. This
  // relies on localizeMenu keeping the number and order of the items.
  for (const PopoverMenuEntry& entry : entries) menu.items.push_back(MenuItem{entry.title, nullptr});
  Localizer::localizeMenu(menu, menuName, kMenuTable);
  for (size_t i = 0; i < entries.size(); ++i) {
    // A separator is recognised by its empty title, so text written into one would turn it into an
    // ordinary entry.
    if (!entries[i].isSeparator()) entries[i].title = menu.items[i].title;
  }
  return entries;
}

MenuItemValidation validatePopoverMenuItem(const PopoverMenuEntry& entry, const Model& model, bool autostart,
                                           const MainMenuHandler* handler) {
  switch (entry.action) {
    case PopoverAction::unshareAll: return {model.canUnshareAny(), std::nullopt};
    case PopoverAction::removeAll: return {model.canRemoveAny(), std::nullopt};
    case PopoverAction::disconnectAll: return {model.canDisconnectAny(), std::nullopt};
    case PopoverAction::toggleStart: return {true, autostart};
    // Without a handler to ask, the entry counts as enabled.
    case PopoverAction::handler: return {handler == nullptr || handler->validate(entry.command), std::nullopt};
    default: return {true, std::nullopt};
  }
}

bool removeMenuButtonEnabled(bool addButtonEnabled, const Model& model) {
  // Any listed device is enough, even another computer's, so the button can be enabled while the
  // menu's entries for this computer's devices are not.
  return addButtonEnabled && !model.sharedDevices.get().empty();
}

std::vector<std::shared_ptr<Device>> localSharedDevices(const Model& model) {
  std::vector<std::shared_ptr<Device>> local;
  for (const auto& device : model.sharedDevices.get()) {
    // The device does not own its node: lock() gives null once the node is gone, and such a device
    // is left out.
    std::shared_ptr<Node> node = device->node.lock();
    if (node && node->local()) local.push_back(device);
  }
  return local;
}

void DeviceCommands::unshare(Device& device) { device.unshare(); }

void DeviceCommands::remove(Device& device) { device.remove(); }

void DeviceCommands::disconnectAll(Model& model) { model.disconnectAll(); }

void unshareAll(Model& model, DeviceCommands& commands) {
  // The returned vector lives until the loop ends and shares ownership, so a device stays alive
  // even if a command drops it from the model.
  for (const auto& device : localSharedDevices(model)) commands.unshare(*device);
}

void removeAll(Model& model, DeviceCommands& commands) {
  for (const auto& device : localSharedDevices(model)) commands.remove(*device);
}

void disconnectAll(Model& model, DeviceCommands& commands) { commands.disconnectAll(model); }

std::vector<MenuItemType> statusItemMenuItems(std::function<std::unique_ptr<MainMenuHandler>()> makeHandler,
                                              std::function<void()> quit) {
  // Captures by copy, since the returned action runs on a click, long after this function has
  // returned.
  auto send = [makeHandler](Command command) {
    return [makeHandler, command] {
      std::unique_ptr<MainMenuHandler> handler = makeHandler();
      // A null handler makes the click do nothing. Otherwise the handler is destroyed as soon as
      // the action returns.
      if (handler) handler->perform(command);
    };
  };
  auto item = [](const char* key, std::function<void()> action) {
    // The title is looked up while the list is built, so a later change of language needs a new
    // list.
    return MenuItemType{std::make_shared<StatusMenuItem>(
        StatusMenuItem{Localizer::localizedStringForKey(key), "", std::move(action)})};
  };
  return {
      item("About", send(Command::about)),
      MenuItemType::separator(),
      item("Uninstall", send(Command::uninstall)),
      MenuItemType::separator(),
      item("Quit", std::move(quit)),
  };
}

}  // namespace nexalis::gui
