// The one way this system parses JSON text that comes from outside: setting
// values, preferences and facts files, JSON-text frames of the message
// channel. The text is first scanned without building anything: nesting
// deeper than kMaxNestingDepth, more than kMaxItems items or an estimated
// memory beyond DecodeBudget's bound refuse it. Only then does the JSON
// library read it, with a stack limit the scan already guarantees, so a
// parse never throws and never grows without bound.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

namespace nexalis::JSON {

// How a text may be written. The defaults are the JSON library's own
// (Json::CharReaderBuilder); comments are never kept.
struct TextSyntax {
  bool comments = true;         // C and C++ comments between tokens
  bool trailing_commas = true;  // a comma before "]" or "}"
  bool extra_text = true;       // what follows the first value is not read
  bool byte_order_mark = true;  // a leading UTF-8 byte order mark is skipped

  // The JSON library's older reader (Json::Reader) with its default features.
  static TextSyntax ClassicReader() { return {true, false, true, false}; }
};

// Parses a text into value. False, with value null and a one-line reason in
// *error (when given), for a text that does not parse or passes the limits.
bool ParseText(const char* data, size_t length, Json::Value& value, const TextSyntax& syntax = {},
               std::string* error = nullptr);
bool ParseText(const std::string& text, Json::Value& value, const TextSyntax& syntax = {},
               std::string* error = nullptr);

}  // namespace nexalis::JSON
