#include "common/core/NameText.h"

#include <cstdio>

namespace nexalis::Core::NameText {

namespace {

uint8_t Byte(std::string_view text, size_t at) { return at < text.size() ? static_cast<uint8_t>(text[at]) : 0; }

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool IsControlCharacter(uint32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return true;    // C1 controls
  if (c == 0x2028 || c == 0x2029) return true;  // line and paragraph separators
  // Direction controls: the Arabic letter mark, the left-to-right and
  // right-to-left marks, the embeddings, overrides and isolates.
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  return c >= 0x2066 && c <= 0x2069;
}

// Characters that show nothing: spaces, and the default-ignorable and filler
// characters a font draws as nothing.
bool IsInvisibleCharacter(uint32_t c) {
  switch (c) {
    case 0x0020:  // space
    case 0x00A0:  // no-break space
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x115F:  // Hangul choseong filler
    case 0x1160:  // Hangul jungseong filler
    case 0x1680:  // ogham space mark
    case 0x17B4:  // Khmer vowel inherent aq
    case 0x17B5:  // Khmer vowel inherent aa
    case 0x202F:  // narrow no-break space
    case 0x205F:  // medium mathematical space
    case 0x2800:  // braille pattern blank
    case 0x3000:  // ideographic space
    case 0x3164:  // Hangul filler
    case 0xFEFF:  // zero width no-break space
    case 0xFFA0:  // halfwidth Hangul filler
      return true;
    default:
      break;
  }
  if (c >= 0x180B && c <= 0x180F) return true;    // Mongolian selectors and vowel separator
  if (c >= 0x2000 && c <= 0x200D) return true;    // spaces, zero width space, non-joiner, joiner
  if (c >= 0x2060 && c <= 0x2064) return true;    // word joiner, invisible operators
  if (c >= 0x206A && c <= 0x206F) return true;    // deprecated format characters
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0x1D173 && c <= 0x1D17A) return true;  // musical format characters
  return c >= 0xE0000 && c <= 0xE0FFF;           // tags, variation selectors supplement
}

bool IsFormatCharacter(uint32_t c) {
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x061C:  // Arabic letter mark
    case 0x06DD:  // Arabic end of ayah
    case 0x070F:  // Syriac abbreviation mark
    case 0x08E2:  // Arabic disputed end of ayah
    case 0x180E:  // Mongolian vowel separator
    case 0xFEFF:  // zero width no-break space
    case 0x110BD:  // Kaithi number sign
    case 0x110CD:  // Kaithi number sign above
    case 0xE0001:  // language tag
      return true;
    default:
      break;
  }
  if (c >= 0x0600 && c <= 0x0605) return true;    // Arabic number signs
  if (c >= 0x0890 && c <= 0x0891) return true;    // Arabic pound and piastre marks above
  if (c >= 0x200B && c <= 0x200F) return true;    // zero width space, joiners, direction marks
  if (c >= 0x202A && c <= 0x202E) return true;    // embeddings and overrides
  if (c >= 0x2060 && c <= 0x2064) return true;    // word joiner, invisible operators
  if (c >= 0x2066 && c <= 0x206F) return true;    // isolates, deprecated format characters
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;    // interlinear annotation marks
  if (c >= 0x13430 && c <= 0x1343F) return true;  // Egyptian hieroglyph format controls
  if (c >= 0x1BCA0 && c <= 0x1BCA3) return true;  // shorthand format controls
  if (c >= 0x1D173 && c <= 0x1D17A) return true;  // musical format characters
  return c >= 0xE0020 && c <= 0xE007F;            // tag characters
}

namespace {

// The length in bytes of the control character at `at`, 0 when there is
// none there (invalid bytes included).
size_t ControlAt(std::string_view text, size_t at) {
  uint32_t c = 0;
  const size_t length = DecodeUtf8(text, at, c);
  return length != 0 && IsControlCharacter(c) ? length : 0;
}

}  // namespace

size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& code_point) {
  if (at >= text.size()) return 0;
  const uint8_t first = Byte(text, at);
  if (first < 0x80) {
    code_point = first;
    return 1;
  }
  size_t length = 0;
  uint32_t c = 0;
  uint32_t least = 0;  // the smallest code point of that length: shorter forms are overlong
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    c = first & 0x1F;
    least = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    c = first & 0x0F;
    least = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    c = first & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = Byte(text, at + i);
    if (!IsContinuation(next)) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  code_point = c;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  uint32_t c = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = DecodeUtf8(text, at, c);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

bool HasControlCharacter(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (ControlAt(text, at) != 0) return true;
  }
  return false;
}

Problem Check(std::string_view name) {
  if (name.empty()) return Problem::kEmpty;
  if (!IsValidUtf8(name)) return Problem::kInvalid;
  if (HasControlCharacter(name)) return Problem::kControl;
  uint32_t c = 0;
  for (size_t at = 0; at < name.size();) {
    at += DecodeUtf8(name, at, c);
    if (!IsInvisibleCharacter(c)) return Problem::kNone;
  }
  return Problem::kBlank;
}

std::string OneLine(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  uint32_t c = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = DecodeUtf8(text, at, c);
    if (length != 0 && !IsControlCharacter(c)) {
      shown.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (length == 1 && c == '\t') {
      shown += "\\t";
    } else if (length == 1 && c == '\n') {
      shown += "\\n";
    } else if (length == 1 && c == '\r') {
      shown += "\\r";
    } else {
      // A control character's bytes, or one byte of invalid UTF-8 (the next
      // may start a valid sequence).
      const size_t bytes = length == 0 ? 1 : length;
      for (size_t i = 0; i < bytes; ++i) {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", Byte(text, at + i));
        shown += escape;
      }
    }
    at += length == 0 ? 1 : length;
  }
  return shown;
}

}  // namespace nexalis::Core::NameText
