// What the bridge writes into its log of an event: a copy in which the value
// of every secret member (passwords, keys, tokens, certificates, identities),
// at any depth of objects and arrays, is the fixed mark "*****". The event's
// handlers always get the event as it arrived.
#pragma once

#include <json/value.h>

#include <string>

namespace nexalis::gui {

inline constexpr char kSanitizedMark[] = "*****";

// Whether a member of that name holds a secret (names compared without
// regard to case).
bool IsSecretMemberName(const std::string& name);
// A copy of the value with every secret member's value, whatever it was,
// replaced by the mark; every other value unchanged.
Json::Value SanitizePasswords(const Json::Value& value);

}  // namespace nexalis::gui
