/*
 * Converts between JSON text and values for settings, testing a value's type before using it so
 * that an unexpected one gives a fallback, null or false instead of a jsoncpp exception.
 * ParseObject builds on Parse, and ScalarText on Compact.
 */
#include "common/settings/JsonText.h"

#include <json/writer.h>

#include "common/jsontext/TextReader.h"

namespace nexalis::Settings::JsonText {

std::string Compact(const Json::Value& value) {
  // Made once: setting a builder up costs more than writing a small value.
  // Writers are made from it by const calls only, so threads may share it.
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    return settings;
  }();
  return Json::writeString(builder, value);
}

bool Parse(const std::string& text, Json::Value& value) {
  JSON::TextSyntax syntax;
  syntax.comments = false;
  syntax.extra_text = false;
  return JSON::ParseText(text, value, syntax);
}

Json::Value ParseObject(const std::string& text) {
  Json::Value value;
  if (text.empty() || !Parse(text, value) || !value.isObject()) return Json::Value(Json::objectValue);
  return value;
}

// The reference points into the object or to jsoncpp's shared null, so it must not be kept after
// the object changes or goes away.
const Json::Value& Member(const Json::Value& object, const std::string& key) {
  if (!object.isObject()) return Json::Value::nullSingleton();
  // Looks up without adding a missing member, and takes the key by length.
  const Json::Value* found = object.find(key.data(), key.data() + key.size());
  return found != nullptr ? *found : Json::Value::nullSingleton();
}

std::string StringOr(const Json::Value& value, const std::string& fallback) {
  return value.isString() ? value.asString() : fallback;
}

bool ScalarText(const Json::Value& value, std::string& text) {
  if (value.isNull()) {
    text.clear();
  } else if (value.isString()) {
    text = value.asString();
  } else if (value.isBool() || value.isNumeric()) {
    text = Compact(value);
  } else {
    // The caller's text is left as it was.
    return false;
  }
  return true;
}

}  // namespace nexalis::Settings::JsonText
