#include "control/SecretMask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "control/JsonValueText.h"

namespace nexalis::control {

namespace {

// Member names (compared without regard to case) whose values are secrets,
// in the daemon's, the library's and the account service's layouts.
constexpr std::array<std::string_view, 13> kSecretMembers = {
    "password",    "passwd", "proxy_passwd", "key",  "token",       "access_token", "certificate",
    "csr",         "ident",  "identity",     "pkey", "private_key", "secret",
};

}  // namespace

bool IsSecretMember(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kSecretMembers.begin(), kSecretMembers.end(), lower) != kSecretMembers.end();
}

Json::Value MaskSecrets(const Json::Value& value) {
  if (value.isArray()) {
    Json::Value masked(Json::arrayValue);
    for (const Json::Value& element : value) masked.append(MaskSecrets(element));
    return masked;
  }
  if (!value.isObject()) return value;
  Json::Value masked(Json::objectValue);
  for (const std::string& name : value.getMemberNames()) {
    const Json::Value& member = value[name];
    if (!IsSecretMember(name)) {
      masked[name] = MaskSecrets(member);
    } else if (member.isString() && member.asString().empty()) {
      masked[name] = "";
    } else if (member.isNull()) {
      masked[name] = Json::Value();
    } else {
      masked[name] = kSecretMark;
    }
  }
  return masked;
}

std::string MaskedText(const Json::Value& value) { return JSON::ValueToString(MaskSecrets(value)); }

}  // namespace nexalis::control
