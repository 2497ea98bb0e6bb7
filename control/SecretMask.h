// What the library writes into its log of the parameters and results of its
// operations: a copy in which every secret (passwords, access tokens and
// keys, certificates, certificate requests, identities) is replaced by a
// fixed mark, at any depth. The secrets themselves never reach a log line.
#pragma once

#include <string>

#include <json/value.h>

namespace nexalis::control {

// The mark written in place of a secret.
inline constexpr const char* kSecretMark = "***";

// Whether a member of that name holds a secret (Core::IsSecretName: the
// system's one list, in any letter case).
bool IsSecretMember(const std::string& name);
// A copy of the value with every secret member's value (of any type)
// replaced by the mark; an empty text stays empty.
Json::Value MaskSecrets(const Json::Value& value);
// The masked copy as compact JSON text, for a log line.
std::string MaskedText(const Json::Value& value);

}  // namespace nexalis::control
