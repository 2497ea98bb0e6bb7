/*
 * Holds one pointer to the alert implementation in use and answers with a logging fallback while
 * that pointer is null. Installing saves the previous pointer inside the scoped object, which
 * writes it back when destroyed, so nested installations must end in reverse order. The pointer
 * has no lock, so all use belongs on one thread.
 */
#include "gui/base/UserAlerts.h"

#include "common/core/Logging.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;

// Without a window nothing can be shown: the log keeps what would have been.
class LoggingUserAlerts final : public UserAlerts {
 public:
  void runNoDriverAlertUsb(bool usb, const std::optional<std::string>& remoteNodeName) override {
    NX_LOGGER(kLogChannel);
    // The "%s" needs a C string, so an absent computer name is written as "nil".
    logger.Warning("No window to show the driver alert (usb=%d, computer=%s)", usb ? 1 : 0,
                   remoteNodeName ? remoteNodeName->c_str() : "nil");
  }
  void runInviteAlert_cantInviteSelf() override {
    NX_LOGGER(kLogChannel);
    logger.Warning("No window to show the alert: an invitation to oneself");
  }
  void runInviteAlert_unknownUser(const std::string& email) override {
    NX_LOGGER(kLogChannel);
    logger.Warning("No window to show the alert: unknown user %s", email.c_str());
  }
  void runInviteAlreadyAddedAlert_user(const std::string& email, bool accepted) override {
    NX_LOGGER(kLogChannel);
    logger.Warning("No window to show the alert: %s already invited (accepted=%d)", email.c_str(), accepted ? 1 : 0);
  }
  void notifyDevicesInfo(const std::string& text) override {
    NX_LOGGER(kLogChannel);
    logger.Info("No devices page to show: %s", text.c_str());
  }
};

// Not owned: an installed implementation must outlive its ScopedUserAlerts.
UserAlerts* installed = nullptr;

}  // namespace

UserAlerts& CurrentUserAlerts() {
  static LoggingUserAlerts fallback;
  return installed != nullptr ? *installed : fallback;
}

ScopedUserAlerts::ScopedUserAlerts(UserAlerts& alerts) : previous_(installed) { installed = &alerts; }

ScopedUserAlerts::~ScopedUserAlerts() { installed = previous_; }

}  // namespace nexalis::gui
