// Switches the application's start at login: the user default "autostart"
// and the desktop's login item. Main thread only.
#pragma once

#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"

namespace nexalis::gui {

class StartAtLogin {
 public:
  static constexpr const char* kAutostart = "autostart";

  StartAtLogin(Defaults& defaults, LoginItem& loginItem) : defaults_(defaults), loginItem_(loginItem) {}

  // Asks the login item for the opposite of "autostart" and logs
  // "Enabling login item : succeeded" (or "Disabling", "failed"). The new
  // value is stored only when the login item made the change, so the setting
  // never says on while no entry exists (or off while one still does).
  void toggleStart();

  // Runs toggleStart once when "autostart" has no value, stored or
  // registered: the first log-in turns start at login on.
  void setInitialStartAtLogin();

  bool isOn() const { return defaults_.boolForKey(kAutostart); }

 private:
  Defaults& defaults_;
  LoginItem& loginItem_;
};

}  // namespace nexalis::gui
