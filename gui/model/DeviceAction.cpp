/*
 * Maps integers to DeviceAction values and those values to fixed names.
 */
#include "gui/model/DeviceAction.h"

namespace nexalis::gui {

std::optional<DeviceAction> DeviceActionFromInt(int value) {
  // The two bounds hold only while none and decline are the lowest and highest enumerators and no
  // value between them is unused.
  if (value < static_cast<int>(DeviceAction::none) || value > static_cast<int>(DeviceAction::decline)) {
    return std::nullopt;
  }
  return static_cast<DeviceAction>(value);
}

const char* DeviceActionName(DeviceAction action) {
  switch (action) {
    case DeviceAction::none: return "none";
    case DeviceAction::connect: return "connect";
    case DeviceAction::connectBusy: return "connectBusy";
    case DeviceAction::disconnect: return "disconnect";
    case DeviceAction::share: return "share";
    case DeviceAction::unshare: return "unshare";
    case DeviceAction::remove: return "remove";
    case DeviceAction::decline: return "decline";
  }
  // Reached only by a value that matches no enumerator.
  return "none";
}

}  // namespace nexalis::gui
