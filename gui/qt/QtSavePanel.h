// The save panel of the log archive: a modal file dialog that stays on top,
// with the request's title, a filter of the allowed types and the proposed
// name in the home folder.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "gui/app/MainMenuHandler.h"

namespace nexalis::gui::qt {

// The dialog's filter for the allowed types: "zip (*.zip *.ZIP)".
QString SavePanelFilter(const SavePanelRequest& request);

// Runs the dialog; the chosen path, or nothing when cancelled.
std::optional<std::string> RunSavePanel(const SavePanelRequest& request);

}  // namespace nexalis::gui::qt
