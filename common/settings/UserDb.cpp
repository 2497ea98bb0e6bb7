#include "common/settings/UserDb.h"

#include "common/core/Logging.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "common/settings/UserImpl.h"
#include "common/jsontext/TextReader.h"
#include "platform/prefs/Preferences.h"

#include <functional>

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

constexpr int kLogChannel = 0;
constexpr bool kAnyUser = true;

// The damaged "users" texts met since the store was last written (their
// hashes), so that each is kept and logged once however often it is read; a
// damage that comes back after a write is a new one.
std::set<size_t>& DamagedUsersSeen() {
  static std::set<size_t>* seen = new std::set<size_t>;
  return *seen;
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
  const std::string text = Global::Get(kUsersKey, "{}", kAnyUser);
  Json::Value users;
  std::string cause;
  if (text.empty()) return Json::Value(Json::objectValue);
  JSON::TextSyntax syntax;
  syntax.comments = false;
  syntax.extra_text = false;
  if (JSON::ParseText(text, users, syntax, &cause)) {
    if (users.isObject()) return users;
    cause = "not a JSON object";
  }
  // Damaged (cut short, overwritten by hand): what stands whole is read, and
  // the store holding the damaged text is kept beside it before the next
  // save writes the users over it.
  if (!users.isObject() && !nxplatform::Preferences::SalvageObject(text, true, users)) {
    users = Json::Value(Json::objectValue);
  }
  if (DamagedUsersSeen().insert(std::hash<std::string>()(text)).second) {
    const std::string kept = Global::KeepStoreCopy(kAnyUser);
    NX_LOGGER(kLogChannel);
    logger.Error("Stored users cannot be read (%s): %zu users read; %s%s", cause.c_str(),
                 static_cast<size_t>(users.size()),
                 kept.empty() ? "the store could not be kept" : "the store is kept as ", kept.c_str());
  }
  return users;
}

void UserDb::WriteUsersLocked(const Json::Value& users) {
  Global::Set(kUsersKey, JsonText::Compact(users), true);
  DamagedUsersSeen().clear();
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
  reasons.removeMember(key, nullptr);  // by the whole key: removeMember(key) stops at a zero byte
  WriteLogoutReasonsLocked(reasons);
  return reason;
}

std::string UserDb::PeekLogoutReason(const std::string& key) {
  std::lock_guard<std::mutex> guard(LogoutReasonsMutex());
  const Json::Value reasons = ReadLogoutReasonsLocked();
  if (!reasons.isMember(key)) return {};
  return JsonText::StringOr(reasons[key]);
}

void UserDb::ForgetLogoutReason(const std::string& key, const std::string& reason) {
  if (reason.empty()) return;
  std::lock_guard<std::mutex> guard(LogoutReasonsMutex());
  Json::Value reasons = ReadLogoutReasonsLocked();
  if (!reasons.isMember(key) || JsonText::StringOr(reasons[key]) != reason) return;
  reasons.removeMember(key, nullptr);  // by the whole key, as TakeLogoutReason
  WriteLogoutReasonsLocked(reasons);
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
