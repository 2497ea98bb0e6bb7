// What the model's device operations show to the person: the standard alerts
// they raise and an information banner on the devices page. The model cannot
// reach the windowing side, so the application installs an implementation
// (its alert presenter and pages); until then the installed one only logs.
// Main thread only.
#pragma once

#include <optional>
#include <string>

namespace nexalis::gui {

class UserAlerts {
 public:
  virtual ~UserAlerts() = default;

  // The USB driver is missing or failing; remoteNodeName names the sharing
  // computer when the fault is there.
  virtual void runNoDriverAlertUsb(bool usb, const std::optional<std::string>& remoteNodeName) = 0;
  virtual void runInviteAlert_cantInviteSelf() = 0;
  virtual void runInviteAlert_unknownUser(const std::string& email) = 0;
  virtual void runInviteAlreadyAddedAlert_user(const std::string& email, bool accepted) = 0;
  // Brings up the devices page and shows the text there as information.
  virtual void notifyDevicesInfo(const std::string& text) = 0;
};

// The installed implementation; until one is installed, one that logs.
UserAlerts& CurrentUserAlerts();

// Installs an implementation for its lifetime and puts the previous back.
class ScopedUserAlerts {
 public:
  explicit ScopedUserAlerts(UserAlerts& alerts);
  ~ScopedUserAlerts();
  ScopedUserAlerts(const ScopedUserAlerts&) = delete;
  ScopedUserAlerts& operator=(const ScopedUserAlerts&) = delete;

 private:
  UserAlerts* previous_;
};

}  // namespace nexalis::gui
