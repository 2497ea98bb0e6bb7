// The application-wide commands of the popover's main menu and of the status
// item's context menu: log-out, About, the log archive, uninstall and the web
// pages. This build answers every command with a log line only; the commands
// themselves come with the windows they open.
#pragma once

#include <memory>

namespace nexalis::gui {

class MainMenuHandler {
 public:
  enum class Command { logOut, about, saveLogs, uninstall, openHelp, openAccount, openTokensListUrl };

  virtual ~MainMenuHandler() = default;
  virtual void perform(Command command) = 0;
  // Whether a menu entry sending the command is enabled.
  virtual bool validate(Command command) const = 0;

  static const char* name(Command command);
};

// Logs each command and does nothing else; log-out is enabled while the model
// is logged in, every other entry always.
class PendingMainMenuHandler : public MainMenuHandler {
 public:
  void perform(Command command) override;
  bool validate(Command command) const override;
};

}  // namespace nexalis::gui
