// The popover's menus as data: the main menu and the remove menu with their
// entries' titles (localised through the table "MainMenu" under the keys
// "MainMenu_<title>" and "RMenu_<title>") and actions, which entries are
// enabled, and the status item's context menu. The window code turns them
// into its own menus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/MainMenuHandler.h"
#include "gui/base/Menu.h"

namespace nexalis::gui {

class Device;
class Model;

enum class PopoverAction {
  none,
  share,
  toggleStart,
  unshareAll,
  removeAll,
  disconnectAll,
  handler,  // a command of the MainMenuHandler
  quit,
};

struct PopoverMenuEntry {
  std::string title;  // empty for a separator
  PopoverAction action = PopoverAction::none;
  MainMenuHandler::Command command = MainMenuHandler::Command::about;  // for PopoverAction::handler

  bool isSeparator() const { return title.empty(); }
};

constexpr const char* kMainMenuName = "MainMenu";
constexpr const char* kRemoveMenuName = "RMenu";
constexpr const char* kMenuTable = "MainMenu";

std::vector<PopoverMenuEntry> mainMenuEntries();
std::vector<PopoverMenuEntry> removeMenuEntries();

// The entries' titles through Localizer.localizeMenu under the menu's name
// (separators stay empty).
std::vector<PopoverMenuEntry> localizedEntries(std::vector<PopoverMenuEntry> entries, const std::string& menuName);

// Whether an entry is enabled and, for a checkable one, its state.
struct MenuItemValidation {
  bool enabled = true;
  std::optional<bool> on;
  bool operator==(const MenuItemValidation& other) const { return enabled == other.enabled && on == other.on; }
};

// unshareAll and removeAll: a listed device belongs to this computer;
// disconnectAll: a listed device has a connection; toggleStart: always, on
// when "autostart" is true; the handler's commands: as the handler says; any
// other: always.
MenuItemValidation validatePopoverMenuItem(const PopoverMenuEntry& entry, const Model& model, bool autostart,
                                           const MainMenuHandler* handler);

// The remove-menu button is enabled when the add button is and the list of
// shared devices is not empty.
bool removeMenuButtonEnabled(bool addButtonEnabled, const Model& model);

// The listed devices whose computer is still known and is this computer, in
// list order.
std::vector<std::shared_ptr<Device>> localSharedDevices(const Model& model);

// The device commands of the bulk actions: by default the device's and the
// model's own operations (tests record them instead).
class DeviceCommands {
 public:
  virtual ~DeviceCommands() = default;
  virtual void unshare(Device& device);
  virtual void remove(Device& device);
  virtual void disconnectAll(Model& model);
};

// The bulk actions of the menus: the local devices are collected first, so
// list changes the commands cause do not disturb the loop.
void unshareAll(Model& model, DeviceCommands& commands);
void removeAll(Model& model, DeviceCommands& commands);
void disconnectAll(Model& model, DeviceCommands& commands);

// One entry of the status item's context menu: a title, a key equivalent and
// what it does; or a separator.
struct StatusMenuItem {
  std::string title;
  std::string key;
  std::function<void()> action;
};
struct MenuItemType {
  std::shared_ptr<StatusMenuItem> item;  // none for a separator
  static MenuItemType separator() { return MenuItemType{}; }
  bool isSeparator() const { return item == nullptr; }
};

// The status item's context menu: "About", separator, "Uninstall",
// separator, "Quit" (titles localised). About and Uninstall each make a new
// handler and send it their command; Quit runs quit.
std::vector<MenuItemType> statusItemMenuItems(std::function<std::unique_ptr<MainMenuHandler>()> makeHandler,
                                              std::function<void()> quit);

}  // namespace nexalis::gui
