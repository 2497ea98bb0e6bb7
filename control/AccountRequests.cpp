#include "control/AccountRequests.h"

#include "common/json/Helpers.h"
#include "common/jsontext/TextReader.h"
#include "control/JsonValueText.h"
#include "control/SecretMask.h"

namespace nexalis::control {

Json::Value MaskAccountSecrets(const Json::Value& value) {
  Json::Value masked = MaskSecrets(value);
  JSON::MaskPasswords(masked);  // the same names: the log shows the channels' mark
  return masked;
}

std::string AccountBodyForLog(const std::string& body) {
  Json::Value parsed;
  if (JSON::ParseText(body, parsed)) {
    return JSON::ValueToString(MaskAccountSecrets(parsed));
  }
  // A body that does not read as JSON (cut short by a lost connection, say)
  // cannot be masked member by member: any of its bytes may be a secret.
  return "(" + std::to_string(body.size()) + " bytes, not JSON)";
}

}  // namespace nexalis::control
