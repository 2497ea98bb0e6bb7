// Small readers of the daemon's event JSON shared by the model objects: the
// printed form used in log lines and the typed reads with their defaults.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nexalis::gui {

// Compact one-line JSON text (for log lines).
std::string JsonText(const Json::Value& value);

// The member of an object; null when the value is not an object or has no
// such member.
const Json::Value* JsonMember(const Json::Value& object, std::string_view key);
// The member as text when the value is an object and the member is a string.
std::optional<std::string> JsonString(const Json::Value& object, std::string_view key);
// The member as text, the empty text when it is absent or not a string.
std::string JsonStringOrEmpty(const Json::Value& object, std::string_view key);
// The member as an unsigned number when it is an integral number that fits
// `maximum`; nothing otherwise (absent, text, fraction, negative, too large).
std::optional<uint64_t> JsonUnsigned(const Json::Value& object, std::string_view key, uint64_t maximum);
// A value read as a flag the way the platform reads one: a boolean as it is;
// a number true when not zero; a text true when, after leading blanks, an
// optional sign and leading zeros, it starts with Y, y, T, t or a digit 1-9.
// Nothing for null, objects and arrays.
std::optional<bool> JsonFlag(const Json::Value& value);

}  // namespace nexalis::gui
