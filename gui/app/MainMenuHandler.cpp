#include "gui/app/MainMenuHandler.h"

#include "common/core/Logging.h"
#include "gui/model/Model.h"

namespace nexalis::gui {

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
  return "";
}

void PendingMainMenuHandler::perform(Command command) {
  NX_LOGGER(0);
  logger.Info("menu command %s is not available in this build", name(command));
}

bool PendingMainMenuHandler::validate(Command command) const {
  if (command == Command::logOut) return Model::model().loggedIn();
  return true;
}

}  // namespace nexalis::gui
