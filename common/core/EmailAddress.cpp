#include "common/core/EmailAddress.h"

#include <cstdint>

#include "common/core/NameText.h"

namespace nexalis::Core {

namespace {

constexpr std::string_view kLocalMarks = "!#$%&'*+-/=?^_`{|}~";  // the local part's marks besides "."
constexpr std::string_view kEncodedLabel = "xn--";               // an ASCII-encoded Unicode label

bool IsAsciiLetter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(uint32_t c) { return c >= '0' && c <= '9'; }

bool IsLocalChar(uint32_t c) {
  return c >= 0x80 || IsAsciiLetter(c) || IsAsciiDigit(c) || kLocalMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDomainChar(uint32_t c) { return c >= 0x80 || IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-'; }

// Dot-separated non-empty words whose characters pass `allowed`; the number
// of words goes to `words`, the last one to `last`.
template <typename Allowed>
bool DotSeparated(std::string_view text, Allowed allowed, int& words, std::string_view& last) {
  words = 0;
  size_t start = 0;
  for (size_t at = 0;; ) {
    if (at == text.size() || text[at] == '.') {
      if (at == start) return false;  // an empty word: a leading, trailing or doubled dot
      ++words;
      last = text.substr(start, at - start);
      if (at == text.size()) return true;
      start = ++at;
      continue;
    }
    uint32_t c = 0;
    const size_t length = NameText::DecodeUtf8(text, at, c);
    if (length == 0 || !allowed(c)) return false;
    at += length;
  }
}

bool IsTopLabel(std::string_view label) {
  if (label.size() > kEncodedLabel.size() && label.substr(0, kEncodedLabel.size()) == kEncodedLabel) return true;
  for (size_t at = 0; at < label.size();) {
    uint32_t c = 0;
    at += NameText::DecodeUtf8(label, at, c);  // valid: checked before
    if (!(c >= 0x80 || IsAsciiLetter(c))) return false;
  }
  return true;
}

}  // namespace

bool IsEmailAddress(std::string_view text) {
  if (!NameText::IsValidUtf8(text) || NameText::HasControlCharacter(text)) return false;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  int words = 0;
  std::string_view last;
  if (!DotSeparated(text.substr(0, at), IsLocalChar, words, last)) return false;
  if (!DotSeparated(text.substr(at + 1), IsDomainChar, words, last) || words < 2) return false;
  return IsTopLabel(last);
}

}  // namespace nexalis::Core
