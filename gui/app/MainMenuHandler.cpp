/*
 * Carries out the main menu's commands: perform picks the method, and what the person has to know
 * comes back as an alert. Log-out and uninstall both start from logoutSignal and go on in its
 * callbacks, possibly after perform returned and the handler ended, so those callbacks hold copies
 * or a shared owner and not the handler. An uninstall goes through package check, administrator
 * rights, log-out, removal step and Trash in that order, and a failure at one stage keeps the
 * later ones from running. Saving the logs finishes within its call.
 */
#include "gui/app/MainMenuHandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

#include "common/core/Logging.h"
#include "gui/app/Alert.h"
#include "gui/app/NLHelper.h"
#include "gui/app/NexalisSite.h"
#include "gui/app/Workspace.h"
#include "gui/base/Localizer.h"
#include "gui/bridge/Vocabulary.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/rx/Clock.h"
#include "gui/rx/MainQueue.h"
#include "platform/paths/SystemRoot.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;
constexpr char kResourcesFolder[] = "resources";

std::string text(const char* key) { return Localizer::localizedStringForKey(key); }

// The package helpers answer anything about the daemon package: installed,
// up to date or not.
bool isDaemonInstalled() { return NLHelper::isDaemonInstalled().has_value(); }

// An answer that arrived is not yet a success: {"error": "OK"} passes, while {}, {"error": 0} and
// a result that is no object all fail.
bool isOK(const Json::Value& result) {
  if (!result.isObject()) return false;
  const Json::Value& error = result[NexalisKey_CmdResult_Error];
  return error.isString() && error.asString() == "OK";
}

std::string errorWord(const Json::Value& result) {
  if (!result.isObject()) return "no result";
  const Json::Value& error = result[NexalisKey_CmdResult_Error];
  return error.isString() ? error.asString() : "no error word";
}

// A failed log-out is told to the person, not only logged.
void showLogoutFailed() { Alert::runOkAlertWithTitle(text("logout-failed"), ""); }

}  // namespace

const char* MainMenuHandler::name(Command command) {
  switch (command) {
    case Command::logOut: return "logOut:";
    case Command::about: return "about:";
    case Command::saveLogs: return "saveLogs:";
    case Command::uninstall: return "uninstall:";
    case Command::openHelp: return "openHelp:";
    case Command::openAccount: return "openAccount:";
    case Command::openTokensListUrl: return "openTokensListUrl:";
  }
  // Reached just by a value outside the enumerators. With no default label above, a compiler that
  // checks enum switches can point out a command added without a name.
  return "";
}

std::optional<std::string> ownApplicationFolder(const std::string& programFolder) {
  // A relative path would be looked up from the current working directory, which need not be where
  // the program is. The empty test comes first, so index 0 exists.
  if (programFolder.empty() || programFolder[0] != '/') return std::nullopt;
  // Trailing slashes go before the checks: "/a/b//" becomes "/a/b", while "/" keeps its one
  // character and is caught by the next test. A slash left at the end would also make lstat follow
  // a link.
  std::string folder = programFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder == "/" || folder == nxplatform::SystemPath(nxplatform::HomeDirectory())) return std::nullopt;
  struct stat info {};
  // lstat looks at the entry itself, so a link to a folder is refused here even when its target
  // would pass.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  struct stat resources {};
  const std::string beside = folder + "/" + kResourcesFolder;
  // The same rule holds for the resources: a link of that name does not make the folder the
  // application's own.
  if (::lstat(beside.c_str(), &resources) != 0 || !S_ISDIR(resources.st_mode)) return std::nullopt;
  return folder;
}

namespace {

// One uninstall after the person said yes; holds itself through the log-out
// command's subscription until the removal step has run.
class Uninstall : public std::enable_shared_from_this<Uninstall> {
 public:
  explicit Uninstall(MainMenuServices services) : services_(std::move(services)) {}

