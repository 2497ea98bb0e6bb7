// The application-wide commands of the popover's main menu and of the status
// item's context menu: log-out, About, the log archive, uninstall and the web
// pages. The popover keeps one handler; the context menu's About and
// Uninstall each make a fresh one, which may end as soon as perform returns:
// work that goes on afterwards (the log-out before an uninstall) holds what
// it needs itself. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/AboutWindow.h"
#include "gui/app/LogArchive.h"
#include "gui/app/PrivilegedRunner.h"
#include "gui/bridge/NexalisDll.h"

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

// What the save panel of the log archive shows.
struct SavePanelRequest {
  std::string title;                      // localised "save-logs-as"
  std::vector<std::string> allowedTypes;  // "zip", "ZIP"
  std::string proposedName;               // "Tarvelon logs at yyyy-MM-dd HH-mm-ss.zip"
};

// What the handler needs of the application; tests give fakes. The package
// database, the privileged runner and the running of zip are NLHelper's
// process-wide services (tests install theirs with its Scoped* objects).
struct MainMenuServices {
  // Makes the About window (on first use of a handler).
  std::function<std::shared_ptr<AboutWindow>()> makeAboutWindow;
  // Asks where to save; nothing when the person cancelled.
  std::function<std::optional<std::string>(const SavePanelRequest&)> savePanel;
  // The log folders the archive takes; nothing: LogFolders::current().
  std::optional<LogFolders> logFolders;
  // Runs zip for the archive; nothing: NLHelper::outcomeOfTaskAtPath.
  LogArchive::RunTool runZip;
  // The folder of its own the application runs from, which the uninstall
  // moves to the Trash; nothing when the application's files belong to its
  // package (they go with it).
  std::function<std::optional<std::string>()> applicationFolder;
  // The delegate's page choice after a log-out.
  std::function<void()> showPageAfterSplash;
  // Ends the application after an uninstall.
  std::function<void()> terminate;
};

// The folder the program runs from, when it is the application's own: owned
// by this process's user, holding the application's resources folder
// ("resources") beside the program, and neither "/" nor the home folder.
// Nothing otherwise (an installed package's folders are the system's).
std::optional<std::string> ownApplicationFolder(const std::string& programFolder);

class MainMenuHandlerImpl final : public MainMenuHandler {
 public:
  explicit MainMenuHandlerImpl(MainMenuServices services);
  ~MainMenuHandlerImpl() override;

  void perform(Command command) override;
  bool validate(Command command) const override;

  // The command that logs this computer out: the bridge's logoutComputer for
  // the local node's id, or nothing without a known local node (no id, or
  // "0") or without a bridge.
  static std::optional<NexalisDll::CommandSignal> logoutSignal();

  void logOut();
  void about();
  void saveLogs();
  void uninstall();
  void openHelp();
  void openAccount();
  void openTokensListUrl();

  const std::shared_ptr<AboutWindow>& aboutController() const { return aboutController_; }

 private:
  // Work that goes on after perform returned takes its own copy.
  MainMenuServices services_;
  std::shared_ptr<AboutWindow> aboutController_;
};

}  // namespace nexalis::gui
