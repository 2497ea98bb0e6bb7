// Records what the model's device operations asked to show: each alert or
// devices-page banner as one line of text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/base/UserAlerts.h"

namespace nexalis::gui::Testing {

class RecordingUserAlerts final : public UserAlerts {
 public:
  // "noDriver:usb=1,computer=<name|nil>", "cantInviteSelf",
  // "unknownUser:<email>", "alreadyAdded:<email>,accepted=<0|1>",
  // "info:<text>".
  std::vector<std::string> shown;

  void runNoDriverAlertUsb(bool usb, const std::optional<std::string>& remoteNodeName) override {
    shown.push_back(std::string("noDriver:usb=") + (usb ? "1" : "0") + ",computer=" + remoteNodeName.value_or("nil"));
  }
  void runInviteAlert_cantInviteSelf() override { shown.push_back("cantInviteSelf"); }
  void runInviteAlert_unknownUser(const std::string& email) override { shown.push_back("unknownUser:" + email); }
  void runInviteAlreadyAddedAlert_user(const std::string& email, bool accepted) override {
    shown.push_back("alreadyAdded:" + email + ",accepted=" + (accepted ? "1" : "0"));
  }
  void notifyDevicesInfo(const std::string& text) override { shown.push_back("info:" + text); }
};

// Installs a recorder for its lifetime.
class ScopedRecordingUserAlerts {
 public:
  ScopedRecordingUserAlerts() : install_(alerts) {}
  RecordingUserAlerts alerts;

 private:
  ScopedUserAlerts install_;
};

}  // namespace nexalis::gui::Testing
