// Signals of user-defaults keys: each delivers the key's value at once, then
// its value after every change the owner reports (changed()). The Qt side
// reports the changes of the settings file made while the application runs
// (for example from a command line); tests report by hand. Main thread only.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "gui/app/Defaults.h"
#include "gui/rx/Signal.h"

namespace nexalis::gui {

class DefaultsSignals {
 public:
  // The defaults outlive this object.
  explicit DefaultsSignals(Defaults& defaults);
  ~DefaultsSignals();  // completes every signal
  DefaultsSignals(const DefaultsSignals&) = delete;
  DefaultsSignals& operator=(const DefaultsSignals&) = delete;

  rx::Signal<Json::Value> signalForKey(const std::string& key);
  // The values may have changed: every subscriber of a key whose value
  // differs from the one it was last given receives the new one (null when
  // the key lost its value).
  void changed();

 private:
  struct Observer {
    rx::SubscriberPtr<Json::Value> subscriber;
    Json::Value last;
  };
  struct Table {
    std::multimap<std::string, std::shared_ptr<Observer>> byKey;
  };

  Json::Value valueOf(const std::string& key) const;

  Defaults& defaults_;
  std::shared_ptr<Table> table_;
};

// The registration domain from the resource: its object, or nothing when the
// file is missing, unreadable or not a JSON object.
std::optional<Json::Value> LoadDefaultsResource(const std::string& path);

// Defaults stored as one JSON object in a file, re-read by reload(); writes
// replace the file at once (temporary file and rename). A missing or
// malformed file reads as no stored values.
class FileDefaults : public Defaults {
 public:
  explicit FileDefaults(std::string path);

  std::optional<Json::Value> objectForKey(const std::string& key) const override;
  void setObject(const std::string& key, const Json::Value& value) override;
  void removeObject(const std::string& key) override;
  void registerDefaults(const Json::Value& values) override;

  // Reads the file again; answers whether the stored values changed.
  bool reload();
  const std::string& path() const { return path_; }

 private:
  void save() const;

  const std::string path_;
  Json::Value stored_{Json::objectValue};
  Json::Value registered_{Json::objectValue};
};

// "<home>/.config/Tarvelon/defaults.json" under the system root.
std::string UserDefaultsPath();

}  // namespace nexalis::gui