  // Rights are asked for before the log-out, so a person who refuses them stays logged in. Must
  // run on an object owned by a shared_ptr, because shared_from_this needs one.
  void start() {
    NX_LOGGER(kLogChannel);
    // On this path runner_ stays null, which moveToTrash later reads as "no package was found".
    if (!isDaemonInstalled()) {
      moveToTrash();
      return;
    }
    runner_ = MakePrivilegedRunner();
    if (!runner_) {
      logger.Error("uninstall: no way to obtain administrator rights");
      return;
    }
    if (!runner_->authorize()) {
      logger.Error("uninstall: administrator rights were refused");
      runner_->release();
      return;
    }
    std::optional<NexalisDll::CommandSignal> logout = MainMenuHandlerImpl::logoutSignal();
    // With no log-out to send there is nothing to wait for, so the removal runs within this call.
    if (!logout) {
      remove();
      return;
    }
    // The caller's pointer is a temporary that ends with start. The copies in the two callbacks
    // keep this object, and the rights its runner holds, until the answer comes.
    std::shared_ptr<Uninstall> self = shared_from_this();
    logout->subscribe(
        [self](const Json::Value& result) {
          if (isOK(result)) {
            self->remove();
            return;
          }
          NX_LOGGER(kLogChannel);
          logger.Error("uninstall: log-out failed (%s)", errorWord(result).c_str());
          self->stop();
          showLogoutFailed();
        },
        [self](const rx::Error& error) {
          NX_LOGGER(kLogChannel);
          logger.Error("uninstall: log-out failed (%s %d)", error.domain.c_str(), error.code);
          self->stop();
          showLogoutFailed();
        });
  }

 private:
  // The removal step, then the Trash.
  void remove() {
    NX_LOGGER(kLogChannel);
    // Asked again because the package may have gone while the log-out was pending; the step is
    // then skipped and the uninstall goes on. runner_ is set here, as start returns earlier
    // without one.
    if (isDaemonInstalled()) {
      const PrivilegedOutcome outcome = runner_->run(PrivilegedStep::uninstall);
      // Both parts are needed: a step that did not launch fails whatever its status, and a
      // launched one passes with status 0 alone.
      if (!outcome.launched || outcome.status != 0) {
        logger.Error("Failed to run uninstall script");
        if (!outcome.output.empty()) logger.Error("uninstall: log:\n%s", outcome.output.c_str());
        stop();
        Alert::runOkAlertWithTitle(text("uninstall-title"), text("uninstall-failed"));
        return;
      }
    }
    stop();
    moveToTrash();
  }

  // Gives up the rights but keeps runner_ set, since moveToTrash still needs to know that a
  // package was found.
  void stop() {
    if (runner_) runner_->release();
  }

  void moveToTrash() {
    NX_LOGGER(kLogChannel);
    const std::optional<std::string> folder =
        services_.applicationFolder ? services_.applicationFolder() : std::optional<std::string>();
    // Without a folder of its own the application's files went with its
    // package, or belong to the system when no package was found.
    const bool removedWithPackage = !folder && runner_ != nullptr;
    // With a folder, the move decides. Without one, a set runner_ means success with nothing to
    // move, and a null runner_ means failure.
    if (!removedWithPackage && !(folder && CurrentWorkspace().moveToTrash(*folder))) {
      logger.Error("Failed to move application to trash");
      Alert::runOkAlertWithTitle(text("uninstall-title"), text("uninstall-failed"));
      return;
    }
    // The posted work takes a copy because this object may be gone when the main queue runs it.
    // The application ends after the alert has returned, so the person sees the outcome first.
    MainMenuServices services = services_;
    rx::Main().post([services] {
      Alert::runOkAlertWithTitle(text("uninstall-title"), text("uninstall-done"));
      if (services.terminate) services.terminate();
    });
  }

  MainMenuServices services_;
  std::unique_ptr<PrivilegedRunner> runner_;
};

}  // namespace

MainMenuHandlerImpl::MainMenuHandlerImpl(MainMenuServices services) : services_(std::move(services)) {}

MainMenuHandlerImpl::~MainMenuHandlerImpl() = default;

void MainMenuHandlerImpl::perform(Command command) {
  switch (command) {
    case Command::logOut: logOut(); break;
    case Command::about: about(); break;
    case Command::saveLogs: saveLogs(); break;
    case Command::uninstall: uninstall(); break;
    case Command::openHelp: openHelp(); break;
    case Command::openAccount: openAccount(); break;
    case Command::openTokensListUrl: openTokensListUrl(); break;
  }
}

bool MainMenuHandlerImpl::validate(Command command) const {
  switch (command) {
    case Command::uninstall: return isDaemonInstalled();
    case Command::logOut: return Model::model().loggedIn();
    default: return true;
  }
}

std::optional<NexalisDll::CommandSignal> MainMenuHandlerImpl::logoutSignal() {
  Model& model = Model::model();
  const std::shared_ptr<Node>& local = model.localNode.get();
  if (!local || model.bridge() == nullptr) return std::nullopt;
  const std::string id = local->id();
  if (id.empty() || id == "0") return std::nullopt;
  return model.bridge()->logoutComputer(id);
}

