/*
 * Prints JSON values on one line and reads single values with a type check, so a wrong type yields
 * nothing, or the empty text, instead of a conversion error. The member readers go through
 * JsonMember, which makes a non-object and an absent key look alike to their callers.
 */
#include "gui/model/JsonText.h"

#include <json/writer.h>

#include <cctype>

namespace nexalis::gui {

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

const Json::Value* JsonMember(const Json::Value& object, std::string_view key) {
  if (!object.isObject()) return nullptr;
  // Both ends of the key are passed because a string_view need not end in a zero byte.
  return object.find(key.data(), key.data() + key.size());
}

std::optional<std::string> JsonString(const Json::Value& object, std::string_view key) {
  const Json::Value* member = JsonMember(object, key);
  if (member == nullptr || !member->isString()) return std::nullopt;
  return member->asString();
}

std::string JsonStringOrEmpty(const Json::Value& object, std::string_view key) {
  return JsonString(object, key).value_or(std::string());
}

std::optional<uint64_t> JsonUnsigned(const Json::Value& object, std::string_view key, uint64_t maximum) {
  const Json::Value* member = JsonMember(object, key);
  // 1.5 stops here, while 3.0 counts as integral and goes on to read as 3.
  if (member == nullptr || !member->isNumeric() || member->isBool() || !member->isIntegral()) return std::nullopt;
  if (member->isInt64() && member->asInt64() < 0) return std::nullopt;
  if (!member->isUInt64()) return std::nullopt;
  uint64_t number = member->asUInt64();
  if (number > maximum) return std::nullopt;
  return number;
}

std::optional<bool> JsonFlag(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumeric()) return value.asDouble() != 0.0;
  if (!value.isString()) return std::nullopt;
  const std::string text = value.asString();
  // The index moves past what cannot decide: "  12" stops at 1 and is true, "0x1" stops at x and
  // is false, "-00" runs to the end and is false.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace nexalis::gui
