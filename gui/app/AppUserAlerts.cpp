/*
 * Forwards the model's alerts to the static Alert functions and its device notices to the function
 * given at construction, which is the one thing the object holds.
 */
#include "gui/app/AppUserAlerts.h"

#include <utility>

#include "gui/app/Alert.h"

namespace nexalis::gui {

AppUserAlerts::AppUserAlerts(std::function<void(const std::string&)> showOnDevicesPage)
    : showOnDevicesPage_(std::move(showOnDevicesPage)) {}

void AppUserAlerts::runNoDriverAlertUsb(bool usb, const std::optional<std::string>& remoteNodeName) {
  Alert::runNoDriverAlertUsb(usb, remoteNodeName);
}

void AppUserAlerts::runInviteAlert_cantInviteSelf() { Alert::runInviteAlert_cantInviteSelf(); }

void AppUserAlerts::runInviteAlert_unknownUser(const std::string& email) { Alert::runInviteAlert_unknownUser(email); }

void AppUserAlerts::runInviteAlreadyAddedAlert_user(const std::string& email, bool accepted) {
  Alert::runInviteAlreadyAddedAlert_user(email, accepted);
}

void AppUserAlerts::notifyDevicesInfo(const std::string& text) {
  // An empty std::function would throw when called, so without one the notice is dropped.
  if (showOnDevicesPage_) showOnDevicesPage_(text);
}

}  // namespace nexalis::gui
