// The members of the account's team as the master server reports them: the
// team name and member key to {"name", "nick", "email", "st"}, replaced whole
// or changed by a difference, with lookups by e-mail.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

namespace nexalis::subacc {

struct Member {
  using Ptr = std::shared_ptr<Member>;
  std::string key;
  std::string nick;
  std::string email;
  std::string name;  // only when the entry has "name"
  bool ok = false;   // "st" is "ok"
};

class MemberInfo {
 public:
  // Applies a team message; false (nothing changed) when it is no object.
  bool Update(const Json::Value& message);
  // {"name" (when set), "m" (when the members are an object)}; true when
  // "m" was set.
  bool ToJson(Json::Value& out);
  Member::Ptr FindByEmail(const std::string& email);

 private:
  void RebuildLocked();

  std::mutex mutex_;
  std::string name_;
  Json::Value members_{Json::objectValue};
  std::map<std::string, Member::Ptr> byKey_;
  std::map<std::string, Member::Ptr> byEmail_;
  bool dirty_ = false;
};

}  // namespace nexalis::subacc
