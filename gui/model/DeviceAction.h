// The action a device row offers in one of its two button places, and the
// operation each starts.
#pragma once

#include <optional>

namespace nexalis::gui {

enum class DeviceAction : int {
  none = 0,         // no action in that place; the button is hidden
  connect = 1,      // a remote device that can be used now
  connectBusy = 2,  // a remote single-connection device in use by another computer
  disconnect = 3,   // this computer takes part in a connection of the device
  share = 4,        // a local device that is listed but not shared
  unshare = 5,      // a local device that is shared
  remove = 6,       // a local device that is listed but not shared
  decline = 7,      // a remote device offered to this user by an invitation
};

// The action of an integer value 0 to 7; nothing for any other.
std::optional<DeviceAction> DeviceActionFromInt(int value);
// The action's name for log lines ("none", "connect", ...).
const char* DeviceActionName(DeviceAction action);

}  // namespace nexalis::gui
