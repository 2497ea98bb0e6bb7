// The application's side of what the model's device operations show: the
// standard alerts through the installed alert presenter, and information
// notices on the devices page through the given function.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "gui/base/UserAlerts.h"

namespace nexalis::gui {

class AppUserAlerts final : public UserAlerts {
 public:
  // showOnDevicesPage brings up the devices page and shows the text there.
  explicit AppUserAlerts(std::function<void(const std::string&)> showOnDevicesPage);

  void runNoDriverAlertUsb(bool usb, const std::optional<std::string>& remoteNodeName) override;
  void runInviteAlert_cantInviteSelf() override;
  void runInviteAlert_unknownUser(const std::string& email) override;
  void runInviteAlreadyAddedAlert_user(const std::string& email, bool accepted) override;
  void notifyDevicesInfo(const std::string& text) override;

 private:
  std::function<void(const std::string&)> showOnDevicesPage_;
};

}  // namespace nexalis::gui
