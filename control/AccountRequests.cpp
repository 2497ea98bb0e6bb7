#include "control/AccountRequests.h"

#include "common/json/Helpers.h"
#include "common/jsontext/TextReader.h"
#include "control/JsonValueText.h"
#include "control/SecretMask.h"

namespace nexalis::control {

namespace {

constexpr const char* kPemArmour = "-----BEGIN";

}  // namespace

Json::Value MaskAccountSecrets(const Json::Value& value) {
  Json::Value masked = MaskSecrets(value);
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