// Without a signal it ends silently. Otherwise the model changes only once the answer is OK; both
// failure paths leave the person logged in.
void MainMenuHandlerImpl::logOut() {
  std::optional<NexalisDll::CommandSignal> logout = logoutSignal();
  if (!logout) return;
  // Copied out of services_ so that the callback does not reach into a handler that may have
  // ended.
  std::function<void()> showPage = services_.showPageAfterSplash;
  logout->subscribe(
      [showPage](const Json::Value& result) {
        if (isOK(result)) {
          // The model is logged out first, so the page choice already sees the new state.
          Model::model().logOut(std::nullopt);
          if (showPage) showPage();
          return;
        }
        NX_LOGGER(kLogChannel);
        logger.Error("Log-out failed (%s)", errorWord(result).c_str());
        showLogoutFailed();
      },
      [](const rx::Error& error) {
        NX_LOGGER(kLogChannel);
        logger.Error("Log-out failed (%s %d)", error.domain.c_str(), error.code);
        showLogoutFailed();
      });
}

void MainMenuHandlerImpl::about() {
  // The window is kept for the handler's life, so a second About shows the same one again.
  if (!aboutController_ && services_.makeAboutWindow) aboutController_ = services_.makeAboutWindow();
  if (aboutController_) aboutController_->show();
}

void MainMenuHandlerImpl::saveLogs() {
  const MainMenuServices& services = services_;
  if (!services.savePanel) return;
  SavePanelRequest request{text("save-logs-as"), {"zip", "ZIP"}, proposedLogArchiveName(rx::CurrentClock().now())};
  const std::optional<std::string> chosen = services.savePanel(request);
  if (!chosen || chosen->empty()) return;
  // The fallback is wrapped in RunTool by name because both arms of the conditional need a common
  // type.
  const LogArchive archive(services.logFolders.value_or(LogFolders::current()),
                           services.runZip ? services.runZip : LogArchive::RunTool(NLHelper::outcomeOfTaskAtPath));
  const LogArchiveResult result = archive.saveTo(*chosen);
  std::string unreadable;
  // The line break goes before each name but the first: a and b give "a\nb", with none at the end.
  for (const std::string& file : result.unreadable) unreadable += (unreadable.empty() ? "" : "\n") + file;
  if (result.written) {
    CurrentWorkspace().selectFile(*chosen);
    // The files left out are named, so the person knows the archive lacks
    // them.
    if (!unreadable.empty()) Alert::runOkAlertWithTitle(text("save-logs-unreadable"), unreadable);
    return;
  }
  // Whatever kept the archive from being written, the person is told why.
  std::string why;
  // none shares the last branch, so an archive reported as not written gets a reason even when no
  // failure was set.
  switch (result.failure) {
    case LogArchiveFailure::noLogFiles:
      why = text("save-logs-no-files");
      break;
    case LogArchiveFailure::noFolder:
      why = text("save-logs-no-folder");
      break;
    case LogArchiveFailure::zipNotRun:
      why = text("save-logs-zip-not-run");
      break;
    case LogArchiveFailure::zipFailed:
      why = text("save-logs-zip-failed") + " " + std::to_string(result.zipStatus);
      break;
    case LogArchiveFailure::noArchive:
      why = text("save-logs-no-archive");
      break;
    case LogArchiveFailure::noneReadable:
      why = text("save-logs-none-readable") + "\n" + unreadable;
      break;
    case LogArchiveFailure::notWritten:
    case LogArchiveFailure::none:
      why = text("save-logs-not-written") + "\n" + *chosen;
      break;
  }
  Alert::runOkAlertWithTitle(text("save-logs-failed"), why);
}

void MainMenuHandlerImpl::uninstall() {
  const int answer =
      Alert::alertWithTitle(text("uninstall-title"), text("uninstall-text"), text("Yes"), text("No")).runModal();
  // Anything but the first button, which is Yes, ends here before a runner is made.
  if (answer != kAlertFirstButtonReturn) return;
  std::make_shared<Uninstall>(services_)->start();
}

void MainMenuHandlerImpl::openHelp() { NexalisSite::openHelp(); }

void MainMenuHandlerImpl::openAccount() {
  NexalisSite::openURL(NexalisSite::loginUserURL(), Model::model().email.get().value_or(""));
}

void MainMenuHandlerImpl::openTokensListUrl() { NexalisSite::openTokensList(); }

}  // namespace nexalis::gui
