// The team directory: maps the e-mail addresses of the account's team members
// to their nicks and back, so texts can name a member as "@nick". Nothing in
// the application fills it yet (the daemon's team data has no handler), so it
// stays empty and its conversions give their input back; the alert naming an
// already invited user goes through emailToNick() and shows the address.
// Main thread only.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/model/ModelObject.h"

namespace nexalis::gui {

class MemberInfo : public ModelObject {
 public:
  // userId, then updateFromJson(json).
  MemberInfo(std::string userId, const Json::Value& json);

  // Takes "nick" and "email" when present (absent members leave the fields
  // as they are); "status" is not read.
  void updateFromJson(const Json::Value& json);

  std::string userId;
  std::string nick;
  std::string email;
  std::string status;
};

class TeamInfo : public ModelObject {
 public:
  // The shared directory, made on first use.
  static TeamInfo& teamInfo();

  TeamInfo() = default;

  // Team data has no source in this application: does nothing.
  void updateFromJson(const Json::Value& json);

  // A member whose e-mail (nick) equals the text exactly; any one of them
  // when several match; none for the empty text.
  std::shared_ptr<MemberInfo> memberByEmail(const std::string& email) const;
  std::shared_ptr<MemberInfo> memberByNick(const std::string& nick) const;

  // "@" and the member's nick; the address itself when no member has it (or
  // the member has no nick).
  std::string emailToNick(const std::string& email) const;
  // One leading "@" is dropped before the nick lookup; the member's e-mail
  // when found, otherwise the text as given.
  std::string nickToEmail(const std::string& text) const;
  // "@" and the nick of every member that has one, in the order of members.
  std::vector<std::string> nicks() const;

  std::string name;
  // Members by user id.
  std::map<std::string, std::shared_ptr<MemberInfo>> members;
};

}  // namespace nexalis::gui
