// The user's settings by key, over a registration domain of default values:
// a value is the stored one, else the registered one. The application keeps
// them in its settings file; tests use MapDefaults. Main thread only.
#pragma once

#include <json/value.h>

#include <map>
#include <optional>
#include <string>

namespace nexalis::gui {

class Defaults {
 public:
  virtual ~Defaults() = default;

  // The stored value, else the registered one, else none.
  virtual std::optional<Json::Value> objectForKey(const std::string& key) const = 0;
  virtual void setObject(const std::string& key, const Json::Value& value) = 0;
  virtual void removeObject(const std::string& key) = 0;
  // Values used for keys that have no stored value (an object of key: value).
  virtual void registerDefaults(const Json::Value& values) = 0;

  // Conversions of objectForKey; a missing or mistyped value reads as
  // false, 0 or "".
  bool boolForKey(const std::string& key) const;
  int integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::string stringForKey(const std::string& key) const;
  bool hasValue(const std::string& key) const { return objectForKey(key).has_value(); }

  void setBool(const std::string& key, bool value) { setObject(key, Json::Value(value)); }
  void setInteger(const std::string& key, int value) { setObject(key, Json::Value(value)); }
  void setDouble(const std::string& key, double value) { setObject(key, Json::Value(value)); }
  void setString(const std::string& key, const std::string& value) { setObject(key, Json::Value(value)); }
};

// Defaults kept in memory.
class MapDefaults : public Defaults {
 public:
  std::optional<Json::Value> objectForKey(const std::string& key) const override;
  void setObject(const std::string& key, const Json::Value& value) override { stored_[key] = value; }
  void removeObject(const std::string& key) override { stored_.erase(key); }
  void registerDefaults(const Json::Value& values) override;

 private:
  std::map<std::string, Json::Value> stored_;
  std::map<std::string, Json::Value> registered_;
};

}  // namespace nexalis::gui
