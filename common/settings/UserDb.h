// The process's store of local users over the setting "users" (one JSON
// object: local user key -> {"email": current account, <email>: record, ...})
// and of the last logout reason per key in "logout_reasons". Every
// read-modify-write of "users" runs under one mutex and rewrites the whole
// setting, so concurrent saves of any records lose nothing.
#pragma once

#include "common/settings/User.h"

#include <json/value.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace nexalis::Settings {

class UserDb {
 public:
  static constexpr const char* kUsersKey = "users";
  static constexpr const char* kLogoutReasonsKey = "logout_reasons";

  // The local user keys stored in "users".
  static std::set<std::string> GetUserKeys();
  // The cached record of the key when the address is empty or is the cached
  // record's; otherwise a record loaded for (key, email) that replaces the
  // cached one (holders of the old record keep a valid record).
  static User::Ptr GetUser(const std::string& key, const std::string& email);
  // The key's stored logout reason, removed from the setting; empty when none
  // is stored or it is not a string.
  static std::string TakeLogoutReason(const std::string& key);
  // Stores a reason taken with TakeLogoutReason again, unless the key got a
  // newer one meanwhile: its taker could not deliver it.
  static void ReturnLogoutReason(const std::string& key, const std::string& reason);
  // The key's stored logout reason, left in the setting (empty as above).
  static std::string PeekLogoutReason(const std::string& key);
  // Removes the key's stored reason when it is still `reason` (delivered);
  // a newer one stays.
  static void ForgetLogoutReason(const std::string& key, const std::string& reason);
  // Drops every cached record, so the next GetUser loads from the store
  // (holders keep theirs; tests start each case as a fresh process would).
  static void ForgetCachedUsers();

 private:
  friend class UserImpl;

  // Held around every read-modify-write of "users".
  static std::mutex& UsersMutex();
  // Held around every read-modify-write of "logout_reasons".
  static std::mutex& LogoutReasonsMutex();
  // "users" as an object (empty when absent, malformed or not an object).
  static Json::Value ReadUsersLocked();
  static void WriteUsersLocked(const Json::Value& users);
  static Json::Value ReadLogoutReasonsLocked();
  static void WriteLogoutReasonsLocked(const Json::Value& reasons);
};

}  // namespace nexalis::Settings
