// Small base of the team directory's objects: brackets a change of a named
// value with notifications to the observers of that name (before and after),
// as views that read several values of one object expect. Main thread only.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/rx/Disposable.h"

namespace nexalis::gui {

class ModelObject {
 public:
  enum class Change { willChange, didChange };
  using Observer = std::function<void(const std::string& key, Change change)>;

  ModelObject() = default;
  virtual ~ModelObject() = default;
  ModelObject(const ModelObject&) = delete;
  ModelObject& operator=(const ModelObject&) = delete;

  // Tells the key's observers "will change", runs the block, then tells them
  // "did change".
  void changeValueForKey(const std::string& key, const std::function<void()>& block);
  // The same with a block that does nothing.
  void changeValueForKey(const std::string& key);

  // Registers an observer of one key until the returned handle is disposed.
  rx::Disposable observeKey(const std::string& key, Observer observer);

 private:
  void tell(const std::string& key, Change change);

  struct Entry {
    uint64_t token;
    Observer observer;
  };
  std::shared_ptr<std::map<std::string, std::vector<Entry>>> observers_ =
      std::make_shared<std::map<std::string, std::vector<Entry>>>();
  uint64_t nextToken_ = 1;
};

// If the object holds a member under the key, calls the block with it and
// answers true; otherwise answers false without calling it.
bool withObjectForKey(const Json::Value& dictionary, const std::string& key,
                      const std::function<void(const Json::Value&)>& block);

}  // namespace nexalis::gui
