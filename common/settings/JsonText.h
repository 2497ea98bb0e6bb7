// JSON helpers for settings that hold JSON documents as text (the user store,
// logout reasons, port mappings). Values read from a setting come from
// outside: these helpers never throw on a value of an unexpected type.
#pragma once

#include <json/value.h>

#include <string>

namespace nexalis::Settings::JsonText {

// The compact JSON text of any value (one line, no trailing line feed, UTF-8
// kept as is). jsoncpp's asString() refuses arrays and objects; this does not.
std::string Compact(const Json::Value& value);

// Parses a whole text as one JSON value, under the decoding limits of
// common/jsontext (it never throws). False (and value null) when it does not
// parse, has trailing garbage or passes a limit.
bool Parse(const std::string& text, Json::Value& value);

// Parses a text that should hold a JSON object; an empty, unparsable or
// non-object text gives an empty object.
Json::Value ParseObject(const std::string& text);

// The member of an object, or null when the value is not an object or has no
// such member.
const Json::Value& Member(const Json::Value& object, const std::string& key);

// The text of a string value, else the fallback.
std::string StringOr(const Json::Value& value, const std::string& fallback = std::string());

// Text of a scalar, as an identifier compared by text: a string itself, a
// number or boolean its JSON text, null "". False for arrays and objects.
bool ScalarText(const Json::Value& value, std::string& text);

}  // namespace nexalis::Settings::JsonText
