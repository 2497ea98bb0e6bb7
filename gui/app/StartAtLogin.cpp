#include "gui/app/StartAtLogin.h"

#include "common/core/Logging.h"

namespace nexalis::gui {

namespace {
constexpr int kLogChannel = 0;
}

void StartAtLogin::toggleStart() {
  NX_LOGGER(kLogChannel);
  const bool enable = !defaults_.boolForKey(kAutostart);
  const bool succeeded = loginItem_.setEnabled(enable);
  if (succeeded) defaults_.setBool(kAutostart, enable);
  logger.Info("%s login item : %s", enable ? "Enabling" : "Disabling", succeeded ? "succeeded" : "failed");
}

void StartAtLogin::setInitialStartAtLogin() {
  if (!defaults_.hasValue(kAutostart)) toggleStart();
}

}  // namespace nexalis::gui
