/*
 * Delivers settings values to subscribers and keeps settings in a JSON file. Each subscription
 * adds an observer that remembers the value last sent; changed() reads the keys again and sends
 * only what differs. Signals hold the table weakly, which is how they notice that their owner is
 * gone. FileDefaults writes the file on every set or remove but does not call changed(), so the
 * owner must report changes itself.
 */
#include "gui/app/DefaultsSignals.h"

#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/jsontext/TextReader.h"
#include "platform/paths/SystemRoot.h"

namespace nexalis::gui {

namespace {

constexpr char kUserDefaultsFile[] = "/.config/Tarvelon/defaults.json";

std::optional<Json::Value> ReadObject(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  Json::Value root;
  if (!JSON::ParseText(text.str(), root) || !root.isObject()) return std::nullopt;
  return root;
}

}  // namespace

DefaultsSignals::DefaultsSignals(Defaults& defaults) : defaults_(defaults), table_(std::make_shared<Table>()) {}

DefaultsSignals::~DefaultsSignals() {
  // The table goes first, so subscriptions ended from here on find nothing.
  std::vector<rx::SubscriberPtr<Json::Value>> told;
  // The subscribers are copied out because the table holds the observers that own them, and it is
  // dropped before any of them is told.
  for (auto& [key, observer] : table_->byKey) told.push_back(observer->subscriber);
  table_.reset();
  for (const auto& subscriber : told) subscriber->sendCompleted();
}

Json::Value DefaultsSignals::valueOf(const std::string& key) const {
  return defaults_.objectForKey(key).value_or(Json::Value());
}

rx::Signal<Json::Value> DefaultsSignals::signalForKey(const std::string& key) {
  std::weak_ptr<Table> weak = table_;
  return rx::Signal<Json::Value>::create([this, weak, key](rx::SubscriberPtr<Json::Value> subscriber) {
    std::shared_ptr<Table> table = weak.lock();
    // A signal can outlive its owner. It then completes at once, without using the captured this.
    if (!table) {
      subscriber->sendCompleted();
      return rx::Disposable();
    }
    auto observer = std::make_shared<Observer>();
    observer->subscriber = subscriber;
    observer->last = valueOf(key);
    // Several observers may share a key. A multimap iterator stays valid while other entries come
    // and go, so the disposable erases exactly its own entry. The entry is in place before the
    // first value is sent, so a handler that calls changed() already finds it.
    auto entry = table->byKey.emplace(key, observer);
    subscriber->sendNext(observer->last);
    return rx::Disposable([weak, entry] {
      if (std::shared_ptr<Table> alive = weak.lock()) alive->byKey.erase(entry);
    });
  });
}

void DefaultsSignals::changed() {
  // Collected first and sent afterwards, because a handler may subscribe or dispose and so alter
  // the table being walked. The shared pointers keep the observers alive meanwhile.
  std::vector<std::pair<std::shared_ptr<Observer>, Json::Value>> told;
  for (auto& [key, observer] : table_->byKey) {
    Json::Value now = valueOf(key);
    if (now != observer->last) told.emplace_back(observer, std::move(now));
  }
  for (auto& [observer, value] : told) {
    // Set before sending, so a handler that calls changed() does not get the same value again.
    observer->last = value;
    observer->subscriber->sendNext(value);
  }
}

std::optional<Json::Value> LoadDefaultsResource(const std::string& path) { return ReadObject(path); }

FileDefaults::FileDefaults(std::string path) : path_(std::move(path)) { reload(); }

std::optional<Json::Value> FileDefaults::objectForKey(const std::string& key) const {
  // A stored null counts as a value and hides the registered one.
  if (stored_.isMember(key)) return stored_[key];
  if (registered_.isMember(key)) return registered_[key];
  return std::nullopt;
}

void FileDefaults::setObject(const std::string& key, const Json::Value& value) {
  stored_[key] = value;
  save();
}

void FileDefaults::removeObject(const std::string& key) {
  stored_.removeMember(key, nullptr);  // the whole key: it may hold a zero byte
  save();
}

void FileDefaults::registerDefaults(const Json::Value& values) {
  // Replaces the whole registration, where MapDefaults merges; anything but an object clears it.
  registered_ = values.isObject() ? values : Json::Value(Json::objectValue);
}

bool FileDefaults::reload() {
  Json::Value fresh = ReadObject(path_).value_or(Json::Value(Json::objectValue));
  if (fresh == stored_) return false;
  stored_ = std::move(fresh);
  return true;
}

void FileDefaults::save() const {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), error);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  // Beside the target, so the rename stays within one directory, and with the process id, so two
  // processes do not write the same temporary file.
  const std::string temp = path_ + ".tmp." + std::to_string(getpid());
  {
    std::ofstream file(temp, std::ios::trunc);
    if (!file) return;
    file << Json::writeString(builder, stored_) << "\n";
    if (!file) return;
  }
  std::filesystem::rename(temp, path_, error);
  if (error) std::filesystem::remove(temp, error);
}

std::string UserDefaultsPath() { return nxplatform::SystemPath(nxplatform::HomeDirectory() + kUserDefaultsFile); }

}  // namespace nexalis::gui
