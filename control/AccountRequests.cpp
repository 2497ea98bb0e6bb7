#include "control/AccountRequests.h"

#include "common/json/Helpers.h"
#include "common/jsontext/TextReader.h"
#include "control/JsonValueText.h"

namespace nexalis::control {

namespace {

constexpr const char* kPemArmour = "-----BEGIN";

bool IsSecret(const std::string& name) {
  for (const char* const* secret = kAccountSecretMembers; *secret != nullptr; ++secret) {
    if (name == *secret) return true;
  }
  return false;
}

void Mask(Json::Value& value) {
  if (value.isArray()) {
    for (Json::Value& element : value) Mask(element);
    return;
  }
  if (!value.isObject()) return;
  for (const std::string& name : value.getMemberNames()) {
    Json::Value& member = value[name];
    if (IsSecret(name)) {
      member = kAccountSecretMask;
    } else {
      Mask(member);
    }
  }
}

}  // namespace

const char* const kAccountSecretMembers[] = {"password", "passwd", "key", "token", "certificate", "ident", nullptr};

Json::Value MaskAccountSecrets(const Json::Value& value) {
  Json::Value masked = value;
  Mask(masked);
  JSON::MaskPasswords(masked);  // and whatever the message channels hide
  return masked;
}

std::string AccountBodyForLog(const std::string& body) {
  Json::Value parsed;
  if (JSON::ParseText(body, parsed)) {
    return JSON::ValueToString(MaskAccountSecrets(parsed));
  }
  if (body.find(kPemArmour) != std::string::npos) return "(" + std::to_string(body.size()) + " bytes with PEM armour)";
  if (body.size() <= kMaxLoggedBodyBytes) return body;
  return body.substr(0, kMaxLoggedBodyBytes) + "... (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace nexalis::control
