#include "common/core/EmailAddress.h"

#include <cstdint>
#include <string>

#include "common/core/JoinerContext.h"
#include "common/core/NameText.h"

namespace nexalis::Core {

namespace {

constexpr std::string_view kLocalMarks = "!#$%&'*+-/=?^_`{|}~";  // the local part's marks besides "."
constexpr std::string_view kEncodedLabel = "xn--";               // an ASCII-encoded Unicode label

// Mail's limits on an address's parts.
constexpr size_t kMaxAddressBytes = 254;    // the whole address (a path of 256 with its angle brackets)
constexpr size_t kMaxLocalPartBytes = 64;   // before the "@"
constexpr size_t kMaxLabelBytes = 63;       // one label of the domain

bool IsAsciiLetter(uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(uint32_t c) { return c >= '0' && c <= '9'; }

// Characters shown as a full stop or a commercial at that are neither: in an
// address they would make it read as another one ("user@example.com" with a
// full-width final dot). Name resolvers also take the first four as label
// separators; Unicode's confusables data maps the next six to ".".
bool IsDotOrAtLookAlike(uint32_t c) {
  switch (c) {
    case 0x3002:   // ideographic full stop
    case 0xFF0E:   // full-width full stop
    case 0xFF61:   // half-width ideographic full stop
    case 0xFE52:   // small full stop
    case 0x0660:   // Arabic-Indic digit zero
    case 0x06F0:   // extended Arabic-Indic digit zero
    case 0x0701:   // Syriac supralinear full stop
    case 0xA4F8:   // Lisu letter tone mya ti
    case 0xA60E:   // Vai full stop
    case 0x10A50:  // Kharoshthi punctuation dot
    case 0x2024:   // one dot leader
    case 0x00B7:   // middle dot
    case 0x22C5:   // dot operator
    case 0x06D4:   // Arabic full stop
    case 0xFF20:   // full-width commercial at
    case 0xFE6B:   // small commercial at
      return true;
    default:
      return false;
  }
}

// A non-ASCII character an address may hold: none that shows nothing,
// reorders or controls the text, or looks like the address's own marks.
bool IsAddressUnicode(uint32_t c) {
  return c >= 0x80 && !NameText::IsControlCharacter(c) && !NameText::IsInvisibleCharacter(c) &&
         !NameText::IsFormatCharacter(c) && !IsDotOrAtLookAlike(c);
}

bool IsLocalChar(uint32_t c) {
  if (c >= 0x80) return IsAddressUnicode(c);
  return IsAsciiLetter(c) || IsAsciiDigit(c) || kLocalMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDomainChar(uint32_t c) {
  if (c >= 0x80) return IsAddressUnicode(c);
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-';
}

// A word whose characters (valid UTF-8) all pass `allowed`, but for
// zero-width joiners and non-joiners, which are taken where their context
// allows them (JoinerContext.h).
template <typename Allowed>
bool AllAllowed(std::string_view word, Allowed allowed) {
  std::u32string characters;
  for (size_t at = 0; at < word.size();) {
    uint32_t c = 0;
    const size_t length = NameText::DecodeUtf8(word, at, c);
    if (length == 0) return false;
    characters.push_back(c);
    at += length;
  }
  for (size_t i = 0; i < characters.size(); ++i) {
    const char32_t c = characters[i];
    if (JoinerContext::IsJoiner(c) ? !JoinerContext::Allowed(characters, i) : !allowed(c)) return false;
  }
  return true;
}

// Dot-separated words, each non-empty (no leading, trailing or doubled dot)
// and passing `word_ok`; the number of words goes to `words`, the last one to
// `last`.
template <typename WordOk>
bool DotSeparated(std::string_view text, WordOk word_ok, int& words, std::string_view& last) {
  words = 0;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    const std::string_view word = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (word.empty() || !word_ok(word)) return false;
    ++words;
    last = word;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsLocalWord(std::string_view word) { return AllAllowed(word, IsLocalChar); }

// A domain label: at most 63 bytes, no "-" at either end.
bool IsLabel(std::string_view label) {
  if (label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') return false;
  return AllAllowed(label, IsDomainChar);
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
  if (text.size() > kMaxAddressBytes) return false;
  if (!NameText::IsValidUtf8(text) || NameText::HasControlCharacter(text)) return false;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at > kMaxLocalPartBytes) return false;
  int words = 0;
  std::string_view last;
  if (!DotSeparated(text.substr(0, at), IsLocalWord, words, last)) return false;
  if (!DotSeparated(text.substr(at + 1), IsLabel, words, last) || words < 2) return false;
  return IsTopLabel(last);
}

}  // namespace nexalis::Core
