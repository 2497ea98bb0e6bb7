/*
 * Splits the text at its first "@" and checks each side against its own ASCII character set, then
 * the domain's last label.
 */
#include "control/EmailAddress.h"

namespace nexalis::control {

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLocalPartChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool IsDomainChar(char c) { return IsLetter(c) || IsDigit(c) || c == '.' || c == '-'; }

}  // namespace

bool IsEmailAddress(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : text.substr(0, at)) {
    if (!IsLocalPartChar(c)) return false;
  }
  const std::string_view domain = text.substr(at + 1);
  for (char c : domain) {
    if (!IsDomainChar(c)) return false;
  }
  const size_t dot = domain.rfind('.');
  // Refuses "a@com" (no dot), "a@.com" and "a@com.".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
  for (char c : domain.substr(dot + 1)) {
    if (!IsLetter(c)) return false;
  }
  return true;
}

}  // namespace nexalis::control
