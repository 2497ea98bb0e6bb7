// What the fuzz targets of JSON files share: whether a value's texts are
// UTF-8. The JSON library's writers turn anything else into U+FFFD, so only
// such values come back unchanged from a write and a read.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>

namespace nexalis::fuzzing {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    unsigned code = byte;
    unsigned least = 0;
    if (byte >= 0xf8) {
      return false;  // no lead byte of a sequence longer than four
    } else if (byte >= 0xf0) {
      length = 4, code = byte & 0x07u, least = 0x10000;
    } else if (byte >= 0xe0) {
      length = 3, code = byte & 0x0fu, least = 0x800;
    } else if (byte >= 0xc0) {
      length = 2, code = byte & 0x1fu, least = 0x80;
    } else if (byte >= 0x80) {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// Whether every text and member name of the value is UTF-8.
inline bool IsUnicode(const Json::Value& value) {
  if (value.isString()) return IsUtf8(value.asString());
  if (value.isObject()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (!IsUtf8(member.name()) || !IsUnicode(*member)) return false;
    }
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!IsUnicode(element)) return false;
    }
  }
  return true;
}

}  // namespace nexalis::fuzzing
