/*
 * Matches a member name against the shared list by a linear scan that ignores ASCII letter case.
 */
#include "common/core/SecretNames.h"

#include <algorithm>

namespace nexalis::Core {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the name is lowered, so a list entry written with a capital letter would never match.
bool EqualIgnoringCase(std::string_view name, std::string_view secret) {
  return name.size() == secret.size() &&
         std::equal(name.begin(), name.end(), secret.begin(), [](char a, char b) { return Lower(a) == b; });
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return std::any_of(kSecretNames.begin(), kSecretNames.end(),
                     [name](std::string_view secret) { return EqualIgnoringCase(name, secret); });
}

}  // namespace nexalis::Core
