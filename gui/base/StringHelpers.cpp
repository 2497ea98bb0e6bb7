/*
 * Checks and rewrites short texts byte by byte with its own ASCII tests, so results do not depend
 * on the process locale and no byte of a multi-byte UTF-8 character passes for a letter or digit.
 * The mail link is built from two of the other functions: the address check must pass first, then
 * the encoder runs on each side of the "@". Nothing is shared between calls.
 */
#include "gui/base/StringHelpers.h"

#include <string_view>

#include "common/core/EmailAddress.h"

namespace nexalis::gui {

namespace {

constexpr size_t kShortTokenChars = 32;
constexpr size_t kLongTokenChars = 40;

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }
bool IsHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }


}  // namespace

bool isValidEmailAddress(const std::string& text) { return Core::IsEmailAddress(text); }

bool isValidToken(const std::string& text, bool strict) {
  if (text.empty()) return false;
  if (strict && text.size() != kShortTokenChars && text.size() != kLongTokenChars) return false;
  for (char c : text) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

std::string urlEncoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
      continue;
    }
    // A plain char may be signed, and shifting a negative value would index outside kHex. As an
    // unsigned byte, 0xC3 splits into 12 and 3 and is written as "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::optional<std::string> mailtoURL(const std::string& address) {
  if (!isValidEmailAddress(address)) return std::nullopt;
  const size_t at = address.find('@');
  return "mailto:" + urlEncoded(address.substr(0, at)) + "@" + urlEncoded(address.substr(at + 1));
}

bool isURLString(const std::string& text) {
  static constexpr std::string_view kAllowedMarks = "-._~!*'();:@&=+$,/?#[]";
  if (text.empty()) return false;
  bool fragment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text. In "a%2" the "%" is at 1 and 1 + 2 equals the size,
      // so it fails before anything past the end is read.
      if (i + 2 >= text.size()) return false;
      if (!IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '#') {
      if (fragment) return false;
      fragment = true;
      continue;
    }
    if (!IsAsciiAlnum(c) && kAllowedMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string replacingPlaceholder(const std::string& text, const std::string& placeholder,
                                 const std::optional<std::string>& value) {
  if (placeholder.empty()) return text;
  const std::string replacement = value.value_or("");
  std::string out;
  size_t from = 0;
  // The search goes on in the source text, never in the output, so a value containing the
  // placeholder is not expanded again and the loop ends.
  for (size_t found = text.find(placeholder); found != std::string::npos; found = text.find(placeholder, from)) {
    out.append(text, from, found - from);
    out += replacement;
    from = found + placeholder.size();
  }
  // Copies what follows the last match, or the whole text if there was none.
  out.append(text, from, std::string::npos);
  return out;
}

std::optional<std::string> join(const std::optional<std::string>& first, const std::optional<std::string>& second,
                                const std::string& separator) {
  if (!first) return second;
  if (!second) return first;
  return *first + separator + *second;
}

int compareNumerically(const std::string& left, const std::string& right) {
  size_t i = 0;
  size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (IsAsciiDigit(left[i]) && IsAsciiDigit(right[j])) {
      // Compare the digit runs by value: without leading zeros, the longer
      // run is the larger; equal lengths compare digit by digit.
      size_t leftEnd = i;
      size_t rightEnd = j;
      while (leftEnd < left.size() && IsAsciiDigit(left[leftEnd])) ++leftEnd;
      while (rightEnd < right.size() && IsAsciiDigit(right[rightEnd])) ++rightEnd;
      while (i + 1 < leftEnd && left[i] == '0') ++i;
      while (j + 1 < rightEnd && right[j] == '0') ++j;
      // Digits are never converted to a number, so long runs cannot overflow. For "1.10" and "1.9"
      // the second runs have lengths 2 and 1, which gives 1.
      if (leftEnd - i != rightEnd - j) return leftEnd - i < rightEnd - j ? -1 : 1;
      const int order = left.compare(i, leftEnd - i, right, j, rightEnd - j);
      if (order != 0) return order < 0 ? -1 : 1;
      i = leftEnd;
      j = rightEnd;
      continue;
    }
    const auto a = static_cast<unsigned char>(left[i]);
    const auto b = static_cast<unsigned char>(right[j]);
    if (a != b) return a < b ? -1 : 1;
    ++i;
    ++j;
  }
  // One text is a prefix of the other here, or they are equal up to leading zeros; the one with
  // bytes left comes later.
  if (i < left.size()) return 1;
  if (j < right.size()) return -1;
  return 0;
}

}  // namespace nexalis::gui
