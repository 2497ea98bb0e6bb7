#include "gui/bridge/SanitizePasswords.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace nexalis::gui {

namespace {

// The daemon's, the library's and the account service's names of secrets.
constexpr std::array<std::string_view, 14> kSecretMembers = {
    "password",    "passwd", "proxy_passwd", "symmetric_key", "key",  "token",       "access_token",
    "certificate", "csr",    "ident",        "identity",      "pkey", "private_key", "secret",
};

}  // namespace

bool IsSecretMemberName(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kSecretMembers.begin(), kSecretMembers.end(), lower) != kSecretMembers.end();
}

Json::Value SanitizePasswords(const Json::Value& value) {
  if (value.isArray()) {
    Json::Value masked(Json::arrayValue);
    for (const Json::Value& element : value) masked.append(SanitizePasswords(element));
    return masked;
  }
  if (!value.isObject()) return value;
  Json::Value masked(Json::objectValue);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = it.name();
    masked[name] = IsSecretMemberName(name) ? Json::Value(kSanitizedMark) : SanitizePasswords(*it);
  }
  return masked;
}

}  // namespace nexalis::gui
