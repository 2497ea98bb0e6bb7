#include "common/core/NameText.h"

#include <cstdint>
#include <cstdio>

namespace nexalis::Core::NameText {

namespace {

uint8_t Byte(std::string_view text, size_t at) { return at < text.size() ? static_cast<uint8_t>(text[at]) : 0; }

// The length in bytes of the control character at `at` (UTF-8), 0 when
// there is none there.
size_t ControlAt(std::string_view text, size_t at) {
  const uint8_t first = Byte(text, at);
  if (at >= text.size()) return 0;
  if (first < 0x20 || first == 0x7F) return 1;
  // C1 controls U+0080..U+009F: C2 80..C2 9F.
  if (first == 0xC2 && Byte(text, at + 1) >= 0x80 && Byte(text, at + 1) <= 0x9F) return 2;
  // Line and paragraph separators U+2028, U+2029: E2 80 A8, E2 80 A9.
  if (first == 0xE2 && Byte(text, at + 1) == 0x80 && (Byte(text, at + 2) == 0xA8 || Byte(text, at + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

// The length in bytes of the space at `at` (UTF-8), 0 when there is none.
size_t SpaceAt(std::string_view text, size_t at) {
  const uint8_t first = Byte(text, at);
  const uint8_t second = Byte(text, at + 1);
  const uint8_t third = Byte(text, at + 2);
  if (at >= text.size()) return 0;
  if (first == 0x20) return 1;
  if (first == 0xC2 && second == 0xA0) return 2;                                   // U+00A0 no-break space
  if (first == 0xE1 && second == 0x9A && third == 0x80) return 3;                  // U+1680 ogham space mark
  if (first == 0xE2 && second == 0x80 && third >= 0x80 && third <= 0x8B) return 3;  // U+2000..U+200B
  if (first == 0xE2 && second == 0x80 && third == 0xAF) return 3;                  // U+202F narrow no-break space
  if (first == 0xE2 && second == 0x81 && third == 0x9F) return 3;                  // U+205F medium mathematical space
  if (first == 0xE3 && second == 0x80 && third == 0x80) return 3;                  // U+3000 ideographic space
  if (first == 0xEF && second == 0xBB && third == 0xBF) return 3;                  // U+FEFF zero width no-break space
  return 0;
}

}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (ControlAt(text, at) != 0) return true;
  }
  return false;
}

Problem Check(std::string_view name) {
  if (name.empty()) return Problem::kEmpty;
  if (HasControlCharacter(name)) return Problem::kControl;
  for (size_t at = 0; at < name.size();) {
    const size_t space = SpaceAt(name, at);
    if (space == 0) return Problem::kNone;
    at += space;
  }
  return Problem::kBlank;
}

std::string OneLine(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t control = ControlAt(text, at);
    if (control == 0) {
      shown.push_back(text[at]);
      ++at;
      continue;
    }
    if (control == 1 && text[at] == '\t') {
      shown += "\\t";
    } else if (control == 1 && text[at] == '\n') {
      shown += "\\n";
    } else if (control == 1 && text[at] == '\r') {
      shown += "\\r";
    } else {
      for (size_t i = 0; i < control; ++i) {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", Byte(text, at + i));
        shown += escape;
      }
    }
    at += control;
  }
  return shown;
}

}  // namespace nexalis::Core::NameText
