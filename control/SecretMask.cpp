/*
 * Builds the masked copy by recursion through arrays and objects. Only member names decide what is
 * hidden, so a bare text passes unchanged.
 */
#include "control/SecretMask.h"

#include "common/core/SecretNames.h"
#include "control/JsonValueText.h"

namespace nexalis::control {

bool IsSecretMember(const std::string& name) { return Core::IsSecretName(name); }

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
      // A secret object or array is replaced whole, without being entered:
      // {"ident":{"crt":"c","key":"k"}} becomes {"ident":"***"}.
      masked[name] = kSecretMark;
    }
  }
  return masked;
}

std::string MaskedText(const Json::Value& value) { return JSON::ValueToString(MaskSecrets(value)); }

}  // namespace nexalis::control
