/*
 * Moves the autostart default and the login item together, with the initial switch-on going
 * through the same toggle.
 */
#include "gui/app/StartAtLogin.h"

#include "gui/app/AppLog.h"

namespace nexalis::gui {

void StartAtLogin::toggleStart() {
  // A missing value reads as false, so the first toggle asks for on.
  const bool enable = !defaults_.boolForKey(kAutostart);
  const bool succeeded = loginItem_.setEnabled(enable);
  if (succeeded) defaults_.setBool(kAutostart, enable);
  // Logged whatever "loglevel" says.
  AppLog::write(kAppLogInfo, "%s login item : %s", enable ? "Enabling" : "Disabling", succeeded ? "succeeded" : "failed");
}

void StartAtLogin::setInitialStartAtLogin() {
  if (!defaults_.hasValue(kAutostart)) toggleStart();
}

}  // namespace nexalis::gui
