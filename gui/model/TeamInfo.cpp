/*
 * Looks up team members by e-mail or nick and converts one into the other. The conversions search
 * members through memberByEmail() or memberByNick() and fall back to their input, so callers can
 * show the result either way.
 */
#include "gui/model/TeamInfo.h"

#include "gui/bridge/Vocabulary.h"

namespace nexalis::gui {

MemberInfo::MemberInfo(std::string userId, const Json::Value& json) : userId(std::move(userId)) {
  updateFromJson(json);
}

void MemberInfo::updateFromJson(const Json::Value& json) {
  withObjectForKey(json, NexalisKey_Event_Nick, [this](const Json::Value& value) {
    // A key that is present with null or a number still reaches this block; the type check then
    // keeps the old nick.
    if (value.isString()) nick = value.asString();
  });
  withObjectForKey(json, NexalisKey_Event_Email, [this](const Json::Value& value) {
    if (value.isString()) email = value.asString();
  });
}

TeamInfo& TeamInfo::teamInfo() {
  static TeamInfo* shared = new TeamInfo();  // lives to the end of the process
  return *shared;
}

void TeamInfo::updateFromJson(const Json::Value&) {}

std::shared_ptr<MemberInfo> TeamInfo::memberByEmail(const std::string& email) const {
  if (email.empty()) return nullptr;
  // The map is walked in the order of user ids, so the smallest id wins when several members share
  // an address.
  for (const auto& [userId, member] : members) {
    if (member && member->email == email) return member;
  }
  return nullptr;
}

std::shared_ptr<MemberInfo> TeamInfo::memberByNick(const std::string& nick) const {
  if (nick.empty()) return nullptr;
  for (const auto& [userId, member] : members) {
    if (member && member->nick == nick) return member;
  }
  return nullptr;
}

std::string TeamInfo::emailToNick(const std::string& email) const {
  std::shared_ptr<MemberInfo> member = memberByEmail(email);
  return member && !member->nick.empty() ? "@" + member->nick : email;
}

std::string TeamInfo::nickToEmail(const std::string& text) const {
  // "@@ann" is looked up as "@ann". When that fails, the untouched text is returned, both signs
  // included.
  const std::string nick = !text.empty() && text.front() == '@' ? text.substr(1) : text;
  std::shared_ptr<MemberInfo> member = memberByNick(nick);
  return member ? member->email : text;
}

std::vector<std::string> TeamInfo::nicks() const {
  std::vector<std::string> result;
  for (const auto& [userId, member] : members) {
    if (member && !member->nick.empty()) result.push_back("@" + member->nick);
  }
  return result;
}

}  // namespace nexalis::gui
