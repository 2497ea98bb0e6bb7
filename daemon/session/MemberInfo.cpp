/*
 * Keeps the team's member table as raw JSON and answers e-mail lookups from maps built on demand.
 * Update changes the JSON under the mutex, empties both maps and marks them stale; the next
 * FindByEmail rebuilds them before it searches. ToJson reads the JSON itself and needs no rebuild.
 */
#include "daemon/session/MemberInfo.h"

namespace nexalis::subacc {

namespace {

std::string Text(const Json::Value& object, const char* key) {
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

bool MemberInfo::Update(const Json::Value& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!message.isObject()) return false;
  const bool diff = message["diff"].isBool() && message["diff"].asBool();
  if (message.isMember("name")) name_ = Text(message, "name");
  if (diff) {
    // The new name is already stored here; the members are untouched, so the built maps stay
    // valid.
    if (!message.isMember("m")) return true;
    const Json::Value& entries = message["m"];
    if (entries.isObject()) {
      if (!members_.isObject()) members_ = Json::Value(Json::objectValue);
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!it->isObject()) continue;
        const std::string status = Text(*it, "st");
        // A missing or non-string "st" counts as a removal too, so {"nick": "x"} deletes its
        // member.
        if (status.empty() || status == "del") {
          members_.removeMember(it.name(), nullptr);  // the whole name: it may hold a zero byte
        } else if (members_.isMember(it.name()) && members_[it.name()].isObject()) {
          Json::Value& stored = members_[it.name()];
          for (auto field = it->begin(); field != it->end(); ++field) stored[field.name()] = *field;
        } else {
          members_[it.name()] = *it;
        }
      }
    }
  } else {
    // A full copy without "m" empties the table. An "m" of another type is stored as it is, and
    // ToJson then returns false.
    members_ = message.isMember("m") ? message["m"] : Json::Value(Json::objectValue);
  }
  byKey_.clear();
  byEmail_.clear();
  dirty_ = true;
  return true;
}

bool MemberInfo::ToJson(Json::Value& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out = Json::Value(Json::objectValue);
  if (!name_.empty()) out["name"] = name_;
  if (!members_.isObject()) return false;
  out["m"] = members_;
  return true;
}

// The caller must hold mutex_, which is not recursive.
void MemberInfo::RebuildLocked() {
  if (!dirty_) return;
  dirty_ = false;
  if (!members_.isObject()) return;
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it.name().empty() || !it->isObject()) continue;
    auto member = std::make_shared<Member>();
    member->key = it.name();
    member->nick = Text(*it, "nick");
    member->email = Text(*it, "email");
    if (it->isMember("name")) member->name = Text(*it, "name");
    member->ok = Text(*it, "st") == "ok";
    byKey_[member->key] = member;
    // Entries come in key order, so the last key wins a shared address. Members without an address
    // land under "", which FindByEmail refuses to look up.
    byEmail_[member->email] = member;
  }
}

Member::Ptr MemberInfo::FindByEmail(const std::string& email) {
  if (email.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  RebuildLocked();
  auto found = byEmail_.find(email);
  return found == byEmail_.end() ? nullptr : found->second;
}

}  // namespace nexalis::subacc
