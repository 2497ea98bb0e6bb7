/*
 * Converts settings to plain types and keeps the in-memory store. Each typed getter asks the
 * virtual objectForKey, so the subclass decides which value counts, and then converts by the JSON
 * type it finds.
 */
#include "gui/app/Defaults.h"

namespace nexalis::gui {

bool Defaults::boolForKey(const std::string& key) const {
  std::optional<Json::Value> value = objectForKey(key);
  if (!value) return false;
  if (value->isBool()) return value->asBool();
  if (value->isIntegral()) return value->asInt64() != 0;
  if (value->isString()) {
    const std::string& text = value->asString();
    return text == "YES" || text == "yes" || text == "true" || text == "1";
  }
  return false;
}

int Defaults::integerForKey(const std::string& key) const {
  std::optional<Json::Value> value = objectForKey(key);
  if (!value) return 0;
  if (value->isBool()) return value->asBool() ? 1 : 0;
  if (value->isInt()) return value->asInt();
  // Converting a double outside the int range is undefined, so such values, and NaN, fall through
  // to 0. A value in range loses its fraction: 2.9 gives 2.
  if (value->isDouble() && value->asDouble() >= -2147483648.0 && value->asDouble() <= 2147483647.0) {
    return static_cast<int>(value->asDouble());
  }
  if (value->isString()) {
    try {
      // Takes the leading number and ignores what follows, so "12abc" gives 12. It throws when
      // there is no number or it does not fit an int.
      return std::stoi(value->asString());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

double Defaults::doubleForKey(const std::string& key) const {
  std::optional<Json::Value> value = objectForKey(key);
  if (!value) return 0;
  if (value->isNumeric()) return value->asDouble();
  if (value->isString()) {
    try {
      return std::stod(value->asString());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string Defaults::stringForKey(const std::string& key) const {
  std::optional<Json::Value> value = objectForKey(key);
  if (!value || !value->isString()) return "";
  return value->asString();
}

std::optional<Json::Value> MapDefaults::objectForKey(const std::string& key) const {
  if (auto found = stored_.find(key); found != stored_.end()) return found->second;
  if (auto found = registered_.find(key); found != registered_.end()) return found->second;
  return std::nullopt;
}

void MapDefaults::registerDefaults(const Json::Value& values) {
  if (!values.isObject()) return;
  // Merges into what was registered before: keys not named here keep their earlier default.
  for (const std::string& key : values.getMemberNames()) registered_[key] = values[key];
}

}  // namespace nexalis::gui
