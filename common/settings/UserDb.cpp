#include "common/settings/UserDb.h"

#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "common/settings/UserImpl.h"

namespace nexalis::Settings {

namespace {

struct CacheState {
  std::mutex mutex;
  std::map<std::string, User::Ptr> users;
};

// Made on first use and never destroyed: records may be used until exit.
CacheState& Cache() {
  static CacheState* state = new CacheState;
  return *state;
}

}  // namespace

std::mutex& UserDb::UsersMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::mutex& UserDb::LogoutReasonsMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

Json::Value UserDb::ReadUsersLocked() {
  return JsonText::ParseObject(Global::Get(kUsersKey, "{}", true));
}

void UserDb::WriteUsersLocked(const Json::Value& users) {
  Global::Set(kUsersKey, JsonText::Compact(users), true);
}

Json::Value UserDb::ReadLogoutReasonsLocked() {
  return JsonText::ParseObject(Global::Get(kLogoutReasonsKey, "", true));
}

void UserDb::WriteLogoutReasonsLocked(const Json::Value& reasons) {
  Global::Set(kLogoutReasonsKey, JsonText::Compact(reasons), true);
}

std::set<std::string> UserDb::GetUserKeys() {
  Json::Value users;
  {
    std::lock_guard<std::mutex> guard(UsersMutex());
    users = ReadUsersLocked();
  }
  std::set<std::string> keys;
  for (auto it = users.begin(); it != users.end(); ++it) {
    if (it->isObject()) keys.insert(it.name());
  }
  return keys;
}

User::Ptr UserDb::GetUser(const std::string& key, const std::string& email) {
  CacheState& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  auto found = cache.users.find(key);
  if (found != cache.users.end() && (email.empty() || email == found->second->GetEmail())) {
    return found->second;
  }
  User::Ptr user = std::make_shared<UserImpl>(key, email);
  cache.users[key] = user;
  return user;
}

void UserDb::ForgetCachedUsers() {
  std::map<std::string, User::Ptr> dropped;  // released outside the lock
  CacheState& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  dropped.swap(cache.users);
}

std::string UserDb::TakeLogoutReason(const std::string& key) {
  std::lock_guard<std::mutex> guard(LogoutReasonsMutex());
  Json::Value reasons = ReadLogoutReasonsLocked();
  if (!reasons.isMember(key)) return {};
  std::string reason = JsonText::StringOr(reasons[key]);
  reasons.removeMember(key);
  WriteLogoutReasonsLocked(reasons);
  return reason;
}

void UserDb::ReturnLogoutReason(const std::string& key, const std::string& reason) {
  if (reason.empty()) return;
  std::lock_guard<std::mutex> guard(LogoutReasonsMutex());
  Json::Value reasons = ReadLogoutReasonsLocked();
  if (reasons.isMember(key)) return;
  reasons[key] = reason;
  WriteLogoutReasonsLocked(reasons);
}

}  // namespace nexalis::Settings
