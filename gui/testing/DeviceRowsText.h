// Test support: a device's child rows written as short texts, so a test
// states a whole row list in one expectation:
//   "count:<n>"                                    invitation count
//   "user:<user>|<avatar>|<status or ->|menu"      user row ("nomenu" without menu)
//   "placeholder"                                  no users yet
//   "invite-field"                                 e-mail entry row
//   "<BigButtonsCell|SmallButtonsCell>:<first>,<second>"   actions
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/model/Device.h"
#include "gui/model/DeviceActions.h"
#include "gui/model/DeviceChild.h"
#include "gui/model/DeviceUser.h"

namespace nexalis::gui::Testing {

inline std::string RowText(const DeviceChild& row) {
  if (auto count = dynamic_cast<const InviteCount*>(&row)) return "count:" + std::to_string(count->invites);
  if (auto user = dynamic_cast<const DeviceUser*>(&row)) {
    return "user:" + user->user + "|" + user->avatar.value_or("-") + "|" + user->status.value_or("-") + "|" +
           (user->hasMenu ? "menu" : "nomenu");
  }
  if (dynamic_cast<const DeviceUserPlaceholder*>(&row)) return "placeholder";
  if (dynamic_cast<const InviteField*>(&row)) return "invite-field";
  if (auto actions = dynamic_cast<const DeviceActions*>(&row)) {
    return actions->id() + ":" + DeviceActionName(actions->button) + "," + DeviceActionName(actions->secondButton);
  }
  return "unknown:" + row.id();
}

inline std::vector<std::string> RowTexts(const Device& device) {
  std::vector<std::string> texts;
  for (const auto& row : device.children.get()) texts.push_back(row ? RowText(*row) : "null");
  return texts;
}

}  // namespace nexalis::gui::Testing
