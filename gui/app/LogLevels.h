// The "loglevel" names and what each gives: the application's level mask
// (one bit per kind of line) and the level of the control library's log
// channel. A name missing from the tables, or no name, counts as "info".
#pragma once

#include <optional>
#include <string>

namespace nexalis::gui {

// The application's line kinds, one bit each.
enum AppLogKind : unsigned {
  kAppLogError = 1,
  kAppLogWarning = 2,
  kAppLogInfo = 4,
  kAppLogDebug = 8,
  kAppLogVerbose = 16,
};

// "off" 0, "error" 1, "warning" 3, "info" 7, "debug" 15, "verbose" 31.
unsigned AppLogMaskForLevel(const std::optional<std::string>& name);
// "off" 0, "error" 1, "warning" 2, "info" 3, "debug" 4, "verbose" 5.
int ControlLogLevelForLevel(const std::optional<std::string>& name);

}  // namespace nexalis::gui
