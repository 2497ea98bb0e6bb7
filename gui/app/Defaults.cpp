#include "gui/app/Defaults.h"

#include <json/reader.h>

#include <fstream>
#include <sstream>

namespace nexalis::gui {

bool Defaults::boolForKey(const std::string& key) const {
  const Json::Value v = value(key);
  if (v.isBool()) return v.asBool();
  if (v.isNumeric()) return v.asDouble() != 0;
  if (v.isString()) return v.asString() == "YES" || v.asString() == "true" || v.asString() == "1";
  return false;
}

int Defaults::intForKey(const std::string& key) const {
  const Json::Value v = value(key);
  if (v.isInt()) return v.asInt();
  if (v.isDouble() && v.asDouble() >= -2147483648.0 && v.asDouble() <= 2147483647.0) return static_cast<int>(v.asDouble());
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return 0;
}

double Defaults::doubleForKey(const std::string& key) const {
  const Json::Value v = value(key);
  if (v.isNumeric()) return v.asDouble();
  if (v.isBool()) return v.asBool() ? 1 : 0;
  return 0;
}

std::optional<std::string> Defaults::stringForKey(const std::string& key) const {
  const Json::Value v = value(key);
  if (v.isString()) return v.asString();
  return std::nullopt;
}

std::optional<Json::Value> LoadDefaultsResource(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::istringstream input(text.str());
  if (!Json::parseFromStream(builder, input, &root, &errors) || !root.isObject()) return std::nullopt;
  return root;
}

struct MemoryDefaults::Observers {
  std::multimap<std::string, rx::SubscriberPtr<Json::Value>> byKey;
};

MemoryDefaults::MemoryDefaults() : observers_(std::make_shared<Observers>()) {}

MemoryDefaults::~MemoryDefaults() {
  // The observers' table goes first, so subscriptions ended from here on
  // find nothing to erase.
  std::vector<rx::SubscriberPtr<Json::Value>> told;
  for (auto& [key, subscriber] : observers_->byKey) told.push_back(subscriber);
  observers_.reset();
  for (const auto& subscriber : told) subscriber->sendCompleted();
}

Json::Value MemoryDefaults::value(const std::string& key) const {
  if (stored_.isMember(key)) return stored_[key];
  if (registered_.isMember(key)) return registered_[key];
  return Json::Value();
}

void MemoryDefaults::setValue(const std::string& key, const Json::Value& value) {
  if (value.isNull()) {
    stored_.removeMember(key);
  } else {
    stored_[key] = value;
  }
  tell(key);
}

void MemoryDefaults::registerDefaults(const Json::Value& registration) {
  registered_ = registration.isObject() ? registration : Json::Value(Json::objectValue);
}

void MemoryDefaults::replaceStored(const Json::Value& stored) {
  const Json::Value before = stored_;
  stored_ = stored.isObject() ? stored : Json::Value(Json::objectValue);
  std::vector<std::string> changed;
  for (const std::string& key : before.getMemberNames()) {
    if (!stored_.isMember(key) || stored_[key] != before[key]) changed.push_back(key);
  }
  for (const std::string& key : stored_.getMemberNames()) {
    if (!before.isMember(key)) changed.push_back(key);
  }
  for (const std::string& key : changed) tell(key);
}

void MemoryDefaults::tell(const std::string& key) {
  const Json::Value now = value(key);
  std::vector<rx::SubscriberPtr<Json::Value>> told;
  auto range = observers_->byKey.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) told.push_back(it->second);
  for (const auto& subscriber : told) subscriber->sendNext(now);
}

rx::Signal<Json::Value> MemoryDefaults::signalForKey(const std::string& key) {
  std::weak_ptr<Observers> weak = observers_;
  MemoryDefaults* self = this;
  return rx::Signal<Json::Value>::create([weak, self, key](rx::SubscriberPtr<Json::Value> subscriber) {
    std::shared_ptr<Observers> observers = weak.lock();
    if (!observers) {
      subscriber->sendCompleted();
      return rx::Disposable();
    }
    auto entry = observers->byKey.emplace(key, subscriber);
    subscriber->sendNext(self->value(key));
    return rx::Disposable([weak, entry] {
      if (std::shared_ptr<Observers> alive = weak.lock()) alive->byKey.erase(entry);
    });
  });
}

}  // namespace nexalis::gui
