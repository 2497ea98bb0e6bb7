// JSON values as text for the control library: the events queue and the
// model compare and hand out compact texts, and the flat functions read JSON
// text from their callers.
#pragma once

#include <string>

#include <json/value.h>

namespace nexalis::JSON {

// The JSON library's compact writer without its final line feed: no
// whitespace, object members in ascending order of their names, characters
// outside ASCII written as \u escapes.
std::string ValueToString(const Json::Value& value);
// Parses text as the JSON library's classic reader does (comments allowed,
// text after the first value ignored) under the bounded reader's limits.
// False, with value null, on a parse error.
bool StringToValue(const std::string& text, Json::Value& value);

}  // namespace nexalis::JSON
