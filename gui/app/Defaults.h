// The application's user defaults: values by key, over a registration domain
// of defaults (the resource "Nexalis.defaults"). A registered value counts as
// a value. The Qt side keeps them in the user's settings file; tests and the
// program's fallback use MemoryDefaults.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/rx/Signal.h"

namespace nexalis::gui {

class Defaults {
 public:
  virtual ~Defaults() = default;

  // The stored value, else the registered one, else null.
  virtual Json::Value value(const std::string& key) const = 0;
  virtual void setValue(const std::string& key, const Json::Value& value) = 0;
  // Replaces the registration domain with the members of an object.
  virtual void registerDefaults(const Json::Value& registration) = 0;
  // The key's value now, then its value after every change, on the main
  // queue; ends when the defaults go away.
  virtual rx::Signal<Json::Value> signalForKey(const std::string& key) = 0;

  bool hasValue(const std::string& key) const { return !value(key).isNull(); }
  // The platform's zero values for absent or mistyped values.
  bool boolForKey(const std::string& key) const;
  int intForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
};

// The resource's object when the file holds a JSON object (its keys are
// strings by JSON's nature); nothing when it is missing or malformed.
std::optional<Json::Value> LoadDefaultsResource(const std::string& path);

// Defaults held in memory; observers are told synchronously on setValue.
class MemoryDefaults : public Defaults {
 public:
  MemoryDefaults();
  ~MemoryDefaults() override;

  Json::Value value(const std::string& key) const override;
  void setValue(const std::string& key, const Json::Value& value) override;
  void registerDefaults(const Json::Value& registration) override;
  rx::Signal<Json::Value> signalForKey(const std::string& key) override;

  // Every stored value (not the registered ones).
  const Json::Value& stored() const { return stored_; }
  // Replaces every stored value, telling the observers of keys whose value
  // changed (an outside change of the settings file).
  void replaceStored(const Json::Value& stored);

 protected:
  void tell(const std::string& key);

 private:
  struct Observers;
  Json::Value stored_{Json::objectValue};
  Json::Value registered_{Json::objectValue};
  std::shared_ptr<Observers> observers_;
};

}  // namespace nexalis::gui
