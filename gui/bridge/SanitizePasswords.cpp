/*
 * Copies a JSON value recursively, judging members by name alone, so a bare string "password"
 * passes through unchanged.
 */
#include "gui/bridge/SanitizePasswords.h"

#include "common/core/SecretNames.h"

namespace nexalis::gui {

bool IsSecretMemberName(const std::string& name) { return Core::IsSecretName(name); }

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
    // The name is tested before descending, so a secret object is masked whole: {"key": {"inner":
    // "x"}} becomes {"key": "*****"}.
    masked[name] = IsSecretMemberName(name) ? Json::Value(kSanitizedMark) : SanitizePasswords(*it);
  }
  return masked;
}

}  // namespace nexalis::gui
